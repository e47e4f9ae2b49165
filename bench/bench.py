"""Benchmark driver: the service against nginx on loopback, measured in the same run.

Usage: bench.py PROXY_BINARY [--quick]
"""
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

PROXY = sys.argv[1]
QUICK = "--quick" in sys.argv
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
  server {{ listen 127.0.0.1:{static}; root {dir}/www; }}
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


def wrk(url, conns, duration=DURATION):
    threads = 1 if conns == 1 else 2
    out = subprocess.run(
        ["wrk", f"-t{threads}", f"-c{conns}", f"-d{duration}", "--latency", url],
        capture_output=True, text=True, check=True).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    def pct(p):
        m = re.search(rf"\s{p}%\s+([\d.]+)(us|ms|s)", out)
        v, unit = float(m.group(1)), m.group(2)
        return v * {"us": 1, "ms": 1000, "s": 1e6}[unit]
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    sockerr = re.search(r"Socket errors: (.*)", out)
    return {"rps": rps, "p50": pct(50), "p99": pct(99),
            "non2xx": int(errors.group(1)) if errors else 0,
            "sockerr": sockerr.group(1) if sockerr else ""}


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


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


def startup_times(n):
    times = []
    for _ in range(n):
        t0 = time.perf_counter()
        p = subprocess.Popen([PROXY], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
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


def compare(label, ours_url, ref_url, conns, ref_name):
    ours, ref = [], []
    for _ in range(ROUNDS):
        ours.append(wrk(ours_url, conns))
        ref.append(wrk(ref_url, conns))
    o_rps = med([r["rps"] for r in ours])
    r_rps = med([r["rps"] for r in ref])
    o50 = med([r["p50"] for r in ours])
    r50 = med([r["p50"] for r in ref])
    o99 = med([r["p99"] for r in ours])
    r99 = med([r["p99"] for r in ref])
    bad = sum(r["non2xx"] for r in ours + ref)
    print(f"{label:<28} c={conns:<5} service {o_rps:>9.0f} r/s p50 {o50:>7.0f}us p99 {o99:>7.0f}us | "
          f"{ref_name} {r_rps:>9.0f} r/s p50 {r50:>7.0f}us p99 {r99:>7.0f}us | ratio {o_rps / r_rps:.2f}"
          + (f" | non-2xx {bad}" if bad else ""), flush=True)
    return o_rps, r_rps, o50, r50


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
    ngx = subprocess.Popen(["nginx", "-c", f"{work}/nginx.conf", "-p", work],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    proxy = None
    try:
        wait_port(NGX_HEALTH)
        wait_port(NGX_STATIC)
        print("== start-up: exec to first /health answer")
        t = startup_times(10 if QUICK else 30)
        print(f"median {med(t):.2f} ms, min {min(t):.2f} ms, max {max(t):.2f} ms", flush=True)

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

        print("== /health vs nginx return 200")
        for c in (1, 50, 1000):
            compare("/health", f"{SERVICE}/health", f"http://127.0.0.1:{NGX_HEALTH}/", c, "nginx")

        print("== relay: direct (nginx static) / nginx proxy_pass / service /proxy")
        for size in ("1k", "64k"):
            direct = f"http://127.0.0.1:{NGX_STATIC}/{size}"
            viangx = f"http://127.0.0.1:{NGX_PROXY}/{size}"
            ours = f"{SERVICE}/proxy?target={direct}"
            for c in (1, 50):
                before = rss_kib(proxy.pid)
                o, n, o50, n50 = compare(f"/proxy {size} vs nginx proxy", ours, viangx, c, "nginx-proxy")
                after = rss_kib(proxy.pid)
                d = [wrk(direct, c) for _ in range(ROUNDS)]
                d_rps = med([x["rps"] for x in d])
                d50 = med([x["p50"] for x in d])
                print(f"{'':<28} direct {d_rps:>9.0f} r/s p50 {d50:>7.0f}us | service/direct {o / d_rps:.2f} | "
                      f"added p50 {o50 - d50:.0f}us | RSS {before} -> {after} KiB", flush=True)
    finally:
        if proxy:
            proxy.kill()
        ngx.terminate()
        ngx.wait()
        shutil.rmtree(work, ignore_errors=True)


main()
