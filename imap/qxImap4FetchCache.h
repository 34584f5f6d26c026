#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "imap/qxImap4FetchCacheShard.h"
#include "imap/qxImap4Records.h"
#include "mail/qxImapFetchMessage.h"

namespace qx {

// The ENVELOPE, BODY and BODYSTRUCTURE values of fetched messages, so that
// a FETCH of them for a message seen before neither reads nor parses its
// text. Bounded by the bytes it holds; the least recently used go first.
// Thread-safe: the messages are spread by mailbox and UID over shards of
// their own lock and an equal part of the budget, since every message of
// every FETCH looks here and one lock made sessions of different mailboxes
// queue behind each other (a shard's order of use stands for the whole's).
class TqxImap4FetchCache {
public:
  // Room for the structures of some 90,000 typical messages (a two-part
  // alternative with a few addresses takes about 700 bytes with its
  // entry), so that a FETCH of them all over a 50,000-message mailbox
  // finds each one the second time: a budget smaller than one pass keeps
  // nothing useful, the least recently used being the next one asked for.
  static constexpr size_t cDefaultMaxBytes = size_t(64) << 20;
  static constexpr size_t cDefaultShards = 16;

  explicit TqxImap4FetchCache(size_t AMaxBytes = cDefaultMaxBytes, size_t AShards = cDefaultShards);
  TqxImap4FetchCache(const TqxImap4FetchCache&) = delete;
  TqxImap4FetchCache& operator=(const TqxImap4FetchCache&) = delete;

  // Whether a message can be kept: one without a UID or a size cannot be
  // told from the next message in its place.
  static bool Keeps(const TqxImap4MessageItem& AMessage) noexcept { return AMessage.HasUID() && AMessage.Size > 0; }

  // AMailBox names the mailbox for everyone who may open it (the user, the
  // mailbox name and its UIDVALIDITY). False when nothing valid is kept for
  // AMessage; a stale entry is dropped on the way.
  bool Find(const std::string& AMailBox, const TqxImap4MessageItem& AMessage, TqxImap4FetchStructureTexts& ATexts);
  // Replaces what was kept for AMessage; empty values are "not rendered".
  void Store(const std::string& AMailBox, const TqxImap4MessageItem& AMessage,
             const TqxImap4FetchStructureTexts& ATexts);

  // The memory the entries take, as estimated for the budget.
  size_t Bytes() const;
  size_t Count() const;
  size_t MaxBytes() const { return FMaxBytes.load(); }
  // Drops the least recently used entries until the rest fit; 0 keeps none.
  void SetMaxBytes(size_t AValue);

private:
  TqxImap4FetchCacheShard& ShardOf(const std::string& AMailBox, const TqxImap4MessageItem& AMessage);

  std::atomic<size_t> FMaxBytes;
  std::vector<std::unique_ptr<TqxImap4FetchCacheShard>> FShards;
};

}  // namespace qx
