// The session's view of its mailbox against lists a store might return.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "imap/qxImap4MailBoxView.h"

namespace qx::test {
namespace {

constexpr TqxMailMessageFlags Recent{TqxMailMessageFlag::mfRecent};
constexpr TqxMailMessageFlags Seen{TqxMailMessageFlag::mfSeen};

struct TStored {
  uint32_t UID;
  TqxMailMessageFlags Flags;
  TqxKeywordList Keywords;
};

std::unique_ptr<TqxImap4MessageList> StoreList(const std::vector<TStored>& AMessages) {
  auto List = std::make_unique<TqxImap4MessageList>(true);
  for (const TStored& M : AMessages) {
    TqxImap4MessageItem& Item = List->Add(std::make_unique<TqxImap4MessageItem>("MAIL" + std::to_string(M.UID)));
    Item.UID = M.UID;
    Item.Flags = M.Flags;
    Item.Keywords = M.Keywords;
  }
  return List;
}

std::vector<uint32_t> UidsOf(TqxImap4MailBoxView& AView) {
  std::vector<uint32_t> Result;
  for (int I = 0; I < AView.Messages().Count(); ++I) {
    EXPECT_EQ(AView.Messages().Items(I).SequenceNumber, uint32_t(I + 1));
    Result.push_back(AView.Messages().Items(I).UID);
  }
  return Result;
}

TEST(MailBoxView, TakeExpunged_NumbersEachLineAfterTheOnesBefore) {
  const struct {
    const char* Name;
    std::vector<uint32_t> Gone;
    std::vector<uint32_t> Numbers;
    std::vector<uint32_t> Left;
  } Cases[] = {
      {"none", {}, {}, {1, 2, 3, 4, 5}},
      {"2, 3 and 5", {2, 3, 5}, {2, 2, 3}, {1, 4}},
      {"all", {1, 2, 3, 4, 5}, {1, 1, 1, 1, 1}, {}},
      {"last", {5}, {5}, {1, 2, 3, 4}},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TqxImap4MailBoxView View;
    View.Reset(StoreList({{1, {}, {}}, {2, {}, {}}, {3, {}, {}}, {4, {}, {}}, {5, {}, {}}}), 1);
    std::vector<TStored> Remaining;
    for (uint32_t UID = 1; UID <= 5; ++UID)
      if (std::find(Case.Gone.begin(), Case.Gone.end(), UID) == Case.Gone.end()) Remaining.push_back({UID, {}, {}});
    View.Merge(*StoreList(Remaining), 2);
    // Still addressable until reported.
    EXPECT_EQ(View.Count(), 5u);
    EXPECT_EQ(View.TakeExpunged(), Case.Numbers);
    EXPECT_EQ(UidsOf(View), Case.Left);
    EXPECT_TRUE(View.TakeExpunged().empty());
  }
}

TEST(MailBoxView, Merge_HoldsArrivalsBackAndKeepsTheSessionsRecent) {
  TqxImap4MailBoxView View;
  View.Reset(StoreList({{3, Recent, {}}, {7, {}, {}}}), 1);
  View.Merge(*StoreList({{3, Seen, {"$Junk"}}, {7, {}, {}}, {8, Recent, {}}, {9, {}, {}}}), 2);
  EXPECT_EQ(View.Count(), 2u);
  ASSERT_EQ(View.Arrivals().size(), 2u);
  EXPECT_EQ(View.HighestUID(), 9u);

  const auto Changed = View.TakeFlagChanges();
  ASSERT_EQ(Changed.size(), 1u);
  EXPECT_EQ(Changed[0]->UID, 3u);
  EXPECT_EQ(FlagListToString(Changed[0]->Flags, Changed[0]->Keywords), "\\Seen \\Recent $Junk");
  EXPECT_TRUE(View.TakeFlagChanges().empty());
  EXPECT_TRUE(View.TakeNewKeywords());
  EXPECT_FALSE(View.TakeNewKeywords());

  // One arrival goes again before the client heard of it: never mentioned.
  View.Merge(*StoreList({{3, Seen, {"$Junk"}}, {7, {}, {}}, {9, {}, {}}}), 3);
  EXPECT_TRUE(View.TakeFlagChanges().empty());
  EXPECT_EQ(View.AddArrivals(), 1u);
  EXPECT_EQ(UidsOf(View), (std::vector<uint32_t>{3, 7, 9}));
  EXPECT_EQ(View.RecentCount(), 1u);
}

TEST(MailBoxView, Merge_NeverTakesAnOldUidForAnArrival) {
  TqxImap4MailBoxView View;
  View.Reset(StoreList({{4, {}, {}}, {5, {}, {}}}), 1);
  View.Merge(*StoreList({{4, {}, {}}}), 2);
  View.TakeExpunged();
  // A store that lists a removed UID again (or one below the highest) does
  // not bring it back into the numbering.
  View.Merge(*StoreList({{2, {}, {}}, {4, {}, {}}, {5, {}, {}}}), 3);
  EXPECT_TRUE(View.Arrivals().empty());
  EXPECT_EQ(UidsOf(View), (std::vector<uint32_t>{4}));
}

TEST(MailBoxView, Reset_LeavesOutMessagesWithoutUid) {
  auto List = StoreList({{1, {}, {}}});
  List->Add(std::make_unique<TqxImap4MessageItem>("new"));
  TqxImap4MailBoxView View;
  View.Reset(std::move(List), 0);
  EXPECT_EQ(UidsOf(View), (std::vector<uint32_t>{1}));
}

}  // namespace
}  // namespace qx::test
