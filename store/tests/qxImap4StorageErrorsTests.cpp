// Storage failures as the client and the host's log see them.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "common/qxError.h"
#include "store/qxImap4StorageErrors.h"
#include "store/tests/qxImap4FileHandlerTestSupport.h"

namespace qx::test {
namespace {

using TF = TqxImap4StorageFailure;

TEST(StorageErrors, EachFailureGetsItsCodeAndAPathlessText) {
  const std::string Path = "\"/srv/mail/tester/imap.dat\". ";
  struct {
    const char* Name;
    std::function<void()> Raise;
    bool MailBoxGone;
    TF Expected;
    const char* Text;
  } Cases[] = {
      {"full disk", [&] { throw EqxFileStreamError("Cannot create file " + Path + "No space", ENOSPC); }, false,
       TF::sfUnavailable, "Not enough disk space"},
      {"quota", [&] { throw EqxStreamError("Stream write error. Quota", EDQUOT); }, true, TF::sfUnavailable,
       "Not enough disk space"},
      {"I/O error", [&] { throw EqxFileStreamError("Stream read error. I/O", EIO); }, false, TF::sfUnavailable,
       "Mailbox store unavailable"},
      {"read-only file system", [] { throw std::system_error(EROFS, std::generic_category()); }, false,
       TF::sfUnavailable, "Mailbox store unavailable"},
      {"mailbox gone", [&] { throw EqxFileStreamError("Cannot create file " + Path + "No such file", ENOENT); },
       true, TF::sfTryCreate, "Mailbox does not exist"},
      {"refused", [&] { throw EqxFileStreamError("Cannot create file " + Path + "Permission denied", EACCES); },
       false, TF::sfServerBug, "Internal error in the mailbox store"},
      {"no code", [] { throw EqxError("Cannot load messages"); }, false, TF::sfServerBug,
       "Internal error in the mailbox store"},
      {"not ours", [] { throw std::out_of_range("index"); }, true, TF::sfTryCreate, "Mailbox does not exist"},
      {"a storage error already", [] { throw EqxImap4StorageError(TF::sfNonExistent, "As it was"); }, true,
       TF::sfNonExistent, "As it was"},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    try {
      Case.Raise();
    } catch (const std::exception& E) {
      const EqxImap4StorageError Error = ToStorageError(E, Case.MailBoxGone, TF::sfTryCreate);
      EXPECT_EQ(Error.Failure(), Case.Expected);
      EXPECT_STREQ(Error.what(), Case.Text);
    }
  }
}

TEST(StorageErrors, WithoutPaths_RelativisesTheRootsAndCutsOtherPaths) {
  const std::vector<std::string> Roots{"/srv/mail/", "/srv/shared/", ""};
  struct {
    std::string Text;
    std::string Expected;
  } Cases[] = {
      {"Cannot create file \"/srv/mail/tester/Work/imap.dat\". No space left on device",
       "Cannot create file \"tester/Work/imap.dat\". No space left on device"},
      {"Cannot open file \"/srv/shared/News/messages.dat\". Permission denied",
       "Cannot open file \"News/messages.dat\". Permission denied"},
      {"Cannot open file \"/var/other place/x.dat\". Gone", "Cannot open file \"x.dat\". Gone"},
      {"/etc/passwd is no mailbox (see /tmp/a/b)", "passwd is no mailbox (see b)"},
      {"Stream read error", "Stream read error"},
      {"a/b stays relative", "a/b stays relative"},
  };
  for (const auto& Case : Cases) EXPECT_EQ(WithoutPaths(Case.Text, Roots), Case.Expected) << Case.Text;
  EXPECT_EQ(WithoutPaths("Cannot open \"/x/y\"", {"/"}), "Cannot open \"y\"");
}

// Through the events the server calls, failures of the files themselves.
class FileStoreFailures : public FileStoreTest {
protected:
  void SetUp() override {
    FileStoreTest::SetUp();
    Store.SetServer(&Server);
  }
  // The failure the event raised; nullopt when it raised none.
  std::optional<EqxImap4StorageError> Failure(const std::function<void()>& AEvent) {
    try {
      AEvent();
    } catch (const EqxImap4StorageError& E) {
      return E;
    }
    return std::nullopt;
  }
  std::optional<EqxImap4StorageError> AppendThroughEvent(const std::string& AMailBox) {
    return Failure([&] {
      TqxImap4MessageItem Message;
      bool Success = false;
      Server.OnAppendMessageEx(Server, *Connection, Message, TqxStringList{"x"}, AMailBox, Success);
    });
  }
  void ExpectNoPathsLogged() {
    for (const std::string& Line : LogLines) EXPECT_EQ(Line.find(Temp.Path()), std::string::npos) << Line;
  }
};

TEST_F(FileStoreFailures, MailBoxGone_AsksForCreateOnAppendAndIsNonexistentForTheSelected) {
  ASSERT_TRUE(Create("Work"));
  ASSERT_EQ(AppendEx({"x"}, "Work"), 1u);
  auto List = Messages("Work");
  ASSERT_TRUE(Delete("Work"));

  const auto Append = AppendThroughEvent("Work");
  ASSERT_TRUE(Append);
  EXPECT_EQ(Append->Failure(), TF::sfTryCreate);
  EXPECT_STREQ(Append->what(), "Mailbox does not exist");
  for (const auto& [Name, Event] : std::vector<std::pair<const char*, std::function<void()>>>{
           {"update", [&] {
              bool Success = false;
              Server.OnUpdateMessages(Server, *Connection, *List, "Work", Success);
            }},
           {"claim", [&] {
              bool Success = false;
              Server.OnClaimRecent(Server, *Connection, *List, "Work", Success);
            }},
           {"expunge", [&] {
              bool Success = false;
              Server.OnDeleteMessage(Server, *Connection, List->Items(0), "Work", Success);
            }},
       }) {
    SCOPED_TRACE(Name);
    const auto Error = Failure(Event);
    ASSERT_TRUE(Error);
    EXPECT_EQ(Error->Failure(), TF::sfNonExistent);
    EXPECT_STREQ(Error->what(), "Mailbox does not exist");
  }
  // The listing answers as it always has: no such mailbox.
  bool Success = true;
  TqxImap4MessageList Listed(true);
  Server.OnGetMessages(Server, *Connection, Listed, "Work", Success);
  EXPECT_FALSE(Success);
}

TEST_F(FileStoreFailures, UnwritableInfoFile_IsAServerBugLoggedWithoutPaths) {
  ASSERT_EQ(AppendEx({"x"}), 1u);
  // A directory where the messages info file goes: every write of it fails.
  ASSERT_EQ(::unlink((UserDir + "messages.dat").c_str()), 0);
  ASSERT_EQ(::mkdir((UserDir + "messages.dat").c_str(), 0700), 0);
  LogLines.clear();
  const auto Error = AppendThroughEvent("INBOX");
  ASSERT_TRUE(Error);
  EXPECT_EQ(Error->Failure(), TF::sfServerBug);
  EXPECT_EQ(std::string(Error->what()).find('/'), std::string::npos) << Error->what();
  ASSERT_EQ(LogLines.size(), 1u);
  EXPECT_EQ(LogLines[0].rfind("Storage error in tester/INBOX: Cannot create file \"tester/messages.dat\".", 0), 0u)
      << LogLines[0];
  ExpectNoPathsLogged();
  // The mailbox info went first: the UID the load gave out (to the message
  // without a readable record) stays used; the append failed on writing
  // that repair, before it gave out one of its own.
  EXPECT_EQ(Info(UserDir).UIDNext, 3u);
}

TEST_F(FileStoreFailures, OneUnreadableMailBox_DoesNotHideTheOthersFromTheListing) {
  ASSERT_TRUE(CreateDirectoryPath(UserDir + "Broken"));
  ASSERT_TRUE(CreateDirectoryPath(UserDir + "Fine"));
  // Where the mailbox info file should be, a directory: it can be neither
  // read nor made.
  ASSERT_EQ(::mkdir((UserDir + "Broken/imap.dat").c_str(), 0700), 0);
  TqxImap4MailBoxList List;
  Server.OnGetMailBoxes(Server, *Connection, "", List);
  // The directory in its way is a mailbox of its own.
  ASSERT_EQ(List.Count(), 4);
  EXPECT_EQ(List.Items(1).Name, "Broken");
  EXPECT_EQ(List.Items(3).Name, "Fine");
  EXPECT_TRUE(PathExists(UserDir + "Fine/imap.dat"));
  ASSERT_EQ(LogLines.size(), 1u);
  EXPECT_NE(LogLines[0].find("tester/Broken"), std::string::npos) << LogLines[0];
  ExpectNoPathsLogged();
  // Asked for by name, it fails with a code and no path.
  const auto Error = Failure([&] {
    TqxImap4MailBoxList One;
    Server.OnGetMailBoxes(Server, *Connection, "Broken", One);
  });
  ASSERT_TRUE(Error);
  EXPECT_EQ(Error->Failure(), TF::sfServerBug);
  ExpectNoPathsLogged();
}

TEST_F(FileStoreFailures, ReadOnlyMailBox_FailsWithoutAPathInTheText) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only directories";
  ASSERT_EQ(AppendEx({"x"}), 1u);
  ASSERT_EQ(::chmod(UserDir.c_str(), 0500), 0);
  const auto Error = AppendThroughEvent("INBOX");
  ::chmod(UserDir.c_str(), 0700);
  ASSERT_TRUE(Error);
  EXPECT_EQ(std::string(Error->what()).find('/'), std::string::npos) << Error->what();
  ExpectNoPathsLogged();
}

}  // namespace
}  // namespace qx::test
