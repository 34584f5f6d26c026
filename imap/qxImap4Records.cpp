#include "imap/qxImap4Records.h"

#include <algorithm>
#include <cassert>
#include <stdexcept>
#include <utility>

#include "imap/qxImap4MessageSet.h"

namespace qx {

TqxImap4MailBoxItem& TqxImap4MailBoxList::Add() {
  FItems.push_back(std::make_unique<TqxImap4MailBoxItem>());
  return *FItems.back();
}

TqxImap4MailBoxItem& TqxImap4MailBoxList::Items(int AIndex) const {
  if (AIndex < 0 || AIndex >= Count()) throw std::out_of_range("mailbox list index out of range");
  return *FItems[size_t(AIndex)];
}

TqxImap4MessageList::~TqxImap4MessageList() { Clear(); }

namespace {

// The position Add inserts at: walking back from the end, past UID-less
// items and items whose UID is not smaller.
size_t InsertPosition(const std::vector<TqxImap4MessageItem*>& AItems, const TqxImap4MessageItem& AItem) {
  size_t P = AItems.size();
  if (!AItem.HasUID()) return P;
  while (P > 0) {
    const TqxImap4MessageItem& Before = *AItems[P - 1];
    if (Before.HasUID() && Before.UID < AItem.UID) break;
    --P;
  }
  return P;
}

}  // namespace

TqxImap4MessageItem& TqxImap4MessageList::Add(std::unique_ptr<TqxImap4MessageItem> AItem) {
  if (!AItem) throw std::invalid_argument("no message item to add");
  if (!FOwnsItems) throw std::invalid_argument("a non-owning message list cannot take an item");
  FItems.insert(FItems.begin() + ptrdiff_t(InsertPosition(FItems, *AItem)), AItem.get());
  return *AItem.release();
}

void TqxImap4MessageList::Add(TqxImap4MessageItem* AItem) {
  if (AItem == nullptr) throw std::invalid_argument("no message item to add");
  if (FOwnsItems) throw std::invalid_argument("an owning message list takes items only as unique_ptr");
  FItems.insert(FItems.begin() + ptrdiff_t(InsertPosition(FItems, *AItem)), AItem);
}

void TqxImap4MessageList::Clear() {
  if (FOwnsItems)
    for (TqxImap4MessageItem* Item : FItems) delete Item;
  FItems.clear();
}

void TqxImap4MessageList::Delete(int AIndex) {
  if (AIndex < 0 || AIndex >= Count()) throw std::out_of_range("message list index out of range");
  TqxImap4MessageItem* Item = FItems[size_t(AIndex)];
  FItems.erase(FItems.begin() + AIndex);
  if (FOwnsItems) delete Item;
}

void TqxImap4MessageList::Delete(const std::vector<int>& APositions) {
  for (size_t N = 0; N < APositions.size(); ++N)
    if (APositions[N] < 0 || APositions[N] >= Count() || (N > 0 && APositions[N] <= APositions[N - 1]))
      throw std::out_of_range("message list positions out of range or order");
  if (APositions.empty()) return;
  size_t Write = size_t(APositions.front()), Next = 0;
  for (size_t Read = Write; Read < FItems.size(); ++Read) {
    if (Next < APositions.size() && Read == size_t(APositions[Next])) {
      if (FOwnsItems) delete FItems[Read];
      ++Next;
      continue;
    }
    FItems[Write++] = FItems[Read];
  }
  FItems.resize(Write);
}

TqxImap4MessageItem& TqxImap4MessageList::Items(int AIndex) const {
  if (AIndex < 0 || AIndex >= Count()) throw std::out_of_range("message list index out of range");
  return *FItems[size_t(AIndex)];
}

TqxImap4MessageItem* TqxImap4MessageList::FindByName(std::string_view AName) const {
  for (TqxImap4MessageItem* Item : FItems)
    if (Item->Name == AName) return Item;
  return nullptr;
}

void TqxImap4MessageList::Renumber() {
  if (!FItems.empty() && FItems.front()->SequenceNumber > 0) return;
  uint32_t Number = 0;
  for (TqxImap4MessageItem* Item : FItems) Item->SequenceNumber = ++Number;
}

std::unique_ptr<TqxImap4MessageList> TqxImap4MessageList::AddAll(const std::vector<TqxImap4MessageItem*>& AItems) {
  // Add puts each item in front of those with an equal UID, so of equal
  // UIDs the one added last stands first: reversing, then a stable sort.
  auto Result = std::make_unique<TqxImap4MessageList>(false);
  // Selections from a session's view come in rising UIDs already: nothing
  // to reorder, and no sort of the whole mailbox for FETCH 1:*.
  if (std::adjacent_find(AItems.begin(), AItems.end(), [](const TqxImap4MessageItem* A, const TqxImap4MessageItem* B) {
        return !A->HasUID() || !B->HasUID() || A->UID >= B->UID;
      }) == AItems.end() &&
      (AItems.empty() || AItems.front()->HasUID())) {
    Result->FItems = AItems;
    return Result;
  }
  std::vector<TqxImap4MessageItem*> WithUID, WithoutUID;
  for (TqxImap4MessageItem* Item : AItems) (Item->HasUID() ? WithUID : WithoutUID).push_back(Item);
  std::reverse(WithUID.begin(), WithUID.end());
  std::stable_sort(WithUID.begin(), WithUID.end(),
                   [](const TqxImap4MessageItem* A, const TqxImap4MessageItem* B) { return A->UID < B->UID; });
  Result->FItems = std::move(WithUID);
  Result->FItems.insert(Result->FItems.end(), WithoutUID.begin(), WithoutUID.end());
  return Result;
}

std::unique_ptr<TqxImap4MessageList> TqxImap4MessageList::Clone() const { return AddAll(FItems); }

std::unique_ptr<TqxImap4MessageList> TqxImap4MessageList::SelectByFlag(TqxMailMessageFlag AFlag) {
  Renumber();
  std::vector<TqxImap4MessageItem*> Selected;
  for (TqxImap4MessageItem* Item : FItems)
    if (Item->Flags.Contains(AFlag)) Selected.push_back(Item);
  return AddAll(Selected);
}

std::unique_ptr<TqxImap4MessageList> TqxImap4MessageList::SelectBySet(std::string_view ASet, bool AUseUID) {
  Renumber();
  assert(!FKeptInUIDOrder || (std::all_of(FItems.begin(), FItems.end(),
                                          [](const TqxImap4MessageItem* Item) { return Item->HasUID(); }) &&
                              std::is_sorted(FItems.begin(), FItems.end(), [](const auto* A, const auto* B) {
                                return A->UID < B->UID;
                              })));
  const size_t CandidateCount =
      FKeptInUIDOrder ? FItems.size()
                      : size_t(std::find_if(FItems.begin(), FItems.end(),
                                            [](const TqxImap4MessageItem* Item) { return !Item->HasUID(); }) -
                               FItems.begin());
  std::vector<TqxImap4MessageItem*> Selected;
  if (CandidateCount == 0) return AddAll(Selected);

  // Candidates by UID, equal UIDs in list order, so that a UID range is two
  // binary searches however wide it is, even over a list in store order.
  // A list kept in UID order is searched as it is.
  std::vector<std::pair<uint32_t, size_t>> ByUID;
  if (AUseUID && !FKeptInUIDOrder) {
    ByUID.reserve(CandidateCount);
    for (size_t I = 0; I < CandidateCount; ++I) ByUID.emplace_back(FItems[I]->UID, I);
    // A session's view is in UID order already.
    if (!std::is_sorted(ByUID.begin(), ByUID.end())) std::sort(ByUID.begin(), ByUID.end());
  }
  const uint64_t Last = AUseUID ? FItems[CandidateCount - 1]->UID : CandidateCount;
  const auto Resolve = [Last](const TqxImap4MessageSetValue& AValue) -> uint64_t {
    return AValue.IsLast ? Last : AValue.Number;
  };

  for (const TqxImap4MessageSetElement& Element : ParseMessageSet(ASet)) {
    uint64_t Low = Resolve(Element.First), High = Resolve(Element.Last);
    if (Low > High) std::swap(Low, High);
    if (AUseUID && FKeptInUIDOrder) {
      const auto From = std::lower_bound(FItems.begin(), FItems.end(), Low,
                                         [](const TqxImap4MessageItem* Item, uint64_t AUID) { return Item->UID < AUID; });
      for (auto It = From; It != FItems.end() && (*It)->UID <= High; ++It) Selected.push_back(*It);
    } else if (AUseUID) {
      const auto From = std::lower_bound(ByUID.begin(), ByUID.end(), std::pair<uint32_t, size_t>(uint32_t(Low), 0));
      for (auto It = From; It != ByUID.end() && It->first <= High; ++It) Selected.push_back(FItems[It->second]);
    } else {
      // Positions are 1-based; 0 names nothing.
      Low = std::max<uint64_t>(Low, 1);
      High = std::min<uint64_t>(High, CandidateCount);
      for (uint64_t Position = Low; Position <= High; ++Position) Selected.push_back(FItems[size_t(Position - 1)]);
    }
  }
  return AddAll(Selected);
}

void TqxImap4ServerMailBoxInfo::Clear() {
  TqxImap4MailBoxInfo::Clear();
  UnseenCount = 0;
}

void TqxImap4ServerMailBoxInfo::Assign(const TqxImap4MailBoxInfo& ASource) {
  TqxImap4MailBoxInfo::Assign(ASource);
  if (const auto* Source = dynamic_cast<const TqxImap4ServerMailBoxInfo*>(&ASource)) UnseenCount = Source->UnseenCount;
}

}  // namespace qx
