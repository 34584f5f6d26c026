// SEARCH and UID SEARCH over a socket against the file store, with the
// messages put in place through APPEND.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "store/tests/qxImap4FileStoreTestSupport.h"

namespace qx::test {
namespace {

const std::string cSales =
    "From: \"Sales Team\" <sales@example.com>\r\nTo: alice@example.com\r\nSubject: Quarterly report\r\n\r\nnumbers\r\n";
// "Secret plan", base64-encoded.
const std::string cEncoded =
    "From: bob@example.org\r\nTo: \"Carol\"\r\n <carol@example.com>\r\nSubject: =?utf-8?B?U2VjcmV0IHBsYW4=?=\r\n\r\n"
    "x\r\n";
const std::string cLunch = "From: alice@example.com\r\nTo: bob@example.org\r\nSubject: Lunch\r\n\r\nnoon\r\n";

class SearchTest : public FileStoreImapTest {
protected:
  // Logged in, three messages appended, INBOX selected.
  std::unique_ptr<TImapClient> Selected() {
    auto Client = Login();
    for (const std::string* Message : {&cSales, &cEncoded, &cLunch})
      EXPECT_EQ(Append(*Client, "INBOX", *Message), "A1 OK APPEND completed");
    EXPECT_EQ(Exchange(*Client, "S1 SELECT INBOX").back(), "S1 OK [READ-WRITE] SELECT completed");
    return Client;
  }
};

TEST_F(SearchTest, EveryCriterionCounts_OverDecodedHeaderFields) {
  const struct {
    const char* Criteria;
    const char* Answer;
  } Cases[] = {
      {"ALL", "* SEARCH 1 2 3"},
      {"all", "* SEARCH 1 2 3"},
      {"FROM \"sales team\"", "* SEARCH 1"},
      {"from ALICE", "* SEARCH 3"},
      {"TO carol", "* SEARCH 2"},
      {"TO example", "* SEARCH 1 2 3"},
      {"SUBJECT REPORT", "* SEARCH 1"},
      // Encoded words are decoded: the words match, the raw text does not.
      {"SUBJECT secret", "* SEARCH 2"},
      {"SUBJECT U2VjcmV0", "* SEARCH"},
      {"SUBJECT lunch FROM sales", "* SEARCH"},
      {"SUBJECT lunch FROM alice", "* SEARCH 3"},
      {"FROM nobody", "* SEARCH"},
      {"UNSEEN", "* SEARCH 1 2 3"},
      {"1:5", "* SEARCH 1 2 3"},
      {"CHARSET UTF-8 ALL", "* SEARCH 1 2 3"},
      {"CC alice", "* SEARCH"},
  };
  Start();
  auto Client = Selected();
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Criteria);
    EXPECT_EQ(Exchange(*Client, std::string("A1 SEARCH ") + Case.Criteria),
              (TLines{Case.Answer, "A1 OK SEARCH completed"}));
  }
}

// UIDs that differ from the sequence numbers: the first message is gone
// from the store, and one message appended after the SELECT has no UID yet.
TEST_F(SearchTest, UidSearch_AnswersUids_AndIncludesWhatWasAppendedWhileSelected) {
  Start();
  auto Client = Login();
  for (const std::string* Message : {&cLunch, &cSales, &cEncoded, &cLunch})
    ASSERT_EQ(Append(*Client, "INBOX", *Message), "A1 OK APPEND completed");
  ASSERT_EQ(Exchange(*Client, "S1 SELECT INBOX").back(), "S1 OK [READ-WRITE] SELECT completed");
  {
    auto Records = StoredRecords(UserDir);
    std::filesystem::remove(Records->Items(0).Name);
    Records->Delete(0);
    TqxImap4MessageStore(*Records).SaveToFile(UserDir + TqxImap4FileHandler::cDefaultMessagesInfoFile);
  }
  ASSERT_EQ(Exchange(*Client, "S2 SELECT INBOX").back(), "S2 OK [READ-WRITE] SELECT completed");
  ASSERT_EQ(Append(*Client, "INBOX", cSales), "* 4 EXISTS");
  ASSERT_EQ(ReadAnswer(*Client, "A1"), (TLines{"* 1 RECENT", "A1 OK APPEND completed"}));

  EXPECT_EQ(Exchange(*Client, "A2 UID SEARCH ALL"), (TLines{"* SEARCH 2 3 4 5", "A2 OK SEARCH completed"}));
  EXPECT_EQ(Exchange(*Client, "A3 SEARCH ALL"), (TLines{"* SEARCH 1 2 3 4", "A3 OK SEARCH completed"}));
  EXPECT_EQ(Exchange(*Client, "A4 UID SEARCH FROM alice"), (TLines{"* SEARCH 4", "A4 OK SEARCH completed"}));
  EXPECT_EQ(Exchange(*Client, "A5 UID SEARCH SUBJECT nothing"), (TLines{"* SEARCH", "A5 OK SEARCH completed"}));
}

TEST_F(SearchTest, HostDecision_ReplacesTheMatcher_AndMissingSourcesAreLeftOut) {
  // 0: the host leaves the decision; 1: it matches every even UID; 2: it
  // says Matches without Handled.
  std::atomic<int> Mode{0};
  Server.OnSearchMessage = [&Mode](TqxImap4Server&, TqxImap4CommandConnection&, TqxImap4MessageItem& AMessage,
                                   const TqxStringList& ASource, bool& Matches, bool& Handled) {
    EXPECT_GT(ASource.Count(), 0);
    if (Mode == 1) {
      Handled = true;
      Matches = AMessage.UID % 2 == 0;
    } else if (Mode == 2) {
      Matches = true;
    }
  };
  std::atomic<bool> HideSecond{false};
  auto StoreSource = Server.OnGetMessageSource;
  Server.OnGetMessageSource = [&HideSecond, StoreSource](TqxImap4Server& Sender,
                                                         TqxImap4CommandConnection& AConnection,
                                                         TqxStringList& ASource, const std::string& AName,
                                                         const std::string& AMailBox, bool& Success) {
    StoreSource(Sender, AConnection, ASource, AName, AMailBox, Success);
    if (HideSecond && ASource.Count() > 1 && ASource[0] == "From: bob@example.org") Success = false;
  };
  Start();
  auto Client = Selected();
  Mode = 1;
  EXPECT_EQ(Exchange(*Client, "A1 SEARCH UNSEEN"), (TLines{"* SEARCH 2", "A1 OK SEARCH completed"}));
  EXPECT_EQ(Exchange(*Client, "A2 UID SEARCH NOTHING AT ALL"), (TLines{"* SEARCH 2", "A2 OK SEARCH completed"}));
  Mode = 2;
  EXPECT_EQ(Exchange(*Client, "A3 SEARCH FROM sales"), (TLines{"* SEARCH 1", "A3 OK SEARCH completed"}));
  Mode = 0;
  EXPECT_EQ(Exchange(*Client, "A5 SEARCH NOTHING"), (TLines{"A5 BAD SEARCH Unknown search key: NOTHING"}));
  HideSecond = true;
  EXPECT_EQ(Exchange(*Client, "A4 SEARCH ALL"), (TLines{"* SEARCH 1 3", "A4 OK SEARCH completed"}));
}

TEST_F(SearchTest, Refusals_BadStateAndAStoreThatCannotList) {
  std::atomic<bool> Refuse{false};
  auto StoreMessages = Server.OnGetMessages;
  Server.OnGetMessages = [&Refuse, StoreMessages](TqxImap4Server& Sender, TqxImap4CommandConnection& AConnection,
                                                  TqxImap4MessageList& AMessages, const std::string& AMailBox,
                                                  bool& Success) {
    StoreMessages(Sender, AConnection, AMessages, AMailBox, Success);
    if (Refuse) Success = false;
  };
  // Nor can it say what changed: the session falls back on the listing.
  auto StoreChanges = Server.OnGetMessageChanges;
  Server.OnGetMessageChanges = [&Refuse, StoreChanges](TqxImap4Server& Sender, TqxImap4CommandConnection& AConnection,
                                                       const std::string& AMailBox, uint64_t ASince,
                                                       TqxImap4MessageChanges& AChanges) {
    if (!Refuse) StoreChanges(Sender, AConnection, AMailBox, ASince, AChanges);
  };
  std::filesystem::create_directory(UserDir + "Sent");
  Start();
  auto Client = Login();
  EXPECT_EQ(Exchange(*Client, "A1 SEARCH ALL"), (TLines{"A1 BAD Bad state for SEARCH"}));
  EXPECT_EQ(Exchange(*Client, "A2 UID SEARCH ALL"), (TLines{"A2 BAD Bad state for UID SEARCH"}));
  ASSERT_EQ(Exchange(*Client, "A3 SELECT Sent").back(), "A3 OK [READ-WRITE] SELECT completed");
  EXPECT_EQ(Exchange(*Client, "A4 SEARCH ALL"), (TLines{"* SEARCH", "A4 OK SEARCH completed"}));
  // The session searches what it knows; a store that cannot list the
  // mailbox now only delays news of it.
  ASSERT_EQ(Append(*Client, "Sent", cLunch), "* 1 EXISTS");
  ASSERT_EQ(ReadAnswer(*Client, "A1"), (TLines{"* 1 RECENT", "A1 OK APPEND completed"}));
  Refuse = true;
  ASSERT_EQ(Append(*Client, "Sent", cLunch), "A1 OK APPEND completed");
  EXPECT_EQ(Exchange(*Client, "A5 SEARCH ALL"), (TLines{"* SEARCH 1", "A5 OK SEARCH completed"}));
  Refuse = false;
  EXPECT_EQ(Exchange(*Client, "A6 SEARCH ALL"), (TLines{"* SEARCH 1", "* 2 EXISTS", "* 2 RECENT", "A6 OK SEARCH completed"}));
  // A mailbox deleted under the session has lost its messages.
  ASSERT_EQ(Exchange(*Client, "A7 DELETE Sent"), (TLines{"* 1 EXPUNGE", "* 1 EXPUNGE", "A7 OK DELETE completed"}));
  EXPECT_EQ(Exchange(*Client, "A8 UID SEARCH ALL"), (TLines{"* SEARCH", "A8 OK SEARCH completed"}));
}

}  // namespace
}  // namespace qx::test
