"""Several imaplib sessions on one account against trelvan-imapd: what each session
is told about the others' changes and when, UIDs that stay unique and stable across
expunge, rename and restart, EXAMINE leaving state alone, and keywords."""
import os
import sys
import threading
import unittest

import imapd_harness
from imapd_harness import Client, message

DAEMON = None

# Enough appends and reader rounds for about three seconds against the
# sanitizer build; counted, never timed, so a slow machine only takes longer.
RACE_APPENDS = 200
RACE_READER_ROUNDS = 2000


def flags(items):
    """FLAGS of one FETCH without \\Recent, which depends on who looked first."""
    return items["FLAGS"] - {"\\Recent"}


def told_flags(reply):
    """{message number: FLAGS} as a client holds them after applying every FETCH
    of the reply in order: a later response overrides an earlier one."""
    return {n: flags(items) for n, items in reply.fetches() if "FLAGS" in items}


def uid_flags(messages):
    return {uid: (items["MESSAGE-ID"], flags(items)) for uid, items in messages.items()}


class SessionsTest(unittest.TestCase):
    def setUp(self):
        self.daemon = self.start_daemon()

    def start_daemon(self):
        daemon = imapd_harness.Daemon(DAEMON)
        daemon.__enter__()
        self.addCleanup(daemon.__exit__, None, None, None)
        return daemon

    def client(self, daemon=None):
        client = Client(daemon or self.daemon)
        self.addCleanup(client.close)
        return client

    def seed(self, mailbox, *idents_and_flags):
        """Appends from a session of its own that has nothing selected."""
        seeder = self.client()
        if mailbox.upper() != "INBOX":
            seeder.command(f"CREATE {imapd_harness.quote(mailbox)}")
        for ident, flag_text in idents_and_flags:
            seeder.append(mailbox, message(ident), flag_text)
        seeder.close()

    def assertNoExpunge(self, reply):
        # A client that sent FETCH, STORE or SEARCH by number could not tell
        # which message an EXPUNGE sent during them renumbered.
        self.assertEqual(reply.numbered("EXPUNGE"), [], reply.transcript())


class Announcements(SessionsTest):
    def test_append_reaches_every_session_with_the_mailbox_selected_once(self):
        a, b, c = self.client(), self.client(), self.client()
        a.ok("SELECT INBOX")
        b.ok("SELECT INBOX")
        observers = {"A": a, "B": b}
        for count, (appender_name, appender) in enumerate((("A", a), ("C", c)), start=1):
            with self.subTest(appender=appender_name):
                appended = appender.append("INBOX", message(f"announce-{count}"))
                if appender_name in observers:
                    self.assertEqual(appended.numbered("EXISTS"), [count], appended.transcript())
                for name, session in observers.items():
                    noop = session.ok("NOOP")
                    expected = [] if name == appender_name else [count]
                    self.assertEqual(noop.numbered("EXISTS"), expected, f"session {name}\n" + noop.transcript())
                    fetched = session.ok(f"FETCH {count} (UID)")
                    self.assertEqual(len(fetched.fetches()), 1, f"session {name}\n" + fetched.transcript())

    def test_expunge_waits_for_noop_and_numbers_hold_until_then(self):
        self.seed("INBOX", ("x-1", ""), ("x-2", ""), ("x-3", ""))
        a, b = self.client(), self.client()
        _, messages = a.mailbox("INBOX")
        u1, u2, u3 = sorted(messages)
        b.ok("SELECT INBOX")
        b.ok("STORE 1 +FLAGS.SILENT (\\Deleted)")
        expunged = b.ok("EXPUNGE")
        self.assertEqual(expunged.numbered("EXPUNGE"), [1], expunged.transcript())

        # A has not been told: message 1 is still the expunged one to A.
        gone = a.command("FETCH 1 (UID)")
        self.assertNoExpunge(gone)
        self.assertIn(gone.status, ("OK", "NO"), gone.transcript())
        self.assertTrue(all(items.get("UID") == u1 for _, items in gone.fetches()), gone.transcript())
        third = a.ok("FETCH 3 (UID)")
        self.assertNoExpunge(third)
        self.assertEqual([(n, i.get("UID")) for n, i in third.fetches()], [(3, u3)], third.transcript())
        stored = a.command("STORE 3 +FLAGS (\\Flagged)")
        self.assertNoExpunge(stored)
        self.assertEqual(stored.status, "OK", stored.transcript())
        stored = a.command("STORE 1 +FLAGS (\\Answered)")
        self.assertNoExpunge(stored)
        self.assertIn(stored.status, ("OK", "NO"), stored.transcript())
        seen_by_b = b.ok(f"UID FETCH {u2}:{u3} (UID FLAGS)")
        by_uid = {items["UID"]: flags(items) for _, items in seen_by_b.fetches()}
        self.assertEqual(by_uid, {u2: set(), u3: {"\\Flagged"}}, seen_by_b.transcript())

        noop = a.ok("NOOP")
        self.assertEqual(noop.numbered("EXPUNGE"), [1], noop.transcript())
        after = a.ok("FETCH 1:* (UID)")
        self.assertEqual([(n, i.get("UID")) for n, i in after.fetches()], [(1, u2), (2, u3)], after.transcript())
        again = a.ok("NOOP")
        self.assertEqual(again.numbered("EXPUNGE"), [], again.transcript())

    def test_flag_changes_reach_the_other_session_at_noop(self):
        self.seed("INBOX", ("f-1", ""), ("f-2", "\\Seen"))
        a, b = self.client(), self.client()
        a.ok("SELECT INBOX")
        b.ok("SELECT INBOX")
        for change, number, expected in (
                ("STORE 1 +FLAGS (\\Seen)", 1, {"\\Seen"}),
                ("STORE 2 +FLAGS (\\Flagged \\Answered)", 2, {"\\Seen", "\\Flagged", "\\Answered"}),
                ("STORE 2 -FLAGS (\\Seen)", 2, {"\\Flagged", "\\Answered"}),
                ("STORE 1 FLAGS (\\Draft)", 1, {"\\Draft"})):
            with self.subTest(change=change):
                b.ok(change)
                noop = a.ok("NOOP")
                truth = told_flags(b.ok("FETCH 1:* (FLAGS)"))
                self.assertEqual(truth[number], expected)
                announced = told_flags(noop)
                self.assertIn(number, announced, noop.transcript())
                self.assertEqual(announced, {n: truth[n] for n in announced}, noop.transcript())


class Uids(SessionsTest):
    def test_uids_stay_unique_and_ascending_while_sessions_select_during_appends(self):
        self.client().ok("CREATE Race")
        readers = [self.client(), self.client()]
        writer = self.client()
        done = threading.Event()
        failures = []
        observed = [[] for _ in readers]

        def read(session, seen):
            try:
                for _ in range(RACE_READER_ROUNDS):
                    if done.is_set():
                        break
                    selected = session.ok("SELECT Race")
                    status = session.ok("STATUS Race (MESSAGES UIDNEXT)")
                    items = status.status_items()
                    seen.append((selected.numbered("EXISTS")[-1:], selected.code("UIDNEXT"),
                                 items.get("MESSAGES"), items.get("UIDNEXT")))
            except Exception as e:  # reported by the main thread
                failures.append(e)

        def write():
            try:
                for i in range(RACE_APPENDS):
                    writer.append("Race", message(f"race-{i}"))
            except Exception as e:
                failures.append(e)
            finally:
                done.set()

        threads = [threading.Thread(target=read, args=(r, seen)) for r, seen in zip(readers, observed)]
        threads.append(threading.Thread(target=write))
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(failures, [])

        # Only appends happen, so no count a reader sees may ever go down.
        for seen in observed:
            for column, name in enumerate(("SELECT EXISTS", "SELECT UIDNEXT", "STATUS MESSAGES", "STATUS UIDNEXT")):
                values = [int(row[column][0] if isinstance(row[column], list) else row[column])
                          for row in seen if row[column]]
                self.assertEqual(values, sorted(values), f"{name} went down: {values}")
        selected, messages = self.client().mailbox("Race")
        fetched = self.client()
        fetched.ok("EXAMINE Race")
        order = [items["UID"] for _, items in fetched.ok("FETCH 1:* (UID)").fetches()]
        self.assertEqual(len(order), RACE_APPENDS)
        self.assertEqual(order, sorted(set(order)), "UIDs not unique and ascending in message order")
        self.assertEqual(sorted(i["MESSAGE-ID"] for i in messages.values()),
                         sorted(f"<race-{i}@example.org>" for i in range(RACE_APPENDS)))

    def test_expunged_uids_are_never_handed_out_again(self):
        for case, mailbox, delete, restart in (
                ("highest UID expunged", "Reuse1", "3", False),
                ("every message expunged", "Reuse2", "1:*", False),
                ("highest UID expunged, then a restart", "Reuse3", "3", True)):
            with self.subTest(case=case):
                self.seed(mailbox, *[(f"{mailbox}-{i}", "") for i in range(3)])
                session = self.client()
                before, messages = session.mailbox(mailbox)
                session.ok(f"STORE {delete} +FLAGS.SILENT (\\Deleted)")
                session.ok("EXPUNGE")
                session.close()
                if restart:
                    self.daemon.restart()
                session = self.client()
                session.append(mailbox, message(f"{mailbox}-new"))
                after, fresh = session.mailbox(mailbox)
                self.assertEqual(after.code("UIDVALIDITY"), before.code("UIDVALIDITY"), after.transcript())
                new_uid = max(uid for uid, items in fresh.items() if items["MESSAGE-ID"] == f"<{mailbox}-new@example.org>")
                self.assertGreater(new_uid, max(messages), after.transcript())
                self.assertGreaterEqual(new_uid, int(before.code("UIDNEXT") or 0), before.transcript())

    def test_rename_keeps_uids_and_flags(self):
        for case, created, old, new in (
                ("plain mailbox", ["Projects"], "Projects", "Done"),
                ("parent with a child", ["Archive", "Archive/2024"], "Archive", "Old")):
            with self.subTest(case=case):
                session = self.client()
                states = {}
                for name in created:
                    self.seed(name, (f"{name}-a", "\\Seen"), (f"{name}-b", "\\Flagged \\Answered"), (f"{name}-c", ""))
                    session.ok(f'SELECT "{name}"')
                    session.ok("STORE 1 +FLAGS.SILENT (\\Deleted)")
                    session.ok("EXPUNGE")  # so the kept UIDs do not start at 1
                    session.ok("STORE 2 +FLAGS.SILENT (\\Draft)")
                    states[name] = uid_flags(session.mailbox(name)[1])
                session.ok("CLOSE")
                session.ok(f'RENAME "{old}" "{new}"')
                listed = session.ok('LIST "" "*"')
                for name, state in states.items():
                    renamed = new + name[len(old):]
                    self.assertIn(renamed, listed.list_names(), listed.transcript())
                    self.assertNotIn(name, listed.list_names(), listed.transcript())
                    self.assertEqual(uid_flags(session.mailbox(renamed)[1]), state, renamed)

    def test_restart_under_another_spelling_of_the_root_keeps_uids_and_flags(self):
        for case, spelling in (
                ("same path", lambda root: os.path.join(root, "mail")),
                ("dot segment", lambda root: os.path.join(root, ".", "mail")),
                ("trailing slash", lambda root: os.path.join(root, "mail") + "/"),
                ("symlinked path", lambda root: symlink(os.path.join(root, "mail"), os.path.join(root, "link")))):
            with self.subTest(case=case):
                daemon = self.start_daemon()
                session = self.client(daemon)
                session.ok("CREATE Kept")
                states = {}
                for name in ("INBOX", "Kept"):
                    for i, flag_text in enumerate(("\\Seen", "", "\\Flagged", "")):
                        session.append(name, message(f"{name}-{i}"), flag_text)
                    session.ok(f"SELECT {name}")
                    session.ok("STORE 2 +FLAGS.SILENT (\\Deleted)")
                    session.ok("EXPUNGE")
                    session.ok("STORE 1 +FLAGS.SILENT (\\Answered)")
                    selected, messages = session.mailbox(name)
                    states[name] = (selected.code("UIDVALIDITY"), selected.code("UIDNEXT"), uid_flags(messages))
                session.close()
                daemon.restart(spelling(daemon.root))
                session = self.client(daemon)
                for name, (validity, uidnext, state) in states.items():
                    selected, messages = session.mailbox(name)
                    self.assertEqual((selected.code("UIDVALIDITY"), selected.code("UIDNEXT"), uid_flags(messages)),
                                     (validity, uidnext, state), f"{name} after restart at {daemon.mail_root}")

    def test_select_reports_uidnext_and_uidvalidity_as_32_bit_numbers(self):
        self.seed("Filled", ("n-1", ""), ("n-2", ""))
        self.client().ok("CREATE Empty")
        session = self.client()
        for mailbox in ("INBOX", "Filled", "Empty"):
            for verb in ("SELECT", "EXAMINE"):
                with self.subTest(mailbox=mailbox, verb=verb):
                    selected, messages = session.mailbox(mailbox, verb)
                    codes = {name: selected.code(name) for name in ("UIDVALIDITY", "UIDNEXT")}
                    for name, value in codes.items():
                        self.assertTrue(value and value.isdigit() and 0 < int(value) < 2 ** 32,
                                        f"{name} {value!r}\n" + selected.transcript())
                    self.assertGreater(int(codes["UIDNEXT"]), max(messages, default=0), selected.transcript())
                    status = session.ok(f"STATUS {mailbox} (UIDNEXT UIDVALIDITY)")
                    self.assertEqual(status.status_items(), {name: int(v) for name, v in codes.items()},
                                     status.transcript())


class ReadOnlyAndKeywords(SessionsTest):
    def test_examine_changes_neither_seen_nor_recent(self):
        self.seed("INBOX", ("examined", ""))
        reader = self.client()
        examined = reader.ok("EXAMINE INBOX")
        self.assertEqual(examined.code("READ-ONLY"), "", examined.transcript())
        body = reader.ok("FETCH 1 (BODY[])")
        self.assertTrue(all("\\Seen" not in items.get("FLAGS", set()) for _, items in body.fetches()), body.transcript())
        after = reader.ok("FETCH 1 (FLAGS)")
        self.assertNotIn("\\Seen", after.fetches()[0][1]["FLAGS"], after.transcript())
        refused = reader.command("STORE 1 +FLAGS (\\Seen)")
        self.assertEqual(refused.status, "NO", refused.transcript())
        reader.close()

        writer = self.client()
        selected = writer.ok("SELECT INBOX")
        self.assertEqual(selected.numbered("RECENT"), [1], selected.transcript())
        fetched = writer.ok("FETCH 1 (FLAGS)")
        self.assertEqual(fetched.fetches()[0][1]["FLAGS"], {"\\Recent"}, fetched.transcript())

    def test_keywords_are_kept_listed_and_copied(self):
        self.seed("Tagged", ("k-1", ""), ("k-2", "$Forwarded"))
        self.client().ok("CREATE Copies")
        session = self.client()
        session.ok("SELECT Tagged")
        stored = session.ok("STORE 1 +FLAGS ($Forwarded NonJunk)")
        self.assertEqual(told_flags(stored), {1: {"$Forwarded", "NonJunk"}}, stored.transcript())
        session.ok("COPY 1:2 Copies")
        for mailbox in ("Tagged", "Copies"):
            with self.subTest(mailbox=mailbox):
                selected, messages = session.mailbox(mailbox)
                by_id = {items["MESSAGE-ID"]: flags(items) for items in messages.values()}
                self.assertEqual(by_id, {"<k-1@example.org>": {"$Forwarded", "NonJunk"},
                                         "<k-2@example.org>": {"$Forwarded"}}, selected.transcript())
                self.assertLessEqual({"$Forwarded", "NonJunk"}, selected.flags_list() or set(), selected.transcript())
                permanent = set((selected.code("PERMANENTFLAGS") or "").strip("()").split())
                self.assertTrue("\\*" in permanent or {"$Forwarded", "NonJunk"} <= permanent, selected.transcript())
        removed = session.ok("STORE 1 -FLAGS (NonJunk)")
        self.assertEqual(told_flags(removed), {1: {"$Forwarded"}}, removed.transcript())


def symlink(target, link):
    if not os.path.islink(link):
        os.symlink(target, link)
    return link


if __name__ == "__main__":
    DAEMON = sys.argv.pop(1)
    unittest.main()
