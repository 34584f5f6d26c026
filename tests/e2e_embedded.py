"""Installs the project into a temporary prefix, builds examples/embedded-server
against the installed package, and runs a mail-client session against it.

Usage: e2e_embedded.py BUILD_DIR SOURCE_DIR -- CMAKE_ARGS...
(the arguments after -- configure the example: compiler, build type, flags).
"""
import imaplib
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

import imapd_harness
from imapd_harness import ok

BUILD_DIR = SOURCE_DIR = None
CMAKE_ARGS = []
USER = "embedder"
PASSWORD = "in-Memory-7"

MESSAGE = (b"From: Alice Example <alice@example.org>\r\n"
           b"To: Bob <bob@example.net>\r\n"
           b"Subject: Kept in memory\r\n"
           b"Date: Tue, 15 Nov 1994 08:12:31 +0200\r\n"
           b"\r\n"
           b"Hello Bob,\r\nthis message never touches a disk.\r\n")


def run(args, **kwargs):
    result = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, **kwargs)
    if result.returncode != 0:
        raise AssertionError(f"{' '.join(args)} failed ({result.returncode}):\n"
                             + result.stdout.decode(errors="replace"))
    return result


class InstalledPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="trelvan-install-")
        cls.prefix = os.path.join(cls.work, "prefix")
        run(["cmake", "--install", BUILD_DIR, "--prefix", cls.prefix])
        cls.example_build = os.path.join(cls.work, "example")
        run(["cmake", "-S", os.path.join(SOURCE_DIR, "examples", "embedded-server"), "-B", cls.example_build,
             "-DCMAKE_PREFIX_PATH=" + cls.prefix] + CMAKE_ARGS)
        run(["cmake", "--build", cls.example_build])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def test_installed_headers_are_self_contained_and_public(self):
        include = os.path.join(self.prefix, "include", "TrelvanImap")
        installed = set()
        for folder, _, files in os.walk(include):
            for name in files:
                installed.add(os.path.relpath(os.path.join(folder, name), include))
        self.assertIn("imap/qxImap4Server.h", installed)
        self.assertIn("store/qxImap4FileHandler.h", installed)
        self.assertNotIn("store/qxImap4FileSystem.h", installed)
        self.assertNotIn("imap/qxPCRE.h", installed)
        self.assertFalse([h for h in installed if "/tests/" in h or not h.endswith(".h")])
        for header in sorted(installed):
            with open(os.path.join(include, header), encoding="utf-8") as f:
                for target in re.findall(r'^#include "([^"]+)"', f.read(), re.M):
                    self.assertIn(target, installed, f"{header} includes {target}, which is not installed")

    def test_client_session_against_example(self):
        port = imapd_harness.free_port()
        binary = os.path.join(self.example_build, "embedded-server")
        with open(os.path.join(self.work, "server.log"), "w+b") as log:
            server = subprocess.Popen([binary, str(port), USER, PASSWORD], stdout=subprocess.PIPE, stderr=log)
            try:
                # The program prints this line once the server listens.
                ready = server.stdout.readline()
                if not ready.startswith(b"listening on 127.0.0.1:"):
                    log.seek(0)
                    raise AssertionError(f"no ready line: {ready!r} {log.read().decode(errors='replace')}")
                self.session(port)
            finally:
                if server.poll() is None:
                    server.send_signal(signal.SIGTERM)
                code = server.wait(timeout=30)
                server.stdout.close()
            log.seek(0)
            self.assertEqual(code, 0, log.read().decode(errors="replace"))

    def session(self, port):
        imap = imaplib.IMAP4("127.0.0.1", port)
        with self.assertRaises(imaplib.IMAP4.error):
            imap.login(USER, PASSWORD + "x")
        ok(imap.login(USER, PASSWORD))
        ok(imap.append("INBOX", "(\\Flagged)", imaplib.Time2Internaldate(784887151), MESSAGE))
        ok(imap.append("INBOX", None, None, MESSAGE.replace(b"Kept in memory", b"Second one")))
        self.assertEqual(ok(imap.select("INBOX")), [b"2"])
        self.assertEqual(imap.untagged_responses.get("RECENT"), [b"2"])

        data = ok(imap.uid("FETCH", "1:*", "(UID FLAGS BODY.PEEK[])"))
        fetched = [part for part in data if isinstance(part, tuple)]
        self.assertEqual(len(fetched), 2)
        head, body = fetched[0]
        self.assertEqual(body, MESSAGE)
        self.assertRegex(head, rb"UID 1\b")
        self.assertIn(b"\\Flagged", head)
        self.assertIn(b"Second one", fetched[1][1])

        # Reading a body marks it \Seen through OnUpdateMessages; a new
        # session sees the flag and the UIDs given by the first SELECT.
        ok(imap.fetch("2", "(BODY[TEXT])"))
        imap.logout()
        imap = imaplib.IMAP4("127.0.0.1", port)
        ok(imap.login(USER, PASSWORD))
        ok(imap.select("INBOX"))
        self.assertEqual(imap.untagged_responses.get("RECENT"), [b"0"])
        flags = ok(imap.fetch("1:2", "(UID FLAGS)"))
        self.assertRegex(flags[0], rb"UID 1 .*\\Flagged|\\Flagged.*UID 1\b")
        self.assertRegex(flags[1], rb"UID 2\b")
        self.assertIn(b"\\Seen", flags[1])
        self.assertNotIn(b"\\Seen", flags[0])
        imap.logout()


if __name__ == "__main__":
    if "--" not in sys.argv or len(sys.argv) < 4:
        sys.exit(__doc__)
    split = sys.argv.index("--")
    BUILD_DIR, SOURCE_DIR = sys.argv[1], sys.argv[2]
    CMAKE_ARGS = sys.argv[split + 1:]
    unittest.main(argv=sys.argv[:1], verbosity=2)
