"""Every end without an update says why in one line on standard error, with
what a user needs to act on it: the real updater against servers and proxies
on the loopback, a dpkg database in the platform root, and no display."""

import http.server
import json
import os
import platform
import re
import shutil
import subprocess
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import e2e_support as e2e  # noqa: E402
from test_updater import PRODUCT_FILES, SKU, UpdaterTestCase  # noqa: E402

VERSION = "2.0.0"
PACKAGE = "korvane-demo-e2e"
USERS_FILE = b"the user's own notes, not an installer\n"
NO_PROXY = {"http_proxy": "", "https_proxy": "", "HTTPS_PROXY": "", "no_proxy": "",
            "NO_PROXY": ""}


class RefusingProxy:
    """An HTTP proxy on a free port of 127.0.0.1 that answers every request,
    CONNECT included, with 403."""

    def __init__(self):
        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def refuse(self):
                self.send_response(403)
                self.send_header("Content-Length", "0")
                self.end_headers()

            do_CONNECT = refuse
            do_GET = refuse

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.address = "127.0.0.1:%d" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def closed_address():
    """A port that was free a moment ago: nothing listens there."""
    return "127.0.0.1:%d" % e2e.free_port()


def system_version():
    """The system's version as the updater reads it: the kernel release's
    leading numbers, three of them."""
    match = re.match(r"(\d+)(?:\.(\d+))?(?:\.(\d+))?", platform.release())
    return ".".join(part or "0" for part in match.groups())


class StopsTestCase(UpdaterTestCase):
    def setUp(self):
        super().setUp()
        self.image = e2e.make_disk_image(self.workspace.path("Demo.dmg"), PRODUCT_FILES)
        # A file of the user's: every stop leaves Downloads exactly as it was.
        with open(os.path.join(self.workspace.downloads, "notes.txt"), "wb") as stream:
            stream.write(USERS_FILE)

    def run_updater(self, server, environment=None, display=True):
        """`display`: True for the test's X server, None for none (DISPLAY
        unset), or a display name of the caller's."""
        if display is True:
            display = self.xvfb.display
        run = e2e.UpdaterRun(self.workspace, display, server, SKU,
                             extra_environment=dict(NO_PROXY, **(environment or {})),
                             separate_errors=True)
        self.addCleanup(run.close)
        return run

    def reason_line(self, run):
        """The run's only line on standard error; it begins with "updater: "."""
        lines = run.errors().splitlines()
        self.assertEqual(len(lines), 1, "standard error:\n%s\noutput:\n%s"
                         % (run.errors(), run.text()))
        self.assertTrue(lines[0].startswith("updater: "), lines[0])
        return lines[0]


class StartStopTest(StopsTestCase):
    """One table: each way a start ends without an update."""

    def published(self, **options):
        server = self.start_resource_server()
        e2e.publish(self.workspace.resource_root, SKU, VERSION, self.image, server.address,
                    **options)
        return server.address, {}

    def unknown_product(self):
        server = self.start_resource_server()
        e2e.publish(self.workspace.resource_root, "other", VERSION, self.image, server.address)
        return server.address, {}

    def server_down(self):
        return closed_address(), {}

    def unknown_host(self):
        return "http://updates.nonexistent.invalid:8723", {}

    def proxy_down(self):
        proxy = closed_address()
        self.proxy = proxy
        return "http://127.0.0.1:8723", {"http_proxy": "http://" + proxy}

    def proxy_refuses_the_tunnel(self):
        proxy = RefusingProxy()
        self.addCleanup(proxy.close)
        self.proxy = proxy.address
        return "https://127.0.0.1:8443", {"https_proxy": "http://" + proxy.address}

    def os_too_old(self):
        return self.published(os_min="9999.0")

    def up_to_date(self):
        """The product's Debian package, installed by the real dpkg into the
        platform root, is newer in Debian's order than the release."""
        self.install_package("%s-1" % VERSION)
        return self.published()

    def no_display(self):
        return self.published()

    def unusable_answer(self):
        server = e2e.FaultServer({}, {}, 0)
        self.addCleanup(server.close)
        answer = json.loads(e2e.resource_answer(SKU, VERSION, "Demo.dmg", b"x", server.address))
        del answer["resources"][0]["permalink"]
        server.answers["/api/resources/soft/%s/mac/latest" % SKU] = json.dumps(answer).encode()
        return server.address, {}

    def install_package(self, version):
        if not (shutil.which("dpkg") and shutil.which("dpkg-deb")):
            self.skipTest("dpkg or dpkg-deb missing (scripts/setup-deps)")
        root = self.workspace.platform_root
        database = os.path.join(root, "var", "lib", "dpkg")
        for folder in ("info", "updates"):
            os.makedirs(os.path.join(database, folder), exist_ok=True)
        open(os.path.join(database, "status"), "a").close()
        tree = self.workspace.path("package")
        os.makedirs(os.path.join(tree, "DEBIAN"))
        with open(os.path.join(tree, "DEBIAN", "control"), "w") as stream:
            stream.write("Package: %s\nVersion: %s\nArchitecture: all\n"
                         "Maintainer: e2e <e2e@example.invalid>\nDescription: e2e product\n"
                         % (PACKAGE, version))
        deb = self.workspace.path("%s.deb" % PACKAGE)
        subprocess.run(["dpkg-deb", "--root-owner-group", "--build", tree, deb], check=True,
                       stdout=subprocess.DEVNULL)
        subprocess.run(["dpkg", "--root=" + root, "--install", deb], check=True,
                       stdout=subprocess.DEVNULL)
        definitions = os.path.join(root, "etc", "updater", "products.d")
        os.makedirs(definitions, exist_ok=True)
        with open(os.path.join(definitions, "demo.json"), "w") as stream:
            json.dump({"scanner": [{"name": "Demo", "sku": SKU,
                                    "rules": [{"dpkg": PACKAGE}]}]}, stream)

    CASES = [
        # (name, set-up, display (see run_updater), what the line must name)
        ("unknown_product", unknown_product, True,
         ["does not know " + SKU, "/api/resources/soft/%s/mac/latest" % SKU, "404"]),
        ("server_down", server_down, True, ["cannot reach the resource server", "refused"]),
        ("unknown_host", unknown_host, True, ["updates.nonexistent.invalid"]),
        ("proxy_down", proxy_down, True, ["proxy", "{proxy}", "refused"]),
        ("proxy_refuses_the_tunnel", proxy_refuses_the_tunnel, True,
         ["proxy", "{proxy}", "127.0.0.1:8443", "403"]),
        ("os_too_old", os_too_old, True, ["does not support this system", "9999.0",
                                          "{system}"]),
        ("up_to_date", up_to_date, True,
         ["%s is up to date (installed %s-1, latest %s)" % (SKU, VERSION, VERSION)]),
        ("no_display", no_display, None, ["no display", SKU, "DISPLAY is not set"]),
        ("display_cannot_be_opened", no_display, ":65000",
         ["no display", SKU, "the X display ':65000' cannot be opened"]),
        ("unusable_answer", unusable_answer, True, ["unusable", "'permalink'"]),
    ]

    def test_each_stop_ends_with_status_1_and_one_line_naming_its_cause(self):
        for name, set_up, display, names in self.CASES:
            with self.subTest(name):
                self.proxy = None
                self.check_stop(set_up, display, names)

    def check_stop(self, set_up, display, names):
        server, environment = set_up(self)
        downloads_before = self.downloads()
        run = self.run_updater(server, environment, display)
        windows = []

        def ended():
            windows.extend(self.xvfb.visible_windows())
            return not run.running()

        e2e.wait_for(ended)
        self.assert_exits(run, 1)
        self.assertEqual(windows, [], "a window was shown")
        self.assert_not_installed()
        self.assertEqual(self.downloads(), downloads_before)
        with open(os.path.join(self.workspace.downloads, "notes.txt"), "rb") as stream:
            self.assertEqual(stream.read(), USERS_FILE)
        line = self.reason_line(run)
        for part in names:
            part = part.format(proxy=self.proxy, system=system_version())
            self.assertIn(part, line)
        # The next case finds the product not installed again.
        shutil.rmtree(os.path.join(self.workspace.platform_root, "etc", "updater"),
                      ignore_errors=True)


class UpdateFailedReasonTest(StopsTestCase):
    """After the window has shown, "Update failed." writes its reason too."""

    def published_answer(self, change):
        server = self.start_resource_server()
        latest = e2e.publish(self.workspace.resource_root, SKU, VERSION, self.image,
                             server.address)
        with open(latest) as stream:
            answer = json.load(stream)
        change(answer["resources"][0])
        with open(latest, "w") as stream:
            json.dump(answer, stream)
        return server.address

    def bad_checksum(self):
        return self.published_answer(lambda resource: resource.update(checksum="0" * 32))

    def sha256_mismatch(self):
        return self.published_answer(lambda resource: resource.update(sha256="0" * 64))

    def too_many_cuts(self):
        with open(self.image, "rb") as stream:
            content = stream.read()
        server = e2e.FaultServer({}, {"/files/Demo.dmg": content}, cuts=100)
        self.addCleanup(server.close)
        server.answers["/api/resources/soft/%s/mac/latest" % SKU] = e2e.resource_answer(
            SKU, VERSION, "Demo.dmg", content, server.address)
        return server.address

    CASES = [
        ("bad_checksum", bad_checksum, ["bad checksum", "MD5", "0" * 32, "Demo.dmg"]),
        ("sha256_mismatch", sha256_mismatch, ["bad SHA-256", "0" * 64, "Demo.dmg"]),
        ("too_many_cuts", too_many_cuts, ["cut 6 times in a row", "Demo.dmg"]),
    ]

    def test_each_failure_writes_its_reason(self):
        for name, set_up, names in self.CASES:
            with self.subTest(name):
                server = set_up(self)
                run = self.run_updater(server)
                # Status 0, as "Update failed." has always ended (a small
                # installer on the loopback may be through before a window
                # could be seen).
                self.assert_exits(run, 0)
                self.assert_not_installed()
                line = self.reason_line(run)
                for part in names:
                    self.assertIn(part, line)
                for entry in self.downloads():
                    if entry != "notes.txt":
                        os.remove(os.path.join(self.workspace.downloads, entry))


if __name__ == "__main__":
    unittest.main()
