#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "imap/qxImap4MessageChanges.h"
#include "imap/qxImap4Records.h"

namespace qx {

// What one session knows of its selected mailbox: the messages in the
// order and with the sequence numbers the client was last told, and what
// the store has changed since. Other sessions' changes reach the client
// only through this view, so a sequence number keeps meaning the same
// message until the client has been told otherwise (RFC 3501 7.4.1).
//
// Belongs to one connection and is used only by its commands, which run one
// at a time: no lock.
class TqxImap4MailBoxView {
public:
  TqxImap4MailBoxView() = default;
  TqxImap4MailBoxView(const TqxImap4MailBoxView&) = delete;
  TqxImap4MailBoxView& operator=(const TqxImap4MailBoxView&) = delete;

  // The store's messages as the session first sees them, every one with a
  // UID, in UID order; numbered from 1. AVersion is the store's version of
  // the mailbox when the list was read (0: the store keeps none).
  void Reset(std::unique_ptr<TqxImap4MessageList> AMessages, uint64_t AVersion);
  void Clear();

  // The messages by sequence number (SequenceNumber is the position + 1),
  // those expunged meanwhile included until TakeExpunged. Owning.
  TqxImap4MessageList& Messages() noexcept { return *FMessages; }
  uint64_t Version() const noexcept { return FVersion; }

  // Compares the store's current list with the view: a known message that
  // is no longer listed is expunged (and stays addressable until it is
  // reported); one listed above the highest known UID is an arrival, held
  // back until AddArrivals; a known one whose flags or keywords differ takes
  // the store's (and its MODSEQ) and is noted for a FETCH report. \Recent is the session's
  // own and is never taken from the store for known messages. UID-less
  // items are not looked at.
  void Merge(const TqxImap4MessageList& AStore, uint64_t AVersion);
  // The same from a store's changes since the view's version, at a cost
  // that grows with the changes, not with the mailbox: the known messages
  // named are looked up by UID. Applying an answer twice, or one that
  // names changes the view already holds, does no harm. Every changed item
  // has a UID (the caller lists the mailbox otherwise).
  void ApplyChanges(const TqxImap4MessageChanges& AChanges);
  // A message the session removed itself, before the store lists it so.
  void MarkExpunged(const TqxImap4MessageItem& AMessage);
  bool IsExpunged(const TqxImap4MessageItem& AMessage) const;

  // Removes the expunged messages and returns the EXPUNGE numbers in the
  // order they are to be sent, each as the client numbers the mailbox
  // after the lines before it (removing 2, 3 and 5 gives 2, 2 and 3).
  // AUids, when given, gets their UIDs in the same order.
  std::vector<uint32_t> TakeExpunged(std::vector<uint32_t>* AUids = nullptr);
  // The arrivals not yet in the view, in UID order; the caller may change
  // their flags (\Recent) before AddArrivals.
  std::vector<std::unique_ptr<TqxImap4MessageItem>>& Arrivals() noexcept { return FArrivals; }
  // Appends the arrivals, numbered; returns how many there were.
  size_t AddArrivals();
  // The known messages whose flags changed in the store since the last
  // call, in sequence order, expunged ones left out.
  std::vector<TqxImap4MessageItem*> TakeFlagChanges();
  // The flags of the FLAGS and PERMANENTFLAGS responses, from the store's
  // mailbox item; set at SELECT.
  void SetMailBoxFlags(TqxMailMessageFlags AFlags, TqxMailMessageFlags APermanentFlags) noexcept {
    FMailBoxFlags = AFlags;
    FPermanentFlags = APermanentFlags;
  }
  // The FLAGS list: the mailbox's flags and the keywords.
  std::string FlagsText() const { return FlagListToString(FMailBoxFlags, FKeywords); }
  // The PERMANENTFLAGS list: the permanent flags, the keywords and "\*",
  // since a client may make up new keywords.
  std::string PermanentFlagsText() const;

  // The keywords the client has been told of (the FLAGS response): those
  // of the messages at Reset, and every one TakeNewKeywords found since.
  // TakeNewKeywords looks only when keywords came from the store or with
  // arrivals since it last looked; the session's own STORE adds its
  // keywords itself (AddKeywords).
  const TqxKeywordList& Keywords() const noexcept { return FKeywords; }
  // Adds the keywords of the view's messages that Keywords lacks; whether
  // there were any (the client is then sent FLAGS again).
  bool TakeNewKeywords();
  // The same for keywords about to be set: whether any was new.
  bool AddKeywords(const TqxKeywordList& AKeywords);

  // The result a SEARCH RETURN (SAVE) kept ("$"), as UIDs in ascending
  // order; gone with the mailbox. Expunged UIDs may stay: they name nothing.
  const std::vector<uint32_t>& SearchResult() const noexcept { return FSearchResult; }
  void SetSearchResult(std::vector<uint32_t> AUids) { FSearchResult = std::move(AUids); }

  uint32_t Count() const noexcept { return uint32_t(FMessages->Count()); }
  // Counted as messages come and go: \Recent of a known message never
  // changes (it is the session's, set when the message arrived).
  uint32_t RecentCount() const noexcept { return FRecentCount; }
  // The highest UID the view has held, arrivals included; 0 for none. A
  // message listed at or below it is never taken for an arrival again.
  uint32_t HighestUID() const noexcept { return FHighestUID; }

private:
  // The messages from position AFrom on numbered by their position.
  void Renumber(int AFrom = 0);
  // The first position whose UID is not below AUID (binary search: the
  // view is in UID order).
  int LowerBound(uint32_t AUID) const;
  // The known message with AUID, or null.
  TqxImap4MessageItem* FindKnown(uint32_t AUID) const;
  // Takes the store's flags for an arrival not yet added; false when none
  // has AUID.
  bool UpdateArrival(const TqxImap4MessageItem& AStore);

  std::unique_ptr<TqxImap4MessageList> FMessages = std::make_unique<TqxImap4MessageList>(true);
  std::vector<std::unique_ptr<TqxImap4MessageItem>> FArrivals;
  std::set<uint32_t> FExpunged;      // UIDs
  std::set<uint32_t> FFlagsChanged;  // UIDs
  std::vector<uint32_t> FSearchResult;
  uint64_t FVersion = 0;
  uint32_t FHighestUID = 0;
  uint32_t FRecentCount = 0;
  TqxKeywordList FKeywords;
  // A message of the view may carry a keyword FKeywords lacks: set where
  // keywords come in (Reset, the store's changes, arrivals), so that the
  // check before every tagged OK walks the mailbox only then.
  bool FKeywordsMayBeNew = false;
  TqxMailMessageFlags FMailBoxFlags;
  TqxMailMessageFlags FPermanentFlags;
};

}  // namespace qx
