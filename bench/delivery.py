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
            if name == "module":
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
            if name == "module":
                extra = " chunks " + " ".join(answers[0][4])
            B.say(f"  {name}: 200, body == file, two requests on one connection{extra}")
    return ok


def wrk(url, conns, threads, seconds, cpus, log):
    argv = B.pinned(cpus, ["wrk", "-t", str(threads), "-c", str(conns), "-d", f"{seconds}s",
                           "--timeout", "10s", "--latency", url])
    out = subprocess.run(argv, capture_output=True, text=True, timeout=seconds + 60)
    log.write(f"$ {' '.join(argv)}\n{out.stdout}{out.stderr}\n")
    log.flush()
    return parse_wrk(out.stdout)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--module", required=True)
    ap.add_argument("--rounds", type=int, default=int(os.environ.get("ROUNDS", 3)))
    ap.add_argument("--seconds", type=int, default=int(os.environ.get("SECONDS_PER_RUN", 5)))
    ap.add_argument("--connections", default=os.environ.get("CONNECTIONS", "1,16,64"))
    ap.add_argument("--processes", type=int, default=int(os.environ.get("WORKERS", 4)),
                    help="nginx worker processes and Apache child processes")
    ap.add_argument("--threads", type=int, default=int(os.environ.get("THREADS", 32)),
                    help="Apache threads per child")
    ap.add_argument("--wrk-threads", type=int, default=int(os.environ.get("WRK_THREADS", 4)))
    ap.add_argument("--keep", action="store_true", help="keep the work folder")
    args = ap.parse_args()
    conns = [int(c) for c in args.connections.split(",")]
    server_cpus, client_cpus = B.cpu_sets()

    d = B.work_dir("orvane-delivery-")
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
    aconf = B.apache_conf(d, aport, args.module, www, processes=args.processes,
                          threads=args.threads, body=f"""orvaneEnabled On
orvaneHost 127.0.0.1
orvanePort {dead}
orvanePath "{www}"
orvaneTimeout 10
<Location "/live">
    SetHandler orvane-handler
</Location>
""")
    nconf = B.nginx_conf(d, workers=args.processes, http_body=f"""    sendfile on;
    server {{
        listen {B.HOST}:{nport};
        root {www};
    }}""")

    servers = []
    log = open(os.path.join(d, "wrk.log"), "w")
    try:
        servers.append(B.start_apache(aconf, aport, server_cpus, d))
        servers.append(B.start_nginx(nconf, nport, server_cpus, d))
        targets = [("module", aport, "/live/seg.ts"), ("static", aport, "/static/seg.ts"),
                   ("nginx", nport, "/live/seg.ts")]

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
                order = targets[rnd % 3:] + targets[:rnd % 3]
                for name, port, path in order:
                    r = wrk(f"http://{B.HOST}:{port}{path}", c, min(c, args.wrk_threads),
                            args.seconds, client_cpus, log)
                    results[(name, c)].append(r)
                    B.say(f"round {rnd + 1} c={c:<3} {name:<7} {r['rps']:9.1f} req/s  "
                          f"errors {r['socket_errors']}  non-2xx {r['non2xx']}  "
                          f"p50 {r['lat'].get('50', 0):.2f} ms  p99 {r['lat'].get('99', 0):.2f} ms")
            B.say(f"  load average {os.getloadavg()[0]:.2f}")

        if not verify(targets, segment):
            B.say("verification after the load failed")
            return 1

        B.say("")
        B.say(f"Median of {args.rounds} rounds, requests per second (2 MiB segment); "
              "errors = socket errors + non-2xx summed over the rounds; "
              "ratio range = lowest and highest per-round ratio")
        B.say("")
        B.say("| connections | module req/s | static req/s | nginx req/s | module/nginx | "
              "module/static | module/nginx per round | errors module / static / nginx | "
              "p99 ms module / static / nginx |")
        B.say("|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
        met = True
        for c in conns:
            med = {n: B.median([r["rps"] for r in results[(n, c)]]) for n, _, _ in targets}
            err = {n: sum(r["socket_errors"] + r["non2xx"] for r in results[(n, c)])
                   for n, _, _ in targets}
            p99 = {n: B.median([r["lat"].get("99", 0) for r in results[(n, c)]])
                   for n, _, _ in targets}
            per_round = [m["rps"] / n["rps"] if n["rps"] else 0
                         for m, n in zip(results[("module", c)], results[("nginx", c)])]
            rn = med["module"] / med["nginx"] if med["nginx"] else 0
            rs = med["module"] / med["static"] if med["static"] else 0
            if rn < 1.0 or err["module"] > min(err["static"], err["nginx"]):
                met = False
            B.say(f"| {c} | {med['module']:.0f} | {med['static']:.0f} | {med['nginx']:.0f} | "
                  f"{rn:.2f} | {rs:.2f} | {min(per_round):.2f}-{max(per_round):.2f} | "
                  f"{err['module']} / {err['static']} / {err['nginx']} | "
                  f"{p99['module']:.1f} / {p99['static']:.1f} / {p99['nginx']:.1f} |")
        B.say("")
        B.say("target (module/nginx >= 1.0 at every concurrency, no more errors than the "
              f"static handlers): {'met' if met else 'NOT met'}")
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
