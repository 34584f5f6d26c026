#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/qxTextUtils.h"
#include "imap/qxImap4MailBoxLister.h"
#include "imap/qxImap4Server.h"

// NOTIFY (RFC 5465): the command. A session that sets it is woken, like
// one in IDLE, whenever the store reports a change (NotifyMailBoxChanged,
// NotifyMailBoxListChanged; qxImap4NotifyWake.cpp), and is told at once,
// with no command in progress, what qxImap4NotifyReports.cpp finds: STATUS
// for the mailboxes it watches, LIST for mailboxes created, deleted,
// renamed and (un)subscribed, and what its SELECTED filter asks for of the
// selected mailbox.
namespace qx {

namespace {

// RFC 5465 5.2 and 5.3 ask for MESSAGES and UIDNEXT, the STATUS indicator
// for UIDVALIDITY too (3.1); UNSEEN is what a client shows as the count.
const std::vector<std::string> cStatusItems = {"MESSAGES", "UIDNEXT", "UIDVALIDITY", "UNSEEN"};

std::string Quoted(std::string_view AText) {
  std::string Result = "\"";
  for (const char C : AText) {
    if (C == '"' || C == '\\') Result += '\\';
    Result += C;
  }
  return Result + '"';
}

}  // namespace

void TqxImap4Server::ProcessNotify(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams) {
  if (!HasExtension(TqxImap4Extension::exNotify)) ProcessInvalidCommand(AConnection, AParams);
  const TqxImap4Arguments Args = CommandArguments(AParams);
  if (Args.empty() || Args[0].Kind != TqxImap4ArgumentKind::akAtom) RaiseParseError(AParams);
  if (SameText(Args[0].Text, "NONE")) {
    if (Args.size() != 1) RaiseParseError(AParams);
    StopNotify(AConnection);
    SendTagged(AConnection, AParams, "OK NOTIFY completed");
    return;
  }
  if (!SameText(Args[0].Text, "SET")) RaiseParseError(AParams);
  TqxImap4NotifySet Set;
  std::string Error;
  const TqxImap4Arguments Groups(Args.begin() + 1, Args.end());
  const auto Decode = [this, &AParams](const TqxImap4Argument& AName) {
    return MailBoxName(AName, false, AParams.Utf8());
  };
  switch (Set.Parse(Groups, AParams.Params(), Decode, Error)) {
    case TqxImap4NotifySet::TParseStatus::psBad:
      RaiseBad(AParams, Error);
    case TqxImap4NotifySet::TParseStatus::psBadEvent:
      // The set in effect stays as it was.
      RaiseNo(AParams, "[BADEVENT (" + TqxImap4NotifySet::SupportedEventsText() + ")] Event not supported");
    case TqxImap4NotifySet::TParseStatus::psOk:
      break;
  }
  if (Set.NewMessageFetch().ContainsBinary() && !HasExtension(TqxImap4Extension::exBinary))
    RaiseBad(AParams, "NOTIFY fetch attributes are malformed");
  StartNotify(AConnection, AParams, std::move(Set));
  // The tagged OK carries what the selected mailbox has pending: NOTIFY SET
  // is an implicit NOOP (RFC 5465 3.1).
  SendTagged(AConnection, AParams, "OK NOTIFY completed");
}

void TqxImap4Server::StartNotify(TqxImap4CommandConnection& AConnection, const TqxImap4CommandParams& AParams,
                                 TqxImap4NotifySet ASet) {
  auto Session = std::make_shared<TqxImap4NotifySession>(std::move(ASet), AConnection.UserName());
  const TqxImap4NotifySet& Set = Session->Set();
  // What the watched mailboxes hold from here on is news.
  Session->SetSeen(FMessageChanges.load(),
                   AConnection.State() == csSelected ? AConnection.SelectedMailBox() : std::string());
  if (Set.Wants(cImap4NotifyMessageEvents) || Set.UsesSubscriptions()) {
    // The one listing of all mailboxes; from here on the store's changes
    // keep the watch list current.
    TqxImap4MailBoxList All;
    Storage(AConnection).FindMailBox({}, All);
    const char Separator = MailBoxSeparator();
    std::vector<std::string> Watch;
    for (int I = 0; I < All.Count(); ++I) {
      const TqxImap4MailBoxItem& MailBox = All.Items(I);
      if (MailBox.Subscribed) Session->Subscribed().insert(MailBox.Name);
      if (!(Set.EventsFor(MailBox.Name, MailBox.Subscribed, Separator) & cImap4NotifyMessageEvents).Empty())
        Watch.push_back(MailBox.Name);
    }
    if (Watch.size() > TqxImap4NotifySession::cMaxWatchedMailBoxes)
      RaiseNo(AParams, "[NOTIFICATIONOVERFLOW] Too many mailboxes to watch");
    const bool Selected = AConnection.State() == csSelected;
    for (const std::string& Name : Watch) {
      TqxImap4NotifySession::TWatched& Entry = Session->Watched()[Name];
      Entry.Version = Storage(AConnection).GetMailBoxVersion(Name);
      std::optional<std::string> Status = NotifyStatusItems(AConnection, AParams, Name);
      if (!Status) continue;
      Entry.Status = std::move(*Status);
      // The selected mailbox is the SELECTED filter's (RFC 5465 6.1).
      if (Set.Status() && !(Selected && Name == AConnection.SelectedMailBox()))
        SendUntagged(AConnection,
                     "STATUS " + Quoted(WireMailBoxName(AParams, Name)) + " (" + Entry.Status + ")",
                     AParams.Command());
    }
  }
  AConnection.FNotify = Session;
  std::lock_guard Guard(FIdlersLock);
  FNotifiers[&AConnection] = TqxNotifier{AConnection.weak_from_this(), std::move(Session)};
}

void TqxImap4Server::StopNotify(TqxImap4CommandConnection& AConnection) {
  AConnection.FNotify.reset();
  std::lock_guard Guard(FIdlersLock);
  FNotifiers.erase(&AConnection);
}

std::optional<std::string> TqxImap4Server::NotifyStatusItems(TqxImap4CommandConnection& AConnection,
                                                             const TqxImap4CommandParams& AParams,
                                                             const std::string& AName) {
  const char* Error = nullptr;
  // A session that uses MODSEQs learns of flag changes elsewhere by the
  // mailbox's HIGHESTMODSEQ, which therefore comes with every STATUS
  // (RFC 5465 5.2).
  static const std::vector<std::string> cStatusItemsWithModSeq = [] {
    std::vector<std::string> Items = cStatusItems;
    Items.push_back("HIGHESTMODSEQ");
    return Items;
  }();
  return TqxImap4MailBoxLister(*this, AConnection)
      .StatusItems(AParams, AName, AConnection.CondStoreEnabled() ? cStatusItemsWithModSeq : cStatusItems, Error);
}

}  // namespace qx
