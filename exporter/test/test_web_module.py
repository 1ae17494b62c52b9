#!/usr/bin/env python3
"""tolvan-exporter and its web module, which reads --web.config.file and speaks TLS.

The exporter is copied into a scratch prefix laid out as an installed one (bin/ and the
library folder, whose files are links to the build's), and the module's one place there is
left empty, filled with a broken file or with the real module. A web configuration without
a usable module must stop the exporter at start-up with a clear message and a non-zero exit,
never serve plain HTTP; without a web configuration the module is not needed, and OpenSSL,
yaml-cpp and libcrypt are not even mapped.

usage: test_web_module.py TOLVAN_EXPORTER WEB_MODULE [TEST ...]
"""

import base64
import os
import select
import shutil
import subprocess
import sys
import tempfile
import unittest
import urllib.error
import urllib.request

EXPORTER, MODULE = (os.path.abspath(p) for p in sys.argv[1:3])
DEADLINE = 60.0
# "secret" under bcrypt, cost 4 (made with Python's crypt.crypt and METHOD_BLOWFISH).
SECRET_HASH = "$2b$04$il.gjdcLLpLOmaVMJ6acXua5Yt1K4OuanxYwXVOcsPesi9Lu/1d3y"
LOGIN = "Basic " + base64.b64encode(b"prometheus:secret").decode()
# What the web configuration's libraries are called once mapped; a sanitized build maps
# those named in TOLVAN_EXPORTER_MAPPED_ANYWAY from the start, for the interceptors.
WEB_LIBRARIES = [name for name in ("libssl.so", "libcrypto.so", "libyaml-cpp.so", "libcrypt.so")
                 if name not in os.environ.get("TOLVAN_EXPORTER_MAPPED_ANYWAY", "").split()]


class Prefix:
    """A scratch copy of the exporter's installed layout, the module's place left empty."""

    def __init__(self, folder):
        bin_dir = os.path.dirname(EXPORTER)
        self.module = os.path.join(folder, os.path.relpath(MODULE, os.path.dirname(bin_dir)))
        self.exporter = os.path.join(folder, os.path.basename(bin_dir),
                                     os.path.basename(EXPORTER))
        module_dir = os.path.dirname(MODULE)
        lib_dir = os.path.dirname(module_dir)
        own_lib_dir = os.path.dirname(os.path.dirname(self.module))
        os.makedirs(os.path.dirname(self.module))
        os.makedirs(os.path.dirname(self.exporter))
        # The program's own libraries, found through its relative RUNPATH as installed.
        for name in os.listdir(lib_dir):
            if os.path.join(lib_dir, name) != module_dir:
                os.symlink(os.path.join(lib_dir, name), os.path.join(own_lib_dir, name))
        shutil.copy2(EXPORTER, self.exporter)


def start(command):
    """The exporter started; its URL once it printed one, or None when it ended first."""
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    ready, _, _ = select.select([process.stdout], [], [], DEADLINE)
    line = process.stdout.readline().decode().strip() if ready else ""
    return process, line or None


def stop(process):
    if process.poll() is None:
        process.terminate()
    try:
        _, err = process.communicate(timeout=DEADLINE)
    except subprocess.TimeoutExpired:
        process.kill()
        _, err = process.communicate()
    return process.returncode, err.decode()


def status_of(url, headers=None):
    try:
        with urllib.request.urlopen(urllib.request.Request(url, headers=headers or {}),
                                    timeout=DEADLINE) as answer:
            return answer.status
    except urllib.error.HTTPError as refused:
        return refused.code


class WebModule(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="tolvan-web-module-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.prefix = Prefix(os.path.join(self.folder, "usr"))
        self.config = os.path.join(self.folder, "web-config.yml")
        with open(self.config, "w") as out:
            out.write("basic_auth_users:\n  prometheus: %s\n" % SECRET_HASH)

    def command(self, *extra):
        return [self.prefix.exporter, "--web.listen-address", "127.0.0.1:0"] + list(extra)

    def test_a_web_configuration_without_a_usable_module_stops_the_start(self):
        with open(MODULE, "rb") as real:
            whole = real.read()
        cases = {
            "missing": None,
            "empty": b"",
            "not a library": b"basic_auth_users: {}\n",
            # Its headers whole, its segments not: mapped as they are, a SIGBUS.
            "truncated": whole[:4096],
        }
        for name, content in cases.items():
            with self.subTest(name):
                if os.path.exists(self.prefix.module):
                    os.remove(self.prefix.module)
                if content is not None:
                    with open(self.prefix.module, "wb") as out:
                        out.write(content)
                process, url = start(self.command("--web.config.file", self.config))
                code, err = stop(process)
                self.assertIsNone(url, "served without its web configuration")
                self.assertEqual(code, 1, err)
                self.assertIn("tolvan-exporter: cannot load the web configuration module "
                              + self.prefix.module + ": ", err)
                self.assertNotIn("usage:", err)

    def test_the_module_in_its_place_reads_the_configuration(self):
        shutil.copy2(MODULE, self.prefix.module)
        process, url = start(self.command("--web.config.file", self.config))
        self.addCleanup(stop, process)
        self.assertIsNotNone(url)
        self.assertEqual(status_of(url), 401)
        self.assertEqual(status_of(url, {"Authorization": LOGIN}), 200)
        with open("/proc/%d/maps" % process.pid) as maps:
            self.assertIn(self.prefix.module, maps.read())
        self.assertEqual(stop(process)[0], 0)

        # A file the module refuses is the user's fault: a usage error, as before.
        with open(self.config, "w") as out:
            out.write("basic_auth_users:\n  prometheus: plain-text\n")
        process, url = start(self.command("--web.config.file", self.config))
        code, err = stop(process)
        self.assertIsNone(url)
        self.assertEqual(code, 2, err)
        self.assertIn("--web.config.file " + self.config + ": the password of prometheus is no "
                      "bcrypt hash", err)

    def test_plain_http_needs_no_module_nor_the_web_libraries(self):
        process, url = start(self.command())
        self.addCleanup(stop, process)
        self.assertIsNotNone(url)
        self.assertTrue(url.startswith("http://127.0.0.1:"), url)
        self.assertEqual(status_of(url), 200)
        with open("/proc/%d/maps" % process.pid) as maps:
            mapped = maps.read()
        for library in WEB_LIBRARIES:
            self.assertNotIn("/" + library, mapped)
        self.assertEqual(stop(process)[0], 0)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
