#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "imap/qxImap4NotifySet.h"

namespace qx {

// A change to a user's list of mailboxes, as a store reports it to the
// server (TqxImap4Server::NotifyMailBoxListChanged).
enum class TqxImap4MailBoxChange : uint8_t { mcCreated, mcDeleted, mcRenamed, mcSubscribed, mcUnsubscribed };

// What ReportMailBoxChanges tells of the selected mailbox this time. All
// of it at a command's end and without NOTIFY; with NOTIFY and no command
// in progress (or in IDLE), what the SELECTED filter asks for.
struct TqxImap4NotifyScope {
  bool SelectedMailBox = true;
  bool Expunges = true;
  bool FlagChanges = true;
};

struct TqxImap4MailBoxChangeNote {
  TqxImap4MailBoxChange Change = TqxImap4MailBoxChange::mcCreated;
  // Native names; OldName only for a rename.
  std::string MailBox;
  std::string OldName;
  // The session itself made the change: it is not told (RFC 5465 5), but
  // its watch list follows.
  bool Own = false;
};

// The NOTIFY state of one session, made by NOTIFY SET and dropped by
// NOTIFY NONE, a NOTIFICATIONOVERFLOW or the end of the session. Shared by
// the connection and the server's list of sessions to wake: the queue of
// mailbox changes is filled from any thread under its own lock; the rest
// belongs to the session's commands (its command lock).
class TqxImap4NotifySession {
public:
  // More mailbox changes than this waiting for one session: it is not
  // reading, and hears NOTIFICATIONOVERFLOW instead (RFC 5465 5.8).
  static constexpr size_t cMaxQueuedChanges = 1000;
  // NOTIFY SET watching more mailboxes than this for message events is
  // refused with NOTIFICATIONOVERFLOW (RFC 5465 3.1): every change in
  // the store would cost the session a look at each of them.
  static constexpr size_t cMaxWatchedMailBoxes = 5000;

  TqxImap4NotifySession(TqxImap4NotifySet ASet, std::string AUserName)
      : FSet(std::move(ASet)), FUserName(std::move(AUserName)) {}

  const TqxImap4NotifySet& Set() const noexcept { return FSet; }
  // The user whose mailbox changes the session hears of. Any thread.
  const std::string& UserName() const noexcept { return FUserName; }

  // Any thread. Beyond cMaxQueuedChanges the queue is emptied and marked
  // overflowed.
  void Queue(TqxImap4MailBoxChangeNote ANote);
  // The queued changes in the order they came; AOverflowed tells whether
  // some were lost.
  std::vector<TqxImap4MailBoxChangeNote> TakeQueued(bool& AOverflowed);

  // A look for this session's news is queued and has not run yet. Any
  // thread.
  std::atomic<bool> ReportQueued{false};

  // What the session last told of a mailbox it watches for message
  // events: the store's version then (0: the store keeps none) and the
  // STATUS items it sent or would have sent.
  struct TWatched {
    uint64_t Version = 0;
    std::string Status;
  };
  // By native name; under the command lock.
  std::map<std::string, TWatched>& Watched() noexcept { return FWatched; }
  // The subscribed mailboxes, kept while a SUBSCRIBED filter needs them;
  // under the command lock.
  std::set<std::string>& Subscribed() noexcept { return FSubscribed; }
  // Set while news goes out with no command in progress (or in IDLE): the
  // selected mailbox then reports only what the SELECTED filter asks for.
  // Under the command lock.
  bool Unsolicited() const noexcept { return FUnsolicited; }
  void SetUnsolicited(bool AValue) noexcept { FUnsolicited = AValue; }
  // The server's count of message changes and the selected mailbox when
  // the watched mailboxes were last looked at: while neither has moved,
  // none of them needs a look. Under the command lock.
  uint64_t SeenChanges() const noexcept { return FSeenChanges; }
  const std::string& SeenSelected() const noexcept { return FSeenSelected; }
  void SetSeen(uint64_t AChanges, std::string ASelected) {
    FSeenChanges = AChanges;
    FSeenSelected = std::move(ASelected);
  }

private:
  const TqxImap4NotifySet FSet;
  const std::string FUserName;
  std::mutex FQueueLock;
  std::vector<TqxImap4MailBoxChangeNote> FQueue;  // guarded by FQueueLock
  bool FOverflowed = false;                       // guarded by FQueueLock
  std::map<std::string, TWatched> FWatched;
  std::set<std::string> FSubscribed;
  bool FUnsolicited = false;
  uint64_t FSeenChanges = 0;
  std::string FSeenSelected;
};

}  // namespace qx
