"""Figures of the edge cluster of scripts/cluster (front balancer, edges,
shields, the demo origin, player hosts, each in its own network namespace):
origin requests per object under a herd, cached-segment throughput through
the front balancer with 1, 2 and 3 edges, and what players see when an edge
dies.

Run through bench/cluster, which installs and builds what is needed."""

import argparse
import datetime
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib as B  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CLUSTER = os.path.join(ROOT, "scripts", "cluster")
FRONT = "198.18.0.3"
SHIELD_HOSTS = re.compile(r"^198\.18\.0\.1[0-9] ")
BIG = "/vod/bench_1m.ts"
OBJECTS = {"segment": "/vod/seg_000.ts", "1m": BIG}
CPU_CGROUP = "/sys/fs/cgroup/cpu"


def say(*args):
    print(*args, file=sys.stderr, flush=True)


class Cluster:
    def __init__(self, state, module, edges, shields, players):
        self.state = state
        self.env = dict(os.environ, ORVANE_CLUSTER_NAME="orvbench", ORVANE_CLUSTER_STATE=state,
                        ORVANE_CLUSTER_EDGES=str(edges), ORVANE_CLUSTER_SHIELDS=str(shields),
                        ORVANE_CLUSTER_PLAYERS=str(players), ORVANE_CLUSTER_DELAY="0",
                        ORVANE_MODULE=module)
        self.players = [f"player{i}" for i in range(1, players + 1)]
        self.groups = []

    def run(self, *args, timeout=120, check=True):
        done = subprocess.run([CLUSTER, *args], env=self.env, timeout=timeout,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if check and done.returncode != 0:
            say(done.stdout[-2000:], done.stderr[-2000:])
            raise SystemExit(f"scripts/cluster {' '.join(args)}: exit status {done.returncode}")
        return done

    def on(self, host, argv, timeout=120):
        return self.run("exec", host, *argv, timeout=timeout, check=False)

    def spawn(self, host, argv, **kw):
        return subprocess.Popen([CLUSTER, "exec", host, *argv], env=self.env, text=True, **kw)

    def pids(self, host):
        out = subprocess.run(["ip", "netns", "pids", f"orvbench-{host}"], capture_output=True, text=True)
        return out.stdout.split()

    def pin(self, host, cpus):
        for pid in self.pids(host):
            subprocess.run(["taskset", "-a", "-p", "-c", cpus, pid], capture_output=True)

    def limit(self, host, share):
        """At most share of one CPU for host's processes (and the children
        they fork later), through a CPU cgroup of its own."""
        group = os.path.join(CPU_CGROUP, f"orvbench-{host}")
        os.makedirs(group, exist_ok=True)
        self.groups.append(group)
        with open(os.path.join(group, "cpu.cfs_period_us"), "w") as f:
            f.write("100000")
        with open(os.path.join(group, "cpu.cfs_quota_us"), "w") as f:
            f.write(str(int(share * 100000)))
        for pid in self.pids(host):
            with open(os.path.join(group, "cgroup.procs"), "w") as f:
                f.write(pid)

    def unlimit(self):
        for group in self.groups:
            try:
                os.rmdir(group)
            except OSError as e:
                say(f"cannot remove {group}: {e}")

    def log(self, *parts):
        with open(os.path.join(self.state, *parts), errors="replace") as f:
            return f.read().splitlines()

    def server_status(self, name):
        out = self.on("front", ["curl", "-s", "http://127.0.0.1:8404/stats;csv"], timeout=10).stdout
        for line in out.splitlines():
            f = line.split(",")
            if len(f) > 17 and f[0] == "edges" and f[1] == name:
                return f[17]
        return None


def cpu_times():
    times = {}
    with open("/proc/stat") as f:
        for line in f:
            if line.startswith("cpu") and line[3].isdigit():
                p = line.split()
                v = [int(x) for x in p[1:]]
                times[int(p[0][3:])] = (sum(v) - v[3] - v[4], sum(v))
    return times


def cpu_list(text):
    cpus = []
    for part in text.split(","):
        a, _, b = part.partition("-")
        cpus += range(int(a), int(b or a) + 1)
    return cpus


def busy(before, after, cpus):
    work = sum(after[c][0] - before[c][0] for c in cpus)
    total = sum(after[c][1] - before[c][1] for c in cpus)
    return 100.0 * work / total if total else 0.0


def curl_herd(cl, url, per_host):
    """per_host clients on every player host ask for url at once; returns the statuses."""
    procs = []
    for host in cl.players:
        argv = ["curl", "-s", "-Z", "--parallel-immediate", "--parallel-max", str(per_host),
                "--max-time", "30", "-w", "%{http_code}\\n"]
        for _ in range(per_host):
            argv += [f"http://{FRONT}{url}", "-o", "/dev/null"]
        procs.append(cl.spawn(host, argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL))
    codes = []
    for p in procs:
        out, _ = p.communicate(timeout=60)
        codes += out.split()
    return codes


def count_requests(lines, path, who=None):
    needle = f'"GET {path} HTTP'
    return sum(1 for line in lines if needle in line and (who is None or who.match(line)))


def herd(cl, args):
    www = os.path.join(cl.state, "origin", "www")
    with open(os.path.join(www, "vod", "index.m3u8")) as f:
        objects = ["/vod/" + line.strip() for line in f if line.strip().endswith(".ts")]
    # New live segments, each asked for as soon as the origin lists it.
    playlist = os.path.join(www, "live", "index.m3u8")
    seen = None
    results = []
    for url in objects:
        results.append((url, curl_herd(cl, url, args.herd_clients)))
    for _ in range(args.live_objects):
        deadline = time.time() + 10
        while time.time() < deadline:
            with open(playlist) as f:
                last = [line.strip() for line in f if line.strip().endswith(".ts")][-1]
            if seen is not None and last != seen:
                break
            if seen is None:
                seen = last
            time.sleep(0.05)
        seen = last
        url = "/live/" + last
        results.append((url, curl_herd(cl, url, args.herd_clients)))
    time.sleep(1)
    origin = cl.log("origin", "access.log")
    shields = [cl.log(f"shield{i}", "access.log") for i in range(1, args.shields + 1)]
    rows = []
    for url, codes in results:
        rows.append({
            "url": url,
            "clients": len(codes),
            "ok": sum(1 for c in codes if c == "200"),
            "origin": count_requests(origin, url, SHIELD_HOSTS),
            "shields": [count_requests(s, url) for s in shields],
        })
    return rows


def wrk(cl, host, cpus, url, seconds, connections, threads):
    argv = ["taskset", "-c", cpus, "wrk", "-t", str(threads), "-c", str(connections), "-d", f"{seconds}s",
            "--timeout", "10s", f"http://{FRONT}{url}"]
    out = cl.on(host, argv, timeout=seconds + 30).stdout
    rps = re.search(r"Requests/sec:\s+([\d.]+)", out)
    errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    return {
        "rps": float(rps.group(1)) if rps else 0.0,
        "errors": (sum(int(x) for x in errors.groups()) if errors else 0) + (int(non2xx.group(1)) if non2xx else 0),
        "raw": out,
    }


def throughput(cl, args, url):
    edge_cpus = args.edge_cpus.split("/")
    for i, cpus in enumerate(edge_cpus, start=1):
        cl.pin(f"edge{i}", cpus)
        if args.edge_quota:
            cl.limit(f"edge{i}", args.edge_quota)
    cl.pin("front", args.front_cpus)
    # The object in every edge's mirror, filled through the shields.
    for i in range(1, args.edges + 1):
        cl.on("player1", ["curl", "-sf", "-o", "/dev/null", f"http://198.18.0.{50 + i}{url}"])
    size = os.path.getsize(os.path.join(cl.state, "origin", "www") + url)
    runs = []
    for r in range(args.rounds):
        order = [1, 2, 3][r % 3:] + [1, 2, 3][:r % 3]
        got = {}
        for n in order:
            cl.run("front", str(n))
            # The reloaded front's new worker: on the front's CPUs.
            cl.pin("front", args.front_cpus)
            wrk(cl, "player1", args.wrk_cpus, url, 1, args.connections, args.wrk_threads)
            before = cpu_times()
            res = wrk(cl, "player1", args.wrk_cpus, url, args.seconds, args.connections, args.wrk_threads)
            after = cpu_times()
            res["edges_busy"] = [round(busy(before, after, cpu_list(c))) for c in edge_cpus[:n]]
            res["front_busy"] = round(busy(before, after, cpu_list(args.front_cpus)))
            res["wrk_busy"] = round(busy(before, after, cpu_list(args.wrk_cpus)))
            got[n] = res
            say(f"{url}, round {r + 1}, {n} edge(s): {res['rps']:.0f} req/s, {res['rps'] * size * 8 / 1e9:.2f} Gbit/s, "
                f"errors {res['errors']}, edges busy {res['edges_busy']} %, front {res['front_busy']} %, "
                f"wrk {res['wrk_busy']} %")
        runs.append(got)
    cl.run("front", str(args.edges))
    return runs, size


def haproxy_time(line):
    m = re.search(r"\[(\d+/\w+/\d+:\d+:\d+:\d+\.\d+)\] \S+ (\S+) (-?\d+)/(-?\d+)/(-?\d+)/(-?\d+)/(\+?-?\d+) (-?\d+) \S+ \S+ \S+ (\S{4})",
                  line)
    if not m:
        return None
    start = datetime.datetime.strptime(m.group(1), "%d/%b/%Y:%H:%M:%S.%f").timestamp()
    total = int(m.group(7).lstrip("+"))
    return start + max(total, 0) / 1000.0, m.group(2), int(m.group(8)), m.group(9)


def death(cl, args):
    rounds = []
    log = os.path.join(cl.state, "front", "haproxy.log")
    for r in range(args.rounds):
        victim = f"edge{r % args.edges + 1}"
        mark = os.path.getsize(log)
        players = [cl.spawn(cl.players[i % len(cl.players)],
                            ["timeout", "60", "ffmpeg", "-nostdin", "-v", "error", "-y", "-i",
                             f"http://{FRONT}/live/index.m3u8", "-t", str(args.death_seconds), "-c", "copy",
                             "-f", "mpegts", "/dev/null"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                   for i in range(args.death_players)]
        load = {}
        t = threading.Thread(target=lambda: load.update(
            wrk(cl, "player1", args.wrk_cpus, "/vod/seg_000.ts", args.death_seconds, 32, 4)))
        t.start()
        time.sleep(args.death_seconds / 3)
        killed = time.time()
        cl.run("kill", victim)
        down = None
        while time.time() < killed + 10:
            if cl.server_status(victim) == "DOWN":
                down = time.time() - killed
                break
            time.sleep(0.05)
        t.join()
        codes = []
        for p in players:
            _, err = p.communicate(timeout=90)
            codes.append((p.returncode, err.strip()[:200]))
        with open(log, errors="replace") as f:
            f.seek(mark)
            lines = f.read().splitlines()
        failed = []
        for line in lines:
            parsed = haproxy_time(line)
            if not parsed or " players " not in line:
                continue
            end, server, status, flags = parsed
            # A failure that the player sees: an error status, or an answer
            # cut short by the server side. Requests that the client itself
            # ended ("C" flags: wrk closing its connections at the end of a
            # run) are not failures.
            if flags[0] == "C":
                continue
            if not 200 <= status < 400 or flags[0] != "-":
                failed.append((end - killed, server, status, flags))
        rounds.append({
            "victim": victim,
            "down_s": down,
            "failed": len(failed),
            "last_failed_s": max((f[0] for f in failed), default=None),
            "failed_detail": failed[:10],
            "requests": sum(1 for line in lines if " players " in line),
            "wrk_errors": load.get("errors"),
            "players_ok": sum(1 for c, _ in codes if c == 0),
            "players": len(codes),
            "player_errors": [e for c, e in codes if c != 0],
        })
        say(f"death round {r + 1}: {rounds[-1]}")
        cl.run("restart", victim)
        deadline = time.time() + 20
        while cl.server_status(victim) != "UP" and time.time() < deadline:
            time.sleep(0.2)
    return rounds


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--module", required=True)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--edges", type=int, default=3)
    ap.add_argument("--shields", type=int, default=2)
    ap.add_argument("--players", type=int, default=4, help="player hosts")
    ap.add_argument("--herd-clients", type=int, default=50, help="clients per player host in a herd")
    ap.add_argument("--live-objects", type=int, default=5)
    ap.add_argument("--seconds", type=int, default=5, help="wrk run per edge count and round")
    ap.add_argument("--connections", type=int, default=64)
    ap.add_argument("--wrk-threads", type=int, default=4)
    ap.add_argument("--edge-cpus", default="0/1/2", help="CPU list of each edge, /-separated")
    ap.add_argument("--edge-quota", type=float, default=0.4,
                    help="share of one CPU each edge may use (0: no quota), so that the edges, not the "
                         "front balancer or wrk, are what the throughput figure measures")
    ap.add_argument("--object", choices=sorted(OBJECTS), default="segment",
                    help="segment: the stream's own; 1m: a 1 MiB one")
    ap.add_argument("--front-cpus", default="3-10")
    ap.add_argument("--wrk-cpus", default="11-14")
    ap.add_argument("--death-seconds", type=int, default=15)
    ap.add_argument("--death-players", type=int, default=6)
    ap.add_argument("--keep", action="store_true")
    B.json_option(ap, "cluster")
    args = ap.parse_args()
    if args.edges != 3:
        ap.error("the throughput figure compares 1, 2 and 3 edges: --edges 3")

    work = tempfile.mkdtemp(prefix="edgebench-cluster-", dir="/tmp")
    os.chmod(work, 0o755)
    cl = Cluster(os.path.join(work, "state"), args.module, args.edges, args.shields, args.players)
    meta = B.run_meta({"module": args.module}, settings=vars(args))
    B.say_meta(meta)
    try:
        started = time.time()
        cl.run("up", timeout=300)
        say(f"cluster up in {time.time() - started:.0f} s")
        with open(os.path.join(cl.state, "origin", "www") + BIG, "wb") as f:
            f.write(os.urandom(1 << 20))

        rows = herd(cl, args)
        objects = len(rows)
        origin = sum(r["origin"] for r in rows)
        print("\n## Origin requests per object under a herd\n")
        print(f"{args.herd_clients * args.players} clients at once per object "
              f"({args.herd_clients} on each of {args.players} player hosts), {args.edges} edges, {args.shields} shields\n")
        print("| object | clients | 200 | origin requests | requests at each shield |")
        print("|---|---:|---:|---:|---|")
        for r in rows:
            print(f"| {r['url']} | {r['clients']} | {r['ok']} | {r['origin']} | {' / '.join(map(str, r['shields']))} |")
        print(f"\norigin requests per object: **{origin / objects:.2f}** ({origin} for {objects} objects); "
              f"most requests at one shield for one object: {max(max(r['shields']) for r in rows)} (limit {args.edges})")

        url = OBJECTS[args.object]
        runs, size = throughput(cl, args, url)
        quota = f"at most {args.edge_quota} of a CPU each" if args.edge_quota else "no CPU quota"
        print(f"\n## Cached-segment throughput through the front balancer: {url}, {size} bytes, "
              f"wrk -c {args.connections}, edges on CPUs {args.edge_cpus} ({quota}), front on "
              f"{args.front_cpus}, wrk on {args.wrk_cpus}\n")
        print("| edges | req/s (median) | Gbit/s | ratio to 1 edge (median) | per round | errors | "
              "edges' CPUs busy % | front's CPUs busy % | wrk's CPUs busy % |")
        print("|---:|---:|---:|---:|---|---:|---|---:|---:|")
        for n in (1, 2, 3):
            rps = statistics.median(run[n]["rps"] for run in runs)
            ratios = [run[n]["rps"] / run[1]["rps"] if run[1]["rps"] else 0 for run in runs]
            last = runs[-1][n]
            print(f"| {n} | {rps:.0f} | {rps * size * 8 / 1e9:.2f} | {statistics.median(ratios):.2f} "
                  f"({statistics.median(ratios) / n:.2f} of linear) | {', '.join(f'{x:.2f}' for x in ratios)} | "
                  f"{sum(run[n]['errors'] for run in runs)} | {last['edges_busy']} | {last['front_busy']} | "
                  f"{last['wrk_busy']} |")

        deaths = death(cl, args)
        print("\n## An edge dies (SIGKILL) under load\n")
        print(f"{args.death_players} ffmpeg live players and wrk (32 connections, a cached segment) through the front "
              f"for {args.death_seconds} s; the edge is killed a third of the way in.\n")
        print("| killed | marked down after s | requests through the front | failed requests | last failed request after the kill, s | wrk errors | players exit 0 |")
        print("|---|---:|---:|---:|---:|---:|---:|")
        for d in deaths:
            last = "-" if d["last_failed_s"] is None else f"{d['last_failed_s']:.2f}"
            down = "-" if d["down_s"] is None else f"{d['down_s']:.2f}"
            print(f"| {d['victim']} | {down} | {d['requests']} | {d['failed']} | {last} | {d['wrk_errors']} | "
                  f"{d['players_ok']}/{d['players']} |")
        for d in deaths:
            for f in d["failed_detail"]:
                print(f"- {d['victim']}: {f[0]:+.3f} s, {f[1]}, status {f[2]}, flags {f[3]}")
            for e in d["player_errors"]:
                print(f"- {d['victim']}: player: {e}")
        B.save_figures("cluster", meta, {"herd": rows, "throughput": {
            "url": url, "bytes": size, "rounds": runs}, "deaths": deaths}, args.json)
    finally:
        cl.run("down", check=False)
        cl.unlimit()
        if args.keep:
            say(f"kept {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
