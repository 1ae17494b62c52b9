#!/usr/bin/env python3
"""Instructions per XML-RPC request on a server's serving thread, counted by callgrind.

Starts the server under `valgrind --tool=callgrind --separate-threads=yes` twice, makes
FEW and then MANY requests over one kept-alive connection (`Content-Type: text/xml`, the
body bench/run's wrk script posts for getStatus, or another call's), stops it with SIGTERM
and reads each thread's instruction total. The thread whose total grows most between the
two runs is the serving thread; its growth divided by MANY - FEW is the cost per request,
start-up and the idle threads cancelled out. Counts do not depend on the machine's load.

  bench/serve_instructions.py [--few N] [--many N] [--call NAME[:PARAMS_XML]] [--origin]
                              [--keep DIR] -- SERVER...

SERVER is the command that serves: `build-rel/bin/tolvan-sim run --serve --plugin ...`
(the port is read from its "xmlrpc: listening on" line) or
`build-rel/bin/tolvan_bench_minimal_server 4` (the port on its first line). --call names
the method (default getStatus) and optionally the <params> content, e.g.
`sim.getHistory:<param><value><double>30</double></value></param>`; --origin sends the
server's own Origin, as the page in a browser does. Prints one line:
instructions per request, the serving thread's number and the answer's size. Run it in a
private /dev/shm and network namespace when the server is the simulator.
"""

import argparse
import glob
import http.client
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading

LISTENING = re.compile(r"xmlrpc: listening on http://[^:]+:(\d+)/RPC2")


def call_body(call):
    name, _, params = call.partition(":")
    return ('<?xml version="1.0"?><methodCall><methodName>%s</methodName>'
            '<params>%s</params></methodCall>' % (name, params)).encode()


def wait_port(proc):
    """The port from the server's first lines (standard output or error)."""
    found = {}
    done = threading.Event()

    def scan(stream):
        for line in stream:
            text = line.decode(errors="replace")
            m = LISTENING.search(text)
            if m or (text.strip().isdigit() and not found):
                found.setdefault("port", int(m.group(1) if m else text.strip()))
                done.set()
        done.set()

    for stream in (proc.stdout, proc.stderr):
        threading.Thread(target=scan, args=(stream,), daemon=True).start()
    # Start-up under valgrind takes a while; a generous deadline.
    done.wait(300)
    if "port" not in found:
        raise RuntimeError("the server printed no port")
    return found["port"]


def thread_totals(prefix):
    """Instructions per thread number from callgrind's per-thread output files."""
    totals = {}
    for path in glob.glob(prefix + "*"):
        m = re.search(r"-(\d+)$", path)
        if not m:
            continue
        with open(path, errors="replace") as f:
            for line in f:
                if line.startswith("summary:") or line.startswith("totals:"):
                    totals[int(m.group(1))] = int(line.split()[1])
                    break
    return totals


def run(server, body, requests, workdir, origin):
    prefix = os.path.join(workdir, "cg.%d.out" % requests)
    argv = ["valgrind", "--tool=callgrind", "--separate-threads=yes",
            "--callgrind-out-file=" + prefix] + server
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        port = wait_port(proc)
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=300)
        headers = {"Content-Type": "text/xml"}
        if origin:
            headers["Origin"] = "http://127.0.0.1:%d" % port
        size = 0
        for _ in range(requests):
            conn.request("POST", "/RPC2", body, headers)
            size = len(conn.getresponse().read())
        conn.close()
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(300)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    return thread_totals(prefix), size


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--few", type=int, default=200)
    parser.add_argument("--many", type=int, default=1200)
    parser.add_argument("--call", default="getStatus")
    parser.add_argument("--origin", action="store_true",
                        help="send the server's own Origin, as the page in a browser does")
    parser.add_argument("--keep", metavar="DIR",
                        help="leave callgrind's files in DIR (for callgrind_annotate)")
    parser.add_argument("server", nargs="+")
    args = parser.parse_args()
    body = call_body(args.call)
    with tempfile.TemporaryDirectory() as scratch:
        workdir = args.keep or scratch
        if args.keep:
            os.makedirs(workdir, exist_ok=True)
        few, _ = run(args.server, body, args.few, workdir, args.origin)
        many, size = run(args.server, body, args.many, workdir, args.origin)
    growth = {t: many[t] - few.get(t, 0) for t in many}
    thread = max(growth, key=growth.get)
    per_request = growth[thread] / (args.many - args.few)
    print("%s: %.0f instructions per request (thread %d, answer %d bytes)"
          % (args.call.partition(":")[0], per_request, thread, size))


if __name__ == "__main__":
    sys.exit(main())
