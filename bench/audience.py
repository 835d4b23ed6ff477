"""An audience on one live stream: N paced players (bench/audience.c) of a
stream whose playlist advances every segment duration, against the edge with
Debian's MPM settings, the edge with the settings of docs/sizing.md, Apache's static
handler serving the folder the benchmark advances (the same settings),
and nginx proxy_cache with the lock, one after the other in one run, each
server pinned to the same CPUs with its send buffer capped.

Run through bench/audience, which installs and builds what is needed."""

import argparse
import json
import os
import resource
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib as B  # noqa: E402


# Debian 12's: mods-available/mpm_event.conf and apache2.conf (EnableSendfile
# is not set there, so it is the server's default, Off).
DEBIAN = {
    "StartServers": 2, "MinSpareThreads": 25, "MaxSpareThreads": 75, "ThreadLimit": 64,
    "ThreadsPerChild": 25, "MaxRequestWorkers": 150, "MaxConnectionsPerChild": 0,
    "Timeout": 300, "KeepAlive": "On", "MaxKeepAliveRequests": 100, "KeepAliveTimeout": 5,
}
# docs/sizing.md's settings, for up to 5,000 viewers,
# as conf/orvane-audience.conf ships it.
README = {
    "StartServers": 4, "ServerLimit": 80, "ThreadLimit": 64, "ThreadsPerChild": 64,
    "MaxRequestWorkers": 5120, "MinSpareThreads": 256, "MaxSpareThreads": 1024,
    "AsyncRequestWorkerFactor": 2, "MaxConnectionsPerChild": 0,
    "Timeout": 300, "KeepAlive": "On", "MaxKeepAliveRequests": 0, "KeepAliveTimeout": 5,
    "EnableSendfile": "On",
}
WINDOW = 6  # segments in the live playlist


def apache_conf(d, port, docroot, settings, sndbuf, body="", module=None, log=None):
    """A self-contained event-MPM server with mod_status, the given MPM and
    connection settings, its send buffer capped (sndbuf, 0 for the kernel's)."""
    load = [f"LoadModule status_module {B.APACHE_MODULES}/mod_status.so"]
    if module:
        load.append(f"LoadModule orvane_module {os.path.abspath(module)}")
    lines = [f"{k} {v}" for k, v in settings.items()]
    if sndbuf:
        lines.append(f"SendBufferSize {sndbuf}")
    if log:
        lines += ['LogFormat "%U %>s %B" plain', f"CustomLog {log} plain"]
    lines += [B.docroot_conf(docroot) + '<Location "/server-status">',
              "    SetHandler server-status", "</Location>", body]
    return B.standalone_conf(d, port, docroot, load="\n".join(load), body="\n".join(lines))


def edge_body(mirror, origin_port):
    return f"""orvaneEnabled On
orvaneHost {B.HOST}
orvanePort {origin_port}
orvanePath "{mirror}"
orvaneTtl 1
orvaneTimeout 10
orvanePlaylists m3u8
orvaneSegments ts
orvaneFolders On
<Location "/live/">
    SetHandler orvane-handler
</Location>
"""


def nginx_conf(d, port, origin_port, workers, sndbuf):
    """nginx as a caching proxy of the origin: playlists kept 1 s (the edge's
    orvaneTtl), segments 10 min, proxy_cache_lock on, keep-alive to the origin."""
    buf = f" sndbuf={sndbuf}" if sndbuf else ""
    cache = """            proxy_pass http://origin;
            proxy_http_version 1.1;
            proxy_set_header Connection "";
            proxy_cache edge;
            proxy_cache_key $uri;
            proxy_cache_lock on;
            proxy_cache_lock_timeout 10s;
            proxy_cache_lock_age 10s;
            proxy_read_timeout 10s;"""
    return B.nginx_conf(d, workers=workers, connections=16384,
                        main="worker_rlimit_nofile 65536;\n", http_body=f"""    sendfile on;
    proxy_cache_path {d}/nginx/cache levels=1:2 keys_zone=edge:10m max_size=2g
                     inactive=10m use_temp_path=off;
    upstream origin {{
        server {B.HOST}:{origin_port};
        keepalive 16;
    }}
    server {{
        listen {B.HOST}:{port}{buf};
        location ~ \\.m3u8$ {{
{cache}
            proxy_cache_valid 200 1s;
        }}
        location / {{
{cache}
            proxy_cache_valid 200 10m;
        }}
    }}""")


class Stream:
    """A live stream in folder: a segment of size bytes every seconds, the
    playlist listing the newest WINDOW; each segment starts with
    "seg%08d\\n" of its sequence number, which the players check."""

    def __init__(self, folder, size, seconds, filler):
        self.folder, self.size, self.seconds, self.filler = folder, size, seconds, filler
        self.seq = 0
        self.stop_flag = threading.Event()
        os.makedirs(folder)
        os.chmod(folder, 0o755)
        for _ in range(3):  # a stream already running when the players come
            self.publish()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def publish(self):
        name = os.path.join(self.folder, f"seg{self.seq}.ts")
        head = f"seg{self.seq:08d}\n".encode()
        with open(name + ".tmp", "wb") as f:
            f.write(head + self.filler[:self.size - len(head)])
        os.chmod(name + ".tmp", 0o644)
        os.rename(name + ".tmp", name)
        first = max(0, self.seq - WINDOW + 1)
        text = ["#EXTM3U", "#EXT-X-VERSION:3", f"#EXT-X-TARGETDURATION:{self.seconds}",
                f"#EXT-X-MEDIA-SEQUENCE:{first}"]
        for s in range(first, self.seq + 1):
            text += [f"#EXTINF:{self.seconds:.3f},", f"seg{s}.ts"]
        pl = os.path.join(self.folder, "index.m3u8")
        with open(pl + ".tmp", "w") as f:
            f.write("\n".join(text) + "\n")
        os.chmod(pl + ".tmp", 0o644)
        os.rename(pl + ".tmp", pl)
        old = os.path.join(self.folder, f"seg{self.seq - WINDOW - 4}.ts")
        if os.path.exists(old):
            os.unlink(old)
        self.seq += 1

    def run(self):
        start = time.monotonic()
        k = 1
        while not self.stop_flag.wait(max(0.0, start + k * self.seconds - time.monotonic())):
            self.publish()
            k += 1

    def stop(self):
        self.stop_flag.set()
        self.thread.join(timeout=10)


class Sampler:
    """Once a second: the server's threads and memory, and for Apache its
    mod_status figures, each sample stamped with its time."""

    def __init__(self, server, status_port):
        self.server, self.status_port = server, status_port
        self.samples = []
        self.stop_flag = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop_flag.is_set():
            t = time.monotonic()
            procs, threads, pss, rss = B.session_stats(self.server.proc.pid)
            fds, fds_most = B.child_descriptors(self.server.proc.pid)
            st = B.status_auto(self.status_port, timeout=1.5) if self.status_port else None
            self.samples.append({"t": t, "processes": procs, "threads": threads, "pss": pss,
                                 "rss": rss, "fds": fds, "fds_most": fds_most, "status": st})
            self.stop_flag.wait(max(0.0, 1.0 - (time.monotonic() - t)))

    def stop(self):
        self.stop_flag.set()
        self.thread.join(timeout=10)


def read_records(path):
    out = []
    with open(path) as f:
        for line in f:
            k, sent, first, last, status, err, nbytes, seq = line.split()
            out.append((k, float(sent), float(first), float(last), int(status), int(err),
                        int(nbytes), int(seq)))
    return out


def origin_counts(log, stream):
    """Requests the origin had for the stream: segments, distinct segments,
    playlists."""
    segs, names, playlists = 0, set(), 0
    prefix = f"/live/{stream}/"
    try:
        with open(log) as f:
            for line in f:
                path = line.split(" ", 1)[0]
                if not path.startswith(prefix):
                    continue
                if path.endswith(".ts"):
                    segs += 1
                    names.add(path)
                elif path.endswith(".m3u8"):
                    playlists += 1
    except OSError:
        pass
    return segs, len(names), playlists


def summarise(recs, lo, hi, seg_ms, samples, t_lo, t_hi):
    """The figures of one run from the players' records of requests sent in
    [lo, hi) ms and the server's samples taken in [t_lo, t_hi]."""
    segs = [r for r in recs if r[0] == "S" and lo <= r[1] < hi]
    pls = [r for r in recs if r[0] == "P" and lo <= r[1] < hi]
    ok_segs = [r for r in segs if r[5] == 0]
    s = {
        "segments": len(segs),
        "segments_ok": len(ok_segs),
        "late_half": sum(1 for r in ok_segs if r[3] > seg_ms / 2),
        "late_full": sum(1 for r in ok_segs if r[3] > seg_ms),
        "seg_first_p50": B.percentile([r[2] for r in segs if r[2] >= 0], 50),
        "seg_first_p99": B.percentile([r[2] for r in segs if r[2] >= 0], 99),
        "seg_last_p50": B.percentile([r[3] for r in ok_segs], 50),
        "seg_last_p99": B.percentile([r[3] for r in ok_segs], 99),
        "playlists": len(pls),
        "pl_first_p50": B.percentile([r[2] for r in pls if r[2] >= 0], 50),
        "pl_first_p99": B.percentile([r[2] for r in pls if r[2] >= 0], 99),
        "timeouts": sum(1 for r in segs + pls if r[5] == 6),
        "errors": sum(1 for r in segs + pls if r[5] not in (0, 6)),
        "error_kinds": {},
    }
    names = ["none", "connect", "closed", "status", "framing", "body", "timeout"]
    for r in segs + pls:
        if r[5]:
            s["error_kinds"][names[r[5]]] = s["error_kinds"].get(names[r[5]], 0) + 1
    # What was delivered in the window: the bodies of requests that ended in it.
    s["delivered_bytes"] = sum(r[6] for r in recs if r[5] == 0 and lo <= r[1] + r[3] < hi)
    win = [x for x in samples if t_lo <= x["t"] <= t_hi]
    st = [x["status"] for x in win if x["status"]]

    def stat(key, f):
        vals = [x[key] for x in st if key in x]
        return f(vals) if vals else None

    s["samples"] = len(win)
    s["status_answered"] = len(st)
    s["threads_max"] = max((x["threads"] for x in win), default=None)
    s["processes_max"] = max((x["processes"] for x in win), default=None)
    s["pss_max"] = max((x["pss"] for x in win), default=None)
    s["rss_max"] = max((x["rss"] for x in win), default=None)
    s["busy_median"] = stat("BusyWorkers", B.median)
    s["busy_max"] = stat("BusyWorkers", max)
    s["writing_median"] = stat("ConnsAsyncWriting", B.median)
    s["writing_max"] = stat("ConnsAsyncWriting", max)
    s["conns_max"] = stat("ConnsTotal", max)
    return s


def timeline(recs, samples, t_start, step_s, end_s):
    """Every step_s seconds of a run (from the players' start): the children's
    open descriptors at the step's end (all together, the most of one child),
    and the errors and time-outs of the requests sent in it."""
    rows = []
    for lo in range(0, int(end_s), step_s):
        hi = lo + step_s
        sent = [r for r in recs if lo * 1000 <= r[1] < hi * 1000]
        at = [x for x in samples if x["t"] - t_start <= hi]
        last = at[-1] if at else {}
        rows.append({"from_s": lo, "to_s": hi, "requests": len(sent),
                     "errors": sum(1 for r in sent if r[5] not in (0, 6)),
                     "timeouts": sum(1 for r in sent if r[5] == 6),
                     "fds": last.get("fds"), "fds_most": last.get("fds_most")})
    return rows


def print_timeline(results):
    """A row per step of each run that has a timeline, the targets side by side."""
    runs = [s for s in results if s.get("timeline")]
    if not runs:
        return
    B.say("| seconds | " + " | ".join(f"{s['target']} ({s['viewers']}) descriptors all / most "
                                      f"of a child | errors / time-outs" for s in runs) + " |")
    B.say("|---|" + "---:|---:|" * len(runs))
    for i, row in enumerate(runs[0]["timeline"]):
        cells = []
        for s in runs:
            t = s["timeline"][i] if i < len(s["timeline"]) else {}
            cells.append(f"{fmt(t.get('fds'))} / {fmt(t.get('fds_most'))} | "
                         f"{t.get('errors', '-')} / {t.get('timeouts', '-')}")
        B.say(f"| {row['from_s']}–{row['to_s']} | " + " | ".join(cells) + " |")
    B.say("")
    B.say("descriptors: the server's children's open descriptors (/proc/PID/fd) sampled at "
          "the end of each step, all children together and the most of one; errors and "
          "time-outs of the requests sent in the step.")


def print_table(results, targets):
    """The table of a run's figures, a row per viewer count and target."""

    def order(t):
        return targets.index(t) if t in targets else len(targets)

    B.say("| viewers | target | segments | late > ½ | late > all | segment first byte p50 / p99 "
          "ms | playlist first byte p50 / p99 ms | errors | time-outs | idle closes | threads | "
          "busy workers median / max | write completion median / max | PSS MiB | CPU s per GB | "
          "origin requests per segment | load average |")
    B.say("|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for s in sorted(results, key=lambda s: (s["viewers"], order(s["target"]))):
        B.say(f"| {s['viewers']} | {s['target']} | {s['segments']} | {s['late_half']} | "
              f"{s['late_full']} | {fmt(s['seg_first_p50'], '.1f')} / "
              f"{fmt(s['seg_first_p99'], '.1f')} | {fmt(s['pl_first_p50'], '.1f')} / "
              f"{fmt(s['pl_first_p99'], '.1f')} | {s['errors']} | {s['timeouts']} | "
              f"{s['players']['retries']} | "
              f"{fmt(s['threads_max'])} | {fmt(s['busy_median'])} / {fmt(s['busy_max'])} | "
              f"{fmt(s['writing_median'])} / {fmt(s['writing_max'])} | "
              f"{fmt((s['pss_max'] or 0) / 2**20)} | {fmt(s['cpu_per_gb'], '.2f')} | "
              f"{fmt(s['origin_per_segment'], '.2f')} | {s['loadavg_before'][0]:.1f} → "
              f"{s['loadavg_after'][0]:.1f} |")
    B.say("")
    B.say("late: segments whose last byte came more than half / all of a segment duration after "
          "the request (of those read whole); busy workers and write completion from mod_status "
          "(BusyWorkers, ConnsAsyncWriting) once a second, '-' where the status page did not "
          "answer within 1.5 s; idle closes: requests that met the server's close of an idle "
          "keep-alive connection and were sent again on a new one (over the whole run); threads "
          "and PSS the most over the measured time; CPU: the "
          "server's user + system time per GB delivered to the players.")


def fmt(x, form=".0f", none="-"):
    if x is None or x != x:
        return none
    return format(x, form)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--module")
    ap.add_argument("--client", help="the compiled audience program")
    ap.add_argument("--compare-module", action="append", default=[],
                    help="another build of the module, with the settings of docs/sizing.md, as target "
                    "edge-b (then edge-c, ...); may be repeated")
    ap.add_argument("--viewers", default="100,500,1000",
                    help="player counts, one run of every target each (the full list: "
                    "100,500,1000,2000,3000,5000)")
    ap.add_argument("--targets", default="edge-debian,edge,static,nginx",
                    help="of edge-debian, edge, static, nginx (compared modules are added)")
    ap.add_argument("--seconds", type=float, default=20, help="measured time per run")
    ap.add_argument("--ramp", type=float, default=4, help="seconds over which players join")
    ap.add_argument("--segment-bytes", type=int, default=1 << 20)
    ap.add_argument("--segment-seconds", type=int, default=2)
    ap.add_argument("--rate", type=float, default=1 << 20,
                    help="each player's link in bytes/s (8 Mbit/s, binary megabits)")
    ap.add_argument("--rcvbuf", type=int, default=65536, help="the players' SO_RCVBUF")
    ap.add_argument("--sndbuf", type=int, default=131072,
                    help="the servers' send buffer (SendBufferSize, nginx sndbuf=); 0 for "
                    "the kernel's, which on loopback grows to hold a whole segment")
    ap.add_argument("--timeout", type=int, default=10, help="players' per-request time-out, s")
    ap.add_argument("--client-threads", type=int, default=0,
                    help="the players' epoll threads (default: the client CPUs less one)")
    ap.add_argument("--quick", action="store_true",
                    help="a smoke run under a minute: 50 viewers, 2 s ramp, 5 s measured")
    ap.add_argument("--long", action="store_true",
                    help="the long run: 1,000 viewers for 10 minutes, the edge beside the "
                    "static handler, with the children's descriptors and errors over time")
    ap.add_argument("--step", type=int, default=60,
                    help="seconds per row of the timeline of descriptors and errors")
    B.json_option(ap, "audience")
    ap.add_argument("--keep", action="store_true", help="keep the work folder")
    ap.add_argument("--table", metavar="JSON", help="print the table of an earlier run's JSON "
                    "and end")
    args = ap.parse_args()
    if args.table:
        with open(args.table) as f:
            saved = json.load(f)
        print_table(saved["results"], ["edge-debian", "edge", "static", "nginx"])
        print_timeline(saved["results"])
        return 0
    if not args.module or not args.client:
        raise SystemExit("--module and --client are needed")
    if args.quick:
        args.viewers, args.ramp, args.seconds = "50", 2, 5
    if args.long:
        args.viewers, args.seconds, args.targets = "1000", 600, "edge,static"
    viewers = [int(v) for v in args.viewers.split(",")]
    known = ("edge-debian", "edge", "static", "nginx")
    targets = [t for t in args.targets.split(",") if t]
    for t in targets:
        if t not in known:
            raise SystemExit(f"unknown target {t}; known: {', '.join(known)}")
    compared = []
    for i, other in enumerate(args.compare_module):
        name = "edge-" + "bcdefgh"[i]
        compared.append((name, other))
        targets.append(name)
    modules = {"edge": args.module, "edge-debian": args.module, **dict(compared)}

    server_cpus, client_cpus = B.cpu_sets("0-3")
    ccpus = B.cpu_list(client_cpus) if client_cpus else list(range(os.cpu_count() or 1))
    threads = args.client_threads or max(1, len(ccpus) - 1)
    if client_cpus:
        # The driver, the stream and the origin stay off the servers' CPUs.
        os.sched_setaffinity(0, ccpus)
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    if hard < max(viewers) + 1024:
        B.say(f"warning: the file limit {hard} is low for {max(viewers)} players")

    d = B.work_dir("edgebench-audience-")
    owww = os.path.join(d, "origin", "www")
    os.makedirs(os.path.join(owww, "live"))
    for p in (os.path.join(d, "origin"), owww, os.path.join(owww, "live")):
        os.chmod(p, 0o755)
    oport = B.free_port()
    olog = os.path.join(d, "origin", "access.log")
    oconf = apache_conf(os.path.join(d, "origin"), oport, owww,
                        {"StartServers": 4, "ServerLimit": 4, "ThreadsPerChild": 64,
                         "MaxRequestWorkers": 256, "MinSpareThreads": 64, "MaxSpareThreads": 256,
                         "KeepAlive": "On", "MaxKeepAliveRequests": 0, "KeepAliveTimeout": 30,
                         "EnableSendfile": "On"}, 0, log=olog)
    filler = os.urandom(args.segment_bytes)
    meta = B.run_meta(
        {t: p for t, p in modules.items() if t in targets},
        server_cpus=server_cpus, client_cpus=client_cpus, client_threads=threads,
        settings={"debian": DEBIAN, "readme": README, "sndbuf": args.sndbuf,
                  "rcvbuf": args.rcvbuf, "rate": args.rate, "segment_bytes": args.segment_bytes,
                  "segment_seconds": args.segment_seconds, "seconds": args.seconds,
                  "ramp": args.ramp, "timeout": args.timeout})
    per_run = args.ramp + args.seconds + 4
    B.say_meta(meta)
    B.say(f"servers on CPUs {server_cpus or 'any'}, players ({threads} threads), origin and "
          f"stream on CPUs {client_cpus or 'any'}; {args.segment_bytes} bytes every "
          f"{args.segment_seconds} s, players at {args.rate:.0f} B/s with SO_RCVBUF "
          f"{args.rcvbuf}, servers' send buffer {args.sndbuf or 'the kernel'}; "
          f"viewers {viewers}, targets {targets}; {args.ramp:g} s ramp + {args.seconds:g} s "
          f"measured: about {per_run * len(targets):.0f} s per viewer count (up to "
          f"{args.timeout} s more per target that stalls)")
    B.say("(the settings of docs/sizing.md: " + ", ".join(f"{k} {v}" for k, v in README.items()) + ")")

    results = []
    servers = []
    run_no = 0
    try:
        servers.append(B.start_apache(oconf, oport, client_cpus, os.path.join(d, "origin")))
        for vi, n in enumerate(viewers):
            order = targets[vi % len(targets):] + targets[:vi % len(targets)]
            for target in order:
                run_no += 1
                stream = f"s{run_no}"
                rdir = os.path.join(d, f"run{run_no}-{target}")
                os.makedirs(rdir)
                os.chmod(rdir, 0o755)
                port = B.free_port()
                if target == "nginx":
                    conf = nginx_conf(rdir, port, oport, len(B.cpu_list(server_cpus)) or 4,
                                      args.sndbuf)
                    status_port = None
                elif target == "static":
                    conf = apache_conf(rdir, port, owww, README, args.sndbuf)
                    status_port = port
                else:
                    www = B.mirror(rdir)
                    conf = apache_conf(rdir, port, www,
                                       DEBIAN if target == "edge-debian" else README,
                                       args.sndbuf, body=edge_body(www, oport),
                                       module=modules[target])
                    status_port = port
                load_before = os.getloadavg()
                live = Stream(os.path.join(owww, "live", stream), args.segment_bytes,
                              args.segment_seconds, filler)
                server = None
                try:
                    if target == "nginx":
                        server = B.start_nginx(conf, port, server_cpus, rdir)
                    else:
                        server = B.start_apache(conf, port, server_cpus, rdir)
                    sampler = Sampler(server, status_port)
                    out = os.path.join(rdir, "players.txt")
                    argv = B.pinned(client_cpus, [
                        args.client, "--port", str(port), "--path",
                        f"/live/{stream}/index.m3u8", "--players", str(n),
                        "--seconds", str(args.seconds), "--ramp-ms", str(args.ramp * 1000),
                        "--rate", str(args.rate), "--rcvbuf", str(args.rcvbuf),
                        "--timeout", str(args.timeout), "--threads", str(threads),
                        "--segment-bytes", str(args.segment_bytes), "--out", out])
                    t_start = time.monotonic()
                    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, text=True)
                    time.sleep(max(0.0, t_start + args.ramp - time.monotonic()))
                    cpu0 = server.cpu_seconds()
                    t_lo = time.monotonic()
                    time.sleep(max(0.0, t_start + args.ramp + args.seconds - time.monotonic()))
                    cpu1 = server.cpu_seconds()
                    t_hi = time.monotonic()
                    try:
                        text, _ = proc.communicate(timeout=args.timeout + 30)
                    except subprocess.TimeoutExpired:
                        proc.kill()
                        text, _ = proc.communicate()
                    sampler.stop()
                    if proc.returncode != 0:
                        raise RuntimeError(f"players failed ({proc.returncode})")
                    totals = json.loads(text.strip().splitlines()[-1])
                finally:
                    live.stop()
                    if server:
                        server.stop()
                segs, distinct, playlists = origin_counts(olog, stream)
                recs = read_records(out)
                s = summarise(recs, args.ramp * 1000, (args.ramp + args.seconds) * 1000,
                              args.segment_seconds * 1000, sampler.samples, t_lo, t_hi)
                gb = s["delivered_bytes"] / 1e9
                s.update({
                    "viewers": n, "target": target, "players": totals,
                    "cpu_seconds": cpu1 - cpu0,
                    "cpu_per_gb": (cpu1 - cpu0) / gb if gb else None,
                    "gbit_per_s": 8 * gb / (t_hi - t_lo),
                    "origin_segment_requests": segs, "origin_segments": distinct,
                    "origin_per_segment": (segs / distinct if distinct else None)
                    if target != "static" else None,
                    "origin_playlists_per_s": playlists / (args.ramp + args.seconds)
                    if target != "static" else None,
                    "loadavg_before": load_before, "loadavg_after": os.getloadavg(),
                    "timeline": timeline(recs, sampler.samples, t_start, args.step,
                                         args.ramp + args.seconds),
                    "fds_max": max((x["fds"] for x in sampler.samples), default=None),
                })
                results.append(s)
                B.say(f"{n:>5} {target:<12} segments {s['segments']:>6} late>half "
                      f"{s['late_half']:>5} late>all {s['late_full']:>5}  seg 1st byte p50/p99 "
                      f"{fmt(s['seg_first_p50'], '.1f')}/{fmt(s['seg_first_p99'], '.1f')} ms  "
                      f"playlist {fmt(s['pl_first_p50'], '.1f')}/{fmt(s['pl_first_p99'], '.1f')}"
                      f" ms  errors {s['errors']} time-outs {s['timeouts']}"
                      f"{' ' + str(s['error_kinds']) if s['error_kinds'] else ''}  threads "
                      f"{fmt(s['threads_max'])} busy {fmt(s['busy_median'])}/"
                      f"{fmt(s['busy_max'])} writing {fmt(s['writing_median'])}/"
                      f"{fmt(s['writing_max'])}  PSS {fmt((s['pss_max'] or 0) / 2**20)} MiB  "
                      f"CPU {fmt(s['cpu_per_gb'], '.2f')} s/GB  {s['gbit_per_s']:.2f} Gbit/s  "
                      f"origin {fmt(s['origin_per_segment'], '.2f')}/segment  load "
                      f"{load_before[0]:.1f}->{os.getloadavg()[0]:.1f}")
                if not args.keep and not os.environ.get("BENCH_KEEP"):
                    subprocess.run(["rm", "-rf", rdir, os.path.join(owww, "live", stream)])
    finally:
        B.clean_up(servers, d, args.keep)

    B.say("")
    B.say(f"load average {B.loadavg()} at the end")
    B.say("")
    print_table(results, targets)
    B.say("")
    print_timeline(results)
    B.save_figures("audience", meta, results, args.json)
    return 0


if __name__ == "__main__":
    sys.exit(main())
