#include <string>

#include "imap/qxImap4Server.h"
#include "imap/qxImap4StorageError.h"

// How a session learns what other sessions (and its own APPEND and COPY)
// did to its selected mailbox: the view is compared with the store when the
// store's version moves, and the differences go out as untagged responses
// before a command's tagged OK.
namespace qx {

namespace {

// RFC 3501 7.4.1: a client of FETCH, STORE or SEARCH may still be using the
// numbers it sent, so messages must not move under it. The UID forms name
// messages by UID and may be told.
bool MayReportExpunges(const std::string& ACommand) {
  return ACommand != "FETCH" && ACommand != "STORE" && ACommand != "SEARCH";
}

}  // namespace

void TqxImap4Server::AssignMissingUIDs(TqxImap4CommandConnection& AConnection, const TqxImap4CommandParams& AParams,
                                       TqxImap4MessageList& AMessages, const std::string& AName,
                                       TqxImap4MailBoxItem* AMailBox) {
  TqxImap4MessageList Missing(false);
  for (int I = 0; I < AMessages.Count(); ++I)
    if (!AMessages.Items(I).HasUID()) Missing.Add(&AMessages.Items(I));
  if (Missing.Count() == 0) return;
  TqxImap4MailBoxList MailBoxes;
  if (AMailBox == nullptr) AMailBox = FindMailBox(AConnection, AName, MailBoxes);
  if (AMailBox == nullptr) return;
  for (int I = 0; I < AMessages.Count(); ++I) {
    const TqxImap4MessageItem& Message = AMessages.Items(I);
    if (Message.HasUID() && Message.UID >= AMailBox->UIDNext) AMailBox->UIDNext = Message.UID + 1;
  }
  // Listed last, in the store's order; numbered in that order, they keep
  // the list in UID order.
  for (int I = 0; I < Missing.Count(); ++I) {
    TqxImap4MessageItem& Message = Missing.Items(I);
    Message.UID = AMailBox->UIDNext++;
    Message.Flags.Include(TqxMailMessageFlag::mfRecent);
  }
  // UIDNext first: should the messages not be written, their UIDs are
  // skipped, never handed out twice.
  if (!UpdateMailBox(AConnection, *AMailBox)) RaiseNo(AParams, "Access denied");
  UpdateMessages(AConnection, Missing, AName);
}

void TqxImap4Server::RefreshMailBoxView(TqxImap4CommandConnection& AConnection,
                                        const TqxImap4CommandParams& AParams) {
  TqxImap4MailBoxView& View = AConnection.MailBoxView();
  const std::string& Name = AConnection.SelectedMailBox();
  if (AConnection.State() != csSelected) return;
  const uint64_t Version = GetMailBoxVersion(AConnection, Name);
  if (Version != 0 && Version == View.Version()) return;
  bool Handled = false;
  std::unique_ptr<TqxImap4MessageList> Messages =
      GetMessageList(AConnection, Name, TqxImap4MessageFilter(), Handled);
  if (!Messages) {
    // A refused listing is no reason to tell the client its mail is gone;
    // a mailbox deleted under the session is.
    TqxImap4MailBoxList MailBoxes;
    if (FindMailBox(AConnection, Name, MailBoxes) != nullptr) return;
    Messages = std::make_unique<TqxImap4MessageList>(true);
  }
  AssignMissingUIDs(AConnection, AParams, *Messages, Name, nullptr);
  View.Merge(*Messages, Version);
}

void TqxImap4Server::ReportMailBoxChanges(TqxImap4CommandConnection& AConnection,
                                          const TqxImap4CommandParams& AParams) {
  if (AConnection.State() != csSelected) return;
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
  if (MayReportExpunges(Command)) ReportExpunged(AConnection, Command);

  if (!View.Arrivals().empty()) {
    // A rev2 session knows no \Recent (RFC 9051): it takes none from the
    // store, which keeps it for a rev1 session, and is told no RECENT.
    const bool Rev2 = AConnection.Imap4Rev2();
    if (Rev2) {
      for (const auto& Arrival : View.Arrivals()) Arrival->Flags.Exclude(TqxMailMessageFlag::mfRecent);
    } else if (!AConnection.ReadOnly()) {
      std::vector<TqxImap4MessageItem*> Arrivals;
      for (const auto& Arrival : View.Arrivals()) Arrivals.push_back(Arrival.get());
      ClaimRecent(AConnection, AConnection.SelectedMailBox(), Arrivals);
    }
    View.AddArrivals();
    SendUntagged(AConnection, std::to_string(View.Count()) + " EXISTS", Command);
    if (!Rev2) SendUntagged(AConnection, std::to_string(View.RecentCount()) + " RECENT", Command);
  }
  const std::vector<TqxImap4MessageItem*> Changed = View.TakeFlagChanges();
  if (View.TakeNewKeywords()) SendUntagged(AConnection, "FLAGS (" + View.FlagsText() + ")", Command);
  for (const TqxImap4MessageItem* Message : Changed) SendUntagged(AConnection, FlagsChangedLine(AConnection, *Message), Command);
}

}  // namespace qx
