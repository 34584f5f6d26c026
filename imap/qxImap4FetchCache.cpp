/*
 * Sends each lookup and store to the one shard that a hash of mailbox and UID picks, so a message
 * meets the same lock and budget every time. Messages that Keeps refuses pass the cache by in both
 * directions. Totals are summed with one shard locked after another, so they are no single
 * snapshot while other sessions store.
 */
#include "imap/qxImap4FetchCache.h"

#include <algorithm>
#include <functional>

namespace qx {

TqxImap4FetchCache::TqxImap4FetchCache(size_t AMaxBytes, size_t AShards) : FMaxBytes(AMaxBytes) {
  FShards.resize(std::max<size_t>(AShards, 1));
  // Shards start with no budget; SetMaxBytes hands it out and needs FShards filled, since it
  // divides by their number.
  for (auto& Shard : FShards) Shard = std::make_unique<TqxImap4FetchCacheShard>(0);
  SetMaxBytes(AMaxBytes);
}

TqxImap4FetchCacheShard& TqxImap4FetchCache::ShardOf(const std::string& AMailBox,
                                                     const TqxImap4MessageItem& AMessage) {
  // By UID as well as mailbox, so that one large mailbox has the whole
  // budget and its sessions the shards.
  const size_t Hash = std::hash<std::string>{}(AMailBox) ^ (size_t(AMessage.UID) * 0x9E3779B97F4A7C15ull);
  return *FShards[Hash % FShards.size()];
}

bool TqxImap4FetchCache::Find(const std::string& AMailBox, const TqxImap4MessageItem& AMessage,
                              TqxImap4FetchStructureTexts& ATexts) {
  return Keeps(AMessage) && ShardOf(AMailBox, AMessage).Find(AMailBox, AMessage, ATexts);
}

void TqxImap4FetchCache::Store(const std::string& AMailBox, const TqxImap4MessageItem& AMessage,
                               const TqxImap4FetchStructureTexts& ATexts) {
  if (Keeps(AMessage)) ShardOf(AMailBox, AMessage).Store(AMailBox, AMessage, ATexts);
}

size_t TqxImap4FetchCache::Bytes() const {
  size_t Total = 0;
  for (const auto& Shard : FShards) Total += Shard->Bytes();
  return Total;
}

size_t TqxImap4FetchCache::Count() const {
  size_t Total = 0;
  for (const auto& Shard : FShards) Total += Shard->Count();
  return Total;
}

void TqxImap4FetchCache::SetMaxBytes(size_t AValue) {
  FMaxBytes.store(AValue);
  const size_t Each = AValue / FShards.size();
  // The first shard also takes the remainder, so the parts add up to AValue: 100 over 16 shards is
  // 6 each and 10 for the first.
  for (size_t I = 0; I < FShards.size(); ++I)
    FShards[I]->SetMaxBytes(I == 0 ? AValue - Each * (FShards.size() - 1) : Each);
}

}  // namespace qx
