#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/qxDateTime.h"
#include "imap/qxImapUtils.h"

// The records the IMAP server and its stores hand each other through the
// server's events. None of them locks: a record belongs to the one
// connection (or store call) that made it.
namespace qx {

// The store's record of one mailbox.
class TqxImap4MailBoxItem {
public:
  // Native text, not UTF-7: the levels joined by the server's separator;
  // "INBOX" for the inbox.
  std::string Name;
  bool Subscribed = false;
  // Announced in the FLAGS line of SELECT and EXAMINE.
  TqxMailMessageFlags Flags = TqxMailMessageFlags::All();
  TqxMailMessageFlags PermanentFlags = {TqxMailMessageFlag::mfAnswered, TqxMailMessageFlag::mfFlagged,
                                        TqxMailMessageFlag::mfDeleted, TqxMailMessageFlag::mfSeen,
                                        TqxMailMessageFlag::mfDraft};
  uint32_t UIDNext = 0;
  // Sent as it stands.
  std::string UIDValidity;
  TqxImap4MailBoxAttributes Attributes;
  // What the mailbox is for, as LIST shows it: special-use attributes
  // ("\\Sent", "\\Drafts \\Archive"), space separated; empty for none.
  std::string SpecialUse;
  // The store's own; the server hands it back untouched.
  int32_t LastMessageNumber = 0;
  // RFC 7162's HIGHESTMODSEQ where the store keeps one: raised by every
  // flag change, APPEND and EXPUNGE; 0 for a store that keeps none.
  uint64_t HighestModSeq = 0;
};

// Owns its items.
class TqxImap4MailBoxList {
public:
  TqxImap4MailBoxList() = default;
  TqxImap4MailBoxList(const TqxImap4MailBoxList&) = delete;
  TqxImap4MailBoxList& operator=(const TqxImap4MailBoxList&) = delete;

  // A new item with the defaults, appended; the list keeps it.
  TqxImap4MailBoxItem& Add();
  int Count() const { return int(FItems.size()); }
  // std::out_of_range outside 0..Count-1.
  TqxImap4MailBoxItem& Items(int AIndex) const;
  void Clear() { FItems.clear(); }

private:
  std::vector<std::unique_ptr<TqxImap4MailBoxItem>> FItems;
};

// One message of a mailbox.
class TqxImap4MessageItem {
public:
  // All 32 bits set: the -1 of a signed 32-bit UID field in the info files.
  static constexpr uint32_t NoUID = 0xFFFFFFFF;

  TqxImap4MessageItem() = default;
  explicit TqxImap4MessageItem(std::string AName) : Name(std::move(AName)) {}

  bool HasUID() const noexcept { return UID != NoUID; }

  // The store's handle, handed back when the server asks for the text (the
  // file store keeps the file's full path here).
  std::string Name;
  // Internal date, local time.
  TDateTime Date = Now();
  uint32_t UID = NoUID;
  // 1-based position in the mailbox; 0 until numbered.
  uint32_t SequenceNumber = 0;
  TqxMailMessageFlags Flags;
  TqxKeywordList Keywords;
  // RFC822.SIZE when the store knows it without reading the text; 0: not
  // known, the text is read when it is needed.
  uint64_t Size = 0;
  // The message's MODSEQ (RFC 7162) where the store keeps one; 0: none.
  uint64_t ModSeq = 0;
};

// An ordered list of messages. An owning list frees its items; a
// non-owning one (every Clone and selection) refers to items of another
// list and must not outlive it. Items with a UID stand in ascending UID
// order, UID-less ones after them, as long as they come in through Add.
class TqxImap4MessageList {
public:
  explicit TqxImap4MessageList(bool AOwnsItems = true) : FOwnsItems(AOwnsItems) {}
  ~TqxImap4MessageList();
  TqxImap4MessageList(const TqxImap4MessageList&) = delete;
  TqxImap4MessageList& operator=(const TqxImap4MessageList&) = delete;

  bool OwnsItems() const noexcept { return FOwnsItems; }

  // Insert in UID order: after the last item with a smaller UID, so an item
  // whose UID equals an existing one goes in front of it and a UID-less one
  // goes to the end. The owning list takes the item; the other form is for
  // non-owning lists. Either raises std::invalid_argument for a null item
  // or the wrong kind of list.
  TqxImap4MessageItem& Add(std::unique_ptr<TqxImap4MessageItem> AItem);
  void Add(TqxImap4MessageItem* AItem);
  void Clear();
  // std::out_of_range outside 0..Count-1, as for Items.
  void Delete(int AIndex);
  // The items at APositions (ascending, each once) in one pass over the
  // items after the first of them; std::out_of_range otherwise, nothing
  // deleted.
  void Delete(const std::vector<int>& APositions);
  int Count() const noexcept { return int(FItems.size()); }
  TqxImap4MessageItem& Items(int AIndex) const;
  // Exact comparison; null when none.
  TqxImap4MessageItem* FindByName(std::string_view AName) const;

  // When the list is empty or its first item is unnumbered, numbers every
  // item by its position; a numbered list keeps its numbers.
  void Renumber();
  // Non-owning, every item passed through Add.
  std::unique_ptr<TqxImap4MessageList> Clone() const;
  // Renumber, then the items with AFlag, in Add order.
  std::unique_ptr<TqxImap4MessageList> SelectByFlag(TqxMailMessageFlag AFlag);
  // Renumber, then the items named by the message set, each element in
  // turn (an item named twice is there twice), in Add order. Only the
  // items before the first UID-less one can be named. A value that is not
  // a number reads as 0, so malformed sets select less, never fail: check
  // them with IsValidMessageSet first where that matters. The cost grows
  // with the list and the elements, never with the width of a range.
  std::unique_ptr<TqxImap4MessageList> SelectBySet(std::string_view ASet, bool AUseUID);

  // The owner's promise that every item has a UID and the items stay in
  // ascending UID order (a session's view keeps its list so): SelectBySet
  // then costs what it selects plus a binary search per element, instead
  // of a walk over the list. Not copied by Clone or the selections.
  void SetKeptInUIDOrder(bool AValue) noexcept { FKeptInUIDOrder = AValue; }
  bool KeptInUIDOrder() const noexcept { return FKeptInUIDOrder; }

private:
  // The order repeated Add calls would give, without their quadratic walk.
  static std::unique_ptr<TqxImap4MessageList> AddAll(const std::vector<TqxImap4MessageItem*>& AItems);

  std::vector<TqxImap4MessageItem*> FItems;
  bool FOwnsItems;
  bool FKeptInUIDOrder = false;
};

// A request for messages, handed to the host so that it may select them itself.
class TqxImap4MessageFilter {
public:
  TqxImap4MessageFilter() = default;
  TqxImap4MessageFilter(std::string ASearchCriteria, TqxMailMessageFlags AFlags, bool AUseUID,
                        std::string AMessageSet)
      : MessageSet(std::move(AMessageSet)), Flags(AFlags), UseUID(AUseUID),
        SearchCriteria(std::move(ASearchCriteria)) {}

  // FETCH, STORE and COPY (and their UID forms); empty otherwise.
  std::string MessageSet;
  // Only messages with these flags: \Deleted for EXPUNGE and CLOSE.
  TqxMailMessageFlags Flags;
  // The set, or the SEARCH answer, is in UIDs.
  bool UseUID = false;
  // The whole argument text of SEARCH and UID SEARCH.
  std::string SearchCriteria;
};

// The pending APPEND of a connection.
class TqxAppendMessageInfo {
public:
  // Local time.
  TDateTime Date = Now();
  // Native name.
  std::string MailBox;
  TqxMailMessageFlags Flags;
  TqxKeywordList Keywords;
};

class TqxImap4ServerMailBoxInfo : public TqxImap4MailBoxInfo {
public:
  void Clear() override;
  // UnseenCount too when ASource is a TqxImap4ServerMailBoxInfo.
  void Assign(const TqxImap4MailBoxInfo& ASource) override;

  uint32_t UnseenCount = 0;
};

}  // namespace qx
