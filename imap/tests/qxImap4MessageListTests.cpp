/*
 * Checks how a TqxImap4MessageList orders, numbers, deletes, copies and filters its messages. Most
 * tests build a list with MakeList or with MakeStoreOrderList, which leaves the messages in the
 * order given, act on it and compare the names, UIDs or sequence numbers that remain. Owning lists
 * hold the messages themselves, while clones and selections only refer to them, so several tests
 * look at the source list again after changing the derived one.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "imap/qxImap4Records.h"
#include "qxImap4TestSupport.h"

namespace qx::test {
namespace {

// Names rather than UIDs are compared, because two messages with the same UID can only be told
// apart by name.
std::vector<std::string> NamesOf(const TqxImap4MessageList& AList) {
  std::vector<std::string> Result;
  for (int I = 0; I < AList.Count(); ++I) Result.push_back(AList.Items(I).Name);
  return Result;
}

struct TAddCase {
  const char* Name;
  std::vector<std::pair<std::string, uint32_t>> Added;
  std::vector<std::string> Expected;
};

// Add places an item by UID while it inserts. In the equal UID case "a" goes in, "b" with the same
// 5 goes in front of it, and "c" with 4 goes in front of both. NoUID sorts behind even NoUID - 1,
// and UID-less items keep the order they came in.
TEST(MessageListAdd, KeepsUIDOrderWithUIDLessItemsLast) {
  const TAddCase Cases[] = {
      {"mixed", {{"u5", 5}, {"none", NoUID}, {"u3", 3}, {"u9", 9}}, {"u3", "u5", "u9", "none"}},
      {"UID-less keep their order", {{"n1", NoUID}, {"u5", 5}, {"n2", NoUID}, {"u3", 3}}, {"u3", "u5", "n1", "n2"}},
      {"equal UID goes in front", {{"a", 5}, {"b", 5}, {"c", 4}}, {"c", "b", "a"}},
      {"UID 0 is a UID", {{"u1", 1}, {"none", NoUID}, {"u0", 0}}, {"u0", "u1", "none"}},
      {"descending", {{"u3", 3}, {"u2", 2}, {"u1", 1}}, {"u1", "u2", "u3"}},
      {"largest UID", {{"max", NoUID - 1}, {"u1", 1}}, {"u1", "max"}},
  };
  for (const TAddCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TqxImap4MessageList Ordered(true);
    for (const auto& [Name, UID] : Case.Added) {
      auto Item = std::make_unique<TqxImap4MessageItem>(Name);
      Item->UID = UID;
      // The UID has to be set before this call, since Add picks the place from it.
      Ordered.Add(std::move(Item));
    }
    EXPECT_EQ(NamesOf(Ordered), Case.Expected);
  }
}

// An owning list takes only a unique_ptr and a referring list only a plain pointer. A null of the
// right kind is refused as well.
TEST(MessageListAdd, WrongKindOfItemForTheList_Throws) {
  TqxImap4MessageList Owning(true);
  TqxImap4MessageList Referring(false);
  TqxImap4MessageItem Item;
  EXPECT_THROW(Owning.Add(&Item), std::invalid_argument);
  EXPECT_THROW(Referring.Add(std::make_unique<TqxImap4MessageItem>()), std::invalid_argument);
  EXPECT_THROW(Owning.Add(std::unique_ptr<TqxImap4MessageItem>()), std::invalid_argument);
  EXPECT_THROW(Referring.Add(static_cast<TqxImap4MessageItem*>(nullptr)), std::invalid_argument);
  EXPECT_EQ(Owning.Count() + Referring.Count(), 0);
}

TEST(MessageList, DeleteAndFindByName) {
  auto List = MakeList({1, 2, 3});
  List->Delete(1);
  EXPECT_EQ(UIDsOf(*List), (std::vector<uint32_t>{1, 3}));
  // Two messages are left, so position 2 is now one past the end.
  EXPECT_THROW(List->Delete(2), std::out_of_range);
  EXPECT_THROW(List->Delete(-1), std::out_of_range);
  EXPECT_THROW(List->Items(2), std::out_of_range);
  EXPECT_EQ(List->FindByName("m3"), &List->Items(1));
  EXPECT_EQ(List->FindByName("M3"), nullptr);
  EXPECT_EQ(List->FindByName("m2"), nullptr);
  List->Clear();
  EXPECT_EQ(List->Count(), 0);
}

// Positions count places in the list as it was before the call. {1, 3} removes UIDs 2 and 4;
// deleting 1 and then 3 one at a time would take UIDs 2 and 5, because the rest move up.
TEST(MessageList, DeleteOfSeveralPositions_RemovesExactlyThoseInOnePass) {
  const struct {
    const char* Name;
    std::vector<int> Positions;
    std::vector<uint32_t> Left;
  } Cases[] = {
      {"none", {}, {1, 2, 3, 4, 5}},
      {"first", {0}, {2, 3, 4, 5}},
      {"two apart", {1, 3}, {1, 3, 5}},
      {"last", {4}, {1, 2, 3, 4}},
      {"all", {0, 1, 2, 3, 4}, {}},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    auto List = MakeList({1, 2, 3, 4, 5});
    List->Delete(Case.Positions);
    EXPECT_EQ(UIDsOf(*List), Case.Left);
  }
  // Out of range or out of order: nothing goes.
  for (const std::vector<int>& Bad : {std::vector<int>{5}, {-1}, {3, 1}, {2, 2}}) {
    auto List = MakeList({1, 2, 3, 4, 5});
    // Positions must rise strictly, so a repeated one such as {2, 2} is refused too. The count
    // shows that a valid first position was not deleted before the throw.
    EXPECT_THROW(List->Delete(Bad), std::out_of_range);
    EXPECT_EQ(List->Count(), 5);
  }
  // A non-owning list leaves the items to their owner.
  auto Owner = MakeList({1, 2, 3});
  auto View = Owner->Clone();
  View->Delete(std::vector<int>{0, 2});
  EXPECT_EQ(UIDsOf(*View), std::vector<uint32_t>{2});
  EXPECT_EQ(UIDsOf(*Owner), (std::vector<uint32_t>{1, 2, 3}));
}

// Only the first item decides: 0 there means unnumbered and the whole list is numbered from 1,
// stale numbers included. With 4 in front, even the 0 in the middle stays.
TEST(MessageListRenumber, NumbersOnlyAListWhoseFirstItemIsUnnumbered) {
  struct TCase {
    const char* Name;
    std::vector<uint32_t> Before;
    std::vector<uint32_t> After;
  } Cases[] = {
      {"unnumbered", {0, 0, 0}, {1, 2, 3}},
      {"first unnumbered, rest stale", {0, 9, 9}, {1, 2, 3}},
      {"first numbered 4", {4, 0, 7}, {4, 0, 7}},
      {"already in order", {1, 2, 3}, {1, 2, 3}},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    auto List = MakeList({10, 11, 12});
    for (int I = 0; I < List->Count(); ++I) List->Items(I).SequenceNumber = Case.Before[size_t(I)];
    List->Renumber();
    EXPECT_EQ(SequenceNumbersOf(*List), Case.After);
  }
  TqxImap4MessageList Empty(true);
  Empty.Renumber();
  EXPECT_EQ(Empty.Count(), 0);
}

// A numbered list keeps its numbers, and selection by position still counts places.
TEST(MessageListRenumber, SelectionOnANumberedListKeepsTheNumbers) {
  auto List = MakeList({10, 11, 12});
  for (int I = 0; I < List->Count(); ++I) List->Items(I).SequenceNumber = uint32_t(4 + I);
  // "1" means the first place, although the message there carries number 4.
  auto Selection = List->SelectBySet("1", false);
  EXPECT_EQ(UIDsOf(*Selection), std::vector<uint32_t>{10});
  EXPECT_EQ(SequenceNumbersOf(*List), (std::vector<uint32_t>{4, 5, 6}));
}

TEST(MessageListClone, IsAnIndependentNonOwningListInUIDOrder) {
  auto List = MakeStoreOrderList({10, 5, NoUID, 7});
  auto Clone = List->Clone();
  EXPECT_FALSE(Clone->OwnsItems());
  EXPECT_EQ(UIDsOf(*Clone), (std::vector<uint32_t>{5, 7, 10, NoUID}));
  EXPECT_EQ(UIDsOf(*List), (std::vector<uint32_t>{10, 5, NoUID, 7}));

  // This drops only the clone's reference to m5, which the original must still find below.
  Clone->Delete(0);
  TqxImap4MessageItem Extra("extra");
  Clone->Add(&Extra);
  EXPECT_EQ(List->Count(), 4);
  EXPECT_EQ(List->FindByName("extra"), nullptr);
  EXPECT_NE(List->FindByName("m5"), nullptr);

  // The items are shared, so a change made through the clone is the original's.
  Clone->Items(0).Flags.Include(TqxMailMessageFlag::mfFlagged);
  // The clone's first item is m7 by now: m5 was deleted from it, and the extra item has no UID and
  // so went last.
  EXPECT_TRUE(List->FindByName("m7")->Flags.Contains(TqxMailMessageFlag::mfFlagged));

  // Destroying a non-owning list must leave the messages alive, so one is read through the owner
  // afterwards.
  Clone.reset();
  EXPECT_EQ(List->Items(0).Name, "m10");
}

TEST(MessageListSelectByFlag, ReturnsTheFlaggedItemsInAddOrderAndNumbersTheList) {
  auto List = MakeStoreOrderList({9, 4, NoUID, 6, 2});
  for (const char* Name : {"m9", "m-", "m2"}) List->FindByName(Name)->Flags.Include(TqxMailMessageFlag::mfDeleted);
  List->FindByName("m4")->Flags.Include(TqxMailMessageFlag::mfSeen);

  auto Deleted = List->SelectByFlag(TqxMailMessageFlag::mfDeleted);
  EXPECT_FALSE(Deleted->OwnsItems());
  EXPECT_EQ(UIDsOf(*Deleted), (std::vector<uint32_t>{2, 9, NoUID}));
  // The numbers follow the places in the source list, not those in the selection: UID 9 is number
  // 1 although it comes second among the deleted ones.
  EXPECT_EQ(SequenceNumbersOf(*List), (std::vector<uint32_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(List->SelectByFlag(TqxMailMessageFlag::mfRecent)->Count(), 0);
}

}  // namespace
}  // namespace qx::test
