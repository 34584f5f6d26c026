"""offlineimap3 between a local Maildir tree and trelvan-imapd: uploads learn
their UIDs from the server, a second run changes nothing, and mail that comes
in on the server arrives once."""
import os
import subprocess
import sys
import unittest

import imapd_harness
from imapd_harness import Client, message

DAEMON = None
OFFLINEIMAP = None

FOLDERS = {"INBOX": ["inbox-1", "inbox-2"], "Sent": ["sent-1"]}


class OfflineimapTest(unittest.TestCase):
    def setUp(self):
        self.daemon = imapd_harness.Daemon(DAEMON)
        self.daemon.__enter__()
        self.addCleanup(self.daemon.__exit__, None, None, None)
        self.home = os.path.join(self.daemon.root, "home")
        self.local = os.path.join(self.home, "Mail")
        for folder, idents in FOLDERS.items():
            for sub in ("cur", "new", "tmp"):
                os.makedirs(os.path.join(self.local, folder, sub))
            for i, ident in enumerate(idents):
                path = os.path.join(self.local, folder, "cur", f"17000000{i:02d}.M{i}P1.host:2,S")
                with open(path, "wb") as f:
                    f.write(message(ident, subject=f"{folder} {ident}", eol="\n"))
        self.config = os.path.join(self.home, "offlineimaprc")
        with open(self.config, "w") as f:
            f.write(f"""[general]
accounts = trelvan
metadata = {self.home}/meta

[Account trelvan]
localrepository = local
remoterepository = remote

[Repository local]
type = Maildir
localfolders = {self.local}

[Repository remote]
type = IMAP
remotehost = 127.0.0.1
remoteport = {self.daemon.port}
remoteuser = {imapd_harness.USER}
remotepass = {imapd_harness.PASSWORD}
ssl = no
starttls = no
auth_mechanisms = LOGIN
""")

    def run_offlineimap(self):
        result = subprocess.run([OFFLINEIMAP, "-c", self.config, "-o", "-u", "basic"], capture_output=True,
                                text=True, timeout=120, stdin=subprocess.DEVNULL, env=dict(os.environ, HOME=self.home))
        output = result.stdout + result.stderr
        self.assertEqual(result.returncode, 0, output)
        for complaint in ("Could not determine new UID", "ERROR", "Traceback"):
            self.assertNotIn(complaint, output)
        return output

    def server_subjects(self, folder):
        client = Client(self.daemon)
        try:
            _, messages = client.mailbox(folder, "EXAMINE", " BODY.PEEK[HEADER.FIELDS (SUBJECT)]")
            return sorted(items["BODY[HEADER.FIELDS (SUBJECT)]"].strip().decode() for items in messages.values())
        finally:
            client.close()

    def local_count(self, folder):
        return sum(len(os.listdir(os.path.join(self.local, folder, sub))) for sub in ("cur", "new"))

    def test_upload_then_idle_run_then_new_mail(self):
        self.run_offlineimap()
        self.assertEqual(self.server_subjects("INBOX"), ["Subject: INBOX inbox-1", "Subject: INBOX inbox-2"])
        self.assertEqual(self.server_subjects("Sent"), ["Subject: Sent sent-1"])

        # Nothing to do: no new files on either side.
        self.run_offlineimap()
        self.assertEqual((self.local_count("INBOX"), self.local_count("Sent")), (2, 1))
        self.assertEqual(len(self.server_subjects("INBOX")), 2)

        client = Client(self.daemon)
        client.append("INBOX", message("inbox-3", subject="INBOX inbox-3"))
        client.close()
        self.run_offlineimap()
        self.assertEqual(self.local_count("INBOX"), 3)
        self.run_offlineimap()
        self.assertEqual(self.local_count("INBOX"), 3)
        self.assertEqual(self.daemon.error_lines(), [])


if __name__ == "__main__":
    DAEMON = sys.argv.pop(1)
    OFFLINEIMAP = sys.argv.pop(1)
    unittest.main()
