#!/usr/bin/env python3
"""One phase of bench/attacks/run.sh: a normal visitor and an attack at once.

A prober asks for PROBE (a page) every 100 ms, each request on a
connection of its own with a 10 s time-out, while the attack runs:

  slow     N sockets with a 4 KiB receive buffer ask for TARGET and never
           read (all at once, or spread over RAMP seconds); they are
           closed when the phase ends.
  missing  N sockets ask for missing pages (TARGET followed by a number);
           a socket that got its answer asks again on a new connection.
  none     nothing besides the prober.

The site's resident memory is sampled every 100 ms from /proc. Prints one
line: requests, failures, p50, p99 and max latency of the prober, and the
site's peak RSS in the phase. Only 127.0.0.1 is reached; the phase ends
after SECONDS plus the prober's last time-out at most.
"""
import argparse
import http.client
import resource
import selectors
import socket
import sys
import threading
import time


def rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def probe(port, path, results, lock):
    start = time.monotonic()
    ok = False
    try:
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        c.request("GET", path, headers={"Accept-Language": "de"})
        r = c.getresponse()
        r.read()
        ok = r.status == 200
        c.close()
    except (OSError, http.client.HTTPException):
        ok = False
    with lock:
        results.append((ok, time.monotonic() - start))


def request_bytes(path):
    return f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode()


def connect(port, rcvbuf=None):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(5)
    s.connect(("127.0.0.1", port))
    return s


def slow_readers(port, target, n, stop, ramp):
    socks = []
    start = time.monotonic()
    for i in range(n):
        if stop.is_set():
            break
        if ramp > 0:
            delay = start + ramp * i / n - time.monotonic()
            if delay > 0 and stop.wait(delay):
                break
        try:
            s = connect(port, rcvbuf=4096)
            s.sendall(request_bytes(target))
            socks.append(s)
        except OSError:
            pass
    stop.wait()
    for s in socks:
        s.close()


def missing_pages(port, target, n, stop):
    sel = selectors.DefaultSelector()
    count = [0]

    def ask():
        try:
            s = connect(port)
            s.setblocking(False)
            s.send(request_bytes(f"{target}{count[0]}/"))
            count[0] += 1
            sel.register(s, selectors.EVENT_READ)
        except OSError:
            time.sleep(0.01)

    for _ in range(n):
        ask()
    while not stop.is_set():
        for key, _ in sel.select(timeout=0.1):
            s = key.fileobj
            try:
                data = s.recv(65536)
            except OSError:
                data = b""
            if not data or b"\r\n\r\n" in data:
                sel.unregister(s)
                s.close()
                if not stop.is_set():
                    ask()
    for key in list(sel.get_map().values()):
        key.fileobj.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--pid", type=int, required=True)
    ap.add_argument("--seconds", type=float, default=20)
    ap.add_argument("--mode", choices=["slow", "missing", "none"], default="none")
    ap.add_argument("--target", default="")
    ap.add_argument("--n", type=int, default=600)
    ap.add_argument("--probe", default="/de/")
    ap.add_argument("--name", default="phase")
    ap.add_argument("--ramp", type=float, default=0)
    a = ap.parse_args()

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    stop = threading.Event()
    attack = None
    if a.mode == "slow":
        attack = threading.Thread(target=slow_readers, args=(a.port, a.target, a.n, stop, a.ramp))
    elif a.mode == "missing":
        attack = threading.Thread(target=missing_pages, args=(a.port, a.target, a.n, stop))
    if attack:
        attack.start()

    results, lock, probes = [], threading.Lock(), []
    peak = rss_kib(a.pid)
    start = time.monotonic()
    tick = 0
    while time.monotonic() - start < a.seconds:
        t = threading.Thread(target=probe, args=(a.port, a.probe, results, lock))
        t.start()
        probes.append(t)
        tick += 1
        while time.monotonic() < start + tick * 0.1:
            peak = max(peak, rss_kib(a.pid))
            time.sleep(0.02)
    for t in probes:
        while t.is_alive():
            peak = max(peak, rss_kib(a.pid))
            t.join(0.1)
    stop.set()
    if attack:
        attack.join()

    lat = sorted(d for _, d in results)
    fails = sum(1 for ok, _ in results if not ok)

    def pct(p):
        return lat[min(len(lat) - 1, int(p * len(lat)))] * 1000 if lat else 0

    print(f"{a.name:<28} requests {len(results):4d}  failures {fails:4d}  "
          f"p50 {pct(0.50):8.1f} ms  p99 {pct(0.99):8.1f} ms  max {lat[-1] * 1000 if lat else 0:8.1f} ms  "
          f"peak RSS {peak / 1024:7.1f} MB")
    sys.stdout.flush()


if __name__ == "__main__":
    main()
