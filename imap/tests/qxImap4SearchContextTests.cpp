// The ESEARCH updates of a search context (RFC 5267 4.3, 4.4): what the
// client is told when its result changes, and for SORT that applying the
// positions as they come rebuilds the new order.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "imap/qxImap4SearchContext.h"
#include "testing/qxImapServerTest.h"
#include "testing/qxMemoryStore.h"

namespace qx::test {
namespace {

using TUids = std::vector<uint32_t>;

TqxImap4SearchContext Context(bool AUid, bool ASorted, TqxImap4SearchReturn AReturn) {
  TqxImap4SearchContext Result;
  Result.Tag = "t";
  Result.Uid = AUid;
  Result.Sorted = ASorted;
  AReturn.Given = true;
  AReturn.Update = true;
  Result.Return = AReturn;
  return Result;
}

// RETURN options: "A" ALL, "C" COUNT, "m" MIN, "M" MAX; a page with APage.
TqxImap4SearchReturn Options(const char* AOptions, TqxImap4PartialRange APage = {}) {
  TqxImap4SearchReturn Result;
  const std::string Letters = AOptions;
  Result.All = Letters.find('A') != std::string::npos;
  Result.Count = Letters.find('C') != std::string::npos;
  Result.Min = Letters.find('m') != std::string::npos;
  Result.Max = Letters.find('M') != std::string::npos;
  Result.Partial = APage.First != 0;
  Result.PartialRange = APage;
  return Result;
}

uint32_t SameNumber(uint32_t AUid) { return AUid; }

TEST(SearchContextUpdateTest, WhatTheClientIsTold) {
  const TqxImap4SearchReturn All = Options("A");
  const TqxImap4SearchReturn None = Options("");
  const TqxImap4SearchReturn Counted = Options("C");
  const TqxImap4SearchReturn Extremes = Options("mM");
  const TqxImap4SearchReturn FirstTwo = Options("", {1, 2});
  const TqxImap4SearchReturn LastTwo = Options("", {-1, -2});
  const struct {
    const char* Name;
    TqxImap4SearchContext Context;
    TUids Old, New;
    const char* Update;
  } Cases[] = {
      {"nothing changed", Context(true, false, All), {3, 5}, {3, 5}, ""},
      {"UPDATE alone follows the whole result", Context(true, false, None), {3}, {3, 8, 9},
       "ESEARCH (TAG \"t\") UID ADDTO (0 8:9)"},
      {"removals before additions", Context(true, false, All), {2, 3, 5}, {2, 6},
       "ESEARCH (TAG \"t\") UID REMOVEFROM (0 3,5) ADDTO (0 6)"},
      {"by sequence number", Context(false, false, All), {20, 30}, {30, 40},
       "ESEARCH (TAG \"t\") REMOVEFROM (0 20) ADDTO (0 40)"},
      {"COUNT alone: the count, not the set", Context(true, false, Counted), {3}, {3, 4},
       "ESEARCH (TAG \"t\") UID COUNT 2"},
      {"COUNT that stays", Context(true, false, Counted), {3, 4}, {3, 5}, ""},
      {"MIN moved, MAX stayed", Context(true, false, Extremes), {4, 9}, {2, 9}, "ESEARCH (TAG \"t\") UID MIN 2"},
      {"result emptied: no MIN or MAX left", Context(true, false, Extremes), {4, 9}, {}, "ESEARCH (TAG \"t\") UID"},
      {"result filled", Context(true, false, Extremes), {}, {7}, "ESEARCH (TAG \"t\") UID MIN 7 MAX 7"},
      {"PARTIAL: only the page", Context(true, false, FirstTwo), {3, 5, 7}, {5, 7, 9},
       "ESEARCH (TAG \"t\") UID REMOVEFROM (0 3) ADDTO (0 7)"},
      {"PARTIAL: change past the page", Context(true, false, FirstTwo), {3, 5, 7}, {3, 5, 9}, ""},
      {"SORT: inserted at its position", Context(true, true, All), {5, 3, 9}, {5, 7, 3, 9, 8},
       "ESEARCH (TAG \"t\") UID ADDTO (2 7 5 8)"},
      {"SORT: removed from the last down", Context(true, true, All), {5, 3, 9}, {9},
       "ESEARCH (TAG \"t\") UID REMOVEFROM (2 3 1 5)"},
      {"SORT: both", Context(true, true, All), {1, 2, 3, 4}, {1, 3, 5, 4},
       "ESEARCH (TAG \"t\") UID REMOVEFROM (2 2) ADDTO (3 5)"},
      {"SORT PARTIAL: pushed out by one before", Context(true, true, FirstTwo), {1, 2, 3}, {9, 1, 2, 3},
       "ESEARCH (TAG \"t\") UID REMOVEFROM (2 2) ADDTO (1 9)"},
      {"SORT PARTIAL from the end", Context(true, true, LastTwo), {1, 2, 3}, {1, 2, 3, 4},
       "ESEARCH (TAG \"t\") UID REMOVEFROM (2 2) ADDTO (4 4)"},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    EXPECT_EQ(FormatImap4ContextUpdate(Case.Context, Case.Old, Case.New, SameNumber), Case.Update);
  }
}

TEST(SearchContextUpdateTest, SequenceNumbers_AsTheClientKnowsThem_GoneOnesLeftOut) {
  // UID 30 is expunged and told already; 40 is now message 2.
  const auto NumberOf = [](uint32_t AUid) -> uint32_t { return AUid == 10 ? 1 : AUid == 40 ? 2 : 0; };
  EXPECT_EQ(FormatImap4ContextUpdate(Context(false, false, Options("A")), {10, 30}, {10, 40}, NumberOf),
            "ESEARCH (TAG \"t\") ADDTO (0 2)");
  EXPECT_EQ(FormatImap4ContextUpdate(Context(false, true, Options("A")), {30, 10}, {10}, NumberOf), "");
}

// Applies a SORT update the way a client does: each pair in turn on the
// list the ones before it left.
TUids Apply(TUids AList, const std::string& AUpdate) {
  const auto Pairs = [&](const std::string& AName, bool ARemove) {
    const size_t At = AUpdate.find(AName + " (");
    if (At == std::string::npos) return;
    std::istringstream In(AUpdate.substr(At + AName.size() + 2, AUpdate.find(')', At) - At - AName.size() - 2));
    uint32_t Position = 0, Uid = 0;
    while (In >> Position >> Uid) {
      ASSERT_GE(Position, 1u);
      if (ARemove) {
        ASSERT_LE(Position, AList.size());
        ASSERT_EQ(AList[Position - 1], Uid);
        AList.erase(AList.begin() + (Position - 1));
      } else {
        ASSERT_LE(Position, AList.size() + 1);
        AList.insert(AList.begin() + (Position - 1), Uid);
      }
    }
  };
  Pairs("REMOVEFROM", true);
  Pairs("ADDTO", false);
  return AList;
}

TEST(SearchContextUpdateTest, SortPositions_RebuildTheNewOrder) {
  std::mt19937 Random(5267);
  const TqxImap4SearchContext Sorted = Context(true, true, Options("A"));
  for (int Round = 0; Round < 300; ++Round) {
    // A sort order over UIDs 1..12; each result a subsequence of it.
    TUids Order(12);
    for (uint32_t I = 0; I < Order.size(); ++I) Order[I] = I + 1;
    std::shuffle(Order.begin(), Order.end(), Random);
    TUids Old, New;
    for (const uint32_t Uid : Order) {
      if (Random() % 2) Old.push_back(Uid);
      if (Random() % 2) New.push_back(Uid);
    }
    SCOPED_TRACE(::testing::PrintToString(Old) + " -> " + ::testing::PrintToString(New));
    EXPECT_EQ(Apply(Old, FormatImap4ContextUpdate(Sorted, Old, New, SameNumber)), New);
  }
}

// A host store that keeps no mailbox version: every context runs again
// after every command, and only what changed is said.
class SearchContextHostStoreTest : public ImapServerTest {
protected:
  void SetUp() override {
    ImapServerTest::SetUp();
    Server.SetExtensions({TqxImap4Extension::exESearch, TqxImap4Extension::exContextSearch});
    Store.AddAccount("ann", "secret");
    Store.Attach(Server);
    // The in-memory store keeps a version and its changes; this one does not.
    Server.OnGetMailBoxVersion = nullptr;
    Server.OnGetMessageChanges = nullptr;
    // Every message text the server reads, counted.
    Server.OnGetMessageSource = [this, Read = Server.OnGetMessageSource](
                                    TqxImap4Server& ASender, TqxImap4CommandConnection& AConnection,
                                    TqxStringList& ASource, const std::string& AName, const std::string& AMailBox,
                                    bool& Success) {
      ++Reads;
      Read(ASender, AConnection, ASource, AName, AMailBox, Success);
    };
    Start();
  }
  std::unique_ptr<TImapClient> Login() {
    auto Client = Connect();
    EXPECT_EQ(Exchange(*Client, "L1 LOGIN ann secret"), (std::vector<std::string>{"L1 OK LOGIN completed"}));
    return Client;
  }
  static std::vector<std::string> Updates(TImapClient& AClient, const std::string& ALine) {
    std::vector<std::string> Result;
    for (const std::string& Line : Exchange(AClient, ALine))
      if (Line.starts_with("* ESEARCH") || Line.ends_with(" EXPUNGE") || !Line.starts_with("* "))
        Result.push_back(Line);
    return Result;
  }

  TMemoryStore Store;
  std::atomic<int> Reads{0};
};

TEST_F(SearchContextHostStoreTest, TextCriteria_ArrivalAndExpungeOfAMatch) {
  using TLines = std::vector<std::string>;
  auto Client = Login();
  ASSERT_EQ(Append(*Client, "INBOX", "Subject: hello\r\n\r\nbody\r\n"), "A1 OK APPEND completed");
  ASSERT_EQ(Exchange(*Client, "S1 SELECT INBOX").back(), "S1 OK [READ-WRITE] SELECT completed");
  EXPECT_EQ(Exchange(*Client, "c1 UID SEARCH RETURN (UPDATE ALL) SUBJECT news"),
            (TLines{"* ESEARCH (TAG \"c1\") UID", "c1 OK SEARCH completed"}));
  auto Other = Login();
  ASSERT_EQ(Append(*Other, "INBOX", "Subject: news\r\n\r\nbody\r\n"), "A1 OK APPEND completed");
  EXPECT_EQ(Updates(*Client, "N1 NOOP"), (TLines{"* ESEARCH (TAG \"c1\") UID ADDTO (0 2)", "N1 OK NOOP completed"}));
  EXPECT_EQ(Updates(*Client, "N2 NOOP"), (TLines{"N2 OK NOOP completed"}));
  ASSERT_EQ(Exchange(*Other, "S1 SELECT INBOX").back(), "S1 OK [READ-WRITE] SELECT completed");
  ASSERT_EQ(Exchange(*Other, "T1 STORE 2 +FLAGS.SILENT (\\Deleted)").back(), "T1 OK STORE completed");
  ASSERT_EQ(Exchange(*Other, "E1 EXPUNGE").back(), "E1 OK EXPUNGE completed");
  EXPECT_EQ(Updates(*Client, "N3 NOOP"),
            (TLines{"* ESEARCH (TAG \"c1\") UID REMOVEFROM (0 2)", "* 2 EXPUNGE", "N3 OK NOOP completed"}));
}

TEST_F(SearchContextHostStoreTest, OnlyArrivalsAndMessagesWithNewFlagsAreReadAgain) {
  using TLines = std::vector<std::string>;
  auto Client = Login();
  for (const char* Subject : {"one", "news two", "three"})
    ASSERT_EQ(Append(*Client, "INBOX", std::string("Subject: ") + Subject + "\r\n\r\nbody\r\n"),
              "A1 OK APPEND completed");
  ASSERT_EQ(Exchange(*Client, "S1 SELECT INBOX").back(), "S1 OK [READ-WRITE] SELECT completed");
  EXPECT_EQ(Exchange(*Client, "c1 UID SEARCH RETURN (UPDATE ALL) SUBJECT news UNSEEN"),
            (TLines{"* ESEARCH (TAG \"c1\") UID ALL 2", "c1 OK SEARCH completed"}));
  // This store keeps no version: the context runs after every command.
  Reads = 0;
  EXPECT_EQ(Updates(*Client, "N1 NOOP"), (TLines{"N1 OK NOOP completed"}));
  EXPECT_EQ(Reads, 0);
  auto Other = Login();
  ASSERT_EQ(Append(*Other, "INBOX", "Subject: more news\r\n\r\nbody\r\n"), "A1 OK APPEND completed");
  Reads = 0;
  EXPECT_EQ(Updates(*Client, "N2 NOOP"), (TLines{"* ESEARCH (TAG \"c1\") UID ADDTO (0 4)", "N2 OK NOOP completed"}));
  EXPECT_EQ(Reads, 1);
  // The flag alone decides; the text is not looked at again.
  Reads = 0;
  EXPECT_EQ(Updates(*Client, "T1 UID STORE 2 +FLAGS.SILENT (\\Seen)"),
            (TLines{"* ESEARCH (TAG \"c1\") UID REMOVEFROM (0 2)", "T1 OK STORE completed"}));
  EXPECT_EQ(Reads, 0);
  Reads = 0;
  EXPECT_EQ(Updates(*Client, "T2 UID STORE 3 +FLAGS.SILENT (\\Seen)"), (TLines{"T2 OK STORE completed"}));
  EXPECT_EQ(Reads, 0);
  // "*" moves with the mailbox: such a context is matched whole every time.
  ASSERT_EQ(Exchange(*Client, "c2 UID SEARCH RETURN (UPDATE) UID 4:* SUBJECT news").back(), "c2 OK SEARCH completed");
  Reads = 0;
  EXPECT_EQ(Updates(*Client, "N3 NOOP"), (TLines{"N3 OK NOOP completed"}));
  EXPECT_EQ(Reads, 1);
}

}  // namespace
}  // namespace qx::test
