#!/usr/bin/env python3
"""Differential updates on real Debian packages: patch bytes against the
installer, the maker's cost of making both patches, and the client's cost of
applying them, ours beside the Debian tools (bspatch, zstd -d) in one run.

    python3 bench/delta_bench.py [--work DIR] [--runs N] [--only NAME ...]

Fetches two builds of each product with `apt-get download` (the versions
below; `apt-cache madison PACKAGE` shows what the mirrors hold) into
DIR/debs (default /var/tmp/updater-delta-bench; kept between runs), builds
each new release's installer with scripts/make-image, the payloads with
updater-payload, both patches with `zstd -19 --long=31 --patch-from` and
`bsdiff`, and applies each with build/bench/delta_apply (ours) and with the
Debian tools (the peer), alternating. CPU time and peak RSS come from wait4()
on each process. Needs the default build (updater-payload, delta_apply),
squashfs-tools, zstd, bsdiff (which ships bspatch) and a Debian 12 mirror.
Not part of the test suite: it downloads about 500 MB and runs for minutes.
Prints a Markdown table; DIR/results.json keeps the raw figures.
"""

import argparse
import hashlib
import json
import os
import shutil
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build")
PAYLOAD_TOOL = os.path.join(BUILD, "tools", "payload", "updater-payload")
APPLY_TOOL = os.path.join(BUILD, "bench", "delta_apply")
LINK_BITS_PER_SECOND = 50e6

LIBREOFFICE_SUITE = ["libreoffice-core", "libreoffice-common", "libreoffice-writer",
                     "libreoffice-calc", "libreoffice-impress"]
PAIRS = [
    # name, packages merged into one product, old version, new version
    ("pg", ["postgresql-15"], "15.18-0+deb12u1", "15.20-0+deb12u1"),
    ("lo", ["libreoffice-core"], "4:7.4.7-1+deb12u13", "4:7.4.7-1+deb12u14"),
    ("suite", LIBREOFFICE_SUITE, "4:7.4.7-1+deb12u13", "4:7.4.7-1+deb12u14"),
    ("jre", ["openjdk-17-jre-headless"], "17.0.19+10-1~deb12u2", "17.0.21.1+2-1~deb12u1"),
    ("ff", ["firefox-esr"], "140.12.0esr-1~deb12u1", "153.9.0esr-1~deb12u1"),
]


def measured(command, **kwargs):
    """Runs `command`; its wall time, CPU time (user + system) and peak RSS."""
    start = time.monotonic()
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL, **kwargs)
    _, status, usage = os.wait4(process.pid, 0)
    wall = time.monotonic() - start
    process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode != 0:
        raise SystemExit("delta_bench: %s failed (%d)" % (" ".join(command), process.returncode))
    return {"wall": wall, "cpu": usage.ru_utime + usage.ru_stime, "rss_mib": usage.ru_maxrss / 1024}


def deb_path(debs, package, version):
    for name in os.listdir(debs):
        if name.startswith(package + "_") and name.endswith(".deb"):
            field = subprocess.run(["dpkg-deb", "--field", os.path.join(debs, name), "Version"],
                                   capture_output=True, text=True, check=True).stdout.strip()
            if field == version:
                return os.path.join(debs, name)
    subprocess.run(["apt-get", "download", "%s=%s" % (package, version)], cwd=debs, check=True,
                   stdout=subprocess.DEVNULL)
    return deb_path(debs, package, version)


def product_deb(work, name, packages, version, label):
    """The product's package: the one package, or the packages' files merged
    into one package as a maker's suite would ship them."""
    debs = os.path.join(work, "debs")
    sources = [deb_path(debs, package, version) for package in packages]
    if len(sources) == 1:
        return sources[0]
    merged = os.path.join(work, "%s-%s.deb" % (name, label))
    if os.path.exists(merged):
        return merged
    tree = os.path.join(work, "%s-%s-tree" % (name, label))
    shutil.rmtree(tree, ignore_errors=True)
    for source in sources:
        subprocess.run(["dpkg-deb", "-x", source, tree], check=True)
    control = subprocess.run(["dpkg-deb", "--field", sources[0]], capture_output=True, text=True,
                             check=True).stdout
    kept = [line for line in control.splitlines()
            if line.split(":")[0] in ("Version", "Architecture", "Maintainer", "Description")
            or line.startswith(" ")]
    os.makedirs(os.path.join(tree, "DEBIAN"))
    with open(os.path.join(tree, "DEBIAN", "control"), "w") as stream:
        stream.write("Package: %s-suite\n%s\n" % (name, "\n".join(kept)))
    subprocess.run(["dpkg-deb", "--root-owner-group", "-Zxz", "--build", tree, merged], check=True,
                   stdout=subprocess.DEVNULL)
    shutil.rmtree(tree)
    return merged


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as stream:
        for block in iter(lambda: stream.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def bench_pair(work, name, packages, old_version, new_version, runs):
    scratch = os.path.join(work, name)
    os.makedirs(scratch, exist_ok=True)
    old_deb = product_deb(work, name, packages, old_version, "old")
    new_deb = product_deb(work, name, packages, new_version, "new")
    image = os.path.join(scratch, "new.sqfs")
    subprocess.run([os.path.join(ROOT, "scripts", "make-image"), "--deb", new_deb, "--output",
                    image], check=True, stdout=subprocess.DEVNULL)
    old_payload = os.path.join(scratch, "old.payload")
    new_payload = os.path.join(scratch, "new.payload")
    for deb, payload in ((old_deb, old_payload), (new_deb, new_payload)):
        subprocess.run([PAYLOAD_TOOL, deb, payload], check=True, stdout=subprocess.DEVNULL)
    size = os.path.getsize(new_payload)
    sha = sha256_of(new_payload)
    patches = {"zstd": os.path.join(scratch, "zstd.patch"),
               "bsdiff": os.path.join(scratch, "bsdiff.patch")}
    result = {"name": name, "packages": packages, "old": old_version, "new": new_version,
              "deb": os.path.getsize(new_deb), "installer": os.path.getsize(image),
              "payload": size, "make": {}, "apply": {}}
    result["make"]["zstd"] = measured(["zstd", "-q", "-f", "-19", "--long=31",
                                       "--patch-from=" + old_payload, new_payload, "-o",
                                       patches["zstd"]])
    result["make"]["bsdiff"] = measured(["bsdiff", old_payload, new_payload, patches["bsdiff"]])
    result["patch"] = {method: os.path.getsize(path) for method, path in patches.items()}
    out = os.path.join(scratch, "applied.payload")
    peers = {"zstd": ["zstd", "-d", "-q", "-f", "--long=31", "--patch-from=" + old_payload,
                      patches["zstd"], "-o", out],
             "bsdiff": ["bspatch", old_payload, out, patches["bsdiff"]]}
    for method in ("zstd", "bsdiff"):
        ours_runs, peer_runs = [], []
        for _ in range(runs):
            ours_runs.append(measured([APPLY_TOOL, method, old_payload, patches[method], str(size),
                                       sha, out]))
            peer_runs.append(measured(peers[method]))
            if sha256_of(out) != sha:
                raise SystemExit("delta_bench: %s's peer made another payload" % method)
        median = lambda rows, key: sorted(row[key] for row in rows)[len(rows) // 2]
        result["apply"][method] = {
            side: {key: median(rows, key) for key in ("wall", "cpu", "rss_mib")}
            for side, rows in (("ours", ours_runs), ("peer", peer_runs))}
    os.remove(out)
    return result


def table(results):
    lines = [
        "| Pair | Installer | Payload | zstd patch | bsdiff patch | Published / installer "
        "| Apply CPU zstd: ours / peer (ratio) | Apply CPU bsdiff: ours / peer (ratio) "
        "| Apply peak RSS zstd / bsdiff: ours / peer | Make CPU zstd / bsdiff | Make peak RSS zstd / bsdiff "
        "| 50 Mbit/s, computed: full / patch + apply CPU |",
        "|---|---|---|---|---|---|---|---|---|---|---|---|"]
    mib = lambda n: "%.1f MiB" % (n / 2**20)
    for r in results:
        method = min(r["patch"], key=lambda m: (r["patch"][m], m != "zstd"))
        published = r["patch"][method]
        a = r["apply"]
        full = r["installer"] * 8 / LINK_BITS_PER_SECOND
        # Apply CPU, not wall: the bench machine is shared, a user's is not.
        delta = published * 8 / LINK_BITS_PER_SECOND + a[method]["ours"]["cpu"]
        lines.append(
            "| %s (%s → %s) | %s | %s | %s (%.1f %%) | %s (%.1f %%) | **%.1f %%** (%s) "
            "| %.2f / %.2f s (%.2fx) | %.2f / %.2f s (%.2fx) | %.0f / %.0f MiB vs %.0f / %.0f MiB "
            "| %.1f / %.1f s | %.0f / %.0f MiB | %.1f s / %.1f s |" % (
                r["name"], r["old"], r["new"], mib(r["installer"]), mib(r["payload"]),
                mib(r["patch"]["zstd"]), 100.0 * r["patch"]["zstd"] / r["installer"],
                mib(r["patch"]["bsdiff"]), 100.0 * r["patch"]["bsdiff"] / r["installer"],
                100.0 * published / r["installer"], method,
                a["zstd"]["ours"]["cpu"], a["zstd"]["peer"]["cpu"],
                a["zstd"]["ours"]["cpu"] / a["zstd"]["peer"]["cpu"],
                a["bsdiff"]["ours"]["cpu"], a["bsdiff"]["peer"]["cpu"],
                a["bsdiff"]["ours"]["cpu"] / a["bsdiff"]["peer"]["cpu"],
                a["zstd"]["ours"]["rss_mib"], a["bsdiff"]["ours"]["rss_mib"],
                a["zstd"]["peer"]["rss_mib"], a["bsdiff"]["peer"]["rss_mib"],
                r["make"]["zstd"]["cpu"], r["make"]["bsdiff"]["cpu"],
                r["make"]["zstd"]["rss_mib"], r["make"]["bsdiff"]["rss_mib"], full, delta))
    return "\n".join(lines)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--work", default="/var/tmp/updater-delta-bench")
    parser.add_argument("--runs", type=int, default=1, help="applies per side (median)")
    parser.add_argument("--only", nargs="*", help="pair names (pg lo suite jre ff)")
    parser.add_argument("--table", action="store_true",
                        help="only print the table of DIR/results.json")
    args = parser.parse_args(argv)
    if args.table:
        with open(os.path.join(args.work, "results.json")) as stream:
            print(table(json.load(stream)))
        return 0
    for tool in (PAYLOAD_TOOL, APPLY_TOOL):
        if not os.access(tool, os.X_OK):
            raise SystemExit("delta_bench: build %s first (the default preset)" % tool)
    os.makedirs(os.path.join(args.work, "debs"), exist_ok=True)
    results_file = os.path.join(args.work, "results.json")
    # Pairs measured before (another --only) stay in the table.
    results = []
    if os.path.exists(results_file):
        with open(results_file) as stream:
            results = json.load(stream)
    for name, packages, old, new in PAIRS:
        if args.only and name not in args.only:
            continue
        print("==> %s (load %.1f)" % (name, os.getloadavg()[0]), file=sys.stderr, flush=True)
        result = bench_pair(args.work, name, packages, old, new, args.runs)
        result["load"] = os.getloadavg()[0]
        # Other runs (--only) may have written meanwhile: merge, then replace.
        if os.path.exists(results_file):
            with open(results_file) as stream:
                results = json.load(stream)
        results = [r for r in results if r["name"] != name] + [result]
        results.sort(key=lambda r: [p[0] for p in PAIRS].index(r["name"]))
        with open(results_file + ".new", "w") as stream:
            json.dump(results, stream, indent=2)
        os.replace(results_file + ".new", results_file)
    print(table(results))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
