#pragma once

#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

#include "imap/qxImap4Records.h"
#include "mail/qxImapFetchMessage.h"

namespace qx {

// The ENVELOPE, BODY and BODYSTRUCTURE values of fetched messages, so that
// a FETCH of them for a message seen before neither reads nor parses its
// text. Keyed by the store's handle, UID, size and date: a message's text
// never changes under all four. Bounded by the bytes it holds; the least
// recently used go first. Thread-safe.
class TqxImap4FetchCache {
public:
  static constexpr size_t cDefaultMaxBytes = size_t(32) << 20;

  explicit TqxImap4FetchCache(size_t AMaxBytes = cDefaultMaxBytes) : FMaxBytes(AMaxBytes) {}

  // Empty for a message the key cannot tell apart (no UID or no size).
  static std::string KeyOf(const TqxImap4MessageItem& AMessage);
  // False when nothing is kept for AKey.
  bool Find(const std::string& AKey, TqxImap4FetchStructureTexts& ATexts);
  void Store(const std::string& AKey, const TqxImap4FetchStructureTexts& ATexts);
  size_t Bytes() const;

private:
  using TqxEntries = std::list<std::pair<std::string, TqxImap4FetchStructureTexts>>;
  static size_t SizeOf(const TqxEntries::value_type& AEntry);

  const size_t FMaxBytes;
  mutable std::mutex FLock;
  TqxEntries FEntries;                                            // guarded by FLock, most recent first
  std::unordered_map<std::string, TqxEntries::iterator> FByKey;  // guarded by FLock
  size_t FBytes = 0;                                              // guarded by FLock
};

}  // namespace qx
