// UIDs, UIDVALIDITY and the repair of what earlier versions and crashes
// left in a mailbox.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>

#include "store/qxImap4UidValidity.h"
#include "store/tests/qxImap4FileHandlerTestSupport.h"

namespace qx::test {
namespace {

using FileStoreUids = FileStoreTest;

const TqxMailMessageFlags cSeen{TqxMailMessageFlag::mfSeen};
const TqxMailMessageFlags cRecent{TqxMailMessageFlag::mfRecent};
const TqxMailMessageFlags cFlagged{TqxMailMessageFlag::mfFlagged};

std::string MessageName(int ANumber) {
  char Name[32];
  std::snprintf(Name, sizeof(Name), "MAIL%.8d.MSG", ANumber);
  return Name;
}

TEST_F(FileStoreUids, AppendsExpungesAndStaleWriteBacks_NeverReuseAUID) {
  // a: APPEND; x: expunge the newest message; f: expunge the oldest;
  // w: an item read at the start written back; l: a listing.
  const char* Scripts[] = {"aaxa", "axaxaxa", "aawxwa", "aaafflwa", "alxlwlal"};
  for (const char* Script : Scripts) {
    SCOPED_TRACE(Script);
    ASSERT_TRUE(Create("Box"));
    const TqxImap4MailBoxItem Start = MailBox("Box");
    uint32_t Highest = 0;
    for (const char* Step = Script; *Step != '\0'; ++Step) {
      switch (*Step) {
        case 'a': {
          const uint32_t UID = AppendEx({"x"}, "Box");
          EXPECT_EQ(UID, Highest + 1);
          Highest = UID;
          break;
        }
        case 'x':
        case 'f': {
          auto List = Messages("Box");
          ASSERT_GT(List->Count(), 0);
          bool Success = false;
          Store.HandleDeleteMessage(Server, *Connection, List->Items(*Step == 'x' ? List->Count() - 1 : 0), "Box",
                                    Success);
          EXPECT_TRUE(Success);
          break;
        }
        case 'w': {
          TqxImap4MailBoxItem Item = Start;
          bool Success = true;
          Store.HandleUpdateMailBox(Server, *Connection, Item, Success);
          break;
        }
        case 'l': {
          const std::vector<uint32_t> Listed = UIDs("Box");
          EXPECT_TRUE(std::is_sorted(Listed.begin(), Listed.end()));
          break;
        }
      }
      EXPECT_EQ(MailBox("Box").UIDNext, Highest + 1);
    }
    EXPECT_EQ(MailBox("Box").UIDValidity, Start.UIDValidity);
    ASSERT_TRUE(Delete("Box"));
  }
  EXPECT_TRUE(LogLines.empty());
}

TEST_F(FileStoreUids, FilesWithoutRecords_GetUIDsAtTheListingWithRecent) {
  ASSERT_EQ(AppendEx({"one"}, "INBOX", cSeen), 1u);
  // Dropped in by hand, and one the previous version's APPEND recorded
  // without a UID.
  WriteFile(UserDir + "MAIL00000005.MSG", "dropped\r\n");
  WriteFile(UserDir + "MAIL00000003.MSG", "old append\r\n");
  TqxImap4MessageList Stored(true);
  TqxImap4MessageStore(Stored).LoadFromFile(UserDir + "messages.dat");
  AddRecord(Stored, UserDir + "MAIL00000003.MSG", TqxImap4MessageItem::NoUID, cFlagged);
  SaveRecords(UserDir, Stored);

  const uint64_t Before = Version();
  const auto List = Messages();
  ASSERT_EQ(List->Count(), 3);
  EXPECT_EQ(List->Items(1).Name, UserDir + "MAIL00000003.MSG");
  EXPECT_EQ(List->Items(1).UID, 2u);
  EXPECT_EQ(List->Items(1).Flags, cFlagged | cRecent);
  EXPECT_EQ(List->Items(2).UID, 3u);
  EXPECT_EQ(List->Items(2).Flags, cRecent);
  EXPECT_NE(Version(), Before);
  // Kept: the next listing and the next APPEND go on from there.
  EXPECT_EQ(Info(UserDir).UIDNext, 4u);
  EXPECT_EQ(UIDs(), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(AppendEx({"next"}), 4u);
  EXPECT_TRUE(LogLines.empty());
}

TEST_F(FileStoreUids, RepeatedListings_SeeEveryChange_AlsoThoseMadeBehindTheStoresBack) {
  ASSERT_EQ(AppendEx({"one"}), 1u);
  ASSERT_EQ(AppendEx({"two"}), 2u);
  EXPECT_EQ(UIDs(), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(UIDs(), (std::vector<uint32_t>{1, 2}));
  // The store's own change.
  auto List = Messages();
  List->Items(0).Flags = cSeen;
  ASSERT_TRUE(Update(*List));
  EXPECT_EQ(Messages()->Items(0).Flags, cSeen);
  // A file dropped in and one removed by hand.
  WriteFile(UserDir + "MAIL00000009.MSG", "dropped\r\n");
  EXPECT_EQ(UIDs(), (std::vector<uint32_t>{1, 2, 3}));
  std::filesystem::remove(UserDir + "MAIL00000002.MSG");
  EXPECT_EQ(UIDs(), (std::vector<uint32_t>{1, 3}));
}

TEST_F(FileStoreUids, RenamedMailBoxOtherRootSpellingAndMovedRoot_KeepUIDsAndFlags) {
  struct {
    const char* Name;
    std::function<void()> Change;
    const char* MailBoxAfter;
  } Cases[] = {
      {"renamed mailbox", [this] { ASSERT_TRUE(Rename("Box", "Renamed/Box")); }, "Renamed/Box"},
      {"root with a ./ level", [this] { Store.SetMailBoxDir(Temp.Path() + "./root"); }, "Box"},
      {"root moved",
       [this] {
         ASSERT_EQ(::rename(Root.c_str(), (Temp.Path() + "moved").c_str()), 0);
         Store.SetMailBoxDir(Temp.Path() + "moved/");
       },
       "Box"},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    ASSERT_TRUE(CreateDirectoryPath(UserDir + "Renamed"));
    ASSERT_TRUE(Create("Box"));
    ASSERT_EQ(AppendEx({"a"}, "Box", cSeen, {"$Done"}), 1u);
    ASSERT_EQ(AppendEx({"b"}, "Box", cFlagged), 2u);
    const std::string Validity = MailBox("Box").UIDValidity;
    Case.Change();
    const auto List = Messages(Case.MailBoxAfter);
    ASSERT_NE(List, nullptr);
    ASSERT_EQ(List->Count(), 2);
    EXPECT_EQ(List->Items(0).UID, 1u);
    EXPECT_EQ(List->Items(0).Flags, cSeen);
    EXPECT_EQ(List->Items(0).Keywords, TqxKeywordList{"$Done"});
    EXPECT_EQ(List->Items(1).UID, 2u);
    EXPECT_EQ(List->Items(1).Flags, cFlagged);
    EXPECT_EQ(MailBox(Case.MailBoxAfter).UIDValidity, Validity);
    EXPECT_EQ(AppendEx({"c"}, Case.MailBoxAfter), 3u);
    EXPECT_TRUE(LogLines.empty());
    // The next case starts from a fresh tree.
    Store.SetMailBoxDir(Root);
    DeleteDirectoryTree(Temp.Path() + "moved/");
    DeleteDirectoryTree(UserDir);
    ASSERT_TRUE(CreateDirectoryPath(UserDir));
  }
}

TEST_F(FileStoreUids, LegacyFiles_LoadAndAreRepaired) {
  const std::string OldValidity = "282290483231167683";
  struct {
    const char* Name;
    // The info file's UIDNEXT and the records, written after the files.
    uint32_t UIDNext;
    std::function<void(TqxImap4MessageList&, const std::string&)> Records;
    std::vector<uint32_t> ExpectedUIDs;
    uint32_t ExpectedUIDNext;
    bool NewValidity;
    size_t LogLines;
  } Cases[] = {
      {"absolute paths, both separators", 9,
       [](TqxImap4MessageList& R, const std::string& Dir) {
         AddRecord(R, "C:\\TrelvanMailBox\\tester\\" + MessageName(1), 4, cSeen);
         AddRecord(R, "/srv/elsewhere/tester/" + MessageName(2), 7);
         AddRecord(R, Dir + MessageName(3), 8);
       },
       {4, 7, 8}, 9, false, 1},
      {"the same file under two paths: the current path wins", 9,
       [](TqxImap4MessageList& R, const std::string& Dir) {
         AddRecord(R, Dir + MessageName(1), 1);
         AddRecord(R, "/before/rename/" + MessageName(1), 6);
         AddRecord(R, Dir + MessageName(2), 2);
         AddRecord(R, Dir + MessageName(3), 3);
       },
       {1, 2, 3}, 9, false, 1},
      {"names in another case", 9,
       [](TqxImap4MessageList& R, const std::string&) {
         AddRecord(R, "mail00000001.msg", 1, cSeen);
         AddRecord(R, MessageName(2), 2);
         AddRecord(R, "Mail00000003.Msg", 3);
       },
       {1, 2, 3}, 9, false, 1},
      {"records without a UID", 5,
       [](TqxImap4MessageList& R, const std::string& Dir) {
         AddRecord(R, Dir + MessageName(1), 1);
         AddRecord(R, Dir + MessageName(2), TqxImap4MessageItem::NoUID);
         AddRecord(R, Dir + MessageName(3), 0);
       },
       {1, 5, 6}, 7, false, 1},
      {"records of files that are gone", 4,
       [](TqxImap4MessageList& R, const std::string& Dir) {
         AddRecord(R, Dir + MessageName(1), 1);
         AddRecord(R, Dir + MessageName(2), 2);
         AddRecord(R, Dir + MessageName(3), 3);
         AddRecord(R, Dir + MessageName(9), 12);
       },
       {1, 2, 3}, 13, false, 1},
      {"duplicate UIDs", 10,
       [](TqxImap4MessageList& R, const std::string& Dir) {
         AddRecord(R, Dir + MessageName(1), 4);
         AddRecord(R, Dir + MessageName(2), 4);
         AddRecord(R, Dir + MessageName(3), 5);
       },
       {4, 10, 5}, 11, true, 2},
      {"UIDs at or above UIDNEXT", 2,
       [](TqxImap4MessageList& R, const std::string& Dir) {
         AddRecord(R, Dir + MessageName(1), 1);
         AddRecord(R, Dir + MessageName(2), 2);
         AddRecord(R, Dir + MessageName(3), 3);
       },
       {1, 2, 3}, 4, true, 2},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    LogLines.clear();
    DeleteDirectoryTree(UserDir);
    ASSERT_TRUE(CreateDirectoryPath(UserDir));
    for (int N = 1; N <= 3; ++N) WriteFile(UserDir + MessageName(N), "m\r\n");
    SaveInfo(UserDir, Case.UIDNext, OldValidity, 3);
    TqxImap4MessageList Stored(true);
    Case.Records(Stored, UserDir);
    SaveRecords(UserDir, Stored);

    const auto List = Messages();
    ASSERT_NE(List, nullptr);
    std::vector<uint32_t> Listed, ByFile(3);
    for (int I = 0; I < List->Count(); ++I) {
      Listed.push_back(List->Items(I).UID);
      for (int N = 1; N <= 3; ++N)
        if (List->Items(I).Name == UserDir + MessageName(N)) ByFile[size_t(N - 1)] = List->Items(I).UID;
    }
    EXPECT_EQ(ByFile, Case.ExpectedUIDs);
    const TqxImap4MailBoxItem After = Info(UserDir);
    EXPECT_EQ(After.UIDNext, Case.ExpectedUIDNext);
    EXPECT_TRUE(IsUIDValidity(After.UIDValidity));
    // The old stamp becomes its stable 32-bit form, unless a repair needs
    // a new value anyway.
    EXPECT_EQ(After.UIDValidity != UIDValidityFromText(OldValidity), Case.NewValidity);
    EXPECT_EQ(LogLines.size(), Case.LogLines);
    for (const std::string& Line : LogLines) {
      EXPECT_NE(Line.find("tester/INBOX"), std::string::npos) << Line;
      EXPECT_EQ(Line.find(Temp.Path()), std::string::npos) << Line;
    }

    // Repaired once: listed again, nothing moves and nothing is logged.
    LogLines.clear();
    EXPECT_EQ(UIDs(), Listed);
    EXPECT_EQ(Info(UserDir).UIDValidity, After.UIDValidity);
    EXPECT_TRUE(LogLines.empty());
    // Written records name their files relative to the mailbox.
    const auto Written = Records(UserDir);
    for (int I = 0; I < Written->Count(); ++I)
      EXPECT_EQ(Written->Items(I).Name.find('/'), std::string::npos) << Written->Items(I).Name;
  }
}

TEST_F(FileStoreUids, DamagedInfoFiles_AreRebuiltWithOneLogLine) {
  const std::string Fine = Bytes({2, 1, 9, 2, 5, 6, 3, '1', '2', '3', 2, 2});
  struct {
    const char* Name;
    const char* File;
    std::string Data;
    bool UIDsKept;
  } Cases[] = {
      {"mailbox info empty", "imap.dat", "", true},
      {"mailbox info cut short", "imap.dat", Fine.substr(0, 7), true},
      {"mailbox info of another version", "imap.dat", Bytes({2, 2, 9, 2, 5, 6, 1, '1', 2, 2}), true},
      {"mailbox info with a string for UIDNEXT", "imap.dat", Bytes({2, 1, 9, 6, 1, '5', 6, 1, '1', 2, 2}), true},
      {"mailbox info with UIDNEXT 0", "imap.dat", Bytes({2, 1, 9, 2, 0, 6, 1, '1', 2, 2}), true},
      {"messages info empty", "messages.dat", "", false},
      {"messages info of another version", "messages.dat", Bytes({2, 3, 2, 0}), false},
      {"messages info cut short", "messages.dat", Bytes({2, 2, 2, 2, 6, 16}) + "MAIL0000", false},
      {"messages info with a huge length", "messages.dat", Bytes({2, 2, 2, 1, 12, 0xFF, 0xFF, 0xFF, 0xFF}), false},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    DeleteDirectoryTree(UserDir);
    ASSERT_TRUE(CreateDirectoryPath(UserDir + "Work"));
    ASSERT_EQ(AppendEx({"a"}, "INBOX", cSeen), 1u);
    ASSERT_EQ(AppendEx({"b"}, "INBOX", cSeen), 2u);
    const std::string Validity = MailBox().UIDValidity;
    WriteFile(UserDir + Case.File, Case.Data);
    LogLines.clear();

    // A listing of all mailboxes goes on, the damaged one included.
    EXPECT_EQ(ListNames(), (std::vector<std::string>{"INBOX", "Work"}));
    const auto List = Messages();
    ASSERT_NE(List, nullptr);
    ASSERT_EQ(List->Count(), 2);
    const TqxImap4MailBoxItem After = Info(UserDir);
    EXPECT_NE(After.UIDValidity, Validity);
    EXPECT_TRUE(IsUIDValidity(After.UIDValidity));
    if (Case.UIDsKept) {
      EXPECT_EQ(UIDs(), (std::vector<uint32_t>{1, 2}));
      EXPECT_EQ(List->Items(0).Flags, cSeen);
      EXPECT_EQ(After.UIDNext, 3u);
    } else {
      // No UID can be trusted: fresh ones, never below the old UIDNEXT
      // when the mailbox info still had it; flags are gone.
      EXPECT_EQ(UIDs(), (std::vector<uint32_t>{3, 4}));
      EXPECT_TRUE(List->Items(0).Flags.Empty());
      EXPECT_EQ(After.UIDNext, 5u);
    }
    EXPECT_EQ(After.LastMessageNumber, 2);
    ASSERT_EQ(LogLines.size(), 1u);
    EXPECT_EQ(LogLines[0].rfind(Case.UIDsKept ? "Mailbox info of tester/INBOX was damaged"
                                              : "Messages info of tester/INBOX was damaged",
                                0),
              0u)
        << LogLines[0];
    EXPECT_EQ(AppendEx({"c"}), After.UIDNext);
  }
}

TEST_F(FileStoreUids, TemporaryFilesLeftByACrash_AreRemovedByTheListing) {
  ASSERT_EQ(AppendEx({"a"}), 1u);
  WriteFile(UserDir + ".qxtmp-AbC123", "half a messages.dat");
  WriteFile(UserDir + ".qxtmp-XyZ789", "half a message");
  WriteFile(UserDir + ".keep", "not ours");
  ASSERT_NE(Messages(), nullptr);
  EXPECT_EQ(DirectoryNames(UserDir),
            (std::vector<std::string>{".keep", "MAIL00000001.MSG", "imap.dat", "messages.dat", "messages.dat.expunged"}));
  ASSERT_EQ(LogLines.size(), 1u);
  EXPECT_NE(LogLines[0].find("tester/INBOX"), std::string::npos);
}

}  // namespace
}  // namespace qx::test
