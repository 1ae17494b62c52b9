#!/usr/bin/env python3
"""Grip and release through a controller's XML-RPC methods, with Python's standard library.

Reads the status, grips, waits until the gripper holds the part, releases, waits until it
is released, and prints the grip statistics when the controller offers them.

    python3 gripper_client.py [--url http://127.0.0.1:8080/RPC2] [--timeout SECONDS]

Every call and every wait ends within --timeout seconds: a controller that accepts the
connection but never answers (stopped, hung) counts as one that does not answer.

Exit: 0 done, 1 the gripper did not reach a state in time or refused a command (or the
controller answered a fault), 2 usage (also a URL that is not http:// or https://), 3 no
controller answers at the address (nothing listens, no answer in time, or what answers is
not an XML-RPC controller, e.g. a wrong path). Failures print one line on standard error.
"""

import argparse
import http.client
import sys
import time
import urllib.parse
import xmlrpc.client

# "status" codes of "getStatus".
STATUS_NAMES = {0: "not activated", 1: "gripped", 2: "no part", 3: "released"}
GRIPPED, RELEASED = 1, 3

EXIT_FAILED, EXIT_USAGE, EXIT_NO_ANSWER = 1, 2, 3


class NoAnswer(Exception):
    """Nobody answers XML-RPC at the address; the message says what happened instead."""


def timed_transport(scheme, timeout):
    """An XML-RPC transport whose every connection gives up after `timeout` seconds.

    The standard transports wait for an answer without a limit, so a stopped controller
    (whose kernel still accepts the connection) would hold the caller forever.
    """
    base = xmlrpc.client.SafeTransport if scheme == "https" else xmlrpc.client.Transport

    class Timed(base):
        def make_connection(self, host):
            connection = super().make_connection(host)
            connection.timeout = timeout
            if connection.sock is not None:  # a kept-alive connection from an earlier call
                connection.sock.settimeout(timeout)
            return connection

    return Timed()


def call(proxy, method, *args):
    """Calls `method`; raises NoAnswer for every way the address fails to answer XML-RPC."""
    try:
        return getattr(proxy, method)(*args)
    except TimeoutError:
        raise NoAnswer("no answer in time") from None
    except OSError as e:
        raise NoAnswer(e.strerror or str(e)) from None
    except xmlrpc.client.ProtocolError as e:
        raise NoAnswer(f"HTTP {e.errcode} {e.errmsg}") from None
    except (xmlrpc.client.ResponseError, http.client.HTTPException) as e:
        raise NoAnswer(f"not an XML-RPC answer ({type(e).__name__})") from None


def status(proxy):
    """The gripper status code, or None when the controller cannot read it."""
    answer = call(proxy, "getStatus")
    if not isinstance(answer, dict):
        raise NoAnswer("getStatus did not answer a struct")
    return answer["status"] if answer.get("success") == 1 else None


def wait_for(proxy, wanted, timeout):
    """Polls getStatus until it reports `wanted`; False when `timeout` seconds pass first."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if status(proxy) == wanted:
            return True
        time.sleep(0.05)
    return False


def command(proxy, grip, timeout):
    """Posts a grip (True) or release (False) and waits for its result."""
    name, wanted = ("grip", GRIPPED) if grip else ("release", RELEASED)
    # 1: posted; 0: the device is not activated in the controller; -1: it failed.
    answer = call(proxy, "setGripper", grip)
    if answer != 1:
        print(f"{name}: refused ({answer})")
        return False
    if not wait_for(proxy, wanted, timeout):
        print(f"{name}: no {STATUS_NAMES[wanted]} status within {timeout} s")
        return False
    print(f"{name}: {STATUS_NAMES[wanted]}")
    return True


def print_statistics(proxy):
    """Prints "getGripStatistics" when this controller has it (newer ones do)."""
    if "getGripStatistics" not in call(proxy, "system.listMethods"):
        print("grip statistics: not offered by this controller")
        return
    statistics = call(proxy, "getGripStatistics")
    if isinstance(statistics, dict):
        for key in sorted(statistics):
            print(f"grip statistics: {key} = {statistics[key]}")
    else:
        print(f"grip statistics: {statistics}")


def positive_seconds(text):
    """argparse type: a time-out in seconds, above zero."""
    value = float(text)
    if not value > 0:
        raise ValueError(text)
    return value


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--url", default="http://127.0.0.1:8080/RPC2",
                        help="the controller's XML-RPC address (tolvan-sim prints it)")
    parser.add_argument("--timeout", type=positive_seconds, default=10.0,
                        help="seconds to wait for each call, grip and release (above 0)")
    args = parser.parse_args()  # exits 2 with one line of usage and one of error

    try:
        parts = urllib.parse.urlsplit(args.url)
        parts.port  # raises ValueError on a port that is not a number
    except ValueError as e:
        print(f"--url {args.url}: not a URL ({e})", file=sys.stderr)
        return EXIT_USAGE
    if parts.scheme not in ("http", "https") or not parts.hostname:
        print(f"--url {args.url}: not an http:// or https:// URL with a host", file=sys.stderr)
        return EXIT_USAGE

    proxy = xmlrpc.client.ServerProxy(
        args.url, transport=timed_transport(parts.scheme, args.timeout))
    try:
        code = status(proxy)
        print(f"status: {STATUS_NAMES.get(code, code)}")
        ok = command(proxy, True, args.timeout) and command(proxy, False, args.timeout)
        print_statistics(proxy)
    except NoAnswer as e:
        print(f"no controller answers at {args.url}: {e}", file=sys.stderr)
        return EXIT_NO_ANSWER
    except xmlrpc.client.Fault as e:
        print(f"the controller answered a fault: {e.faultString}", file=sys.stderr)
        return EXIT_FAILED
    return 0 if ok else EXIT_FAILED


if __name__ == "__main__":
    sys.exit(main())
