// A STORE over every message of a large mailbox reaches the other sessions
// that have it selected through the store's changes, not through a fresh
// listing: the change log keeps each message's last change, however many
// one command makes.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "store/tests/qxImap4FileStoreTestSupport.h"

namespace qx::test {
namespace {

class FileStoreDelta : public FileStoreImapTest {
protected:
  void SetUp() override {
    FileStoreImapTest::SetUp();
    auto List = Server.OnGetMessages;
    Server.OnGetMessages = [this, List](TqxImap4Server& Sender, TqxImap4CommandConnection& AConnection,
                                        TqxImap4MessageList& AMessages, const std::string& AMailBox, bool& Success) {
      ++Listings;
      List(Sender, AConnection, AMessages, AMailBox, Success);
    };
  }
  void FillInbox(int ACount) {
    for (int I = 1; I <= ACount; ++I) {
      char Name[32];
      std::snprintf(Name, sizeof Name, "MAIL%.8d.MSG", I);
      std::ofstream(UserDir + Name, std::ios::binary) << "Subject: " << I << "\r\n\r\nbody\r\n";
    }
  }
  std::unique_ptr<TImapClient> Selected(const std::string& ACommand) {
    auto Client = Login();
    const TLines Answer = Exchange(*Client, "S1 " + ACommand + " INBOX");
    EXPECT_EQ(Answer.back().rfind("S1 OK", 0), 0u) << Answer.back();
    return Client;
  }

  std::atomic<int> Listings{0};
};

TEST_F(FileStoreDelta, StoreOverMoreMessagesThanTheOldLogHeld_IsToldToOtherSessionsWithoutAListing) {
  // More than the 4,096 changes the log once held.
  constexpr int cCount = 5000;
  FillInbox(cCount);
  Start();
  auto Ann = Selected("SELECT");
  auto Bob = Selected("EXAMINE");
  ASSERT_EQ(Exchange(*Ann, "T1 STORE 1:* +FLAGS.SILENT (\\Flagged)"), (TLines{"T1 OK STORE completed"}));
  ASSERT_EQ(Exchange(*Ann, "T2 STORE 2 -FLAGS.SILENT (\\Flagged)"), (TLines{"T2 OK STORE completed"}));

  const int Before = Listings.load();
  // Message 2 is back as it was: nothing to tell of it.
  TLines Expected;
  for (int I = 1; I <= cCount; ++I)
    if (I != 2)
      Expected.push_back("* " + std::to_string(I) + " FETCH (UID " + std::to_string(I) + " FLAGS (\\Flagged))");
  Expected.push_back("N1 OK NOOP completed");
  EXPECT_EQ(Exchange(*Bob, "N1 NOOP"), Expected);
  EXPECT_EQ(Listings.load(), Before);
  // A session that had already heard of the first STORE hears the second
  // alone.
  ASSERT_EQ(Exchange(*Ann, "T3 STORE 3 -FLAGS.SILENT (\\Flagged)"), (TLines{"T3 OK STORE completed"}));
  EXPECT_EQ(Exchange(*Bob, "N2 NOOP"), (TLines{"* 3 FETCH (UID 3 FLAGS ())", "N2 OK NOOP completed"}));
  EXPECT_EQ(Listings.load(), Before);
}

}  // namespace
}  // namespace qx::test
