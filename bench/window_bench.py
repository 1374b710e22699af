#!/usr/bin/env python3
"""Figures of the updater's window process, each beside its peer.

    bench/window_bench.py [--build DIR] [--runs N] [--only WHAT]... [--hz HZ]

WHAT is one of:
  startup   from exec to the first request reaching the server (the server's
            own clock), the updater against `curl -o /dev/null` on the same
            server, alternated, N runs each;
  relaunch  from the install's end to the relaunched program's exec, N full
            updates of a small disk image;
  idle      CPU of a window with nothing to do over 10 s (/proc/PID/stat):
            a download stalled by the server, the "Install failed." window,
            and the toolkit's floor (an empty window, with and without an
            empty 50 ms timer), N runs each;
  whole     a whole update of a --size-mib installer (default 256), from exec
            to the relaunched program's exec, against bench/update_peer.sh
            doing the same steps (curl for the answer and the installer,
            md5sum, the same install tools, then exec), alternated, N runs;
            twice: with the answer's MD5 alone, and with its SHA-256 too
            (which the peer then checks with `openssl dgst`);
  memory    the whole updater process's peak RSS (VmHWM, followed until the
            relaunch's exec) during a 1 GiB update against a 1 MiB update,
            alternated, N runs each (at most 3).

Everything runs under a private Xvfb, with a temporary HOME and platform
root, against servers on 127.0.0.1; nothing is left behind. The toolkit
repaints on a timer at the screen's refresh rate, 100 Hz when the X server
gives none, as Xvfb does; --hz runs everything under Xorg's dummy driver
instead, with a screen of that rate, as a monitor has (Xorg needs root).
Needs the app built (build/bin/updater, UpdaterHelper, idle_window and the
resource-server), Xvfb or Xorg's dummy driver, and curl (scripts/setup-deps).
"""

import argparse
import contextlib
import ctypes
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tarfile
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

import e2e_support as e2e  # noqa: E402

SKU = "demo"
VERSION = "2.0.0"
PRODUCT_FILES = {"Demo.app/Contents/version.txt": b"2.0.0\n"}
# The install thread used to sleep 100 ms after the helper's reply before the
# status became InstallComplete; it now pauses only between send attempts.
PAUSE_BEFORE_INSTALL_COMPLETE_MS = 0.0
IDLE_WINDOW_SECONDS = 10.0
IDLE_WARMUP_SECONDS = 3.0


def median(values):
    return statistics.median(values) if values else float("nan")


def load_average():
    return "%.2f %.2f %.2f" % os.getloadavg()


# --- Process measurements -------------------------------------------------------


def cpu_seconds(pid):
    """User + system CPU of a live process, summed over its threads from the
    scheduler's nanosecond counts (/proc/PID/task/TID/schedstat); /proc/PID/stat
    counts in 10 ms ticks, too coarse for an idle window."""
    total_ns = 0
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, task)) as stream:
                total_ns += int(stream.read().split()[0])
        except OSError:
            pass  # the thread has just ended
    return total_ns / 1e9


def context_switches(pid):
    """Voluntary context switches of every thread: how often it slept."""
    total = 0
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/status" % (pid, task)) as stream:
                for line in stream:
                    if line.startswith("voluntary_ctxt_switches:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def idle_share(pid):
    """(CPU share of one core, wake-ups per second) over the idle window."""
    cpu_before, switches_before = cpu_seconds(pid), context_switches(pid)
    time.sleep(IDLE_WINDOW_SECONDS)
    cpu_after, switches_after = cpu_seconds(pid), context_switches(pid)
    return ((cpu_after - cpu_before) / IDLE_WINDOW_SECONDS,
            (switches_after - switches_before) / IDLE_WINDOW_SECONDS)


class PeakRssWatch:
    """Follows a process's own peak RSS (VmHWM) every 10 ms for as long as it
    runs `executable`: the relaunch's exec starts a new count, and wait4's
    ru_maxrss would also take in the children the updater waited for."""

    def __init__(self, pid, executable):
        self.pid = pid
        self.executable = os.path.realpath(executable)
        self.peak_kib = 0
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.follow, daemon=True)
        self.thread.start()

    def follow(self):
        while not self.done.is_set():
            try:
                if os.readlink("/proc/%d/exe" % self.pid) != self.executable:
                    return
                with open("/proc/%d/status" % self.pid) as stream:
                    for line in stream:
                        if line.startswith("VmHWM:"):
                            self.peak_kib = max(self.peak_kib, int(line.split()[1]))
            except OSError:
                return
            time.sleep(0.01)

    def stop(self):
        self.done.set()
        self.thread.join()
        return self.peak_kib


# --- Servers --------------------------------------------------------------------


class StampServer(e2e.LoopbackHttpServer):
    """Answers every request with 404 and notes when the first one arrived,
    on the monotonic clock."""

    def __init__(self):
        self.first_request = None
        self.arrived = threading.Event()
        # Each run ends its client mid-request.
        super().__init__(quiet=True)

    def handle_get(self, handler):
        if not self.arrived.is_set():
            self.first_request = time.monotonic_ns()
            self.arrived.set()
        handler.send_response(404)
        handler.send_header("Content-Length", "0")
        handler.end_headers()

    def reset(self):
        self.first_request = None
        self.arrived.clear()


class StallServer(e2e.LoopbackHttpServer):
    """Announces a product, then sends half of its installer and holds the
    connection open without sending more: a download that makes no progress."""

    def __init__(self, size=1 << 20):
        self.content = os.urandom(size)
        self.file_requested = threading.Event()
        self.stop = threading.Event()
        super().__init__(quiet=True)

    def handle_get(self, handler):
        if handler.path.startswith("/files/"):
            self.serve_stalled(handler)
            return
        body = e2e.resource_answer(SKU, VERSION, "Demo.dmg", self.content, self.address)
        handler.send_response(200)
        handler.send_header("Content-Type", "application/json")
        handler.send_header("Content-Length", str(len(body)))
        handler.end_headers()
        handler.wfile.write(body)

    def serve_stalled(self, handler):
        start = 0
        range_header = handler.headers.get("Range") or ""
        if range_header.startswith("bytes=") and range_header.endswith("-"):
            start = int(range_header[len("bytes="):-1])
        body = self.content[start:]
        handler.send_response(206 if start else 200)
        if start:
            handler.send_header("Content-Range", "bytes %d-%d/%d"
                                % (start, len(self.content) - 1, len(self.content)))
        handler.send_header("Content-Length", str(len(body)))
        handler.end_headers()
        handler.wfile.write(body[:len(body) // 2])
        handler.wfile.flush()
        self.file_requested.set()
        self.stop.wait()
        handler.close_connection = True

    def close(self):
        self.stop.set()
        super().close()


# --- Runs -----------------------------------------------------------------------


class Bench:
    def __init__(self, build, hz):
        self.build = os.path.abspath(build)
        os.environ.setdefault("UPDATER_E2E_UPDATER", os.path.join(self.build, "bin", "updater"))
        os.environ.setdefault("UPDATER_E2E_RESOURCE_SERVER",
                              os.path.join(self.build, "tools", "resource-server",
                                           "resource-server"))
        os.environ.setdefault("UPDATER_E2E_SOURCE_DIR", ROOT)
        self.idle_window = os.path.join(self.build, "bin", "idle_window")
        for path in (e2e.updater_path(), os.environ["UPDATER_E2E_RESOURCE_SERVER"]):
            if not os.access(path, os.X_OK):
                sys.exit("%s is missing: build the app first (cmake --build %s)" % (path, build))
        # Named xvfb for the e2e helpers, whichever server it is.
        self.xvfb = DummyXorg(hz) if hz else e2e.Xvfb()

    def close(self):
        self.xvfb.close()

    def updater(self, workspace, server, log="*=error", executable=None):
        return e2e.UpdaterRun(workspace, self.xvfb.display, server, SKU, log=log,
                              executable=executable)

    @contextlib.contextmanager
    def update_run(self, make_image, log="*=error", prepare=lambda workspace: None):
        """A workspace whose resource server publishes the installer that
        `make_image(workspace)` returns, `prepare(workspace)`, then the updater
        started on it: yields (workspace, run) and removes all of it after."""
        workspace = e2e.Workspace()
        server = e2e.ResourceServer(workspace.resource_root)
        run = None
        try:
            e2e.publish(workspace.resource_root, SKU, VERSION, make_image(workspace),
                        server.address)
            prepare(workspace)
            run = self.updater(workspace, server.address, log)
            yield workspace, run
        finally:
            if run:
                run.close()
            server.close()
            workspace.close()

    # Start-up ---------------------------------------------------------------------

    def startup(self, runs):
        server = StampServer()
        workspace = e2e.Workspace()
        ours, curl = [], []
        try:
            for _ in range(runs):
                ours.append(self.first_request_ms(
                    server, lambda: self.updater(workspace, server.address)))
                curl.append(self.first_request_ms(
                    server, lambda: CurlRun("http://%s/" % server.address)))
        finally:
            server.close()
            workspace.close()
        print("start-up, exec to first request (median of %d): updater %.1f ms, curl %.1f ms, "
              "ratio %.2fx (bar: updater at most 150 ms)"
              % (runs, median(ours), median(curl), median(ours) / median(curl)))
        print("  updater: %s" % " ".join("%.1f" % value for value in ours))
        print("  curl:    %s" % " ".join("%.1f" % value for value in curl))

    @staticmethod
    def first_request_ms(server, start):
        server.reset()
        started = time.monotonic_ns()
        run = start()
        try:
            if not server.arrived.wait(e2e.WAIT_SECONDS):
                raise RuntimeError("no request reached the server")
            return (server.first_request - started) / 1e6
        finally:
            run.close()

    # Relaunch ---------------------------------------------------------------------

    def relaunch(self, runs):
        raw = []
        for _ in range(runs):
            raw.append(self.one_relaunch())
        bound = [value - PAUSE_BEFORE_INSTALL_COMPLETE_MS for value in raw]
        print("relaunch, install end to relaunched exec (median of %d): %.1f ms; "
              "InstallComplete to exec at most %.1f ms (bar: at most 100 ms)"
              % (runs, median(raw), median(bound)))
        print("  raw: %s" % " ".join("%.1f" % value for value in raw))

    def one_relaunch(self):
        def stamp_both_ends(workspace):
            stamp_installer_end(workspace)
            stamp_relaunch(workspace)

        with self.update_run(lambda workspace: e2e.make_disk_image(
                workspace.path("Demo-2.0.0.dmg"), PRODUCT_FILES),
                prepare=stamp_both_ends) as (workspace, run):
            if run.wait() != 0:
                raise RuntimeError("the update did not succeed:\n" + run.text())
            installer_end = read_stamp(workspace.path("installer.ended"))
            relaunched = read_stamp(workspace.record)
            return (relaunched - installer_end) / 1e6

    # Idle -------------------------------------------------------------------------

    def idle(self, runs):
        cases = [
            ("updater, download stalled by the server", self.idle_stalled_download),
            ("updater, \"Install failed.\" window", self.idle_install_failed),
            ("empty toolkit window", lambda: self.idle_empty_window([])),
            ("empty toolkit window + empty 50 ms timer", lambda: self.idle_empty_window(["--timer"])),
        ]
        print("idle CPU over %.0f s after %.0f s of warm-up (median of %d), bar: at most 1%% "
              "of one core" % (IDLE_WINDOW_SECONDS, IDLE_WARMUP_SECONDS, runs))
        for name, measure in cases:
            shares, wakeups = [], []
            for _ in range(runs):
                share, rate = measure()
                shares.append(share)
                wakeups.append(rate)
            print("  %-44s %5.2f %% of one core, %6.0f wake-ups/s   (%s)"
                  % (name, 100 * median(shares), median(wakeups),
                     " ".join("%.2f" % (100 * value) for value in shares)))

    def idle_stalled_download(self):
        server = StallServer()
        workspace = e2e.Workspace()
        run = self.updater(workspace, server.address)
        try:
            if not server.file_requested.wait(e2e.WAIT_SECONDS):
                raise RuntimeError("the download did not start:\n" + run.text())
            time.sleep(IDLE_WARMUP_SECONDS)
            return idle_share(run.process.pid)
        finally:
            run.close()
            server.close()
            workspace.close()

    def idle_install_failed(self):
        with self.update_run(broken_package_image, log="install=error") as (_, run):
            if not e2e.wait_for(lambda: "Error during install" in run.text() or not run.running()):
                raise RuntimeError("the install did not fail:\n" + run.text())
            time.sleep(IDLE_WARMUP_SECONDS)
            if not run.running():
                raise RuntimeError("the updater ended:\n" + run.text())
            return idle_share(run.process.pid)

    def idle_empty_window(self, arguments):
        if not os.access(self.idle_window, os.X_OK):
            sys.exit("%s is missing: build the target idle_window" % self.idle_window)
        process = subprocess.Popen([self.idle_window] + arguments,
                                   env=dict(os.environ, DISPLAY=self.xvfb.display),
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            time.sleep(IDLE_WARMUP_SECONDS)
            return idle_share(process.pid)
        finally:
            e2e.stop_process(process)

    # Whole update -----------------------------------------------------------------

    def whole(self, runs, size_mib, before=None):
        """`before`: an earlier build's updater, run in turn with the two others."""
        scratch = e2e.Workspace()
        try:
            image = make_padded_image(scratch.path("Demo-2.0.0.dmg"), size_mib << 20)
            # Both sides check what the answer gives: the MD5 alone (the
            # answers of a maker who publishes no SHA-256), then the SHA-256
            # too, as publish-release writes them.
            for with_sha256 in (False, True):
                self.whole_with_checks(image, runs, size_mib, with_sha256, before)
        finally:
            scratch.close()

    def whole_with_checks(self, image, runs, size_mib, with_sha256, before):
        ours, peer, earlier = [], [], []
        for _ in range(runs):
            ours.append(self.whole_update_seconds(image, with_sha256, by_peer=False))
            peer.append(self.whole_update_seconds(image, with_sha256, by_peer=True))
            if before:
                earlier.append(self.whole_update_seconds(image, with_sha256, by_peer=False,
                                                         executable=before))
        print("whole update of %d MiB, checking %s, exec to the relaunched exec (median of %d): "
              "updater %.3f s, shell peer %.3f s, ratio %.2fx (bar: at most 0.8x)"
              % (size_mib, "MD5 and SHA-256" if with_sha256 else "MD5", runs, median(ours),
                 median(peer), median(ours) / median(peer)))
        print("  updater: %s" % " ".join("%.3f" % value for value in ours))
        print("  peer:    %s" % " ".join("%.3f" % value for value in peer))
        if before:
            print("  before:  %s (median %.3f s, ratio to the peer %.2fx)"
                  % (" ".join("%.3f" % value for value in earlier), median(earlier),
                     median(earlier) / median(peer)))

    def whole_update_seconds(self, image, with_sha256, by_peer, executable=None):
        workspace = e2e.Workspace()
        server = e2e.ResourceServer(workspace.resource_root)
        try:
            answer = e2e.publish(workspace.resource_root, SKU, VERSION, image, server.address)
            if not with_sha256:
                drop_sha256(answer)
            stamp_relaunch(workspace)
            # The download, and the installed copy of what it holds.
            warm_page_cache(workspace.downloads, 2 * os.path.getsize(image))
            started = time.time_ns()
            if by_peer:
                subprocess.run([os.path.join(ROOT, "bench", "update_peer.sh"), server.address,
                                SKU, workspace.downloads, workspace.platform_root,
                                workspace.relaunch_target],
                               env=dict(os.environ, E2E_RELAUNCH_RECORD=workspace.record),
                               check=True)
            else:
                run = self.updater(workspace, server.address, executable=executable)
                try:
                    if run.wait(600) != 0:
                        raise RuntimeError("the update did not succeed:\n" + run.text())
                finally:
                    run.close()
            if not os.path.exists(workspace.installed("Demo.app/Contents/version.txt")):
                raise RuntimeError("nothing was installed")
            return (read_stamp(workspace.record) - started) / 1e9
        finally:
            server.close()
            workspace.close()

    # Memory -----------------------------------------------------------------------

    def memory(self, runs):
        scratch = e2e.Workspace()
        try:
            images = {size: make_padded_image(scratch.path("Demo-%d.dmg" % size), size)
                      for size in (1 << 20, 1 << 30)}
            peaks = {size: [] for size in images}
            for _ in range(runs):
                for size, image in images.items():
                    peaks[size].append(self.update_peak_kib(image))
        finally:
            scratch.close()
        small, large = median(peaks[1 << 20]), median(peaks[1 << 30])
        print("peak RSS of the whole updater process (median of %d): 1 GiB update %.1f MiB, "
              "1 MiB update %.1f MiB, ratio %.2fx (bar: at most 1.2x)"
              % (runs, large / 1024, small / 1024, large / small))
        for size, values in peaks.items():
            print("  %4d MiB: %s" % (size >> 20, " ".join("%.1f" % (v / 1024) for v in values)))

    def update_peak_kib(self, image):
        with self.update_run(lambda workspace: image) as (_, run):
            watch = PeakRssWatch(run.process.pid, e2e.updater_path())
            status = run.wait(600)
            peak = watch.stop()
            if status != 0:
                raise RuntimeError("the update did not succeed:\n" + run.text())
            return peak


class CurlRun:
    """The peer for start-up: curl fetching one URL."""

    def __init__(self, url):
        self.process = subprocess.Popen(["curl", "-s", "-o", "/dev/null", url])

    def close(self):
        e2e.stop_process(self.process)


def warm_page_cache(directory, size):
    """Writes and removes `size` bytes in `directory`, so that the next update
    finds its page cache as warm as the one before it did: on a VM whose
    balloon hands free pages back to the host, memory left free for a few
    seconds faults again on first touch (see bench/README.md)."""
    scratch = os.path.join(directory, "warm")
    block = b"\1" * (256 << 10)
    with open(scratch, "wb") as out:
        for _ in range(size // len(block)):
            out.write(block)
    os.remove(scratch)


def stamp_installer_end(workspace):
    """Wraps the stand-in package installer so that it notes when it ended."""
    tools = os.path.join(workspace.platform_root, "usr", "sbin")
    real = os.path.join(tools, "installer.real")
    os.rename(os.path.join(tools, "installer"), real)
    write_script(os.path.join(tools, "installer"),
                 '#!/bin/sh\n"%s" "$@"\nstatus=$?\ndate +%%s%%N > "%s"\nexit $status\n'
                 % (real, workspace.path("installer.ended")))


def stamp_relaunch(workspace):
    """The product that is relaunched notes when it started."""
    write_script(workspace.relaunch_target, '#!/bin/sh\ndate +%s%N > "$E2E_RELAUNCH_RECORD"\n')


def broken_package_image(workspace):
    """A disk image whose package the package installer cannot read."""
    image = workspace.path("Demo.dmg")
    with open(image, "wb") as stream:
        stream.write(e2e.tar_bytes({"Demo.pkg": b"not a package"}))
    return image


def write_script(path, text):
    with open(path, "w") as stream:
        stream.write(text)
    os.chmod(path, 0o755)


def read_stamp(path):
    with open(path) as stream:
        return int(stream.read().strip())


def drop_sha256(answer_path):
    """Takes the SHA-256 out of a published answer: the MD5 alone is checked."""
    with open(answer_path) as stream:
        answer = json.load(stream)
    for resource in answer["resources"]:
        resource.pop("sha256", None)
    with open(answer_path, "w") as stream:
        json.dump(answer, stream)


def make_padded_image(path, size):
    """A stand-in disk image of about `size` bytes: the package and a file of
    random bytes, written piece by piece."""
    padding = path + ".padding"
    with open(padding, "wb") as stream:
        left = size
        while left > 0:
            piece = min(left, 1 << 20)
            stream.write(os.urandom(piece))
            left -= piece
    package = path + ".pkg"
    with open(package, "wb") as stream:
        stream.write(e2e.tar_bytes(PRODUCT_FILES))
    with tarfile.open(path, "w") as archive:
        archive.add(package, "Demo.pkg")
        archive.add(padding, "Padding.bin")
    os.remove(padding)
    os.remove(package)
    return path


class DummyXorg:
    """An X server whose screen has a refresh rate, as a monitor has: Xorg
    with the dummy video driver and one 640x480 mode of `hz`. (Xvfb's only
    mode has none, and the toolkit then repaints at its 100 Hz fallback.)"""

    def __init__(self, hz):
        self.directory = tempfile.mkdtemp(prefix="updater-xorg-")
        width, height = 640, 480
        # clock = htotal * vtotal * hz, so that the mode's rate is exactly hz.
        htotal, vtotal = 800, 525
        config = os.path.join(self.directory, "xorg.conf")
        with open(config, "w") as stream:
            stream.write(DUMMY_XORG_CONFIG % {
                "clock": htotal * vtotal * hz / 1e6, "width": width, "height": height,
                "htotal": htotal, "vtotal": vtotal, "hz": hz})
        read_end, write_end = os.pipe()
        self.process = subprocess.Popen(
            ["Xorg", "-displayfd", str(write_end), "-config", config, "-noreset",
             "-nolisten", "tcp", "-logfile", os.path.join(self.directory, "xorg.log")],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            cwd=self.directory)
        os.close(write_end)
        with os.fdopen(read_end) as stream:
            number = stream.readline().strip()
        if not number:
            self.close()
            raise RuntimeError("Xorg with the dummy driver did not start "
                               "(packages xserver-xorg-core, xserver-xorg-video-dummy)")
        self.display = ":" + number
        e2e.intern_atoms(self.display, e2e.WINDOW_MANAGER_ATOMS)
        # The toolkit reads the screens' rates only where a window manager
        # has published the work area, as every desktop's does.
        set_work_area(self.display, width, height)

    def close(self):
        e2e.stop_process(self.process)
        shutil.rmtree(self.directory, ignore_errors=True)


def set_work_area(display, width, height):
    """Publishes _NET_WORKAREA on the root window, as a window manager does."""
    x11 = ctypes.cdll.LoadLibrary("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XDefaultRootWindow.restype = ctypes.c_ulong
    x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XChangeProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong,
                                    ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                    ctypes.c_void_p, ctypes.c_int]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    connection = x11.XOpenDisplay(display.encode())
    if not connection:
        raise RuntimeError("cannot open display " + display)
    try:
        area = (ctypes.c_long * 4)(0, 0, width, height)
        cardinal, replace = 6, 0  # XA_CARDINAL, PropModeReplace
        x11.XChangeProperty(connection, x11.XDefaultRootWindow(connection),
                            x11.XInternAtom(connection, b"_NET_WORKAREA", 0), cardinal, 32,
                            replace, area, 4)
        x11.XFlush(connection)
    finally:
        x11.XCloseDisplay(connection)


DUMMY_XORG_CONFIG = """Section "Device"
  Identifier "dummy"
  Driver "dummy"
  VideoRam 16384
EndSection
Section "Monitor"
  Identifier "monitor"
  HorizSync 5.0-200.0
  VertRefresh 5.0-300.0
  Modeline "bench" %(clock).4f %(width)d %(width)d %(width)d %(htotal)d %(height)d %(height)d %(height)d %(vtotal)d
EndSection
Section "Screen"
  Identifier "screen"
  Device "dummy"
  Monitor "monitor"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Modes "bench"
  EndSubSection
EndSection
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--only", action="append",
                        choices=["startup", "relaunch", "idle", "memory", "whole"])
    parser.add_argument("--size-mib", type=int, default=256,
                        help="the installer's size for --only whole")
    parser.add_argument("--before", metavar="UPDATER",
                        help="for --only whole: an earlier build's updater executable, run "
                             "in turn with ours and the peer (copy it beside build/bin/updater, "
                             "where it finds its helper)")
    parser.add_argument("--hz", type=int, default=0,
                        help="run under Xorg's dummy driver with a screen of this refresh "
                             "rate (default: Xvfb, which has none)")
    args = parser.parse_args()
    chosen = args.only or ["startup", "relaunch", "idle", "memory"]
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    bench = Bench(args.build, args.hz)
    try:
        print("load average at the start: %s (%d cores)" % (load_average(), os.cpu_count()))
        if "startup" in chosen:
            bench.startup(args.runs)
        if "relaunch" in chosen:
            bench.relaunch(args.runs)
        if "idle" in chosen:
            bench.idle(args.runs)
        if "memory" in chosen:
            bench.memory(min(args.runs, 3))
        if "whole" in chosen:
            bench.whole(args.runs, args.size_mib, args.before)
        print("load average at the end: %s" % load_average())
    finally:
        bench.close()


if __name__ == "__main__":
    main()
