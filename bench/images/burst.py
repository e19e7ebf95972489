"""Concurrent image requests against the site, for bench/images/run.sh.

  burst.py PID URL... [--normal URL]

Sends every URL at once (one thread each, released together), samples the
site's resident memory (VmRSS of PID) every 50 ms meanwhile and, with
--normal, requests that URL every 100 ms as a normal visitor would, until
the burst is over. After
the last answer it keeps sampling for --after seconds (15) and prints one
line of key=value figures (times in ms, memory in MB).
"""

import argparse
import http.client
import threading
import time
import urllib.parse


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def get(url, timeout=120):
    u = urllib.parse.urlsplit(url)
    start = time.monotonic()
    try:
        c = http.client.HTTPConnection(u.hostname, u.port, timeout=timeout)
        c.request("GET", u.path + ("?" + u.query if u.query else ""))
        r = c.getresponse()
        body = r.read()
        c.close()
        return r.status, (time.monotonic() - start) * 1000, len(body)
    except Exception:
        return 0, (time.monotonic() - start) * 1000, 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("pid", type=int)
    ap.add_argument("urls", nargs="+")
    ap.add_argument("--normal")
    ap.add_argument("--after", type=float, default=15.0)
    ap.add_argument("--under-mb", type=float, default=40.0)
    a = ap.parse_args()

    results = [None] * len(a.urls)
    go = threading.Event()
    start = [0.0]

    def one(i):
        go.wait()
        results[i] = get(a.urls[i])

    threads = [threading.Thread(target=one, args=(i,)) for i in range(len(a.urls))]
    for t in threads:
        t.start()

    samples = []
    done = threading.Event()

    def sample():
        while not done.is_set():
            samples.append((time.monotonic(), rss_mb(a.pid)))
            time.sleep(0.05)

    normal = []

    burst_over = threading.Event()

    def visitor():
        while not burst_over.is_set():
            t0 = time.monotonic()
            normal.append(get(a.normal, timeout=30))
            time.sleep(max(0.0, 0.1 - (time.monotonic() - t0)))

    sampler = threading.Thread(target=sample)
    sampler.start()
    vis = threading.Thread(target=visitor) if a.normal else None
    start[0] = time.monotonic()
    go.set()
    if vis:
        vis.start()
    for t in threads:
        t.join()
    end = time.monotonic()
    burst_over.set()
    if vis:
        vis.join()
    # Keep sampling after the burst to see memory go back.
    back_at = None
    deadline = end + a.after
    while time.monotonic() < deadline:
        now_rss = rss_mb(a.pid)
        if back_at is None and now_rss < a.under_mb:
            back_at = time.monotonic() - end
        time.sleep(0.2)
    done.set()
    sampler.join()

    ok = [r for r in results if r[0] == 200]
    codes = {}
    for r in results:
        codes[r[0]] = codes.get(r[0], 0) + 1
    peak = max(s for _, s in samples) if samples else 0
    out = {
        "requests": len(results),
        "codes": "/".join(f"{k}:{v}" for k, v in sorted(codes.items())),
        "first_ok_ms": round(min(r[1] for r in ok)) if ok else -1,
        "last_ok_ms": round(max(r[1] for r in ok)) if ok else -1,
        "burst_ms": round((end - start[0]) * 1000),
        "peak_rss_mb": round(peak, 1),
        "rss_after_mb": round(rss_mb(a.pid), 1),
        "under_mb_after_s": round(back_at, 1) if back_at is not None else -1,
    }
    if normal:
        lat = sorted(r[1] for r in normal)
        failed = sum(1 for r in normal if r[0] != 200)
        p99 = lat[min(len(lat) - 1, int(len(lat) * 0.99))]
        out["normal_requests"] = len(normal)
        out["normal_failed"] = failed
        out["normal_p99_ms"] = round(p99)
        out["normal_max_ms"] = round(lat[-1])
    print(" ".join(f"{k}={v}" for k, v in out.items()))


if __name__ == "__main__":
    main()
