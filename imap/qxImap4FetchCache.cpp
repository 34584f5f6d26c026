#include "imap/qxImap4FetchCache.h"

#include <bit>
#include <cstdint>

namespace qx {

std::string TqxImap4FetchCache::KeyOf(const TqxImap4MessageItem& AMessage) {
  if (!AMessage.HasUID() || AMessage.Size == 0) return {};
  return AMessage.Name + '\n' + std::to_string(AMessage.UID) + ' ' + std::to_string(AMessage.Size) + ' ' +
         std::to_string(std::bit_cast<uint64_t>(AMessage.Date));
}

size_t TqxImap4FetchCache::SizeOf(const TqxEntries::value_type& AEntry) {
  const TqxImap4FetchStructureTexts& Texts = AEntry.second;
  return AEntry.first.size() + Texts.Envelope.size() + Texts.Body.size() + Texts.BodyStructure.size() + 128;
}

bool TqxImap4FetchCache::Find(const std::string& AKey, TqxImap4FetchStructureTexts& ATexts) {
  if (AKey.empty()) return false;
  std::lock_guard Guard(FLock);
  const auto Found = FByKey.find(AKey);
  if (Found == FByKey.end()) return false;
  FEntries.splice(FEntries.begin(), FEntries, Found->second);
  ATexts = Found->second->second;
  return true;
}

void TqxImap4FetchCache::Store(const std::string& AKey, const TqxImap4FetchStructureTexts& ATexts) {
  if (AKey.empty()) return;
  std::lock_guard Guard(FLock);
  if (const auto Found = FByKey.find(AKey); Found != FByKey.end()) {
    FBytes -= SizeOf(*Found->second);
    FEntries.erase(Found->second);
    FByKey.erase(Found);
  }
  FEntries.emplace_front(AKey, ATexts);
  FByKey[AKey] = FEntries.begin();
  FBytes += SizeOf(FEntries.front());
  while (FBytes > FMaxBytes && !FEntries.empty()) {
    FBytes -= SizeOf(FEntries.back());
    FByKey.erase(FEntries.back().first);
    FEntries.pop_back();
  }
}

size_t TqxImap4FetchCache::Bytes() const {
  std::lock_guard Guard(FLock);
  return FBytes;
}

}  // namespace qx
