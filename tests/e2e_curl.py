"""curl's IMAP client against trelvan-imapd: list mailboxes, append a file, fetch it by UID."""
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


if __name__ == "__main__":
    DAEMON = sys.argv.pop(1)
    unittest.main()
