"""Debian's Postfix, started privately (its own configuration and queue in a temporary
directory, loopback only), hands mail from its sendmail command to trelvan-imapd over LMTP;
the message read back over IMAP is the one sent, behind the headers the two MTAs add."""
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import imapd_harness
from imapd_harness import Client

DAEMON = None
POSTFIX = shutil.which("postfix", path="/usr/sbin:/usr/bin")
SENDMAIL = "/usr/sbin/sendmail"

# Postfix's own daemons, none chrooted: the queue directory holds no copy of /etc.
MASTER_CF = """\
pickup    unix  n       -       n       60      1       pickup
cleanup   unix  n       -       n       -       0       cleanup
qmgr      unix  n       -       n       300     1       qmgr
rewrite   unix  -       -       n       -       -       trivial-rewrite
bounce    unix  -       -       n       -       0       bounce
defer     unix  -       -       n       -       0       bounce
trace     unix  -       -       n       -       0       bounce
verify    unix  -       -       n       -       1       verify
flush     unix  n       -       n       1000?   0       flush
proxymap  unix  -       -       n       -       -       proxymap
proxywrite unix -       -       n       -       1       proxymap
showq     unix  n       -       n       -       -       showq
error     unix  -       -       n       -       -       error
retry     unix  -       -       n       -       -       error
discard   unix  -       -       n       -       -       discard
lmtp      unix  -       -       n       -       -       lmtp
anvil     unix  -       -       n       -       1       anvil
scache    unix  -       -       n       -       1       scache
postlog   unix-dgram n  -       n       -       1       postlogd
"""

MESSAGE = (b"From: Sender <sender@example.net>\r\nTo: tester@example.org\r\nSubject: via Postfix\r\n"
           b"Date: Tue, 22 Dec 2026 10:00:00 +0000\r\nMessage-ID: <postfix-1@example.net>\r\n"
           b"MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n"
           b"\r\n.a line with a dot\r\n..two dots\r\n.\r\nutf-8: \xc3\xa9\xe2\x82\xac\r\nend\r\n")


@unittest.skipUnless(POSTFIX and os.geteuid() == 0, "needs Debian's postfix and root")
class PostfixTest(unittest.TestCase):
    def setUp(self):
        self.daemon = imapd_harness.Daemon(DAEMON, ["--lmtp-port", "0"])
        self.daemon.__enter__()
        self.addCleanup(self.daemon.__exit__, None, None, None)
        self.lmtp_port = self.daemon.lmtp_port

        self.dir = tempfile.mkdtemp(prefix="trelvan-postfix-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        # Postfix's daemons run as user postfix and must reach their directories.
        os.chmod(self.dir, 0o755)
        config = os.path.join(self.dir, "etc")
        os.mkdir(config)
        os.mkdir(os.path.join(self.dir, "queue"))
        os.mkdir(os.path.join(self.dir, "data"))
        shutil.chown(os.path.join(self.dir, "data"), "postfix")
        with open(os.path.join(config, "main.cf"), "w") as f:
            f.write(f"""\
compatibility_level = 3.6
config_directory = {config}
queue_directory = {self.dir}/queue
data_directory = {self.dir}/data
maillog_file = {self.dir}/maillog
maillog_file_prefixes = {self.dir}
inet_interfaces = loopback-only
inet_protocols = ipv4
myhostname = mta.example.net
mydestination =
alias_maps =
alias_database =
default_transport = lmtp:inet:127.0.0.1:{self.lmtp_port}
relay_transport = $default_transport
smtputf8_enable = yes
""")
        with open(os.path.join(config, "master.cf"), "w") as f:
            f.write(MASTER_CF)
        self.config = config
        self.postfix("start")
        self.addCleanup(self.postfix, "stop")

    def postfix(self, command):
        run = subprocess.run([POSTFIX, "-c", self.config, command], capture_output=True, timeout=60)
        self.assertEqual(run.returncode, 0, run.stderr.decode(errors="replace") + self.maillog())

    def maillog(self):
        try:
            with open(os.path.join(self.dir, "maillog"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def test_sendmail_to_the_daemon_over_lmtp(self):
        # sendmail takes LF line ends (and, with -i, a lone "." as text); Postfix speaks CR LF.
        run = subprocess.run([SENDMAIL, "-C", self.config, "-i", "-f", "sender@example.net", "tester@example.org"],
                             input=MESSAGE.replace(b"\r\n", b"\n"), capture_output=True, timeout=60)
        self.assertEqual(run.returncode, 0, run.stderr)

        client = Client(self.daemon)
        self.addCleanup(client.close)
        deadline = time.monotonic() + 60
        while client.ok("SELECT INBOX").numbered("EXISTS") != [1]:
            self.assertLess(time.monotonic(), deadline, "no delivery:\n" + self.maillog())
            time.sleep(0.1)
        reply = client.ok("FETCH 1 (FLAGS BODY.PEEK[])")
        [(_, items)] = reply.fetches()
        stored = items["BODY[]"]
        head = b"Return-Path: <sender@example.net>\r\nDelivered-To: tester@example.org\r\nReceived: by mta.example.net"
        self.assertTrue(stored.startswith(head), stored[:300])
        # What Postfix adds is its Received field; everything sent follows it unchanged.
        self.assertTrue(stored.endswith(b"\r\n" + MESSAGE), stored)
        self.assertIn("\\Recent", items["FLAGS"])
        self.assertIn("status=sent", self.maillog())
        self.assertEqual(self.daemon.error_lines(), [], self.daemon.log_text())


if __name__ == "__main__":
    DAEMON = sys.argv.pop(1)
    unittest.main()
