"""A cold miss from a TLS origin against the same from a plain one: one
client asks for a new segment (64 MiB, then 1 MiB) through three edges of
the same module in the same run, each filling from the same loopback origin
through one HAProxy in front of it: in plain TCP, over TLS with session
tickets, and over TLS that offers no resumption (session reuse off).

Run through bench/misstls, which installs and builds what is needed."""

import argparse
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib as B  # noqa: E402


def certificates(d):
    """A CA and a certificate for localhost signed by it; HAProxy's file."""
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run = lambda argv: subprocess.run(argv, check=True, capture_output=True)  # noqa: E731
    p = lambda name: os.path.join(d, name)  # noqa: E731
    run(["openssl", "req", "-x509", *ec, "-keyout", p("ca.key"), "-out", p("ca.pem"), "-days", "2",
         "-subj", "/CN=bench CA", "-addext", "basicConstraints=critical,CA:TRUE",
         "-addext", "keyUsage=critical,keyCertSign"])
    run(["openssl", "req", "-new", *ec, "-keyout", p("origin.key"), "-out", p("origin.csr"),
         "-subj", "/CN=localhost"])
    with open(p("origin.ext"), "w") as f:
        f.write("subjectAltName=DNS:localhost\n")
    run(["openssl", "x509", "-req", "-in", p("origin.csr"), "-CA", p("ca.pem"), "-CAkey",
         p("ca.key"), "-CAcreateserial", "-days", "2", "-extfile", p("origin.ext"), "-out",
         p("origin.pem")])
    with open(p("front.pem"), "w") as f:
        f.write(open(p("origin.pem")).read() + open(p("origin.key")).read())
    return p("ca.pem"), p("front.pem")


def front_conf(d, crt, oport, plain, reuse, noreuse):
    path = os.path.join(d, "haproxy.cfg")
    with open(path, "w") as f:
        f.write(f"""global
    tune.ssl.cachesize 0
defaults
    mode tcp
    timeout connect 5s
    timeout client 60s
    timeout server 60s
frontend plain
    bind 127.0.0.1:{plain}
    default_backend origin
frontend reuse
    bind 127.0.0.1:{reuse} ssl crt {crt}
    default_backend origin
frontend noreuse
    bind 127.0.0.1:{noreuse} ssl crt {crt} no-tls-tickets
    default_backend origin
backend origin
    server origin 127.0.0.1:{oport}
""")
    return path


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--module", required=True)
    ap.add_argument("--client", required=True, help="the compiled herd program")
    ap.add_argument("--rounds", type=int, default=9)
    ap.add_argument("--sizes", default=f"{64 * 1024 * 1024},{1024 * 1024}")
    ap.add_argument("--keep", action="store_true", help="keep the work folder")
    B.json_option(ap, "misstls")
    args = ap.parse_args()
    server_cpus, client_cpus = B.cpu_sets("0-3")
    meta = B.run_meta({"module": args.module}, server_cpus=server_cpus, client_cpus=client_cpus,
                      settings=vars(args))
    B.say_meta(meta)

    d = B.work_dir("edgebench-misstls-")
    ca, crt = certificates(d)
    oport, plain, reuse, noreuse = (B.free_port() for _ in range(4))
    edges = []
    for name, port, tls in (("plain", plain, ""), ("tls", reuse, "on"),
                            ("tls-no-reuse", noreuse, "on")):
        odir = os.path.join(d, name)
        os.makedirs(odir)
        os.chmod(odir, 0o755)
        www = B.mirror(odir)
        body = B.module_conf(www, port)
        if tls:
            body = body.replace("orvaneHost 127.0.0.1", "orvaneHost localhost")
            body += f"orvaneOriginTls On\norvaneOriginCA {ca}\n"
        aport = B.free_port()
        edges.append((name, aport, odir,
                      B.apache_conf(odir, aport, args.module, www, processes=1, threads=64,
                                    body=body)))
    servers = []
    results = {}
    try:
        # The front plays the origin's part: it runs beside it, on the
        # clients' CPUs, and is the same for the three edges.
        fconf = front_conf(d, crt, oport, plain, reuse, noreuse)
        for name, port, odir, conf in edges:
            servers.append(B.start_apache(conf, port, server_cpus, odir))
        B.say(f"edges on CPUs {server_cpus or 'any'}, origin, front and client on CPUs "
              f"{client_cpus or 'any'}; {args.rounds} rounds per size")
        for size in (int(s) for s in args.sizes.split(",")):
            argv = B.pinned(client_cpus, [
                args.client, "--origin-port", str(oport), "--clients", "1", "--size", str(size),
                "--pieces", "1", "--pace-ms", "0", "--follow-ms", "0", "--rounds",
                str(args.rounds), "--timeout", "20",
                "--run", f"{os.path.basename(d).split('-')[-1]}{size}"] +
                [a for name, port, _, _ in edges for a in ("--target", f"{name}={port}:/live/")])
            # The front only connects to the origin when asked: it starts
            # before the herd program, which is the origin while it runs.
            front = B.Server("haproxy", B.pinned(client_cpus, ["haproxy", "-f", fconf, "-db"]),
                             os.path.join(d, "haproxy.log"), plain)
            try:
                per = {name: [] for name, _, _, _ in edges}
                for rec in B.herd_records(argv, os.path.join(d, f"misstls-{size}.jsonl")):
                    if "origin_direct" in rec:
                        continue
                    a = rec["clients"][0]
                    per[rec["target"]].append({"ttfb": a[4], "ttlb": a[5], "ok": a[1],
                                               "origin_requests": rec["origin_requests"]})
            finally:
                front.stop()
            med = {t: {k: B.median([s[k] for s in ss]) for k in ("ttfb", "ttlb")}
                   for t, ss in per.items() if ss}
            results[size] = {"rounds": per, "medians": med}
            B.say("")
            B.say(f"{size} bytes: median (lowest-highest) over {args.rounds} rounds, ms")
            B.say("| origin | first byte | last byte | last byte / plain | whole |")
            B.say("|---|---:|---:|---:|---:|")
            for t, ss in per.items():
                if not ss:
                    continue
                B.say(f"| {t} | {med[t]['ttfb']:.2f} ({min(s['ttfb'] for s in ss):.2f}-"
                      f"{max(s['ttfb'] for s in ss):.2f}) | {med[t]['ttlb']:.1f} "
                      f"({min(s['ttlb'] for s in ss):.1f}-{max(s['ttlb'] for s in ss):.1f}) | "
                      f"{med[t]['ttlb'] / med['plain']['ttlb']:.2f} | "
                      f"{sum(int(s['ok']) for s in ss)}/{len(ss)} |")
        B.save_figures("misstls", meta, results, args.json)
        return 0
    finally:
        B.clean_up(servers, d, args.keep)


if __name__ == "__main__":
    sys.exit(main())
