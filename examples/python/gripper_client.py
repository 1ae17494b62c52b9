#!/usr/bin/env python3
"""Grip and release through a controller's XML-RPC methods, with Python's standard library.

Reads the status, grips, waits until the gripper holds the part, releases, waits until it
is released, and prints the grip statistics when the controller offers them.

    python3 gripper_client.py [--url http://127.0.0.1:8080/RPC2] [--timeout SECONDS]

Exit: 0 done, 1 the gripper did not reach a state in time or refused a command, 2 usage,
3 no controller answers at the address.
"""

import argparse
import sys
import time
import xmlrpc.client

# "status" codes of "getStatus".
STATUS_NAMES = {0: "not activated", 1: "gripped", 2: "no part", 3: "released"}
GRIPPED, RELEASED = 1, 3


def status(proxy):
    """The gripper status code, or None when the controller cannot read it."""
    answer = proxy.getStatus()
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
    answer = proxy.setGripper(grip)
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
    if "getGripStatistics" not in proxy.system.listMethods():
        print("grip statistics: not offered by this controller")
        return
    statistics = proxy.getGripStatistics()
    if isinstance(statistics, dict):
        for key in sorted(statistics):
            print(f"grip statistics: {key} = {statistics[key]}")
    else:
        print(f"grip statistics: {statistics}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--url", default="http://127.0.0.1:8080/RPC2",
                        help="the controller's XML-RPC address (tolvan-sim prints it)")
    parser.add_argument("--timeout", type=float, default=10.0,
                        help="seconds to wait for each grip and release")
    args = parser.parse_args()

    proxy = xmlrpc.client.ServerProxy(args.url)
    try:
        code = status(proxy)
        print(f"status: {STATUS_NAMES.get(code, code)}")
        ok = command(proxy, True, args.timeout) and command(proxy, False, args.timeout)
        print_statistics(proxy)
    except OSError as e:
        print(f"no controller at {args.url}: {e}", file=sys.stderr)
        return 3
    except xmlrpc.client.Fault as e:
        print(f"the controller answered a fault: {e.faultString}", file=sys.stderr)
        return 1
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
