"""The hosting recipe of docs/hosting.md, proved with the real updater: nginx
serves a signed release over HTTPS with the very server block the document
gives, and the updater verifies both the server and the release."""

import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import e2e_support as e2e  # noqa: E402
from test_trust import make_key_pair  # noqa: E402
from test_updater import PRODUCT_FILES, SKU, UpdaterTestCase  # noqa: E402

VERSION = "2.0.0"


class NginxHostingTest(UpdaterTestCase):
    def setUp(self):
        super().setUp()
        if not shutil.which("nginx") and not os.path.exists("/usr/sbin/nginx"):
            self.skipTest("nginx is not installed")
        secrets = self.workspace.path("secrets")
        os.makedirs(secrets)
        self.certificates = e2e.TestCertificates(secrets)
        public, secret = make_key_pair(secrets, "maker")
        trusted = os.path.join(self.workspace.platform_root, "etc", "updater", "trusted-keys")
        os.makedirs(trusted)
        shutil.copyfile(public, os.path.join(trusted, "maker.pub"))

        recipe = os.path.join(e2e.source_dir(), "docs", "hosting", "updates.nginx.conf")
        self.nginx = e2e.NginxServer(self.workspace.path("nginx"), recipe,
                                     self.workspace.resource_root,
                                     self.certificates.certificate, self.certificates.key)
        self.addCleanup(self.nginx.close)
        image = e2e.make_disk_image(self.workspace.path("Demo-2.0.0.dmg"), PRODUCT_FILES,
                                    padding=256 * 1024)
        subprocess.run([sys.executable,
                        os.path.join(e2e.source_dir(), "scripts", "publish-release"),
                        "--root", self.workspace.resource_root, "--sku", SKU,
                        "--version", VERSION, "--installer", image,
                        "--host", self.nginx.address, "--https", "--sign", secret],
                       check=True, stdout=subprocess.DEVNULL)
        self.server = "https://" + self.nginx.address

    def start(self, environment):
        run = e2e.UpdaterRun(self.workspace, self.xvfb.display, self.server, SKU,
                             extra_environment=environment, separate_errors=True)
        self.addCleanup(run.close)
        return run

    def test_signed_release_over_https_with_a_private_ca(self):
        run = self.start({"UPDATER_CA_FILE": self.certificates.ca})
        self.window(run)
        self.assert_exits(run, 0)
        self.assertTrue(os.path.exists(self.workspace.installed("Demo.app/Contents/version.txt")))
        self.assertIsNotNone(self.workspace.relaunched_with())
        self.assertIn("signed by a trusted key", run.text())

    def test_server_with_an_untrusted_certificate_is_refused(self):
        run = self.start({})
        self.assertEqual(run.wait(), 1, run.text())
        self.assertFalse(self.xvfb.visible_windows())
        self.assertEqual(self.downloads(), [])
        refusals = run.errors().splitlines()
        self.assertEqual(len(refusals), 1, run.text() + run.errors())
        self.assertIn("TLS", refusals[0])

    def test_recipe_serves_nothing_outside_the_answers_and_files(self):
        # Hidden files (an unfinished publish) and paths outside the layout.
        with open(os.path.join(self.workspace.resource_root, SKU, "mac", ".latest-x"), "w") as f:
            f.write("{}")
        import ssl
        import urllib.error
        import urllib.request
        context = ssl.create_default_context(cafile=self.certificates.ca)
        for path in ["/%s/mac/latest.json" % SKU, "/api/resources/soft/%s/mac/.latest-x" % SKU,
                     "/api/resources/soft/%s/mac/%%2e%%2e" % SKU, "/files/.hidden",
                     "/api/resources/soft/%s/mac" % SKU]:
            with self.subTest(path):
                with self.assertRaises(urllib.error.HTTPError) as refused:
                    urllib.request.urlopen(self.server + path, context=context, timeout=10)
                self.assertIn(refused.exception.code, (400, 404))
        for path in ["/api/resources/soft/%s/mac/latest" % SKU,
                     "/api/resources/soft/%s/mac/latest.minisig" % SKU]:
            with self.subTest(path):
                with urllib.request.urlopen(self.server + path, context=context,
                                            timeout=10) as answer:
                    self.assertEqual(answer.status, 200)


if __name__ == "__main__":
    unittest.main()
