#!/usr/bin/env python3
"""A small forward HTTP proxy for tests of HTTP clients.

Listens on 127.0.0.1 at a free port and prints "listening on 127.0.0.1:PORT".
Handles absolute-URI requests ("GET http://host:port/path HTTP/1.1"), sent on
to the origin with "Connection: close", and CONNECT tunnels. Forwards only to
loopback addresses. Every request head it receives is appended to the record
file, followed by a line "--". With --require-auth USER:PASSWORD a request
without those Basic credentials gets 407.
"""

import argparse
import base64
import ipaddress
import select
import socket
import sys
import threading
import urllib.parse

HEAD_LIMIT = 64 * 1024
IDLE_LIMIT = 60  # seconds without traffic before a connection is dropped
HOP_BY_HOP = {"proxy-authorization", "proxy-connection", "connection", "keep-alive"}

record_lock = threading.Lock()


def read_head(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk or len(data) > HEAD_LIMIT:
            return None, b""
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    return head.decode("latin-1"), rest


def record(path, head):
    with record_lock:
        with open(path, "a", encoding="latin-1") as out:
            out.write(head + "\n--\n")


def header_lines(head):
    lines = head.split("\r\n")
    fields = []
    for line in lines[1:]:
        name, _, value = line.partition(":")
        fields.append((name.strip(), value.strip()))
    return lines[0], fields


def is_loopback(host):
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return host == "localhost"


def answer(conn, status, reason, extra=""):
    conn.sendall(
        f"HTTP/1.1 {status} {reason}\r\n{extra}Content-Length: 0\r\nConnection: close\r\n\r\n".encode()
    )


def relay(a, b):
    """Copies both ways until one side has closed and the other has drained."""
    open_sides = {a: b, b: a}
    while open_sides:
        readable, _, _ = select.select(list(open_sides), [], [], IDLE_LIMIT)
        if not readable:
            return
        for source in readable:
            try:
                data = source.recv(65536)
            except OSError:
                data = b""
            target = open_sides[source]
            if data:
                try:
                    target.sendall(data)
                    continue
                except OSError:
                    return
            # Passes the end on, then stops reading that side.
            try:
                target.shutdown(socket.SHUT_WR)
            except OSError:
                pass
            del open_sides[source]


def serve(conn, options):
    with conn:
        head, rest = read_head(conn)
        if head is None:
            return
        record(options.record, head)
        request_line, fields = header_lines(head)
        method, target, _ = (request_line.split(" ") + ["", "", ""])[:3]
        if options.require_auth:
            expected = "Basic " + base64.b64encode(options.require_auth.encode()).decode()
            given = [v for n, v in fields if n.lower() == "proxy-authorization"]
            if given != [expected]:
                answer(conn, 407, "Proxy Authentication Required",
                       'Proxy-Authenticate: Basic realm="test"\r\n')
                return
        if method == "CONNECT":
            host, _, port = target.rpartition(":")
            host = host.strip("[]")
            if not is_loopback(host):
                answer(conn, 403, "Forbidden")
                return
            try:
                upstream = socket.create_connection((host, int(port)), timeout=10)
            except (OSError, ValueError):
                answer(conn, 502, "Bad Gateway")
                return
            with upstream:
                upstream.settimeout(None)
                conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
                if rest:
                    upstream.sendall(rest)
                relay(conn, upstream)
            return

        url = urllib.parse.urlsplit(target)
        if url.scheme != "http" or not url.hostname or not is_loopback(url.hostname):
            answer(conn, 403, "Forbidden")
            return
        try:
            upstream = socket.create_connection((url.hostname, url.port or 80), timeout=10)
        except OSError:
            answer(conn, 502, "Bad Gateway")
            return
        with upstream:
            upstream.settimeout(None)
            path = url.path or "/"
            if url.query:
                path += "?" + url.query
            lines = [f"{method} {path} HTTP/1.1"]
            lines += [f"{n}: {v}" for n, v in fields if n.lower() not in HOP_BY_HOP]
            lines.append("Connection: close")
            upstream.sendall(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + rest)
            response_head, body = read_head(upstream)
            if response_head is None:
                return
            status_line, response_fields = header_lines(response_head)
            out = [status_line]
            out += [f"{n}: {v}" for n, v in response_fields if n.lower() not in HOP_BY_HOP]
            out.append("Connection: close")
            conn.sendall(("\r\n".join(out) + "\r\n\r\n").encode("latin-1") + body)
            upstream.settimeout(IDLE_LIMIT)
            while True:
                data = upstream.recv(65536)
                if not data:
                    return
                conn.sendall(data)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--record", required=True)
    parser.add_argument("--require-auth", default="")
    options = parser.parse_args()
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print(f"listening on 127.0.0.1:{listener.getsockname()[1]}", flush=True)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn, options), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
