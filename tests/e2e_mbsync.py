"""mbsync (isync) between a local Maildir tree and trelvan-imapd: a first push of
every folder, an idle second run, changes on both sides that cross once each, and
a daemon log without refusals or errors."""
import os
import re
import subprocess
import sys
import unittest

import imapd_harness
from imapd_harness import Client, message

DAEMON = None
MBSYNC = None

# folder -> (Message-ID ident, maildir flags); inbox-2 sits in new/, as delivered.
FIXTURE = {
    "INBOX": [("inbox-1", "FS"), ("inbox-2", ""), ("inbox-3", "R")],
    "Drafts": [("drafts-1", "D"), ("drafts-2", "S")],
    "Archive": [("archive-1", "S")],
    "Archive/2024": [("a2024-1", "FS"), ("a2024-2", "S"), ("a2024-3", "")],
}
IN_NEW = {"inbox-2"}

MAILDIR_FLAGS = {"\\Draft": "D", "\\Flagged": "F", "\\Answered": "R", "\\Seen": "S", "\\Deleted": "T"}

# mbsync prints this for every plain-text login, which SSLType None asks for.
CLEAR_TEXT = "*** IMAP Warning *** Password is being sent in the clear"
# Commands in the daemon log that move mail or change it: an idle run sends none.
CHANGING = re.compile(r" Command: (?:APPEND|CREATE|DELETE|RENAME|(?:UID )?(?:STORE|COPY|MOVE|EXPUNGE)\b"
                      r"|(?:UID )?FETCH .*BODY(?:\.PEEK)?\[\])")


def read(path):
    with open(path, "rb") as f:
        return f.read()


def message_id(content):
    return imapd_harness.message_id(content.replace(b"\r\n", b"\n").split(b"\n\n", 1)[0] + b"\n")


def comparable(content):
    """The message as both sides should hold it: LF line ends (Maildir) and
    without the X-TUID field mbsync adds to what it appends."""
    content = content.replace(b"\r\n", b"\n")
    header, _, body = content.partition(b"\n\n")
    header = re.sub(rb"(?im)^x-tuid: [^\n]*\n", b"", header + b"\n")
    return header + b"\n" + body


def local_state(root):
    """{folder: {Message-ID: [maildir flags of each file holding it]}} and
    {(folder, Message-ID): content} of the Maildir tree."""
    state, contents = {}, {}
    for directory, subdirs, _ in os.walk(root):
        if not {"cur", "new", "tmp"} <= set(subdirs):
            continue
        folder = os.path.relpath(directory, root)
        messages = state.setdefault(folder, {})
        for sub in ("new", "cur"):
            for name in sorted(os.listdir(os.path.join(directory, sub))):
                content = read(os.path.join(directory, sub, name))
                ident = message_id(content)
                messages.setdefault(ident, []).append(name.split(":2,", 1)[1] if ":2," in name else "")
                contents[(folder, ident)] = content
    return state, contents


def message_files(root):
    """Every message file of the tree with its content; mbsync's own state files
    are left out."""
    files = {}
    for directory, _, names in os.walk(root):
        if os.path.basename(directory) in ("cur", "new", "tmp"):
            for name in names:
                path = os.path.join(directory, name)
                files[os.path.relpath(path, root)] = read(path)
    return files


class MbsyncTest(unittest.TestCase):
    def setUp(self):
        self.daemon = imapd_harness.Daemon(DAEMON)
        self.daemon.__enter__()
        self.addCleanup(self.daemon.__exit__, None, None, None)
        self.server = Client(self.daemon)
        self.addCleanup(self.server.close)
        # mbsync 1.4 learns the UIDs of the messages it appends from APPENDUID;
        # without it, it falls back on a header lookup that it aborts itself.
        capabilities = self.server.ok("CAPABILITY").untagged[0].text.decode().upper().split()
        self.assertIn("UIDPLUS", capabilities)
        self.home = os.path.join(self.daemon.root, "home")
        self.local = os.path.join(self.home, "Mail")
        self.write_fixture()
        self.config = os.path.join(self.home, "mbsyncrc")
        with open(self.config, "w") as f:
            f.write(f"""IMAPAccount trelvan
Host 127.0.0.1
Port {self.daemon.port}
User {imapd_harness.USER}
Pass {imapd_harness.PASSWORD}
SSLType None
AuthMechs LOGIN

IMAPStore remote
Account trelvan

MaildirStore local
Path {self.local}/
Inbox {self.local}/INBOX
SubFolders Verbatim

Channel trelvan
Far :remote:
Near :local:
Patterns *
Create Both
Expunge Both
SyncState *
""")
        self.model = {folder: {f"<{ident}@example.org>": [flags] for ident, flags in messages}
                      for folder, messages in FIXTURE.items()}
        # A new account starts with its special-use mailboxes; the empty ones come over empty.
        for folder in ("Drafts", "Sent", "Trash", "Junk", "Archive"):
            self.model.setdefault(folder, {})

    def write_fixture(self):
        for folder, messages in FIXTURE.items():
            directory = os.path.join(self.local, folder)
            for sub in ("cur", "new", "tmp"):
                os.makedirs(os.path.join(directory, sub))
            for i, (ident, flags) in enumerate(messages):
                self.deliver(folder, ident, flags, f"17000000{i:02d}.M{i}P1.{folder.replace('/', '_')}")

    def deliver(self, folder, ident, flags, base):
        content = message(ident, subject=f"{folder} {ident}", body=f"Body of {ident}.\n", eol="\n")
        if ident in IN_NEW:
            path = os.path.join(self.local, folder, "new", base)
        else:
            path = os.path.join(self.local, folder, "cur", f"{base}:2,{flags}")
        with open(path, "wb") as f:
            f.write(content)

    def run_mbsync(self):
        result = subprocess.run([MBSYNC, "-c", self.config, "-V", "trelvan"], capture_output=True, text=True,
                                timeout=120, stdin=subprocess.DEVNULL, env=dict(os.environ, HOME=self.home))
        complaints = [line for line in result.stderr.splitlines() if line.strip() and line != CLEAR_TEXT]
        return result, complaints

    def sync(self):
        """One mbsync run, which must end clean."""
        result, complaints = self.run_mbsync()
        self.assertEqual((result.returncode, complaints), (0, []),
                         f"exit {result.returncode}\nstderr:\n{result.stderr}\nstdout:\n{result.stdout}")

    def assertIdleRun(self):
        files = message_files(self.local)
        start = len(self.daemon.log_text())
        result, complaints = self.run_mbsync()
        self.assertEqual((result.returncode, complaints), (0, []), result.stderr + result.stdout)
        changing = [line for line in self.daemon.log_text()[start:].splitlines() if CHANGING.search(line)]
        self.assertEqual(changing, [], "a run with nothing to do moved or changed mail")
        after = message_files(self.local)
        self.assertEqual(sorted(after), sorted(files), "a run with nothing to do renamed or added Maildir files")
        self.assertEqual(after, files, "a run with nothing to do rewrote Maildir files")
        self.assertBothSidesHoldTheModel()

    def server_state(self):
        listed = self.server.ok('LIST "" "*"').list_names()
        state, contents = {}, {}
        for name in listed:
            selected, messages = self.server.mailbox(name, extra=" BODY.PEEK[]")
            folder = "INBOX" if name.upper() == "INBOX" else name
            state[folder] = {}
            for items in messages.values():
                self.assertEqual(items["RFC822.SIZE"], len(items["BODY[]"]), f"{name} UID {items['UID']}")
                letters = "".join(sorted(MAILDIR_FLAGS.get(flag, flag) for flag in items["FLAGS"] - {"\\Recent"}))
                state[folder].setdefault(items["MESSAGE-ID"], []).append(letters)
                contents[(folder, items["MESSAGE-ID"])] = items["BODY[]"]
        return state, contents

    def assertBothSidesHoldTheModel(self):
        """Each message once on each side, with the model's flags and the same content."""
        server, server_contents = self.server_state()
        local, local_contents = local_state(self.local)
        self.assertEqual(server, self.model, "server")
        self.assertEqual(local, self.model, "Maildir")
        for key, content in local_contents.items():
            self.assertEqual(comparable(server_contents[key]), comparable(content), key)

    def test_first_push_then_a_run_with_nothing_to_do(self):
        self.sync()
        self.assertBothSidesHoldTheModel()
        self.assertIdleRun()
        self.assertEqual(self.daemon.error_lines(), [])

    def test_changes_on_either_side_arrive_once(self):
        self.sync()
        self.assertBothSidesHoldTheModel()

        # Server side: a new message, and \Seen on one that had no flags.
        self.server.append("INBOX", message("server-new", subject="Arrived on the server"))
        _, inbox = self.server.mailbox("INBOX")
        uid = next(uid for uid, items in inbox.items() if items["MESSAGE-ID"] == "<inbox-2@example.org>")
        self.server.ok(f"UID STORE {uid} +FLAGS (\\Seen)")
        self.server.ok("CLOSE")
        # Local side: a new message, and F given to one that had no flags.
        self.deliver("Drafts", "local-new", "", "1700009999.M9P9.local")
        cur = os.path.join(self.local, "Archive/2024", "cur")
        name = next(n for n in os.listdir(cur) if message_id(read(os.path.join(cur, n))) == "<a2024-3@example.org>")
        base, _, flags = name.partition(":2,")
        self.assertEqual(flags, "")
        os.rename(os.path.join(cur, name), os.path.join(cur, base + ":2,F"))

        self.model["INBOX"]["<server-new@example.org>"] = [""]
        self.model["INBOX"]["<inbox-2@example.org>"] = ["S"]
        self.model["Drafts"]["<local-new@example.org>"] = [""]
        self.model["Archive/2024"]["<a2024-3@example.org>"] = ["F"]
        self.sync()
        self.assertBothSidesHoldTheModel()
        self.assertIdleRun()
        self.assertEqual(self.daemon.error_lines(), [])


if __name__ == "__main__":
    MBSYNC = sys.argv.pop(2)
    DAEMON = sys.argv.pop(1)
    unittest.main()
