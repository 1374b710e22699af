#!/usr/bin/env python3
"""A whole differential update against the whole full update, on a link
shaped to 50 Mbit/s: the real updater as nobody, the system helper as root
installing into a dpkg root of its own, the release published with
publish-release --delta-from, every byte fetched through nginx with
`limit_rate` in front of the resource server.

    sudo python3 bench/delta_link_bench.py [--work DIR] [--runs N] [--only NAME ...]
                                           [--mbit 50]

For each pair of bench/delta_bench.py (its packages in DIR/debs, fetched
there with `apt-get download` when missing) the bench makes two product
packages holding the real files of the old and the new release under a
control file of their own (no dependencies, no maintainer scripts: a dpkg
root of the bench's own has neither the dependencies nor a shell), installs
the old one with dpkg, publishes the new one with a patch from the old,
then times the updater from its start to its exit, alternating: with the
seed in the user's cache (it fetches the patch, applies it and hands the
patched package to the helper) and without it (it fetches the full
installer, which the helper mounts and installs from). Each run checks
what was fetched and that dpkg then holds the new release.

Root only (loop mounts, the system helper); needs the default build,
nginx, Xvfb, squashfs-tools, zstd, bsdiff, minisign. Not part of the test
suite: publishing makes both patches (minutes for the larger pairs).
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build")
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

os.environ.setdefault("UPDATER_E2E_UPDATER", os.path.join(BUILD, "bin", "updater"))
os.environ.setdefault("UPDATER_E2E_RESOURCE_SERVER",
                      os.path.join(BUILD, "tools", "resource-server", "resource-server"))
os.environ.setdefault("UPDATER_E2E_SOURCE_DIR", ROOT)

import delta_bench  # noqa: E402
import e2e_support as e2e  # noqa: E402
import test_delta  # noqa: E402

PRODUCT = "bench-product"


class RateLimitedNginx:
    """nginx on a free loopback port passing every request to `upstream`,
    each answer sent at no more than `bytes_per_second`."""

    def __init__(self, directory, upstream, bytes_per_second):
        os.makedirs(directory, exist_ok=True)
        self.port = e2e.free_port()
        self.address = "127.0.0.1:%d" % self.port
        configuration = os.path.join(directory, "nginx.conf")
        with open(configuration, "w") as stream:
            stream.write(
                "daemon off;\nmaster_process off;\nworker_processes 1;\n"
                "pid %(d)s/nginx.pid;\nerror_log %(d)s/error.log;\nevents {}\n"
                "http {\n  access_log %(d)s/access.log;\n"
                "  client_body_temp_path %(d)s/client;\n  proxy_temp_path %(d)s/proxy;\n"
                "  fastcgi_temp_path %(d)s/fastcgi;\n  uwsgi_temp_path %(d)s/uwsgi;\n"
                "  scgi_temp_path %(d)s/scgi;\n"
                "  server {\n    listen %(address)s;\n"
                "    location / {\n      proxy_pass http://%(upstream)s;\n"
                "      proxy_http_version 1.1;\n      proxy_set_header Connection \"\";\n"
                "      limit_rate %(rate)d;\n    }\n  }\n}\n"
                % {"d": directory, "address": self.address, "upstream": upstream,
                   "rate": bytes_per_second})
        nginx = shutil.which("nginx") or "/usr/sbin/nginx"
        self.process = subprocess.Popen([nginx, "-c", configuration, "-p", directory],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not e2e.wait_for(lambda: e2e.accepts_connections(self.process, self.port), 20):
            e2e.stop_process(self.process)
            raise RuntimeError("nginx did not start (see %s/error.log)" % directory)

    def close(self):
        e2e.stop_process(self.process)


def product_package(source, version, output, scratch):
    """`source`'s files under a control file of the bench's own."""
    tree = tempfile.mkdtemp(dir=scratch)
    try:
        subprocess.run(["dpkg-deb", "-x", source, tree], check=True)
        os.makedirs(os.path.join(tree, "DEBIAN"))
        with open(os.path.join(tree, "DEBIAN", "control"), "w") as stream:
            stream.write("Package: %s\nVersion: %s\nArchitecture: amd64\n"
                         "Maintainer: bench <bench@example.invalid>\n"
                         "Description: a product made of a real release's files\n"
                         % (PRODUCT, version))
        subprocess.run(["dpkg-deb", "--root-owner-group", "-Zxz", "--build", tree, output],
                       check=True, stdout=subprocess.DEVNULL)
    finally:
        shutil.rmtree(tree)
    return output


class ShapedLinkUpdate(test_delta.DeltaUpdateTest):
    """One pair: set `pair`, `runs`, `rate` and `work` before running."""

    pair = None
    runs = 3
    rate = 0
    work = None
    results = {}

    def start_resource_server(self):
        server = super().start_resource_server()
        proxy = RateLimitedNginx(self.workspace.path("nginx"), server.address, self.rate)
        self.addCleanup(proxy.close)
        return proxy

    def build_package(self, version):
        name, packages, old, new = self.pair
        scratch = os.path.join(self.work, name)
        os.makedirs(scratch, exist_ok=True)
        real = {test_delta.OLD: old, test_delta.NEW: new}[version]
        label = "old" if version == test_delta.OLD else "new"
        cached = os.path.join(scratch, "product-%s.deb" % label)
        if not os.path.exists(cached):
            source = delta_bench.product_deb(self.work, name, packages, real, label)
            product_package(source, real, cached, scratch)
        return cached

    def install_old(self):
        self.reset_dpkg_root()
        subprocess.run(["dpkg", "--root=" + self.dpkg_root, "--log=/dev/null", "--install",
                        self.old_deb], check=True, stdout=subprocess.DEVNULL)

    def installed(self):
        return subprocess.run(["dpkg-query", "--root=" + self.dpkg_root, "-W", "-f=${Version}",
                               PRODUCT], stdout=subprocess.PIPE, text=True).stdout

    def timed_update(self, with_seed):
        self.start_again()
        if not with_seed:
            self.forget_seed()
        self.install_old()
        start = time.monotonic()
        output, requests = self.update()
        seconds = time.monotonic() - start
        fetched = [uri for uri, status in requests if status in ("200", "206")]
        patch = [uri for uri in fetched if uri.endswith(".patch")]
        full = "/files/" + test_delta.IMAGE in fetched
        self.assertEqual((bool(patch), full), (with_seed, not with_seed), (requests, output))
        self.assertEqual(self.installed(), self.pair[3], output)
        return seconds

    def test_shaped_link(self):
        delta = self.delta()
        patch_runs, full_runs = [], []
        for _ in range(self.runs):
            patch_runs.append(self.timed_update(with_seed=True))
            full_runs.append(self.timed_update(with_seed=False))
        installer = os.path.getsize(self.image)
        ShapedLinkUpdate.results[self.pair[0]] = {
            "installer": installer, "patch": delta["size"], "method": delta["method"],
            "patch_runs": patch_runs, "full_runs": full_runs,
            "load": os.getloadavg()[0]}


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--work", default="/var/tmp/updater-delta-bench")
    parser.add_argument("--runs", type=int, default=3, help="updates per side (median)")
    parser.add_argument("--only", nargs="*", help="pair names (pg lo suite jre ff)")
    parser.add_argument("--mbit", type=float, default=50.0, help="the link's rate")
    args = parser.parse_args(argv)
    if os.geteuid() != 0:
        raise SystemExit("delta_link_bench: run as root (the system helper, loop mounts)")
    os.makedirs(os.path.join(args.work, "debs"), exist_ok=True)
    ShapedLinkUpdate.runs = args.runs
    ShapedLinkUpdate.rate = int(args.mbit * 1e6 / 8)
    ShapedLinkUpdate.work = args.work
    for pair in delta_bench.PAIRS:
        if args.only and pair[0] not in args.only:
            continue
        print("==> %s (load %.1f)" % (pair[0], os.getloadavg()[0]), file=sys.stderr, flush=True)
        ShapedLinkUpdate.pair = pair
        outcome = unittest.TextTestRunner(verbosity=0).run(
            ShapedLinkUpdate("test_shaped_link"))
        if not outcome.wasSuccessful():
            return 1
    print("| Pair | Installer | Published patch | Whole update at %g Mbit/s: full / patch "
          "(median of %d) | Ratio | Every run: full; patch | Load |" % (args.mbit, args.runs))
    print("|---|---|---|---|---|---|---|")
    for name, r in ShapedLinkUpdate.results.items():
        full, patch = statistics.median(r["full_runs"]), statistics.median(r["patch_runs"])
        print("| %s | %.1f MiB | %.1f MiB (%s, %.1f %%) | %.2f s / %.2f s | **%.2fx** "
              "| %s; %s | %.1f |" % (
                  name, r["installer"] / 2**20, r["patch"] / 2**20, r["method"],
                  100.0 * r["patch"] / r["installer"], full, patch, patch / full,
                  " ".join("%.2f" % s for s in r["full_runs"]),
                  " ".join("%.2f" % s for s in r["patch_runs"]), r["load"]))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
