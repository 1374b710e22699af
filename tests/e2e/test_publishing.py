"""scripts/publish-release as makers use it: a published root served as it is
by static servers (Python's http.server, lighttpd with the documented
recipe) to the real updater, refusals before anything is written, and
`--check` of live releases on nginx and http.server."""

import hashlib
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import unittest
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import e2e_support as e2e  # noqa: E402
from test_trust import make_key_pair  # noqa: E402
from test_updater import PRODUCT_FILES, SKU, UpdaterTestCase  # noqa: E402

VERSION = "2.0.0"
PASSWORD = b"correct horse battery staple"
CHECKS = ["answer", "signature", "signed", "range", "size", "sha256"]


def publish_release_command(*arguments):
    return [sys.executable, os.path.join(e2e.source_dir(), "scripts", "publish-release")] + \
        list(arguments)


def publish(root, installer, host, secret, *extra):
    """Publishes a signed release of SKU with publish-release."""
    subprocess.run(publish_release_command(
        "--root", root, "--sku", SKU, "--version", VERSION, "--installer", installer,
        "--host", host, "--sign", secret, *extra), check=True, stdout=subprocess.DEVNULL)


def answer_paths(root, platform="mac"):
    """Both copies of an answer: the query's own path and the JSON file."""
    return [os.path.join(root, "api", "resources", "soft", SKU, platform, "latest"),
            os.path.join(root, SKU, platform, "latest.json")]


def make_password_key_pair(directory, name):
    """A key pair as `minisign -G` makes it by default: the secret key
    encrypted with a password."""
    public = os.path.join(directory, name + ".pub")
    secret = os.path.join(directory, name + ".key")
    subprocess.run(["minisign", "-G", "-p", public, "-s", secret],
                   input=PASSWORD + b"\n" + PASSWORD + b"\n", check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return public, secret


def tree_of(root):
    """Every directory and file under `root` with the files' contents."""
    found = {}
    for directory, folders, files in os.walk(root):
        for folder in folders:
            found[os.path.relpath(os.path.join(directory, folder), root) + "/"] = None
        for name in files:
            path = os.path.join(directory, name)
            with open(path, "rb") as stream:
                found[os.path.relpath(path, root)] = stream.read()
    return found


# --- A published root served as it is, to the real updater ---------------------


class StaticHostingTest(UpdaterTestCase):
    def setUp(self):
        super().setUp()
        self.secrets = self.workspace.path("secrets")
        os.makedirs(self.secrets)
        public, self.secret = make_key_pair(self.secrets, "maker")
        trusted = os.path.join(self.workspace.platform_root, "etc", "updater", "trusted-keys")
        os.makedirs(trusted)
        shutil.copyfile(public, os.path.join(trusted, "maker.pub"))
        self.image = e2e.make_disk_image(self.workspace.path("Demo-2.0.0.dmg"), PRODUCT_FILES,
                                         padding=256 * 1024)

    def assert_signed_update_completes(self, server, environment=None):
        run = e2e.UpdaterRun(self.workspace, self.xvfb.display, server, SKU,
                             extra_environment=environment, separate_errors=True)
        self.addCleanup(run.close)
        self.window(run)
        self.assert_exits(run, 0)
        self.assertTrue(os.path.exists(self.workspace.installed("Demo.app/Contents/version.txt")))
        self.assertIsNotNone(self.workspace.relaunched_with())
        self.assertIn("signed by a trusted key", run.text())

    def test_signed_update_from_pythons_http_server_completes(self):
        # No rewrite rules, no byte ranges: the plainest static host there is.
        server = e2e.PythonStaticServer(self.workspace.resource_root)
        self.addCleanup(server.close)
        publish(self.workspace.resource_root, self.image, server.address, self.secret)
        self.assert_signed_update_completes("http://" + server.address)

    @unittest.skipUnless(shutil.which("lighttpd") or os.path.exists("/usr/sbin/lighttpd"),
                         "lighttpd is not installed (scripts/setup-deps)")
    def test_signed_update_from_lighttpd_with_the_documented_recipe_completes(self):
        certificates = e2e.TestCertificates(self.secrets)
        recipe = os.path.join(e2e.source_dir(), "docs", "hosting", "updates.lighttpd.conf")
        server = e2e.LighttpdServer(self.workspace.path("lighttpd"), recipe,
                                    self.workspace.resource_root, certificates.certificate,
                                    certificates.key)
        self.addCleanup(server.close)
        publish(self.workspace.resource_root, self.image, server.address, self.secret, "--https")
        with open(os.path.join(self.workspace.resource_root, SKU, "mac", ".publish-x"), "w") as f:
            f.write("{}")
        context = ssl.create_default_context(cafile=certificates.ca)
        address = "https://" + server.address
        # Nothing outside the answers and installers, nothing hidden.
        for path in ["/%s/mac/latest.json" % SKU, "/%s/mac/.publish-x" % SKU, "/files/.hidden",
                     "/api/resources/soft/%s/mac/%%2e%%2e/%%2e%%2e/%s/mac/.publish-x" % (SKU, SKU),
                     "/"]:
            with self.subTest(path):
                with self.assertRaises(urllib.error.HTTPError) as refused:
                    urllib.request.urlopen(address + path, context=context, timeout=10)
                self.assertIn(refused.exception.code, (400, 403, 404))
        self.assert_signed_update_completes(address, {"UPDATER_CA_FILE": certificates.ca})


# --- Publishing: refusals before anything is written -----------------------------


class PublishTest(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.mkdtemp(prefix="updater-publish-")
        self.addCleanup(shutil.rmtree, self.directory, ignore_errors=True)
        self.root = os.path.join(self.directory, "root")
        self.installer = os.path.join(self.directory, "Demo-2.0.0.dmg")
        with open(self.installer, "wb") as stream:
            stream.write(b"a disk image\n" * 100)

    def make_password_key(self):
        # Opening a protected key costs seconds of key derivation: only the
        # cases that need one make one.
        self.public, self.secret = make_password_key_pair(self.directory, "maker")
        self.password_file = os.path.join(self.directory, "password")
        with open(self.password_file, "wb") as stream:
            stream.write(PASSWORD + b"\n")

    def run_publish(self, *arguments):
        return subprocess.run(publish_release_command("--root", self.root, "--sku", SKU,
                                                      "--version", VERSION, *arguments),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def test_refusals_leave_the_root_as_it_was(self):
        self.make_password_key()
        # An earlier release is in place; each refused publish must not touch it.
        _, plain_secret = make_key_pair(self.directory, "plain")
        earlier = self.run_publish("--installer", self.installer, "--host", "updates.example",
                                   "--sign", plain_secret)
        self.assertEqual(earlier.returncode, 0, earlier.stderr)
        before = tree_of(self.root)
        wrong_password = os.path.join(self.directory, "wrong-password")
        with open(wrong_password, "w") as stream:
            stream.write("not it\n")
        other = os.path.join(self.directory, "Demo-2.0.1.dmg")
        shutil.copyfile(self.installer, other)
        cases = [
            ("a key with a password, without its password file",
             ["--sign", self.secret, "--host", "updates.example"], "--key-password-file"),
            ("a key with a password, with a wrong password",
             ["--sign", self.secret, "--host", "updates.example",
              "--key-password-file", wrong_password], "Wrong password"),
            ("a signed answer without --host",
             ["--sign", self.secret, "--key-password-file", self.password_file], "--host"),
            ("a missing secret key",
             ["--sign", os.path.join(self.directory, "nothing.key"), "--host", "updates.example"],
             "cannot read the secret key"),
        ]
        for name, arguments, named in cases:
            with self.subTest(name):
                refused = self.run_publish("--installer", other, *arguments)
                self.assertNotEqual(refused.returncode, 0)
                lines = refused.stderr.splitlines()
                self.assertEqual(len(lines), 1, refused.stderr)
                self.assertTrue(lines[0].startswith("publish-release: "), lines[0])
                self.assertIn(named, lines[0])
                self.assertEqual(tree_of(self.root), before)

    def test_a_password_key_with_its_file_signs_both_copies_of_the_answer(self):
        self.make_password_key()
        published = self.run_publish("--installer", self.installer, "--host", "updates.example",
                                     "--https", "--sign", self.secret,
                                     "--key-password-file", self.password_file)
        self.assertEqual(published.returncode, 0, published.stderr)
        contents = []
        for answer in answer_paths(self.root):
            subprocess.run(["minisign", "-V", "-p", self.public, "-m", answer,
                            "-x", answer + ".minisig"], check=True, stdout=subprocess.DEVNULL)
            with open(answer, "rb") as stream:
                contents.append(stream.read())
        self.assertEqual(contents[0], contents[1])
        self.assertIn(b'"permalink": "https://updates.example/files/Demo-2.0.0.dmg"', contents[0])
        # Nothing unfinished is left beside the release.
        self.assertEqual([name for name in tree_of(self.root) if "/." in "/" + name], [])

    def test_a_squashfs_image_is_published_for_linux_unless_told_otherwise(self):
        image = os.path.join(self.directory, "Demo-2.0.0.sqfs")
        with open(image, "wb") as stream:
            stream.write(b"hsqs" + b"\0" * 1020)
        for arguments, platform in [([], "linux"), (["--platform", "mac"], "mac")]:
            with self.subTest(platform=platform):
                shutil.rmtree(self.root, ignore_errors=True)
                published = self.run_publish("--installer", image, *arguments)
                self.assertEqual(published.returncode, 0, published.stderr)
                self.assertEqual(sorted(os.listdir(os.path.join(self.root, SKU))), [platform])
                for answer in answer_paths(self.root, platform):
                    self.assertTrue(os.path.isfile(answer), answer)


# --- publish-release --check against live hosts -------------------------------


def tamper_with_the_answer(root, installer):
    for answer in answer_paths(root):
        with open(answer, "rb") as stream:
            data = stream.read()
        with open(answer, "wb") as stream:
            stream.write(data.replace(b'"%s"' % VERSION.encode(), b'"9.0.0"'))


def grow_the_installer(root, installer):
    with open(os.path.join(root, "files", os.path.basename(installer)), "ab") as stream:
        stream.write(b"bytes the answer does not know about")


class ReleaseCheckTest(unittest.TestCase):
    def setUp(self):
        if not shutil.which("nginx") and not os.path.exists("/usr/sbin/nginx"):
            self.skipTest("nginx is not installed")
        self.directory = tempfile.mkdtemp(prefix="updater-check-")
        self.addCleanup(shutil.rmtree, self.directory, ignore_errors=True)
        self.certificates = e2e.TestCertificates(self.directory)
        self.public, self.secret = make_key_pair(self.directory, "maker")
        self.installer = e2e.make_disk_image(os.path.join(self.directory, "Demo-2.0.0.dmg"),
                                             PRODUCT_FILES, padding=256 * 1024)
        # publish-release finds the checker on PATH (also beside itself, or
        # in the source tree's build/bin): the one this build made comes first.
        checker = e2e.env_path("UPDATER_E2E_RELEASE_CHECK")
        self.environment = dict(os.environ, UPDATER_CA_FILE=self.certificates.ca,
                                PATH=os.path.dirname(checker) + os.pathsep + os.environ["PATH"])

    def serve(self, name, kind):
        """A fresh published root served by nginx (the documented recipe,
        HTTPS) or by Python's http.server; (root, server URL, host)."""
        root = os.path.join(self.directory, name)
        os.makedirs(root)
        if kind == "nginx":
            recipe = os.path.join(e2e.source_dir(), "docs", "hosting", "updates.nginx.conf")
            server = e2e.NginxServer(os.path.join(self.directory, name + "-nginx"), recipe, root,
                                     self.certificates.certificate, self.certificates.key)
            scheme = "https"
        else:
            server = e2e.PythonStaticServer(root)
            scheme = "http"
        self.addCleanup(server.close)
        publish(root, self.installer, server.address, self.secret,
                *(["--https"] if scheme == "https" else []))
        return root, "%s://%s" % (scheme, server.address)

    def check(self, *arguments):
        """Runs publish-release --check; (status, [(passed, name, detail)], output)."""
        result = subprocess.run(publish_release_command("--check", *arguments, "--key",
                                                        self.public, "--full"),
                                env=self.environment, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, timeout=120)
        lines = []
        for line in result.stdout.splitlines():
            verdict, _, rest = line.partition(" ")
            name, _, detail = rest.partition(": ")
            self.assertIn(verdict, ("PASS", "FAIL"), line)
            lines.append((verdict == "PASS", name, detail))
        return result.returncode, lines, result.stdout + result.stderr

    def test_a_release_on_nginx_passes_every_check(self):
        _, server = self.serve("good", "nginx")
        status, lines, output = self.check(server, "--sku", SKU, "--platform", "mac")
        self.assertEqual(status, 0, output)
        self.assertEqual([name for _, name, _ in lines], CHECKS, output)
        self.assertTrue(all(passed for passed, _, _ in lines), output)
        digest = hashlib.sha256(open(self.installer, "rb").read()).hexdigest()
        self.assertIn(digest, lines[-1][2])

    def test_each_fault_fails_its_own_check(self):
        cases = [
            # name, host, fault, the checks that fail, words of their line
            ("tampered answer", "nginx", tamper_with_the_answer, {"signed"},
             "signature"),
            ("host without byte ranges", "python", None, {"range"},
             "200, not 206"),
            ("installer of the wrong size", "nginx", grow_the_installer, {"size", "sha256"},
             "the answer says %d" % os.path.getsize(self.installer)),
        ]
        for name, kind, fault, failing, words in cases:
            with self.subTest(name):
                root, server = self.serve(name.replace(" ", "-"), kind)
                if fault:
                    fault(root, self.installer)
                status, lines, output = self.check(
                    "%s/api/resources/soft/%s/mac/latest" % (server, SKU))
                self.assertEqual(status, 1, output)
                self.assertEqual([line_name for _, line_name, _ in lines], CHECKS, output)
                self.assertEqual({line_name for passed, line_name, _ in lines if not passed},
                                 failing, output)
                for passed, line_name, detail in lines:
                    if not passed:
                        self.assertIn(words, detail, output)

    def test_a_missing_answer_names_its_url_and_status(self):
        _, server = self.serve("missing", "nginx")
        url = "%s/api/resources/soft/unknown-product/mac/latest" % server
        status, lines, output = self.check(url)
        self.assertEqual(status, 1, output)
        self.assertEqual(lines[0], (False, "answer", url + ": HTTP 404"), output)
        self.assertFalse(any(passed for passed, _, _ in lines), output)


if __name__ == "__main__":
    unittest.main()
