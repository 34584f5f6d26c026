"""Mail handed to trelvan-imapd over LMTP by Python's smtplib.LMTP, on a TCP port and on a
Unix socket, read back over IMAP: byte for byte behind the Return-Path and Delivered-To
lines, with \\Recent and the arrival time, and pushed at once to a session in IDLE."""
import datetime
import os
import select
import smtplib
import stat
import subprocess
import sys
import tempfile
import time
import unittest

import imapd_harness
from imapd_harness import Client

DAEMON = None
DELIVER = None

BODY = (b"From: Sender <sender@example.net>\r\nTo: tester@example.org\r\nSubject: caf\xc3\xa9\r\n"
        b"Message-ID: <lmtp-1@example.net>\r\n\r\n.leading dot\r\n..two\r\n8-bit: \xe2\x82\xac\r\n"
        b"trailing blanks   \r\n")


def wait_for(predicate, what, timeout=20):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.02)
    raise AssertionError("timed out waiting for " + what)


def fetch_message(client, number=1):
    reply = client.ok(f"FETCH {number} (FLAGS INTERNALDATE BODY.PEEK[])")
    [(_, items)] = reply.fetches()
    return items


class LmtpTest(unittest.TestCase):
    def start(self, *args):
        accounts = tempfile.NamedTemporaryFile("w", delete=False)
        accounts.write("alice:alice-pw:Alice:alice@example.org\n")
        accounts.close()
        os.chmod(accounts.name, 0o600)
        self.addCleanup(os.unlink, accounts.name)
        daemon = imapd_harness.Daemon(DAEMON, ["--accounts", accounts.name, *args])
        daemon.__enter__()
        self.addCleanup(daemon.__exit__, None, None, None)
        return daemon

    def assertNoErrors(self, daemon):
        self.assertEqual(daemon.error_lines(), [], daemon.log_text())

    def test_tcp_delivery_read_back_over_imap(self):
        daemon = self.start("--lmtp-port", "0")
        port = daemon.lmtp_port
        before = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
        with smtplib.LMTP("127.0.0.1", port) as lmtp:
            self.assertEqual(lmtp.ehlo("mta.example.net")[0], 250)
            for keyword in ("pipelining", "8bitmime", "enhancedstatuscodes", "size", "smtputf8"):
                self.assertTrue(lmtp.has_extn(keyword), keyword)
            self.assertEqual(lmtp.mail("sender@example.net", ["BODY=8BITMIME"])[0], 250)
            self.assertEqual(lmtp.rcpt("tester@example.org")[0], 250)
            self.assertEqual(lmtp.rcpt("nobody@example.org")[0], 550)
            self.assertEqual(lmtp.rcpt("alice@example.org")[0], 250)
            # smtplib reads one reply after the data; LMTP sends one per recipient.
            code, text = lmtp.data(BODY)
            self.assertEqual(code, 250, text)
            code, text = lmtp.getreply()
            self.assertEqual(code, 250, text)
        after = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=1)

        for user, password, address in ((imapd_harness.USER, imapd_harness.PASSWORD, "tester@example.org"),
                                        ("alice", "alice-pw", "alice@example.org")):
            client = Client(daemon, user, password)
            self.addCleanup(client.close)
            client.ok("SELECT INBOX")
            items = fetch_message(client)
            expected = b"Return-Path: <sender@example.net>\r\nDelivered-To: " + address.encode() + b"\r\n"
            self.assertEqual(items["BODY[]"], expected + BODY)
            self.assertIn("\\Recent", items["FLAGS"])
            arrived = datetime.datetime.strptime(items["INTERNALDATE"].decode().strip('"'), "%d-%b-%Y %H:%M:%S %z")
            self.assertTrue(before <= arrived <= after, f"{before} <= {arrived} <= {after}")
        self.assertNoErrors(daemon)

    def test_unix_socket_and_idle_push(self):
        path = os.path.join(tempfile.mkdtemp(prefix="trelvan-lmtp-"), "lmtp.sock")
        # The socket for the local MTA and a port beside it, at once.
        daemon = self.start("--lmtp-socket", path, "--lmtp-port", "0")
        port = daemon.lmtp_port
        wait_for(lambda: os.path.exists(path), "the LMTP socket")
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o660)

        idler = Client(daemon)
        self.addCleanup(idler.close)
        idler.ok("SELECT INBOX")
        idler.imap.send(b"i1 IDLE\r\n")
        self.assertTrue(idler.imap._get_line().startswith(b"+"))

        with smtplib.LMTP(path) as lmtp:
            lmtp.ehlo("mta")
            refused = lmtp.sendmail("sender@example.net", ["tester+nosuch@example.org"], BODY)
            self.assertEqual(refused, {})
        sock = idler.imap.sock
        ready, _, _ = select.select([sock], [], [], 20)
        self.assertTrue(ready, "no news in IDLE")
        self.assertEqual(idler.imap._get_line(), b"* 1 EXISTS")
        idler.imap.send(b"DONE\r\n")
        while not idler.imap._get_line().startswith(b"i1 OK"):
            pass
        items = fetch_message(idler)
        self.assertTrue(items["BODY[]"].endswith(BODY))
        self.assertIn(b"Delivered-To: tester+nosuch@example.org\r\n", items["BODY[]"])
        with smtplib.LMTP("127.0.0.1", port) as lmtp:
            lmtp.ehlo("mta")
            self.assertEqual(lmtp.sendmail("sender@example.net", ["tester@example.org"], BODY), {})
        self.assertEqual(idler.ok("NOOP").numbered("EXISTS"), [2])

        daemon._stop()
        self.assertFalse(os.path.exists(path), "the socket outlived the daemon")
        os.rmdir(os.path.dirname(path))
        self.assertNoErrors(daemon)

    def test_folder_address_and_8bit_recipient(self):
        daemon = self.start("--lmtp-port", "0")
        port = daemon.lmtp_port
        client = Client(daemon)
        self.addCleanup(client.close)
        client.ok('CREATE "Lists"')
        with smtplib.LMTP("127.0.0.1", port) as lmtp:
            lmtp.ehlo("mta")
            self.assertEqual(lmtp.sendmail("s@example.net", ["tester+Lists@example.org"], BODY), {})
            with self.assertRaises(smtplib.SMTPRecipientsRefused):
                lmtp.sendmail("s@example.net", ["t\u00e9ster@example.org"], BODY, mail_options=["SMTPUTF8"])
        self.assertEqual(client.ok('SELECT "Lists"').numbered("EXISTS"), [1])
        self.assertEqual(client.ok("SELECT INBOX").numbered("EXISTS"), [0])

    def test_deliver_program_exit_codes(self):
        path = os.path.join(tempfile.mkdtemp(prefix="trelvan-lmtp-"), "lmtp.sock")
        self.addCleanup(os.rmdir, os.path.dirname(path))
        daemon = self.start("--lmtp-socket", path)
        wait_for(lambda: os.path.exists(path), "the LMTP socket")
        # As an MTA's mailbox_command gets it: an mbox envelope line, LF line ends.
        unix_text = b"From sender@example.net Tue Dec 22 10:00:00 2026\nSubject: piped\n\n.dot\nbody\n"

        def deliver(*args, text=unix_text):
            return subprocess.run([DELIVER, *args], input=text, capture_output=True, timeout=60)

        run = deliver("--socket", path, "-f", "sender@example.net", "tester")
        self.assertEqual(run.returncode, 0, run.stderr)
        client = Client(daemon)
        self.addCleanup(client.close)
        client.ok("SELECT INBOX")
        self.assertEqual(fetch_message(client)["BODY[]"],
                         b"Return-Path: <sender@example.net>\r\nDelivered-To: tester\r\n"
                         b"Subject: piped\r\n\r\n.dot\r\nbody\r\n")
        cases = [
            ("unknown recipient", ("--socket", path, "nobody"), 67),
            ("one of two unknown", ("--socket", path, "tester", "nobody"), 67),
            ("no daemon there", ("--socket", path + ".gone", "tester"), 75),
            ("no recipient", ("--socket", path), 64),
            ("unknown option", ("--bogus", "tester"), 64),
        ]
        for name, args, code in cases:
            with self.subTest(name):
                run = deliver(*args)
                self.assertEqual(run.returncode, code, run.stderr)
        self.assertEqual(client.ok("NOOP").numbered("EXISTS"), [2])


if __name__ == "__main__":
    DAEMON = sys.argv.pop(1)
    DELIVER = sys.argv.pop(1)
    unittest.main()
