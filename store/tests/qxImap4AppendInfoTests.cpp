// UIDNEXT and the message-name counter after APPEND: the info file is
// written in place per APPEND (the journal is the durable record), and a
// load never hands out a UID twice, whatever state a crash or a power cut
// left the info file in.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "store/tests/qxImap4FileHandlerTestSupport.h"

namespace qx::test {
namespace {

using TSnapshot = std::map<std::string, std::string>;

ino_t InodeOf(const std::string& APath) {
  struct stat Info {};
  return ::stat(APath.c_str(), &Info) == 0 ? Info.st_ino : 0;
}

class FileStoreAppendInfo : public FileStoreTest {
protected:
  TSnapshot Snapshot() {
    TSnapshot Files;
    for (const std::string& Name : DirectoryNames(UserDir)) Files[Name] = ReadFile(UserDir + Name);
    return Files;
  }
  // The directory exactly as snapshotted: what a process dropped without
  // its final write leaves.
  void Restore(const TSnapshot& AFiles) {
    for (const std::string& Name : DirectoryNames(UserDir)) ::unlink((UserDir + Name).c_str());
    for (const auto& [Name, Data] : AFiles) WriteFile(UserDir + Name, Data);
  }
  static TqxImap4MessageItem AppendWith(TTestFileHandler& AStore, TqxImap4Server& AServer,
                                        TqxImap4CommandConnection& AConnection, const std::string& AText) {
    TqxImap4MessageItem Message;
    Message.Date = 45730.5;
    bool Success = false;
    AStore.HandleAppendMessageEx(AServer, AConnection, Message, {AText}, "INBOX", Success);
    EXPECT_TRUE(Success);
    return Message;
  }
  static void ExpungeLast(TTestFileHandler& AStore, TqxImap4Server& AServer, TqxImap4CommandConnection& AConnection) {
    TqxImap4MessageList List(true);
    bool Success = true;
    AStore.HandleGetMessages(AServer, AConnection, List, "INBOX", Success);
    ASSERT_GT(List.Count(), 0);
    AStore.HandleDeleteMessage(AServer, AConnection, List.Items(List.Count() - 1), "INBOX", Success);
    ASSERT_TRUE(Success);
  }
};

std::string LastLevelOf(const std::string& APath) { return APath.substr(APath.find_last_of('/') + 1); }

TEST_F(FileStoreAppendInfo, AfterACrash_UIDNextStaysAboveEveryUIDGivenOut_AndNamesDoNotCollide) {
  struct TCase {
    const char* Name;
    bool ExpungeLast;
    bool FoldBeforeCrash;
    // The info file as it was before the last APPENDs: what a power cut
    // can leave of a write that was not waited for.
    bool StaleInfo;
    std::vector<uint32_t> Left;
    // A lagging counter skips the names on disk; an expunged message's
    // name may come again, its UID never.
    const char* NewName;
  };
  const TCase Cases[] = {
      {"as the crash left it", false, false, false, {1, 2, 3}, "MAIL00000004.MSG"},
      {"info file behind the journal", false, false, true, {1, 2, 3}, "MAIL00000004.MSG"},
      {"the last message expunged", true, false, false, {1, 2}, "MAIL00000004.MSG"},
      {"the last message expunged, info file behind", true, false, true, {1, 2}, "MAIL00000003.MSG"},
      {"folded, the last expunged, info file behind", true, true, true, {1, 2}, "MAIL00000003.MSG"},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    DeleteDirectoryTree(UserDir);
    ASSERT_TRUE(CreateDirectoryPath(UserDir));
    TSnapshot Early, Late;
    std::string UIDValidity;
    {
      TTestFileHandler Writer;
      Writer.SetMailBoxDir(Root);
      ASSERT_EQ(AppendWith(Writer, Server, *Connection, "a").UID, 1u);
      Writer.Flush();
      Early = Snapshot();
      ASSERT_EQ(AppendWith(Writer, Server, *Connection, "b").UID, 2u);
      ASSERT_EQ(AppendWith(Writer, Server, *Connection, "c").UID, 3u);
      if (Case.ExpungeLast) ExpungeLast(Writer, Server, *Connection);
      if (Case.FoldBeforeCrash) Writer.Flush();
      Late = Snapshot();
      UIDValidity = Info(UserDir).UIDValidity;
    }
    if (Case.StaleInfo) Late["imap.dat"] = Early["imap.dat"];
    Restore(Late);

    // STATUS first, from the files alone, then the full load.
    const TqxImap4MailBoxItem Status = MailBox();
    EXPECT_EQ(Status.UIDNext, 4u);
    EXPECT_EQ(Status.UIDValidity, UIDValidity);
    EXPECT_EQ(UIDs(), Case.Left);
    const TqxImap4MessageItem Added = AppendWith(Store, Server, *Connection, "d");
    EXPECT_EQ(Added.UID, 4u);
    EXPECT_EQ(LastLevelOf(Added.Name), Case.NewName);
    EXPECT_EQ(ReadFile(UserDir + "MAIL00000002.MSG"), "b\r\n");
    EXPECT_EQ(MailBox().UIDValidity, UIDValidity);
    if (!Case.ExpungeLast) {
      EXPECT_EQ(ReadFile(UserDir + "MAIL00000003.MSG"), "c\r\n");
    }
    Store.Flush();
    EXPECT_EQ(Info(UserDir).UIDNext, 5u);
  }
}

// An earlier version reads UIDNEXT from the info file alone and knows
// nothing of the journal: after every APPEND it must already name the UID
// to come, even with the last message expunged and nothing folded.
TEST_F(FileStoreAppendInfo, EachAppend_UpdatesTheInfoFileInPlace_ForReadersOfItAlone) {
  ASSERT_NE(AppendEx({"first"}), TqxImap4MessageItem::NoUID);
  Store.Flush();
  const ino_t Inode = InodeOf(UserDir + "imap.dat");
  ASSERT_NE(Inode, 0u);
  for (int I = 0; I < 3; ++I) ASSERT_NE(AppendEx({"more"}), TqxImap4MessageItem::NoUID);
  ASSERT_TRUE(PathExists(UserDir + "messages.dat.journal"));
  const auto List = Messages();
  ASSERT_EQ(List->Count(), 4);
  bool Success = true;
  Store.HandleDeleteMessage(Server, *Connection, List->Items(3), "INBOX", Success);
  ASSERT_TRUE(Success);

  EXPECT_EQ(InodeOf(UserDir + "imap.dat"), Inode);
  EXPECT_EQ(Info(UserDir).UIDNext, 5u);
  EXPECT_EQ(Info(UserDir).LastMessageNumber, 4);
  for (const std::string& Name : DirectoryNames(UserDir)) EXPECT_FALSE(Name.starts_with(".qxtmp")) << Name;
  // Folding the journal in writes the info file whole.
  Store.Flush();
  EXPECT_NE(InodeOf(UserDir + "imap.dat"), Inode);
  EXPECT_EQ(Info(UserDir).UIDNext, 5u);
}

TEST_F(FileStoreAppendInfo, ADirectoryOfTheVersionBeforeTheJournal_LoadsAndAppendsAboveItsUIDNext) {
  WriteFile(UserDir + "MAIL00000001.MSG", "Subject: one\r\n\r\nx\r\n");
  WriteFile(UserDir + "MAIL00000002.MSG", "Subject: two\r\n\r\ny\r\n");
  TqxImap4MessageList Records(true);
  AddRecord(Records, "MAIL00000001.MSG", 7, TqxMailMessageFlags{TqxMailMessageFlag::mfSeen});
  AddRecord(Records, "MAIL00000002.MSG", 8);
  SaveRecords(UserDir, Records);
  SaveInfo(UserDir, 12, "1234567", 2);

  EXPECT_EQ(MailBox().UIDNext, 12u);
  EXPECT_EQ(UIDs(), (std::vector<uint32_t>{7, 8}));
  EXPECT_EQ(AppendEx({"new"}), 12u);
  EXPECT_TRUE(PathExists(UserDir + "MAIL00000003.MSG"));
  EXPECT_EQ(MailBox().UIDValidity, "1234567");
  EXPECT_TRUE(LogLines.empty());
  EXPECT_EQ(Info(UserDir).UIDNext, 13u);
}

}  // namespace
}  // namespace qx::test
