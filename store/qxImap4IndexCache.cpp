#include "store/qxImap4IndexCache.h"

#include "store/qxImap4MailBoxFiles.h"

namespace qx {

TqxImap4MailBoxState::TqxImap4MailBoxState() = default;

TqxImap4MailBoxState::~TqxImap4MailBoxState() {
  if (!Files) return;
  try {
    // A mailbox moved or removed behind the store's back keeps its journal.
    if (Files->IsCurrent()) Files->Flush();
  } catch (...) {
    // The journal stays and is replayed by the next load: nothing is lost
    // but the \Recent claims, which RFC 3501 lets a server forget.
  }
}

std::shared_ptr<TqxImap4MailBoxState> TqxImap4IndexCache::Acquire(const std::string& ADir) {
  if (const auto Found = FByDir.find(ADir); Found != FByDir.end()) {
    FOrder.splice(FOrder.begin(), FOrder, Found->second);
    return Found->second->State;
  }
  // Before the new state is in: it is held by nobody yet and must stay.
  Trim();
  FOrder.push_front({ADir, std::make_shared<TqxImap4MailBoxState>()});
  FByDir.emplace(ADir, FOrder.begin());
  return FOrder.front().State;
}

std::shared_ptr<TqxImap4MailBoxState> TqxImap4IndexCache::Find(const std::string& ADir) const {
  const auto Found = FByDir.find(ADir);
  return Found == FByDir.end() ? nullptr : Found->second->State;
}

std::vector<std::string> TqxImap4IndexCache::Dirs() const {
  std::vector<std::string> Result;
  Result.reserve(FOrder.size());
  for (const TqxSlot& Slot : FOrder) Result.push_back(Slot.Dir);
  return Result;
}

void TqxImap4IndexCache::ForgetBelow(const std::string& APrefix,
                                     const std::function<void(TqxImap4MailBoxState&)>& ABefore) {
  for (auto Slot = FOrder.begin(); Slot != FOrder.end();) {
    if (!Slot->Dir.starts_with(APrefix)) {
      ++Slot;
      continue;
    }
    if (ABefore) ABefore(*Slot->State);
    FByDir.erase(Slot->Dir);
    Slot = FOrder.erase(Slot);
  }
}

size_t TqxImap4IndexCache::EstimateBytes(const TqxImap4MailBoxFiles& AFiles) {
  // The name sits in the file entry, the record and three indexes; names
  // of this store's own form are 16 characters.
  constexpr size_t cPerMessage =
      sizeof(TqxImap4MailBoxFiles::TqxMessageFile) + sizeof(TqxImap4MessageItem) + 5 * 32 + 3 * 48;
  return sizeof(TqxImap4MailBoxFiles) + AFiles.Files().size() * cPerMessage + AFiles.Changes().MemoryBytes();
}

void TqxImap4IndexCache::Trim() {
  // A walk over every state, but only when a state is made: that is a cold
  // open, which reads the mailbox's files anyway.
  size_t Total = 0;
  for (const TqxSlot& Slot : FOrder) Total += cStateBytes + Slot.State->Bytes.load(std::memory_order_relaxed);
  for (auto Slot = FOrder.end(); Total > FBudget && Slot != FOrder.begin();) {
    --Slot;
    if (Slot->State.use_count() != 1) continue;
    Total -= cStateBytes + Slot->State->Bytes.load(std::memory_order_relaxed);
    FByDir.erase(Slot->Dir);
    Slot = FOrder.erase(Slot);
  }
}

}  // namespace qx
