// The session's view of its mailbox against lists a store might return.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "imap/qxImap4MailBoxView.h"
#include "imap/tests/qxImap4TestSupport.h"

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

// A list Reset did not find in UID order is walked: the same numbers.
TEST(MailBoxView, TakeExpunged_OverAListNotInUidOrder_NumbersTheSame) {
  TqxImap4MailBoxView View;
  View.Reset(MakeStoreOrderList({5, 3, 9, 4}), 1);
  ASSERT_FALSE(View.Messages().KeptInUIDOrder());
  View.Merge(*StoreList({{3, {}, {}}}), 2);
  std::vector<uint32_t> Uids;
  EXPECT_EQ(View.TakeExpunged(&Uids), (std::vector<uint32_t>{1, 2, 2}));
  EXPECT_EQ(Uids, (std::vector<uint32_t>{5, 9, 4}));
  EXPECT_EQ(UidsOf(View), (std::vector<uint32_t>{3}));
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

// Selections over the view search it by UID only when Reset found it in
// UID order; otherwise they stop at the first message without a UID, as
// over any list.
TEST(MailBoxView, Reset_SelectionsSearchByUidOnlyOverAListInUidOrder) {
  TqxImap4MailBoxView View;
  View.Reset(StoreList({{2, {}, {}}, {5, {}, {}}, {9, {}, {}}}), 1);
  EXPECT_TRUE(View.Messages().KeptInUIDOrder());
  View.Merge(*StoreList({{2, {}, {}}, {9, {}, {}}, {12, {}, {}}}), 2);
  View.TakeExpunged();
  View.AddArrivals();
  EXPECT_EQ(UidsOf(View), (std::vector<uint32_t>{2, 9, 12}));
  EXPECT_EQ(SequenceNumbersOf(*View.Messages().SelectBySet("9:*", true)), (std::vector<uint32_t>{2, 3}));
  EXPECT_EQ(UIDsOf(*View.Messages().SelectBySet("2:3", false)), (std::vector<uint32_t>{9, 12}));

  View.Reset(MakeStoreOrderList({3, NoUID, 7}), 3);
  EXPECT_FALSE(View.Messages().KeptInUIDOrder());
  EXPECT_EQ(UIDsOf(*View.Messages().SelectBySet("1:*", false)), (std::vector<uint32_t>{3}));
  EXPECT_EQ(UIDsOf(*View.Messages().SelectBySet("7", true)), std::vector<uint32_t>{});
}

// RECENT after an arrival is counted as messages come and go, not by a
// walk: it must still match the messages' own \Recent.
TEST(MailBoxView, RecentCount_FollowsResetArrivalsAndExpunges) {
  const auto Counted = [](TqxImap4MailBoxView& AView) {
    uint32_t Count = 0;
    for (int I = 0; I < AView.Messages().Count(); ++I)
      Count += AView.Messages().Items(I).Flags.Contains(TqxMailMessageFlag::mfRecent) ? 1 : 0;
    return Count;
  };
  TqxImap4MailBoxView View;
  View.Reset(StoreList({{1, Recent, {}}, {2, Seen, {}}, {3, Recent, {}}}), 1);
  EXPECT_EQ(View.RecentCount(), 2u);
  View.Merge(*StoreList({{1, {}, {}}, {2, {}, {}}, {3, {}, {}}, {4, Recent, {}}, {5, Seen, {}}}), 2);
  EXPECT_EQ(View.RecentCount(), 2u);
  View.AddArrivals();
  EXPECT_EQ(View.RecentCount(), 3u);
  EXPECT_EQ(View.RecentCount(), Counted(View));
  View.Merge(*StoreList({{2, {}, {}}, {4, {}, {}}, {5, {}, {}}}), 3);
  View.TakeExpunged();
  EXPECT_EQ(View.RecentCount(), 1u);
  EXPECT_EQ(View.RecentCount(), Counted(View));
  View.Clear();
  EXPECT_EQ(View.RecentCount(), 0u);
}

}  // namespace
}  // namespace qx::test

namespace qx::test {
namespace {

std::unique_ptr<TqxImap4MessageChanges> Delta(const std::vector<TStored>& AChanged, std::vector<uint32_t> AExpunged,
                                              uint64_t AVersion) {
  auto Changes = std::make_unique<TqxImap4MessageChanges>();
  Changes->Known = true;
  Changes->Version = AVersion;
  for (const TStored& M : AChanged) {
    TqxImap4MessageItem& Item = Changes->Changed.Add(std::make_unique<TqxImap4MessageItem>("MAIL" + std::to_string(M.UID)));
    Item.UID = M.UID;
    Item.Flags = M.Flags;
    Item.Keywords = M.Keywords;
  }
  Changes->Expunged = std::move(AExpunged);
  return Changes;
}

// What the client would be told after a refresh, in the order the server
// tells it.
struct TTold {
  std::vector<uint32_t> Expunges;
  std::vector<uint32_t> Arrivals;
  std::vector<std::pair<uint32_t, TqxMailMessageFlags>> FlagChanges;  // UID, flags
  std::vector<uint32_t> Left;
  bool operator==(const TTold&) const = default;
};

TTold Told(TqxImap4MailBoxView& AView) {
  TTold Result;
  Result.Expunges = AView.TakeExpunged();
  for (const auto& Arrival : AView.Arrivals()) Result.Arrivals.push_back(Arrival->UID);
  AView.AddArrivals();
  for (const TqxImap4MessageItem* Message : AView.TakeFlagChanges())
    Result.FlagChanges.emplace_back(Message->UID, Message->Flags);
  Result.Left = UidsOf(AView);
  return Result;
}

// The changes a store reports tell the session exactly what a fresh
// listing would have told it, whatever mix of them came.
TEST(MailBoxView, ApplyChanges_TellsWhatAListingWould) {
  const std::vector<TStored> Before = {{1, Recent, {}}, {2, {}, {}}, {3, {}, {}}, {5, {}, {}}};
  const struct {
    const char* Name;
    std::vector<TStored> Changed;
    std::vector<uint32_t> Expunged;
  } Cases[] = {
      {"nothing", {}, {}},
      {"flags", {{2, Seen, {"$Junk"}}}, {}},
      {"the session's own \\Recent stays", {{1, Seen, {}}}, {}},
      {"expunges", {}, {2, 5}},
      {"arrivals out of order", {{9, Recent, {}}, {7, {}, {}}}, {}},
      {"an arrival that went again", {{7, {}, {}}}, {7}},
      {"a UID never known goes", {}, {4}},
      {"everything", {{3, Seen, {}}, {6, {}, {}}}, {1, 5}},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    std::vector<TStored> After;
    for (const TStored& M : Before)
      if (std::find(Case.Expunged.begin(), Case.Expunged.end(), M.UID) == Case.Expunged.end()) After.push_back(M);
    for (const TStored& M : Case.Changed) {
      if (std::find(Case.Expunged.begin(), Case.Expunged.end(), M.UID) != Case.Expunged.end()) continue;
      const auto Known = std::find_if(After.begin(), After.end(), [&](const TStored& A) { return A.UID == M.UID; });
      if (Known != After.end())
        *Known = M;
      else
        After.push_back(M);
    }
    std::sort(After.begin(), After.end(), [](const TStored& A, const TStored& B) { return A.UID < B.UID; });

    TqxImap4MailBoxView Listed, Changed;
    Listed.Reset(StoreList(Before), 1);
    Changed.Reset(StoreList(Before), 1);
    Listed.Merge(*StoreList(After), 2);
    Changed.ApplyChanges(*Delta(Case.Changed, Case.Expunged, 2));
    EXPECT_EQ(Changed.Version(), 2u);
    EXPECT_EQ(Changed.HighestUID(), Listed.HighestUID());
    EXPECT_EQ(Told(Changed), Told(Listed));
    EXPECT_EQ(Changed.TakeNewKeywords(), Listed.TakeNewKeywords());
  }
}

// Flag changes are found by UID, not by a walk: they still go out in
// sequence order, whatever order the store named them in, and a message
// expunged meanwhile is left out.
TEST(MailBoxView, TakeFlagChanges_InSequenceOrder_ExpungedLeftOut) {
  TqxImap4MailBoxView View;
  View.Reset(StoreList({{1, {}, {}}, {2, {}, {}}, {3, {}, {}}, {4, {}, {}}, {5, {}, {}}}), 1);
  View.ApplyChanges(*Delta({{5, Seen, {}}, {2, Seen, {}}, {3, Seen, {}}}, {}, 2));
  View.ApplyChanges(*Delta({}, {3}, 3));
  std::vector<std::pair<uint32_t, uint32_t>> Told;  // sequence number, UID
  for (const TqxImap4MessageItem* Message : View.TakeFlagChanges())
    Told.emplace_back(Message->SequenceNumber, Message->UID);
  EXPECT_EQ(Told, (std::vector<std::pair<uint32_t, uint32_t>>{{2, 2}, {5, 5}}));
  EXPECT_TRUE(View.TakeFlagChanges().empty());
}

// A store may answer from a version a little before the one the view was
// listed at (the version is read before the listing): changes the view
// holds already, or an answer applied twice, tell the client nothing new.
TEST(MailBoxView, ApplyChanges_TwiceOrOverlappingTheListing_TellsNothingTwice) {
  TqxImap4MailBoxView View;
  View.Reset(StoreList({{1, {}, {}}, {2, Seen, {}}, {4, {}, {}}}), 1);
  const auto Overlap = Delta({{2, Seen, {}}, {4, {}, {}}, {6, {}, {}}}, {3, 1}, 2);
  View.ApplyChanges(*Overlap);
  View.ApplyChanges(*Overlap);
  const TTold First = Told(View);
  EXPECT_EQ(First.Expunges, (std::vector<uint32_t>{1}));
  EXPECT_EQ(First.Arrivals, (std::vector<uint32_t>{6}));
  EXPECT_TRUE(First.FlagChanges.empty());
  EXPECT_EQ(First.Left, (std::vector<uint32_t>{2, 4, 6}));
  // Reported once; the same answer again finds nothing to say.
  View.ApplyChanges(*Overlap);
  EXPECT_EQ(Told(View), (TTold{{}, {}, {}, {2, 4, 6}}));
}

// An arrival not yet announced takes later flag changes, and one that the
// session expunged itself (MarkExpunged) is not reported twice.
TEST(MailBoxView, ApplyChanges_UpdatesHeldArrivalsAndKnowsOwnExpunges) {
  TqxImap4MailBoxView View;
  View.Reset(StoreList({{1, {}, {}}, {2, {}, {}}}), 1);
  View.ApplyChanges(*Delta({{3, Recent, {}}}, {}, 2));
  View.MarkExpunged(View.Messages().Items(0));
  View.ApplyChanges(*Delta({{3, Recent | Seen, {}}}, {1}, 3));
  ASSERT_EQ(View.Arrivals().size(), 1u);
  EXPECT_EQ(View.Arrivals().front()->Flags, Recent | Seen);
  EXPECT_EQ(Told(View), (TTold{{1}, {3}, {}, {2, 3}}));
}

}  // namespace
}  // namespace qx::test
