/*
 * Keeps rendered texts reachable in two ways: by mailbox and UID through nested maps, and by order
 * of use through a list from FNewest to FOldest. The public methods take FLock; the private
 * helpers rely on the caller holding it. List links and Owner point straight into map nodes, which
 * an unordered_map leaves in place when it rehashes. FBytes has to fall by exactly what it rose,
 * so an entry is uncharged before its text changes.
 */
#include "imap/qxImap4FetchCacheShard.h"

#include <bit>
#include <functional>

namespace qx {

namespace {

// What an entry costs beyond its texts: the entry itself, its hash node
// and bucket, and the allocator's headers.
constexpr size_t cEntryOverhead = 64;
constexpr size_t cMailBoxOverhead = 128;

}  // namespace

uint64_t TqxImap4FetchCacheShard::HandleHash(const TqxImap4MessageItem& AMessage) {
  return std::hash<std::string>{}(AMessage.Name);
}

bool TqxImap4FetchCacheShard::Matches(const TqxEntry& AEntry, const TqxImap4MessageItem& AMessage) {
  return AEntry.Size == AMessage.Size &&
         std::bit_cast<uint64_t>(AEntry.Date) == std::bit_cast<uint64_t>(AMessage.Date) &&
         AEntry.HandleHash == HandleHash(AMessage);
}

// Counts capacity, not length, so the result changes whenever Texts is replaced.
size_t TqxImap4FetchCacheShard::SizeOf(const TqxEntry& AEntry) {
  return sizeof(TqxEntry) + cEntryOverhead + AEntry.Texts.capacity();
}

// A missing neighbour means the entry is at that end of the list, so FNewest or FOldest is moved
// instead.
void TqxImap4FetchCacheShard::Unlink(TqxEntry& AEntry) {
  (AEntry.Newer ? AEntry.Newer->Older : FNewest) = AEntry.Older;
  (AEntry.Older ? AEntry.Older->Newer : FOldest) = AEntry.Newer;
  AEntry.Newer = AEntry.Older = nullptr;
}

void TqxImap4FetchCacheShard::LinkNewest(TqxEntry& AEntry) {
  AEntry.Older = FNewest;
  AEntry.Newer = nullptr;
  (FNewest ? FNewest->Newer : FOldest) = &AEntry;
  FNewest = &AEntry;
}

// Destroys AEntry, and its mailbox record too when that was the last entry; callers must not use
// either afterwards.
void TqxImap4FetchCacheShard::Drop(TqxEntry& AEntry) {
  Unlink(AEntry);
  FBytes -= SizeOf(AEntry);
  --FCount;
  TqxMailBoxEntries& Owner = *AEntry.Owner;
  Owner.ByUID.erase(AEntry.UID);
  if (Owner.ByUID.empty()) {
    FBytes -= cMailBoxOverhead + Owner.Name.capacity();
    // The name is moved out because erase destroys Owner while the key is still being used; its
    // capacity had to be read before the move.
    const std::string Name = std::move(Owner.Name);
    FMailBoxes.erase(Name);
  }
}

void TqxImap4FetchCacheShard::Trim() {
  while (FBytes > FMaxBytes && FOldest != nullptr) Drop(*FOldest);
}

bool TqxImap4FetchCacheShard::Find(const std::string& AMailBox, const TqxImap4MessageItem& AMessage,
                              TqxImap4FetchStructureTexts& ATexts) {
  std::lock_guard Guard(FLock);
  const auto MailBox = FMailBoxes.find(AMailBox);
  if (MailBox == FMailBoxes.end()) return false;
  const auto Found = MailBox->second.ByUID.find(AMessage.UID);
  if (Found == MailBox->second.ByUID.end()) return false;
  TqxEntry& Entry = Found->second;
  if (!Matches(Entry, AMessage)) {
    Drop(Entry);
    return false;
  }
  Unlink(Entry);
  LinkNewest(Entry);
  const std::string_view Texts = Entry.Texts;
  // Cuts the joined string by the stored lengths: with 120 and 80, the envelope is bytes 0 to 119,
  // the body 120 to 199 and the structure the rest.
  ATexts.Envelope.assign(Texts.substr(0, Entry.EnvelopeLength));
  ATexts.Body.assign(Texts.substr(Entry.EnvelopeLength, Entry.BodyLength));
  ATexts.BodyStructure.assign(Texts.substr(size_t(Entry.EnvelopeLength) + Entry.BodyLength));
  return true;
}

void TqxImap4FetchCacheShard::Store(const std::string& AMailBox, const TqxImap4MessageItem& AMessage,
                               const TqxImap4FetchStructureTexts& ATexts) {
  const size_t Length = ATexts.Envelope.size() + ATexts.Body.size() + ATexts.BodyStructure.size();
  // The lengths are kept in 32 bits; no real structure comes near that.
  if (Length >= UINT32_MAX) return;
  std::lock_guard Guard(FLock);
  // Leaves before try_emplace, so a zero budget creates no empty mailbox record.
  if (FMaxBytes == 0) return;
  auto [MailBox, NewMailBox] = FMailBoxes.try_emplace(AMailBox);
  TqxMailBoxEntries& Entries = MailBox->second;
  if (NewMailBox) {
    Entries.Name = AMailBox;
    FBytes += cMailBoxOverhead + Entries.Name.capacity();
  }
  auto [Found, New] = Entries.ByUID.try_emplace(AMessage.UID);
  TqxEntry& Entry = Found->second;
  if (New) {
    Entry.Owner = &Entries;
    Entry.UID = AMessage.UID;
    ++FCount;
  } else {
    Unlink(Entry);
    // Must run while the old text is still in place, or SizeOf would give back the wrong amount.
    FBytes -= SizeOf(Entry);
  }
  Entry.Size = AMessage.Size;
  Entry.Date = AMessage.Date;
  Entry.HandleHash = HandleHash(AMessage);
  Entry.EnvelopeLength = uint32_t(ATexts.Envelope.size());
  Entry.BodyLength = uint32_t(ATexts.Body.size());
  std::string Texts;
  Texts.reserve(Length);
  Texts.append(ATexts.Envelope).append(ATexts.Body).append(ATexts.BodyStructure);
  Entry.Texts = std::move(Texts);
  FBytes += SizeOf(Entry);
  LinkNewest(Entry);
  // Comes last, with the new entry newest and so the last to go. An entry larger than the whole
  // budget empties the shard and is dropped itself, so Entry may be gone after this.
  Trim();
}

size_t TqxImap4FetchCacheShard::Bytes() const {
  std::lock_guard Guard(FLock);
  return FBytes;
}

size_t TqxImap4FetchCacheShard::Count() const {
  std::lock_guard Guard(FLock);
  return FCount;
}

size_t TqxImap4FetchCacheShard::MaxBytes() const {
  std::lock_guard Guard(FLock);
  return FMaxBytes;
}

void TqxImap4FetchCacheShard::SetMaxBytes(size_t AValue) {
  std::lock_guard Guard(FLock);
  FMaxBytes = AValue;
  Trim();
}

}  // namespace qx
