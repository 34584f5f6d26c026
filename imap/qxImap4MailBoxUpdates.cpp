#include <string>

#include "imap/qxImap4ModSeqSteps.h"
#include "imap/qxImap4NotifySteps.h"
#include "imap/qxImap4Server.h"
#include "imap/qxImap4StorageError.h"

// How a session learns what other sessions (and its own APPEND and COPY)
// did to its selected mailbox: when the store's version moves, the view
// takes the store's changes since the version it knows (or, when the store
// cannot say, is compared with a fresh listing), and the differences go out
// as untagged responses before a command's tagged OK.
namespace qx {

namespace {

// RFC 3501 7.4.1: a client of FETCH, STORE or SEARCH may still be using the
// numbers it sent, so messages must not move under it. The UID forms name
// messages by UID and may be told.
bool MayReportExpunges(const std::string& ACommand) {
  return ACommand != "FETCH" && ACommand != "STORE" && ACommand != "SEARCH";
}

}  // namespace

void TqxImap4Server::RefreshMailBoxView(TqxImap4CommandConnection& AConnection,
                                        const TqxImap4CommandParams& AParams) {
  TqxImap4MailBoxView& View = AConnection.MailBoxView();
  const std::string& Name = AConnection.SelectedMailBox();
  if (AConnection.State() != csSelected) return;
  const uint64_t Version = Storage(AConnection).GetMailBoxVersion(Name);
  if (Version != 0 && Version == View.Version()) return;
  if (Version != 0 && View.Version() != 0 && ApplyMessageChanges(AConnection, Version)) return;
  bool Handled = false;
  std::unique_ptr<TqxImap4MessageList> Messages =
      Storage(AConnection).GetMessageList(Name, TqxImap4MessageFilter(), Handled);
  if (!Messages) {
    // A refused listing is no reason to tell the client its mail is gone;
    // a mailbox deleted under the session is.
    TqxImap4MailBoxList MailBoxes;
    if (Storage(AConnection).FindMailBox(Name, MailBoxes) != nullptr) return;
    Messages = std::make_unique<TqxImap4MessageList>(true);
  }
  Storage(AConnection).AssignMissingUIDs(AParams, *Messages, Name, nullptr);
  View.Merge(*Messages, Version);
}

void TqxImap4Server::DoGetMessageChanges(TqxImap4CommandConnection& AConnection, const std::string& AMailBox,
                                         uint64_t ASince, TqxImap4MessageChanges& AChanges) {
  if (OnGetMessageChanges) OnGetMessageChanges(*this, AConnection, AMailBox, ASince, AChanges);
}

bool TqxImap4Server::ApplyMessageChanges(TqxImap4CommandConnection& AConnection, uint64_t AVersion) {
  TqxImap4MailBoxView& View = AConnection.MailBoxView();
  TqxImap4MessageChanges Changes;
  if (!Storage(AConnection).GetMessageChanges(AConnection.SelectedMailBox(), View.Version(), AVersion, Changes))
    return false;
  View.ApplyChanges(Changes);
  return true;
}

void TqxImap4Server::ReportMailBoxChanges(TqxImap4CommandConnection& AConnection,
                                          const TqxImap4CommandParams& AParams) {
  const TqxImap4NotifyScope Scope = TqxImap4NotifySteps(*this, AConnection).ReportNotifyEvents(AParams);
  if (AConnection.State() != csSelected || !Scope.SelectedMailBox) return;
  TqxImap4MailBoxView& View = AConnection.MailBoxView();
  try {
    RefreshMailBoxView(AConnection, AParams);
  } catch (const EqxImap4StorageError&) {
    // The command itself went through; the changes are told next time.
    return;
  } catch (const EqxImap4ServerError&) {
    return;
  }
  const std::string& Command = AParams.Command();
  if (Scope.Expunges && MayReportExpunges(Command)) {
    ReportSearchContextUpdates(AConnection, AParams, true);
    TqxImap4ModSeqSteps(*this, AConnection).ReportExpunged(Command);
  }

  if (!View.Arrivals().empty()) {
    // A rev2 session knows no \Recent (RFC 9051): it takes none from the
    // store, which keeps it for a rev1 session, and is told no RECENT.
    const bool Rev2 = AConnection.Imap4Rev2();
    if (Rev2) {
      for (const auto& Arrival : View.Arrivals()) Arrival->Flags.Exclude(TqxMailMessageFlag::mfRecent);
    } else if (!AConnection.ReadOnly()) {
      std::vector<TqxImap4MessageItem*> Arrivals;
      for (const auto& Arrival : View.Arrivals()) Arrivals.push_back(Arrival.get());
      Storage(AConnection).ClaimRecent(AConnection.SelectedMailBox(), Arrivals);
    }
    const size_t Added = View.AddArrivals();
    SendUntagged(AConnection, std::to_string(View.Count()) + " EXISTS", Command);
    if (!Rev2) SendUntagged(AConnection, std::to_string(View.RecentCount()) + " RECENT", Command);
    TqxImap4NotifySteps(*this, AConnection).ReportNotifyArrivals(AParams, Added);
  }
  // Flag changes the client did not ask to hear of now wait for a command.
  const std::vector<TqxImap4MessageItem*> Changed =
      Scope.FlagChanges ? View.TakeFlagChanges() : std::vector<TqxImap4MessageItem*>();
  if (View.TakeNewKeywords()) SendUntagged(AConnection, "FLAGS (" + View.FlagsText() + ")", Command);
  for (const TqxImap4MessageItem* Message : Changed)
    SendUntagged(AConnection, TqxImap4ModSeqSteps::FlagsChangedLine(AConnection, *Message), Command);
  if (MayReportExpunges(Command)) ReportSearchContextUpdates(AConnection, AParams, false);
}

}  // namespace qx
