"""Benchmark driver: the service against nginx on loopback, measured in the same run.

Usage: bench.py PROXY_BINARY [--quick] [--floor=FLOOR_BINARY] [--sim=SIMULATOR_BINARY]
                [--only=labels|health|relay|mallocs] [--malloc-count=LIBRARY] [--requests=N]
"""
import http.client
import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

PROXY = sys.argv[1]
QUICK = "--quick" in sys.argv
FLOOR = next((a.split("=", 1)[1] for a in sys.argv if a.startswith("--floor=")), None)
SIM = next((a.split("=", 1)[1] for a in sys.argv if a.startswith("--sim=")), None)
ONLY = next((a.split("=", 1)[1] for a in sys.argv if a.startswith("--only=")), None)
MALLOC_COUNT = next((a.split("=", 1)[1] for a in sys.argv if a.startswith("--malloc-count=")),
                    None)
REQUESTS = int(next((a.split("=", 1)[1] for a in sys.argv if a.startswith("--requests=")), 10000))
SIM_PORT = 18090
DURATION = "3s" if QUICK else "5s"
ROUNDS = 2
SERVICE = "http://127.0.0.1:8900"
NGX_HEALTH = 18081   # return 200 of the same 16 bytes with the same four CORS headers
NGX_STATIC = 18082   # static files, the relay's target
NGX_PROXY = 18083    # nginx's own proxy_pass with an upstream keep-alive pool

NGINX_CONF = """
worker_processes 1;
daemon off;
pid {dir}/nginx.pid;
error_log {dir}/error.log crit;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  keepalive_requests 1000000;
  client_max_body_size 0;  # the large-label printer takes any body
  upstream static {{ server 127.0.0.1:{static}; keepalive 64; }}
  server {{
    listen 127.0.0.1:{health};
    location / {{
      add_header Access-Control-Allow-Origin "*" always;
      add_header Access-Control-Allow-Methods "GET, POST, PUT, DELETE, OPTIONS" always;
      add_header Access-Control-Allow-Headers "Content-Type, Authorization" always;
      add_header Access-Control-Expose-Headers "Location, Content-Type" always;
      default_type application/json;
      return 200 '{{"status":"ok"}}\n';
    }}
  }}
  server {{
    listen 127.0.0.1:{proxy};
    location / {{
      proxy_pass http://static;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
    }}
  }}
}}
"""

# The relay's target in a process of its own, so that the proxy_pass figure counts only the
# proxy, as the service's figure counts only the service.
NGINX_STATIC_CONF = """
worker_processes 1;
daemon off;
pid {dir}/nginx-static.pid;
error_log {dir}/error-static.log crit;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  keepalive_requests 1000000;
  server {{ listen 127.0.0.1:{static}; root {dir}/www; }}
}}
"""

CLK_TCK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pids):
    """User + system time of the processes so far (all their threads)."""
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])  # utime, stime
        except OSError:
            pass
    return total / CLK_TCK


def with_children(pid, timeout=5.0):
    """A process and its children (nginx's master and its worker, once forked)."""
    end = time.time() + timeout
    while True:
        try:
            with open(f"/proc/{pid}/task/{pid}/children") as f:
                kids = [int(x) for x in f.read().split()]
        except OSError:
            kids = []
        if kids or time.time() > end:
            return [pid] + kids
        time.sleep(0.01)


def wakeups(pid):
    """Context switches of every thread so far: each one is a wake-up of that thread."""
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def armed_timers(pid):
    """Kernel timers of the process armed right now (a timer that will wake it later)."""
    n = 0
    for fd in os.listdir(f"/proc/{pid}/fdinfo"):
        try:
            with open(f"/proc/{pid}/fdinfo/{fd}") as f:
                info = f.read()
        except OSError:
            continue
        if "clockid:" in info and "it_value: (0, 0)" not in info:
            n += 1
    return n


def wrk(url, conns, duration=DURATION, pids=(), script=None):
    threads = 1 if conns == 1 else 2
    cpu0 = cpu_seconds(pids)
    out = subprocess.run(
        ["wrk", f"-t{threads}", f"-c{conns}", f"-d{duration}", "--latency", url]
        + (["-s", script] if script else []),
        capture_output=True, text=True, check=True).stdout
    cpu = cpu_seconds(pids) - cpu0
    done = int(re.search(r"(\d+) requests in", out).group(1))
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    def pct(p):
        m = re.search(rf"\s{p}%\s+([\d.]+)(us|ms|s)", out)
        v, unit = float(m.group(1)), m.group(2)
        return v * {"us": 1, "ms": 1000, "s": 1e6}[unit]
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    sockerr = re.search(r"Socket errors: (.*)", out)
    return {"rps": rps, "p50": pct(50), "p99": pct(99),
            "cpu_us": cpu * 1e6 / done if done and pids else float("nan"),
            "non2xx": int(errors.group(1)) if errors else 0,
            "sockerr": sockerr.group(1) if sockerr else ""}


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def rss_kib(pid):
    return status_kib(pid, "VmRSS")


def wait_port(port, timeout=5.0):
    end = time.time() + timeout
    while time.time() < end:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            time.sleep(0.005)
    raise RuntimeError(f"port {port} never opened")


def get_health():
    s = socket.create_connection(("127.0.0.1", 8900))
    s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
    data = b""
    while b"\r\n\r\n" not in data or not data.endswith(b"\n}\n"[-2:]):
        chunk = s.recv(4096)
        if not chunk:
            break
        data += chunk
        if data.endswith(b'{"status":"ok"}\n'):
            break
    s.close()
    return data


def start_proxy():
    p = subprocess.Popen([PROXY], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_port(8900)
    return p


def label_job(size, port):
    """A /print job of about `size` bytes: a picture's hex lines inside a label."""
    head = "^XA^FO0,0^GFA,0,0,0,"
    row = "00FF3C7E81C3E7FF" * 8 + "\n"
    zpl = head + row * ((size - 100) // len(row)) + "^FS^XZ"
    return json.dumps({"ip": "127.0.0.1", "port": port, "zpl": zpl}).encode()


def post_job(body):
    """Seconds from the first byte of the job sent to its whole answer."""
    c = http.client.HTTPConnection("127.0.0.1", 8900, timeout=120)
    t0 = time.perf_counter()
    c.request("POST", "/print", body=body, headers={"Content-Type": "application/json"})
    r = c.getresponse()
    answer = r.read()
    t = time.perf_counter() - t0
    c.close()
    if r.status != 200:
        raise RuntimeError(f"/print answered {r.status}: {answer[:200]!r}")
    return t


def peak_kib(pid):
    return status_kib(pid, "VmHWM")


def labels(work):
    print("== labels: /print to a printer that accepts at once (nginx return 200)")
    proxy = start_proxy()
    try:
        for mb in (2, 10, 40):
            body = label_job(mb * 1000 * 1000, NGX_HEALTH)
            post_job(body)  # warm
            times = [post_job(body) for _ in range(2 if mb == 40 else 3)]
            t = med(times)
            print(f"{mb:>3} MB job ({len(body)} bytes): {t * 1000:8.1f} ms per job, "
                  f"{t * 1e9 / len(body):6.1f} ns per label byte (min {min(times) * 1000:.1f} ms)",
                  flush=True)
    finally:
        proxy.kill()
        proxy.wait()
    proxy = start_proxy()
    try:
        body = label_job(40 * 1000 * 1000, NGX_HEALTH)
        post_job(body)
        print(f"peak RSS of a fresh service after one 40 MB job: {peak_kib(proxy.pid)} KiB "
              f"({peak_kib(proxy.pid) * 1024 / len(body):.2f}x the label); "
              f"RSS after it {rss_kib(proxy.pid)} KiB", flush=True)
    finally:
        proxy.kill()
        proxy.wait()
    if not SIM:
        return
    sim = subprocess.Popen([SIM, "-port", str(SIM_PORT)], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
    proxy = start_proxy()
    try:
        wait_port(SIM_PORT)
        script = f"{work}/print.lua"
        with open(script, "w") as f:
            job = json.dumps({"ip": "127.0.0.1", "port": SIM_PORT,
                              "zpl": "^XA^FO50,50^A0N,50,50^FDHello^FS^XZ"})
            f.write('wrk.method = "POST"\n'
                    f'wrk.body = {json.dumps(job)}\n'
                    'wrk.headers["Content-Type"] = "application/json"\n')
        runs = [wrk(f"{SERVICE}/print", 50, pids=[proxy.pid], script=script)
                for _ in range(ROUNDS)]
        rps = med([r["rps"] for r in runs])
        cpu = med([r["cpu_us"] for r in runs])
        bad = sum(r["non2xx"] for r in runs)
        print(f"small label /print c=50 (printer simulator): {rps:.0f} r/s, cpu {cpu:.1f}us/req"
              + (f", {bad} non-2xx" if bad else ""), flush=True)
    finally:
        proxy.kill()
        proxy.wait()
        sim.terminate()
        sim.wait()


def startup_times(n, program=PROXY):
    times = []
    for _ in range(n):
        t0 = time.perf_counter()
        p = subprocess.Popen([program], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        while True:
            try:
                s = socket.create_connection(("127.0.0.1", 8900), timeout=1)
                break
            except OSError:
                pass
        s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
        s.recv(4096)
        times.append((time.perf_counter() - t0) * 1000)
        s.close()
        p.kill()
        p.wait()
    return times


def med(values):
    return statistics.median(values)


def compare(label, ours_url, ref_url, conns, ref_name, ours_pids, ref_pids):
    ours, ref = [], []
    for _ in range(ROUNDS):
        ours.append(wrk(ours_url, conns, pids=ours_pids))
        ref.append(wrk(ref_url, conns, pids=ref_pids))
    o_rps = med([r["rps"] for r in ours])
    r_rps = med([r["rps"] for r in ref])
    o50 = med([r["p50"] for r in ours])
    r50 = med([r["p50"] for r in ref])
    o99 = med([r["p99"] for r in ours])
    r99 = med([r["p99"] for r in ref])
    ocpu = med([r["cpu_us"] for r in ours])
    rcpu = med([r["cpu_us"] for r in ref])
    bad = sum(r["non2xx"] for r in ours + ref)
    print(f"{label:<28} c={conns:<5} service {o_rps:>9.0f} r/s p50 {o50:>7.0f}us p99 {o99:>7.0f}us "
          f"cpu {ocpu:>6.1f}us/req | {ref_name} {r_rps:>9.0f} r/s p50 {r50:>7.0f}us p99 {r99:>7.0f}us "
          f"cpu {rcpu:>6.1f}us/req | throughput {o_rps / r_rps:.2f}x, cpu/req {ocpu / rcpu:.2f}x"
          + (f" | non-2xx {bad}" if bad else ""), flush=True)
    return o_rps, r_rps, o50, r50


def health_rows(proxy, ngx_pids):
    print("== /health vs nginx return 200")
    for c in (1, 50, 1000):
        compare("/health", f"{SERVICE}/health", f"http://127.0.0.1:{NGX_HEALTH}/", c, "nginx",
                [proxy.pid], ngx_pids)


def relay_rows(proxy, ngx_pids):
    print("== relay: direct (nginx static) / nginx proxy_pass / service /proxy")
    for size in ("1k", "64k"):
        direct = f"http://127.0.0.1:{NGX_STATIC}/{size}"
        viangx = f"http://127.0.0.1:{NGX_PROXY}/{size}"
        ours = f"{SERVICE}/proxy?target={direct}"
        for c in (1, 50):
            before = rss_kib(proxy.pid)
            o, n, o50, n50 = compare(f"/proxy {size} vs nginx proxy", ours, viangx, c,
                                     "nginx-proxy", [proxy.pid], ngx_pids)
            after = rss_kib(proxy.pid)
            d = [wrk(direct, c) for _ in range(ROUNDS)]
            d_rps = med([x["rps"] for x in d])
            d50 = med([x["p50"] for x in d])
            print(f"{'':<28} direct {d_rps:>9.0f} r/s p50 {d50:>7.0f}us | service/direct {o / d_rps:.2f} | "
                  f"added p50 {o50 - d50:.0f}us | RSS {before} -> {after} KiB", flush=True)


def malloc_counts(proxy, work):
    """Allocations so far of a service started under the counting library."""
    path = f"{work}/mallocs"
    if os.path.exists(path):
        os.unlink(path)
    os.kill(proxy.pid, signal.SIGUSR2)
    end = time.time() + 5
    while not os.path.exists(path):
        if time.time() > end:
            raise RuntimeError("the counting library never answered")
        time.sleep(0.005)
    with open(path) as f:
        allocs, frees = (int(x) for x in f.read().split())
    return allocs, frees


def keep_alive_requests(path, n, conns=4):
    """n GETs of `path` over a few kept-alive connections, answers read whole and checked."""
    cs = [http.client.HTTPConnection("127.0.0.1", 8900, timeout=10) for _ in range(conns)]
    for i in range(n):
        c = cs[i % conns]
        c.request("GET", path)
        r = c.getresponse()
        r.read()
        if r.status != 200:
            raise RuntimeError(f"{path} answered {r.status}")
    for c in cs:
        c.close()


def mallocs(work):
    """Allocations per request of the service (all its threads), after a warm-up."""
    lib = MALLOC_COUNT or f"{work}/malloc_count.so"
    if not MALLOC_COUNT:
        here = os.path.dirname(os.path.abspath(__file__))
        subprocess.run(["cc", "-O2", "-shared", "-fPIC", "-o", lib,
                        f"{here}/malloc_count.c", "-ldl"], check=True)
    env = dict(os.environ, LD_PRELOAD=lib, MALLOC_COUNT_FILE=f"{work}/mallocs")
    proxy = subprocess.Popen([PROXY], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             env=env)
    try:
        wait_port(8900)
        print(f"== allocations per request ({REQUESTS} requests over 4 kept-alive connections, "
              "after a warm-up; malloc, calloc, realloc and the aligned forms, operator new "
              "included)")
        for label, path in (("/health", "/health"),
                            ("/proxy 1k", f"/proxy?target=http://127.0.0.1:{NGX_STATIC}/1k"),
                            ("/proxy 64k", f"/proxy?target=http://127.0.0.1:{NGX_STATIC}/64k")):
            keep_alive_requests(path, 2000)
            a0, f0 = malloc_counts(proxy, work)
            keep_alive_requests(path, REQUESTS)
            a1, f1 = malloc_counts(proxy, work)
            print(f"{label:<12} {(a1 - a0) / REQUESTS:8.2f} allocations per request, "
                  f"{(f1 - f0) / REQUESTS:8.2f} frees per request", flush=True)
    finally:
        proxy.kill()
        proxy.wait()


def main():
    work = tempfile.mkdtemp(prefix="qbench-")
    os.chmod(work, 0o755)  # nginx's workers run as another user
    os.makedirs(f"{work}/www")
    with open(f"{work}/www/1k", "wb") as f:
        f.write(b"a" * 1024)
    with open(f"{work}/www/64k", "wb") as f:
        f.write(b"b" * 65536)
    with open(f"{work}/nginx.conf", "w") as f:
        f.write(NGINX_CONF.format(dir=work, health=NGX_HEALTH, static=NGX_STATIC, proxy=NGX_PROXY))
    with open(f"{work}/nginx-static.conf", "w") as f:
        f.write(NGINX_STATIC_CONF.format(dir=work, static=NGX_STATIC))
    ngx = subprocess.Popen(["nginx", "-c", f"{work}/nginx.conf", "-p", work],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    ngx_static = subprocess.Popen(["nginx", "-c", f"{work}/nginx-static.conf", "-p", work],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    proxy = None
    try:
        wait_port(NGX_HEALTH)
        wait_port(NGX_STATIC)
        # nginx's CPU: master and worker of the instance measured (not the static target's).
        ngx_pids = with_children(ngx.pid)
        if ONLY == "labels":
            labels(work)
            return
        if ONLY == "mallocs":
            mallocs(work)
            return
        if ONLY == "relay":
            proxy = start_proxy()
            get_health()
            relay_rows(proxy, ngx_pids)
            return
        if ONLY == "health":
            proxy = start_proxy()
            get_health()
            health_rows(proxy, ngx_pids)
            return
        print("== start-up: exec to first /health answer, against a program that only listens")
        n = 10 if QUICK else 30
        t, f = [], []
        for _ in range(n):  # interleaved, so both see the same machine
            t += startup_times(1)
            if FLOOR:
                f += startup_times(1, FLOOR)
        line = f"service median {med(t):.2f} ms (min {min(t):.2f}, max {max(t):.2f})"
        if f:
            line += f" | floor median {med(f):.2f} ms | ratio {med(t) / med(f):.2f}x"
        print(line, flush=True)

        proxy = start_proxy()
        get_health()
        print("== memory")
        idle = rss_kib(proxy.pid)
        print(f"idle RSS {idle} KiB", flush=True)
        socks = []
        for _ in range(1000):
            s = socket.create_connection(("127.0.0.1", 8900))
            s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
            socks.append(s)
        for s in socks:
            s.recv(4096)
        held = rss_kib(proxy.pid)
        print(f"with 1000 idle keep-alive connections {held} KiB (+{held - idle} KiB)", flush=True)
        for s in socks:
            s.close()

        idle_s = 10 if QUICK else 60
        print(f"== idle: wake-ups of all threads over {idle_s} s with no connection open")
        time.sleep(1)  # the closes above settle first
        w0 = wakeups(proxy.pid)
        time.sleep(idle_s)
        w = wakeups(proxy.pid) - w0
        print(f"{w} wake-ups, {w / idle_s:.2f} per second; kernel timers armed "
              f"{armed_timers(proxy.pid)}; RSS {rss_kib(proxy.pid)} KiB", flush=True)

        health_rows(proxy, ngx_pids)

        relay_rows(proxy, ngx_pids)
        proxy.kill()
        proxy.wait()
        proxy = None
        labels(work)
    finally:
        if proxy:
            proxy.kill()
        for n in (ngx, ngx_static):
            n.terminate()
            n.wait()
        shutil.rmtree(work, ignore_errors=True)


main()
