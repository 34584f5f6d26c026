#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace qx {

class TqxImap4MailBoxFiles;

// A mailbox's index in memory and its lock, which a handler holds from its
// first step to its last.
struct TqxImap4MailBoxState {
  TqxImap4MailBoxState();
  // An index still the files' own has its journal folded into the messages
  // info file first, so that the \Recent claims held only in memory survive
  // the index. A failure leaves the journal, which the next load replays.
  ~TqxImap4MailBoxState();
  TqxImap4MailBoxState(const TqxImap4MailBoxState&) = delete;
  TqxImap4MailBoxState& operator=(const TqxImap4MailBoxState&) = delete;

  std::mutex Lock;
  std::unique_ptr<TqxImap4MailBoxFiles> Files;  // guarded by Lock
  // What the index took in memory when its last handler let it go.
  std::atomic<size_t> Bytes{0};
};

// The mailbox states of a file store by directory. A state stays after its
// last handler let it go, so that the next SELECT of the mailbox finds its
// index loaded (the index checks the files' stamps before it is trusted
// again) instead of reading the info files, the journal and the directory.
//
// The states are bounded by a memory budget, checked whenever a state is
// made: past it, the states no handler holds are dropped, the one asked
// for longest ago first, until the rest fit. A state in use is never
// dropped, so a budget below what the open mailboxes take is exceeded for
// as long as they stay open; a budget of 0 keeps no index warm.
//
// Not thread-safe: the store calls it under its own lock. A state counts
// as held while anyone but this cache owns a reference to it.
class TqxImap4IndexCache {
public:
  static constexpr size_t cDefaultBudget = size_t(64) * 1024 * 1024;
  // What a state counts for before its index is loaded, and on top of it.
  static constexpr size_t cStateBytes = 512;

  explicit TqxImap4IndexCache(size_t ABudget = cDefaultBudget) : FBudget(ABudget) {}

  size_t Budget() const noexcept { return FBudget; }
  // Takes effect when the next state is made.
  void SetBudget(size_t AValue) noexcept { FBudget = AValue; }

  // The state of ADir, made when there is none (the budget checked then);
  // the most recently asked for from now on.
  std::shared_ptr<TqxImap4MailBoxState> Acquire(const std::string& ADir);
  // The state of ADir if there is one; its place in the order stays.
  std::shared_ptr<TqxImap4MailBoxState> Find(const std::string& ADir) const;
  std::vector<std::string> Dirs() const;
  size_t Count() const noexcept { return FByDir.size(); }
  // Every state whose directory starts with APrefix goes, held or not,
  // after ABefore has seen it.
  void ForgetBelow(const std::string& APrefix, const std::function<void(TqxImap4MailBoxState&)>& ABefore);

  // About what AFiles takes in memory: per message its file entry, record,
  // and the name indexes; and its change log.
  static size_t EstimateBytes(const TqxImap4MailBoxFiles& AFiles);

private:
  struct TqxSlot {
    std::string Dir;
    std::shared_ptr<TqxImap4MailBoxState> State;
  };
  void Trim();

  size_t FBudget;
  std::list<TqxSlot> FOrder;  // the most recently asked for first
  std::unordered_map<std::string, std::list<TqxSlot>::iterator> FByDir;
};

}  // namespace qx
