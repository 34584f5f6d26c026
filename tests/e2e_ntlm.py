"""AUTHENTICATE NTLM against trelvan-imapd with Python's imaplib and
python3-ntlm-auth as the NTLM client, for accounts from a Samba password
file and from the daemon's own accounts.

The client needs MD4, which only OpenSSL's legacy provider has: the script
runs itself again with an OPENSSL_CONF that activates it. The daemon gets
no such configuration; it loads the provider privately."""
import imaplib
import os
import subprocess
import sys
import tempfile
import unittest

import imapd_harness

DAEMON = None

OPENSSL_CONF = """openssl_conf = openssl_init
[openssl_init]
providers = provider_sect
[provider_sect]
default = default_sect
legacy = legacy_sect
[default_sect]
activate = 1
[legacy_sect]
activate = 1
"""

FILE_USER = "Filer"
FILE_PASSWORD = "from the smbpasswd file"


def nt_hash(password):
    import hashlib
    return hashlib.new("md4", password.encode("utf-16-le")).hexdigest().upper()


def ntlm_authenticator(user, password, compatibility=3):
    """imaplib's authobject for NTLM: NEGOTIATE for the empty first
    challenge, AUTHENTICATE for the server's CHALLENGE."""
    from ntlm_auth.ntlm import NtlmContext
    context = NtlmContext(user, password, domain="", workstation="WS", ntlm_compatibility=compatibility)

    def step(challenge):
        return context.step(challenge if challenge else None)
    return step


def write_smbpasswd(directory):
    path = os.path.join(directory, "smbpasswd")
    with open(path, "w") as f:
        f.write("# users for NTLM\n")
        f.write(f"{FILE_USER}:1000:{'X' * 32}:{nt_hash(FILE_PASSWORD)}:[U          ]:LCT-5F5E1000:\n")
        f.write(f"disabled:1001:{'X' * 32}:{nt_hash(FILE_PASSWORD)}:[DU         ]:LCT-5F5E1000:\n")
    os.chmod(path, 0o600)
    return path


# A refused proof is a failed login like a wrong password (RFC 5530).
FAILED = "[AUTHENTICATIONFAILED] AUTHENTICATE failed"


class NtlmLogins(unittest.TestCase):
    def login(self, daemon, user, password, compatibility=3):
        """The tagged answer's text, or the error imaplib raised."""
        client = imaplib.IMAP4("127.0.0.1", daemon.port)
        try:
            self.assertIn("AUTH=NTLM", client.capabilities)
            try:
                typ, data = client.authenticate("NTLM", ntlm_authenticator(user, password, compatibility))
            except imaplib.IMAP4.error as e:
                result = str(e)
            else:
                result = f"{typ} {data[0].decode()}"
                # The session really is authenticated, as that user.
                typ, _ = client.select("INBOX")
                self.assertEqual(typ, "OK")
            # Whatever happened, the connection still takes commands.
            self.assertEqual(client.noop()[0], "OK")
            return result
        finally:
            client.logout()

    def check_cases(self, daemon, cases):
        for name, user, password, compatibility, expected in cases:
            with self.subTest(name):
                self.assertIn(expected, self.login(daemon, user, password, compatibility))

    def test_smbpasswd_file(self):
        with tempfile.TemporaryDirectory() as directory:
            with imapd_harness.Daemon(DAEMON, ["--ntlm-users", write_smbpasswd(directory)]) as daemon:
                self.check_cases(daemon, [
                    ("right password", FILE_USER, FILE_PASSWORD, 3, "OK AUTHENTICATE completed"),
                    ("user name in another case", FILE_USER.upper(), FILE_PASSWORD, 3, "OK AUTHENTICATE completed"),
                    ("wrong password", FILE_USER, "wrong", 3, FAILED),
                    ("unknown user", "nobody", FILE_PASSWORD, 3, FAILED),
                    ("disabled account", "disabled", FILE_PASSWORD, 3, FAILED),
                    ("NTLMv1 (NTLM2 session response)", FILE_USER, FILE_PASSWORD, 1, FAILED),
                    ("NTLMv1 and LM", FILE_USER, FILE_PASSWORD, 0, FAILED),
                    # Without --ntlm-from-accounts the daemon's account has no NTLM login.
                    ("daemon account", imapd_harness.USER, imapd_harness.PASSWORD, 3, FAILED),
                ])
                log = daemon.log_text()
                self.assertIn("Command: AUTHENTICATE ********", log)
                self.assertNotIn("TlRMTVNTUAAD", log)

    def test_from_accounts(self):
        with imapd_harness.Daemon(DAEMON, ["--ntlm-from-accounts"]) as daemon:
            self.check_cases(daemon, [
                ("right password", imapd_harness.USER, imapd_harness.PASSWORD, 3, "OK AUTHENTICATE completed"),
                ("wrong password", imapd_harness.USER, "wrong", 3, FAILED),
                ("unknown user", FILE_USER, FILE_PASSWORD, 3, FAILED),
                ("NTLMv1", imapd_harness.USER, imapd_harness.PASSWORD, 1, FAILED),
            ])

    def test_not_offered_without_a_database(self):
        with imapd_harness.Daemon(DAEMON) as daemon:
            client = imaplib.IMAP4("127.0.0.1", daemon.port)
            try:
                self.assertNotIn("AUTH=NTLM", client.capabilities)
                with self.assertRaisesRegex(imaplib.IMAP4.error, "Unrecognized authentication type"):
                    client.authenticate("NTLM", ntlm_authenticator(imapd_harness.USER, imapd_harness.PASSWORD))
            finally:
                client.logout()


def main():
    global DAEMON
    if os.environ.get("TRELVAN_E2E_NTLM_CONF") is None:
        # Again, with the client's OpenSSL configured for MD4.
        with tempfile.NamedTemporaryFile("w", suffix=".cnf", delete=False) as conf:
            conf.write(OPENSSL_CONF)
        env = dict(os.environ, OPENSSL_CONF=conf.name, TRELVAN_E2E_NTLM_CONF=conf.name)
        try:
            return subprocess.call([sys.executable, *sys.argv], env=env)
        finally:
            os.unlink(conf.name)
    # OpenSSL has read the configuration by now (hashlib loads it); the
    # daemon started below must not see it.
    nt_hash("check")
    os.environ.pop("OPENSSL_CONF", None)
    DAEMON = sys.argv.pop(1)
    unittest.main(verbosity=2)


if __name__ == "__main__":
    sys.exit(main())
