"""Soak and fault runs. Loopback only; every loop is bounded in count and time."""
import asyncio
import json
import os
import resource
import socket
import struct
import subprocess
import sys
import time
import zlib

BUILD, SOAK_SECONDS = sys.argv[1], int(sys.argv[2])
ONLY = sys.argv[3] if len(sys.argv) > 3 else ""  # "client-memory": those rows alone
SIM_PORT = 19200
HOST = "127.0.0.1"


def status_kib(pid, field):
    """A figure of /proc/PID/status in KiB (VmRSS, VmHWM)."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def memory_rise(pid, rss0, hwm0):
    return (f"RSS {status_kib(pid, 'VmRSS') - rss0:+d} KiB, "
            f"peak {status_kib(pid, 'VmHWM') - hwm0:+d} KiB")


def fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


async def read_reply(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for l in lines[1:]:
        if ":" in l:
            k, v = l.split(":", 1)
            headers[k.strip().lower()] = v.strip()
    body = b""
    if "content-length" in headers:
        body = await reader.readexactly(int(headers["content-length"]))
    elif headers.get("transfer-encoding") == "chunked":
        while True:
            size = int((await reader.readuntil(b"\r\n")).strip(), 16)
            chunk = await reader.readexactly(size + 2)
            if size == 0:
                break
            body += chunk[:-2]
    return status, headers, body


def req(method, target, body=b"", ctype=None):
    h = f"{method} {target} HTTP/1.1\r\nHost: localhost\r\n"
    if ctype:
        h += f"Content-Type: {ctype}\r\n"
    if body or method == "POST":
        h += f"Content-Length: {len(body)}\r\n"
    return h.encode() + b"\r\n" + body


JOB = json.dumps({"ip": HOST, "port": SIM_PORT, "zpl": "^XA^FO50,50^FDsoak^FS^XZ"}).encode()
MIX = [
    (req("GET", "/health"), lambda s, h, b: s == 200),
    (req("GET", f"/check?ip={HOST}&port={SIM_PORT}"), lambda s, h, b: s == 200 and b'"ok":true' in b),
    (req("POST", "/print", JOB, "application/json"), lambda s, h, b: s == 200),
    (req("POST", "/preview", JOB, "application/json"),
     lambda s, h, b: s == 200 and b.startswith(b"\x89PNG")),
    (req("GET", f"/proxy?target=http://{HOST}:{SIM_PORT}/"), lambda s, h, b: s == 200 and b"Zebra" in b),
]


async def soak(pid, seconds, conns=50):
    stats = {"requests": 0, "errors": 0, "samples": []}
    end = time.monotonic() + seconds

    async def worker(i):
        reader, writer = await asyncio.open_connection(HOST, 8900)
        k = i
        while time.monotonic() < end:
            data, ok = MIX[k % len(MIX)]
            k += 1
            writer.write(data)
            try:
                s, h, b = await asyncio.wait_for(read_reply(reader), 30)
                stats["requests"] += 1
                if not ok(s, h, b):
                    stats["errors"] += 1
            except Exception:
                stats["errors"] += 1
                writer.close()
                reader, writer = await asyncio.open_connection(HOST, 8900)
        writer.close()

    async def sampler():
        while time.monotonic() < end:
            await asyncio.sleep(min(30, max(0.1, end - time.monotonic())))
            stats["samples"].append((round(seconds - (end - time.monotonic())), status_kib(pid, "VmRSS")))

    await asyncio.gather(sampler(), *[worker(i) for i in range(conns)])
    return stats


POLLER = r"""
import socket, sys, time
lat = []
while True:
    t0 = time.monotonic()
    try:
        s = socket.create_connection(("127.0.0.1", 8900), timeout=1)
        s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        data = b""
        while not data.endswith(b'{"status":"ok"}\n'):
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
        s.close()
        lat.append((time.monotonic() - t0) * 1000 if data.endswith(b"}\n") else 1000.0)
    except OSError:
        lat.append(1000.0)
    print(f"{lat[-1]:.2f}", flush=True)
    time.sleep(max(0, 0.01 - (time.monotonic() - t0)))
"""


async def with_poller(name, pid, fault):
    # The poller is a process of its own, so the load generator cannot slow it down.
    poller = await asyncio.create_subprocess_exec(sys.executable, "-c", POLLER, stdout=asyncio.subprocess.PIPE)
    lat = []

    async def collect():
        async for line in poller.stdout:
            lat.append(float(line))

    c = asyncio.create_task(collect())
    t0 = time.monotonic()
    answered = await fault()
    poller.kill()
    await poller.wait()
    await c
    lat = lat or [0.0]
    slow = sum(1 for x in lat if x > 100)
    print(f"| {name} | {answered} | {len(lat)} polls, max {max(lat):.1f} ms, over 100 ms: {slow} | "
          f"{status_kib(pid, 'VmRSS')} KiB | {fds(pid)} | {time.monotonic() - t0:.1f} s |", flush=True)


async def fault_slowloris(n=2000, seconds=40):
    answers = {}

    async def one():
        r, w = await asyncio.open_connection(HOST, 8900)
        data = req("GET", "/health")
        answer = asyncio.create_task(r.readline())
        try:
            for i in range(seconds):
                if answer.done():
                    break
                w.write(data[i:i + 1])
                await asyncio.sleep(1)
            line = await asyncio.wait_for(answer, 5)
            key = line.decode().strip() or "closed"
        except Exception as e:
            key = type(e).__name__
        answers[key] = answers.get(key, 0) + 1
        w.close()

    await asyncio.gather(*[one() for _ in range(n)])
    return ", ".join(f"{v}× {k}" for k, v in answers.items())


async def fault_silent_printers(n=200):
    servers, held = [], []

    async def hold(r, w):
        held.append(w)  # accept and never answer

    for i in range(n):
        servers.append(await asyncio.start_server(hold, HOST, 19300 + i))
    results = {}

    async def check(i):
        r, w = await asyncio.open_connection(HOST, 8900)
        w.write(req("GET", f"/check?ip={HOST}&port={19300 + i}"))
        s, h, b = await asyncio.wait_for(read_reply(r), 20)
        key = "Cannot reach printer" if b"Cannot reach printer" in b else b.decode()[:60]
        results[key] = results.get(key, 0) + 1
        w.close()

    await asyncio.gather(*[check(i) for i in range(n)])
    for s in servers:
        s.close()
    for w in held:
        w.close()
    return ", ".join(f"{v}× {k}" for k, v in results.items())


async def fault_reset_mid_body(n=100):
    async def serve(r, w):
        await r.readuntil(b"\r\n\r\n")
        w.write(b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nContent-Type: image/png\r\n\r\n" + b"x" * 5000)
        await w.drain()
        sock = w.get_extra_info("socket")
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        w.close()  # reset

    srv = await asyncio.start_server(serve, HOST, 19600)
    results = {}

    async def one():
        r, w = await asyncio.open_connection(HOST, 8900)
        w.write(req("GET", f"/proxy?target=http://{HOST}:19600/x"))
        s, h, b = await asyncio.wait_for(read_reply(r), 20)
        key = f"{s} {b.decode().strip()[:50]}"
        results[key] = results.get(key, 0) + 1
        w.close()

    await asyncio.gather(*[one() for _ in range(n)])
    srv.close()
    return ", ".join(f"{v}× {k}" for k, v in results.items())


async def fault_callers_leave(n=200):
    async def one(i):
        r, w = await asyncio.open_connection(HOST, 8900)
        if i % 2:
            w.write(req("POST", "/preview", JOB, "application/json"))
        else:
            w.write(req("GET", f"/proxy?target=http://{HOST}:{SIM_PORT}/"))
        await asyncio.sleep(0.001)
        w.transport.abort()

    await asyncio.gather(*[one(i) for i in range(n)])
    await asyncio.sleep(2)  # let the abandoned exchanges finish
    return f"{n} callers gone mid-request; service answers on"


async def send_heads(head, n):
    """n callers each send `head`; what the service's status lines said, counted."""
    results = {}

    async def one():
        r, w = await asyncio.open_connection(HOST, 8900)
        w.write(head)
        try:
            line = await asyncio.wait_for(r.readline(), 10)
        except Exception as e:
            line = type(e).__name__.encode()
        key = line.decode().strip()
        results[key] = results.get(key, 0) + 1
        w.close()

    await asyncio.gather(*[one() for _ in range(n)])
    return ", ".join(f"{v}× {k}" for k, v in results.items())


async def fault_big_heads(n=20):
    return await send_heads(b"GET /health HTTP/1.1\r\nHost: x\r\n" + b"".join(
        f"X-{i}: {'a' * 60000}\r\n".encode() for i in range(20)) + b"\r\n", n)


async def fault_big_bodies(n=20):
    results = {}

    async def one():
        r, w = await asyncio.open_connection(HOST, 8900)
        w.write(f"POST /print HTTP/1.1\r\nHost: x\r\nContent-Length: {65 << 20}\r\n\r\n".encode() + b"{" * 65536)
        try:
            s, h, b = await asyncio.wait_for(read_reply(r), 10)
            key = f"{s} {b.decode().strip()}"
        except Exception as e:
            key = type(e).__name__
        results[key] = results.get(key, 0) + 1
        w.close()

    await asyncio.gather(*[one() for _ in range(n)])
    return ", ".join(f"{v}× {k}" for k, v in results.items())


async def fault_endless_chunk_line(pid, n=4, total=32 << 20):
    # Each caller sends a chunk-size line that never ends (32 MiB of "0"); the service holds at
    # most 4 KiB of it, answers and closes.
    rss0, hwm0 = status_kib(pid, "VmRSS"), status_kib(pid, "VmHWM")
    results = {}
    sent_most = 0

    async def one():
        nonlocal sent_most
        r, w = await asyncio.open_connection(HOST, 8900)
        w.write(b"POST /proxy?target=http://127.0.0.1:9/ HTTP/1.1\r\nHost: x\r\n"
                b"Transfer-Encoding: chunked\r\n\r\n")
        reply = asyncio.create_task(read_reply(r))
        block, sent = b"0" * 65536, 0
        try:
            while sent < total and not reply.done():
                w.write(block)
                sent += len(block)
                await asyncio.wait_for(w.drain(), 10)
        except Exception:
            pass  # the service closed after its reply
        sent_most = max(sent_most, sent)
        try:
            s, h, b = await asyncio.wait_for(reply, 10)
            key = f"{s} {b.decode().strip()}"
        except Exception as e:
            key = type(e).__name__
        results[key] = results.get(key, 0) + 1
        w.close()

    await asyncio.gather(*[one() for _ in range(n)])
    return (", ".join(f"{v}× {k}" for k, v in results.items()) +
            f" (sent up to {sent_most >> 10} KiB each); {memory_rise(pid, rss0, hwm0)}")


async def fault_tiny_fields(pid, n=20):
    # Heads of 1 MiB made of the smallest fields ("a:b"): each field costs its bookkeeping
    # against the head limit, so a head holds little more memory than its limit.
    rss0, hwm0 = status_kib(pid, "VmRSS"), status_kib(pid, "VmHWM")
    head = b"GET /health HTTP/1.1\r\nHost: x\r\n" + b"a:b\r\n" * ((1 << 20) // 5 - 10) + b"\r\n"
    return await send_heads(head, n) + f"; {memory_rise(pid, rss0, hwm0)}"


async def fault_many_connections(n=10000):
    conns = []
    ok = 0
    for _ in range(n):
        try:
            conns.append(await asyncio.open_connection(HOST, 8900))
        except OSError:
            break
    for r, w in conns:
        w.write(req("GET", "/health"))

    async def read(r):
        try:
            s, h, b = await asyncio.wait_for(read_reply(r), 30)
            return s == 200
        except Exception:
            return False

    results = await asyncio.gather(*[read(r) for r, w in conns])
    ok = sum(results)
    for r, w in conns:
        w.close()
    await asyncio.sleep(1)
    return f"{len(conns)} opened, {ok} answered 200"


def reset_peak(pid):
    # Writing 5 to clear_refs resets VmHWM to the current RSS.
    try:
        with open(f"/proc/{pid}/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass


async def client_memory_row(name, pid, serve, port, target_path, seconds=15):
    """One /proxy request to a hostile target: the reply, and the service's RSS around it."""
    srv = await asyncio.start_server(serve, HOST, port)
    await asyncio.sleep(0.5)
    reset_peak(pid)
    before = status_kib(pid, "VmRSS")
    t0 = time.monotonic()
    try:
        r, w = await asyncio.open_connection(HOST, 8900)
        w.write(req("GET", f"/proxy?target=http://{HOST}:{port}{target_path}"))
        s, h, b = await asyncio.wait_for(read_reply(r), seconds)
        answer = f"{s} {b.decode(errors='replace').strip()[:50]}"
        w.close()
    except Exception as e:
        answer = type(e).__name__
    took = time.monotonic() - t0
    peak = status_kib(pid, "VmHWM")
    during = status_kib(pid, "VmRSS")
    srv.close()
    await asyncio.sleep(2)  # freed memory goes back (large blocks are unmapped when freed)
    after = status_kib(pid, "VmRSS")
    print(f"| {name} | {answer} | {before // 1024} MiB | +{(peak - before) // 1024} MiB | "
          f"+{(during - before) // 1024} MiB | +{(after - before) // 1024} MiB | {took:.1f} s |", flush=True)


def gzip_bomb(inflated=1 << 30):
    z = zlib.compressobj(9, zlib.DEFLATED, 31)
    zeros = b"\0" * (1 << 20)
    out = [z.compress(zeros) for _ in range(inflated >> 20)]
    out.append(z.flush())
    return b"".join(out)


async def fault_client_gzip_bomb(pid):
    bomb = gzip_bomb()

    async def serve(r, w):
        try:
            await r.readuntil(b"\r\n\r\n")
            w.write(b"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n"
                    + f"Content-Length: {len(bomb)}\r\n\r\n".encode() + bomb)
            await w.drain()
            await asyncio.sleep(1)
        except Exception:
            pass
        w.close()

    await client_memory_row(f"one /proxy answer: {len(bomb) >> 10} KiB of gzip inflating to 1 GiB", pid,
                            serve, 19700, "/bomb")


async def fault_client_endless_chunk_line(pid, seconds=10):
    async def serve(r, w):
        try:
            await r.readuntil(b"\r\n\r\n")
            w.write(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")
            end = time.monotonic() + seconds
            while time.monotonic() < end:
                w.write(b"f" * 65536)  # hex digits, never a line end
                await w.drain()
        except Exception:
            pass
        w.close()

    await client_memory_row("one /proxy answer: a chunk line of hex digits without end (10 s)", pid,
                            serve, 19701, "/chunks")


async def client_memory_faults(pid):
    print("\n== /proxy targets against the client's bounds (RSS of the service; peak is VmHWM)")
    print("| fault | what the service answered | RSS before | peak rise | rise at the answer | rise 2 s after | took |")
    print("|---|---|---|---|---|---|---|")
    await fault_client_gzip_bomb(pid)
    await fault_client_endless_chunk_line(pid)


async def main():
    asyncio.get_running_loop().set_exception_handler(lambda loop, ctx: None)
    import logging
    logging.getLogger("asyncio").setLevel(logging.CRITICAL)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    sim = subprocess.Popen([f"{BUILD}/quorbanelle-printer-sim", "-port", str(SIM_PORT)], stdout=subprocess.DEVNULL)
    svc = subprocess.Popen([f"{BUILD}/quorbanelle-proxy"], stdout=subprocess.DEVNULL)
    try:
        for _ in range(500):
            try:
                socket.create_connection((HOST, 8900)).close()
                socket.create_connection((HOST, SIM_PORT)).close()
                break
            except OSError:
                time.sleep(0.01)
        idle_fds = fds(svc.pid)
        if ONLY == "client-memory":
            await client_memory_faults(svc.pid)
            return
        print(f"== soak: {SOAK_SECONDS} s at 50 connections, mixed traffic", flush=True)
        st = await soak(svc.pid, SOAK_SECONDS)
        print(f"requests {st['requests']}, errors {st['errors']}")
        print("RSS every 30 s (s, KiB): " + ", ".join(f"{t}:{k}" for t, k in st["samples"]))
        await asyncio.sleep(1)
        print(f"descriptors: idle {idle_fds}, after soak {fds(svc.pid)}", flush=True)
        print("\n== faults, each while /health is polled at 100/s")
        print("| fault | what the service answered | /health polls | RSS after | fds after | took |")
        print("|---|---|---|---|---|---|")
        pid = svc.pid
        await with_poller("2,000 connections sending a head at 1 byte/s", pid, fault_slowloris)
        await with_poller("200 printers that accept and never answer (/check)", pid, fault_silent_printers)
        await with_poller("100 targets that reset mid-body (/proxy)", pid, fault_reset_mid_body)
        await with_poller("200 callers leaving mid-preview and mid-proxy", pid, fault_callers_leave)
        await with_poller("20 header blocks over 1 MiB", pid, fault_big_heads)
        await with_poller("20 heads of 1 MiB of tiny fields", pid, lambda: fault_tiny_fields(pid))
        await with_poller("20 bodies over the 64 MiB limit", pid, fault_big_bodies)
        await with_poller("4 endless chunk lines to /proxy (32 MiB each)", pid,
                          lambda: fault_endless_chunk_line(pid))
        await with_poller("10,000 connections opened at once", pid, fault_many_connections)
        await client_memory_faults(pid)
        await asyncio.sleep(1)
        print(f"\ndescriptors at the end: {fds(svc.pid)} (idle was {idle_fds}); service still running: {svc.poll() is None}")
    finally:
        svc.kill()
        sim.kill()


asyncio.run(main())
