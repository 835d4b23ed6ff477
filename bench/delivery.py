"""Cached object delivery: one object (a 2 MiB segment unless --sizes says
otherwise) through the module (a present .ts in the mirror), through Apache's static file handler in the same server,
through nginx's static serving of the same file, and through a trivial
sendfile server (the machine's limit), with wrk at several keep-alive
concurrencies and thread counts. Two views in one run: pinned (servers on a
few CPUs, wrk on the others) and unpinned (everything on every CPU).

Run through bench/delivery, which installs and builds what is needed."""

import argparse
import os
import re
import resource
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib as B  # noqa: E402

CHUNK = 512000


def parse_size(text):
    """5k = 5000 bytes, 200k = 200000, 2m = 2 MiB (the segment of the
    earlier runs)."""
    scale = {"k": 1000, "m": 1024 * 1024}.get(text[-1:].lower(), 1)
    return int(text[:-1] if scale != 1 else text) * scale


def parse_wrk(text):
    def num(pattern, default=0.0):
        m = re.search(pattern, text)
        return float(m.group(1)) if m else default

    errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", text)
    kinds = [int(x) for x in errors.groups()] if errors else [0, 0, 0, 0]
    lat = {}
    for pct in ("50", "90", "99"):
        m = re.search(rf"^\s+{pct}%\s+([\d.]+)(us|ms|s)\s*$", text, re.M)
        if m:
            scale = {"us": 0.001, "ms": 1.0, "s": 1000.0}[m.group(2)]
            lat[pct] = float(m.group(1)) * scale
    return {
        "rps": num(r"Requests/sec:\s+([\d.]+)"),
        "requests": int(num(r"(\d+) requests in")),
        "socket_errors": sum(kinds),
        "error_kinds": "connect {} read {} write {} timeout {}".format(*kinds),
        "non2xx": int(num(r"Non-2xx or 3xx responses: (\d+)")),
        "lat": lat,
    }


def verify(targets, segment):
    """Each target's body must be the file; the module's on the wire must be
    chunked in 512000-byte chunks, and every connection must stay usable."""
    ok = True
    for name, _, port, path in targets:
        framed = name.startswith("module")
        try:
            answers = B.get_twice(port, path)
        except (OSError, EOFError, ValueError) as e:
            B.say(f"  {name}: FAILED ({e})")
            ok = False
            continue
        problems = []
        for status, headers, body, raw, sizes in answers:
            if status != 200:
                problems.append(f"status {status}")
            if body != segment:
                problems.append("body differs from the file")
            if framed:
                if headers.get("transfer-encoding") != "chunked":
                    problems.append("no Transfer-Encoding: chunked")
                if "content-length" in headers:
                    problems.append("Content-Length beside the framing")
                size = len(segment)
                want = ["7d000"] * (size // CHUNK) + (["%x" % (size % CHUNK)] if size % CHUNK else [])
                want.append("0")
                if sizes != want:
                    problems.append(f"chunk headers {sizes}")
                if not raw.startswith(want[0].encode() + b"\r\n") or not raw.endswith(b"\r\n0\r\n\r\n"):
                    problems.append("framing bytes")
        if problems:
            ok = False
            B.say(f"  {name}: FAILED: " + ", ".join(problems))
        else:
            extra = " chunks " + " ".join(answers[0][4]) if framed else ""
            B.say(f"  {name}: 200, body == file, two requests on one connection{extra}")
    return ok


def wrk(url, conns, threads, seconds, cpus, log, server=None, server_cpus=None):
    """One wrk run; with the server's CPU time and wrk's own over the run, per
    response."""
    argv = B.pinned(cpus, ["wrk", "-t", str(threads), "-c", str(conns), "-d", f"{seconds}s",
                           "--timeout", "10s", "--latency", url])
    before, server_before = B.cpu_times(), server.cpu_seconds() if server else 0
    wrk_before = resource.getrusage(resource.RUSAGE_CHILDREN)
    out = subprocess.run(argv, capture_output=True, text=True, timeout=seconds + 60)
    wrk_after = resource.getrusage(resource.RUSAGE_CHILDREN)
    after, server_after = B.cpu_times(), server.cpu_seconds() if server else 0
    log.write(f"$ {' '.join(argv)}\n{out.stdout}{out.stderr}\n")
    log.flush()
    r = parse_wrk(out.stdout)
    n = max(r["requests"], 1)
    r["server_ms"] = 1000 * (server_after - server_before) / n
    r["client_ms"] = 1000 * (wrk_after.ru_utime + wrk_after.ru_stime -
                             wrk_before.ru_utime - wrk_before.ru_stime) / n
    r["server_busy"] = B.busy_percent(before, after, B.cpu_list(server_cpus))
    r["client_busy"] = B.busy_percent(before, after, B.cpu_list(cpus))
    return r


def views(wanted):
    """(name, server CPUs, client CPUs, nginx workers) for each view asked
    for. Pinned: the servers share a few CPUs, which is fair between nginx's
    single-threaded workers and Apache's threads, and wrk has the rest.
    Unpinned: nothing is pinned, nginx has a worker per CPU."""
    n = os.cpu_count() or 1
    out = []
    for v in wanted:
        if v == "pinned":
            if n < 8:
                B.say(f"pinned view skipped: {n} CPUs")
                continue
            server = os.environ.get("BENCH_SERVER_CPUS") or "0-1"
            client = os.environ.get("BENCH_CLIENT_CPUS") or f"4-{n - 1}"
            out.append(("pinned", server, client, len(B.cpu_list(server))))
        elif v == "unpinned":
            out.append(("unpinned", None, None, "auto"))
        else:
            raise SystemExit(f"unknown view {v}")
    return out


def combos(conns, wrk_threads):
    """(connections, wrk threads) pairs; wrk needs a connection per thread, so
    at low concurrency several thread counts are the same run."""
    out = []
    for c in conns:
        for t in wrk_threads:
            if (c, min(c, t)) not in out:
                out.append((c, min(c, t)))
    return out


def ratio(a, b):
    return a / b if b else 0.0


def main():
    n = os.cpu_count() or 1
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--module", required=True)
    ap.add_argument("--limit", required=True, help="the compiled limit server")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seconds", type=int, default=3, help="per wrk run")
    ap.add_argument("--connections", default="1,16,64,256")
    ap.add_argument("--wrk-threads", default=f"4,{n}",
                    help="wrk thread counts, each capped at the connections")
    ap.add_argument("--views", default="pinned,unpinned")
    ap.add_argument("--sizes", default="2m",
                    help="object sizes, each timed on its own: 5k = 5000 bytes, 200k, 2m = 2 MiB")
    ap.add_argument("--processes", type=int, default=16, help="Apache child processes")
    ap.add_argument("--threads", type=int, default=64,
                    help="Apache threads per child (one child can then hold 64 connections)")
    ap.add_argument("--quick", action="store_true",
                    help="a smoke run: 1 round of 1 s at 1 and 64 connections, 4 wrk threads")
    ap.add_argument("--nginx-nopush", action="store_true",
                    help="also time nginx with tcp_nopush on (TCP_CORK around each sendfile, "
                    "as Apache's core output filter does), as target nginx-nopush")
    B.server_options(ap, "delivery")
    args = ap.parse_args()
    if args.quick:
        args.rounds, args.seconds, args.connections, args.wrk_threads = 1, 1, "1,64", "4"
    conns = [int(c) for c in args.connections.split(",")]
    pairs = combos(conns, [int(t) for t in args.wrk_threads.split(",")])
    view_list = views(args.views.split(","))

    d = B.work_dir("edgebench-delivery-")
    www = os.path.join(d, "www")
    for sub in ("live", "static"):
        os.makedirs(os.path.join(www, sub))
    os.chmod(www, 0o755)
    sizes = [(x, parse_size(x)) for x in args.sizes.split(",")]
    objects = {}
    for size_name, size in sizes:
        data = os.urandom(size)
        name = "seg.ts" if size_name == "2m" else f"seg-{size_name}.ts"
        path = os.path.join(www, "live", name)
        with open(path, "wb") as f:
            f.write(data)
        os.link(path, os.path.join(www, "static", name))  # the same inode, the same pages
        objects[size_name] = (data, path, name)
    for p in (os.path.join(www, "live"), os.path.join(www, "static")):
        os.chmod(p, 0o755)

    aport, nport, npport, lport, dead = (B.free_port() for _ in range(5))
    # The segment is present, so the origin (a closed port) is never asked.
    handler = B.module_conf(www, dead)
    aconf = B.apache_conf(d, aport, args.module, www, processes=args.processes,
                          threads=args.threads, body=handler)
    others = B.compare_apaches(d, www, args.compare_module, processes=args.processes,
                               threads=args.threads, body=handler)
    nopush = f"""
    server {{
        listen {B.HOST}:{npport};
        root {www};
        tcp_nopush on;
    }}""" if args.nginx_nopush else ""

    def start(server_cpus, nginx_workers, seg_path, name):
        """The servers of one view; returns (servers, targets) where a target
        is (name, its server, port, path)."""
        servers = []
        try:
            apache = B.start_apache(aconf, aport, server_cpus, d)
            servers.append(apache)
            nconf = B.nginx_conf(d, workers=nginx_workers, http_body=f"""    sendfile on;
    server {{
        listen {B.HOST}:{nport};
        root {www};
    }}{nopush}""")
            nginx = B.start_nginx(nconf, nport, server_cpus, d)
            servers.append(nginx)
            limit = B.Server("limit", B.pinned(server_cpus, [args.limit, str(lport), seg_path]),
                             os.path.join(d, "limit-stderr.log"), lport)
            servers.append(limit)
            targets = [("module", apache, aport, f"/live/{name}"),
                       ("static", apache, aport, f"/static/{name}"),
                       ("nginx", nginx, nport, f"/live/{name}"),
                       ("limit", limit, lport, f"/live/{name}")]
            if args.nginx_nopush:
                targets.append(("nginx-nopush", nginx, npport, f"/live/{name}"))
            for oname, oport, odir, oconf in others:
                other = B.start_apache(oconf, oport, server_cpus, odir)
                servers.append(other)
                targets.append((oname, other, oport, f"/live/{name}"))
            return servers, targets
        except Exception:
            B.clean_up(servers, d, keep=True)
            raise

    names = ["module", "static", "nginx", "limit"] + (["nginx-nopush"] if args.nginx_nopush else [])
    names += [o[0] for o in others]
    modules = ["module"] + [o[0] for o in others]
    results = {(z, v[0], name, c, t): [] for z, _ in sizes for v in view_list for name in names
               for c, t in pairs}
    log = open(os.path.join(d, "wrk.log"), "w")
    meta = B.run_meta(B.compared(args.module, args.compare_module),
                      views=view_list, settings=vars(args))
    B.say_meta(meta)
    B.say(f"object sizes: {', '.join(f'{z} ({n} bytes)' for z, n in sizes)}")
    B.say(f"Apache event: {args.processes} processes x {args.threads} threads; "
          f"(connections, wrk threads): {pairs}; {args.rounds} rounds of {args.seconds} s per run; "
          "views: " + "; ".join(f"{v[0]}: servers on CPUs {v[1] or 'any'}, wrk on CPUs "
                                f"{v[2] or 'any'}, nginx workers {v[3]}" for v in view_list))
    try:
        for rnd in range(args.rounds):
            for (size_name, _), (view, server_cpus, client_cpus, nginx_workers) in (
                    (z, v) for z in sizes for v in view_list):
                segment, seg_path, seg_name = objects[size_name]
                servers, targets = start(server_cpus, nginx_workers, seg_path, seg_name)
                try:
                    B.say(f"round {rnd + 1} {size_name} {view}: load average {B.loadavg()}; "
                          "checking bodies:")
                    if not verify(targets, segment):
                        B.say("verification failed: not timing")
                        return 1
                    if not args.quick:
                        for name, server, port, path in targets:  # warm-up, not counted
                            wrk(f"http://{B.HOST}:{port}{path}", 16, 4, 1, client_cpus, log)
                    for c, t in pairs:
                        # Each round starts with a different target, so no
                        # target always runs right after another's load.
                        k = rnd % len(targets)
                        for name, server, port, path in targets[k:] + targets[:k]:
                            r = wrk(f"http://{B.HOST}:{port}{path}", c, t, args.seconds,
                                    client_cpus, log, server, server_cpus)
                            results[(size_name, view, name, c, t)].append(r)
                            B.say(f"round {rnd + 1} {size_name} {view:<8} c={c:<3} t={t:<2} {name:<8} "
                                  f"{r['rps']:8.1f} req/s  errors {r['socket_errors']}"
                                  + (f" ({r['error_kinds']})" if r["socket_errors"] else "") +
                                  f" non-2xx {r['non2xx']}  p50 {r['lat'].get('50', 0):.2f} "
                                  f"p99 {r['lat'].get('99', 0):.2f} ms  CPU ms/response: "
                                  f"server {r['server_ms']:.3f} wrk {r['client_ms']:.3f}  "
                                  f"busy: servers' CPUs {r['server_busy']:.0f}% "
                                  f"wrk's {r['client_busy']:.0f}%")
                    if not verify(targets, segment):
                        B.say("verification after the load failed")
                        return 1
                finally:
                    B.clean_up(servers, d, keep=True)
            B.say(f"  load average {B.loadavg()} after round {rnd + 1}")
    finally:
        log.close()
        B.clean_up([], d, args.keep)

    all_results = results
    for size_name, size in sizes:
        results = {k[1:]: v for k, v in all_results.items() if k[0] == size_name}
        B.say("")
        B.say(f"### {size_name} ({size} bytes)")
        def med(view, name, c, t, key):
            return B.median([r[key] for r in results[(view, name, c, t)]])

        def p99(view, name, c, t):
            return B.median([r["lat"].get("99", 0) for r in results[(view, name, c, t)]])

        def cpu(view, name, c, t):
            return med(view, name, c, t, "server_ms") + med(view, name, c, t, "client_ms")

        def per_round(view, a, b, c, t):
            rs = [ratio(x["rps"], y["rps"])
                  for x, y in zip(results[(view, a, c, t)], results[(view, b, c, t)])]
            return f"{min(rs):.2f}-{max(rs):.2f}"

        peers = [x for x in names if x not in modules]
        for view, *_ in view_list:
            rps = {(x, c, t): med(view, x, c, t, "rps") for x in names for c, t in pairs}
            B.say("")
            B.say(f"**{view}**, requests/s (median of {args.rounds} rounds) and ratios (per-round "
                  "range); errors: socket errors + non-2xx summed over the rounds")
            B.say("")
            B.say("| connections | wrk threads | " + " | ".join(modules + peers) + " | " +
                  " | ".join(f"{m}/{p}" for p in ("nginx", "limit", "static") for m in modules) +
                  " | errors " + " / ".join(modules + peers) + " |")
            B.say("|---:" * (2 + len(names) + 3 * len(modules) + 1) + "|")
            for c, t in pairs:
                errs = [sum(r["socket_errors"] + r["non2xx"] for r in results[(view, x, c, t)])
                        for x in modules + peers]
                B.say(f"| {c} | {t} | " + " | ".join(f"{rps[(x, c, t)]:.0f}" for x in modules + peers) +
                      " | " + " | ".join(f"**{ratio(rps[(m, c, t)], rps[('nginx', c, t)]):.2f}** "
                                         f"({per_round(view, m, 'nginx', c, t)})" for m in modules) +
                      " | " + " | ".join(f"{ratio(rps[(m, c, t)], rps[('limit', c, t)]):.2f} "
                                         f"({per_round(view, m, 'limit', c, t)})" for m in modules) +
                      " | " + " | ".join(f"{ratio(rps[(m, c, t)], rps[('static', c, t)]):.2f}"
                                         for m in modules) +
                      " | " + " / ".join(str(e) for e in errs) + " |")
            B.say("")
            B.say(f"**{view}**, CPU ms per response, server + wrk = sum (medians), and p99 latency, ms:")
            B.say("")
            B.say("| connections | wrk threads | " + " | ".join(modules + peers) + " | " +
                  " | ".join(f"{m} sum / nginx's" for m in modules) + " | p99 " +
                  " / ".join(modules + peers) + " |")
            B.say("|---:" * (3 + len(names) + len(modules)) + "|")
            for c, t in pairs:
                B.say(f"| {c} | {t} | " +
                      " | ".join(f"{med(view, x, c, t, 'server_ms'):.2f} + "
                                 f"{med(view, x, c, t, 'client_ms'):.2f} = {cpu(view, x, c, t):.2f}"
                                 for x in modules + peers) + " | " +
                      " | ".join(f"**{ratio(cpu(view, m, c, t), cpu(view, 'nginx', c, t)):.2f}**"
                                 for m in modules) + " | " +
                      " / ".join(f"{p99(view, x, c, t):.0f}" for x in modules + peers) + " |")

        B.say("")
        B.say("Targets (on the medians):")
        views_run = [v[0] for v in view_list]
        for m in modules:
            checks = []
            if "unpinned" in views_run:
                low = [(c, t, ratio(med("unpinned", m, c, t, "rps"), med("unpinned", "nginx", c, t, "rps")))
                       for c, t in pairs]
                checks.append(("unpinned module/nginx >= 1.0 at every (connections, wrk threads)",
                               all(x >= 1.0 for *_, x in low),
                               ", ".join(f"{c}/{t}: {x:.2f}" for c, t, x in low)))
                at64 = [(t, ratio(med("unpinned", m, c, t, "rps"), med("unpinned", "limit", c, t, "rps")))
                        for c, t in pairs if c == 64]
                if at64:
                    checks.append(("unpinned module/limit >= 0.9 at 64 connections",
                                   all(x >= 0.9 for _, x in at64),
                                   ", ".join(f"t={t}: {x:.2f}" for t, x in at64)))
            for v in views_run:
                rel = [(c, t, ratio(med(v, m, c, t, "rps"), med(v, "static", c, t, "rps")))
                       for c, t in pairs]
                checks.append((f"{v} module/static >= 0.95 at every (connections, wrk threads)",
                               all(x >= 0.95 for *_, x in rel),
                               ", ".join(f"{c}/{t}: {x:.2f}" for c, t, x in rel)))
            if "pinned" in views_run:
                rel = [(c, t, ratio(cpu("pinned", m, c, t), cpu("pinned", "nginx", c, t)))
                       for c, t in pairs]
                checks.append(("pinned server + wrk CPU per response <= 1.1 x nginx's",
                               all(x <= 1.1 for *_, x in rel),
                               ", ".join(f"{c}/{t}: {x:.2f}" for c, t, x in rel)))
            for what, good, detail in checks:
                B.say(f"  {m}: {'met    ' if good else 'NOT met'}  {what}  ({detail})")
    B.say(f"load average {B.loadavg()} at the end")
    B.save_figures("delivery", meta, [
        {"size": z, "view": v, "target": name, "connections": c, "wrk_threads": t, "rounds": rs}
        for (z, v, name, c, t), rs in all_results.items()], args.json)
    return 0


if __name__ == "__main__":
    sys.exit(main())
