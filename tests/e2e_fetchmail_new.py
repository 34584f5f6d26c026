"""fetchmail's default mode against trelvan-imapd: it asks the server for the
new (unseen) messages and fetches exactly those; a second run finds nothing."""
import glob
import imaplib
import os
import subprocess
import sys
import tempfile
import unittest

import imapd_harness

DAEMON = None
FETCHMAIL = "fetchmail"


def message(n):
    return (f"From: Sender {n} <sender{n}@example.org>\r\n"
            f"To: tester@example.org\r\n"
            f"Subject: Message {n}\r\n"
            f"\r\n"
            f"Body of message {n}.\r\n").encode()


class FetchmailClient(unittest.TestCase):
    def fetch(self, daemon, work):
        """One fetchmail run in its default mode (new mail only, kept on the
        server); the subjects it delivered, and its exit code."""
        out = os.path.join(work, "out")
        os.makedirs(out, exist_ok=True)
        for name in glob.glob(os.path.join(out, "*")):
            os.unlink(name)
        rc = os.path.join(work, "fetchmailrc")
        with open(rc, "w") as f:
            f.write(f"poll 127.0.0.1 protocol IMAP port {daemon.port} auth password\n"
                    f"  user {imapd_harness.USER} password \"{imapd_harness.PASSWORD}\"\n")
        os.chmod(rc, 0o600)
        env = dict(os.environ, HOME=work, FETCHMAILHOME=work)
        result = subprocess.run(
            # Its own lock file: as root fetchmail locks in /var/run, which
            # would make concurrent runs refuse each other.
            [FETCHMAIL, "--fetchmailrc", rc, "--idfile", os.path.join(work, "ids"), "--nodetach",
             "--pidfile", os.path.join(work, "fetchmail.pid"),
             "--keep", "--sslproto", "", "--mda", f"sh -c 'cat > $(mktemp {out}/m.XXXXXX)'", "-v"],
            env=env, capture_output=True, timeout=120)
        subjects = set()
        for name in glob.glob(os.path.join(out, "*")):
            with open(name, "rb") as f:
                for line in f.read().splitlines():
                    if line.startswith(b"Subject: "):
                        subjects.add(line[len(b"Subject: "):].decode())
        return subjects, result

    def test_default_mode_fetches_exactly_the_unseen_messages(self):
        with imapd_harness.Daemon(DAEMON) as daemon, tempfile.TemporaryDirectory() as work:
            imap = imaplib.IMAP4("127.0.0.1", daemon.port)
            imapd_harness.ok(imap.login(imapd_harness.USER, imapd_harness.PASSWORD))
            for n in range(1, 8):
                imapd_harness.ok(imap.append("INBOX", None, None, message(n)))
            imapd_harness.ok(imap.select("INBOX"))
            imapd_harness.ok(imap.store("2,5", "+FLAGS", "(\\Seen)"))
            imapd_harness.ok(imap.store("6", "+FLAGS", "(\\Flagged)"))
            imap.logout()

            subjects, result = self.fetch(daemon, work)
            transcript = result.stderr.decode(errors="replace") + result.stdout.decode(errors="replace")
            self.assertEqual(result.returncode, 0, transcript)
            self.assertEqual(subjects, {f"Message {n}" for n in (1, 3, 4, 6, 7)}, transcript)
            self.assertRegex(transcript, r"IMAP> A\d+ SEARCH UNSEEN")

            # What it fetched is seen now: nothing is new.
            subjects, result = self.fetch(daemon, work)
            transcript = result.stderr.decode(errors="replace") + result.stdout.decode(errors="replace")
            self.assertEqual(subjects, set(), transcript)
            self.assertEqual(result.returncode, 1, transcript)  # 1: no mail

            imap = imaplib.IMAP4("127.0.0.1", daemon.port)
            imapd_harness.ok(imap.login(imapd_harness.USER, imapd_harness.PASSWORD))
            imapd_harness.ok(imap.select("INBOX"))
            self.assertEqual(imapd_harness.ok(imap.search(None, "UNSEEN")), [b""])
            self.assertEqual(imapd_harness.ok(imap.search(None, "SEEN")), [b"1 2 3 4 5 6 7"])
            imap.logout()
            self.assertEqual(daemon.error_lines(), [])


if __name__ == "__main__":
    DAEMON = sys.argv.pop(1)
    if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
        FETCHMAIL = sys.argv.pop(1)
    unittest.main()
