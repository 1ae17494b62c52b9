#!/usr/bin/env python3
"""Figures of tolvan-sim's HTTP server, run by hand (not a test):

    unshare -m --propagation private bash -c \\
        'mount -t tmpfs tmpfs /dev/shm && python3 bench/xmlrpc_server_bench.py build/bin/tolvan-sim'

It starts `tolvan-sim run --serve --xmlrpc-port 0` (which creates the gripper's four
shared-memory names, hence the private /dev/shm) and prints, one line each:
  - getStatus calls per second, one keep-alive client and 8 clients at once;
  - the slowest getStatus of a fresh client while 64 idle keep-alive clients are held;
  - the time to answer hostile bodies, and the server's resident memory after them;
  - the slowest getStatus beside 16 large (500 KB) calls being parsed.
A figure of "-" means the server did not answer (it crashed or timed out).
"""
import http.client
import re
import subprocess
import sys
import threading
import time

CALL = (b'<?xml version="1.0"?><methodCall><methodName>getStatus</methodName><params/>'
        b"</methodCall>")
HEADERS = {"Content-Type": "text/xml"}


def start(sim):
    proc = subprocess.Popen([sim, "run", "--serve", "--xmlrpc-port", "0"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    for line in proc.stderr:
        match = re.search(r"listening on http://127\.0\.0\.1:(\d+)/RPC2", line)
        if match:
            threading.Thread(target=proc.stderr.read, daemon=True).start()
            return proc, int(match.group(1))
    raise SystemExit("tolvan-sim did not start")


def rss_mb(proc):
    with open("/proc/%d/status" % proc.pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return float("nan")


def calls(port, count, timeout=30):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    for _ in range(count):
        conn.request("POST", "/RPC2", CALL, HEADERS)
        response = conn.getresponse()
        response.read()
    conn.close()


def rate(port, clients, per_client):
    threads = [threading.Thread(target=calls, args=(port, per_client)) for _ in range(clients)]
    started = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return clients * per_client / (time.monotonic() - started)


def timed(action):
    started = time.monotonic()
    try:
        action()
    except Exception:
        return None
    return time.monotonic() - started


def post(port, body, timeout=120):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    conn.request("POST", "/RPC2", body, HEADERS)
    conn.getresponse().read()
    conn.close()


def held_idle(port, count=64):
    conns = []
    for _ in range(count):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        conn.request("POST", "/RPC2", CALL, HEADERS)
        conn.getresponse().read()
        conns.append(conn)
    return conns


def fmt(seconds):
    return "-" if seconds is None else "%.3f s" % seconds


def main(sim):
    proc, port = start(sim)
    try:
        print("getStatus/s, 1 client x 2000 calls: %.0f" % rate(port, 1, 2000))
        print("getStatus/s, 8 clients x 500 calls: %.0f" % rate(port, 8, 500))
        print("RSS after those: %.1f MB" % rss_mb(proc))

        def idle_then_call():
            # Opened on another thread, so a server that stops accepting shows up as a slow
            # call rather than a blocked benchmark.
            holder = []
            opener = threading.Thread(target=lambda: holder.extend(held_idle(port)), daemon=True)
            opener.start()
            opener.join(60)
            result = timed(lambda: calls(port, 1, timeout=60))
            for conn in holder:
                conn.close()
            return result

        print("one getStatus while 64 idle keep-alive clients are held: %s"
              % fmt(idle_then_call()))
        laughs = (b'<?xml version="1.0"?><!DOCTYPE l [<!ENTITY l0 "lol">'
                  + b"".join(b'<!ENTITY l%d "%s">' % (i, b"&l%d;" % (i - 1) * 10)
                             for i in range(1, 10))
                  + b']><methodCall><methodName>getStatus</methodName><params><param><value>'
                  b"<string>&l9;</string></value></param></params></methodCall>")
        print("billion laughs (1 KB) answered in: %s" % fmt(timed(lambda: post(port, laughs))))
        print("RSS after it: %.1f MB" % rss_mb(proc))
        deep = "<value><int>1</int></value>"
        for _ in range(1000):
            deep = "<value><array><data>" + deep + "</data></array></value>"
        body = ('<?xml version="1.0"?><methodCall><methodName>getStatus</methodName><params>'
                "<param>" + deep + "</param></params></methodCall>").encode()
        print("arrays nested 1000 deep answered in: %s" % fmt(timed(lambda: post(port, body))))
        item = "<value><i4>1</i4></value>"
        wide = ('<?xml version="1.0"?><methodCall><methodName>getStatus</methodName><params>'
                "<param><value><array><data>" + item * 20000 + "</data></array></value></param>"
                "</params></methodCall>").encode()
        print("a 500 KB call of 20000 values answered in: %s" % fmt(timed(lambda: post(port, wide))))
        senders = [threading.Thread(target=post, args=(port, wide)) for _ in range(16)]
        for t in senders:
            t.start()
        slowest = 0.0
        while any(t.is_alive() for t in senders):
            slowest = max(slowest, timed(lambda: calls(port, 1)) or float("inf"))
        for t in senders:
            t.join()
        print("slowest getStatus beside 16 such calls: %s" % fmt(slowest))
        alive = proc.poll() is None
        print("server alive afterwards: %s" % ("yes" if alive else "no (rc %s)" % proc.poll()))
        if alive:
            print("RSS at the end: %.1f MB" % rss_mb(proc))
    finally:
        proc.terminate()
        try:
            proc.wait(60)
        except subprocess.TimeoutExpired:
            proc.kill()


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    main(sys.argv[1])
