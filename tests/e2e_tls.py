"""IMAP over TLS against trelvan-imapd: implicit TLS and STARTTLS with Python's
ssl + imaplib and with openssl s_client, version selection, and clients that
speak clear text to the TLS port."""
import imaplib
import os
import socket
import ssl
import subprocess
import sys
import tempfile
import unittest

import imapd_harness
from imapd_harness import ok

DAEMON = None
CERT_DIR = None


def make_certificate(directory):
    """A self-signed certificate for localhost and 127.0.0.1, made now."""
    cert = os.path.join(directory, "cert.pem")
    key = os.path.join(directory, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                    "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                   check=True, capture_output=True)
    os.chmod(key, 0o600)
    return cert, key


def client_context(minimum=None, maximum=None):
    context = ssl.create_default_context(cafile=CERT_DIR[0])
    if minimum:
        context.minimum_version = minimum
    if maximum:
        context.maximum_version = maximum
    return context


def tls_args(*extra):
    cert, key = CERT_DIR
    return ["--tls-cert", cert, "--tls-key", key, *extra]


BIG = (b"From: Alice <alice@example.org>\r\nSubject: big\r\n\r\n"
       + b"".join(b"line %06d of a message that is larger than many TLS records\r\n" % i for i in range(20000)))


class ImplicitTls(unittest.TestCase):
    def test_session_over_imap4_ssl_with_a_large_message(self):
        with imapd_harness.Daemon(DAEMON, tls_args("--tls-port", "0")) as daemon:
            imap = imaplib.IMAP4_SSL("127.0.0.1", daemon.tls_port, ssl_context=client_context())
            capabilities = imap.capability()[1][0].upper()
            self.assertNotIn(b"STARTTLS", capabilities)
            ok(imap.login(imapd_harness.USER, imapd_harness.PASSWORD))
            ok(imap.append("INBOX", None, None, BIG))
            ok(imap.select("INBOX"))
            data = ok(imap.fetch("1", "(BODY.PEEK[])"))
            self.assertEqual(data[0][1], BIG)
            imap.logout()

            # The plain port serves the same tree.
            plain = imaplib.IMAP4("127.0.0.1", daemon.port)
            ok(plain.login(imapd_harness.USER, imapd_harness.PASSWORD))
            self.assertEqual(ok(plain.select("INBOX")), [b"1"])
            plain.logout()

    def test_s_client_session(self):
        with imapd_harness.Daemon(DAEMON, tls_args("--tls-port", "0")) as daemon:
            output = subprocess.run(
                ["openssl", "s_client", "-connect", f"127.0.0.1:{daemon.tls_port}", "-quiet",
                 "-CAfile", CERT_DIR[0], "-verify_return_error"],
                input=b"a1 CAPABILITY\r\na2 LOGOUT\r\n", capture_output=True, timeout=30).stdout
            self.assertIn(b"* OK IMAP4rev1", output)
            self.assertIn(b"a1 OK CAPABILITY completed", output)
            self.assertIn(b"a2 OK LOGOUT completed", output)

    def test_clear_text_client_gets_nothing_and_others_are_served(self):
        with imapd_harness.Daemon(DAEMON, tls_args("--tls-port", "0")) as daemon:
            with socket.create_connection(("127.0.0.1", daemon.tls_port), timeout=20) as raw:
                raw.sendall(b"a1 LOGIN tester secret\r\n")
                received = b""
                while True:
                    chunk = raw.recv(4096)
                    if not chunk:
                        break
                    received += chunk
                # No greeting, no answer in clear; at most a TLS alert before the close.
                self.assertNotIn(b"OK", received)
            imap = imaplib.IMAP4_SSL("127.0.0.1", daemon.tls_port, ssl_context=client_context())
            ok(imap.login(imapd_harness.USER, imapd_harness.PASSWORD))
            imap.logout()

    def test_versions(self):
        with imapd_harness.Daemon(DAEMON, tls_args("--tls-port", "0", "--tls-versions", "1.2")) as daemon:
            imap = imaplib.IMAP4_SSL("127.0.0.1", daemon.tls_port,
                                     ssl_context=client_context(maximum=ssl.TLSVersion.TLSv1_2))
            self.assertEqual(imap.sock.version(), "TLSv1.2")
            imap.logout()
            with self.assertRaises((ssl.SSLError, OSError)):
                imaplib.IMAP4_SSL("127.0.0.1", daemon.tls_port,
                                  ssl_context=client_context(minimum=ssl.TLSVersion.TLSv1_3))
        with imapd_harness.Daemon(DAEMON, tls_args("--tls-port", "0")) as daemon:
            imap = imaplib.IMAP4_SSL("127.0.0.1", daemon.tls_port, ssl_context=client_context())
            self.assertEqual(imap.sock.version(), "TLSv1.3")
            imap.logout()


class StartTls(unittest.TestCase):
    def test_starttls_resets_the_session_and_hides_the_capability(self):
        with imapd_harness.Daemon(DAEMON, tls_args("--tls", "starttls")) as daemon:
            imap = imaplib.IMAP4("127.0.0.1", daemon.port)
            self.assertIn("STARTTLS", imap.capabilities)
            ok(imap.starttls(ssl_context=client_context()))
            self.assertNotIn("STARTTLS", imap.capabilities)
            ok(imap.login(imapd_harness.USER, imapd_harness.PASSWORD))
            ok(imap.select("INBOX"))
            imap.logout()

    def test_require_refuses_login_in_clear(self):
        with imapd_harness.Daemon(DAEMON, tls_args("--tls", "require")) as daemon:
            imap = imaplib.IMAP4("127.0.0.1", daemon.port)
            with self.assertRaises(imaplib.IMAP4.error) as refused:
                imap.login(imapd_harness.USER, imapd_harness.PASSWORD)
            self.assertIn("Must issue a STARTTLS command first", str(refused.exception))
            ok(imap.starttls(ssl_context=client_context()))
            ok(imap.login(imapd_harness.USER, imapd_harness.PASSWORD))
            imap.logout()

    def test_s_client_starttls(self):
        with imapd_harness.Daemon(DAEMON, tls_args("--tls", "require")) as daemon:
            output = subprocess.run(
                ["openssl", "s_client", "-connect", f"127.0.0.1:{daemon.port}", "-starttls", "imap", "-quiet",
                 "-CAfile", CERT_DIR[0], "-verify_return_error"],
                input=(f"a1 LOGIN {imapd_harness.USER} {imapd_harness.PASSWORD}\r\na2 LOGOUT\r\n").encode(),
                capture_output=True, timeout=30).stdout
            self.assertIn(b"a1 OK LOGIN completed", output)
            self.assertIn(b"a2 OK LOGOUT completed", output)


if __name__ == "__main__":
    DAEMON = sys.argv.pop(1)
    with tempfile.TemporaryDirectory(prefix="trelvan-tls-") as directory:
        CERT_DIR = make_certificate(directory)
        unittest.main()
