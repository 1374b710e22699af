"""End-to-end runs of the real updater as an unprivileged user (nobody) with
the system helper running as root over the workspace's platform root: a
signed release installs through the helper, which verifies it again itself;
a rollback is refused by the helper's own record even when the user deleted
theirs. Root-only: skipped, saying so, for anyone else."""

import json
import os
import pwd
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import e2e_support as e2e  # noqa: E402
from test_trust import VERSION, SignedReleaseTestCase  # noqa: E402
from test_updater import FailedInstallTest, QUIT_CENTRE, SKU  # noqa: E402

USER = "nobody"
SOCKET = os.path.join("var", "run", "com.Korvane.UpdaterHelper")


def chown_tree(path, uid, gid):
    for directory, subdirectories, files in os.walk(path):
        os.chown(directory, uid, gid)
        for name in files:
            os.chown(os.path.join(directory, name), uid, gid)


@unittest.skipUnless(os.geteuid() == 0, "the system helper runs as root: run as root")
@unittest.skipUnless(shutil.which("setpriv"), "setpriv is missing (scripts/setup-deps)")
class SystemHelperTestCase(SignedReleaseTestCase):
    wait_for_buttons = FailedInstallTest.wait_for_buttons
    # More of the helper's command line (after --system --platform-root).
    helper_arguments = []

    def setUp(self):
        super().setUp()
        user = pwd.getpwnam(USER)
        # The user may enter the workspace and owns its HOME (Downloads, its
        # own record, the relaunch record); the workspace and the platform
        # root stay root's (the helper refuses a platform root below a
        # folder a user could change), readable (the stand-ins, the trusted
        # keys), with the helper's state below it root's alone.
        os.chmod(self.workspace.directory, 0o755)
        self.workspace.record = os.path.join(self.workspace.home, "relaunched.json")
        chown_tree(self.workspace.home, user.pw_uid, user.pw_gid)
        for directory, subdirectories, files in os.walk(self.workspace.platform_root):
            os.chmod(directory, 0o755)
        helper = e2e.helper_path()
        self.helper_output = open(self.workspace.path("helper-output.txt"), "w")
        self.addCleanup(self.helper_output.close)
        self.helper = subprocess.Popen(
            [helper, "--system", "--platform-root", self.workspace.platform_root] +
            self.helper_arguments_for_test(),
            stdout=self.helper_output, stderr=subprocess.STDOUT)
        self.addCleanup(e2e.stop_process, self.helper)
        socket_path = os.path.join(self.workspace.platform_root, SOCKET)
        self.assertTrue(e2e.wait_for(lambda: os.path.exists(socket_path)), "no system helper")
        self.state = os.path.join(self.workspace.platform_root, "var", "lib", "updater")

    def helper_arguments_for_test(self):
        return list(self.helper_arguments)

    def start_updater_as_user(self):
        launcher = ["setpriv", "--reuid=" + USER, "--regid=nogroup", "--clear-groups", "--"]
        run = e2e.UpdaterRun(self.workspace, self.xvfb.display, self.server.address, SKU,
                             launcher=launcher)
        self.addCleanup(run.close)
        return run

    def helper_record(self):
        path = os.path.join(self.state, "state", SKU + ".json")
        if not os.path.exists(path):
            return None
        with open(path) as stream:
            return json.load(stream)["version"]

    def per_user_helpers(self):
        found = []
        for pid in self.workspace.processes():
            try:
                if os.path.basename(os.readlink("/proc/%d/exe" % pid)) == "UpdaterHelper":
                    found.append(pid)
            except OSError:
                pass
        return found


class SystemHelperTest(SystemHelperTestCase):
    def test_signed_release_installs_through_the_system_helper_for_nobody(self):
        run = self.start_updater_as_user()
        self.window(run)
        self.assert_exits(run, 0)
        output = run.text()
        # The updater's last log lines may be lost to the relaunch (it execs
        # the product): the helper's own journal tells who installed.
        requests = os.path.join(self.state, "requests")
        outcomes = os.listdir(requests)
        self.assertEqual(len(outcomes), 1, outcomes)
        self.assertTrue(outcomes[0].startswith("%d-" % pwd.getpwnam(USER).pw_uid), outcomes)
        with open(os.path.join(requests, outcomes[0])) as stream:
            self.assertEqual(stream.read(), "ok")
        self.assertTrue(os.path.exists(self.workspace.installed("Demo.app/Contents/version.txt")),
                        output)
        # Installed by root, for a user who could not have written there.
        self.assertEqual(os.stat(self.workspace.installed("Demo.app")).st_uid, 0)
        self.assertIsNotNone(self.workspace.relaunched_with())
        self.assertEqual(self.helper_record(), VERSION)
        self.assertEqual(os.listdir(os.path.join(self.state, "staging")), [])
        self.assertEqual(self.per_user_helpers(), [])

    def test_rollback_is_refused_by_the_helper_after_the_user_deleted_their_record(self):
        # The machine had 3.0.0 installed through the helper; the user's own
        # record is gone, so the updater itself accepts the older 2.0.0.
        os.makedirs(os.path.join(self.state, "state"), exist_ok=True)
        with open(os.path.join(self.state, "state", SKU + ".json"), "w") as stream:
            json.dump({"sku": SKU, "version": "3.0.0"}, stream)
        if os.path.exists(self.record_file()):
            os.remove(self.record_file())
        run = self.start_updater_as_user()
        window = self.window(run)
        self.wait_for_buttons(run, "system-helper-rollback.png")
        self.xvfb.click(self.window(run) or window, *QUIT_CENTRE)
        self.assert_exits(run, 0)
        output = run.text()
        self.assertIn("older than version 3.0.0", output)
        self.assert_not_installed()
        self.assertEqual(self.helper_record(), "3.0.0")


class UnlistableKeysTest(SystemHelperTestCase):
    def test_unlistable_key_directory_refuses_an_unsigned_release_for_nobody(self):
        # The key was installed with a root umask of 077: nobody cannot list
        # the folder. That must not read as "no key": the release (here with
        # its signature removed) is refused with the reason.
        os.remove(self.latest + ".minisig")
        trusted = os.path.join(self.workspace.platform_root, "etc", "updater", "trusted-keys")
        os.chmod(trusted, 0o700)
        downloads_before = self.downloads()
        launcher = ["setpriv", "--reuid=" + USER, "--regid=nogroup", "--clear-groups", "--"]
        run = e2e.UpdaterRun(self.workspace, self.xvfb.display, self.server.address, SKU,
                             launcher=launcher, separate_errors=True)
        self.addCleanup(run.close)
        self.assertEqual(run.wait(), 1, run.text() + run.errors())
        self.assertFalse(self.xvfb.visible_windows())
        self.assert_not_installed()
        self.assertEqual(self.downloads(), downloads_before)
        refusals = run.errors().splitlines()
        self.assertEqual(len(refusals), 1, run.text() + run.errors())
        self.assertIn("updater: the release of %s was refused: the trusted keys cannot all be "
                      "read" % SKU, refusals[0])
        self.assertIn("cannot be listed", refusals[0])
        self.assertNotIn("releases are not verified", run.text())


PACKAGE = "korvane-e2e-product"


@unittest.skipUnless(shutil.which("mksquashfs") and shutil.which("dpkg-deb"),
                     "squashfs-tools or dpkg-deb missing (scripts/setup-deps)")
class DebianPackageTest(SystemHelperTestCase):
    """A signed squashfs image holding a Debian package, installed by the
    system helper with dpkg into a database of the workspace's own."""

    def helper_arguments_for_test(self):
        self.dpkg_root = self.workspace.path("dpkg-root")
        for folder in ("info", "updates"):
            os.makedirs(os.path.join(self.dpkg_root, "var", "lib", "dpkg", folder))
        open(os.path.join(self.dpkg_root, "var", "lib", "dpkg", "status"), "w").close()
        # The image is published before the helper starts.
        self.image = self.make_package_image()
        self.latest = self.publish(VERSION)
        return ["--dpkg-root", self.dpkg_root]

    def make_package_image(self):
        tree = self.workspace.path("package")
        os.makedirs(os.path.join(tree, "DEBIAN"))
        os.makedirs(os.path.join(tree, "opt", PACKAGE))
        with open(os.path.join(tree, "DEBIAN", "control"), "w") as stream:
            stream.write("Package: %s\nVersion: %s\nArchitecture: all\n"
                         "Maintainer: e2e <e2e@example.invalid>\nDescription: e2e product\n"
                         % (PACKAGE, VERSION))
        with open(os.path.join(tree, "opt", PACKAGE, "version.txt"), "w") as stream:
            stream.write(VERSION + "\n")
        package = self.workspace.path("%s_%s_all.deb" % (PACKAGE, VERSION))
        subprocess.run(["dpkg-deb", "--root-owner-group", "--build", tree, package], check=True,
                       stdout=subprocess.DEVNULL)
        image = self.workspace.path("Demo.sqfs")
        subprocess.run([e2e.maker_tool("make-image"), "--deb", package,
                        "--output", image], check=True, stdout=subprocess.DEVNULL)
        return image

    def mounted_under_workspace(self):
        with open("/proc/self/mountinfo") as stream:
            return [line for line in stream if self.workspace.directory in line]

    def test_signed_squashfs_release_is_installed_with_dpkg_and_the_product_relaunched(self):
        run = self.start_updater_as_user()
        self.window(run)
        self.assert_exits(run, 0)
        version = subprocess.run(["dpkg-query", "--root=" + self.dpkg_root, "-W",
                                  "-f=${Version}", PACKAGE], stdout=subprocess.PIPE, text=True)
        self.assertEqual(version.stdout, VERSION, run.text())
        with open(os.path.join(self.dpkg_root, "opt", PACKAGE, "version.txt")) as stream:
            self.assertEqual(stream.read(), VERSION + "\n")
        self.assertEqual(self.mounted_under_workspace(), [])
        self.assertEqual(os.listdir(os.path.join(self.state, "staging")), [])
        self.assertEqual(self.helper_record(), VERSION)
        self.assertIsNotNone(self.workspace.relaunched_with())


if __name__ == "__main__":
    unittest.main()
