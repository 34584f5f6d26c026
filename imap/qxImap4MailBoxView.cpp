/*
 * Keeps the selected mailbox as the client knows it, together with changes it has not yet been
 * told. Merge, from a full listing, and ApplyChanges, from a list of differences, update flags in
 * place but only note expunges and arrivals, so sequence numbers hold still. TakeExpunged and
 * AddArrivals later change the message list and its numbering, while TakeFlagChanges and
 * TakeNewKeywords hand over what else is to be reported. Lookups by UID are binary searches and
 * rely on the list being in ascending UID order.
 */
#include "imap/qxImap4MailBoxView.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace qx {

namespace {

constexpr TqxMailMessageFlags cRecent{TqxMailMessageFlag::mfRecent};

// Order does not matter: equal sizes and every keyword of A found in B are enough, provided that
// neither list holds a keyword twice.
bool SameKeywords(const TqxKeywordList& A, const TqxKeywordList& B) {
  if (A.size() != B.size()) return false;
  return std::all_of(A.begin(), A.end(), [&B](const std::string& K) { return HasKeyword(B, K); });
}

// Flags and keywords as the store has them, \Recent aside: that one is the
// session's.
bool TakeStoreFlags(TqxImap4MessageItem& AKnown, const TqxImap4MessageItem& AStore) {
  // Known {\Recent, \Seen} and stored {\Flagged} give {\Recent, \Flagged}. A \Recent set only in
  // the store is not taken over.
  const TqxMailMessageFlags Flags = (AStore.Flags - cRecent) | (AKnown.Flags & cRecent);
  // Compared before the assignments below, which would otherwise hide the difference.
  const bool Changed = Flags != AKnown.Flags || !SameKeywords(AKnown.Keywords, AStore.Keywords);
  AKnown.Flags = Flags;
  if (Changed) AKnown.Keywords = AStore.Keywords;
  // Name, date and mod-sequence are brought up to date without counting as a change, so a new
  // mod-sequence alone does not cause a flag report.
  AKnown.Name = AStore.Name;
  AKnown.Date = AStore.Date;
  AKnown.ModSeq = AStore.ModSeq;
  return Changed;
}

}  // namespace

void TqxImap4MailBoxView::Reset(std::unique_ptr<TqxImap4MessageList> AMessages, uint64_t AVersion) {
  Clear();
  // Takes ownership of the list. For a null argument the empty list made by Clear stays, so
  // FMessages can be dereferenced either way.
  if (AMessages) FMessages = std::move(AMessages);
  // Only messages with a UID can be addressed, and they come first.
  for (int I = FMessages->Count() - 1; I >= 0 && !FMessages->Items(I).HasUID(); --I) FMessages->Delete(I);
  FVersion = AVersion;
  // The last message has the highest UID in an ordered list. Later updates treat a UID above this
  // mark as an arrival; for an empty mailbox the mark stays 0, so any UID counts as new.
  if (FMessages->Count() > 0) FHighestUID = FMessages->Items(FMessages->Count() - 1).UID;
  // Checked once here; the view keeps it so from now on (arrivals come
  // above the highest UID, removals keep the order).
  bool InOrder = true;
  // Equal neighbours are accepted: 3, 5, 5, 9 is in order, 3, 9, 5 is not. TakeExpunged chooses
  // between binary search and a full scan by this result.
  for (int I = 0; I < FMessages->Count() && InOrder; ++I)
    InOrder = FMessages->Items(I).HasUID() && (I == 0 || FMessages->Items(I - 1).UID <= FMessages->Items(I).UID);
  FMessages->SetKeptInUIDOrder(InOrder);
  for (int I = 0; I < FMessages->Count(); ++I)
    if (FMessages->Items(I).Flags.Contains(TqxMailMessageFlag::mfRecent)) ++FRecentCount;
  Renumber();
  // Forces a scan that fills FKeywords from the initial messages. The result is dropped, so these
  // keywords are not reported as new later.
  FKeywordsMayBeNew = true;
  TakeNewKeywords();
}

// Pending changes go together with the list, since they refer to its messages by UID. Version 0
// makes the next refresh take a full listing instead of asking the store for changes.
void TqxImap4MailBoxView::Clear() {
  FMessages = std::make_unique<TqxImap4MessageList>(true);
  FArrivals.clear();
  FExpunged.clear();
  FFlagsChanged.clear();
  FSearchResult.clear();
  FVersion = 0;
  FHighestUID = 0;
  FRecentCount = 0;
  FKeywords.clear();
  FKeywordsMayBeNew = false;
}

// A sequence number is the position plus one. AFrom lets a caller skip the messages ahead of the
// first removed one, whose numbers are still right.
void TqxImap4MailBoxView::Renumber(int AFrom) {
  for (int I = AFrom; I < FMessages->Count(); ++I) FMessages->Items(I).SequenceNumber = uint32_t(I + 1);
}

void TqxImap4MailBoxView::Merge(const TqxImap4MessageList& AStore, uint64_t AVersion) {
  FVersion = AVersion;
  // Indexes the listing by UID so that each known message is found without a scan. The pointers
  // lead into AStore and are good for this call only, which is why arrivals are copied below.
  std::unordered_map<uint32_t, const TqxImap4MessageItem*> Listed;
  Listed.reserve(size_t(AStore.Count()));
  for (int I = 0; I < AStore.Count(); ++I)
    if (AStore.Items(I).HasUID()) Listed.emplace(AStore.Items(I).UID, &AStore.Items(I));

  for (int I = 0; I < FMessages->Count(); ++I) {
    TqxImap4MessageItem& Known = FMessages->Items(I);
    const auto Found = Listed.find(Known.UID);
    if (Found == Listed.end()) {
      // Only marked: the message keeps its place and number until TakeExpunged, because the client
      // may not be told at this moment.
      FExpunged.insert(Known.UID);
    } else if (!FExpunged.contains(Known.UID) && TakeStoreFlags(Known, *Found->second)) {
      FFlagsChanged.insert(Known.UID);
      FKeywordsMayBeNew |= !Known.Keywords.empty();
    }
  }
  // An arrival that went again before the client heard of it is never
  // mentioned at all.
  std::erase_if(FArrivals, [&](const std::unique_ptr<TqxImap4MessageItem>& A) {
    const auto Found = Listed.find(A->UID);
    if (Found == Listed.end()) return true;
    // The client has not heard of this message, so the store's flags replace the old ones
    // completely, \Recent included, and no flag change is noted.
    A->Flags = Found->second->Flags;
    A->Keywords = Found->second->Keywords;
    A->ModSeq = Found->second->ModSeq;
    return false;
  });
  const uint32_t Highest = HighestUID();
  std::vector<const TqxImap4MessageItem*> New;
  for (const auto& [UID, Item] : Listed)
    if (UID > Highest) New.push_back(Item);
  // The hash map has no order. Sorting keeps arrivals ascending, which the message list needs when
  // they are appended, and puts the highest UID last.
  std::sort(New.begin(), New.end(), [](const auto* A, const auto* B) { return A->UID < B->UID; });
  for (const TqxImap4MessageItem* Item : New) FArrivals.push_back(std::make_unique<TqxImap4MessageItem>(*Item));
  // Raised as soon as an arrival is queued, not when it is announced, so the next update does not
  // queue it again. Removals do not lower it.
  if (!New.empty()) FHighestUID = New.back()->UID;
}

// Returns the first position whose UID is not below AUID, or Count() when there is none. For UIDs
// 3, 5, 9 a search for 5 gives 1, for 6 gives 2 and for 10 gives 3.
int TqxImap4MailBoxView::LowerBound(uint32_t AUID) const {
  int Low = 0, High = FMessages->Count();
  while (Low < High) {
    const int Middle = Low + (High - Low) / 2;
    if (FMessages->Items(Middle).UID < AUID)
      Low = Middle + 1;
    else
      High = Middle;
  }
  return Low;
}

// Searches only messages already in the list; an arrival still held back gives null. The pointer
// refers to the view's own item, not to a copy.
TqxImap4MessageItem* TqxImap4MailBoxView::FindKnown(uint32_t AUID) const {
  const int Position = LowerBound(AUID);
  if (Position < FMessages->Count() && FMessages->Items(Position).UID == AUID) return &FMessages->Items(Position);
  return nullptr;
}

bool TqxImap4MailBoxView::UpdateArrival(const TqxImap4MessageItem& AStore) {
  for (auto& Arrival : FArrivals)
    if (Arrival->UID == AStore.UID) {
      Arrival->Flags = AStore.Flags;
      Arrival->Keywords = AStore.Keywords;
      Arrival->ModSeq = AStore.ModSeq;
      return true;
    }
  return false;
}

// Unlike in Merge, a message that is not mentioned is unchanged, not gone.
void TqxImap4MailBoxView::ApplyChanges(const TqxImap4MessageChanges& AChanges) {
  FVersion = AChanges.Version;
  for (const uint32_t UID : AChanges.Expunged) {
    // A UID the client never knew needs no expunge report. If it is an arrival still held back,
    // the next statement drops it silently.
    if (FindKnown(UID) != nullptr) FExpunged.insert(UID);
    std::erase_if(FArrivals, [UID](const std::unique_ptr<TqxImap4MessageItem>& A) { return A->UID == UID; });
  }
  // A message that was both changed and expunged in the interval counts as gone; without this set,
  // a new one would be queued as an arrival although it no longer exists.
  const std::unordered_set<uint32_t> Gone(AChanges.Expunged.begin(), AChanges.Expunged.end());
  std::vector<const TqxImap4MessageItem*> New;
  for (int I = 0; I < AChanges.Changed.Count(); ++I) {
    const TqxImap4MessageItem& Item = AChanges.Changed.Items(I);
    if (!Item.HasUID() || Gone.contains(Item.UID)) continue;
    if (TqxImap4MessageItem* Known = FindKnown(Item.UID)) {
      if (!FExpunged.contains(Item.UID) && TakeStoreFlags(*Known, Item)) {
        FFlagsChanged.insert(Item.UID);
        FKeywordsMayBeNew |= !Known->Keywords.empty();
      }
    } else if (Item.UID > FHighestUID) {
      New.push_back(&Item);
    } else {
      // An arrival held back, or a message already reported gone.
      UpdateArrival(Item);
    }
  }
  std::sort(New.begin(), New.end(), [](const auto* A, const auto* B) { return A->UID < B->UID; });
  // The changes may name a new message more than once: 14, 14, 15 becomes 14, 15. This works only
  // after the sort, since std::unique compares neighbours.
  New.erase(std::unique(New.begin(), New.end(), [](const auto* A, const auto* B) { return A->UID == B->UID; }),
            New.end());
  for (const TqxImap4MessageItem* Item : New) FArrivals.push_back(std::make_unique<TqxImap4MessageItem>(*Item));
  if (!New.empty()) FHighestUID = New.back()->UID;
}

void TqxImap4MailBoxView::MarkExpunged(const TqxImap4MessageItem& AMessage) { FExpunged.insert(AMessage.UID); }

bool TqxImap4MailBoxView::IsExpunged(const TqxImap4MessageItem& AMessage) const {
  return FExpunged.contains(AMessage.UID);
}

// Returns the numbers to report one after another, and appends the matching UIDs to AUids, when
// given, in the same order.
std::vector<uint32_t> TqxImap4MailBoxView::TakeExpunged(std::vector<uint32_t>* AUids) {
  std::vector<uint32_t> Numbers;
  // Asked before every tagged OK: nothing to do must cost nothing.
  if (FExpunged.empty()) return Numbers;
  // Positions in ascending order. In a list kept in UID order each UID is
  // found by binary search: the cost follows what went, not the mailbox.
  std::vector<int> Gone;
  if (FMessages->KeptInUIDOrder()) {
    for (const uint32_t UID : FExpunged)
      for (int I = LowerBound(UID); I < FMessages->Count() && FMessages->Items(I).UID == UID; ++I) Gone.push_back(I);
  } else {
    for (int I = 0; I < FMessages->Count(); ++I)
      if (FExpunged.contains(FMessages->Items(I).UID)) Gone.push_back(I);
  }
  for (size_t N = 0; N < Gone.size(); ++N) {
    const TqxImap4MessageItem& Message = FMessages->Items(Gone[N]);
    // Each number allows for the removals reported before it: if messages 2, 3 and 5 go, the
    // result is 2, 2, 3.
    Numbers.push_back(uint32_t(Gone[N] + 1 - int(N)));
    if (AUids) AUids->push_back(Message.UID);
    if (Message.Flags.Contains(TqxMailMessageFlag::mfRecent)) --FRecentCount;
  }
  // Done after the loop, because the positions in Gone and the items read there belong to the list
  // before removal.
  FMessages->Delete(Gone);
  FExpunged.clear();
  // Messages from the first gap onwards have moved up. Calling front() on an empty vector is
  // undefined, hence the test.
  if (!Gone.empty()) Renumber(Gone.front());
  return Numbers;
}

size_t TqxImap4MailBoxView::AddArrivals() {
  const size_t Added = FArrivals.size();
  for (auto& Arrival : FArrivals) {
    FKeywordsMayBeNew |= !Arrival->Keywords.empty();
    if (Arrival->Flags.Contains(TqxMailMessageFlag::mfRecent)) ++FRecentCount;
    // Taken before Add raises the count: in a list of 7 the arrival becomes number 8. Messages
    // marked as expunged but not yet taken still count, as they do for the client.
    Arrival->SequenceNumber = uint32_t(FMessages->Count() + 1);
    FMessages->Add(std::move(Arrival));
  }
  FArrivals.clear();
  return Added;
}

// The returned pointers refer to items the view owns, so they are to be used before the list
// changes. A message expunged in the meantime is left out, whether it is already removed or only
// marked, and its entry is discarded.
std::vector<TqxImap4MessageItem*> TqxImap4MailBoxView::TakeFlagChanges() {
  std::vector<TqxImap4MessageItem*> Changed;
  if (FFlagsChanged.empty()) return Changed;
  // The UIDs in ascending order are the messages in sequence order.
  for (const uint32_t UID : FFlagsChanged)
    if (TqxImap4MessageItem* Message = FindKnown(UID); Message != nullptr && !FExpunged.contains(UID))
      Changed.push_back(Message);
  FFlagsChanged.clear();
  return Changed;
}

bool TqxImap4MailBoxView::TakeNewKeywords() {
  if (!FKeywordsMayBeNew) return false;
  FKeywordsMayBeNew = false;
  bool Added = false;
  // The |= runs AddKeywords for every message; a short-circuiting || would stop collecting after
  // the first new keyword.
  for (int I = 0; I < FMessages->Count(); ++I) Added |= AddKeywords(FMessages->Items(I).Keywords);
  return Added;
}

// Appends what is missing and keeps the existing order. FKeywords only grows until Clear, so a
// keyword no longer used by any message stays listed.
bool TqxImap4MailBoxView::AddKeywords(const TqxKeywordList& AKeywords) {
  bool Added = false;
  for (const std::string& Keyword : AKeywords)
    if (!HasKeyword(FKeywords, Keyword)) {
      FKeywords.push_back(Keyword);
      Added = true;
    }
  return Added;
}

std::string TqxImap4MailBoxView::PermanentFlagsText() const {
  std::string Text = FlagListToString(FPermanentFlags, FKeywords);
  // \* tells the client that it may create keywords of its own. "\Seen \Deleted" becomes "\Seen
  // \Deleted \*", and an empty list gives \* without a leading space.
  return Text.empty() ? "\\*" : Text + " \\*";
}

}  // namespace qx
