#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "imap/qxImap4FetchSteps.h"
#include "imap/qxImap4MailBoxLister.h"
#include "imap/qxImap4NotifySteps.h"
#include "imap/qxImap4Server.h"
#include "imap/qxImap4StorageError.h"

// What a NOTIFY session is told (RFC 5465 5): a look costs one version
// lookup per watched mailbox; only a mailbox whose version moved is read.
namespace qx {

namespace {

using E = TqxImap4NotifyEvent;

// The value of item AName in a STATUS item text ("MESSAGES 2 UIDNEXT 5").
std::string_view StatusValue(std::string_view AItems, std::string_view AName) {
  size_t Start = 0;
  while (Start < AItems.size()) {
    const size_t NameEnd = AItems.find(' ', Start);
    if (NameEnd == std::string_view::npos) break;
    size_t ValueEnd = AItems.find(' ', NameEnd + 1);
    if (ValueEnd == std::string_view::npos) ValueEnd = AItems.size();
    if (AItems.substr(Start, NameEnd - Start) == AName) return AItems.substr(NameEnd + 1, ValueEnd - NameEnd - 1);
    Start = ValueEnd + 1;
  }
  return {};
}

// The message events that turn a mailbox's status AOld into ANew; with
// AVersionMoved the store says something changed even when the counts
// did not (a flag other than \Seen).
TqxImap4NotifyEvents StatusChange(const std::string& AOld, const std::string& ANew, bool AVersionMoved) {
  if (AOld == ANew) return AVersionMoved ? TqxImap4NotifyEvents{E::neFlagChange} : TqxImap4NotifyEvents{};
  if (StatusValue(AOld, "UIDVALIDITY") != StatusValue(ANew, "UIDVALIDITY")) return cImap4NotifyMessageEvents;
  if (StatusValue(AOld, "MESSAGES") != StatusValue(ANew, "MESSAGES") ||
      StatusValue(AOld, "UIDNEXT") != StatusValue(ANew, "UIDNEXT"))
    return {E::neMessageNew, E::neMessageExpunge};
  return {E::neFlagChange};
}

}  // namespace

TqxImap4NotifyScope TqxImap4NotifySteps::ReportNotifyEvents(const TqxImap4CommandParams& AParams) {
  TqxImap4NotifyScope Scope;
  // Held here: an overflow below drops the connection's.
  const std::shared_ptr<TqxImap4NotifySession> Session = FConnection.Notify();
  if (!Session) return Scope;
  bool Overflowed = false;
  const std::vector<TqxImap4MailBoxChangeNote> Notes = Session->TakeQueued(Overflowed);
  if (Overflowed) {
    // As after NOTIFY NONE (RFC 5465 5.8); what the selected mailbox has
    // pending goes out as without NOTIFY.
    FServer.StopNotify(FConnection);
    FServer.SendUntagged(FConnection, "OK [NOTIFICATIONOVERFLOW] Too many changes to tell; NOTIFY is off",
                         AParams.Command());
    return Scope;
  }
  try {
    for (const TqxImap4MailBoxChangeNote& Note : Notes) ReportMailBoxListChange(AParams, *Session, Note);
    ReportWatchedMailBoxes(AParams, *Session);
  } catch (const EqxImap4StorageError&) {
    // Told at the next look, when the store answers again.
  } catch (const EqxImap4ServerError&) {
  }
  if (!Session->Unsolicited() && !FConnection.Idling()) return Scope;
  const TqxImap4NotifyEvents Selected = Session->Set().SelectedEvents();
  Scope.SelectedMailBox = !Selected.Empty();
  // SELECTED-DELAYED keeps expunges for a command that may report them;
  // IDLE is one (RFC 5465 6.1.2).
  Scope.Expunges =
      Selected.Contains(E::neMessageExpunge) && (!Session->Set().SelectedDelayed() || FConnection.Idling());
  Scope.FlagChanges = Selected.Contains(E::neFlagChange);
  return Scope;
}

void TqxImap4NotifySteps::ReportWatchedMailBoxes(const TqxImap4CommandParams& AParams,
                                                 TqxImap4NotifySession& ASession) {
  const char Separator = FServer.MailBoxSeparator();
  const bool Selected = FConnection.State() == csSelected;
  // Read first: a change made while we look is looked at next time.
  const uint64_t Changes = FServer.FMessageChanges.load();
  const std::string SelectedName = Selected ? FConnection.SelectedMailBox() : std::string();
  // A store that tells of its changes has told of none since the last look.
  if (Changes != 0 && Changes == ASession.SeenChanges() && SelectedName == ASession.SeenSelected()) return;
  ASession.SetSeen(Changes, SelectedName);
  for (auto& [Name, Entry] : ASession.Watched()) {
    if (Selected && Name == SelectedName) continue;
    const uint64_t Version = FServer.Storage(FConnection).GetMailBoxVersion(Name);
    if (Version != 0 && Version == Entry.Version) continue;
    std::optional<std::string> Status = NotifyStatusItems(AParams, Name);
    // A mailbox gone is told by its deletion.
    if (!Status) continue;
    const TqxImap4NotifyEvents Changed = StatusChange(Entry.Status, *Status, Version != Entry.Version);
    Entry.Version = Version;
    Entry.Status = std::move(*Status);
    const TqxImap4NotifyEvents Wanted = ASession.Set().EventsFor(Name, ASession.Subscribed().contains(Name), Separator);
    if ((Changed & Wanted).Empty()) continue;
    FServer.SendUntagged(FConnection,
                         "STATUS " + TqxImap4MailBoxLister::Quoted(TqxImap4Server::WireMailBoxName(AParams, Name)) +
                             " (" + Entry.Status + ")",
                         AParams.Command());
  }
}

void TqxImap4NotifySteps::UpdateNotifyWatch(const TqxImap4CommandParams& AParams, TqxImap4NotifySession& ASession,
                                            const std::string& AName) {
  const bool Wanted =
      !(ASession.Set().EventsFor(AName, ASession.Subscribed().contains(AName), FServer.MailBoxSeparator()) &
        cImap4NotifyMessageEvents)
           .Empty();
  auto& Watched = ASession.Watched();
  if (!Wanted) {
    Watched.erase(AName);
    return;
  }
  if (Watched.contains(AName) || Watched.size() >= TqxImap4NotifySession::cMaxWatchedMailBoxes) return;
  TqxImap4NotifySession::TWatched Entry;
  Entry.Version = FServer.Storage(FConnection).GetMailBoxVersion(AName);
  // What it holds now is where its news start.
  if (std::optional<std::string> Status = NotifyStatusItems(AParams, AName))
    Entry.Status = std::move(*Status);
  Watched.emplace(AName, std::move(Entry));
}

void TqxImap4NotifySteps::ReportMailBoxListChange(const TqxImap4CommandParams& AParams,
                                                  TqxImap4NotifySession& ASession,
                                                  const TqxImap4MailBoxChangeNote& ANote) {
  const TqxImap4NotifySet& Set = ASession.Set();
  const char Separator = FServer.MailBoxSeparator();
  std::set<std::string>& Subscribed = ASession.Subscribed();
  const std::string SeparatorText = TqxImap4MailBoxLister::Quoted(std::string_view(&Separator, 1));
  // A LIST line for a mailbox that exists, with its attributes as LIST
  // shows them and \Subscribed (RFC 5258) when it is.
  // The attributes LIST shows for a mailbox that exists, and \Subscribed
  // (RFC 5258) when it is. The store's word on the subscription is kept: a
  // mailbox may be subscribed as it is made.
  const auto Attributes = [&](const std::string& AName) {
    TqxImap4MailBoxList Found;
    const TqxImap4MailBoxItem* MailBox = FServer.Storage(FConnection).FindMailBox(AName, Found);
    std::string Text;
    const auto Add = [&Text](const std::string& AAttribute) {
      if (AAttribute.empty()) return;
      if (!Text.empty()) Text += ' ';
      Text += AAttribute;
    };
    if (MailBox != nullptr) {
      Add(AttributesToString(MailBox->Attributes));
      Add(TqxImap4MailBoxLister(FServer, FConnection).SpecialUseAttributes(*MailBox));
      if (MailBox->Subscribed)
        Subscribed.insert(AName);
      else
        Subscribed.erase(AName);
    }
    if (Subscribed.contains(AName)) Add("\\Subscribed");
    return Text;
  };
  const auto ListLine = [&](const std::string& AName, const std::string& AAttributes, const std::string& AOldName) {
    std::string Line = "LIST (" + AAttributes + ") " + SeparatorText + " " +
                       TqxImap4MailBoxLister::Quoted(TqxImap4Server::WireMailBoxName(AParams, AName));
    if (!AOldName.empty())
      Line += " (\"OLDNAME\" (" + TqxImap4MailBoxLister::Quoted(TqxImap4Server::WireMailBoxName(AParams, AOldName)) +
              "))";
    FServer.SendUntagged(FConnection, Line, AParams.Command());
  };
  const auto Wants = [&](const std::string& AName, E AEvent) {
    return !ANote.Own && Set.EventsFor(AName, Subscribed.contains(AName), Separator).Contains(AEvent);
  };

  switch (ANote.Change) {
    case TqxImap4MailBoxChange::mcCreated: {
      const std::string Text = Attributes(ANote.MailBox);
      if (Wants(ANote.MailBox, E::neMailboxName)) ListLine(ANote.MailBox, Text, {});
      UpdateNotifyWatch(AParams, ASession, ANote.MailBox);
      break;
    }
    case TqxImap4MailBoxChange::mcDeleted:
      if (Wants(ANote.MailBox, E::neMailboxName))
        FServer.SendUntagged(FConnection,
                             "LIST (\\NonExistent) " + SeparatorText + " " +
                                 TqxImap4MailBoxLister::Quoted(TqxImap4Server::WireMailBoxName(AParams, ANote.MailBox)),
                             AParams.Command());
      ASession.Watched().erase(ANote.MailBox);
      Subscribed.erase(ANote.MailBox);
      break;
    case TqxImap4MailBoxChange::mcRenamed: {
      // The mailboxes below the old name moved with it (RFC 3501 6.3.5):
      // each is told under its new name (RFC 5465 5.4).
      std::vector<std::pair<std::string, std::string>> Moved{{ANote.OldName, ANote.MailBox}};
      TqxImap4MailBoxList All;
      FServer.Storage(FConnection).FindMailBox({}, All);
      const std::string Below = ANote.MailBox + Separator;
      for (int I = 0; I < All.Count(); ++I)
        if (const std::string& Name = All.Items(I).Name; Name.starts_with(Below))
          Moved.emplace_back(ANote.OldName + Separator + Name.substr(Below.size()), Name);
      for (const auto& [Old, New] : Moved) {
        const bool WasSubscribed = Subscribed.erase(Old) > 0;
        if (WasSubscribed) Subscribed.insert(New);
        auto Entry = ASession.Watched().extract(Old);
        if (Wants(Old, E::neMailboxName) || Wants(New, E::neMailboxName)) ListLine(New, Attributes(New), Old);
        if (!Entry.empty()) {
          Entry.key() = New;
          ASession.Watched().insert(std::move(Entry));
        }
        UpdateNotifyWatch(AParams, ASession, New);
      }
      break;
    }
    case TqxImap4MailBoxChange::mcSubscribed:
    case TqxImap4MailBoxChange::mcUnsubscribed: {
      const bool Before = Wants(ANote.MailBox, E::neSubscriptionChange);
      if (ANote.Change == TqxImap4MailBoxChange::mcSubscribed)
        Subscribed.insert(ANote.MailBox);
      else
        Subscribed.erase(ANote.MailBox);
      if (Before || Wants(ANote.MailBox, E::neSubscriptionChange))
        ListLine(ANote.MailBox, Attributes(ANote.MailBox), {});
      UpdateNotifyWatch(AParams, ASession, ANote.MailBox);
      break;
    }
  }
}

void TqxImap4NotifySteps::ReportNotifyArrivals(const TqxImap4CommandParams& AParams, size_t ACount) {
  const std::shared_ptr<TqxImap4NotifySession>& Session = FConnection.Notify();
  if (!Session || ACount == 0) return;
  const TqxImap4FetchList& Items = Session->Set().NewMessageFetch();
  if (Items.Count() == 0 || !Session->Set().SelectedEvents().Contains(E::neMessageNew)) return;
  TqxImap4MailBoxView& View = FConnection.MailBoxView();
  try {
    for (uint32_t Number = View.Count() - uint32_t(ACount); Number < View.Count(); ++Number)
      TqxImap4FetchSteps(FServer, FConnection).FetchMessage(AParams, true, View.Messages().Items(int(Number)), Items);
  } catch (const EqxImap4StorageError&) {
    // The message is there all the same; the client may fetch it itself.
  } catch (const EqxImap4ServerError&) {
  }
}

}  // namespace qx
