"""A whole mail-client session through Python's imaplib against trelvan-imapd."""
import email
import email.policy
import imaplib
import os
import re
import subprocess
import sys
import tempfile
import unittest

import imapd_harness
from imapd_harness import ok

DAEMON = None

PLAIN = (b"From: Alice Example <alice@example.org>\r\n"
         b"To: Bob <bob@example.net>\r\n"
         b"Subject: First plain message\r\n"
         b"Date: Tue, 15 Nov 1994 08:12:31 +0200\r\n"
         b"Message-ID: <one@example.org>\r\n"
         b"\r\n"
         b"Hello Bob,\r\nthis is the first message.\r\n")

SECOND = (b"From: Carol <carol@example.com>\r\n"
          b"To: Bob <bob@example.net>\r\n"
          b"Subject: =?utf-8?Q?Gr=C3=BC=C3=9Fe?=\r\n"
          b"Date: Wed, 16 Nov 1994 09:00:00 +0000\r\n"
          b"\r\n"
          b"Second message.\r\n")

MULTIPART = (b"From: Alice Example <alice@example.org>\r\n"
             b"To: Bob <bob@example.net>\r\n"
             b"Subject: Report attached\r\n"
             b"Date: Thu, 17 Nov 1994 10:00:00 +0100\r\n"
             b"MIME-Version: 1.0\r\n"
             b"Content-Type: multipart/mixed; boundary=\"b1\"\r\n"
             b"\r\n"
             b"--b1\r\n"
             b"Content-Type: text/plain; charset=us-ascii\r\n"
             b"\r\n"
             b"The report is attached.\r\n"
             b"--b1\r\n"
             b"Content-Type: application/octet-stream; name=\"report.bin\"\r\n"
             b"Content-Transfer-Encoding: base64\r\n"
             b"Content-Disposition: attachment; filename=\"report.bin\"\r\n"
             b"\r\n"
             b"AAECAwQFBgcICQoLDA0ODw==\r\n"
             b"--b1--\r\n")


def split_fetch(data):
    """imaplib's FETCH data as one dict per message: its text with literals
    cut out, the literals in order, and the BODY[] literal."""
    messages = []
    for part in data:
        head, literal = (part if isinstance(part, tuple) else (part, None))
        if re.match(rb"^\d+ \(", head):
            messages.append({"text": b"", "literals": [], "BODY[]": None})
        message = messages[-1]
        message["text"] += head
        if literal is not None:
            message["literals"].append(literal)
            if head.rstrip().split(b" ")[-2:-1] == [b"BODY[]"]:
                message["BODY[]"] = literal
    return messages


class ImaplibSession(unittest.TestCase):
    def test_full_session(self):
        with imapd_harness.Daemon(DAEMON) as daemon:
            imap = imaplib.IMAP4("127.0.0.1", daemon.port)
            self.assertIn(b"IMAP4REV1", imap.capability()[1][0].upper())
            ok(imap.login(imapd_harness.USER, imapd_harness.PASSWORD))
            ok(imap.create("Work"))
            for message, flags in ((PLAIN, "(\\Seen)"), (SECOND, None), (MULTIPART, "(\\Flagged)")):
                ok(imap.append("Work", flags, imaplib.Time2Internaldate(784887151), message))

            exists = ok(imap.select("Work"))
            self.assertEqual(exists, [b"3"])

            data = ok(imap.fetch("1:*", "(FLAGS ENVELOPE BODYSTRUCTURE BODY.PEEK[])"))
            messages = split_fetch(data)
            self.assertEqual([m["BODY[]"] for m in messages], [PLAIN, SECOND, MULTIPART])
            self.assertIn(b"\\Seen", messages[0]["text"])
            self.assertIn(b"\\Flagged", messages[2]["text"])
            self.assertIn(b'"First plain message"', messages[0]["text"])
            self.assertIn(b'(("Alice Example" NIL "alice" "example.org"))', messages[0]["text"])
            self.assertIn(b'"mixed"', messages[2]["text"])
            self.assertIn(b'"report.bin"', messages[2]["text"])
            parsed = email.message_from_bytes(messages[2]["BODY[]"], policy=email.policy.default)
            attachment = [p for p in parsed.iter_attachments()][0]
            self.assertEqual(attachment.get_content(), bytes(range(16)))

            ok(imap.store("2", "+FLAGS", "(\\Deleted)"))
            expunged = ok(imap.expunge())
            self.assertEqual(expunged, [b"2"])

            ok(imap.create("Projects"))
            ok(imap.copy("1:2", "Projects"))
            self.assertEqual(ok(imap.status("Projects", "(MESSAGES)"))[0].split(b"(")[1], b"MESSAGES 2)")

            self.assertEqual(ok(imap.search(None, "FROM", "alice")), [b"1 2"])
            self.assertEqual(ok(imap.search(None, "FROM", "nobody")), [b""])

            uids = ok(imap.uid("SEARCH", "ALL"))[0].split()
            self.assertEqual(len(uids), 2)
            data = ok(imap.uid("FETCH", uids[1], "(UID BODY.PEEK[HEADER.FIELDS (SUBJECT)])"))
            self.assertIn(b"UID " + uids[1], data[0][0])
            self.assertEqual(data[0][1].strip(), b"Subject: Report attached")

            typ, _ = imap.logout()
            self.assertEqual(typ, "BYE")

    def test_login_with_quotes_backslashes_blanks_and_literals(self):
        password = 'pa"ss \\word'
        with imapd_harness.Daemon(DAEMON, password=password) as daemon:
            # login() sends a quoted string with escapes.
            imap = imaplib.IMAP4("127.0.0.1", daemon.port)
            ok(imap.login(imapd_harness.USER, password))
            imap.logout()
            # The same password as a literal, after the server's continuation.
            imap = imaplib.IMAP4("127.0.0.1", daemon.port)
            imap.literal = password.encode()
            typ, _ = imap._simple_command("LOGIN", imapd_harness.USER)
            self.assertEqual(typ, "OK")
            imap.state = "AUTH"
            # A mailbox named by a literal, then listed back.
            imap.literal = b"Lit Box"
            typ, _ = imap._simple_command("CREATE")
            self.assertEqual(typ, "OK")
            self.assertIn(b'"Lit Box"', ok(imap.list('""', '"Lit*"'))[0])
            imap.literal = b"wrong"
            with self.assertRaises(imaplib.IMAP4.error):
                imap._simple_command("LOGIN", imapd_harness.USER)
            imap.logout()


class ImaplibPlain(unittest.TestCase):
    """AUTHENTICATE PLAIN as imaplib sends it: the mechanism alone, the
    message on the continuation line."""

    def plain(self, daemon, user, password, authzid=""):
        imap = imaplib.IMAP4("127.0.0.1", daemon.port)
        try:
            self.assertIn("AUTH=PLAIN", imap.capabilities)
            try:
                typ, data = imap.authenticate("PLAIN", lambda _: f"{authzid}\0{user}\0{password}".encode())
            except imaplib.IMAP4.error as e:
                return str(e)
            self.assertEqual(ok(imap.select("INBOX")), [b"0"])
            return f"{typ} {data[0].decode()}"
        finally:
            imap.logout()

    def test_clear_and_hashed_accounts(self):
        with tempfile.TemporaryDirectory() as directory:
            # A hash made by libcrypt's own tool, not by the daemon.
            hashed = subprocess.run(["mkpasswd", "-m", "yescrypt", "hashed secret"], capture_output=True,
                                    text=True, check=True).stdout.strip()
            accounts = os.path.join(directory, "accounts")
            with open(accounts, "w") as f:
                f.write(f"hashy:{hashed}:Hashy\n")
            os.chmod(accounts, 0o600)
            with imapd_harness.Daemon(DAEMON, ["--accounts", accounts]) as daemon:
                for name, user, password, authzid, expected in [
                        ("clear account", imapd_harness.USER, imapd_harness.PASSWORD, "", "OK AUTHENTICATE completed"),
                        ("own authorization identity", imapd_harness.USER, imapd_harness.PASSWORD,
                         imapd_harness.USER, "OK AUTHENTICATE completed"),
                        ("hashed account", "hashy", "hashed secret", "", "OK AUTHENTICATE completed"),
                        ("wrong password", "hashy", "Hashed secret", "", "[AUTHENTICATIONFAILED] AUTHENTICATE failed"),
                        ("unknown user", "nobody", "hashed secret", "", "[AUTHENTICATIONFAILED] AUTHENTICATE failed"),
                ]:
                    with self.subTest(name):
                        self.assertIn(expected, self.plain(daemon, user, password, authzid))
                self.assertNotIn("hashed secret", daemon.log_text())


if __name__ == "__main__":
    DAEMON = sys.argv.pop(1)
    unittest.main()
