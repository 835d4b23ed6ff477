"""What the benchmarks share: free loopback ports, a world-readable work
folder, the Apache (conf/standalone.conf.in) and nginx configurations,
starting and stopping the servers (optionally pinned to a CPU set), an
HTTP/1.1 reader that keeps the raw framing, small statistics, and the
figures written as JSON with what they were measured with. Loopback only;
every wait is bounded."""

import datetime
import hashlib
import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import tempfile
import time

APACHE_MODULES = "/usr/lib/apache2/modules"
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
STANDALONE = os.path.join(ROOT, "conf", "standalone.conf.in")
HOST = "127.0.0.1"


def say(*args):
    print(*args, flush=True)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


def work_dir(prefix):
    """A temporary folder the servers' www-data children can read."""
    d = tempfile.mkdtemp(prefix=prefix, dir="/tmp")
    os.chmod(d, 0o755)
    return d


def cpu_sets(default_server="0-1"):
    """Servers on one CPU set, the load generator on another, so that nginx
    and Apache get the same cores whatever their process and thread models,
    and the load generator has several times their CPU (wrk spends more per
    request than a good server does). On a small machine nothing is pinned.
    BENCH_SERVER_CPUS and BENCH_CLIENT_CPUS override the sets."""
    n = os.cpu_count() or 1
    if os.environ.get("BENCH_PIN", "1") == "0" or n < 8:
        return None, None
    server = os.environ.get("BENCH_SERVER_CPUS") or default_server
    client = os.environ.get("BENCH_CLIENT_CPUS") or f"4-{n - 1}"
    return server, client


def pinned(cpus, argv):
    return (["taskset", "-c", cpus] + argv) if cpus else argv


def fill_template(path, **values):
    """The template at path filled in, as the test harness and the scripts
    fill it: @NAME@ alone on a line stands for lines, dropped when empty;
    within a line for a word; lines opening with "##" are notes."""
    def value(name):
        if name not in values:
            raise KeyError(f"{path}: no value for @{name}@")
        return str(values[name]).rstrip("\n")

    out = []
    with open(path) as f:
        for line in f.read().splitlines():
            if line.startswith("##"):
                continue
            block = re.fullmatch(r"@([A-Z_]+)@", line)
            if block:
                if value(block.group(1)):
                    out.append(value(block.group(1)))
                continue
            out.append(re.sub(r"@([A-Z_]+)@", lambda m: value(m.group(1)), line))
    return "\n".join(out) + "\n"


def standalone_conf(d, port, docroot, *, load="", body=""):
    """d/httpd.conf: a stand-alone event-MPM server (conf/standalone.conf.in)
    on port, its children www-data, with the extra LoadModule lines load and
    the server-level lines body; returns its path."""
    os.makedirs(os.path.join(d, "run"), exist_ok=True)
    conf = fill_template(STANDALONE, ROOT=d, ADDRESS=HOST, PORT=port,
                         USER="User www-data\nGroup www-data", LOG_LEVEL="warn", MPM="event",
                         MODULES=APACHE_MODULES, LOAD=load, DOCROOT=docroot, GLOBAL=body,
                         LOCATION="", TAIL="")
    path = os.path.join(d, "httpd.conf")
    with open(path, "w") as f:
        f.write(conf)
    return path


def docroot_conf(docroot):
    """No .htaccess anywhere, the document root open to all."""
    return f"""<Directory />
    AllowOverride None
</Directory>
<Directory "{docroot}">
    Require all granted
</Directory>
"""


def apache_conf(d, port, module, docroot, *, processes, threads, body=""):
    """A self-contained event-MPM server: a fixed number of child processes,
    all started at once and never reaped while idle, keep-alive unlimited."""
    workers = processes * threads
    settings = f"""StartServers {processes}
ServerLimit {processes}
ThreadLimit {threads}
ThreadsPerChild {threads}
MaxRequestWorkers {workers}
MinSpareThreads {threads}
MaxSpareThreads {workers}
MaxConnectionsPerChild 0
KeepAlive On
KeepAliveTimeout 30
MaxKeepAliveRequests 0
Timeout 30
EnableSendfile On
"""
    return standalone_conf(d, port, docroot,
                           load=f"LoadModule orvane_module {os.path.abspath(module)}",
                           body=settings + docroot_conf(docroot) + body)


def compare_apaches(d, www, modules, *, processes, threads, body):
    """Configurations of one more Apache per other build of the module, the
    same settings, each in a folder of its own named for its target
    (module-b, module-c, ...): a list of (name, port, folder, configuration)."""
    out = []
    for i, other in enumerate(modules):
        name = "module-" + "bcdefgh"[i]
        odir = os.path.join(d, name)
        os.makedirs(odir)
        os.chmod(odir, 0o755)
        port = free_port()
        out.append((name, port, odir, apache_conf(odir, port, other, www, processes=processes,
                                                  threads=threads, body=body)))
    return out


def nginx_conf(d, *, workers, http_body, connections=4096, main=""):
    """nginx in d/nginx: main lines at the top level, http_body in http."""
    for sub in ("nginx", "nginx/logs", "nginx/tmp"):
        os.makedirs(os.path.join(d, sub), exist_ok=True)
    conf = f"""worker_processes {workers};
{main}user www-data;
pid {d}/nginx/nginx.pid;
error_log {d}/nginx/logs/error.log warn;
events {{
    worker_connections {connections};
}}
http {{
    access_log off;
    default_type application/octet-stream;
    client_body_temp_path {d}/nginx/tmp/body;
    proxy_temp_path {d}/nginx/tmp/proxy;
    fastcgi_temp_path {d}/nginx/tmp/fastcgi;
    uwsgi_temp_path {d}/nginx/tmp/uwsgi;
    scgi_temp_path {d}/nginx/tmp/scgi;
    keepalive_timeout 30s;
    keepalive_requests 1000000;
{http_body}
}}
"""
    path = os.path.join(d, "nginx.conf")
    with open(path, "w") as f:
        f.write(conf)
    return path


def mirror(d):
    """The document root of a fill benchmark, its /live folder writable by the
    server's children."""
    www = os.path.join(d, "www")
    os.makedirs(os.path.join(www, "live"))
    os.chmod(www, 0o755)
    os.chmod(os.path.join(www, "live"), 0o777)
    return www


def module_conf(www, origin_port):
    """The module's settings: /live served from the mirror at www and filled
    from the loopback origin."""
    return f"""orvaneEnabled On
orvaneHost 127.0.0.1
orvanePort {origin_port}
orvanePath "{www}"
orvaneTtl 2
orvaneTimeout 10
<Location "/live">
    SetHandler orvane-handler
</Location>
"""


def cache_server(d, port, origin_port, zone, lock):
    """An nginx server block caching the loopback origin, proxy_cache_lock on
    or off, its cache in a zone of its own."""
    return f"""    proxy_cache_path {d}/nginx/cache-{zone} levels=1:2 keys_zone={zone}:10m
                     max_size=2g inactive=10m use_temp_path=off;
    server {{
        listen {HOST}:{port};
        location / {{
            proxy_pass http://{HOST}:{origin_port};
            proxy_http_version 1.1;
            proxy_set_header Connection "";
            proxy_cache {zone};
            proxy_cache_key $uri;
            proxy_cache_valid 200 10m;
            proxy_cache_lock {lock};
            proxy_cache_lock_timeout 10s;
            proxy_cache_lock_age 10s;
            proxy_read_timeout 10s;
        }}
    }}
"""


class Server:
    """A server run in the foreground by this process, stopped by its pid."""

    def __init__(self, name, argv, log, port):
        self.name, self.port = name, port
        self.log = open(log, "ab")
        self.proc = subprocess.Popen(argv, stdout=self.log, stderr=self.log,
                                     stdin=subprocess.DEVNULL, start_new_session=True)
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"{name} exited at start, see {log}")
            try:
                socket.create_connection((HOST, port), timeout=0.5).close()
                return
            except OSError:
                time.sleep(0.05)
        self.stop()
        raise RuntimeError(f"{name} did not listen on {port}, see {log}")

    def cpu_seconds(self):
        """User plus system CPU time of every process of the server (its
        session: the parent and the children or workers it started)."""
        # utime and stime are fields 14 and 15 of proc(5), all threads included.
        ticks = sum(int(fields[11]) + int(fields[12])
                    for _, fields in session_processes(self.proc.pid))
        return ticks / os.sysconf("SC_CLK_TCK")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=5)
        self.log.close()


def clean_up(servers, d, keep):
    """Stops the servers, last started first, and removes the work folder
    unless it is to be kept (keep, or BENCH_KEEP set)."""
    for s in reversed(servers):
        s.stop()
    if not keep and not os.environ.get("BENCH_KEEP"):
        shutil.rmtree(d, ignore_errors=True)


def start_apache(conf, port, cpus, d):
    check = subprocess.run(["apache2", "-f", conf, "-t"], capture_output=True, text=True,
                           timeout=30)
    if check.returncode != 0:
        raise RuntimeError("apache configuration refused: " + check.stderr)
    return Server("apache", pinned(cpus, ["apache2", "-f", conf, "-DFOREGROUND"]),
                  os.path.join(d, "apache-stderr.log"), port)


def start_fill_servers(servers, d, cpus, apache, nginx, others):
    """Starts the module's Apache and nginx, each given as (configuration,
    port), and the comparison Apaches of compare_apaches, appending each to
    servers as it starts so that clean_up stops what did start."""
    servers.append(start_apache(apache[0], apache[1], cpus, d))
    servers.append(start_nginx(nginx[0], nginx[1], cpus, d))
    for _, port, odir, oconf in others:
        servers.append(start_apache(oconf, port, cpus, odir))


def start_nginx(conf, port, cpus, d):
    prefix = os.path.join(d, "nginx") + "/"
    base = ["nginx", "-p", prefix, "-e", prefix + "logs/error.log", "-c", conf]
    check = subprocess.run(base + ["-t"], capture_output=True, text=True, timeout=30)
    if check.returncode != 0:
        raise RuntimeError("nginx configuration refused: " + check.stderr)
    return Server("nginx", pinned(cpus, base + ["-g", "daemon off;"]),
                  os.path.join(d, "nginx-stderr.log"), port)


def herd_records(argv, raw_path):
    """Runs the herd program and yields its JSON lines, each also written to
    raw_path; raises if the program fails."""
    with open(raw_path, "w") as raw:
        proc = subprocess.Popen(argv, stdout=subprocess.PIPE, text=True)
        try:
            for line in proc.stdout:
                raw.write(line)
                yield json.loads(line)
            proc.wait(timeout=60)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
    if proc.returncode != 0:
        raise RuntimeError(f"herd program failed ({proc.returncode})")


class Reader:
    """Reads HTTP/1.1 responses from one connection, keeping the raw body
    framing so a test can look at the chunk headers."""

    def __init__(self, sock):
        self.sock, self.buf = sock, b""

    def _more(self):
        data = self.sock.recv(1 << 20)
        if not data:
            raise EOFError("connection closed")
        self.buf += data

    def line(self):
        while b"\r\n" not in self.buf:
            self._more()
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line

    def take(self, n):
        while len(self.buf) < n:
            self._more()
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def response(self):
        """Returns (status, headers dict lower-cased, body, raw body, chunk sizes)."""
        status = int(self.line().split(b" ")[1])
        headers = {}
        while True:
            line = self.line()
            if not line:
                break
            k, v = line.split(b":", 1)
            headers[k.strip().lower().decode()] = v.strip().decode()
        if headers.get("transfer-encoding", "").lower() == "chunked":
            body, raw, sizes = [], [], []
            while True:
                size_line = self.line()
                raw.append(size_line + b"\r\n")
                size = int(size_line.split(b";")[0], 16)
                sizes.append(size_line.decode())
                data = self.take(size)
                raw.append(data)
                crlf = self.take(2)
                raw.append(crlf)
                if crlf != b"\r\n":
                    raise ValueError("chunk not followed by CRLF")
                if size == 0:
                    break
                body.append(data)
            return status, headers, b"".join(body), b"".join(raw), sizes
        n = int(headers.get("content-length", "0"))
        body = self.take(n)
        return status, headers, body, body, None


def get_twice(port, path):
    """Two GETs one after the other on one connection: both must be answered."""
    with socket.create_connection((HOST, port), timeout=10) as s:
        r = Reader(s)
        out = []
        for _ in range(2):
            s.sendall(f"GET {path} HTTP/1.1\r\nHost: {HOST}\r\n\r\n".encode())
            out.append(r.response())
        return out


def run_meta(modules, sources=("src",), **settings):
    """What figures were measured with, for the JSON beside the printed
    table: the date, the commit and whether the sources (folders of the
    tree) differ from it, each module's (or program's) path and sha256 by
    name, the CPUs, the load average at the start and the settings given."""
    def git(*argv):
        return subprocess.run(["git", "-C", ROOT, *argv], capture_output=True,
                              text=True).stdout.strip()

    def sha256(path):
        with open(path, "rb") as f:
            return hashlib.sha256(f.read()).hexdigest()

    return {
        "date": datetime.datetime.now().isoformat(timespec="seconds"),
        "commit": git("rev-parse", "HEAD"),
        "src_modified": git("status", "--porcelain", "--", *sources) != "",
        "modules": {name: {"path": os.path.abspath(p), "sha256": sha256(p)}
                    for name, p in modules.items()},
        "cpus": os.cpu_count(), "loadavg_start": os.getloadavg(), **settings,
    }


def say_meta(meta):
    """The first lines of a run: the machine, the load, the commit and each
    module's hash."""
    say(f"machine: {meta['cpus']} CPUs, load average "
        f"{' '.join(f'{x:.2f}' for x in meta['loadavg_start'])} at start; commit "
        f"{meta['commit'][:12]}{' (src modified)' if meta['src_modified'] else ''}")
    for name, m in meta["modules"].items():
        say(f"  {name}: {m['path']} sha256 {m['sha256'][:16]}")


def compared(module, others):
    """The module and the other builds of --compare-module by their targets'
    names: module, module-b, module-c, ... (as compare_apaches names them)."""
    return {"module": module, **{"module-" + "bcdefgh"[i]: m for i, m in enumerate(others)}}


def server_run_meta(args, server_cpus, client_cpus):
    """run_meta of a server benchmark given server_options, said at once."""
    meta = run_meta(compared(args.module, args.compare_module), server_cpus=server_cpus,
                    client_cpus=client_cpus, settings=vars(args))
    say_meta(meta)
    return meta


def server_options(ap, name):
    """The options every server benchmark has: --compare-module, --keep, --json."""
    ap.add_argument("--compare-module", action="append", default=[],
                    help="another build of the module, served by an Apache of its own with the "
                    "same settings, as target module-b (then module-c, ...); may be repeated")
    ap.add_argument("--keep", action="store_true", help="keep the work folder")
    json_option(ap, name)


def json_option(ap, name):
    ap.add_argument("--json", help="where the figures go as JSON (default: "
                    f"{name}-DATE.json in the current folder)")


def save_figures(name, meta, results, path=None):
    """Writes {"meta": meta, "results": results} as JSON to path (default
    NAME-DATE.json in the current folder), with the load average at the end."""
    meta["loadavg_end"] = os.getloadavg()
    path = path or f"{name}-{datetime.datetime.now():%Y%m%d-%H%M%S}.json"
    with open(path, "w") as f:
        json.dump({"meta": meta, "results": results}, f, indent=1)
    say(f"figures as JSON: {os.path.abspath(path)}")
    return path


def loadavg():
    return " ".join(f"{x:.2f}" for x in os.getloadavg())


def median(xs):
    return statistics.median(xs) if xs else float("nan")


def cpu_times():
    """Per-CPU (busy, total) jiffies from /proc/stat."""
    out = {}
    with open("/proc/stat") as f:
        for line in f:
            if line.startswith("cpu") and line[3].isdigit():
                v = [int(x) for x in line.split()[1:8]]
                out[int(line.split()[0][3:])] = (sum(v) - v[3] - v[4], sum(v))
    return out


def cpu_list(text):
    cpus = []
    for part in (text or "").split(","):
        if "-" in part:
            a, b = part.split("-")
            cpus.extend(range(int(a), int(b) + 1))
        elif part:
            cpus.append(int(part))
    return cpus


def busy_percent(before, after, cpus):
    """Mean busy share of the given CPUs between two cpu_times() readings,
    counting every process on them (other users of the machine included)."""
    cpus = cpus or sorted(after)
    busy = sum(after[c][0] - before[c][0] for c in cpus)
    total = sum(after[c][1] - before[c][1] for c in cpus)
    return 100.0 * busy / total if total else 0.0



def status_auto(port, timeout=2.0):
    """mod_status's machine-readable page (/server-status?auto) as a dict of
    its numeric fields (BusyWorkers, IdleWorkers, ConnsTotal,
    ConnsAsyncWriting, ...); None when the server does not answer in time,
    as a server whose workers are all busy does not."""
    try:
        with socket.create_connection((HOST, port), timeout=timeout) as s:
            s.settimeout(timeout)
            s.sendall(f"GET /server-status?auto HTTP/1.1\r\nHost: {HOST}\r\n"
                      "Connection: close\r\n\r\n".encode())
            data = b""
            deadline = time.monotonic() + timeout
            while time.monotonic() < deadline:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
    except OSError:
        return None
    out = {}
    for line in data.decode("latin-1").splitlines():
        k, sep, v = line.partition(": ")
        if sep:
            try:
                out[k.strip()] = float(v)
            except ValueError:
                pass
    return out if "BusyWorkers" in out else None


def session_processes(session):
    """(pid, the fields of /proc/PID/stat after the command) of every process
    in a session; fields[0] is the state (field 3 of proc(5)), so the
    session, field 6, is fields[3]. A process gone meanwhile is left out."""
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[3]) == session:
            yield pid, fields


def session_stats(session):
    """(processes, threads, proportional set size, resident set size; both in
    bytes) of every process in a session, the server's parent and its
    children or workers. The PSS shares pages between the children; the RSS
    summed counts the shared ones once per child."""
    procs = threads = pss = rss = 0
    for pid, _ in session_processes(session):
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("Threads:"):
                        threads += int(line.split()[1])
                    elif line.startswith("VmRSS:"):
                        rss += int(line.split()[1]) * 1024
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        pss += int(line.split()[1]) * 1024
            procs += 1
        except (OSError, ValueError, IndexError):
            continue  # gone meanwhile
    return procs, threads, pss, rss


def child_descriptors(session):
    """(open descriptors of all the server's children together, the most of
    one child) in a session whose leader is the server's parent."""
    total = most = 0
    for pid, _ in session_processes(session):
        if int(pid) == session:
            continue
        try:
            n = len(os.listdir(f"/proc/{pid}/fd"))
        except OSError:
            continue  # gone meanwhile
        total += n
        most = max(most, n)
    return total, most


def percentile(xs, q):
    """The q-th percentile (0-100) of xs by the nearest rank; nan when empty."""
    if not xs:
        return float("nan")
    s = sorted(xs)
    k = max(0, min(len(s) - 1, int(round(q / 100.0 * len(s) + 0.5)) - 1))
    return s[k]
