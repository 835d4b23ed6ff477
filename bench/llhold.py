"""Held LL-HLS clients: many players held at once on the same blocking
playlist reload and on the same preload hint, through the module and through
nginx's proxy_cache with proxy_cache_lock on (its default 5 s lock time-out,
and raised), in the same run, from the LL-HLS origin of tests/llorigin.

Three cases, each a herd of --clients connections opened beforehand that all
send their request within a few milliseconds, right after the origin
published a part (so the answer is still a part away):
  reload  index.m3u8?_HLS_msn=M&_HLS_part=P for the part the playlist hints
  hint    the hinted part itself, segM_P.m4s
  long    a blocking reload for a part about 6 s ahead, past nginx's
          default lock time-out of 5 s
For each: origin requests for that (msn, part), and the spread from the
first held client receiving its whole answer to the others (p50, p99, max),
with the statuses and whether every body was the same.

Run through bench/llhold, which installs and builds what is needed."""

import argparse
import hashlib
import json
import multiprocessing
import os
import re
import resource
import selectors
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib as B  # noqa: E402

ORIGIN = os.path.join(B.ROOT, "tests", "llorigin", "llorigin.py")
# Every socket wait is bounded: a hold is at most three target durations.
CLIENT_SECONDS = 30
# Client processes (--client-processes): each reads its share of the
# answers, so that one process's reading becomes less of the spread it
# measures.
CLIENT_PROCESSES = 20
# llclients' threads (--client-threads), each with an epoll of its own.
CLIENT_THREADS = 4


def raise_descriptors():
    """The soft limit on descriptors as high as the hard one: a connection
    per client."""
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def now():
    return time.clock_gettime(time.CLOCK_MONOTONIC)


# --- clients ----------------------------------------------------------------

def complete(buf):
    """(status, body) once buf holds a whole response, else None."""
    end = buf.find(b"\r\n\r\n")
    if end < 0:
        return None
    head = buf[:end].decode("latin-1").split("\r\n")
    status = int(head[0].split()[1])
    fields = {k.strip().lower(): v.strip() for k, _, v in (l.partition(":") for l in head[1:])}
    body = buf[end + 4:]
    if "content-length" in fields:
        n = int(fields["content-length"])
        return (status, body[:n]) if len(body) >= n else None
    if fields.get("transfer-encoding", "").lower() == "chunked":
        out, at = [], 0
        while True:
            line_end = body.find(b"\r\n", at)
            if line_end < 0:
                return None
            size = int(body[at:line_end].split(b";")[0], 16)
            if size == 0:
                return (status, b"".join(out)) if body.find(b"\r\n", line_end + 2) >= 0 else None
            if len(body) < line_end + 2 + size + 2:
                return None
            out.append(body[line_end + 2:line_end + 2 + size])
            at = line_end + 2 + size + 2
    return None


def client_process(port, count, commands, results):
    """Opens count connections, then for each path from commands sends it on
    every connection and reads every answer; puts a list of (status, sent,
    first byte, whole, body sha256) per herd on results."""
    raise_descriptors()
    socks = []
    for _ in range(count):
        s = socket.create_connection((B.HOST, port), timeout=CLIENT_SECONDS)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        socks.append(s)
    results.put("connected")
    while True:
        path = commands.get()
        if path is None:
            break
        request = f"GET {path} HTTP/1.1\r\nHost: {B.HOST}\r\n\r\n".encode()
        sel = selectors.DefaultSelector()
        state = {}
        for s in socks:
            s.setblocking(True)
            s.sendall(request)
            state[s] = {"sent": now(), "first": None, "buf": b""}
            s.setblocking(False)
            sel.register(s, selectors.EVENT_READ)
        out = []
        deadline = now() + CLIENT_SECONDS
        while state and now() < deadline:
            for key, _ in sel.select(timeout=1):
                s = key.fileobj
                st = state[s]
                try:
                    data = s.recv(1 << 20)
                except BlockingIOError:
                    continue
                t = now()
                if not data:
                    out.append((-1, st["sent"], st["first"] or -1, -1, ""))
                    sel.unregister(s)
                    del state[s]
                    continue
                if st["first"] is None:
                    st["first"] = t
                st["buf"] += data
                done = complete(st["buf"])
                if done:
                    out.append((done[0], st["sent"], st["first"], t, hashlib.sha256(done[1]).hexdigest()))
                    sel.unregister(s)
                    del state[s]
        for s in state:
            out.append((0, state[s]["sent"], -1, -1, ""))
        sel.close()
        results.put(out)
        # A connection that got no whole answer cannot carry the next one.
        if any(r[0] <= 0 for r in out):
            break
    for s in socks:
        s.close()


def start_python_clients(port, n, processes):
    """The client processes for a target, connected: (processes, command
    queues, result queue)."""
    ctx = multiprocessing.get_context("fork")
    results = ctx.Queue()
    shares = [n // processes + (1 if i < n % processes else 0) for i in range(processes)]
    procs, queues = [], []
    for share in shares:
        if share == 0:
            continue
        q = ctx.Queue()
        p = ctx.Process(target=client_process, args=(port, share, q, results), daemon=True)
        p.start()
        procs.append(p)
        queues.append(q)
    for _ in procs:
        if results.get(timeout=CLIENT_SECONDS) != "connected":
            raise RuntimeError("a client process did not connect")
    return ("python", procs, queues, results)


def start_c_clients(program, port, n, threads):
    """bench/llclients for a target, its connections open."""
    p = subprocess.Popen([program, B.HOST, str(port), str(n), str(threads)],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    if p.stdout.readline().strip() != "connected":
        p.kill()
        p.wait()
        raise RuntimeError("llclients did not connect")
    return ("c", p)


def herd(clients, path):
    """(status, sent, first byte, whole, body hash) per client."""
    if clients[0] == "c":
        p = clients[1]
        p.stdin.write(path + "\n")
        p.stdin.flush()
        out = []
        for line in p.stdout:
            if line.strip() == "done":
                return out
            a = json.loads(line)
            out.append((a["status"], a["sent"], a["first"], a["whole"], a["hash"]))
        raise RuntimeError("llclients ended within a herd")
    _, procs, queues, results = clients
    for q in queues:
        q.put(path)
    out = []
    for _ in procs:
        out.extend(results.get(timeout=CLIENT_SECONDS + 10))
    return out


def stop_clients(clients):
    if clients[0] == "c":
        p = clients[1]
        p.stdin.close()
        try:
            p.wait(10)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
        return
    _, procs, queues, _ = clients
    for q in queues:
        q.put(None)
    for p in procs:
        p.join(10)
        if p.is_alive():
            p.kill()


# --- the origin's side --------------------------------------------------------

def origin_get(oport, path):
    """(status, body) of a GET straight to the origin."""
    with socket.create_connection((B.HOST, oport), timeout=CLIENT_SECONDS) as s:
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: {B.HOST}\r\nConnection: close\r\n\r\n".encode())
        buf = b""
        while True:
            data = s.recv(1 << 16)
            if not data:
                break
            buf += data
            done = complete(buf)
            if done:
                return done
    return complete(buf) or (0, b"")


def hint_of(text):
    m = re.search(r'PRELOAD-HINT:TYPE=PART,URI="seg(\d+)_(\d+)\.m4s"', text)
    return int(m.group(1)), int(m.group(2))


def just_published(oport, segment_start=False):
    """Waits, held by the origin, until it publishes its next part (or with
    segment_start the first part of its next segment); returns the playlist
    then, as text."""
    status, body = origin_get(oport, "/ll/index.m3u8")
    msn, part = hint_of(body.decode())
    if segment_start and part != 0:
        msn, part = msn + 1, 0
    status, body = origin_get(oport, f"/ll/index.m3u8?_HLS_msn={msn}&_HLS_part={part}")
    if status != 200:
        raise RuntimeError(f"the origin answered {status} to a blocking reload")
    return body.decode()


def case_path(case, text):
    """The path a herd asks for, and the origin request it stands for."""
    msn, part = hint_of(text)
    if case == "reload":
        path = f"/ll/index.m3u8?_HLS_msn={msn}&_HLS_part={part}"
    elif case == "hint":
        path = f"/ll/seg{msn}_{part}.m4s"
    else:
        # A segment just opened with its part 0 published (the hint is its
        # part 1): part 2 of the next segment is the rest of this one and
        # three parts away, 6 s with 4 s segments of 1 s parts.
        if part != 1:
            raise RuntimeError("long case not synchronised on a segment's first part")
        path = f"/ll/index.m3u8?_HLS_msn={msn + 1}&_HLS_part=2"
    return path, path


def origin_requests(log, path):
    with open(log) as f:
        return sum(1 for line in f if f'"GET {path} HTTP/1.1"' in line)


# --- servers ------------------------------------------------------------------

def module_body(www, oport, has_ttl_ms):
    return f"""orvaneEnabled On
orvaneHost 127.0.0.1
orvanePort {oport}
orvanePath "{www}"
orvaneTtl 1
{"orvaneTtlMs 250" if has_ttl_ms else ""}
orvaneTimeout 10
orvanePlaylists m3u8
orvaneSegments m4s mp4
<Location "/ll">
    SetHandler orvane-handler
</Location>
"""


def nginx_server(d, port, oport, zone, lock_seconds):
    """nginx caching the origin with the lock on; lock_seconds None keeps its
    defaults (proxy_cache_lock_timeout and _age 5 s). The key keeps the query:
    each blocking reload is an object of its own, as in the module."""
    raised = ""
    if lock_seconds:
        raised = (f"            proxy_cache_lock_timeout {lock_seconds}s;\n"
                  f"            proxy_cache_lock_age {lock_seconds}s;\n")
    return f"""    proxy_cache_path {d}/nginx/cache-{zone} levels=1:2 keys_zone={zone}:10m
                     max_size=1g inactive=10m use_temp_path=off;
    server {{
        listen {B.HOST}:{port} backlog=4096;
        location / {{
            proxy_pass http://{B.HOST}:{oport};
            proxy_http_version 1.1;
            proxy_set_header Connection "";
            proxy_cache {zone};
            proxy_cache_key $uri$is_args$args;
            proxy_cache_valid 200 10m;
            proxy_cache_lock on;
{raised}            proxy_read_timeout 30s;
        }}
    }}
"""


def summarise(answers, requests):
    done = sorted(a[3] for a in answers if a[0] == 200)
    first = done[0] if done else float("nan")
    spread = [(t - first) * 1000 for t in done]
    # The first bytes' spread: what the servers did, less the clients'
    # reading of whole bodies.
    heads = sorted(a[2] for a in answers if a[0] == 200)
    head_spread = [(t - heads[0]) * 1000 for t in heads]
    last_send = max(a[1] for a in answers)
    bodies = {a[4] for a in answers if a[0] == 200}
    statuses = {}
    for a in answers:
        statuses[a[0]] = statuses.get(a[0], 0) + 1
    return {
        "origin_requests": requests,
        "n": len(answers),
        "ok": len(done),
        "statuses": {str(k): v for k, v in sorted(statuses.items())},
        "bodies": len(bodies),
        # Answers that came before the last request was sent were not held
        # with the others.
        "held": sum(1 for a in answers if a[0] == 200 and a[3] >= last_send),
        "send_ms": (last_send - min(a[1] for a in answers)) * 1000,
        "hold_ms": (first - last_send) * 1000,
        "spread_p50": B.percentile(spread, 50),
        "spread_p99": B.percentile(spread, 99),
        "spread_max": max(spread) if spread else float("nan"),
        "first_byte_p99": B.percentile(head_spread, 99),
    }


HEADER = ("| case | target | origin requests | 200s | held | one body | hold (ms) | "
          "spread p50 | spread p99 | spread max | first byte spread p99 |\n"
          "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")


def row(case, target, s):
    return (f"| {case} | {target} | {s['origin_requests']} | {s['ok']}/{s['n']} | {s['held']} | "
            f"{'yes' if s['bodies'] == 1 else s['bodies']} | {s['hold_ms']:.0f} | {s['spread_p50']:.1f} | "
            f"{s['spread_p99']:.1f} | {s['spread_max']:.1f} | {s['first_byte_p99']:.1f} |")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--module", required=True)
    ap.add_argument("--clients", type=int, default=1000)
    ap.add_argument("--rounds", type=int, default=int(os.environ.get("ROUNDS", 3)))
    ap.add_argument("--segment", type=float, default=4.0, help="origin's segment seconds (4)")
    ap.add_argument("--part", type=float, default=1.0, help="origin's part seconds (1)")
    ap.add_argument("--raised", type=int, default=30,
                    help="nginx's raised proxy_cache_lock_timeout and _age, seconds (30)")
    ap.add_argument("--cases", default="reload,hint,long")
    ap.add_argument("--processes", type=int, default=4, help="nginx worker processes (4)")
    ap.add_argument("--client", help="bench/llclients, the held clients' reader (built by bench/llhold)")
    ap.add_argument("--client-threads", type=int, default=CLIENT_THREADS,
                    help=f"llclients' threads, each pinned to a CPU of the clients' ({CLIENT_THREADS})")
    ap.add_argument("--python-clients", action="store_true",
                    help="the earlier Python client processes in place of llclients")
    ap.add_argument("--client-processes", type=int, default=CLIENT_PROCESSES,
                    help=f"with --python-clients, processes the clients are spread over ({CLIENT_PROCESSES})")
    B.server_options(ap, "llhold")
    args = ap.parse_args()
    if not args.python_clients and not args.client:
        ap.error("--client (bench/llclients) or --python-clients")
    raise_descriptors()
    server_cpus, client_cpus = B.cpu_sets("0-3")
    meta = B.server_run_meta(args, server_cpus, client_cpus)

    d = B.work_dir("edgebench-llhold-")
    www = os.path.join(d, "www")
    os.makedirs(os.path.join(www, "ll"))
    os.chmod(www, 0o755)
    os.chmod(os.path.join(www, "ll"), 0o777)
    oport, aport, lport, rport = (B.free_port() for _ in range(4))
    log = os.path.join(d, "origin-access.log")
    with open(args.module, "rb") as f:
        has_ttl_ms = b"orvaneTtlMs" in f.read()
    # Every held player holds a worker thread of the module's server.
    threads = 64
    processes = (args.clients + 2 * threads - 1) // threads
    aconf = B.apache_conf(d, aport, args.module, www, processes=processes, threads=threads,
                          body="ListenBacklog 4096\n" + module_body(www, oport, has_ttl_ms))
    nconf = B.nginx_conf(d, workers=args.processes, connections=8192, http_body="    sendfile on;\n" +
                         nginx_server(d, lport, oport, "lock5", None) +
                         nginx_server(d, rport, oport, "lockraised", args.raised))
    others = B.compare_apaches(d, www, args.compare_module, processes=processes, threads=threads,
                               body="ListenBacklog 4096\n" + module_body(www, oport, has_ttl_ms))
    targets = ([("module", aport)] + [(name, port) for name, port, _, _ in others] +
               [("nginx-lock-5s", lport), (f"nginx-lock-{args.raised}s", rport)])
    cases = args.cases.split(",")
    servers = []
    origin = None
    try:
        origin = subprocess.Popen(
            B.pinned(server_cpus, [sys.executable, ORIGIN, "--port", str(oport), "--log", log,
                                   "--segment", str(args.segment), "--part", str(args.part)]),
            stdout=subprocess.PIPE, text=True, start_new_session=True)
        if origin.stdout.readline().strip() != "llorigin: ready":
            raise RuntimeError("the LL-HLS origin did not start")
        B.start_fill_servers(servers, d, server_cpus, (aconf, aport), (nconf, lport), others)
        B.say(f"servers on CPUs {server_cpus or 'any'}, clients on CPUs {client_cpus or 'any'}; "
              f"Apache event: {processes} processes x {threads} threads; nginx: {args.processes} "
              f"workers; origin: {args.segment:g} s segments of {args.part:g} s parts; "
              f"{args.clients} clients in " +
              (f"{args.client_processes} Python processes" if args.python_clients
               else f"llclients, {args.client_threads} threads") + f"; {args.rounds} rounds")
        if client_cpus:
            os.sched_setaffinity(0, B.cpu_list(client_cpus))
        records = []
        for r in range(args.rounds):
            for case in cases:
                for name, port in targets:
                    if args.python_clients:
                        clients = start_python_clients(port, args.clients, args.client_processes)
                    else:
                        clients = start_c_clients(args.client, port, args.clients, args.client_threads)
                    try:
                        text = just_published(oport, segment_start=(case == "long"))
                        path, asked = case_path(case, text)
                        answers = herd(clients, path)
                    finally:
                        stop_clients(clients)
                    # The origin's log line is written as its answer goes.
                    time.sleep(0.2)
                    s = summarise(answers, origin_requests(log, asked))
                    records.append({"round": r, "case": case, "target": name, "path": path, **s})
                    B.say(f"round {r + 1} {case:<6} {name:<16} origin requests {s['origin_requests']:>4}  "
                          f"200s {s['ok']:>4}/{s['n']}  held {s['held']:>4}  bodies {s['bodies']}  "
                          f"hold {s['hold_ms']:6.0f} ms  spread p50 {s['spread_p50']:6.1f} "
                          f"p99 {s['spread_p99']:6.1f} max {s['spread_max']:6.1f} ms  first byte p99 {s['first_byte_p99']:6.1f}  "
                          f"sent in {s['send_ms']:.0f} ms  statuses {s['statuses']}")
        B.say(f"load average {B.loadavg()} at the end")
        B.say("")
        B.say(f"Medians over {args.rounds} rounds (origin requests listed per round; spread: from the "
              "first held client's whole answer to each other's, ms):")
        B.say("")
        B.say(HEADER)
        medians = {}
        for case in cases:
            for name, _ in targets:
                ss = [x for x in records if x["case"] == case and x["target"] == name]
                if not ss:
                    continue
                m = {k: B.median([x[k] for x in ss]) for k in ss[0]
                     if isinstance(ss[0][k], (int, float)) and k != "round"}
                m["origin_requests"] = "/".join(str(x["origin_requests"]) for x in ss)
                m["bodies"] = max(x["bodies"] for x in ss)
                m["ok"] = min(x["ok"] for x in ss)
                m["n"] = ss[0]["n"]
                m["held"] = min(x["held"] for x in ss)
                m["spread_max"] = max(x["spread_max"] for x in ss)
                medians[f"{case} {name}"] = m
                B.say(row(case, name, m))
        B.say("")
        B.say("hold: from the last request sent to the first whole answer; held: answers that came "
              "after the last request was sent; spread max is the worst over the rounds.")
        for name in [t for t, _ in targets if t.startswith("module")]:
            ss = [x for x in records if x["target"] == name]
            checks = [
                ("one origin request per (msn, part)", all(x["origin_requests"] == 1 for x in ss)),
                ("every held client answered 200 with the same body",
                 all(x["ok"] == x["n"] and x["bodies"] == 1 for x in ss)),
                ("spread p99 within 20 ms", all(x["spread_p99"] <= 20 for x in ss)),
            ]
            B.say("")
            for what, good in checks:
                B.say(f"  {name}: {'met    ' if good else 'NOT met'}  {what}")
        B.save_figures("llhold", meta, {"rounds": records, "medians": medians}, args.json)
        return 0
    finally:
        B.clean_up(servers, d, args.keep)
        if origin is not None and origin.poll() is None:
            origin.terminate()
            origin.wait(10)


if __name__ == "__main__":
    sys.exit(main())
