// Where mailbox and user names lead in the tree, and what a listing shows.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "common/qxTextUtils.h"
#include "store/qxImap4UidValidity.h"
#include "store/tests/qxImap4FileHandlerTestSupport.h"

namespace qx::test {
namespace {

using FileStorePaths = FileStoreTest;

TEST_F(FileStorePaths, Layout_InboxIsTheUserDirectoryAndLevelsAreSubdirectories) {
  ASSERT_TRUE(CreateDirectoryPath(UserDir + "Sent/2024"));
  for (const char* Inbox : {"INBOX", "inbox", "Inbox", ""})
    EXPECT_EQ(Store.GetMailBoxPath("tester", Inbox, '/'), UserDir) << Inbox;
  EXPECT_EQ(Store.GetMailBoxPath("tester", "Sent/2024", '/'), UserDir + "Sent/2024/");
  EXPECT_EQ(Store.GetMailBoxPath("tester", "Sent.2024", '.'), UserDir + "Sent/2024/");
  EXPECT_EQ(Store.MailBoxNameToPath("Sent.2024", '.'), "Sent/2024");
  EXPECT_EQ(Store.GetMailBoxPath("tester", "New/Sub", '/'), UserDir + "New/Sub/");

  // An empty root leaves the user directory relative to the current one.
  Store.SetMailBoxDir("");
  EXPECT_EQ(Store.GetUserDir("tester"), "tester/");
}

TEST_F(FileStorePaths, ExistingNames_AreFoundIgnoringCase) {
  ASSERT_TRUE(CreateDirectoryPath(UserDir + "Sent/Q1"));
  EXPECT_EQ(Store.GetMailBoxPath("tester", "sent", '/'), UserDir + "Sent/");
  EXPECT_EQ(Store.GetMailBoxPath("TESTER", "SENT/q1/New", '/'), UserDir + "Sent/Q1/New/");
  EXPECT_EQ(ListNames("sent"), std::vector<std::string>{"sent"});
  WriteFile(UserDir + "mail00000001.msg", "x\r\n");
  WriteFile(UserDir + "notes.txt", "");
  EXPECT_EQ(Store.ListFiles(UserDir, "*.MSG"), std::vector<std::string>{UserDir + "mail00000001.msg"});
}

TEST_F(FileStorePaths, UnsafeMailBoxNames_NameNoDirectoryAndCreateNothing) {
  const std::string Cases[] = {"..",     "../other", "a/../b", ".",    "a/./b", "/abs",    "a//b",
                               "a/",     "/",        "//",     "c:x",  "C:",    "Work/..", std::string("a\0b", 3)};
  const auto Before = DirectoryNames(Root);
  for (const std::string& Name : Cases) {
    SCOPED_TRACE(Name);
    EXPECT_EQ(Store.GetMailBoxPath("tester", Name, '/'), std::nullopt);
    EXPECT_FALSE(Create(Name));
    EXPECT_TRUE(ListNames(Name).empty());
    EXPECT_FALSE(Append({"x"}, Name));
  }
  // The separator is a level boundary as well as "/".
  EXPECT_EQ(Store.GetMailBoxPath("tester", "a..b", '.'), std::nullopt);
  EXPECT_EQ(Store.GetMailBoxPath("tester", "..", '.'), std::nullopt);
  EXPECT_EQ(DirectoryNames(Root), Before);
  EXPECT_TRUE(DirectoryNames(UserDir).empty());
}

TEST_F(FileStorePaths, UnsafeUserNames_FindNothingAndCreateNothing) {
  ASSERT_TRUE(CreateDirectoryPath(Temp.Path() + "shared/Public"));
  Store.SetSharedFolders(Temp.Path() + "shared");
  const std::string Cases[] = {"", ".", "..", "../root", "tester/Sent", "/", std::string("tester\0x", 8)};
  for (const std::string& User : Cases) {
    SCOPED_TRACE(User);
    Connection->SetUserName(User);
    EXPECT_EQ(Store.GetUserDir(User), std::nullopt);
    EXPECT_TRUE(ListNames().empty());
    EXPECT_TRUE(ListNames("INBOX").empty());
    EXPECT_TRUE(ListNames("Public").empty());
    EXPECT_FALSE(Create("Work"));
    EXPECT_FALSE(Append({"x"}));
  }
  EXPECT_EQ(DirectoryNames(Root), std::vector<std::string>{"tester"});
  EXPECT_TRUE(DirectoryNames(UserDir).empty());
}

TEST_F(FileStorePaths, VeryLongName_FailsWithoutLeavingTheTree) {
  const std::string Long(5000, 'a');
  const auto Path = Store.GetMailBoxPath("tester", Long + "/" + Long, '/');
  ASSERT_TRUE(Path.has_value());
  EXPECT_EQ(Path->rfind(UserDir, 0), 0u);
  EXPECT_FALSE(Create(Long));
  EXPECT_TRUE(ListNames(Long).empty());
}

TEST_F(FileStorePaths, LinksBelowTheUserDirectory_AreNeitherListedNorEntered) {
  const std::string Outside = Temp.Path() + "outside/";
  ASSERT_TRUE(CreateDirectoryPath(Outside));
  ASSERT_EQ(::symlink(Outside.c_str(), (UserDir + "link").c_str()), 0);
  WriteFile(UserDir + "file", "");
  EXPECT_EQ(Store.GetMailBoxPath("tester", "link/x", '/'), std::nullopt);
  EXPECT_EQ(Store.GetMailBoxPath("tester", "file/x", '/'), std::nullopt);
  EXPECT_FALSE(Create("link/x"));
  EXPECT_FALSE(Create("link"));
  EXPECT_FALSE(Rename("link", "moved"));
  EXPECT_EQ(ListNames(), std::vector<std::string>{"INBOX"});
  EXPECT_TRUE(DirectoryNames(Outside).empty());
}

TEST_F(FileStorePaths, ThreeLevelTree_ListsDepthFirstInNameOrderAndResolvesBack) {
  for (const char* Dir : {"b", "A/B/C", "c"}) ASSERT_TRUE(CreateDirectoryPath(UserDir + Dir));
  const std::vector<std::string> Expected{"INBOX", "A", "A/B", "A/B/C", "b", "c"};
  EXPECT_EQ(ListNames(), Expected);
  EXPECT_EQ(Store.GetMailBoxPath("tester", "A/B/C", '/'), UserDir + "A/B/C/");
  for (const std::string& Name : Expected) {
    SCOPED_TRACE(Name);
    const auto Path = Store.GetMailBoxPath("tester", Name, '/');
    ASSERT_TRUE(Path.has_value());
    EXPECT_TRUE(PathExists(*Path + "imap.dat"));
    EXPECT_EQ(ListNames(Name), std::vector<std::string>{Name});
  }
  Server.SetMailBoxSeparator('.');
  EXPECT_EQ(ListNames()[3], "A.B.C");
}

TEST_F(FileStorePaths, FirstListing_CreatesInfoFilesSubscribedOnlyForTheListedInbox) {
  ASSERT_TRUE(CreateDirectoryPath(UserDir + "Work"));
  EXPECT_EQ(ListNames(), (std::vector<std::string>{"INBOX", "Work"}));
  const TqxImap4MailBoxItem Inbox = Info(UserDir);
  EXPECT_TRUE(Inbox.Subscribed);
  EXPECT_EQ(Inbox.UIDNext, 1u);
  EXPECT_EQ(Inbox.LastMessageNumber, 0);
  EXPECT_TRUE(IsUIDValidity(Inbox.UIDValidity)) << Inbox.UIDValidity;
  const TqxImap4MailBoxItem Work = Info(UserDir + "Work/");
  EXPECT_FALSE(Work.Subscribed);
  EXPECT_NE(Work.UIDValidity, Inbox.UIDValidity);
  EXPECT_EQ(DirectoryNames(UserDir + "Work"), std::vector<std::string>{"imap.dat"});
  // Listed again, the files stand.
  ListNames();
  EXPECT_EQ(Info(UserDir).UIDValidity, Inbox.UIDValidity);

  ::unlink((UserDir + "imap.dat").c_str());
  EXPECT_EQ(ListNames("inbox"), std::vector<std::string>{"inbox"});
  EXPECT_FALSE(Info(UserDir).Subscribed);
  EXPECT_NE(Info(UserDir).UIDValidity, Inbox.UIDValidity);
  EXPECT_TRUE(LogLines.empty());
}

TEST_F(FileStorePaths, MailBoxMadeAgainUnderItsName_GetsANewUIDValidity) {
  ASSERT_TRUE(Create("Work"));
  const std::string First = MailBox("Work").UIDValidity;
  ASSERT_TRUE(Delete("Work"));
  ASSERT_TRUE(Create("Work"));
  const std::string Second = MailBox("Work").UIDValidity;
  EXPECT_TRUE(IsUIDValidity(Second));
  EXPECT_NE(First, Second);
}

class FileStoreShared : public FileStoreTest {
protected:
  void SetUp() override {
    FileStoreTest::SetUp();
    ASSERT_TRUE(CreateDirectoryPath(Shared + "Public/News"));
    ASSERT_TRUE(CreateDirectoryPath(UserDir + "Own"));
    Store.SetSharedFolders(Temp.Path() + "shared");
  }
  std::string Shared = Temp.Path() + "shared/";
};

TEST_F(FileStoreShared, SharedMailBoxes_AreListedAfterTheUsersAndCannotBeChanged) {
  EXPECT_EQ(ListNames(), (std::vector<std::string>{"INBOX", "Own", "Public", "Public/News"}));
  EXPECT_EQ(Store.GetMailBoxPath("tester", "public", '/'), Shared + "Public/");
  EXPECT_EQ(Store.GetMailBoxPath("tester", "Own", '/'), UserDir + "Own/");
  EXPECT_FALSE(Create("Nowhere"));
  EXPECT_FALSE(Rename("Own", "Nowhere"));
  EXPECT_FALSE(Rename("Public/News", "Own/News"));
  EXPECT_FALSE(Delete("Public/News"));
  EXPECT_TRUE(PathExists(Shared + "Public/News"));
  EXPECT_TRUE(PathExists(UserDir + "Own"));
  // A new name exists in neither tree and so resolves into the shared one:
  // while shared folders are in use, CREATE makes nothing.
  EXPECT_FALSE(Create("Own/Sub"));
}

TEST_F(FileStoreShared, InboxNeverResolvesIntoTheSharedRoot) {
  Connection->SetUserName("nobody");
  EXPECT_EQ(ListNames(), (std::vector<std::string>{"Public", "Public/News"}));
  EXPECT_TRUE(ListNames("INBOX").empty());
  EXPECT_FALSE(PathExists(Shared + "imap.dat"));
}

TEST_F(FileStoreShared, SharedPrefix_EndsAtTheSeparatorAndIgnoresCase) {
  EXPECT_TRUE(Store.IsSharedPath(Shared + "Public/"));
  EXPECT_TRUE(Store.IsSharedPath(UpperCase(Shared) + "PUBLIC/"));
  EXPECT_FALSE(Store.IsSharedPath(Temp.Path() + "shared-users/x/"));
  Store.SetSharedFolders(Temp.Path() + "missing");
  EXPECT_FALSE(Store.IsSharedPath(Temp.Path() + "missing/x/"));
  EXPECT_TRUE(Create("Nowhere"));
}

// Resolved names are remembered, but never past a change of the tree:
// whatever moved, through the store or by hand, the next look-up finds
// where the mailbox is now.
TEST_F(FileStorePaths, RememberedPaths_FollowTheTreeWhenItChanges) {
  const auto MoveByHand = [](const std::string& AFrom, const std::string& ATo) {
    ASSERT_EQ(std::rename(AFrom.c_str(), ATo.c_str()), 0);
  };
  ASSERT_TRUE(Create("Work/Q1"));
  ASSERT_EQ(Store.GetMailBoxPath("tester", "Work/Q1", '/'), UserDir + "Work/Q1/");
  // Another spelling on disk, by hand.
  MoveByHand(UserDir + "Work", UserDir + "work");
  EXPECT_EQ(Store.GetMailBoxPath("tester", "Work/Q1", '/'), UserDir + "work/Q1/");
  // Gone by hand, then made again by hand: a fresh directory at that place.
  MoveByHand(UserDir + "work", Temp.Path() + "elsewhere");
  EXPECT_EQ(Store.GetMailBoxPath("tester", "Work/Q1", '/'), UserDir + "Work/Q1/");
  ASSERT_TRUE(CreateDirectoryPath(UserDir + "WORK/q1/"));
  EXPECT_EQ(Store.GetMailBoxPath("tester", "Work/Q1", '/'), UserDir + "WORK/q1/");
  // Through the store.
  ASSERT_TRUE(Rename("WORK", "Old"));
  EXPECT_EQ(Store.GetMailBoxPath("tester", "Work/Q1", '/'), UserDir + "Work/Q1/");
  EXPECT_EQ(Store.GetMailBoxPath("tester", "old/Q1", '/'), UserDir + "Old/q1/");
  // The user directory too.
  MoveByHand(Root + "tester", Root + "Tester");
  EXPECT_EQ(Store.GetUserDir("tester"), Root + "Tester/");
  EXPECT_EQ(Store.GetMailBoxPath("tester", "Old/Q1", '/'), Root + "Tester/Old/q1/");
}

}  // namespace
}  // namespace qx::test
