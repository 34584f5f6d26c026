"""fetchmail (Debian) against trelvan-imapd: every message of the FETCH corpus and a
5 MB attachment, appended with imaplib, comes back byte for byte through
`fetchmail --fetchall --keep`, which fetches each message as RFC822.HEADER and
BODY.PEEK[TEXT] and joins the two."""
import glob
import imaplib
import os
import subprocess
import sys
import tempfile
import unittest

import imapd_harness

DAEMON = None
FETCHMAIL = None
CORPUS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "mail", "tests", "data", "fetch")


def corpus():
    """The corpus messages with CR LF line ends, as a client appends them."""
    messages = {}
    for path in sorted(glob.glob(os.path.join(CORPUS, "*.eml"))):
        with open(path, "rb") as f:
            messages[os.path.basename(path)] = f.read().replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")
    return messages


def large_attachment():
    """About 5 MB of base64 after a short text part."""
    alphabet = b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
    lines = [bytes(alphabet[(i * 7 + k) % 64] for k in range(76)) for i in range(68421)]
    return (b"From: Big <big@example.com>\r\nSubject: Scans\r\nMIME-Version: 1.0\r\n"
            b"Content-Type: multipart/mixed; boundary=\"big\"\r\n\r\n"
            b"--big\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\nAll scans attached.\r\n"
            b"--big\r\nContent-Type: image/tiff; name=\"scans.tif\"\r\nContent-Transfer-Encoding: base64\r\n"
            b"Content-Disposition: attachment; filename=\"scans.tif\"\r\n\r\n"
            + b"\r\n".join(lines) + b"\r\nQUI=\r\n--big--\r\n")


class Fetchmail(unittest.TestCase):
    def test_fetchall_keep_delivers_every_message_byte_identical(self):
        messages = corpus()
        self.assertGreaterEqual(len(messages), 14)
        messages["large-attachment"] = large_attachment()
        self.assertGreater(len(messages["large-attachment"]), 5 * 1000 * 1000)

        with imapd_harness.Daemon(DAEMON) as daemon, tempfile.TemporaryDirectory() as home:
            imap = imaplib.IMAP4("127.0.0.1", daemon.port, timeout=60)
            imapd_harness.ok(imap.login(imapd_harness.USER, imapd_harness.PASSWORD))
            for text in messages.values():
                imapd_harness.ok(imap.append("INBOX", None, None, text))
            imap.logout()

            delivered = os.path.join(home, "delivered")
            os.mkdir(delivered)
            rcfile = os.path.join(home, "fetchmailrc")
            # Delivered as fetched: no address rewriting, CRs kept, no
            # Received field of fetchmail's own; one file per message.
            with open(rcfile, "w") as f:
                f.write(f"set no syslog\n"
                        f"poll 127.0.0.1 service {daemon.port} protocol IMAP auth password\n"
                        f"  user \"{imapd_harness.USER}\" password \"{imapd_harness.PASSWORD}\" is \"root\" here\n"
                        f"  options fetchall keep no rewrite no stripcr sslproto ''\n"
                        f"  mda \"/bin/sh -c 'cat > {delivered}/$$$$'\"\n")
            os.chmod(rcfile, 0o600)
            env = dict(os.environ, HOME=home, FETCHMAILHOME=home)
            # Its own lock file: as root fetchmail locks in /var/run, which
            # would make concurrent runs refuse each other.
            result = subprocess.run([FETCHMAIL, "-f", rcfile, "--nodetach", "--invisible",
                                     "--pidfile", os.path.join(home, "fetchmail.pid")],
                                    capture_output=True, env=env, timeout=300)
            self.assertEqual(result.returncode, 0, result.stdout.decode(errors="replace")
                             + result.stderr.decode(errors="replace"))

            fetched = []
            for name in os.listdir(delivered):
                with open(os.path.join(delivered, name), "rb") as f:
                    fetched.append(f.read())
            self.assertEqual(len(fetched), len(messages))
            changed = [name for name, text in messages.items() if text not in fetched]
            self.assertEqual(changed, [], "these did not arrive as appended")
            self.assertEqual(daemon.error_lines(), [])

            # --keep kept them all.
            imap = imaplib.IMAP4("127.0.0.1", daemon.port, timeout=60)
            imapd_harness.ok(imap.login(imapd_harness.USER, imapd_harness.PASSWORD))
            self.assertEqual(imapd_harness.ok(imap.select("INBOX")), [str(len(messages)).encode()])
            imap.logout()


if __name__ == "__main__":
    DAEMON = sys.argv.pop(1)
    FETCHMAIL = sys.argv.pop(1)
    unittest.main()
