#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "imap/qxImap4Records.h"
#include "mail/qxImapFetchMessage.h"

namespace qx {

// The ENVELOPE, BODY and BODYSTRUCTURE values of fetched messages, so that
// a FETCH of them for a message seen before neither reads nor parses its
// text. Kept per mailbox (its user, name and UIDVALIDITY, so that a UID
// given again after a change of UIDVALIDITY finds nothing) by UID; an entry
// counts only while the message still has the size, date and store handle
// it had when it was rendered (for stores that change a message's text
// under its UID all the same). No key string per message. Bounded by the
// bytes it holds; the least recently used go first. Thread-safe.
class TqxImap4FetchCache {
public:
  // Room for the structures of some 90,000 typical messages (a two-part
  // alternative with a few addresses takes about 700 bytes with its
  // entry), so that a FETCH of them all over a 50,000-message mailbox
  // finds each one the second time: a budget smaller than one pass keeps
  // nothing useful, the least recently used being the next one asked for.
  static constexpr size_t cDefaultMaxBytes = size_t(64) << 20;

  explicit TqxImap4FetchCache(size_t AMaxBytes = cDefaultMaxBytes) : FMaxBytes(AMaxBytes) {}
  TqxImap4FetchCache(const TqxImap4FetchCache&) = delete;
  TqxImap4FetchCache& operator=(const TqxImap4FetchCache&) = delete;

  // Whether a message can be kept: one without a UID or a size cannot be
  // told from the next message in its place.
  static bool Keeps(const TqxImap4MessageItem& AMessage) noexcept { return AMessage.HasUID() && AMessage.Size > 0; }

  // AMailBox names the mailbox for everyone who may open it (the user, the
  // mailbox name and its UIDVALIDITY). False when nothing valid is kept for AMessage; a
  // stale entry is dropped on the way.
  bool Find(const std::string& AMailBox, const TqxImap4MessageItem& AMessage, TqxImap4FetchStructureTexts& ATexts);
  // Replaces what was kept for AMessage; empty values are "not rendered".
  void Store(const std::string& AMailBox, const TqxImap4MessageItem& AMessage,
             const TqxImap4FetchStructureTexts& ATexts);

  // The memory the entries take, as estimated for the budget.
  size_t Bytes() const;
  size_t Count() const;
  size_t MaxBytes() const;
  // Drops the least recently used entries until the rest fit; 0 keeps none.
  void SetMaxBytes(size_t AValue);

private:
  struct TqxMailBoxEntries;
  // One message's values, in one string (envelope, body, body structure)
  // rather than three, and on the list of use through its own links.
  struct TqxEntry {
    TqxEntry* Newer = nullptr;
    TqxEntry* Older = nullptr;
    TqxMailBoxEntries* Owner = nullptr;
    uint64_t Size = 0;
    uint64_t HandleHash = 0;
    TDateTime Date = 0;
    uint32_t UID = 0;
    uint32_t EnvelopeLength = 0;
    uint32_t BodyLength = 0;
    std::string Texts;
  };
  struct TqxMailBoxEntries {
    std::string Name;
    std::unordered_map<uint32_t, TqxEntry> ByUID;
  };

  static uint64_t HandleHash(const TqxImap4MessageItem& AMessage);
  static bool Matches(const TqxEntry& AEntry, const TqxImap4MessageItem& AMessage);
  static size_t SizeOf(const TqxEntry& AEntry);
  void Unlink(TqxEntry& AEntry);
  void LinkNewest(TqxEntry& AEntry);
  void Drop(TqxEntry& AEntry);
  void Trim();

  size_t FMaxBytes;                                                  // guarded by FLock
  mutable std::mutex FLock;
  std::unordered_map<std::string, TqxMailBoxEntries> FMailBoxes;    // guarded by FLock
  TqxEntry* FNewest = nullptr;                                       // guarded by FLock
  TqxEntry* FOldest = nullptr;                                       // guarded by FLock
  size_t FBytes = 0;                                                 // guarded by FLock
  size_t FCount = 0;                                                 // guarded by FLock
};

}  // namespace qx
