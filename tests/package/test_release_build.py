"""A packager's build of the source tree: CMake's Release configuration with
the flags Debian's tools give a package (dpkg-buildflags, all hardening on).

A packager's compiler and flags may warn where ours do not, so the defaults
treat no warning as an error. Our own warnings stay errors in the presets
that scripts/test builds; here one translation unit of each library (its
largest, where most of its code is inlined) and the test file that once
broke a Release build are compiled with the packager's flags and ours as
errors, so that a warning only the packager's optimisation shows is caught
here, not by a packager. The toolkit's targets are left to the package build
(tests/package/test_package.py), which compiles everything that ships with
the package's flags and our warnings as errors: their sources include a
header the toolkit's generator writes during the build."""

import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))

import e2e_support as e2e  # noqa: E402

# The libraries and programs whose largest source is compiled, by CMake target.
TARGETS = ["platform", "basictools", "interprocess", "trust", "delta", "updatemanager",
           "updatershell", "updaterhelpercore", "UpdaterHelper", "updater-release-check",
           "updater-payload"]
# A test file a Release build once failed on (a -Wrestrict false positive of
# GCC 12 at -O3).
EXTRA_SOURCES = ["tests/interprocess/MessageFrameTest.cpp"]


def run(command, **options):
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          **options)


def packager_flags(name):
    """dpkg-buildflags' CPPFLAGS and `name` as a package with all hardening
    gets them, without debug information (it changes no diagnostic)."""
    environment = dict(os.environ, DEB_BUILD_MAINT_OPTIONS="hardening=+all")
    values = [run(["dpkg-buildflags", "--get", flags], env=environment).stdout.strip()
              for flags in ("CPPFLAGS", name)]
    return " ".join(values + ["-g0"])


class ReleaseBuildTest(unittest.TestCase):
    def setUp(self):
        if shutil.which("dpkg-buildflags") is None:
            self.skipTest("dpkg-buildflags is missing (package dpkg-dev)")

    def configure(self, *options):
        """The compile commands of a Release configuration with the
        packager's flags and `options`."""
        build = tempfile.mkdtemp(prefix="updater-release-")
        self.addCleanup(shutil.rmtree, build, ignore_errors=True)
        configured = run(["cmake", "-S", e2e.source_dir(), "-B", build,
                          "-DCMAKE_BUILD_TYPE=Release",
                          "-DCMAKE_C_FLAGS=" + packager_flags("CFLAGS"),
                          "-DCMAKE_CXX_FLAGS=" + packager_flags("CXXFLAGS")] + list(options))
        self.assertEqual(configured.returncode, 0, configured.stdout)
        self.scratch = build
        with open(os.path.join(build, "compile_commands.json")) as stream:
            return json.load(stream)

    def test_defaults_treat_no_warning_as_an_error(self):
        commands = self.configure()
        self.assertGreater(len(commands), 0)
        for entry in commands:
            self.assertNotRegex(entry["command"], r"-Werror(\s|$)", entry["file"])

    def test_each_library_compiles_with_the_packagers_flags_and_our_warnings_as_errors(self):
        chosen = chosen_entries(self.configure("-DUPDATER_WERROR=ON"))
        self.assertEqual(sorted(chosen), sorted(TARGETS + EXTRA_SOURCES))
        for name, entry in sorted(chosen.items()):
            with self.subTest(name, file=os.path.relpath(entry["file"], e2e.source_dir())):
                self.assertRegex(entry["command"], r"-Werror(\s|$)")
                arguments = shlex.split(entry["command"])
                arguments[arguments.index("-o") + 1] = os.path.join(self.scratch, "checked.o")
                compiled = run(arguments, cwd=entry["directory"])
                self.assertEqual(compiled.returncode, 0, compiled.stdout)


def chosen_entries(commands):
    """The largest source of each target in TARGETS, and EXTRA_SOURCES, by
    their names."""
    chosen = {}
    for entry in commands:
        target = re.search(r"CMakeFiles/([^/]+)\.dir/", entry["command"])
        relative = os.path.relpath(entry["file"], e2e.source_dir())
        if relative in EXTRA_SOURCES:
            chosen[relative] = entry
        elif target and target.group(1) in TARGETS:
            name = target.group(1)
            if name not in chosen or (os.path.getsize(entry["file"]) >
                                      os.path.getsize(chosen[name]["file"])):
                chosen[name] = entry
    return chosen


if __name__ == "__main__":
    unittest.main()
