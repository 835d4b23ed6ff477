#!/usr/bin/python3
"""orvane-clean over a generated mirror of N files against the shell
equivalent built from find -printf | sort: both make the same selection (the
oldest segments until the tree is under --limit), in the same run, on the
same warm tree. Prints wall time, files per second, CPU time and peak memory
of each, checks that both selected the same files, then times one real pass
of the cleaner that removes them."""

import argparse
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib as B  # noqa: E402


def make_mirror(root, files, per_folder, seed):
    """files segments in folders of per_folder, plus a playlist per folder;
    sizes 100..999 bytes (sparse), modification times spread over a day."""
    rng = random.Random(seed)
    now = int(time.time())
    total = 0
    for n in range(files):
        folder = os.path.join(root, "live%05d" % (n // per_folder))
        if n % per_folder == 0:
            os.makedirs(folder)
            with open(os.path.join(folder, "index.m3u8"), "w") as f:
                f.write("#EXTM3U\n")
            total += 8
        size = rng.randrange(100, 1000)
        mtime = now - rng.randrange(86400 * 1000) / 1000.0
        fd = os.open(os.path.join(folder, "seg_%d.ts" % n), os.O_WRONLY | os.O_CREAT, 0o644)
        os.ftruncate(fd, size)
        os.utime(fd, (mtime, mtime))
        os.close(fd)
        total += size
    return total


def run_pipeline(stages, stdout=None):
    """Runs the commands as one pipeline, each under GNU time (a small
    parent, so that a stage's peak is its own and not this interpreter's);
    returns (wall s, cpu s, peak KiB of the largest stage, the stage peaks,
    the last stage's output)."""
    start = time.monotonic()
    procs, reports = [], []
    prev = None
    for i, cmd in enumerate(stages):
        last = i == len(stages) - 1
        report = tempfile.NamedTemporaryFile(prefix="edgebench-time-")
        reports.append(report)
        quiet = cmd[0].endswith("orvane-clean")  # its summary line
        p = subprocess.Popen(["/usr/bin/time", "-f", "%M %U %S", "-o", report.name] + cmd,
                             stdin=prev, stdout=stdout if last and stdout else subprocess.PIPE,
                             stderr=subprocess.DEVNULL if quiet else None)
        if prev is not None:
            prev.close()
        prev = p.stdout
        procs.append(p)
    out = b""
    if stdout is None:
        out = procs[-1].stdout.read()
    cpu, peaks = 0.0, []
    for p, report in zip(procs, reports):
        if p.wait() != 0:
            sys.exit("%s exited with %d" % (" ".join(p.args), p.returncode))
        peak, user, system = open(report.name).read().split()[-3:]
        cpu += float(user) + float(system)
        peaks.append(int(peak))
    return time.monotonic() - start, cpu, max(peaks), peaks, out


def cleaner_selection(cleaner, root, limit):
    wall, cpu, peak, _, out = run_pipeline([[cleaner, "--dry-run", "--limit", str(limit), root]])
    return wall, cpu, peak, out.decode().splitlines()


def find_selection(root, limit):
    """The same selection in two finds: the tree's bytes, then the segments
    oldest first until what is left is under the limit."""
    w1, c1, p1, _, total = run_pipeline(
        [["find", root, "-type", "f", "-printf", "%s\\n"],
         ["awk", "{ s += $1 } END { printf \"%d\\n\", s }"]])
    over = int(total) - limit
    w2, c2, p2, peaks, out = run_pipeline(
        [["find", root, "-type", "f", "-name", "*.ts", "-printf", "%T@ %s %p\\n"],
         ["sort", "-n"],
         ["awk", "-v", "over=%d" % over,
          "over > 0 { print $2 \"\\t\" $3; over -= $2 }"]])
    return w1 + w2, c1 + c2, max(p1, p2), peaks[1], out.decode().splitlines()


def median(values):
    values = sorted(values)
    return values[len(values) // 2]


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--cleaner", required=True)
    ap.add_argument("--files", default="100000,1000000")
    ap.add_argument("--per-folder", type=int, default=1000)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--dir", default="/tmp")
    ap.add_argument("--keep", action="store_true")
    B.json_option(ap, "clean")
    args = ap.parse_args()
    meta = B.run_meta({"orvane-clean": args.cleaner}, sources=("src", "clean"),
                      settings=vars(args))
    B.say_meta(meta)

    work = tempfile.mkdtemp(prefix="edgebench-clean-", dir=args.dir)
    print("work folder %s" % work)
    rows = []
    try:
        for files in [int(f) for f in args.files.split(",")]:
            root = os.path.join(work, "mirror-%d" % files)
            t = time.monotonic()
            total = make_mirror(root, files, args.per_folder, files)
            limit = total // 2
            print("%d segments in %d folders, %d bytes, made in %.1f s; limit %d"
                  % (files, (files + args.per_folder - 1) // args.per_folder, total,
                     time.monotonic() - t, limit), flush=True)
            run_pipeline([["find", root, "-printf", ""]])  # warm the tree's metadata
            clean, shell = [], []
            for r in range(args.rounds):
                order = [0, 1] if r % 2 == 0 else [1, 0]
                for which in order:
                    if which == 0:
                        wall, cpu, peak, picked = cleaner_selection(args.cleaner, root, limit)
                        clean.append((wall, cpu, peak))
                        clean_picked = picked
                    else:
                        wall, cpu, peak, sort_peak, picked = find_selection(root, limit)
                        shell.append((wall, cpu, peak, sort_peak))
                        shell_picked = picked
                print("  round %d: orvane-clean %.2f s %d KiB, find|sort %.2f s %d KiB"
                      % (r + 1, clean[-1][0], clean[-1][2], shell[-1][0], shell[-1][2]), flush=True)
            same = sorted(clean_picked) == sorted(shell_picked)
            wall, cpu, peak, _, _ = run_pipeline([[args.cleaner, "--limit", str(limit), root]])
            left = sum(1 for _, _, names in os.walk(root) for n in names if n.endswith(".ts"))
            rows.append((files, len(clean_picked), same, clean, shell, (wall, cpu, peak),
                         files - left))
            if not args.keep:
                shutil.rmtree(root)
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)

    print()
    print("| files | selected | same selection | orvane-clean --dry-run: s, files/s, CPU s, peak MiB "
          "| find -printf \\| sort \\| awk: s, files/s, CPU s, peak MiB (sort's) "
          "| orvane-clean removing: s, files removed, peak MiB |")
    print("|---:|---:|---|---|---|---|")
    for files, picked, same, clean, shell, real, removed in rows:
        cw, cc, cp = (median([c[i] for c in clean]) for i in range(3))
        sw, sc, sp, ss = (median([s[i] for s in shell]) for i in range(4))
        print("| %d | %d | %s | %.2f, %.0f, %.2f, %.1f | %.2f, %.0f, %.2f, %.1f (%.1f) | %.2f, %d, %.1f |"
              % (files, picked, "yes" if same else "NO", cw, files / cw, cc, cp / 1024.0,
                 sw, files / sw, sc, sp / 1024.0, ss / 1024.0, real[0], removed, real[2] / 1024.0))
    B.save_figures("clean", meta, [
        {"files": files, "selected": picked, "same_selection": same,
         "cleaner_dry_run": [dict(zip(("wall_s", "cpu_s", "peak_kib"), c)) for c in clean],
         "shell": [dict(zip(("wall_s", "cpu_s", "peak_kib", "sort_peak_kib"), s)) for s in shell],
         "cleaner_removing": dict(zip(("wall_s", "cpu_s", "peak_kib"), real)),
         "removed": removed}
        for files, picked, same, clean, shell, real, removed in rows], args.json)


if __name__ == "__main__":
    main()
