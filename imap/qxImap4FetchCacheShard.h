#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "imap/qxImap4Records.h"
#include "mail/qxImapFetchMessage.h"

namespace qx {

// One part of TqxImap4FetchCache: the values of the messages whose
// mailbox and UID fall to it, with a lock, a budget and an order of use of
// its own. Kept per mailbox (its user, name and UIDVALIDITY, so that a UID
// given again after a change of UIDVALIDITY finds nothing) by UID; an entry
// counts only while the message still has the size, date and store handle
// it had when it was rendered (for stores that change a message's text
// under its UID all the same). No key string per message. Thread-safe.
class TqxImap4FetchCacheShard {
public:
  explicit TqxImap4FetchCacheShard(size_t AMaxBytes) : FMaxBytes(AMaxBytes) {}
  TqxImap4FetchCacheShard(const TqxImap4FetchCacheShard&) = delete;
  TqxImap4FetchCacheShard& operator=(const TqxImap4FetchCacheShard&) = delete;

  // As TqxImap4FetchCache's, for a message that can be kept.
  bool Find(const std::string& AMailBox, const TqxImap4MessageItem& AMessage, TqxImap4FetchStructureTexts& ATexts);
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
