// The mailbox index in memory and the change journal: per-change writes,
// reads that write nothing, \Recent in memory, MODSEQ, crash-shaped files,
// and mailboxes that do not wait for each other.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <map>
#include <mutex>

#include "store/qxImap4MailBoxFiles.h"
#include "store/qxImap4MessageJournal.h"
#include "store/tests/qxImap4FileHandlerTestSupport.h"

namespace qx::test {
namespace {

using TqxKind = TqxImap4MessageJournal::TqxKind;
using TFlagsByUID = std::vector<std::pair<uint32_t, TqxMailMessageFlags>>;

const TqxMailMessageFlags cSeen{TqxMailMessageFlag::mfSeen};
const TqxMailMessageFlags cFlagged{TqxMailMessageFlag::mfFlagged};

struct TStamp {
  ino_t Inode = 0;
  off_t Size = -1;
  int64_t Time = 0;
  bool operator==(const TStamp&) const = default;
};

TStamp StampOf(const std::string& APath) {
  struct stat Info {};
  if (::stat(APath.c_str(), &Info) != 0) return {};
  return {Info.st_ino, Info.st_size, int64_t(Info.st_mtim.tv_sec) * 1000000000 + Info.st_mtim.tv_nsec};
}

// Every entry of a directory with its stamp: what "wrote nothing" compares.
std::map<std::string, TStamp> DirectoryStamps(const std::string& ADir) {
  std::map<std::string, TStamp> Result;
  for (const std::string& Name : DirectoryNames(ADir)) Result[Name] = StampOf(ADir + Name);
  Result["."] = StampOf(ADir);
  return Result;
}

std::vector<char> JournalKinds(const std::string& ADir) {
  std::vector<char> Kinds;
  for (const auto& Entry : TqxImap4MessageJournal::Read(ADir + "messages.dat.journal").Entries)
    Kinds.push_back(char(Entry.Kind));
  return Kinds;
}

TFlagsByUID FlagsOf(const TqxImap4MessageList& AList) {
  TFlagsByUID Result;
  for (int I = 0; I < AList.Count(); ++I) {
    TqxMailMessageFlags Flags = AList.Items(I).Flags;
    Flags.Exclude(TqxMailMessageFlag::mfRecent);
    Result.emplace_back(AList.Items(I).UID, Flags);
  }
  return Result;
}

class FileStoreJournal : public FileStoreTest {
protected:
  // Message files dropped into INBOX by hand, then listed once, so that the
  // store has given them UIDs and written its info files.
  void FillInbox(int ACount) {
    for (int I = 1; I <= ACount; ++I) {
      char Name[32];
      std::snprintf(Name, sizeof Name, "MAIL%.8d.MSG", I);
      WriteFile(UserDir + Name, "Subject: " + std::to_string(I) + "\r\n\r\nbody\r\n");
    }
    ASSERT_EQ(Messages()->Count(), ACount);
  }
  bool SetFlags(int AIndex, TqxMailMessageFlags AFlags, const std::string& AMailBox = "INBOX") {
    auto List = Messages(AMailBox);
    if (!List || AIndex >= List->Count()) return false;
    TqxImap4MessageList One(true);
    TqxImap4MessageItem& Copy = One.Add(std::make_unique<TqxImap4MessageItem>(List->Items(AIndex)));
    Copy.Flags = AFlags;
    return Update(One, AMailBox);
  }
  bool DeleteAt(int AIndex) {
    auto List = Messages();
    bool Success = true;
    Store.HandleDeleteMessage(Server, *Connection, List->Items(AIndex), "INBOX", Success);
    return Success;
  }
  // The UIDs a session claims \Recent for.
  std::vector<uint32_t> ClaimRecent(TqxImap4CommandConnection& AConnection) {
    auto List = Messages();
    bool Success = true;
    Store.HandleClaimRecent(Server, AConnection, *List, "INBOX", Success);
    std::vector<uint32_t> Claimed;
    for (int I = 0; I < List->Count(); ++I)
      if (List->Items(I).Flags.Contains(TqxMailMessageFlag::mfRecent)) Claimed.push_back(List->Items(I).UID);
    return Claimed;
  }
  std::shared_ptr<TqxImap4CommandConnection> Session() {
    auto Made = std::make_shared<TqxImap4CommandConnection>();
    Made->SetUserName("tester");
    return Made;
  }
  // UIDs and flags as a new store over the same root sees them: what
  // survives a restart.
  TFlagsByUID AfterRestart() {
    TTestFileHandler Again;
    Again.SetMailBoxDir(Root);
    TqxImap4MessageList List(true);
    bool Success = true;
    Again.HandleGetMessages(Server, *Connection, List, "INBOX", Success);
    return FlagsOf(List);
  }
};

TEST_F(FileStoreJournal, EachChange_AppendsOneJournalLine_AndLeavesTheMessagesInfoAlone) {
  FillInbox(1000);
  const TStamp Base = StampOf(UserDir + "messages.dat");
  ASSERT_TRUE(SetFlags(500, cSeen));
  EXPECT_EQ(JournalKinds(UserDir), (std::vector<char>{'B', 'F'}));
  ASSERT_NE(AppendEx({"new"}), TqxImap4MessageItem::NoUID);
  ASSERT_TRUE(DeleteAt(0));
  EXPECT_EQ(JournalKinds(UserDir), (std::vector<char>{'B', 'F', 'A', 'X'}));
  EXPECT_EQ(StampOf(UserDir + "messages.dat"), Base);

  const TFlagsByUID Flags = AfterRestart();
  ASSERT_EQ(Flags.size(), 1000u);
  EXPECT_EQ(Flags.front().first, 2u);
  EXPECT_EQ(Flags[499].second, cSeen);
  EXPECT_EQ(Flags.back().first, 1001u);
  // Folded in on request (and when the store goes), so that readers of the
  // info file alone find everything.
  Store.Flush();
  EXPECT_FALSE(PathExists(UserDir + "messages.dat.journal"));
  TqxImap4MessageList Records(true);
  TqxImap4MessageStore(Records).LoadFromFile(UserDir + "messages.dat");
  EXPECT_EQ(Records.Count(), 1000);
}

TEST_F(FileStoreJournal, AJournalLongerThanTheMailbox_IsFoldedIntoTheMessagesInfo) {
  FillInbox(10);
  for (int I = 0; I < 300; ++I) ASSERT_TRUE(SetFlags(I % 10, I % 2 ? cSeen : cFlagged));
  EXPECT_LT(JournalKinds(UserDir).size(), 260u);
  const TFlagsByUID Flags = AfterRestart();
  ASSERT_EQ(Flags.size(), 10u);
  EXPECT_EQ(Flags[9].second, cSeen);  // the last change, I = 299
  EXPECT_EQ(Flags[8].second, cFlagged);
}

TEST_F(FileStoreJournal, ListingStatusClaimAndReading_WriteNothing) {
  FillInbox(20);
  ASSERT_TRUE(SetFlags(3, cSeen));
  const auto Before = DirectoryStamps(UserDir);
  const auto Other = Session();
  for (int Round = 0; Round < 2; ++Round) {
    EXPECT_EQ(Messages()->Count(), 20);
    EXPECT_EQ(ListNames(), std::vector<std::string>{"INBOX"});
    EXPECT_EQ(MailBox().UIDNext, 21u);
    ClaimRecent(*Other);
    TqxStringList Source;
    bool Success = true;
    Store.HandleGetMessageSource(Server, *Connection, Source, Messages()->Items(0).Name, "INBOX", Success);
    EXPECT_TRUE(Success);
  }
  EXPECT_EQ(DirectoryStamps(UserDir), Before);
}

TEST_F(FileStoreJournal, Recent_BelongsToTheFirstClaimer_InMemory) {
  ASSERT_EQ(AppendEx({"a"}, "INBOX", {TqxMailMessageFlag::mfRecent}), 1u);
  ASSERT_EQ(AppendEx({"b"}, "INBOX", {TqxMailMessageFlag::mfRecent}), 2u);
  const auto Before = DirectoryStamps(UserDir);
  const auto A = Session(), B = Session();
  EXPECT_EQ(ClaimRecent(*A), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(ClaimRecent(*B), std::vector<uint32_t>{});
  EXPECT_EQ(DirectoryStamps(UserDir), Before);
  ASSERT_EQ(AppendEx({"c"}, "INBOX", {TqxMailMessageFlag::mfRecent}), 3u);
  EXPECT_EQ(ClaimRecent(*B), std::vector<uint32_t>{3});
  EXPECT_EQ(ClaimRecent(*A), std::vector<uint32_t>{});
}

TEST_F(FileStoreJournal, MailBoxInfoRebuiltBesideADamagedJournal_LeavesTheRecordsAlone) {
  FillInbox(3);
  ASSERT_TRUE(SetFlags(1, cFlagged));
  // A crash cut the journal's last line short, and the mailbox info is gone:
  // a listing rebuilds the info from the records it reads, and must not
  // write those records back as if it had loaded them all.
  {
    std::FILE* Journal = std::fopen((UserDir + "messages.dat.journal").c_str(), "ab");
    ASSERT_NE(Journal, nullptr);
    std::fputs("F\t3\t9", Journal);
    std::fclose(Journal);
  }
  ASSERT_EQ(::unlink((UserDir + "imap.dat").c_str()), 0);
  EXPECT_EQ(MailBox().UIDNext, 4u);
  EXPECT_EQ(AfterRestart(), (TFlagsByUID{{1, {}}, {2, cFlagged}, {3, {}}}));
}

TEST_F(FileStoreJournal, HighestModSeq_ComesWithALookupByName_OfAStoreThatLoadedNothing) {
  FillInbox(2);
  ASSERT_TRUE(SetFlags(1, cFlagged));
  ASSERT_TRUE(DeleteAt(0));
  TTestFileHandler Again;
  Again.SetMailBoxDir(Root);
  TqxImap4MailBoxList Named;
  Again.HandleGetMailBoxes(Server, *Connection, "INBOX", Named);
  ASSERT_EQ(Named.Count(), 1);
  // Two files (2, 3), the flags (4), the expunge (5); the journal's base
  // line is no MODSEQ.
  EXPECT_EQ(Named.Items(0).HighestModSeq, 5u);
}

TEST_F(FileStoreJournal, ModSeq_RisesWithEveryChange_AndOldFilesLoadAsOne) {
  TqxImap4MessageList Old(true);
  AddRecord(Old, "MAIL00000001.MSG", 1, cSeen);
  AddRecord(Old, "MAIL00000002.MSG", 2);
  SaveRecords(UserDir, Old);
  SaveInfo(UserDir, 3, "1700000000", 2);
  WriteFile(UserDir + "MAIL00000001.MSG", "a\r\n");
  WriteFile(UserDir + "MAIL00000002.MSG", "b\r\n");
  auto List = Messages();
  ASSERT_EQ(List->Count(), 2);
  EXPECT_EQ(List->Items(0).ModSeq, 1u);
  EXPECT_EQ(List->Items(0).Flags, cSeen);
  EXPECT_EQ(MailBox().HighestModSeq, 1u);

  ASSERT_TRUE(SetFlags(1, cFlagged));
  EXPECT_EQ(Messages()->Items(1).ModSeq, 2u);
  ASSERT_EQ(AppendEx({"c"}), 3u);
  EXPECT_EQ(Messages()->Items(2).ModSeq, 3u);
  ASSERT_TRUE(DeleteAt(0));
  EXPECT_EQ(MailBox().HighestModSeq, 4u);
  EXPECT_EQ(AfterRestart(), (TFlagsByUID{{2, cFlagged}, {3, {}}}));

  // The migrated info file still reads with the earlier reader's rules.
  Store.Flush();
  TqxImap4MessageList Records(true);
  TqxImap4MessageStore(Records).LoadFromFile(UserDir + "messages.dat");
  ASSERT_EQ(Records.Count(), 2);
  EXPECT_EQ(Records.Items(0).Flags, cFlagged);
}

// What a crash, or an earlier version, may leave beside the messages info.
// The mailbox had UID 1 (written whole), then in the journal: UID 2
// appended, both flagged, UID 3 appended.
TEST_F(FileStoreJournal, CrashShapedJournals_KeepWhatIsSound) {
  struct TCase {
    const char* Name;
    std::function<void(const std::string& AJournal, const std::string& ADir)> Damage;
    TFlagsByUID Expected;
    bool Logged;
  };
  const TCase Cases[] = {
      {"sound journal", [](const std::string&, const std::string&) {}, {{1, cSeen}, {2, cFlagged}, {3, {}}}, false},
      {"last line cut short",
       [](const std::string& AJournal, const std::string&) {
         const std::string Text = ReadFile(AJournal);
         WriteFile(AJournal, Text.substr(0, Text.size() - 5));
       },
       {{1, cSeen}, {2, cFlagged}, {4, {}}},
       true},
      {"a damaged line in the middle",
       [](const std::string& AJournal, const std::string&) {
         std::string Text = ReadFile(AJournal);
         Text[Text.find('\n') + 3] ^= 1;
         WriteFile(AJournal, Text);
       },
       {{1, {}}, {4, {}}, {5, {}}},
       true},
      {"no messages info",
       [](const std::string&, const std::string& ADir) { ::unlink((ADir + "messages.dat").c_str()); },
       {{2, cFlagged}, {3, {}}, {4, {}}},
       false},
      {"messages info rewritten by an earlier version",
       [](const std::string&, const std::string& ADir) {
         TqxImap4MessageList Records(true);
         AddRecord(Records, "MAIL00000001.MSG", 1);
         AddRecord(Records, "MAIL00000002.MSG", 2);
         TqxImap4MessageStore(Records).SaveToFile(ADir + "messages.dat");
       },
       {{1, {}}, {2, {}}, {4, {}}},
       true},
  };
  const std::string Journal = UserDir + "messages.dat.journal";
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    DeleteDirectoryTree(UserDir);
    ASSERT_TRUE(CreateDirectoryPath(UserDir));
    std::string Base, Lines;
    {
      TTestFileHandler Writer;
      Writer.SetMailBoxDir(Root);
      const auto Append = [&](const std::string& AText) {
        TqxImap4MessageItem Message;
        bool Success = false;
        Writer.HandleAppendMessageEx(Server, *Connection, Message, {AText}, "INBOX", Success);
        return Message.UID;
      };
      ASSERT_EQ(Append("a"), 1u);
      ASSERT_EQ(Append("b"), 2u);
      TqxImap4MessageList List(true);
      bool Success = true;
      Writer.HandleGetMessages(Server, *Connection, List, "INBOX", Success);
      List.Items(0).Flags = cSeen;
      List.Items(1).Flags = cFlagged;
      Writer.HandleUpdateMessages(Server, *Connection, List, "INBOX", Success);
      ASSERT_EQ(Append("c"), 3u);
      // The files as a crash would leave them: the store going away
      // folds the journal in.
      Base = ReadFile(UserDir + "messages.dat");
      Lines = ReadFile(Journal);
    }
    WriteFile(UserDir + "messages.dat", Base);
    WriteFile(Journal, Lines);
    Case.Damage(Journal, UserDir);
    LogLines.clear();

    const auto List = Messages();
    ASSERT_NE(List, nullptr);
    EXPECT_EQ(FlagsOf(*List), Case.Expected);
    EXPECT_EQ(!LogLines.empty(), Case.Logged);
    // Whatever was found, the next change lands in a sound journal.
    ASSERT_TRUE(SetFlags(0, cFlagged));
    EXPECT_FALSE(TqxImap4MessageJournal::Read(Journal).Damaged());
    EXPECT_EQ(AfterRestart().front().second, cFlagged);
  }
}

TEST(MessageJournal, Lines_RoundTripWithEscapes_AndStopAtTheFirstBrokenOne) {
  TqxImap4MessageJournal::TqxEntry Entry;
  Entry.Kind = TqxKind::jkAppend;
  Entry.UID = 7;
  Entry.ModSeq = 1234567890123ull;
  Entry.Name = "odd\tname%\n.MSG";
  Entry.Date = 45730.25;
  Entry.Flags = "\\Seen $Junk";
  const std::string Line = TqxImap4MessageJournal::FormatEntry(Entry);
  EXPECT_EQ(Line.find('\n'), Line.size() - 1);
  const auto Parsed = TqxImap4MessageJournal::ParseText(Line + Line + "garbage\n" + Line);
  ASSERT_EQ(Parsed.Entries.size(), 2u);
  EXPECT_EQ(Parsed.SoundSize, 2 * Line.size());
  EXPECT_TRUE(Parsed.Damaged());
  const auto& Back = Parsed.Entries[1];
  EXPECT_EQ(Back.Kind, TqxKind::jkAppend);
  EXPECT_EQ(Back.UID, 7u);
  EXPECT_EQ(Back.ModSeq, 1234567890123ull);
  EXPECT_EQ(Back.Name, Entry.Name);
  EXPECT_EQ(Back.Date, Entry.Date);
  EXPECT_EQ(Back.Flags, Entry.Flags);
}

// A handler stuck inside one mailbox (here: in OnLog, under that mailbox's
// lock) must not hold up work on another.
TEST_F(FileStoreJournal, AHandlerStuckInOneMailbox_DoesNotBlockAnother) {
  ASSERT_TRUE(Create("Slow"));
  ASSERT_NE(AppendEx({"a"}, "Slow"), TqxImap4MessageItem::NoUID);
  ASSERT_NE(AppendEx({"b"}), TqxImap4MessageItem::NoUID);
  std::mutex Lock;
  std::condition_variable Changed;
  bool Entered = false, Open = false;
  Store.OnLog = [&](TqxImap4FileHandler&, const std::string& AText) {
    if (AText.find("tester/Slow") == std::string::npos) return;
    std::unique_lock Guard(Lock);
    Entered = true;
    Changed.notify_all();
    Changed.wait_for(Guard, std::chrono::seconds(30), [&] { return Open; });
  };
  // A file left by a crash makes the next look at Slow log under its lock.
  WriteFile(UserDir + "Slow/.qxtmp-left", "x");
  auto Slow = std::async(std::launch::async, [&] { return Messages("Slow") != nullptr; });
  {
    std::unique_lock Guard(Lock);
    ASSERT_TRUE(Changed.wait_for(Guard, std::chrono::seconds(10), [&] { return Entered; }));
  }
  auto Other = std::async(std::launch::async, [&] {
    return AppendEx({"c"}) != TqxImap4MessageItem::NoUID && SetFlags(0, cSeen) && Messages()->Count() == 2 &&
           ListNames("INBOX").size() == 1;
  });
  const bool OtherDone = Other.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  {
    std::lock_guard Guard(Lock);
    Open = true;
  }
  Changed.notify_all();
  EXPECT_TRUE(OtherDone);
  EXPECT_TRUE(Other.get());
  EXPECT_TRUE(Slow.get());
}

}  // namespace
}  // namespace qx::test
