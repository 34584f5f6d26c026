#include <algorithm>
#include <optional>
#include <set>

#include "common/qxTextUtils.h"
#include "common/qxUtils.h"
#include "imap/qxImap4MailBoxLister.h"
#include "imap/qxImap4ModSeqSteps.h"
#include "imap/qxImap4Server.h"
#include "imap/qxRegex.h"

namespace qx {

namespace {

const char* const ModeWords[2] = {"READ-WRITE", "READ-ONLY"};

bool IsPlainRegExChar(unsigned char C) {
  return (C >= '0' && C <= '9') || (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z') || C >= 0x80;
}

// A byte of the pattern as an expression that matches only itself. A
// backslash before a non-alphanumeric character always means the
// character itself; control characters go as code points so that the
// expression stays printable.
void AppendLiteral(std::string& AOut, unsigned char C) {
  static const char Hex[] = "0123456789ABCDEF";
  if (IsPlainRegExChar(C)) {
    AOut += char(C);
  } else if (C >= 0x20 && C < 0x7F) {
    AOut += '\\';
    AOut += char(C);
  } else {
    AOut += "\\x{";
    AOut += Hex[C >> 4];
    AOut += Hex[C & 0xF];
    AOut += '}';
  }
}

}  // namespace

std::string TqxImap4Server::MailBoxPatternToRegEx(std::string_view APattern, char ASeparator) {
  std::string Result = "^";
  size_t I = 0;
  while (I < APattern.size()) {
    if (APattern[I] != '%' && APattern[I] != '*') {
      AppendLiteral(Result, static_cast<unsigned char>(APattern[I]));
      ++I;
      continue;
    }
    bool AnyRun = false;
    for (; I < APattern.size() && (APattern[I] == '%' || APattern[I] == '*'); ++I) AnyRun |= APattern[I] == '*';
    if (AnyRun) {
      Result += ".*";
    } else {
      Result += "[^";
      AppendLiteral(Result, static_cast<unsigned char>(ASeparator));
      Result += "]*";
    }
  }
  Result += '$';
  return Result;
}

std::unique_ptr<TqxImap4ServerMailBoxInfo> TqxImap4Server::BuildMailBoxInfo(TqxImap4CommandConnection& AConnection,
                                                                            const TqxImap4CommandParams& AParams,
                                                                            TqxImap4MessageList& AMessages,
                                                                            TqxImap4MailBoxItem& AMailBox,
                                                                            bool AClaimRecent) {
  Storage(AConnection).AssignMissingUIDs(AParams, AMessages, AMailBox.Name, &AMailBox);
  if (AClaimRecent) {
    std::vector<TqxImap4MessageItem*> All;
    for (int I = 0; I < AMessages.Count(); ++I) All.push_back(&AMessages.Items(I));
    Storage(AConnection).ClaimRecent(AMailBox.Name, All);
  }
  auto Info = std::make_unique<TqxImap4ServerMailBoxInfo>();
  Info->Name = AMailBox.Name;
  Info->Flags = AMailBox.Flags;
  Info->PermanentFlags = AMailBox.PermanentFlags;
  Info->UIDNext = AMailBox.UIDNext;
  Info->UIDValidity = AMailBox.UIDValidity;
  for (int I = 0; I < AMessages.Count(); ++I) {
    const TqxImap4MessageItem& Message = AMessages.Items(I);
    // Only numbered messages can be addressed; the others are not shown.
    if (!Message.HasUID()) continue;
    ++Info->MessageCount;
    // UIDNEXT must never promise a UID that is taken, whatever the item says.
    if (Message.UID >= Info->UIDNext) Info->UIDNext = Message.UID + 1;
    if (!Message.Flags.Contains(TqxMailMessageFlag::mfSeen)) {
      ++Info->UnseenCount;
      if (Info->FirstUnseen == 0) Info->FirstUnseen = Info->MessageCount;
    }
    if (Message.Flags.Contains(TqxMailMessageFlag::mfRecent)) ++Info->RecentCount;
  }
  return Info;
}

void TqxImap4Server::ProcessSelectMailBox(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams,
                                          bool AReadOnly) {
  const TqxImap4Arguments Args = CommandArguments(AParams);
  if (Args.empty()) RaiseParseError(AParams);
  const std::optional<std::string> Name = MailBoxName(AParams, Args[0]);
  const TqxImap4SelectOptions Options = TqxImap4ModSeqSteps(*this, AConnection).ReadSelectOptions(AParams, Args);
  // The mailbox open before is closed first (RFC 3501 6.3.1), so a SELECT
  // that fails leaves none selected; a rev2 or QRESYNC client is told so
  // (RFC 9051 7.1, RFC 7162 3.2.11: CLOSED). A command that does not parse
  // changes nothing.
  const bool Rev2 = AConnection.Imap4Rev2();
  if (AConnection.State() == csSelected) {
    SetConnectionState(AConnection, csAuthenticated);
    if (Rev2 || AConnection.QresyncEnabled())
      SendUntagged(AConnection, "OK [CLOSED] Previous mailbox closed", AParams.Command());
  }
  TqxImap4MailBoxList MailBoxes;
  TqxImap4MailBoxItem* MailBox = Storage(AConnection).FindMailBox(*Name, MailBoxes);
  if (MailBox == nullptr) RaiseNo(AParams, "[NONEXISTENT] Mailbox does not exist");
  // Read before the list: a change that slips in between moves the version
  // again, and the next look at the mailbox finds it.
  const uint64_t Version = Storage(AConnection).GetMailBoxVersion(*Name);
  bool Handled = false;
  std::unique_ptr<TqxImap4MessageList> Messages =
      Storage(AConnection).GetMessageList(*Name, TqxImap4MessageFilter(), Handled);
  if (!Messages) RaiseNo(AParams, "Access denied");
  // EXAMINE is read-only all the way down: \Recent stays for a SELECT. A
  // rev2 session has no use for it and leaves it to a rev1 one.
  const std::unique_ptr<TqxImap4ServerMailBoxInfo> Info =
      BuildMailBoxInfo(AConnection, AParams, *Messages, *MailBox, !AReadOnly && !Rev2);
  if (Rev2) {
    const TqxMailMessageFlags Recent{TqxMailMessageFlag::mfRecent};
    for (int I = 0; I < Messages->Count(); ++I) Messages->Items(I).Flags.Exclude(TqxMailMessageFlag::mfRecent);
    Info->Flags = Info->Flags - Recent;
    Info->PermanentFlags = Info->PermanentFlags - Recent;
  }

  SetConnectionState(AConnection, csSelected);
  AConnection.SetReadOnly(AReadOnly);
  AConnection.SetSelectedMailBox(*Name);
  AConnection.SetSelectedMailBoxKey(Info->UIDValidity);
  TqxImap4MailBoxView& View = AConnection.MailBoxView();
  View.Reset(std::move(Messages), Version);
  AConnection.EndSearchContexts();
  View.SetMailBoxFlags(Info->Flags, Info->PermanentFlags);

  auto Lines = std::make_unique<TqxStringList>();
  Lines->Add("* " + std::to_string(Info->MessageCount) + " EXISTS");
  // RFC 9051 6.3.2 drops RECENT and the UNSEEN code and asks for the
  // mailbox's LIST line instead.
  if (Rev2) {
    Lines->Add(TqxImap4MailBoxLister(*this, AConnection).Imap4Rev2SelectListLine(AParams, *MailBox));
  } else {
    Lines->Add("* " + std::to_string(Info->RecentCount) + " RECENT");
    if (Info->FirstUnseen > 0) Lines->Add("* OK [UNSEEN " + std::to_string(Info->FirstUnseen) + "] first unseen");
  }
  Lines->Add("* OK [UIDVALIDITY " + Info->UIDValidity + "] UIDs valid");
  Lines->Add("* OK [UIDNEXT " + std::to_string(Info->UIDNext) + "] Predicted next UID");
  Lines->Add("* FLAGS (" + View.FlagsText() + ")");
  Lines->Add("* OK [PERMANENTFLAGS (" + (AReadOnly ? std::string() : View.PermanentFlagsText()) + ")] .");
  TqxImap4ModSeqSteps(*this, AConnection).AddSelectModSeqLines(AParams, *MailBox, Options, *Lines);
  SendLinesAndTagged(AConnection, AParams, std::move(Lines),
                     std::string("OK [") + ModeWords[AReadOnly ? 1 : 0] + "] " + AParams.Command() + " completed");
}

void TqxImap4Server::ProcessListMailBoxes(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams,
                                          bool AAll) {
  const TqxImap4Arguments Args = CommandArguments(AParams);
  const bool Basic = Args.size() == 2 && !Args[0].IsList() && !Args[1].IsList();
  if (AAll && !Basic && HasExtension(TqxImap4Extension::exListExtended)) {
    ProcessListExtended(AConnection, AParams, Args);
    return;
  }
  if (Args.size() != 2 || !Args[0].IsAString() || !Args[1].IsAString()) RaiseParseError(AParams);
  auto Lines = std::make_unique<TqxStringList>();
  if (Args[1].Text.empty()) {
    // The hierarchy delimiter query: answered without the store.
    Lines->Add(TqxImap4MailBoxLister::ListLine(AParams.Command(), "\\Noselect", MailBoxSeparator(), {}));
  } else {
    TqxImap4MailBoxList MailBoxes;
    Storage(AConnection).FindMailBox({}, MailBoxes);
    TqxImap4MailBoxLister(*this, AConnection)
        .ListMailBoxes(AParams, *Lines, AAll, Args[1].Text, Args[0].Text, MailBoxes);
  }
  SendLinesAndTagged(AConnection, AParams, std::move(Lines), "OK " + AParams.Command() + " completed");
}

void TqxImap4Server::ProcessSubscription(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams,
                                         bool ASubscribe) {
  const std::optional<std::string> Name = MailBoxName(AParams, CommandArguments(AParams, 1)[0]);
  TqxImap4MailBoxList MailBoxes;
  TqxImap4MailBoxItem* MailBox = Storage(AConnection).FindMailBox(*Name, MailBoxes);
  if (MailBox == nullptr) RaiseNo(AParams, "Access denied");
  MailBox->Subscribed = ASubscribe;
  if (!Storage(AConnection).UpdateMailBox(*MailBox)) RaiseNo(AParams, "Access denied");
  SendTagged(AConnection, AParams, "OK " + AParams.Command() + " completed");
}

void TqxImap4Server::ProcessList(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams) {
  ProcessListMailBoxes(AConnection, AParams, true);
}

void TqxImap4Server::ProcessLsub(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams) {
  ProcessListMailBoxes(AConnection, AParams, false);
}

void TqxImap4Server::ProcessCreate(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams) {
  const TqxImap4Arguments Args = CommandArguments(AParams);
  if (Args.empty() || Args.size() > 2) RaiseParseError(AParams);
  const std::optional<std::string> Name = MailBoxName(AParams, Args[0], true);
  const std::string SpecialUse =
      Args.size() == 2 ? TqxImap4MailBoxLister(*this, AConnection).CreateSpecialUse(AParams, Args[1]) : std::string();
  TqxImap4MailBoxList MailBoxes;
  Storage(AConnection).FindMailBox(*Name, MailBoxes);
  if (MailBoxes.Count() > 0) RaiseNo(AParams, "[ALREADYEXISTS] Mailbox already exists");
  if (!Storage(AConnection).CreateMailBox(*Name)) RaiseNo(AParams, "Access denied");
  if (!SpecialUse.empty()) {
    // A mailbox that cannot keep its use is not left behind (RFC 6154 5.2).
    TqxImap4MailBoxItem* MailBox = Storage(AConnection).FindMailBox(*Name, MailBoxes);
    if (MailBox != nullptr) MailBox->SpecialUse = SpecialUse;
    if (MailBox == nullptr || !Storage(AConnection).UpdateMailBox(*MailBox)) {
      Storage(AConnection).DeleteMailBox(*Name);
      RaiseNo(AParams, "Access denied");
    }
  }
  SendTagged(AConnection, AParams, "OK CREATE completed");
}

void TqxImap4Server::ProcessDelete(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams) {
  const std::optional<std::string> Name = MailBoxName(AParams, CommandArguments(AParams, 1)[0]);
  TqxImap4MailBoxList MailBoxes;
  // The selection is left alone even when it is this mailbox: it keeps its
  // name, and the next command on it finds nothing.
  // DELETE has always answered "Access denied" for any refusal; the codes
  // tell a client which one it was (RFC 5530, RFC 9051 6.3.5).
  if (Storage(AConnection).FindMailBox(*Name, MailBoxes) == nullptr) RaiseNo(AParams, "[NONEXISTENT] Access denied");
  if (!Storage(AConnection).DeleteMailBox(*Name)) {
    // A store that keeps a mailbox while others live below it says why
    // (RFC 9051 6.3.5).
    MailBoxes.Clear();
    Storage(AConnection).FindMailBox({}, MailBoxes);
    const std::string Below = *Name + MailBoxSeparator();
    for (int I = 0; I < MailBoxes.Count(); ++I)
      if (MailBoxes.Items(I).Name.starts_with(Below))
        RaiseNo(AParams, "[HASCHILDREN] Access denied");
    RaiseNo(AParams, "Access denied");
  }
  SendTagged(AConnection, AParams, "OK DELETE completed");
}

void TqxImap4Server::ProcessRename(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams) {
  const TqxImap4Arguments Args = CommandArguments(AParams, 2);
  const std::string Existing = MailBoxName(AParams, Args[0]);
  const std::string NewName = MailBoxName(AParams, Args[1], true);
  if (Existing == NewName) RaiseParseError(AParams);
  TqxImap4MailBoxList MailBoxes;
  if (Storage(AConnection).FindMailBox(Existing, MailBoxes) == nullptr)
    RaiseNo(AParams, "[NONEXISTENT] Mailbox does not exist");
  Storage(AConnection).FindMailBox(NewName, MailBoxes);
  if (MailBoxes.Count() > 0) RaiseNo(AParams, "[ALREADYEXISTS] Mailbox already exists");
  if (!Storage(AConnection).RenameMailBox(Existing, NewName)) RaiseNo(AParams, "Access denied");
  SendTagged(AConnection, AParams, "OK RENAME completed");
}

void TqxImap4Server::ProcessSubscribe(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams) {
  ProcessSubscription(AConnection, AParams, true);
}

void TqxImap4Server::ProcessUnsubscribe(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams) {
  ProcessSubscription(AConnection, AParams, false);
}

void TqxImap4Server::ProcessSelect(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams) {
  ProcessSelectMailBox(AConnection, AParams, false);
}

void TqxImap4Server::ProcessExamine(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams) {
  ProcessSelectMailBox(AConnection, AParams, true);
}

void TqxImap4Server::ProcessStatus(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams) {
  const TqxImap4Arguments Args = CommandArguments(AParams, 2);
  const std::string Name = MailBoxName(AParams, Args[0]);
  if (!Args[1].IsList()) RaiseParseError(AParams);
  std::vector<std::string> ItemNames;
  for (const TqxImap4Argument& Item : Args[1].Items) {
    if (Item.Kind != TqxImap4ArgumentKind::akAtom) RaiseParseError(AParams);
    CheckImap4Rev2StatusItem(AConnection, AParams, Item.Text);
    ItemNames.push_back(Item.Text);
  }

  const char* Error = nullptr;
  const std::optional<std::string> Answer =
      TqxImap4MailBoxLister(*this, AConnection).StatusItems(AParams, Name, ItemNames, Error);
  if (!Answer) RaiseNo(AParams, Error);
  SendUntagged(AConnection,
               "STATUS " + TqxImap4MailBoxLister::Quoted(WireMailBoxName(AParams, Name)) + " (" + *Answer + ")",
               AParams.Command());
  SendTagged(AConnection, AParams, "OK STATUS completed");
}

}  // namespace qx
