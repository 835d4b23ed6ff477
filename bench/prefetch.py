"""Prefetch: a live stream of 2-second segments watched by paced players
(bench/audience.c, 50 by default) through one edge and through an edge in
front of a shield, each with and without orvanePrefetch, one after the other
in one run. The origin answers each request after a delay that stands for
its link (50 ms by default), so a fill's start costs what it costs across a
network. Figures: the share of the players' segment requests answered HIT,
origin requests per segment, the players' segment time to first byte p50 and
p99, their playlist time to first byte p50 and p99 (what prefetch costs: a
refresh waits for what it prefetches to be claimed), what a player feels of
a new segment (probe players: the time from the reload that first names it
to its last byte), and a joining player's start-up (the playlist, then the
newest segment whole) through the edge against the same player straight at
the origin. With --compare-module the runs with prefetch are made with both
modules, one after the other in the same run (e.g. a build that holds each
refresh until its prefetches are whole, against one that does not).

Run through bench/prefetch, which installs and builds what is needed."""

import argparse
import http.server
import json
import os
import socket
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib as B  # noqa: E402
import audience as A  # noqa: E402


class DelayedOrigin:
    """The origin: the stream's folder over HTTP/1.1, every answer sent
    `delay` seconds after its request came; each request's path and time in
    `asked`."""

    def __init__(self, www, delay):
        self.asked = []
        lock = threading.Lock()
        origin = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                path = self.path.split("?", 1)[0]
                with lock:
                    origin.asked.append((time.monotonic(), path))
                time.sleep(delay)
                try:
                    with open(os.path.join(www, path.lstrip("/")), "rb") as f:
                        body = f.read()
                except OSError:
                    self.send_response(404)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer((B.HOST, 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def tier_conf(d, port, module, origin_port, prefetch, sndbuf, ttl=1):
    """An edge or shield in front of origin_port, with docs/sizing.md's settings
    for an audience, its answers' cache status logged with their time."""
    www = B.mirror(d)
    log = os.path.join(d, "cache.log")
    body = A.edge_body(www, origin_port) + f"orvaneTtl {ttl}\n" + \
        (f"orvanePrefetch {prefetch}\n" if prefetch else "") + \
        f'LogFormat "%{{msec}}t %U %>s %{{ORVANE_CACHE}}e" cache\nCustomLog {log} cache\n'
    return A.apache_conf(d, port, www, A.README, sndbuf, body=body, module=module), log


def http_get(port, path, timeout=10):
    """One GET over a fresh connection: the body, or None."""
    with socket.create_connection((B.HOST, port), timeout=timeout) as s:
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: {B.HOST}\r\nConnection: close\r\n\r\n".encode())
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    if not head.startswith(b"HTTP/1.1 200"):
        return None
    if b"transfer-encoding: chunked" in head.lower():
        out, rest = b"", body
        while rest:
            size_line, _, rest = rest.partition(b"\r\n")
            size = int(size_line.split(b";")[0], 16)
            if size == 0:
                break
            out, rest = out + rest[:size], rest[size + 2:]
        body = out
    return body


def startup(port, path):
    """A joining player's start-up in ms: the playlist, then its newest
    segment whole; None when either failed."""
    t0 = time.monotonic()
    playlist = http_get(port, path)
    if playlist is None:
        return None
    names = [line for line in playlist.decode().splitlines() if line.endswith(".ts")]
    if not names or http_get(port, path.rsplit("/", 1)[0] + "/" + names[-1]) is None:
        return None
    return (time.monotonic() - t0) * 1000


def probe(port, path, until, period, phase, out):
    """A player of its own, reading at full speed: a reload every `period`
    seconds (from `phase`), and each segment that a reload names first
    fetched whole at once. Appends (sent, reload to the segment's last byte,
    reload to the playlist's last byte) in ms, sent on the monotonic clock,
    for each reload that named a new segment."""
    seen = None
    tick = time.monotonic() + phase
    while tick < until:
        time.sleep(max(0.0, tick - time.monotonic()))
        tick += period
        t0 = time.monotonic()
        try:
            playlist = http_get(port, path)
        except OSError:
            continue
        t1 = time.monotonic()
        if playlist is None:
            continue
        names = [line for line in playlist.decode().splitlines() if line.endswith(".ts")]
        if not names or names[-1] == seen:
            continue
        first, seen = seen is None, names[-1]
        try:
            body = http_get(port, path.rsplit("/", 1)[0] + "/" + names[-1])
        except OSError:
            body = None
        if body is not None and not first:
            out.append((t0, (time.monotonic() - t0) * 1000, (t1 - t0) * 1000))


def cache_words(log, lo, hi):
    """The cache statuses of segment answers logged between lo and hi
    (Unix ms)."""
    words = {}
    try:
        with open(log) as f:
            for line in f:
                parts = line.split()
                if len(parts) == 4 and parts[1].endswith(".ts") and lo <= int(parts[0]) < hi:
                    words[parts[3]] = words.get(parts[3], 0) + 1
    except OSError:
        pass
    return words


def run(args, d, target, prefetch, run_no, filler, module, label):
    rdir = os.path.join(d, f"run{run_no}-{target}-{prefetch}")
    os.makedirs(rdir)
    os.chmod(rdir, 0o755)
    owww = os.path.join(rdir, "origin")
    os.makedirs(os.path.join(owww, "live"))
    for p in (owww, os.path.join(owww, "live")):
        os.chmod(p, 0o755)
    stream = "s"
    live = A.Stream(os.path.join(owww, "live", stream), args.segment_bytes, args.segment_seconds,
                    filler)
    origin = DelayedOrigin(owww, args.delay / 1000)
    # The joining players straight at the origin ask one of their own, so
    # that the edge's origin counts only the edge's requests.
    direct = DelayedOrigin(owww, args.delay / 1000)
    servers = []
    try:
        upstream = origin.port
        if target == "cluster":
            sport = B.free_port()
            # As conf/cluster's shields: playlists fetched on every request.
            sconf, _ = tier_conf(os.path.join(rdir, "shield"), sport, module, upstream,
                                 prefetch, 0, ttl=0)
            servers.append(B.start_apache(sconf, sport, None, os.path.join(rdir, "shield")))
            upstream = sport
        port = B.free_port()
        conf, log = tier_conf(os.path.join(rdir, "edge"), port, module, upstream, prefetch,
                              args.sndbuf)
        servers.append(B.start_apache(conf, port, None, os.path.join(rdir, "edge")))
        out = os.path.join(rdir, "players.txt")
        path = f"/live/{stream}/index.m3u8"
        argv = [args.client, "--port", str(port), "--path", path, "--players",
                str(args.players), "--seconds", str(args.seconds), "--ramp-ms",
                str(args.ramp * 1000), "--rate", str(args.rate), "--rcvbuf", str(args.rcvbuf),
                "--timeout", "10", "--segment-bytes", str(args.segment_bytes), "--out", out]
        t_start = time.monotonic()
        unix_start = time.time() * 1000
        proc = subprocess.Popen(argv, stdout=subprocess.PIPE, text=True)
        # Probe players, their reloads spread over a second, from the end of
        # the ramp to the end of the measured time.
        felt = []
        probes = [threading.Thread(target=probe, daemon=True,
                                   args=(port, path, t_start + args.ramp + args.seconds, 1.0,
                                         args.ramp + i / args.probes, felt))
                  for i in range(args.probes)]
        for t in probes:
            t.start()
        # Joining players, spread over the measured time and over the phase
        # of the segments (a player joins at any moment of a segment's
        # life), each through the edge and then straight at the origin.
        through, straight = [], []
        joins = max(2, int(args.seconds // 6))
        for i in range(joins):
            phase = (i * 3 % joins) / joins * args.segment_seconds
            at = t_start + args.ramp + i * args.seconds / joins + phase
            time.sleep(max(0.0, at - time.monotonic()))
            through.append(startup(port, path))
            straight.append(startup(direct.port, path))
        text, _ = proc.communicate(timeout=args.seconds + args.ramp + 60)
        if proc.returncode != 0:
            raise RuntimeError(f"players failed ({proc.returncode})")
        for t in probes:
            t.join(timeout=30)
    finally:
        for s in reversed(servers):
            s.stop()
        origin.stop()
        direct.stop()
        live.stop()
    with open(os.path.join(rdir, "origin.txt"), "w") as f:
        f.writelines(f"{(t - t_start) * 1000:.1f} {p}\n" for t, p in origin.asked)
    lo, hi = args.ramp * 1000, (args.ramp + args.seconds) * 1000
    records = A.read_records(out)
    recs = [r for r in records if r[0] == "S" and lo <= r[1] < hi]
    # What prefetch costs: a refresh is answered once its prefetches are whole.
    lists = [r[2] for r in records if r[0] == "P" and lo <= r[1] < hi and r[2] >= 0]
    words = cache_words(log, unix_start + lo, unix_start + hi)
    segs = [p for _, p in origin.asked if p.endswith(".ts")]
    ok = [x for x in through if x is not None]
    ok_straight = [x for x in straight if x is not None]
    # Joining players' own segment requests are in the edge's log too: only
    # the audience's count for its share (they are a few against thousands).
    total = sum(words.values())
    felt = [f for f in felt if t_start + args.ramp <= f[0]]
    return {
        "target": target, "prefetch": prefetch, "players": args.players, "module": label,
        "new_segments_felt": len(felt),
        "felt_p50": B.percentile([f[1] for f in felt], 50),
        "felt_p99": B.percentile([f[1] for f in felt], 99),
        "felt_playlist_p50": B.percentile([f[2] for f in felt], 50),
        "felt_playlist_p99": B.percentile([f[2] for f in felt], 99),
        # Every reload that named a new segment counts, wherever it fell in
        # the segment's life: the probes' phases are the same in each run,
        # so the distributions compare (a part chosen by the playlist's wait
        # would not: without the hold, a reload that waits less follows).
        "felt_mean": statistics.mean([f[1] for f in felt]) if felt else float("nan"),
        "felt_p95": B.percentile([f[1] for f in felt], 95),
        "felt": felt,
        "segment_requests": len(recs),
        "errors": sum(1 for r in recs if r[5] != 0),
        "cache": words,
        "hit_share": words.get("HIT", 0) / total if total else float("nan"),
        "origin_segment_requests": len(segs),
        "origin_segments": len(set(segs)),
        "origin_per_segment": len(segs) / len(set(segs)) if segs else float("nan"),
        "ttfb_p50": B.percentile([r[2] for r in recs if r[2] >= 0], 50),
        "ttfb_p99": B.percentile([r[2] for r in recs if r[2] >= 0], 99),
        "playlist_ttfb_p50": B.percentile(lists, 50),
        "playlist_ttfb_p99": B.percentile(lists, 99),
        "join_through_ms": B.median(ok) if ok else None,
        "join_straight_ms": B.median(ok_straight) if ok_straight else None,
        "joins": [through, straight],
        "totals": json.loads(text.strip().splitlines()[-1]),
    }


def fmt(x, form=".1f"):
    return "-" if x is None or x != x else format(x, form)


def print_table(results):
    B.say("| path | prefetch | module | segment requests | answered HIT | FOLLOW / MISS | origin "
          "requests per segment | segment first byte p50 / p99 ms | playlist first byte p50 / "
          "p99 ms | probes: reload to the new segment's last byte, mean / p95 / p99 ms (that "
          "reload's playlist p99; reloads) | joining player start-up: through / straight at the "
          "origin, ms | errors |")
    B.say("|---|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for s in results:
        c = s["cache"]
        B.say(f"| {'one edge' if s['target'] == 'edge' else 'edge and shield'} | "
              f"{s['prefetch'] or 'off'} | {s['module']} | {s['segment_requests']} | "
              f"{fmt(100 * s['hit_share'])} % | {c.get('FOLLOW', 0)} / {c.get('MISS', 0)} | "
              f"{fmt(s['origin_per_segment'], '.2f')} | {fmt(s['ttfb_p50'])} / "
              f"{fmt(s['ttfb_p99'])} | {fmt(s['playlist_ttfb_p50'])} / "
              f"{fmt(s['playlist_ttfb_p99'])} | {fmt(s['felt_mean'])} / {fmt(s['felt_p95'])} / "
              f"{fmt(s['felt_p99'])} ({fmt(s['felt_playlist_p99'])}; "
              f"{s['new_segments_felt']}) | {fmt(s['join_through_ms'], '.0f')} / "
              f"{fmt(s['join_straight_ms'], '.0f')} | {s['errors']} |")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--module")
    ap.add_argument("--compare-module", help="a second module: the runs with prefetch are made "
                    "with it too, just before the module's own")
    ap.add_argument("--probes", type=int, default=10, help="probe players per run")
    ap.add_argument("--client", help="the compiled audience program")
    ap.add_argument("--players", type=int, default=50)
    ap.add_argument("--seconds", type=float, default=60, help="measured time per run")
    ap.add_argument("--ramp", type=float, default=4, help="seconds over which players join")
    ap.add_argument("--prefetch", type=int, default=3, help="orvanePrefetch of the runs with it")
    ap.add_argument("--delay", type=float, default=50, help="the origin's delay, ms")
    ap.add_argument("--segment-bytes", type=int, default=1 << 20)
    ap.add_argument("--segment-seconds", type=int, default=2)
    ap.add_argument("--rate", type=float, default=1 << 20, help="each player's bytes a second")
    ap.add_argument("--rcvbuf", type=int, default=65536)
    ap.add_argument("--sndbuf", type=int, default=131072, help="the edge's SendBufferSize")
    ap.add_argument("--quick", action="store_true", help="10 players, 10 s a run")
    ap.add_argument("--keep", action="store_true", help="keep the work folder")
    ap.add_argument("--json", help="where to write the figures")
    args = ap.parse_args()
    if not args.module or not args.client:
        raise SystemExit("--module and --client are needed")
    if args.quick:
        args.players, args.seconds, args.ramp = 10, 10, 2
    d = B.work_dir("edgebench-prefetch-")
    filler = os.urandom(args.segment_bytes)
    modules = {"edge": args.module}
    if args.compare_module:
        modules["compare"] = args.compare_module
    meta = B.run_meta(modules, settings=vars(args))
    B.say_meta(meta)
    B.say(f"{args.players} players at {args.rate:.0f} B/s, {args.segment_bytes} bytes every "
          f"{args.segment_seconds} s, origin delay {args.delay:g} ms; {args.ramp:g} s ramp + "
          f"{args.seconds:g} s measured per run, {6 if args.compare_module else 4} runs")
    plan = [(0, args.module, "edge")]
    if args.compare_module:
        plan.append((args.prefetch, args.compare_module, "compare"))
    plan.append((args.prefetch, args.module, "edge"))
    results = []
    try:
        n = 0
        for target in ("edge", "cluster"):
            for prefetch, module, label in plan:
                n += 1
                s = run(args, d, target, prefetch, n, filler, module, label)
                results.append(s)
                B.say(f"{target} prefetch {prefetch}: {json.dumps({k: v for k, v in s.items() if k not in ('joins', 'totals', 'felt')})}")
    finally:
        B.clean_up([], d, args.keep)
    B.say("")
    print_table(results)
    B.save_figures("prefetch", meta, results, args.json)
    return 0


if __name__ == "__main__":
    sys.exit(main())
