/*
 * Checks which messages a set such as "2:4,9:*" selects from a list, by sequence number or by UID,
 * and which sets count as well formed. One table of sets runs twice, over a plain list that is
 * walked and over one marked as kept in UID order that is searched, and both must give the same
 * answers. The remaining tests cover empty lists, messages without a UID, lists out of UID order
 * and repeated messages. Selection is lenient and gives malformed sets a defined result, whereas
 * IsValidMessageSet refuses them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "imap/qxImap4MessageSet.h"
#include "imap/qxImap4Records.h"
#include "qxImap4TestSupport.h"

namespace qx::test {
namespace {

struct TSetCase {
  const char* Set;
  bool UseUID;
  // Sequence numbers of the selection in sequence mode, UIDs in UID mode.
  std::vector<uint32_t> Expected;
};

// Both describe the same ten messages: the one at position N has UID N + 2, so a mix-up of the two
// modes shows in the result.
const std::vector<uint32_t> AllPositions = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
const std::vector<uint32_t> AllUIDs = {3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// Ten messages holding UIDs 3 to 12.
const TSetCase TenMessageCases[] = {
    {"2:4", false, {2, 3, 4}},
    {"*", false, {10}},
    {"5:*", true, {5, 6, 7, 8, 9, 10, 11, 12}},
    {"13:*", true, {12}},
    {"1:4", true, {3, 4}},
    {"20", true, {}},
    {"1,1", false, {1, 1}},
    {"0", false, {}},
    {"0:2", false, {1, 2}},
    {"5:2", false, {2, 3, 4, 5}},
    {"12:5", true, {5, 6, 7, 8, 9, 10, 11, 12}},
    {"1:*", false, AllPositions},
    {"11", false, {}},
    {"3", true, {3}},
    {"2", true, {}},
    {"*", true, {12}},
    {"*:*", false, {10}},
    {"*:*", true, {12}},
    {"*:9", false, {9, 10}},
    {"4,2", false, {2, 4}},
    {"2:3,3", false, {2, 3, 3}},
    {"9:*,1", false, {1, 9, 10}},
    {"1:2:9", false, {1, 2}},
    // Hostile sets: each has one defined answer and costs nothing per number of a range.
    {"1:", false, {1}},
    {"1:", true, {}},
    {":3", false, {1, 2, 3}},
    {"4294967295", false, {}},
    {"4294967295", true, {}},
    {"4294967296", false, {}},
    {"4294967296", true, {}},
    {"4294967296:2", false, {1, 2}},
    {"99999999999999999999999999", false, {}},
    {"1:4294967295", false, AllPositions},
    {"1:4294967295", true, AllUIDs},
    {"4294967295:1", true, AllUIDs},
    {"-1", false, {}},
    {"-1:2", false, {1, 2}},
    {"+2", false, {}},
    {",", false, {}},
    {"1,,2", false, {1, 2}},
    {"", false, {}},
    {"", true, {}},
    {" 1", false, {}},
    {"1 ", false, {}},
    {"1, 2", false, {1}},
    {"abc", false, {}},
    {"*x", true, {}},
};

// A range may run either way, and "*" stands for the last message. By UID "13:*" is therefore
// 13:12 and selects UID 12. A message named twice is selected twice, as "1,1" shows, and in
// "1:2:9" what follows the second number is ignored.
TEST(SelectBySet, TenMessagesWithUIDs3To12_SelectsWhatTheSetNames) {
  for (const TSetCase& Case : TenMessageCases) {
    SCOPED_TRACE(std::string("set \"") + Case.Set + (Case.UseUID ? "\" by UID" : "\" by sequence number"));
    auto List = MakeList({3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    auto Selection = List->SelectBySet(Case.Set, Case.UseUID);
    EXPECT_FALSE(Selection->OwnsItems());
    EXPECT_EQ(Case.UseUID ? UIDsOf(*Selection) : SequenceNumbersOf(*Selection), Case.Expected);
  }
}

// A session's view promises UID order and finds what a set names by binary
// search: every set selects what the walk over the list selects.
TEST(SelectBySet, ListKeptInUIDOrder_SelectsWhatTheWalkSelects) {
  for (const TSetCase& Case : TenMessageCases) {
    SCOPED_TRACE(std::string("set \"") + Case.Set + (Case.UseUID ? "\" by UID" : "\" by sequence number"));
    auto List = MakeList({3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    // The list takes this promise from its caller. It holds here because the UIDs are given in
    // ascending order.
    List->SetKeptInUIDOrder(true);
    auto Selection = List->SelectBySet(Case.Set, Case.UseUID);
    EXPECT_EQ(Case.UseUID ? UIDsOf(*Selection) : SequenceNumbersOf(*Selection), Case.Expected);
  }
  // Gaps between the UIDs, and equal UIDs.
  for (const char* Set : {"3:9", "10:39,1", "41:*", "5:4", "5", "*:2", "1:4294967295"}) {
    SCOPED_TRACE(Set);
    // Two separate lists with equal content, so that only the way of searching differs. "10:39,1"
    // falls wholly into gaps and selects nothing, while "41:*" becomes 40:41 and finds UID 40.
    auto Walked = MakeList({2, 5, 5, 9, 40});
    auto Kept = MakeList({2, 5, 5, 9, 40});
    Kept->SetKeptInUIDOrder(true);
    const auto FromWalk = Walked->SelectBySet(Set, true);
    const auto FromSearch = Kept->SelectBySet(Set, true);
    EXPECT_EQ(UIDsOf(*FromSearch), UIDsOf(*FromWalk));
    EXPECT_EQ(SequenceNumbersOf(*FromSearch), SequenceNumbersOf(*FromWalk));
  }
  // Comparing the two ways would not notice if both were wrong alike, so one result is pinned by
  // value.
  EXPECT_EQ(UIDsOf(*MakeList({2, 5, 5, 9, 40})->SelectBySet("3:9", true)), (std::vector<uint32_t>{5, 5, 9}));
}

// Without a last message "*" has nothing to stand for, and even the widest range must come back
// empty.
TEST(SelectBySet, EmptyMailbox_SelectsNothing) {
  for (const char* Set : {"*", "1:*", "*:*", "1", "0:4294967295"}) {
    for (bool UseUID : {false, true}) {
      SCOPED_TRACE(std::string(Set) + (UseUID ? " by UID" : " by sequence number"));
      TqxImap4MessageList List(true);
      EXPECT_EQ(List.SelectBySet(Set, UseUID)->Count(), 0);
    }
  }
}

TEST(SelectBySet, UnnumberedList_IsNumberedFirst) {
  auto List = MakeList({7, 8, 9});
  List->SelectBySet("2", false);
  // The whole list gets numbers, not just the message selected.
  EXPECT_EQ(SequenceNumbersOf(*List), (std::vector<uint32_t>{1, 2, 3}));
}

// The candidates end at the first message without a UID, here after UIDs 3 and 4. "*" therefore
// means 4 and not 7, and positions 3 and 4 select nothing although the list has four items.
TEST(SelectBySet, ItemsAfterTheFirstUIDLessOneAreNeverCandidates) {
  auto List = MakeStoreOrderList({3, 4, NoUID, 7});
  EXPECT_EQ(UIDsOf(*List->SelectBySet("1:*", false)), (std::vector<uint32_t>{3, 4}));
  EXPECT_EQ(UIDsOf(*List->SelectBySet("3:4", false)), std::vector<uint32_t>{});
  EXPECT_EQ(UIDsOf(*List->SelectBySet("*", true)), std::vector<uint32_t>{4});
  EXPECT_EQ(UIDsOf(*List->SelectBySet("7", true)), std::vector<uint32_t>{});
  EXPECT_EQ(UIDsOf(*List->SelectBySet("1:4294967295", true)), (std::vector<uint32_t>{3, 4}));
}

// "*" goes by place, not by the highest UID: the last message has UID 7, so "6:*" is 6:7 and
// leaves out UID 10.
TEST(SelectBySet, StoreOrderList_StarIsTheLastCandidateAndTheResultIsInUIDOrder) {
  auto List = MakeStoreOrderList({10, 5, 7});
  EXPECT_EQ(UIDsOf(*List->SelectBySet("*", false)), std::vector<uint32_t>{7});
  EXPECT_EQ(UIDsOf(*List->SelectBySet("*", true)), std::vector<uint32_t>{7});
  EXPECT_EQ(UIDsOf(*List->SelectBySet("1:*", false)), (std::vector<uint32_t>{5, 7, 10}));
  EXPECT_EQ(UIDsOf(*List->SelectBySet("5:7", true)), (std::vector<uint32_t>{5, 7}));
  EXPECT_EQ(UIDsOf(*List->SelectBySet("6:*", true)), std::vector<uint32_t>{7});
  EXPECT_EQ(UIDsOf(*List->SelectBySet("10,5", true)), (std::vector<uint32_t>{5, 10}));
}

// Selected items go through Add one by one, and Add puts an item in front
// of one with the same UID; the selection must keep that order.
TEST(SelectBySet, EqualUIDs_LaterAddedStandsFirst) {
  for (bool UseUID : {false, true}) {
    SCOPED_TRACE(UseUID ? "by UID" : "by sequence number");
    auto List = MakeStoreOrderList({5, 5, 6});
    TqxImap4MessageItem& A = List->Items(0);
    TqxImap4MessageItem& B = List->Items(1);
    TqxImap4MessageItem& C = List->Items(2);
    TqxImap4MessageList ByAdd(false);
    // Both sets name the messages in this order. Adding them gives A, then B A, B A C, A B A C and
    // finally B A B A C. The items are compared by identity, since A and B have the same UID.
    for (TqxImap4MessageItem* Item : {&A, &B, &C, &A, &B}) ByAdd.Add(Item);
    EXPECT_EQ(ItemsOf(*List->SelectBySet(UseUID ? "5:6,5" : "1:3,1:2", UseUID)), ItemsOf(ByAdd));
  }
}

TEST(SelectBySet, SelectionRefersToTheListsItems) {
  auto List = MakeList({3, 4});
  auto Selection = List->SelectBySet("2", false);
  Selection->Items(0).Flags.Include(TqxMailMessageFlag::mfSeen);
  EXPECT_TRUE(List->Items(1).Flags.Contains(TqxMailMessageFlag::mfSeen));
}

TEST(IsValidMessageSet, AcceptsTheSequenceSetSyntaxOnly) {
  for (const char* Set : {"1", "*", "1:*", "*:*", "*:1", "2:4,7,9:*", "5:2", "4294967295", "1:4294967295", "10,1"}) {
    SCOPED_TRACE(Set);
    EXPECT_TRUE(IsValidMessageSet(Set));
  }
  // Several of these still select something through SelectBySet, for example "0:2" takes messages
  // 1 and 2 and "1:" takes message 1. Code that has to refuse a malformed set must ask
  // IsValidMessageSet first.
  for (const char* Set : {"", ",", "1,", ",1", "1,,2", "1:", ":1", ":", "0", "0:2", "01", "4294967296",
                          "99999999999999999999", "-1", "+1", " 1", "1 ", "1, 2", "1:2:3", "a", "**", "1:*:*"}) {
    SCOPED_TRACE(Set);
    EXPECT_FALSE(IsValidMessageSet(Set));
  }
}

}  // namespace
}  // namespace qx::test
