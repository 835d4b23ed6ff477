"""Collapsed fills under a herd: many clients ask at once for one new segment
that a paced origin sends, through the module and through nginx as a caching
reverse proxy with proxy_cache_lock on and off, in the same run.

Run through bench/herd, which installs and builds what is needed."""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib as B  # noqa: E402

def summarise(herd):
    cl = herd["clients"]
    # [status, ok, chunked, send_ms, ttfb, ttlb, bytes, error]
    first, rest = cl[0], cl[1:]
    done = [c for c in cl if c[5] >= 0]
    s = {
        "origin_requests": herd["origin_requests"],
        "origin_ms": herd["origin_ms"],
        "ok": sum(1 for c in cl if c[1]),
        "n": len(cl),
        "release_ms": herd["release_ms"],
        "first_ttfb": first[4],
        "first_ttlb": first[5],
        "f_ttfb_med": B.median([c[4] for c in rest if c[4] >= 0]),
        "f_ttfb_max": max([c[4] for c in rest] or [float("nan")]),
        "f_ttlb_med": B.median([c[5] for c in rest if c[5] >= 0]),
        "f_ttlb_max": max([c[5] for c in rest] or [float("nan")]),
        "all_ttlb_max": max([c[5] for c in done] or [float("nan")]),
        "errors": sorted({c[7] for c in cl if c[7]}),
        "send_spread_ms": max(c[3] for c in cl) - min(c[3] for c in cl if c[3] >= 0),
    }
    if len(done) < len(cl):
        s["all_ttlb_max"] = float("inf")
    return s


def row(name, s):
    return (f"| {name} | {s['origin_requests']} | {s['first_ttfb']:.0f} | {s['first_ttlb']:.0f} | "
            f"{s['f_ttfb_med']:.0f} | {s['f_ttfb_max']:.0f} | {s['f_ttlb_med']:.0f} | "
            f"{s['f_ttlb_max']:.0f} | {s['all_ttlb_max'] / s['origin_ms']:.2f} | "
            f"{s['ok']}/{s['n']} |")


HEADER = ("| target | origin requests | first TTFB | first last byte | followers TTFB median | "
          "followers TTFB worst | followers last byte median | followers last byte worst | "
          "worst last byte / origin time | bodies equal |\n"
          "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--module", required=True)
    ap.add_argument("--client", required=True, help="the compiled herd program")
    ap.add_argument("--rounds", type=int, default=int(os.environ.get("ROUNDS", 3)))
    ap.add_argument("--clients", type=int, default=200)
    ap.add_argument("--size", type=int, default=4 * 1024 * 1024)
    ap.add_argument("--pace-ms", type=int, default=1000)
    ap.add_argument("--processes", type=int, default=int(os.environ.get("WORKERS", 4)),
                    help="nginx worker processes and Apache child processes")
    ap.add_argument("--threads", type=int, default=int(os.environ.get("THREADS", 64)),
                    help="Apache threads per child (all clients need a thread at once)")
    B.server_options(ap, "herd")
    args = ap.parse_args()
    if args.processes * args.threads < args.clients + 16:
        B.say(f"warning: {args.processes}x{args.threads} Apache workers for {args.clients} "
              "clients: some requests will queue")
    server_cpus, client_cpus = B.cpu_sets("0-3")
    meta = B.server_run_meta(args, server_cpus, client_cpus)

    d = B.work_dir("edgebench-herd-")
    www = B.mirror(d)
    oport, aport, lport, uport = (B.free_port() for _ in range(4))

    aconf = B.apache_conf(d, aport, args.module, www, processes=args.processes,
                          threads=args.threads, body=B.module_conf(www, oport))
    nconf = B.nginx_conf(d, workers=args.processes, http_body="    sendfile on;\n" +
                         B.cache_server(d, lport, oport, "lock", "on") +
                         B.cache_server(d, uport, oport, "nolock", "off"))

    others = B.compare_apaches(d, www, args.compare_module, processes=args.processes,
                               threads=args.threads, body=B.module_conf(www, oport))
    targets = ([("module", aport)] + [(name, port) for name, port, _, _ in others] +
               [("nginx-lock", lport), ("nginx-nolock", uport)])
    servers = []
    raw_path = os.path.join(d, "herd.jsonl")
    try:
        B.start_fill_servers(servers, d, server_cpus, (aconf, aport), (nconf, lport), others)
        B.say(f"servers on CPUs {server_cpus or 'any'}, origin and clients on CPUs "
              f"{client_cpus or 'any'}; Apache event: {args.processes} processes x "
              f"{args.threads} threads; nginx: {args.processes} workers; {args.clients} clients, "
              f"{args.size} bytes paced over {args.pace_ms} ms; {args.rounds} rounds")
        argv = B.pinned(client_cpus, [
            args.client, "--origin-port", str(oport), "--clients", str(args.clients),
            "--size", str(args.size), "--pace-ms", str(args.pace_ms), "--rounds", str(args.rounds),
            "--timeout", "20", "--run", os.path.basename(d).split("-")[-1]] +
            [a for name, port in targets for a in ("--target", f"{name}={port}:/live/")])
        herds = []
        for rec in B.herd_records(argv, raw_path):
            if "origin_direct" in rec:
                o = rec["origin_direct"]
                B.say(f"round {rec['round'] + 1}: origin alone {o['ttlb']:.0f} ms "
                      f"({'ok' if o['ok'] else 'BODY WRONG'})")
                continue
            s = summarise(rec)
            rec["summary"] = s
            herds.append(rec)
            B.say(f"round {rec['round'] + 1} {rec['target']:<12} origin requests "
                  f"{s['origin_requests']:>3}  first TTFB {s['first_ttfb']:7.1f} "
                  f"last {s['first_ttlb']:7.1f}  followers TTFB med {s['f_ttfb_med']:7.1f} "
                  f"max {s['f_ttfb_max']:7.1f}  last med {s['f_ttlb_med']:7.1f} "
                  f"max {s['f_ttlb_max']:7.1f} ms  ok {s['ok']}/{s['n']}  "
                  f"release {rec['release_ms']:.1f} ms"
                  + (f"  errors {s['errors']}" if s["errors"] else ""))
        if not herds:
            B.say("herd program gave no herds")
            return 1
        B.say(f"load average {B.loadavg()} at the end")

        B.say("")
        B.say(f"Median over {args.rounds} rounds (times in ms from each client's own request; "
              "'first' is the client that asked first, the filler):")
        B.say("")
        B.say(HEADER)
        med = {}
        for t, _ in targets:
            ss = [h["summary"] for h in herds if h["target"] == t]
            if not ss:
                continue
            m = {k: B.median([s[k] for s in ss]) for k in ss[0]
                 if isinstance(ss[0][k], (int, float))}
            m["origin_requests"] = "/".join(str(s["origin_requests"]) for s in ss)
            m["ok"] = min(s["ok"] for s in ss)
            m["n"] = ss[0]["n"]
            m["all_ttlb_max"] = max(s["all_ttlb_max"] for s in ss)  # worst, not median
            m["f_ttfb_max"] = max(s["f_ttfb_max"] for s in ss)
            m["f_ttlb_max"] = max(s["f_ttlb_max"] for s in ss)
            med[t] = (m, ss)
            B.say(row(t, m))
        B.say("")
        B.say("origin requests are listed per round; the worst columns and the ratio are the "
              "worst over the rounds, the rest medians; origin time is the median time of one "
              "client fetching straight from the origin.")

        lock, _ = med.get("nginx-lock", (None, None))
        for name in [t for t, _ in targets if t.startswith("module") and t in med]:
            mod, mods = med[name]
            checks = [
                ("one origin request per herd", all(s["origin_requests"] == 1 for s in mods)),
                ("followers' median TTFB within 50 ms of the filler's",
                 all(s["f_ttfb_med"] - s["first_ttfb"] <= 50 for s in mods)),
                ("every player done within 1.2 x origin time",
                 all(s["all_ttlb_max"] <= 1.2 * s["origin_ms"] for s in mods)),
                ("every body equal to the object", all(s["ok"] == s["n"] for s in mods)),
            ]
            if lock:
                checks.append(("clear lead over nginx with the lock in followers' median TTFB",
                               mod["f_ttfb_med"] * 2 < lock["f_ttfb_med"]))
            B.say("")
            for what, good in checks:
                B.say(f"  {name}: {'met    ' if good else 'NOT met'}  {what}")
            if lock:
                B.say(f"  followers' median TTFB: {name} {mod['f_ttfb_med']:.0f} ms, nginx with "
                      f"lock {lock['f_ttfb_med']:.0f} ms")
        B.say(f"raw per-client figures: {raw_path}")
        B.save_figures("herd", meta, {
            "rounds": [{"round": h["round"], "target": h["target"], **h["summary"]}
                       for h in herds],
            "medians": med}, args.json)
        return 0
    finally:
        B.clean_up(servers, d, args.keep)


if __name__ == "__main__":
    sys.exit(main())
