"""A cold miss on a large segment: one client asks for a new 64 MiB segment
that a fast loopback origin sends at once, a second client asks 5 ms later;
straight from the origin, through the module and through nginx's proxy cache
with proxy_cache_lock on, in the same run.

Run through bench/miss, which installs and builds what is needed."""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib as B  # noqa: E402

def summarise(rec):
    # Each client: [status, ok, chunked, send_ms, ttfb, ttlb, bytes, error];
    # send_ms on the herd's clock, ttfb and ttlb from the client's own request.
    a, b = rec["clients"]
    return {
        "origin_requests": rec["origin_requests"],
        "first_ttfb": a[4],
        "first_ttlb": a[5],
        "gap": b[3] - a[3],
        "second_ttfb": b[4],
        "second_ttlb": b[5],
        # when the second client had its last byte, against the first's
        "second_end": (b[3] + b[5]) - (a[3] + a[5]),
        "ok": int(a[1]) + int(b[1]),
        "errors": [c[7] for c in (a, b) if c[7]],
    }


COLUMNS = (("first_ttfb", "first client: first byte"), ("first_ttlb", "first client: last byte"),
           ("gap", "second asks after"), ("second_ttfb", "second client: first byte"),
           ("second_ttlb", "second client: last byte"),
           ("second_end", "second's last byte after the first's"))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--module", required=True)
    ap.add_argument("--client", required=True, help="the compiled herd program")
    ap.add_argument("--rounds", type=int, default=9)
    ap.add_argument("--size", type=int, default=64 * 1024 * 1024)
    ap.add_argument("--follow-ms", type=float, default=5)
    ap.add_argument("--processes", type=int, default=1,
                    help="Apache child processes and nginx workers (1: both clients of the module "
                    "in the filler's process)")
    ap.add_argument("--threads", type=int, default=64, help="Apache threads per child")
    B.server_options(ap, "miss")
    args = ap.parse_args()
    server_cpus, client_cpus = B.cpu_sets("0-3")
    meta = B.server_run_meta(args, server_cpus, client_cpus)

    d = B.work_dir("edgebench-miss-")
    www = B.mirror(d)
    oport, aport, lport = (B.free_port() for _ in range(3))
    aconf = B.apache_conf(d, aport, args.module, www, processes=args.processes,
                          threads=args.threads, body=B.module_conf(www, oport))
    nconf = B.nginx_conf(d, workers=args.processes, http_body="    sendfile on;\n" +
                         B.cache_server(d, lport, oport, "lock", "on"))
    targets = [("origin", oport), ("module", aport), ("nginx-lock", lport)]
    others = B.compare_apaches(d, www, args.compare_module, processes=args.processes,
                               threads=args.threads, body=B.module_conf(www, oport))
    targets += [(name, port) for name, port, _, _ in others]
    servers = []
    raw_path = os.path.join(d, "miss.jsonl")
    try:
        B.start_fill_servers(servers, d, server_cpus, (aconf, aport), (nconf, lport), others)
        B.say(f"servers on CPUs {server_cpus or 'any'}, origin and clients on CPUs "
              f"{client_cpus or 'any'}; Apache event: {args.processes} processes x "
              f"{args.threads} threads; nginx: {args.processes} workers; {args.size} bytes sent "
              f"at once; second client {args.follow_ms} ms after the first; {args.rounds} rounds")
        argv = B.pinned(client_cpus, [
            args.client, "--origin-port", str(oport), "--clients", "2", "--size", str(args.size),
            "--pieces", "1", "--pace-ms", "0", "--follow-ms", str(args.follow_ms),
            "--rounds", str(args.rounds), "--timeout", "20",
            "--run", os.path.basename(d).split("-")[-1]] + [a for name, port in targets for a in ("--target", f"{name}={port}:/live/")])
        per = {t: [] for t, _ in targets}
        for rec in B.herd_records(argv, raw_path):
            if "origin_direct" in rec:
                continue  # the origin target has the same with a second client
            s = summarise(rec)
            per[rec["target"]].append(s)
            s["round"] = rec["round"]
            B.say(f"round {rec['round'] + 1} {rec['target']:<10} origin requests "
                  f"{s['origin_requests']}  " +
                  "  ".join(f"{k} {s[k]:.2f}" for k, _ in COLUMNS) +
                  f" ms  ok {s['ok']}/2" + (f"  errors {s['errors']}" if s["errors"] else ""))
        B.say(f"load average {B.loadavg()} at the end")

        B.say("")
        B.say(f"Median (lowest-highest) over {args.rounds} rounds, ms; first and last byte from "
              "each client's own request:")
        B.say("")
        B.say("| target | origin requests | " + " | ".join(t for _, t in COLUMNS) +
              " | bodies equal |")
        B.say("|---|---:|" + "---:|" * len(COLUMNS) + "---:|")
        med = {}
        for t, _ in targets:
            ss = per[t]
            if not ss:
                continue
            med[t] = {k: B.median([s[k] for s in ss]) for k, _ in COLUMNS}
            B.say(f"| {t} | {'/'.join(sorted({str(s['origin_requests']) for s in ss}))} | " +
                  " | ".join(f"{med[t][k]:.1f} ({min(s[k] for s in ss):.1f}-"
                             f"{max(s[k] for s in ss):.1f})" for k, _ in COLUMNS) +
                  f" | {sum(s['ok'] for s in ss)}/{2 * len(ss)} |")

        for mod in [t for t, _ in targets if t.startswith("module") and t in med]:
            m, o = med[mod], med["origin"]
            rounds = list(zip(per[mod], per["origin"]))
            checks = [
                ("first byte <= origin's + 1 ms", m["first_ttfb"] <= o["first_ttfb"] + 1,
                 f"{m['first_ttfb']:.2f} vs {o['first_ttfb']:.2f}",
                 sum(a["first_ttfb"] <= b["first_ttfb"] + 1 for a, b in rounds)),
                ("last byte <= 1.05 x origin's", m["first_ttlb"] <= 1.05 * o["first_ttlb"],
                 f"{m['first_ttlb']:.1f} vs {o['first_ttlb']:.1f}",
                 sum(a["first_ttlb"] <= 1.05 * b["first_ttlb"] for a, b in rounds)),
                ("second client's last byte <= the first's + 5 ms", m["second_end"] <= 5,
                 f"{m['second_end']:+.1f} ms", sum(a["second_end"] <= 5 for a, _ in rounds)),
            ]
            B.say("")
            B.say(f"Targets for {mod} (on the medians; rounds that meet it each):")
            for what, good, detail, n in checks:
                B.say(f"  {'met    ' if good else 'NOT met'}  {what}  ({detail}; "
                      f"{n}/{len(rounds)} rounds)")
        B.say(f"raw per-client figures: {raw_path}")
        B.save_figures("miss", meta, {
            "rounds": {t: per[t] for t, _ in targets}, "medians": med}, args.json)
        return 0
    finally:
        B.clean_up(servers, d, args.keep)


if __name__ == "__main__":
    sys.exit(main())
