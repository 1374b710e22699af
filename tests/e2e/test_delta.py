"""Differential updates end to end: the real updater as nobody, the system
helper as root with a dpkg database of the workspace's own, releases
published with publish-release --delta-from. A user whose cache holds the
seed (the payload of the release installed before) downloads only the
patch; whatever is wrong with the patch, the update ends installed through
the full download. Root-only, like every system helper test."""

import hashlib
import os
import pwd
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import e2e_support as e2e  # noqa: E402
from test_system_helper import USER, SystemHelperTestCase, chown_tree  # noqa: E402
from test_trust import VERSION  # noqa: E402
from test_updater import SKU  # noqa: E402

PACKAGE = "korvane-e2e-delta"
OLD = "1.9.0"
NEW = VERSION
IMAGE = "Demo.sqfs"


def sha256_of(path):
    with open(path, "rb") as stream:
        return hashlib.sha256(stream.read()).hexdigest()


def payload_tool():
    return os.path.join(e2e.source_dir(), "build", "tools", "payload", "updater-payload")


# --- Fallback causes: each spoils one thing after the release is published ---


def no_seed(case):
    case.forget_seed()


def flip_middle_byte(path, mask):
    with open(path, "r+b") as stream:
        stream.seek(os.path.getsize(path) // 2)
        byte = stream.read(1)
        stream.seek(-1, os.SEEK_CUR)
        stream.write(bytes([byte[0] ^ mask]))


def seed_altered(case):
    # The seed keeps its name (the SHA-256 it had) but not its bytes.
    flip_middle_byte(case.seed_file(), 0x01)


def patch_missing(case):
    os.remove(case.patch_file())


def patch_corrupted(case):
    flip_middle_byte(case.patch_file(), 0xff)


def wrong_payload_hash(case):
    answer = case.answer()
    answer["resources"][0]["payload_sha256"] = "0" * 64
    case.write_answer(answer, case.secret)


def patch_bigger_than_signed(case):
    with open(case.patch_file(), "ab") as stream:
        stream.write(b"\0" * 4096)


def patched_package_refused(case):
    # An installer exactly as large as the payload: the system helper judges
    # whatever it is handed as the installer, so the package the patch built
    # fails its check there, and its install fails.
    with open(case.image, "r+b") as stream:
        stream.truncate(os.path.getsize(case.new_payload))
    case.publish_with_delta(case.old_deb)


FALLBACKS = [
    ("no seed", no_seed),
    ("seed altered", seed_altered),
    ("patch missing on the server", patch_missing),
    ("patch corrupted", patch_corrupted),
    ("wrong payload hash", wrong_payload_hash),
    ("patch bigger than its signed size", patch_bigger_than_signed),
    # Last: it changes the published installer.
    ("the patched package's install fails", patched_package_refused),
]


@unittest.skipUnless(shutil.which("mksquashfs") and shutil.which("dpkg-deb") and
                     shutil.which("zstd") and shutil.which("bsdiff"),
                     "squashfs-tools, dpkg-deb, zstd or bsdiff missing (scripts/setup-deps)")
class DeltaUpdateTest(SystemHelperTestCase):
    def start_resource_server(self):
        self.request_log_path = self.workspace.path("requests.log")
        self.request_log = open(self.request_log_path, "w")
        self.addCleanup(self.request_log.close)
        server = e2e.ResourceServer(self.workspace.resource_root, request_log=self.request_log)
        self.addCleanup(server.close)
        return server

    def helper_arguments_for_test(self):
        self.dpkg_root = self.workspace.path("dpkg-root")
        self.reset_dpkg_root()
        self.old_deb = self.build_package(OLD)
        new_deb = self.build_package(NEW)
        self.old_payload = self.workspace.path("old.payload")
        subprocess.run([payload_tool(), self.old_deb, self.old_payload], check=True,
                       stdout=subprocess.DEVNULL)
        self.new_payload = self.workspace.path("new.payload")
        subprocess.run([payload_tool(), new_deb, self.new_payload], check=True,
                       stdout=subprocess.DEVNULL)
        self.image = self.workspace.path(IMAGE)
        subprocess.run([e2e.maker_tool("make-image"), "--deb", new_deb, "--output", self.image],
                       check=True, stdout=subprocess.DEVNULL)
        self.latest = self.publish_with_delta(self.old_deb)
        return ["--dpkg-root", self.dpkg_root]

    # --- The release and the user's cache --------------------------------------

    def build_package(self, version):
        tree = self.workspace.path("package-" + version)
        os.makedirs(os.path.join(tree, "DEBIAN"))
        os.makedirs(os.path.join(tree, "opt", PACKAGE))
        with open(os.path.join(tree, "DEBIAN", "control"), "w") as stream:
            stream.write("Package: %s\nVersion: %s\nArchitecture: all\n"
                         "Maintainer: e2e <e2e@example.invalid>\nDescription: e2e product\n"
                         % (PACKAGE, version))
        with open(os.path.join(tree, "opt", PACKAGE, "version.txt"), "w") as stream:
            stream.write(version + "\n")
        # Mostly the same bytes in both releases, as between real ones.
        with open(os.path.join(tree, "opt", PACKAGE, "data.bin"), "wb") as stream:
            stream.write(hashlib.sha256(b"shared").digest() * 2048)
            stream.write(version.encode() * 64)
        package = self.workspace.path("%s_%s_all.deb" % (PACKAGE, version))
        subprocess.run(["dpkg-deb", "--root-owner-group", "-Zxz", "--build", tree, package],
                       check=True, stdout=subprocess.DEVNULL)
        return package

    def publish_with_delta(self, old_deb):
        command = [sys.executable, e2e.maker_tool("publish-release"),
                   "--root", self.workspace.resource_root, "--sku", SKU, "--version", NEW,
                   "--installer", self.image, "--host", self.server.address,
                   "--sign", self.secret, "--platform", "mac", "--delta-from", old_deb]
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
        return os.path.join(self.workspace.resource_root, SKU, "mac", "latest.json")

    def delta(self):
        deltas = self.answer()["resources"][0]["deltas"]
        self.assertEqual(len(deltas), 1, deltas)
        return deltas[0]

    def patch_file(self):
        name = self.delta()["url"].rsplit("/", 1)[1]
        return os.path.join(self.workspace.resource_root, "files", SKU, name)

    def use_method(self, method):
        """Publishes the patch made with `method`, whichever publish-release
        chose, and signs the answer again."""
        patch = self.patch_file()
        if method == "zstd":
            subprocess.run(["zstd", "-q", "-f", "-19", "--long=31",
                            "--patch-from=" + self.old_payload, self.new_payload, "-o", patch],
                           check=True)
        else:
            subprocess.run(["bsdiff", self.old_payload, self.new_payload, patch], check=True)
        answer = self.answer()
        entry = answer["resources"][0]["deltas"][0]
        entry.update({"method": method, "size": os.path.getsize(patch),
                      "sha256": sha256_of(patch)})
        self.write_answer(answer, self.secret)

    def cache(self):
        return os.path.join(self.workspace.home, ".cache", "updater")

    def seed_file(self):
        return os.path.join(self.cache(), SKU, sha256_of(self.old_payload) + ".payload")

    def plant_seed(self):
        """The cache as the install of the old release left it."""
        os.makedirs(os.path.dirname(self.seed_file()), mode=0o700)
        shutil.copyfile(self.old_payload, self.seed_file())
        user = pwd.getpwnam(USER)
        chown_tree(os.path.join(self.workspace.home, ".cache"), user.pw_uid, user.pw_gid)

    def forget_seed(self):
        shutil.rmtree(self.cache(), ignore_errors=True)

    def reset_dpkg_root(self):
        shutil.rmtree(self.dpkg_root, ignore_errors=True)
        for folder in ("info", "updates"):
            os.makedirs(os.path.join(self.dpkg_root, "var", "lib", "dpkg", folder))
        open(os.path.join(self.dpkg_root, "var", "lib", "dpkg", "status"), "w").close()

    # --- One run -------------------------------------------------------------

    def requests_since(self, offset):
        """The URIs the server answered since `offset` in its log, with their
        status."""
        with open(self.request_log_path) as stream:
            stream.seek(offset)
            lines = stream.read().splitlines()
        return [tuple(line.split()[3:5]) for line in lines if len(line.split()) >= 5]

    def update(self):
        """Runs the updater as nobody to its end; returns its output and the
        requests it made."""
        self.request_log.flush()
        offset = os.path.getsize(self.request_log_path)
        run = self.start_updater_as_user()
        self.window(run)
        self.assert_exits(run, 0)
        return run.text(), self.requests_since(offset)

    def installed_version(self):
        return subprocess.run(["dpkg-query", "--root=" + self.dpkg_root, "-W", "-f=${Version}",
                               PACKAGE], stdout=subprocess.PIPE, text=True).stdout

    def assert_installed_through(self, output, requests, patch, full):
        patch_path = "/files/%s/%s" % (SKU, os.path.basename(self.patch_file()))
        fetched = [uri for uri, status in requests if status in ("200", "206")]
        self.assertEqual(patch_path in fetched, patch, (requests, output))
        self.assertEqual("/files/" + IMAGE in fetched, full, (requests, output))
        self.assertEqual(self.installed_version(), NEW, output)
        with open(os.path.join(self.dpkg_root, "opt", PACKAGE, "version.txt")) as stream:
            self.assertEqual(stream.read(), NEW + "\n")
        self.assertEqual(os.listdir(os.path.join(self.state, "staging")), [])
        self.assertIsNotNone(self.workspace.relaunched_with())
        # The release installed is the seed now, and only it.
        self.assertEqual(os.listdir(os.path.join(self.cache(), SKU)),
                         [sha256_of(self.new_payload) + ".payload"], output)

    def start_again(self):
        """Back to the old release installed with its seed kept."""
        self.reset_dpkg_root()
        self.forget_seed()
        self.plant_seed()
        for name in os.listdir(self.workspace.downloads):
            path = os.path.join(self.workspace.downloads, name)
            if os.path.isfile(path) and name != "notes.txt":
                os.remove(path)
        if os.path.exists(self.workspace.record):
            os.remove(self.workspace.record)

    # --- Cases ---------------------------------------------------------------

    def test_a_user_with_the_seed_downloads_only_the_patch_with_either_method(self):
        for method in ("zstd", "bsdiff"):
            with self.subTest(method=method):
                self.use_method(method)
                self.start_again()
                output, requests = self.update()
                self.assert_installed_through(output, requests, patch=True, full=False)
                self.assertIn("Downloading the %s patch" % method, output)

    def test_each_fallback_cause_ends_installed_through_the_full_download(self):
        pristine_answer = self.answer()
        pristine_patch = self.workspace.path("pristine.patch")
        shutil.copyfile(self.patch_file(), pristine_patch)
        for name, spoil in FALLBACKS:
            with self.subTest(cause=name):
                self.write_answer(pristine_answer, self.secret)
                shutil.copyfile(pristine_patch, self.patch_file())
                self.start_again()
                spoil(self)
                output, requests = self.update()
                self.assert_installed_through(output, requests,
                                              patch=name not in ("no seed",
                                                                 "patch missing on the server"),
                                              full=True)
                if name != "no seed":
                    self.assertIn("downloading the full installer", output)
                if name == "the patched package's install fails":
                    self.assertIn("did not install", output)

    def test_an_unsigned_answers_deltas_are_ignored(self):
        # Without a trusted key the updater runs unsigned: nothing vouches
        # for a patch's result, so none is fetched. (A Debian package then
        # goes to the system helper, which refuses an unsigned release.)
        shutil.rmtree(os.path.join(self.workspace.platform_root, "etc", "updater",
                                   "trusted-keys"))
        self.start_again()
        self.request_log.flush()
        offset = os.path.getsize(self.request_log_path)
        run = self.start_updater_as_user()
        self.window(run)
        self.assertTrue(e2e.wait_for(lambda: "complete with status error" in run.text()),
                        run.text())
        output = run.text()
        run.close()
        fetched = [uri for uri, status in self.requests_since(offset)]
        self.assertIn("/files/" + IMAGE, fetched, output)
        self.assertFalse([uri for uri in fetched if uri.endswith(".patch")], output)
        self.assertEqual(os.listdir(os.path.join(self.cache(), SKU)),
                         [sha256_of(self.old_payload) + ".payload"])


if __name__ == "__main__":
    unittest.main()
