"""What a token check costs a hit: one cached object through the module
without a Require line, and behind Require orvane-token with the token in
the query and in a path segment, in one Apache, timed in the same rounds by
wrk (keep-alive, fixed connections and threads), the three targets taken in
turn each round. Prints requests per second and the server's CPU time per
request (its processes' user and system time over the run, divided by the
requests: less moved by the other load of a shared machine than the rate),
and each token target's ratio to the plain one in the same round, the median
over the rounds and the spread.

Run through bench/token, which installs and builds what is needed."""

import argparse
import hashlib
import hmac
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib as B  # noqa: E402
from delivery import parse_size, parse_wrk  # noqa: E402

KEY = b"bench-key-bytes"


def sign(text):
    return text + "~hmac=" + hmac.new(KEY, text.encode(), hashlib.sha256).hexdigest()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--module", required=True)
    ap.add_argument("--sizes", default="5k,2m", help="object sizes, comma-separated")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--connections", type=int, default=16)
    ap.add_argument("--wrk-threads", type=int, default=4)
    ap.add_argument("--processes", type=int, default=2)
    ap.add_argument("--threads", type=int, default=32)
    B.server_options(ap, "token")
    args = ap.parse_args()
    meta = B.server_run_meta(args, "all", "all")

    d = B.work_dir("token")
    www = os.path.join(d, "www")
    for sub in ("live", "signed"):
        os.makedirs(os.path.join(www, sub))
    os.chmod(www, 0o755)
    key = os.path.join(d, "k1")
    with open(key, "wb") as f:
        f.write(KEY + b"\n")
    sizes = [parse_size(s) for s in args.sizes.split(",")]
    for size in sizes:
        data = os.urandom(size)
        for sub in ("live", "signed"):
            with open(os.path.join(www, sub, f"seg-{size}.ts"), "wb") as f:
                f.write(data)
    port = B.free_port()
    body = f"""orvaneEnabled On
orvanePath "{www}"
orvaneTokenKey k1 {key}
<Location "/live">
    SetHandler orvane-handler
</Location>
<Location "/signed">
    SetHandler orvane-handler
    Require orvane-token
</Location>
"""
    conf = B.apache_conf(d, port, args.module, www, processes=args.processes,
                         threads=args.threads, body=body)
    servers = []
    results = {}
    try:
        servers.append(B.start_apache(conf, port, None, d))
        exp = int(time.time()) + 24 * 3600
        query = sign(f"exp={exp}~acl=/signed/*~kid=k1")
        segment = "exp={}~kid=k1~hmac={}".format(
            exp, hmac.new(KEY, f"exp={exp}~acl=/signed/*~kid=k1".encode(),
                          hashlib.sha256).hexdigest())
        for size in sizes:
            name = f"seg-{size}.ts"
            targets = [("plain", f"/live/{name}"), ("query-token", f"/signed/{name}?token={query}"),
                       ("path-token", f"/signed/{segment}/{name}")]
            for target, path in targets:
                answers = B.get_twice(port, path)
                if any(a[0] != 200 for a in answers):
                    raise RuntimeError(f"{target}: not 200 for {path}")
            rps = {t: [] for t, _ in targets}
            cpu = {t: [] for t, _ in targets}
            for r in range(args.rounds):
                for target, path in targets:
                    before = servers[0].cpu_seconds()
                    out = subprocess.run(
                        ["wrk", "-t", str(args.wrk_threads), "-c", str(args.connections),
                         "-d", f"{args.seconds}s", f"http://{B.HOST}:{port}{path}"],
                        capture_output=True, text=True, timeout=args.seconds + 30).stdout
                    w = parse_wrk(out)
                    if w["non2xx"] or w["socket_errors"]:
                        raise RuntimeError(f"{target}: {w['non2xx']} non-2xx, {w['error_kinds']}")
                    rps[target].append(w["rps"])
                    cpu[target].append((servers[0].cpu_seconds() - before) * 1e6 /
                                       max(w["requests"], 1))
                B.say(f"size {size} round {r + 1}: " +
                      ", ".join(f"{t} {rps[t][-1]:.0f} req/s {cpu[t][-1]:.1f} us" for t, _ in targets) +
                      f" (load {B.loadavg()})")
            row = {}
            for target, _ in targets:
                ratios = [x / p for x, p in zip(rps[target], rps["plain"])]
                cpu_ratios = [x / p for x, p in zip(cpu[target], cpu["plain"])]
                row[target] = {"rps": rps[target], "median_rps": B.median(rps[target]),
                               "ratio_median": B.median(ratios),
                               "ratio_min": min(ratios), "ratio_max": max(ratios),
                               "cpu_us": cpu[target], "median_cpu_us": B.median(cpu[target]),
                               "cpu_ratio_median": B.median(cpu_ratios),
                               "cpu_ratio_min": min(cpu_ratios), "cpu_ratio_max": max(cpu_ratios)}
            results[str(size)] = row
            B.say(f"size {size}: plain {row['plain']['median_rps']:.0f} req/s "
                  f"{row['plain']['median_cpu_us']:.1f} us CPU/request; " +
                  "; ".join(f"{t} {row[t]['median_rps']:.0f} req/s, ratio "
                            f"{row[t]['ratio_median']:.3f} ({row[t]['ratio_min']:.3f}-"
                            f"{row[t]['ratio_max']:.3f}), {row[t]['median_cpu_us']:.1f} us CPU/request, "
                            f"ratio {row[t]['cpu_ratio_median']:.3f} ({row[t]['cpu_ratio_min']:.3f}-"
                            f"{row[t]['cpu_ratio_max']:.3f})" for t in ("query-token", "path-token")))
    finally:
        B.clean_up(servers, d, args.keep)
    B.save_figures("token", meta, results, args.json)


if __name__ == "__main__":
    main()
