"""The Debian package that scripts/package builds, checked as a packager and a
machine would see it: lintian finds no error and no warning without its
override, every file lies at its path, the maintainer scripts enable the
helper's socket and stop it on removal, and the package's files, extracted
into a temporary root (dpkg -x: its maintainer scripts would act on this
machine's systemd), update a demo product from a server on the loopback: the
installed updater, its per-user helper, the system helper and the maker tools,
on the path scripts/demo-linux shows.

The package is built once for the module, with our warnings as errors, in the
build tree's tests/package/work (removed at the end)."""

import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))

import e2e_support as e2e  # noqa: E402
import test_system_helper  # noqa: E402
import test_updater  # noqa: E402

SOCKET_UNIT = "updater-helper.socket"
SERVICE_UNIT = "updater-helper.service"
HELPER = "/usr/libexec/updater/UpdaterHelper"
UNIT_DIRECTORY = "/lib/systemd/system"
SHIPPED_FILES = [
    "/usr/bin/updater",
    "/usr/bin/updater-publish-release",
    "/usr/bin/updater-make-image",
    "/usr/bin/updater-release-check",
    "/usr/bin/updater-payload",
    HELPER,
    UNIT_DIRECTORY + "/" + SOCKET_UNIT,
    UNIT_DIRECTORY + "/" + SERVICE_UNIT,
    "/usr/share/man/man1/updater.1.gz",
    "/usr/share/man/man1/updater-publish-release.1.gz",
    "/usr/share/man/man1/updater-make-image.1.gz",
    "/usr/share/man/man1/updater-release-check.1.gz",
    "/usr/share/man/man1/updater-payload.1.gz",
    "/usr/share/man/man8/UpdaterHelper.8.gz",
    "/usr/share/doc/updater/copyright",
]
EXECUTABLES = SHIPPED_FILES[:6]
TRUSTED_KEYS = "/etc/updater/trusted-keys"


def project_version():
    with open(os.path.join(e2e.source_dir(), "CMakeLists.txt")) as stream:
        return re.search(r"^project\(updater VERSION ([0-9.]+)", stream.read(), re.M).group(1)


class Package:
    """The package built by scripts/package and its files under a root."""
    deb = None
    root = None
    folders = []


def setUpModule():
    work = os.environ.get("UPDATER_PACKAGE_WORK_DIR") or tempfile.mkdtemp(prefix="updater-pkg-")
    output = tempfile.mkdtemp(prefix="updater-package-")
    Package.folders = [work, output]
    environment = dict(os.environ)
    environment["DEB_BUILD_OPTIONS"] = " ".join(
        filter(None, [environment.get("DEB_BUILD_OPTIONS", ""), "werror"]))
    # Debian's flags as packagers get them, without the debug information:
    # it changes no diagnostic and is a third of the compiler's time.
    for flags in ("DEB_CFLAGS_APPEND", "DEB_CXXFLAGS_APPEND"):
        environment[flags] = " ".join(filter(None, [environment.get(flags, ""), "-g0"]))
    launcher = os.environ.get("UPDATER_PACKAGE_COMPILER_LAUNCHER")
    if launcher:
        environment["CMAKE_C_COMPILER_LAUNCHER"] = launcher
        environment["CMAKE_CXX_COMPILER_LAUNCHER"] = launcher
    built = subprocess.run([os.path.join(e2e.source_dir(), "scripts", "package"), "--output-dir",
                            output, "--work-dir", work], env=environment,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if built.returncode != 0:
        tearDownModule()
        raise RuntimeError("scripts/package failed:\n" + built.stdout)
    print(built.stdout, file=sys.stderr)
    found = glob.glob(os.path.join(output, "updater_*.deb"))
    if len(found) != 1:
        tearDownModule()
        raise RuntimeError("scripts/package made %s" % found)
    Package.deb = found[0]
    Package.root = os.path.join(output, "root")
    subprocess.run(["dpkg-deb", "-x", Package.deb, Package.root], check=True)
    # Users other than root run the extracted updater (the tree is root's).
    for folder in (output, Package.root):
        os.chmod(folder, 0o755)
    # The end-to-end cases below run the installed files.
    os.environ["UPDATER_E2E_UPDATER"] = Package.root + "/usr/bin/updater"
    os.environ["UPDATER_E2E_HELPER"] = Package.root + HELPER
    os.environ["UPDATER_E2E_MAKER_TOOLS"] = Package.root + "/usr/bin"
    # The package's updater is a Linux build: it asks for the linux answers.
    os.environ["UPDATER_E2E_RESOURCE_PLATFORM"] = "linux"


def tearDownModule():
    for folder in Package.folders:
        shutil.rmtree(folder, ignore_errors=True)


def run(command, **options):
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          **options)


class PackageTest(unittest.TestCase):
    def test_lintian_reports_no_error_and_no_warning_without_its_override(self):
        # Each warning left has an override that gives its reason
        # (debian/updater.lintian-overrides): a new one fails here.
        checked = run(["lintian", "--fail-on", "error,warning", Package.deb])
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        self.assertNotRegex(checked.stdout, r"(?m)^[EW]: ")

    def contents(self):
        """path -> (mode text, owner) from dpkg-deb --contents."""
        listed = run(["dpkg-deb", "--contents", Package.deb], check=True).stdout
        entries = {}
        for line in listed.splitlines():
            fields = line.split(None, 5)
            path = fields[5].split(" -> ")[0]
            entries[path[1:].rstrip("/") or "/"] = (fields[0], fields[1])
        return entries

    def test_every_file_lies_at_its_path(self):
        contents = self.contents()
        for path in SHIPPED_FILES:
            self.assertIn(path, contents)
            self.assertEqual(contents[path][1], "root/root", path)
        for path in EXECUTABLES:
            self.assertEqual(contents[path][0], "-rwxr-xr-x", path)
        # Only what ships: no tests, benchmarks or resource-server.
        self.assertEqual(sorted(p for p in contents if p.startswith("/usr/bin/")),
                         sorted(p for p in EXECUTABLES if p.startswith("/usr/bin/")))
        self.assertEqual(sorted(p for p in contents if p.startswith("/usr/libexec/updater/")),
                         [HELPER])
        # The trusted keys' folder: root's, 0755, and empty (the keys are the
        # administrator's files, never the package's).
        self.assertEqual(contents[TRUSTED_KEYS], ("drwxr-xr-x", "root/root"))
        self.assertEqual([p for p in contents if p.startswith(TRUSTED_KEYS + "/")], [])

    def test_service_starts_the_installed_helper(self):
        with open(Package.root + UNIT_DIRECTORY + "/" + SERVICE_UNIT) as stream:
            service = stream.read()
        lines = service.splitlines()
        self.assertIn("ExecStart=%s --system" % HELPER, lines)
        self.assertIn("Documentation=man:UpdaterHelper(8)", lines)
        with open(Package.root + UNIT_DIRECTORY + "/" + SOCKET_UNIT) as stream:
            socket_unit = stream.read()
        self.assertIn("WantedBy=sockets.target", socket_unit.splitlines())
        if not shutil.which("systemd-analyze"):
            self.skipTest("systemd-analyze is missing (scripts/setup-deps installs systemd)")
        # systemd's own check, on copies naming the extracted helper (the
        # installed path does not exist on this machine, nor the man page).
        units = tempfile.mkdtemp(prefix="updater-units-")
        self.addCleanup(shutil.rmtree, units)
        with open(os.path.join(units, SERVICE_UNIT), "w") as stream:
            stream.write(service.replace(HELPER, Package.root + HELPER))
        with open(os.path.join(units, SOCKET_UNIT), "w") as stream:
            stream.write(socket_unit)
        verified = run(["systemd-analyze", "verify", "--man=no",
                        os.path.join(units, SOCKET_UNIT), os.path.join(units, SERVICE_UNIT)])
        self.assertEqual(verified.returncode, 0, verified.stdout + verified.stderr)

    def maintainer_script(self, name):
        control = tempfile.mkdtemp(prefix="updater-control-")
        self.addCleanup(shutil.rmtree, control)
        subprocess.run(["dpkg-deb", "--control", Package.deb, control], check=True)
        with open(os.path.join(control, name)) as stream:
            return stream.read()

    def test_socket_is_enabled_and_started_and_stopped_on_removal(self):
        postinst = self.maintainer_script("postinst")
        self.assertRegex(postinst, r"deb-systemd-helper enable '%s'" % re.escape(SOCKET_UNIT))
        # Started only where systemd runs: elsewhere nothing fails.
        self.assertIn("if [ -d /run/systemd/system ]", postinst)
        self.assertRegex(postinst, r"deb-systemd-invoke \S+ '%s'" % re.escape(SOCKET_UNIT))
        # The service is the socket's to start: the package only restarts a
        # running one after an upgrade.
        for line in postinst.splitlines():
            if "deb-systemd-invoke" in line and SERVICE_UNIT in line:
                self.assertRegex(line, r"deb-systemd-invoke try-restart ", line)
        prerm = self.maintainer_script("prerm")
        for unit in (SOCKET_UNIT, SERVICE_UNIT):
            self.assertRegex(prerm, r"deb-systemd-invoke stop '?%s" % re.escape(unit))
        self.assertRegex(prerm, r'"\$1" = remove')

    def test_dependencies_come_from_the_libraries_linked(self):
        depends = run(["dpkg-deb", "--field", Package.deb, "Depends"], check=True).stdout
        for library_package in ("libc6", "libssl3", "libstdc++6"):
            self.assertRegex(depends, r"(^|, )%s \(>= " % re.escape(library_package), depends)
        # Opened with dlopen by the toolkit, declared by hand.
        self.assertIn("libx11-6", depends)

    def test_version_help_and_usage(self):
        updater = Package.root + "/usr/bin/updater"
        cases = [
            (["--version"], 0, "updater %s\n" % project_version()),
            ([], 1, "Usage: updater --product-sku SKU [-- RELAUNCH_ARG [RELAUNCH_ARG ...]]\n"
                    "Example: updater --product-sku myproduct -- "
                    "\"/Application/Korvane/My Product.app\" myarg1 myarg2\n"),
        ]
        for arguments, status, output in cases:
            answered = run([updater] + arguments)
            self.assertEqual((answered.returncode, answered.stdout), (status, output), arguments)
        helped = run([updater, "--help"])
        self.assertEqual(helped.returncode, 0)
        self.assertTrue(helped.stdout.startswith(cases[1][2]), helped.stdout)
        self.assertIn("\n  UPDATER_RESOURCE_SERVER ", helped.stdout)

    def test_man_pages_format_without_warnings(self):
        for page in [p for p in SHIPPED_FILES if p.startswith("/usr/share/man/")]:
            formatted = run(["man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z",
                             Package.root + page],
                            env=dict(os.environ, MANROFFSEQ="", MANWIDTH="80", LC_ALL="C.UTF-8"))
            self.assertEqual(formatted.returncode, 0, page)
            self.assertEqual(formatted.stderr, "", page)


class InstalledUpdaterTest(test_updater.HappyPathTest):
    """The installed updater starts its per-user helper from where the
    package put it (/usr/libexec/updater), not from beside itself."""


class InstalledSystemHelperTest(test_system_helper.DebianPackageTest):
    """The installed updater, run by nobody, hands a signed squashfs image
    (made and published with the installed maker tools) to the installed
    system helper, which installs its package with dpkg into a root of its
    own."""


if __name__ == "__main__":
    unittest.main()
