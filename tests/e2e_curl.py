"""curl's IMAP client against trelvan-imapd: list mailboxes, append a file, fetch it by UID,
and fetch sections of a multipart message, which curl asks for as one unparenthesised
attribute."""
import os
import subprocess
import sys
import tempfile
import unittest

import imapd_harness

DAEMON = None

MESSAGE = (b"From: Dave <dave@example.org>\r\n"
           b"To: tester@example.org\r\n"
           b"Subject: Sent with curl\r\n"
           b"\r\n"
           b"Uploaded from a file.\r\n")

FORWARD_HEADER = (b"From: Bob <bob@example.net>\r\n"
                  b"To: carol@example.net\r\n"
                  b"Subject: Fwd: Plans\r\n"
                  b"MIME-Version: 1.0\r\n"
                  b"Content-Type: multipart/mixed; boundary=\"outer\"\r\n"
                  b"\r\n")
FORWARD_TEXT = (b"--outer\r\n"
                b"Content-Type: text/plain; charset=us-ascii\r\n"
                b"\r\n"
                b"Forwarding the plans.\r\n"
                b"--outer\r\n"
                b"Content-Type: message/rfc822\r\n"
                b"\r\n"
                b"From: Ann <ann@example.com>\r\n"
                b"Subject: Plans\r\n"
                b"\r\n"
                b"Meet at noon.\r\n"
                b"--outer--\r\n")


class CurlClient(unittest.TestCase):
    def curl(self, daemon, path, *extra):
        url = f"imap://127.0.0.1:{daemon.port}/{path}"
        result = subprocess.run(
            ["curl", "--silent", "--show-error", "--max-time", "20",
             "--user", f"{imapd_harness.USER}:{imapd_harness.PASSWORD}", url, *extra],
            capture_output=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
        return result.stdout

    def test_list_append_and_fetch_by_uid(self):
        with imapd_harness.Daemon(DAEMON) as daemon:
            listing = self.curl(daemon, "")
            self.assertIn(b"INBOX", listing)

            with tempfile.NamedTemporaryFile(delete=False) as f:
                f.write(MESSAGE)
                name = f.name
            try:
                self.curl(daemon, "INBOX", "--upload-file", name)
            finally:
                os.unlink(name)

            fetched = self.curl(daemon, "INBOX;UID=1")
            self.assertEqual(fetched, MESSAGE)

    def test_sections_of_a_multipart_message(self):
        with imapd_harness.Daemon(DAEMON) as daemon:
            client = imapd_harness.Client(daemon)
            client.append("INBOX", FORWARD_HEADER + FORWARD_TEXT)
            client.close()
            # TEXT of a multipart is all of its body, every part included.
            self.assertEqual(self.curl(daemon, "INBOX;UID=1;SECTION=TEXT"), FORWARD_TEXT)
            self.assertEqual(self.curl(daemon, "INBOX;UID=1;SECTION=HEADER.FIELDS%20(SUBJECT%20FROM)"),
                             b"From: Bob <bob@example.net>\r\nSubject: Fwd: Plans\r\n\r\n")
            self.assertEqual(self.curl(daemon, "INBOX;UID=1;SECTION=2.HEADER"),
                             b"From: Ann <ann@example.com>\r\nSubject: Plans\r\n\r\n")
            self.assertEqual(daemon.error_lines(), [])


class CurlMechanisms(unittest.TestCase):
    """curl picks the mechanism it is told to; with SASL-IR on offer it puts
    its first message on the command line where the mechanism allows it."""

    def login(self, daemon, options, user=imapd_harness.USER, password=imapd_harness.PASSWORD):
        url = f"imap://127.0.0.1:{daemon.port}/"
        return subprocess.run(
            ["curl", "--silent", "--show-error", "--max-time", "20", "--login-options", options,
             "--user", f"{user}:{password}", url], capture_output=True, timeout=60)

    def test_plain_cram_md5_and_ntlm(self):
        with imapd_harness.Daemon(DAEMON, ["--ntlm-from-accounts"]) as daemon:
            for mechanism in ("AUTH=PLAIN", "AUTH=CRAM-MD5", "AUTH=NTLM"):
                with self.subTest(mechanism):
                    result = self.login(daemon, mechanism)
                    self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
                    self.assertIn(b"INBOX", result.stdout)
                    with self.subTest("wrong password"):
                        # 67: the login was denied.
                        self.assertEqual(self.login(daemon, mechanism, password="wrong").returncode, 67)
            log = daemon.log_text()
            self.assertIn("Command: AUTHENTICATE PLAIN ********", log)
            self.assertIn("Command: AUTHENTICATE NTLM ********", log)
            self.assertIn("Reply: A002 NO [AUTHENTICATIONFAILED] AUTHENTICATE failed", log)
            self.assertNotIn(imapd_harness.PASSWORD, log)

    def test_hashed_account_plain_only(self):
        with tempfile.TemporaryDirectory() as directory:
            hashed = subprocess.run(["mkpasswd", "-m", "bcrypt", "hashed secret"], capture_output=True, text=True,
                                    check=True).stdout.strip()
            accounts = os.path.join(directory, "accounts")
            with open(accounts, "w") as f:
                f.write(f"hashy:{hashed}\n")
            os.chmod(accounts, 0o600)
            with imapd_harness.Daemon(DAEMON, ["--accounts", accounts]) as daemon:
                result = self.login(daemon, "AUTH=PLAIN", "hashy", "hashed secret")
                self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
                # The demo account is in clear, so CRAM-MD5 is offered; for
                # the hashed account it fails as a wrong password would.
                self.assertEqual(self.login(daemon, "AUTH=CRAM-MD5", "hashy", "hashed secret").returncode, 67)


if __name__ == "__main__":
    DAEMON = sys.argv.pop(1)
    unittest.main()
