/*
 * Passes mailbox changes from any thread to the session's next look; an overflow drops the backlog
 * and turns new changes away until TakeQueued reports the loss once and clears it.
 */
#include "imap/qxImap4NotifySession.h"

#include <utility>

namespace qx {

void TqxImap4NotifySession::Queue(TqxImap4MailBoxChangeNote ANote) {
  std::lock_guard Guard(FQueueLock);
  if (FOverflowed) return;
  if (FQueue.size() >= cMaxQueuedChanges) {
    FQueue.clear();
    FQueue.shrink_to_fit();
    FOverflowed = true;
    return;
  }
  FQueue.push_back(std::move(ANote));
}

std::vector<TqxImap4MailBoxChangeNote> TqxImap4NotifySession::TakeQueued(bool& AOverflowed) {
  std::lock_guard Guard(FQueueLock);
  AOverflowed = FOverflowed;
  FOverflowed = false;
  return std::exchange(FQueue, {});
}

}  // namespace qx
