"""The audience benchmark over TLS: the paced players of bench/audience
(bench/audience.c) reach each server through TLS, one TLS connection per
player, against the edge behind the HAProxy front of conf/orvane-front.cfg,
Apache's static handler behind the same front, Apache static and the edge
with mod_ssl, and nginx terminating TLS itself (proxy_cache with the lock),
one after the other in one run, each server (the front included) pinned to
the same CPUs with its send buffer capped; the front's CPU counts as the
server's.

The players speak plain HTTP to a TLS client of their own on the players'
CPUs (HAProxy in tcp mode, one TLS connection per player connection, its
buffers capped to the players' receive buffer so that a slow player stays
slow); see bench/README.md, "Viewers over TLS".

Run through bench/audience-tls, which installs and builds what is needed."""

import argparse
import json
import os
import resource
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib as B  # noqa: E402
import audience as A  # noqa: E402

KNOWN = ("front-edge", "front-static", "ssl-static", "ssl-edge", "nginx-tls")


def make_cert(d):
    """A self-signed certificate and key for 127.0.0.1 (the players do not
    verify it), as PEM files, and the two in one file for HAProxy."""
    crt, key, pem = (os.path.join(d, n) for n in ("server.crt", "server.key", "server.pem"))
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-keyout", key,
                    "-out", crt, "-subj", "/CN=127.0.0.1", "-addext",
                    "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True)
    with open(pem, "w") as f:
        f.write(open(crt).read() + open(key).read())
    for p in (crt, key, pem):
        os.chmod(p, 0o644)
    return crt, key, pem


def maxconn():
    """As many connections as two descriptors each within the hard limit:
    HAProxy refuses to start on more."""
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    return min(20000, (hard - 200) // 2)


def front_conf(d, port, backend_port, pem, sndbuf, threads):
    """The shipped front (conf/orvane-front.cfg) on port, for Apache's PROXY
    protocol listener on backend_port, its send buffer to the players capped
    as the servers' are."""
    with open(os.path.join(B.ROOT, "conf", "orvane-front.cfg")) as f:
        text = f.read()
    text = text.replace("bind :443 ssl crt /etc/haproxy/orvane-front.pem",
                        f"bind {B.HOST}:{port} ssl crt {pem}")
    text = text.replace("127.0.0.1:8880", f"{B.HOST}:{backend_port}")
    text = text.replace("    log stdout format raw local0\n", "")
    text = text.replace("    option httplog\n", "")
    text = text.replace("    maxconn 20000\n", f"    maxconn {maxconn()}\n")
    if os.getuid() != 0:
        text = text.replace("    user haproxy\n", "").replace("    group haproxy\n", "")
    tune = f"    nbthread {threads}\n" + (f"    tune.sndbuf.client {sndbuf}\n" if sndbuf else "")
    text = text.replace("global\n", "global\n" + tune, 1)
    if f"{B.HOST}:{port} ssl" not in text or f"{B.HOST}:{backend_port} send-proxy-v2" not in text:
        raise RuntimeError("conf/orvane-front.cfg changed its shape")
    path = os.path.join(d, "front.cfg")
    with open(path, "w") as f:
        f.write(text)
    return path


def client_conf(d, port, server_port, rcvbuf, threads):
    """The players' TLS client: HAProxy in tcp mode, a TLS connection to the
    server for each player's connection, buffers no larger than a player's."""
    path = os.path.join(d, "client.cfg")
    with open(path, "w") as f:
        f.write(f"""global
    maxconn {maxconn()}
    nbthread {threads}
    tune.bufsize 16384
    tune.sndbuf.client {rcvbuf}
    tune.rcvbuf.server {rcvbuf}
defaults
    mode tcp
    timeout connect 5s
    timeout client 60s
    timeout server 60s
listen players
    bind {B.HOST}:{port}
    server s {B.HOST}:{server_port} ssl verify none
""")
    return path


def start_haproxy(name, conf, port, cpus, d):
    check = subprocess.run(["haproxy", "-c", "-q", "-f", conf], capture_output=True, text=True)
    if check.returncode != 0:
        raise RuntimeError(f"{name}: haproxy refused its configuration: {check.stdout}{check.stderr}")
    return B.Server(name, B.pinned(cpus, ["haproxy", "-db", "-f", conf]),
                    os.path.join(d, f"{name}.log"), port)


class Pair:
    """Servers measured as one: their CPU summed, the first one's process
    sampled for threads and memory."""

    def __init__(self, servers):
        self.servers = servers
        self.proc = servers[0].proc

    def cpu_seconds(self):
        return sum(s.cpu_seconds() for s in self.servers)

    def front_seconds(self):
        """The front's part, 0 without one."""
        return sum(s.cpu_seconds() for s in self.servers[1:])

    def stop(self):
        for s in reversed(self.servers):
            s.stop()


def ssl_body(crt, key, status_port):
    """mod_ssl on the server's own port; mod_status stays plain on a port of
    its own for the sampler."""
    return f"""LoadModule socache_shmcb_module {B.APACHE_MODULES}/mod_socache_shmcb.so
LoadModule ssl_module {B.APACHE_MODULES}/mod_ssl.so
SSLEngine On
SSLCertificateFile {crt}
SSLCertificateKeyFile {key}
SSLSessionCache shmcb:ssl_scache(512000)
Listen {B.HOST}:{status_port}
<VirtualHost {B.HOST}:{status_port}>
    SSLEngine Off
</VirtualHost>
"""


def proxy_body(port):
    """The Apache side of the front (conf/orvane-front.conf) on port."""
    with open(os.path.join(B.ROOT, "conf", "orvane-front.conf")) as f:
        side = f.read().replace("127.0.0.1:8880", f"{B.HOST}:{port}")
    return f"""LoadModule remoteip_module {B.APACHE_MODULES}/mod_remoteip.so
{side}
"""


def nginx_tls(conf, port, crt, key):
    with open(conf) as f:
        text = f.read()
    old = f"listen {B.HOST}:{port}"
    if old not in text:
        raise RuntimeError("nginx configuration without its listen line")
    text = text.replace(old, f"ssl_certificate {crt};\n        ssl_certificate_key {key};\n"
                        f"        ssl_session_cache shared:tls:10m;\n        {old} ssl", 1)
    with open(conf, "w") as f:
        f.write(text)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--module")
    ap.add_argument("--client", help="the compiled audience program")
    ap.add_argument("--viewers", default="1000,3000")
    ap.add_argument("--targets", default=",".join(KNOWN), help="of " + ", ".join(KNOWN))
    ap.add_argument("--seconds", type=float, default=20)
    ap.add_argument("--ramp", type=float, default=4)
    ap.add_argument("--segment-bytes", type=int, default=1 << 20)
    ap.add_argument("--segment-seconds", type=int, default=2)
    ap.add_argument("--rate", type=float, default=1 << 20)
    ap.add_argument("--rcvbuf", type=int, default=65536)
    ap.add_argument("--sndbuf", type=int, default=131072)
    ap.add_argument("--timeout", type=int, default=10)
    ap.add_argument("--quick", action="store_true", help="50 viewers, 2 s ramp, 5 s measured")
    B.json_option(ap, "audience-tls")
    ap.add_argument("--keep", action="store_true")
    args = ap.parse_args()
    if args.quick:
        args.viewers, args.ramp, args.seconds = "50", 2, 5
    viewers = [int(v) for v in args.viewers.split(",")]
    targets = [t for t in args.targets.split(",") if t]
    for t in targets:
        if t not in KNOWN:
            raise SystemExit(f"unknown target {t}; known: {', '.join(KNOWN)}")

    server_cpus, client_cpus = B.cpu_sets("0-3")
    scpus = B.cpu_list(server_cpus) if server_cpus else list(range(os.cpu_count() or 1))
    ccpus = B.cpu_list(client_cpus) if client_cpus else list(range(os.cpu_count() or 1))
    # The players and their TLS client share the players' CPUs.
    threads = max(1, len(ccpus) // 2)
    if client_cpus:
        os.sched_setaffinity(0, ccpus)
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    d = B.work_dir("edgebench-audience-tls-")
    crt, key, pem = make_cert(d)
    owww = os.path.join(d, "origin", "www")
    os.makedirs(os.path.join(owww, "live"))
    for p in (os.path.join(d, "origin"), owww, os.path.join(owww, "live")):
        os.chmod(p, 0o755)
    oport = B.free_port()
    olog = os.path.join(d, "origin", "access.log")
    oconf = A.apache_conf(os.path.join(d, "origin"), oport, owww,
                          {"StartServers": 4, "ServerLimit": 4, "ThreadsPerChild": 64,
                           "MaxRequestWorkers": 256, "MinSpareThreads": 64,
                           "MaxSpareThreads": 256, "KeepAlive": "On", "MaxKeepAliveRequests": 0,
                           "KeepAliveTimeout": 30, "EnableSendfile": "On"}, 0, log=olog)
    filler = os.urandom(args.segment_bytes)
    meta = B.run_meta({"edge": args.module}, server_cpus=server_cpus, client_cpus=client_cpus,
                      client_threads=threads,
                      settings={"readme": A.README, "sndbuf": args.sndbuf, "rcvbuf": args.rcvbuf,
                                "rate": args.rate, "segment_bytes": args.segment_bytes,
                                "segment_seconds": args.segment_seconds,
                                "seconds": args.seconds, "ramp": args.ramp,
                                "timeout": args.timeout})
    B.say_meta(meta)
    B.say(f"servers and the front on CPUs {server_cpus or 'any'}, players and their TLS client "
          f"on {client_cpus or 'any'}; viewers {viewers}, targets {targets}")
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
                port, back, sport, cport = (B.free_port() for _ in range(4))
                edge = target.endswith("edge")
                www = B.mirror(rdir) if edge else owww
                body = A.edge_body(www, oport) if edge else ""
                module = args.module if edge else None
                status_port = sport
                if target == "nginx-tls":
                    conf = A.nginx_conf(rdir, port, oport, len(scpus), args.sndbuf)
                    nginx_tls(conf, port, crt, key)
                    status_port = None
                elif target.startswith("ssl-"):
                    conf = A.apache_conf(rdir, port, www, A.README, args.sndbuf,
                                         body=body + ssl_body(crt, key, sport), module=module)
                else:
                    # Apache's main port is the sampler's; the front's
                    # listener reads the PROXY header.
                    conf = A.apache_conf(rdir, sport, www, A.README, args.sndbuf,
                                         body=body + proxy_body(back), module=module)
                live = A.Stream(os.path.join(owww, "live", stream), args.segment_bytes,
                                args.segment_seconds, filler)
                server = None
                started = []
                try:
                    if target == "nginx-tls":
                        started.append(B.start_nginx(conf, port, server_cpus, rdir))
                    elif target.startswith("ssl-"):
                        started.append(B.start_apache(conf, port, server_cpus, rdir))
                    else:
                        started.append(B.start_apache(conf, sport, server_cpus, rdir))
                        started.append(start_haproxy("front", front_conf(
                            rdir, port, back, pem, args.sndbuf, len(scpus)), port,
                            server_cpus, rdir))
                    server = Pair(list(started))
                    tls_client = start_haproxy("client", client_conf(
                        rdir, cport, port, args.rcvbuf, threads), cport, client_cpus, rdir)
                    started.append(tls_client)
                    sampler = A.Sampler(server, status_port)
                    out = os.path.join(rdir, "players.txt")
                    argv = B.pinned(client_cpus, [
                        args.client, "--port", str(cport), "--path",
                        f"/live/{stream}/index.m3u8", "--players", str(n),
                        "--seconds", str(args.seconds), "--ramp-ms", str(args.ramp * 1000),
                        "--rate", str(args.rate), "--rcvbuf", str(args.rcvbuf),
                        "--timeout", str(args.timeout), "--threads", str(threads),
                        "--segment-bytes", str(args.segment_bytes), "--out", out])
                    t_start = time.monotonic()
                    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, text=True)
                    time.sleep(max(0.0, t_start + args.ramp - time.monotonic()))
                    cpu0, front0 = server.cpu_seconds(), server.front_seconds()
                    t_lo = time.monotonic()
                    time.sleep(max(0.0, t_start + args.ramp + args.seconds - time.monotonic()))
                    cpu1, front1 = server.cpu_seconds(), server.front_seconds()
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
                    for s in reversed(started):
                        s.stop()
                recs = A.read_records(out)
                s = A.summarise(recs, args.ramp * 1000, (args.ramp + args.seconds) * 1000,
                                args.segment_seconds * 1000, sampler.samples, t_lo, t_hi)
                gb = s["delivered_bytes"] / 1e9
                s.update({"viewers": n, "target": target, "players": totals,
                          "cpu_seconds": cpu1 - cpu0,
                          "cpu_per_gb": (cpu1 - cpu0) / gb if gb else None,
                          "front_cpu_per_gb": (front1 - front0) / gb if gb else None,
                          "gbit_per_s": 8 * gb / (t_hi - t_lo)})
                results.append(s)
                B.say(f"{n:>5} {target:<12} segments {s['segments']:>6} late>half "
                      f"{s['late_half']:>5} late>all {s['late_full']:>5}  playlist 1st byte "
                      f"p99 {A.fmt(s['pl_first_p99'], '.1f')} ms  errors {s['errors']} "
                      f"time-outs {s['timeouts']}  threads {A.fmt(s['threads_max'])} busy "
                      f"{A.fmt(s['busy_median'])}/{A.fmt(s['busy_max'])}  CPU "
                      f"{A.fmt(s['cpu_per_gb'], '.2f')} s/GB (front {A.fmt(s['front_cpu_per_gb'], '.2f')})  "
                      f"{s['gbit_per_s']:.2f} Gbit/s")
                if not args.keep and not os.environ.get("BENCH_KEEP"):
                    subprocess.run(["rm", "-rf", rdir, os.path.join(owww, "live", stream)])
    finally:
        B.clean_up(servers, d, args.keep)
    B.save_figures("audience-tls", meta, results, args.json)
    return 0


if __name__ == "__main__":
    sys.exit(main())
