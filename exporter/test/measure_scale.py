#!/usr/bin/env python3
"""Measures one tolvan-exporter serving N cells: time per scrape, the most threads and the
peak memory seen, for the static list (one scrape polls every cell) and for /probe (one
scrape per cell, 16 at once as Prometheus spreads them). The cells are one fake
controller (asyncio, one port) that answers at once, so the figures are the exporter's own
cost.

usage: measure_scale.py TOLVAN_EXPORTER [N ...]     (default: 10 100 1000)
Run it in a private network namespace (unshare -n) with loopback up.
"""

import asyncio
import re
import subprocess
import sys
import threading
import time
import urllib.request
import xmlrpc.client

STATUS = {"success": 1, "status": 3, "activated": 1, "mounted": 1}
INCIDENTS = {"success": 1, "found": 0, "dropped": 0, "incidents": []}
STATISTICS = {"success": 1, "grips": 3, "releases": 3, "parts_lost": 0,
              "grips_without_vacuum": 0, "build_up_ms_last": 50.0, "build_up_ms_p50": 50.0,
              "build_up_ms_p95": 55.0, "release_ms_last": 40.0, "input_volts": 23.9}
ANSWERS = {method: xmlrpc.client.dumps((value,), methodresponse=True).encode()
           for method, value in (("getStatus", STATUS), ("getGripStatistics", STATISTICS),
                                 ("getIncidents", INCIDENTS))}


async def serve_connection(reader, writer):
    try:
        while True:
            head = await reader.readuntil(b"\r\n\r\n")
            length = int(re.search(rb"(?i)content-length: *(\d+)", head).group(1))
            body = await reader.readexactly(length)
            method = xmlrpc.client.loads(body)[1]
            payload = ANSWERS[method]
            writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: %d\r\n"
                         b"\r\n" % len(payload) + payload)
            await writer.drain()
    except (asyncio.IncompleteReadError, ConnectionError):
        pass
    finally:
        writer.close()


def start_fake():
    ready = threading.Event()
    port = []

    def run():
        loop = asyncio.new_event_loop()
        server = loop.run_until_complete(
            asyncio.start_server(serve_connection, "127.0.0.1", 0, backlog=4096))
        port.append(server.sockets[0].getsockname()[1])
        ready.set()
        loop.run_forever()

    threading.Thread(target=run, daemon=True).start()
    ready.wait()
    return port[0]


def measure(exporter, cells, port, scrapes=5):
    argv = [exporter, "--port", "0", "--timeout-ms", "10000"]
    argv += ["--target=cell-%d=http://127.0.0.1:%d/RPC2" % (i, port) for i in range(cells)]
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    url = proc.stdout.readline().strip()
    most_threads = [0]
    done = threading.Event()

    def sample():
        while not done.is_set():
            try:
                with open("/proc/%d/status" % proc.pid) as status:
                    threads = int(re.search(r"Threads:\s+(\d+)", status.read()).group(1))
                most_threads[0] = max(most_threads[0], threads)
            except OSError:
                pass
            time.sleep(0.001)

    sampler = threading.Thread(target=sample)
    sampler.start()
    times = []
    for _ in range(scrapes):
        start = time.monotonic()
        with urllib.request.urlopen(url, timeout=60) as answer:
            text = answer.read().decode()
        times.append(time.monotonic() - start)
        assert text.count(" 1\n") >= cells, text[:500]
        up = len(re.findall(r"^tolvan_gripper_up\{.*\} 1$", text, re.M))
        assert up == cells, "%d of %d up" % (up, cells)
    done.set()
    sampler.join()
    with open("/proc/%d/status" % proc.pid) as status:
        peak_kib = int(re.search(r"VmHWM:\s+(\d+)", status.read()).group(1))
    proc.terminate()
    proc.wait()
    times.sort()
    return times[len(times) // 2], max(times), most_threads[0], peak_kib / 1024.0


def measure_probes(exporter, cells, port, clients=16):
    proc = subprocess.Popen([exporter, "--port", "0"], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    base = proc.stdout.readline().strip().rsplit("/", 1)[0]
    pending = list(range(cells))
    lock = threading.Lock()
    most_threads = [0]
    failures = []

    def client():
        while True:
            with lock:
                if not pending:
                    return
                pending.pop()
            url = "%s/probe?target=127.0.0.1:%d" % (base, port)
            with urllib.request.urlopen(url, timeout=60) as answer:
                if "tolvan_gripper_probe_success 1" not in answer.read().decode():
                    failures.append(url)
            with open("/proc/%d/status" % proc.pid) as status:
                threads = int(re.search(r"Threads:\s+(\d+)", status.read()).group(1))
            with lock:
                most_threads[0] = max(most_threads[0], threads)

    start = time.monotonic()
    workers = [threading.Thread(target=client) for _ in range(clients)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    took = time.monotonic() - start
    assert not failures, failures[:3]
    with open("/proc/%d/status" % proc.pid) as status:
        peak_kib = int(re.search(r"VmHWM:\s+(\d+)", status.read()).group(1))
    proc.terminate()
    proc.wait()
    return took, most_threads[0], peak_kib / 1024.0


def main():
    exporter = sys.argv[1]
    sizes = [int(n) for n in sys.argv[2:]] or [10, 100, 1000]
    port = start_fake()
    print("| cells | median scrape | slowest of 5 | most threads | peak memory (RSS) |")
    print("| --- | --- | --- | --- | --- |")
    for cells in sizes:
        median, slowest, threads, peak = measure(exporter, cells, port)
        print("| %d | %.1f ms | %.1f ms | %d | %.1f MiB |"
              % (cells, median * 1000, slowest * 1000, threads, peak))
    print()
    print("| cells probed, 16 at once | all probes | per probe | most threads | peak memory |")
    print("| --- | --- | --- | --- | --- |")
    for cells in sizes:
        took, threads, peak = measure_probes(exporter, cells, port)
        print("| %d | %.1f ms | %.2f ms | %d | %.1f MiB |"
              % (cells, took * 1000, took * 1000 / cells, threads, peak))


if __name__ == "__main__":
    main()
