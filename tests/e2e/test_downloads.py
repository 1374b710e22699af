"""End-to-end runs of the updater against servers and proxies that close
kept-alive connections without saying so, and against an installer body
that does not end."""

import http.client
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import e2e_support as e2e  # noqa: E402
from test_trust import VERSION, SignedReleaseTestCase  # noqa: E402
from test_updater import RELAUNCH_ARGS, SKU  # noqa: E402

TINYPROXY = shutil.which("tinyproxy") or "/usr/bin/tinyproxy"
# What the worker reads from the client at a time: the cut at the release's
# size comes within one of these.
CHUNK = 8192


class RelayServer(e2e.LoopbackHttpServer):
    """Passes every GET on to `upstream` (the resource server) and sends its
    answer back. With `close_each`, each connection is closed after its
    answer without "Connection: close", as tinyproxy does. With
    `endless_file`, a request under /files/ gets the file's bytes as a
    chunked body that goes on with junk until the client leaves."""

    def __init__(self, upstream, close_each=False, endless_file=False):
        self.upstream = upstream
        self.close_each = close_each
        self.endless_file = endless_file
        self.connections = set()
        super().__init__(quiet=True)

    def fetch(self, handler):
        host, port = self.upstream.rsplit(":", 1)
        connection = http.client.HTTPConnection(host, int(port), timeout=30)
        headers = {}
        if handler.headers.get("Range"):
            headers["Range"] = handler.headers["Range"]
        connection.request("GET", handler.path, headers=headers)
        response = connection.getresponse()
        answer = response.status, response.getheaders(), response.read()
        connection.close()
        return answer

    def handle_get(self, handler):
        self.connections.add(handler.client_address)
        status, headers, body = self.fetch(handler)
        if self.endless_file and handler.path.startswith("/files/") and status == 200:
            self.send_endless(handler, body)
            return
        handler.send_response(status)
        for name, value in headers:
            if name.lower() in ("content-length", "content-range", "content-type"):
                handler.send_header(name, value)
        handler.end_headers()
        handler.wfile.write(body)
        handler.wfile.flush()
        if self.close_each:
            handler.close_connection = True

    @staticmethod
    def send_endless(handler, body):
        handler.send_response(200)
        handler.send_header("Transfer-Encoding", "chunked")
        handler.end_headers()
        junk = b"x" * 65536
        try:
            for piece in [body] + [junk] * 100000:
                handler.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
        except OSError:
            pass
        handler.close_connection = True


class Tinyproxy:
    """Debian's tinyproxy in the foreground on a free port of 127.0.0.1, with
    its own configuration, pid file and log in a temporary directory (no
    syslog); stopped and removed by close()."""

    def __init__(self):
        self.directory = tempfile.mkdtemp(prefix="tinyproxy-")
        self.port = e2e.free_port()
        self.address = "127.0.0.1:%d" % self.port
        configuration = os.path.join(self.directory, "tinyproxy.conf")
        with open(configuration, "w") as stream:
            stream.write("Port %d\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\n"
                         "Allow 127.0.0.1\nSyslog Off\nLogLevel Info\n"
                         "LogFile \"%s/tinyproxy.log\"\nPidFile \"%s/tinyproxy.pid\"\n"
                         % (self.port, self.directory, self.directory))
        self.process = subprocess.Popen([TINYPROXY, "-d", "-c", configuration],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not e2e.wait_for(self._accepts, 20):
            self.close()
            raise RuntimeError("tinyproxy did not start")

    def _accepts(self):
        if self.process.poll() is not None:
            return False
        try:
            with e2e.socket.create_connection(("127.0.0.1", self.port), 1):
                return True
        except OSError:
            return False

    def log(self):
        try:
            with open(os.path.join(self.directory, "tinyproxy.log"), errors="replace") as stream:
                return stream.read()
        except OSError:
            return ""

    def close(self):
        e2e.stop_process(self.process)
        shutil.rmtree(self.directory, ignore_errors=True)


class DownloadsTestCase(SignedReleaseTestCase):
    def publish_at(self, host):
        """Publishes the release anew with its installer's permalink at `host`."""
        command = [sys.executable, os.path.join(e2e.source_dir(), "scripts", "publish-release"),
                   "--root", self.workspace.resource_root, "--sku", SKU, "--version", VERSION,
                   "--installer", self.image, "--host", host, "--sign", self.secret,
                   "--expires-in", "30"]
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL)

    def assert_installed(self, run):
        self.window(run)
        self.assert_exits(run, 0)
        self.assertTrue(os.path.exists(self.workspace.installed("Demo.app/Contents/version.txt")),
                        run.text())
        self.assertIsNotNone(self.workspace.relaunched_with())


class KeepAliveTest(DownloadsTestCase):
    def test_server_closing_each_connection_unannounced(self):
        relay = RelayServer(self.server.address, close_each=True)
        self.addCleanup(relay.close)
        self.publish_at(relay.address)
        run = self.start_updater(relay.address)
        self.assert_installed(run)
        # Answer, signature and installer: each on a connection of its own.
        self.assertGreaterEqual(len(relay.connections), 3, run.text())
        self.assertIn("closed before an answer", run.text())

    def test_through_tinyproxy(self):
        if not os.access(TINYPROXY, os.X_OK):
            self.skipTest("needs %s (Debian package tinyproxy)" % TINYPROXY)
        proxy = Tinyproxy()
        self.addCleanup(proxy.close)
        run = e2e.UpdaterRun(self.workspace, self.xvfb.display, self.server.address, SKU,
                             RELAUNCH_ARGS,
                             extra_environment={"http_proxy": "http://" + proxy.address,
                                                "HTTP_PROXY": "", "no_proxy": "",
                                                "NO_PROXY": ""})
        self.addCleanup(run.close)
        self.assert_installed(run)
        self.assertIn("/api/resources/soft/", proxy.log())
        # tinyproxy closed the connection after the answer, unannounced.
        self.assertIn("closed before an answer", run.text())


class DownloadEndTest(DownloadsTestCase):
    def test_endless_chunked_body_is_cut_at_the_release_size(self):
        relay = RelayServer(self.server.address, endless_file=True)
        self.addCleanup(relay.close)
        self.publish_at(relay.address)
        size = os.path.getsize(self.image)
        # The window shows "Update failed." only for a moment: no wait for it.
        run = self.start_updater(relay.address)
        self.assert_exits(run, 0)
        self.assert_not_installed()
        text = run.text()
        self.assertIn("more than the %d bytes of the release" % size, text)
        self.assertIn("Download failed", text)
        # What was on disk when the transfer was cut, as the worker reports it.
        self.assertRegex(text, r"Download failed \([^)]*\): more than the \d+ bytes of the "
                               r"release; \d+ bytes in the file")
        written = int(text.split("bytes of the release; ")[1].split(" ")[0])
        self.assertLessEqual(written, size + CHUNK)
        # The cut file is not the installer: it goes.
        self.assertEqual(self.downloads(), ["notes.txt"])


if __name__ == "__main__":
    unittest.main()
