#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/qxTextUtils.h"
#include "imap/qxImap4Server.h"
#include "server/qxThreadPool.h"

// How NOTIFY sessions hear of changes: the server's list of them, woken as
// IDLE sessions are, and the push of their news with no command in
// progress.
namespace qx {

namespace {

// One call on a pool worker.
class TqxNotifyWorkItem : public TqxWorkItem {
public:
  explicit TqxNotifyWorkItem(std::function<void()> ACall) : FCall(std::move(ACall)) {}
  void Execute(TqxWorkerThread&) override { FCall(); }

private:
  std::function<void()> FCall;
};

}  // namespace

void TqxImap4Server::ReportNotifyPush(TqxImap4CommandConnection& AConnection) {
  const std::shared_ptr<TqxImap4NotifySession> Session = AConnection.Notify();
  if (!Session || !AConnection.Active()) return;
  if (AConnection.Idling()) {
    ReportIdleChanges(AConnection);
    return;
  }
  {
    // The rest of a FETCH still to come holds messages of the view: its
    // end tells the news.
    std::lock_guard Guard(AConnection.ConnectionLock());
    if (AConnection.CommandSuspended()) return;
  }
  // A client still reading a long answer is not sent more meanwhile: the
  // look is made again a little later. Nothing is lost: it finds the
  // versions moved, and mailbox changes wait in the queue, whose bound ends
  // in NOTIFICATIONOVERFLOW.
  if (OutputCeilingReached(AConnection)) {
    if (!Session->ReportQueued.exchange(true))
      RunLater(AConnection, cNotifyRetryDelay, [this, Session](TqxUserConnection& AUser) {
        RunNotifyReport(static_cast<TqxImap4CommandConnection&>(AUser), Session);
      });
    return;
  }
  TqxImap4CommandParams Params;
  Params.SetCommand("NOTIFY");
  Params.SetUtf8(AConnection.Utf8Strings());
  Session->SetUnsolicited(true);
  try {
    ReportMailBoxChanges(AConnection, Params);
  } catch (...) {
    Session->SetUnsolicited(false);
    throw;
  }
  Session->SetUnsolicited(false);
}

void TqxImap4Server::QueueNotifyReport(std::shared_ptr<TqxUserConnection> AConnection,
                                       std::shared_ptr<TqxImap4NotifySession> ASession) {
  ThreadPool().QueueWorkItem(std::make_unique<TqxNotifyWorkItem>(
      [this, Connection = std::move(AConnection), Session = std::move(ASession)] {
        RunNotifyReport(static_cast<TqxImap4CommandConnection&>(*Connection), Session);
      }));
}

void TqxImap4Server::RunNotifyReport(TqxImap4CommandConnection& AConnection,
                                     const std::shared_ptr<TqxImap4NotifySession>& ASession) {
  std::lock_guard Guard(AConnection.CommandLock());
  ASession->ReportQueued = false;
  if (AConnection.Notify() != ASession) return;
  try {
    ReportNotifyPush(AConnection);
  } catch (const std::exception&) {
    // A connection that cannot take its news is closing; its read step
    // reports that.
  }
}

void TqxImap4Server::WakeNotifySessions(const TqxImap4MailBoxChangeNote* ANote, const std::string& AUserName,
                                        const TqxImap4CommandConnection* AOrigin) {
  if (ANote == nullptr) ++FMessageChanges;
  if (Stopping() || !Active()) return;
  std::vector<std::pair<std::shared_ptr<TqxUserConnection>, std::shared_ptr<TqxImap4NotifySession>>> Woken;
  {
    std::lock_guard Guard(FIdlersLock);
    for (auto It = FNotifiers.begin(); It != FNotifiers.end();) {
      std::shared_ptr<TqxUserConnection> Connection = It->second.Connection.lock();
      if (!Connection) {
        It = FNotifiers.erase(It);
        continue;
      }
      const std::shared_ptr<TqxImap4NotifySession>& Session = It->second.Session;
      // A session that asked for mailbox events alone has nothing to look
      // at when messages change.
      if (ANote == nullptr && !Session->Set().Wants(cImap4NotifyMessageEvents) &&
          Session->Set().SelectedEvents().Empty()) {
        ++It;
        continue;
      }
      if (ANote != nullptr) {
        // Only the user's own sessions see the user's mailboxes.
        if (!SameText(Session->UserName(), AUserName)) {
          ++It;
          continue;
        }
        TqxImap4MailBoxChangeNote Note = *ANote;
        Note.Own = It->first == AOrigin;
        Session->Queue(std::move(Note));
      }
      if (!Session->ReportQueued.exchange(true)) Woken.emplace_back(std::move(Connection), Session);
      ++It;
    }
  }
  for (auto& [Connection, Session] : Woken) QueueNotifyReport(std::move(Connection), std::move(Session));
}

void TqxImap4Server::NotifyMailBoxListChanged(const TqxImap4CommandConnection* AOrigin, const std::string& AUserName,
                                              TqxImap4MailBoxChange AChange, const std::string& AMailBox,
                                              const std::string& AOldName) {
  TqxImap4MailBoxChangeNote Note;
  Note.Change = AChange;
  Note.MailBox = AMailBox;
  Note.OldName = AOldName;
  WakeNotifySessions(&Note, AUserName, AOrigin);
}

}  // namespace qx
