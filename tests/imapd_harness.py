"""Starts trelvan-imapd on a free loopback port with a fresh mailbox root, for the end-to-end tests."""
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

USER = "tester"
PASSWORD = "s3cret-Pass"


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Daemon:
    """extra_args go to the daemon as given, except that "--tls-port auto"
    becomes a free port, kept in tls_port."""

    def __init__(self, binary, extra_args=()):
        self.binary = binary
        self.root = tempfile.mkdtemp(prefix="trelvan-e2e-")
        self.port = free_port()
        self.tls_port = None
        self.extra_args = list(extra_args)
        for i, arg in enumerate(self.extra_args[:-1]):
            if arg == "--tls-port" and self.extra_args[i + 1] == "auto":
                self.tls_port = free_port()
                self.extra_args[i + 1] = str(self.tls_port)
        self.process = None

    def __enter__(self):
        password_file = os.path.join(self.root, "password")
        with open(password_file, "w") as f:
            f.write(PASSWORD + "\n")
        os.chmod(password_file, 0o600)
        mail_root = os.path.join(self.root, "mail")
        # A file, not a pipe: an unread pipe would fill up and stall the daemon's log.
        self.log = open(os.path.join(self.root, "daemon.log"), "w+b")
        self.process = subprocess.Popen(
            [self.binary, "--bind", "127.0.0.1", "--port", str(self.port), "--root", mail_root,
             "--user", USER, "--password-file", password_file, *self.extra_args],
            stdout=subprocess.DEVNULL, stderr=self.log)
        for port in (self.port, self.tls_port):
            if port is not None:
                self._wait_for_listener(port)
        return self

    def _wait_for_listener(self, port):
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError("daemon exited: " + self.log_text())
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=1):
                    return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("daemon did not start listening")

    def log_text(self):
        self.log.seek(0)
        return self.log.read().decode(errors="replace")

    def __exit__(self, *exc):
        try:
            if self.process and self.process.poll() is None:
                self.process.send_signal(signal.SIGTERM)
                code = self.process.wait(timeout=20)
                if exc[0] is None and code != 0:
                    raise RuntimeError(f"daemon exited with {code}: " + self.log_text())
        finally:
            self.log.close()
            shutil.rmtree(self.root, ignore_errors=True)
        return False
