#!/usr/bin/env python3
"""A hostile HTTP peer, run as a process of its own against a controller's port.

Usage: hostile_peer.py MODE PORT SOURCES CONNECTIONS SECONDS

MODE        slow-head: each connection sends 20 bytes of a request head and stops; one the
                       server ends is replaced at once.
            held-body: each sends a whole head announcing a body and all but one byte of it.
            burst:     CONNECTIONS connections opened by several threads at once, each
                       sending a whole getStatus as it connects; then every answer is read
                       (SECONDS is the deadline).
            connect-then-send: the same, but every connection is open before any sends.
PORT        the server's port on the SOURCES addresses' loopback
SOURCES     comma-separated loopback addresses the connections come from, in turn
CONNECTIONS how many the peer keeps open (slow-head, held-body) or opens (burst)

Prints one JSON object: connections opened, the rate, and for burst the status of each
answer (0: closed without one).
"""
import json
import re
import resource
import select
import socket
import sys
import threading
import time

BODY_SIZE = 64 * 1024
BURST_THREADS = 8


def open_from(source, port):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.bind((source, 0))
    sock.setblocking(False)
    try:
        # The server listens on 127.0.0.1; every 127/8 source reaches it over loopback.
        sock.connect(("127.0.0.1", port))
    except BlockingIOError:
        pass
    return sock


def head(body_size):
    return (b"POST /RPC2 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\n"
            b"Content-Length: %d\r\n\r\n" % body_size)


def hold(mode, port, sources, count, seconds):
    """Keeps `count` connections holding a slot; replaces each one the server ends."""
    first = head(200)[:20] if mode == "slow-head" else head(BODY_SIZE) + b"x" * (BODY_SIZE - 1)
    socks = {}
    opened = 0
    started = time.monotonic()
    while time.monotonic() - started < seconds:
        while len(socks) < count:
            sock = open_from(sources[opened % len(sources)], port)
            socks[sock] = memoryview(first)
            opened += 1
        writers = [s for s, left in socks.items() if left]
        readable, writable, _ = select.select(list(socks), writers, [], 0.05)
        for sock in writable:
            try:
                sent = sock.send(socks[sock])
                socks[sock] = socks[sock][sent:]
            except (BlockingIOError, InterruptedError):
                pass
            except OSError:
                socks.pop(sock)
                sock.close()
        for sock in readable:
            if sock not in socks:
                continue
            try:
                data = sock.recv(65536)
            except (BlockingIOError, InterruptedError):
                continue
            except OSError:
                data = b""
            # An answer (408, 503) or a close ends the connection: it is replaced.
            del data
            socks.pop(sock)
            sock.close()
    for sock in socks:
        sock.close()
    elapsed = time.monotonic() - started
    return {"opened": opened, "seconds": elapsed, "per_second": opened / elapsed}


def burst(mode, port, sources, count, seconds):
    body = (b"<?xml version=\"1.0\"?><methodCall><methodName>getStatus</methodName>"
            b"<params/></methodCall>")
    request = head(len(body)).replace(b"\r\n\r\n", b"\r\nConnection: close\r\n\r\n") + body
    socks = []
    lock = threading.Lock()

    def opener(first):
        for i in range(first, count, BURST_THREADS):
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            sock.bind((sources[i % len(sources)], 0))
            sock.settimeout(seconds)
            sock.connect(("127.0.0.1", port))
            if mode == "burst":
                send(sock, request)
            with lock:
                socks.append(sock)

    # Several threads at once: the server meets new connections faster than it reads them.
    threads = [threading.Thread(target=opener, args=(k,)) for k in range(BURST_THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if mode == "connect-then-send":
        for sock in socks:
            send(sock, request)
    statuses = []
    deadline = time.monotonic() + seconds
    for sock in socks:
        data = b""
        sock.settimeout(max(0.1, deadline - time.monotonic()))
        try:
            while b"\r\n" not in data:
                chunk = sock.recv(4096)
                if not chunk:
                    break
                data += chunk
        except OSError:
            pass
        match = re.match(rb"HTTP/1\.[01] (\d{3}) ", data)
        statuses.append(int(match.group(1)) if match else 0)
        sock.close()
    return {"opened": count, "statuses": statuses}


def send(sock, data):
    try:
        sock.sendall(data)
    except OSError:
        pass  # closed already: what it reads, if anything, tells


def main():
    mode, port, sources, count, seconds = sys.argv[1:6]
    port, count, seconds = int(port), int(count), float(seconds)
    sources = sources.split(",")
    # As many descriptors as the system lets this process have.
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    if mode in ("burst", "connect-then-send"):
        result = burst(mode, port, sources, count, seconds)
    else:
        result = hold(mode, port, sources, count, seconds)
    print(json.dumps(result))


if __name__ == "__main__":
    main()
