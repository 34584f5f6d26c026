"""Starts trelvan-imapd on loopback with a fresh mailbox root, for the end-to-end tests, and the
imaplib helpers they share. The daemon takes port 0 and names the ports it got in its first log
line, so tests never race other programs for a port."""
import imaplib
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time

USER = "tester"
PASSWORD = "s3cret-Pass"

# The host logs "<time> Reply: <tag> NO ...", "<time> Error: ..." and the
# sanitizers write "ERROR: AddressSanitizer" / "runtime error:" to the same stream.
ERROR_LINE = re.compile(r"^\S+ \S+ (Reply: \S+ (NO|BAD)\b|Error: )|AddressSanitizer|LeakSanitizer|runtime error:")

# "<time> trelvan-imapd serving IMAP on 127.0.0.1:PORT, ..., TLS port N, LMTP on ADDRESS:PORT, ...":
# written once every server listens.
SERVING_LINE = re.compile(rb"^\S+ \S+ trelvan-imapd serving IMAP on \S+:(\d+),([^\n]*)\n", re.M)
TLS_PORT = re.compile(rb", TLS port (\d+),")
LMTP_PORT = re.compile(rb", LMTP on [^,/]*:(\d+),")


def free_port():
    """A port free a moment ago, for programs that cannot take port 0 (the embedding example);
    another program may take it first."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def serving_ports(text):
    """(IMAP port, TLS port or None, LMTP TCP port or None) from the first serving line of a
    daemon log given as bytes, or None while it has not been written."""
    m = SERVING_LINE.search(text)
    if not m:
        return None
    tls, lmtp = TLS_PORT.search(m.group(2)), LMTP_PORT.search(m.group(2))
    return int(m.group(1)), tls and int(tls.group(1)), lmtp and int(lmtp.group(1))


class Daemon:
    """extra_args go to the daemon as given. The IMAP port is always 0, and every port 0
    (--tls-port 0, --lmtp-port 0) is learnt from the log: port, tls_port and lmtp_port.
    The mailbox root is <root>/mail; restart() can hand the same tree to a new daemon
    under another spelling."""

    def __init__(self, binary, extra_args=(), password=PASSWORD):
        self.binary = binary
        self.password = password
        self.root = tempfile.mkdtemp(prefix="trelvan-e2e-")
        self.mail_root = os.path.join(self.root, "mail")
        self.log_path = os.path.join(self.root, "daemon.log")
        self.port = self.tls_port = self.lmtp_port = None
        self.extra_args = list(extra_args)
        self.process = None

    def __enter__(self):
        password_file = os.path.join(self.root, "password")
        with open(password_file, "w") as f:
            f.write(self.password + "\n")
        os.chmod(password_file, 0o600)
        self.password_file = password_file
        # A file, not a pipe: an unread pipe would fill up and stall the daemon's log. Appending,
        # so that a restarted daemon adds to it; read through a handle of its own (log_text).
        self.log = open(self.log_path, "ab")
        self._start()
        return self

    def _start(self):
        since = os.path.getsize(self.log_path)
        self.process = subprocess.Popen(
            [self.binary, "--bind", "127.0.0.1", "--port", "0", "--root", self.mail_root,
             "--user", USER, "--password-file", self.password_file, *self.extra_args],
            stdout=subprocess.DEVNULL, stderr=self.log)
        self.port, self.tls_port, self.lmtp_port = self._wait_for_ports(since)

    def _wait_for_ports(self, since):
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            with open(self.log_path, "rb") as f:
                f.seek(since)
                ports = serving_ports(f.read())
            if ports:
                return ports
            if self.process.poll() is not None:
                raise RuntimeError("daemon exited: " + self.log_text())
            time.sleep(0.02)
        raise RuntimeError("daemon did not start listening: " + self.log_text())

    def _stop(self):
        self.process.send_signal(signal.SIGTERM)
        code = self.process.wait(timeout=20)
        if code != 0:
            raise RuntimeError(f"daemon exited with {code}: " + self.log_text())

    def restart(self, mail_root=None):
        """Stops the daemon and starts a new one on the same tree, given as
        mail_root when that names it another way, on fresh ports."""
        self._stop()
        if mail_root is not None:
            self.mail_root = mail_root
        self._start()

    def log_text(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode(errors="replace")

    def error_lines(self, since=0):
        """Log lines, from character offset since on, that tell of a fault: a
        tagged NO or BAD reply, a server error the host reported, or a
        sanitizer finding. Untagged "* NO" / "* BAD" lines count too."""
        return [line for line in self.log_text()[since:].splitlines() if ERROR_LINE.search(line)]

    def __exit__(self, *exc):
        try:
            if self.process and self.process.poll() is None:
                try:
                    self._stop()
                except RuntimeError:
                    if exc[0] is None:
                        raise
        finally:
            self.log.close()
            shutil.rmtree(self.root, ignore_errors=True)
        return False


def ok(result):
    typ, data = result
    if typ != "OK":
        raise AssertionError(f"{typ} {data}")
    return data


class Response:
    """One server response: its text with each literal cut down to "{n}", and
    the literals in order."""

    def __init__(self, text, literals):
        self.text = text
        self.literals = literals

    def __repr__(self):
        return self.text.decode(errors="replace")


class Reply:
    """What one command got: the untagged responses in the order they came, and
    the tagged completion."""

    def __init__(self, command, untagged, tagged):
        self.command = command
        self.untagged = untagged
        self.tagged = tagged

    @property
    def status(self):
        return self.tagged.split(b" ", 2)[1].decode()

    def transcript(self):
        """The exchange as the protocol carried it, for failure messages."""
        return "\n".join(["C: " + self.command] + ["S: * " + repr(r) for r in self.untagged]
                         + ["S: " + self.tagged.decode(errors="replace")])

    def numbered(self, name):
        """The numbers of the "* n NAME" responses (EXISTS, RECENT, EXPUNGE), in order."""
        result = []
        for r in self.untagged:
            m = re.match(rb"(\d+) " + name.encode() + rb"\b", r.text)
            if m:
                result.append(int(m.group(1)))
        return result

    def code(self, name):
        """The argument of the response code [NAME arg] in an untagged OK or the
        tagged line, or None."""
        for text in [r.text for r in self.untagged] + [self.tagged]:
            m = re.search(rb"\[" + name.encode() + rb"(?: ([^\]]*))?\]", text)
            if m:
                return (m.group(1) or b"").decode()
        return None

    def flags_list(self):
        """The flags of the untagged FLAGS response, or None."""
        for r in self.untagged:
            m = re.match(rb"FLAGS \(([^)]*)\)", r.text)
            if m:
                return set(m.group(1).decode().split())
        return None

    def status_items(self):
        """The items of the untagged STATUS response as {name: int}."""
        for r in self.untagged:
            m = re.match(rb"STATUS .*\(([^)]*)\)$", r.text)
            if m:
                words = m.group(1).decode().split()
                return {name: int(value) for name, value in zip(words[::2], words[1::2])}
        return {}

    def list_names(self):
        """The mailbox names of the untagged LIST or LSUB responses."""
        names = []
        for r in self.untagged:
            m = re.match(rb'(?:LIST|LSUB) \([^)]*\) (?:"(?:[^"\\]|\\.)*"|NIL) (.*)$', r.text)
            if m:
                name = r.literals[-1] if m.group(1).startswith(b"{") else m.group(1)
                if name.startswith(b'"'):
                    name = re.sub(rb"\\(.)", rb"\1", name[1:-1])
                names.append(name.decode())
        return names

    def fetches(self):
        """The untagged FETCH responses as (message number, items), items holding
        UID and RFC822.SIZE as int, FLAGS as a set, and each body section as bytes."""
        result = []
        for r in self.untagged:
            m = re.match(rb"(\d+) FETCH \((.*)\)$", r.text, re.S)
            if m:
                result.append((int(m.group(1)), fetch_items(m.group(2), r.literals)))
        return result


def fetch_items(text, literals):
    items = {}
    literals = list(literals)
    pos = 0
    while pos < len(text):
        m = re.compile(rb" *([A-Z0-9.]+(?:\[[^\]]*\](?:<\d+>)?)?) ").match(text, pos)
        if not m:
            raise AssertionError(f"cannot parse FETCH items: {text!r}")
        name, pos = m.group(1).decode(), m.end()
        if text.startswith(b"(", pos):
            end = text.index(b")", pos)
            items[name] = set(text[pos + 1:end].decode().split())
            pos = end + 1
        elif text.startswith(b"{", pos):
            end = text.index(b"}", pos)
            items[name] = literals.pop(0)
            pos = end + 1
        elif text.startswith(b'"', pos):
            end = text.index(b'"', pos + 1)
            items[name] = text[pos + 1:end]
            pos = end + 1
        else:
            m = re.compile(rb"[^ )]+").match(text, pos)
            value = m.group(0)
            items[name] = int(value) if value.isdigit() else (None if value == b"NIL" else value)
            pos = m.end()
    return items


class Client:
    """A logged-in imaplib connection whose command() sends a command as typed
    and keeps every response in order, so tests can check what the server
    announces and when, and quote the exchange when it is wrong."""

    def __init__(self, daemon, user=USER, password=PASSWORD):
        self.imap = imaplib.IMAP4("127.0.0.1", daemon.port, timeout=60)
        ok(self.imap.login(user, password))

    def command(self, text, literal=None):
        """Sends "tag text"; a literal, when given, follows text as {n}."""
        tag = self.imap._new_tag()
        line = tag + b" " + text.encode()
        if literal is not None:
            line += b" {%d}" % len(literal)
        self.imap.send(line + b"\r\n")
        untagged = []
        while True:
            response = self._read_response()
            if response.text.startswith(b"+"):
                if literal is None:
                    raise AssertionError(f"unexpected continuation to {text}: {response}")
                self.imap.send(literal + b"\r\n")
                literal = None
            elif response.text.startswith(b"* "):
                untagged.append(Response(response.text[2:], response.literals))
            elif response.text.startswith(tag + b" "):
                return Reply(text, untagged, response.text)
            else:
                raise AssertionError(f"stray response to {text}: {response}")

    def _read_response(self):
        text, literals = b"", []
        while True:
            line = self.imap._get_line()
            text += line
            m = re.search(rb"\{(\d+)\}$", line)
            if not m:
                return Response(text, literals)
            literals.append(self.imap.read(int(m.group(1))))

    def ok(self, text, literal=None):
        """command() that must complete with OK."""
        reply = self.command(text, literal)
        if reply.status != "OK":
            raise AssertionError("command failed:\n" + reply.transcript())
        return reply

    def append(self, mailbox, message, flags=""):
        return self.ok(f"APPEND {quote(mailbox)} ({flags})", message)

    def mailbox(self, name, verb="SELECT", extra=""):
        """SELECT (or EXAMINE) name and read every message's UID, FLAGS, size and
        Message-ID field, and the FETCH items in extra: the reply, and {uid: items}."""
        selected = self.ok(f"{verb} {quote(name)}")
        messages = {}
        if selected.numbered("EXISTS") != [0]:
            fetched = self.ok(f"UID FETCH 1:* (UID FLAGS RFC822.SIZE BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)]{extra})")
            for _, items in fetched.fetches():
                items["MESSAGE-ID"] = message_id(items.get("BODY[HEADER.FIELDS (MESSAGE-ID)]", b""))
                messages[items["UID"]] = items
        return selected, messages

    def close(self):
        """Logs out; safe to call again, and after the daemon went away."""
        if self.imap.state == "LOGOUT":
            return
        try:
            self.imap.logout()
        except (imaplib.IMAP4.error, OSError):
            self.imap.state = "LOGOUT"
            try:
                self.imap.shutdown()
            except OSError:
                pass


def quote(name):
    return '"' + name.replace("\\", "\\\\").replace('"', '\\"') + '"'


def message_id(header_fields):
    m = re.search(rb"(?im)^message-id:\s*(<[^>]*>)", header_fields)
    return m.group(1).decode() if m else None


def message(ident, subject="Test message", body="Body text.\r\n", eol="\r\n"):
    """A small RFC 5322 message with Message-ID <ident@example.org>."""
    text = (f"From: Alice <alice@example.org>\r\nTo: Bob <bob@example.net>\r\n"
            f"Subject: {subject}\r\nDate: Tue, 15 Nov 1994 08:12:31 +0200\r\n"
            f"Message-ID: <{ident}@example.org>\r\n\r\n{body}")
    return text.replace("\r\n", eol).encode()
