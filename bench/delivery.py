"""Cached segment delivery: one 2 MiB segment through the module (a present
.ts in the mirror), through Apache's static file handler in the same server
and through nginx's static serving of the same file, with wrk at several
keep-alive concurrencies, the three targets alternated in rounds.

Run through bench/delivery, which installs and builds what is needed."""

import argparse
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib as B  # noqa: E402

SEGMENT_SIZE = 2 * 1024 * 1024
CHUNK = 512000


def parse_wrk(text):
    def num(pattern, default=0.0):
        m = re.search(pattern, text)
        return float(m.group(1)) if m else default

    errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", text)
    socket_errors = sum(int(x) for x in errors.groups()) if errors else 0
    lat = {}
    for pct in ("50", "90", "99"):
        m = re.search(rf"^\s+{pct}%\s+([\d.]+)(us|ms|s)\s*$", text, re.M)
        if m:
            scale = {"us": 0.001, "ms": 1.0, "s": 1000.0}[m.group(2)]
            lat[pct] = float(m.group(1)) * scale
    return {
        "rps": num(r"Requests/sec:\s+([\d.]+)"),
        "requests": int(num(r"(\d+) requests in")),
        "socket_errors": socket_errors,
        "non2xx": int(num(r"Non-2xx or 3xx responses: (\d+)")),
        "lat": lat,
    }


def verify(targets, segment):
    """Each target's body must be the file; the module's on the wire must be
    chunked in 512000-byte chunks, and every connection must stay usable."""
    ok = True
    for name, port, path in targets:
        framed = name.startswith("module")
        try:
            answers = B.get_twice(port, path)
        except (OSError, EOFError, ValueError) as e:
            B.say(f"  {name}: FAILED ({e})")
            ok = False
            continue
        for status, headers, body, raw, sizes in answers:
            problems = []
            if status != 200:
                problems.append(f"status {status}")
            if body != segment:
                problems.append("body differs from the file")
            if framed:
                if headers.get("transfer-encoding") != "chunked":
                    problems.append("no Transfer-Encoding: chunked")
                if "content-length" in headers:
                    problems.append("Content-Length beside the framing")
                want = ["7d000"] * (SEGMENT_SIZE // CHUNK) + ["%x" % (SEGMENT_SIZE % CHUNK), "0"]
                if sizes != want:
                    problems.append(f"chunk headers {sizes}")
                if not raw.startswith(b"7d000\r\n") or not raw.endswith(b"\r\n0\r\n\r\n"):
                    problems.append("framing bytes")
            if problems:
                ok = False
                B.say(f"  {name}: FAILED: " + ", ".join(problems))
        if ok:
            extra = ""
            if framed:
                extra = " chunks " + " ".join(answers[0][4])
            B.say(f"  {name}: 200, body == file, two requests on one connection{extra}")
    return ok


def wrk(url, conns, threads, seconds, cpus, log, server_cpus=None):
    argv = B.pinned(cpus, ["wrk", "-t", str(threads), "-c", str(conns), "-d", f"{seconds}s",
                           "--timeout", "10s", "--latency", url])
    before = B.cpu_times()
    out = subprocess.run(argv, capture_output=True, text=True, timeout=seconds + 60)
    after = B.cpu_times()
    log.write(f"$ {' '.join(argv)}\n{out.stdout}{out.stderr}\n")
    log.flush()
    r = parse_wrk(out.stdout)
    # Who was the bottleneck: the servers' CPUs or the load generator's.
    r["server_busy"] = B.busy_percent(before, after, B.cpu_list(server_cpus))
    r["client_busy"] = B.busy_percent(before, after, B.cpu_list(cpus))
    return r


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--module", required=True)
    ap.add_argument("--rounds", type=int, default=int(os.environ.get("ROUNDS", 3)))
    ap.add_argument("--seconds", type=int, default=int(os.environ.get("SECONDS_PER_RUN", 5)))
    ap.add_argument("--connections", default=os.environ.get("CONNECTIONS", "1,16,64"))
    ap.add_argument("--processes", type=int, default=int(os.environ.get("WORKERS", 2)),
                    help="nginx worker processes and Apache child processes")
    ap.add_argument("--threads", type=int, default=int(os.environ.get("THREADS", 64)),
                    help="Apache threads per child (one child can then hold every connection)")
    ap.add_argument("--wrk-threads", type=int, default=int(os.environ.get("WRK_THREADS", 10)))
    ap.add_argument("--nginx-nopush", action="store_true",
                    help="also time nginx with tcp_nopush on (TCP_CORK around each sendfile, "
                    "as Apache's core output filter does), as target nginx-nopush")
    ap.add_argument("--compare-module", action="append", default=[],
                    help="another build of the module, served by an Apache of its own with the "
                    "same settings, as target module-b (then module-c, ...); may be repeated")
    ap.add_argument("--keep", action="store_true", help="keep the work folder")
    args = ap.parse_args()
    conns = [int(c) for c in args.connections.split(",")]
    server_cpus, client_cpus = B.cpu_sets()

    d = B.work_dir("edgebench-delivery-")
    www = os.path.join(d, "www")
    for sub in ("live", "static"):
        os.makedirs(os.path.join(www, sub))
    os.chmod(www, 0o755)
    segment = os.urandom(SEGMENT_SIZE)
    seg_path = os.path.join(www, "live", "seg.ts")
    with open(seg_path, "wb") as f:
        f.write(segment)
    os.link(seg_path, os.path.join(www, "static", "seg.ts"))  # the same inode, the same pages
    for p in (os.path.join(www, "live"), os.path.join(www, "static")):
        os.chmod(p, 0o755)

    aport, nport, dead = B.free_port(), B.free_port(), B.free_port()
    # The segment is present, so the origin (a closed port) is never asked.
    handler = f"""orvaneEnabled On
orvaneHost 127.0.0.1
orvanePort {dead}
orvanePath "{www}"
orvaneTimeout 10
<Location "/live">
    SetHandler orvane-handler
</Location>
"""
    aconf = B.apache_conf(d, aport, args.module, www, processes=args.processes,
                          threads=args.threads, body=handler)
    others = []
    for i, other in enumerate(args.compare_module):
        odir = os.path.join(d, "module-" + "bcdefgh"[i])
        os.makedirs(odir)
        os.chmod(odir, 0o755)
        oport = B.free_port()
        others.append((os.path.basename(odir), oport, odir,
                       B.apache_conf(odir, oport, other, www, processes=args.processes,
                                     threads=args.threads, body=handler)))
    npport = B.free_port()
    nopush = f"""
    server {{
        listen {B.HOST}:{npport};
        root {www};
        tcp_nopush on;
    }}""" if args.nginx_nopush else ""
    nconf = B.nginx_conf(d, workers=args.processes, http_body=f"""    sendfile on;
    server {{
        listen {B.HOST}:{nport};
        root {www};
    }}{nopush}""")

    servers = []
    log = open(os.path.join(d, "wrk.log"), "w")
    try:
        servers.append(B.start_apache(aconf, aport, server_cpus, d))
        servers.append(B.start_nginx(nconf, nport, server_cpus, d))
        targets = [("module", aport, "/live/seg.ts"), ("static", aport, "/static/seg.ts"),
                   ("nginx", nport, "/live/seg.ts")]
        if args.nginx_nopush:
            targets.append(("nginx-nopush", npport, "/live/seg.ts"))
        for name, oport, odir, oconf in others:
            servers.append(B.start_apache(oconf, oport, server_cpus, odir))
            targets.append((name, oport, "/live/seg.ts"))
        ntargets = len(targets)

        B.say(f"machine: {os.cpu_count()} CPUs, load average {os.getloadavg()[0]:.2f} at start")
        B.say(f"servers on CPUs {server_cpus or 'any'}, wrk on CPUs {client_cpus or 'any'}; "
              f"Apache event: {args.processes} processes x {args.threads} threads; "
              f"nginx: {args.processes} workers; wrk threads min(connections, {args.wrk_threads}); "
              f"{args.rounds} rounds of {args.seconds} s per run")
        B.say("checking bodies:")
        if not verify(targets, segment):
            B.say("verification failed: not timing")
            return 1

        for name, port, path in targets:  # warm-up, not counted
            wrk(f"http://{B.HOST}:{port}{path}", 16, min(16, args.wrk_threads), 1, client_cpus, log)

        results = {(t[0], c): [] for t in targets for c in conns}
        for rnd in range(args.rounds):
            for c in conns:
                # Each round starts with a different target, so no target
                # always runs right after another's load.
                order = targets[rnd % ntargets:] + targets[:rnd % ntargets]
                for name, port, path in order:
                    r = wrk(f"http://{B.HOST}:{port}{path}", c, min(c, args.wrk_threads),
                            args.seconds, client_cpus, log, server_cpus)
                    results[(name, c)].append(r)
                    B.say(f"round {rnd + 1} c={c:<3} {name:<7} {r['rps']:9.1f} req/s  "
                          f"errors {r['socket_errors']}  non-2xx {r['non2xx']}  "
                          f"p50 {r['lat'].get('50', 0):.2f} ms  p99 {r['lat'].get('99', 0):.2f} ms  "
                          f"CPU busy: servers {r['server_busy']:.0f}% wrk {r['client_busy']:.0f}%"
                          + ("  (wrk-bound)" if r["client_busy"] >= 90 else ""))
            B.say(f"  load average {os.getloadavg()[0]:.2f}")

        if not verify(targets, segment):
            B.say("verification after the load failed")
            return 1

        names = [t[0] for t in targets]

        def med(n, c, key):
            return B.median([r[key] for r in results[(n, c)]])

        def errs(n, c):
            return sum(r["socket_errors"] + r["non2xx"] for r in results[(n, c)])

        B.say("")
        B.say(f"Median of {args.rounds} rounds, requests per second (2 MiB segment); errors = "
              "socket errors + non-2xx summed over the rounds; per round = lowest and highest "
              "per-round module/nginx ratio")
        B.say("")
        B.say("| connections | " + " | ".join(f"{n} req/s" for n in names) +
              " | module/nginx | module/static | per round | errors " + " / ".join(names) + " |")
        B.say("|---:" * (len(names) + 5) + "|")
        met = True
        for c in conns:
            rps = {n: med(n, c, "rps") for n in names}
            err = {n: errs(n, c) for n in names}
            per_round = [m["rps"] / x["rps"] if x["rps"] else 0
                         for m, x in zip(results[("module", c)], results[("nginx", c)])]
            rn = rps["module"] / rps["nginx"] if rps["nginx"] else 0
            rs = rps["module"] / rps["static"] if rps["static"] else 0
            if rn < 1.0 or err["module"] > min(err["static"], err["nginx"]):
                met = False
            B.say(f"| {c} | " + " | ".join(f"{rps[n]:.0f}" for n in names) +
                  f" | {rn:.2f} | {rs:.2f} | {min(per_round):.2f}-{max(per_round):.2f} | " +
                  " / ".join(str(err[n]) for n in names) + " |")
        B.say("")
        ncpu = len(B.cpu_list(server_cpus)) or (os.cpu_count() or 1)
        B.say("Where the time went (medians): p99 latency from wrk; busy share of the servers' "
              "CPUs and of wrk's CPUs (everything running on them, other users included); "
              "requests per second per busy server CPU (the servers' cost per request, "
              "loopback receive work that lands on their CPUs included)")
        B.say("")
        B.say("| connections | target | p99 ms | server CPUs busy % | wrk CPUs busy % | "
              "req/s per busy server CPU |")
        B.say("|---:|---|---:|---:|---:|---:|")
        for c in conns:
            for n in names:
                busy = med(n, c, "server_busy")
                eff = med(n, c, "rps") / (busy / 100 * ncpu) if busy else 0
                wbusy = med(n, c, "client_busy")
                B.say(f"| {c} | {n} | "
                      f"{B.median([r['lat'].get('99', 0) for r in results[(n, c)]]):.1f} | "
                      f"{busy:.0f} | {wbusy:.0f}{' (wrk-bound)' if wbusy >= 90 else ''} | "
                      f"{eff:.0f} |")
        for other in names[3:]:
            B.say("")
            for c in conns:
                a, b, x = med("module", c, "rps"), med(other, c, "rps"), med("nginx", c, "rps")
                B.say(f"  c={c}: {other}/module {b / a if a else 0:.2f}, "
                      f"{other}/nginx {b / x if x else 0:.2f}")
        B.say("")
        B.say("target (module/nginx >= 1.0 at every concurrency, no more errors than either "
              f"static handler): {'met' if met else 'NOT met'}")
        B.say(f"wrk output: {log.name}")
        return 0
    finally:
        log.close()
        for s in reversed(servers):
            s.stop()
        if not args.keep and not os.environ.get("BENCH_KEEP"):
            import shutil
            shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
