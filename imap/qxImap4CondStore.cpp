/*
 * Reads the CONDSTORE and QRESYNC parameters of SELECT, FETCH and STORE and writes the MODSEQ
 * parts of their answers. The free functions only take text apart; the TqxImap4ModSeqSteps methods
 * check it against the server's extensions and the connection's state. AddSelectModSeqLines
 * records at selection whether the mailbox keeps MODSEQs, and RequireModSeq, EnableCondStore and
 * ModSeqItem rely on that record afterwards. The modifier readers finish their syntax checks
 * before they call RequireModSeq, so a malformed command does not switch CONDSTORE on.
 */
#include "imap/qxImap4CondStore.h"

#include <algorithm>
#include <cstdint>

#include "common/qxTextUtils.h"
#include "imap/qxImap4ModSeqSteps.h"
#include "imap/qxImap4Server.h"
#include "mail/qxImapFetchList.h"

// CONDSTORE (RFC 7162 3.1): the MODSEQ the store keeps for every message
// and HIGHESTMODSEQ for every mailbox, shown to clients that ask for them
// and used for FETCH CHANGEDSINCE and STORE UNCHANGEDSINCE. A store that
// keeps none (HighestModSeq 0) makes its mailboxes NOMODSEQ.
namespace qx {

// Takes digits only, without sign or blanks, and leaves AValue untouched when it returns false.
bool ParseModSeq(std::string_view AText, uint64_t& AValue, bool AZero) noexcept {
  // 2^63 - 1 has 19 digits.
  if (AText.empty() || AText.size() > 19) return false;
  uint64_t Value = 0;
  for (const char C : AText) {
    if (C < '0' || C > '9') return false;
    // Cannot wrap: 19 digits give at most 9999999999999999999, which is below 2^64. The range
    // check after the loop then rejects what lies above 2^63 - 1.
    Value = Value * 10 + uint64_t(C - '0');
  }
  if (Value > uint64_t(INT64_MAX) || (Value == 0 && !AZero)) return false;
  AValue = Value;
  return true;
}

// Scans to the end of the first item or list while tracking quotes, brackets and parentheses. For
// "BODY[HEADER.FIELDS (From To)] (CHANGEDSINCE 5)" the blanks inside the brackets do not end the
// item, so AItems is "BODY[HEADER.FIELDS (From To)]" and ARest is "(CHANGEDSINCE 5)". The outputs
// are views into AText and are not set on failure.
bool SplitFetchItems(std::string_view AText, std::string_view& AItems, std::string_view& ARest) noexcept {
  size_t I = 0;
  int Depth = 0, Brackets = 0;
  bool Quoted = false;
  for (; I < AText.size(); ++I) {
    const char C = AText[I];
    if (Quoted) {
      // A backslash skips the character after it, so an escaped quote does not end the string.
      if (C == '\\')
        ++I;
      else if (C == '"')
        Quoted = false;
      continue;
    }
    if (C == '"') {
      Quoted = true;
    } else if (C == '[') {
      ++Brackets;
    } else if (C == ']') {
      if (Brackets > 0) --Brackets;
    } else if (C == '(') {
      ++Depth;
    } else if (C == ')') {
      if (Depth == 0) return false;
      // Only a parenthesis that closes outside brackets ends the items; the one in "[HEADER.FIELDS
      // (From)]" also brings Depth to 0, but the item goes on to its bracket. The increment keeps
      // the closing parenthesis in AItems.
      if (--Depth == 0 && Brackets == 0) {
        ++I;
        break;
      }
    } else if (C == ' ' && Depth == 0 && Brackets == 0) {
      break;
    }
  }
  if (Depth != 0 || Brackets != 0 || Quoted) return false;
  AItems = AText.substr(0, I);
  ARest = AText.substr(std::min(I, AText.size()));
  while (!ARest.empty() && ARest.front() == ' ') ARest.remove_prefix(1);
  while (!ARest.empty() && ARest.back() == ' ') ARest.remove_suffix(1);
  return true;
}

// AArgs holds the mailbox name and, optionally, one list of parameters. A parameter whose
// extension the server does not offer falls through to the unknown-parameter answer, just like a
// misspelt one.
TqxImap4SelectOptions TqxImap4ModSeqSteps::ReadSelectOptions(const TqxImap4CommandParams& AParams,
                                                              const TqxImap4Arguments& AArgs) {
  TqxImap4SelectOptions Options;
  if (AArgs.size() == 1) return Options;
  if (AArgs.size() != 2 || !AArgs[1].IsList()) TqxImap4Server::RaiseParseError(AParams);
  const TqxImap4Arguments& Items = AArgs[1].Items;
  for (size_t I = 0; I < Items.size(); ++I) {
    const TqxImap4Argument& Item = Items[I];
    if (Item.Kind != TqxImap4ArgumentKind::akAtom) TqxImap4Server::RaiseParseError(AParams);
    if (SameText(Item.Text, "CONDSTORE") && FServer.HasExtension(TqxImap4Extension::exCondStore)) {
      Options.CondStore = true;
      continue;
    }
    // RFC 7162 3.2.5: only after ENABLE QRESYNC, with its list right after.
    if (SameText(Item.Text, "QRESYNC") && FServer.OffersQresync()) {
      if (!FConnection.QresyncEnabled())
        TqxImap4Server::RaiseBad(AParams, AParams.Command() + " QRESYNC needs ENABLE QRESYNC first");
      TqxImap4QresyncParams Qresync;
      // The order of the tests matters: Items[++I] is reached only when a further item exists, and
      // the increment makes the loop skip the list it has just consumed. A second QRESYNC is
      // refused.
      if (I + 1 >= Items.size() || Options.Qresync || !ParseQresyncParams(Items[++I], Qresync))
        TqxImap4Server::RaiseBad(AParams, AParams.Command() + " Malformed QRESYNC parameters");
      Options.Qresync = std::move(Qresync);
      continue;
    }
    TqxImap4Server::RaiseBad(AParams, AParams.Command() + " Unknown parameter: " + Item.Text);
  }
  // Set only after the whole list was accepted. It bypasses EnableCondStore, whose untagged line
  // would report the mailbox still selected; the new one's HIGHESTMODSEQ comes from
  // AddSelectModSeqLines.
  if (Options.CondStore) FConnection.FCondStoreEnabled = true;
  return Options;
}

void TqxImap4ModSeqSteps::AddSelectModSeqLines(const TqxImap4CommandParams& AParams,
                                               const TqxImap4MailBoxItem& AMailBox,
                                               const TqxImap4SelectOptions& AOptions, TqxStringList& ALines) {
  // Cleared before the early return, so that the answer for a previously selected mailbox cannot
  // linger.
  FConnection.FSelectedHasModSeq = false;
  if (!FServer.HasExtension(TqxImap4Extension::exCondStore)) return;
  // Looked up again now that the messages are listed: a store may learn
  // it only from its message records.
  const uint64_t Highest = std::max(AMailBox.HighestModSeq, HighestModSeq(AMailBox.Name));
  FConnection.FSelectedHasModSeq = Highest != 0;
  // RFC 7162 3.1.2: every SELECT and EXAMINE says which it is.
  if (Highest == 0) {
    ALines.Add("* OK [NOMODSEQ] This mailbox keeps no MODSEQ");
    return;
  }
  ALines.Add("* OK [HIGHESTMODSEQ " + std::to_string(Highest) + "] Highest");
  // Reached only with a nonzero HIGHESTMODSEQ; on a NOMODSEQ mailbox the QRESYNC parameters are
  // read but get no lines.
  if (AOptions.Qresync) AddQresyncLines(AParams, AMailBox, *AOptions.Qresync, ALines);
}

// The gate for commands that use MODSEQs. Both refusals come before CONDSTORE is enabled, so a
// refused command leaves the session as it was. With no mailbox selected the second check does not
// apply.
void TqxImap4ModSeqSteps::RequireModSeq(const TqxImap4CommandParams& AParams) {
  if (!FServer.HasExtension(TqxImap4Extension::exCondStore)) TqxImap4Server::RaiseParseError(AParams);
  // RFC 7162 3.1.2.2: a NOMODSEQ mailbox has no MODSEQ to compare with.
  if (FConnection.State() == csSelected && !FConnection.SelectedHasModSeq())
    TqxImap4Server::RaiseBad(AParams, AParams.Command() + " The mailbox keeps no MODSEQ");
  EnableCondStore(AParams);
}

// Cuts the modifiers off AItemText and returns them. "(FLAGS) (CHANGEDSINCE 12 VANISHED)" leaves
// "(FLAGS)" in AItemText and gives ChangedSince 12 with Vanished set. Without modifiers AItemText
// stays as it is; an empty modifier list is an error.
TqxImap4FetchModifiers TqxImap4ModSeqSteps::ReadFetchModifiers(const TqxImap4CommandParams& AParams,
                                                               std::string_view& AItemText, bool AUseUID) {
  TqxImap4FetchModifiers Modifiers;
  std::string_view Items, Rest;
  if (!SplitFetchItems(AItemText, Items, Rest)) TqxImap4Server::RaiseBad(AParams, "FETCH parse error");
  if (Rest.empty()) return Modifiers;
  AItemText = Items;
  TqxImap4Arguments Args;
  if (!FServer.HasExtension(TqxImap4Extension::exCondStore) || !ParseImap4Arguments(Rest, {}, Args) ||
      Args.size() != 1 || !Args[0].IsList() || Args[0].Items.empty())
    TqxImap4Server::RaiseBad(AParams, "FETCH parse error");
  const TqxImap4Arguments& List = Args[0].Items;
  for (size_t I = 0; I < List.size(); ++I) {
    if (List[I].Kind != TqxImap4ArgumentKind::akAtom) TqxImap4Server::RaiseBad(AParams, "FETCH parse error");
    // 0 is outside RFC 7162's grammar, but a client that knows no MODSEQ
    // yet may well send it; it asks for every message, as Dovecot reads it.
    uint64_t Since = 0;
    // Each modifier may come once and in either order; a repeated one fails its test and ends in
    // the parse error.
    if (SameText(List[I].Text, "CHANGEDSINCE") && !Modifiers.ChangedSince && I + 1 < List.size() &&
        List[I + 1].Kind == TqxImap4ArgumentKind::akAtom && ParseModSeq(List[I + 1].Text, Since, true)) {
      Modifiers.ChangedSince = Since;
      ++I;
    } else if (SameText(List[I].Text, "VANISHED") && !Modifiers.Vanished) {
      Modifiers.Vanished = true;
    } else {
      TqxImap4Server::RaiseBad(AParams, "FETCH parse error");
    }
  }
  // RFC 7162 3.2.6: VANISHED goes with UID FETCH and CHANGEDSINCE, after
  // ENABLE QRESYNC.
  if (Modifiers.Vanished && (!AUseUID || !Modifiers.ChangedSince || !FConnection.QresyncEnabled()))
    TqxImap4Server::RaiseBad(AParams,
                             AParams.Command() + " VANISHED needs UID FETCH, CHANGEDSINCE and ENABLE QRESYNC");
  // Tests whether the modifier was given, not its value, so CHANGEDSINCE 0 enables CONDSTORE too.
  if (Modifiers.ChangedSince) RequireModSeq(AParams);
  return Modifiers;
}

// The early return makes the HIGHESTMODSEQ line go out at most once, on the change from off to on.
void TqxImap4ModSeqSteps::EnableCondStore(const TqxImap4CommandParams& AParams) {
  if (FConnection.CondStoreEnabled()) return;
  FConnection.FCondStoreEnabled = true;
  // RFC 7162 3.1: enabled with a mailbox open, the client learns where the
  // mailbox stands, as SELECT would have told it.
  if (FConnection.State() == csSelected && FConnection.SelectedHasModSeq())
    FServer.SendUntagged(FConnection,
                         "OK [HIGHESTMODSEQ " + std::to_string(HighestModSeq(FConnection.SelectedMailBox())) +
                             "] Highest",
                         AParams.Command());
}

// Starts with a blank so that it can be appended directly to other FETCH items; empty when the
// session or the mailbox has no use for MODSEQs.
std::string TqxImap4ModSeqSteps::ModSeqItem(const TqxImap4CommandConnection& AConnection,
                                            const TqxImap4MessageItem& AMessage) {
  if (!AConnection.CondStoreEnabled() || !AConnection.SelectedHasModSeq()) return {};
  return " MODSEQ (" + std::to_string(AMessage.ModSeq) + ")";
}

// Sequence number 3, UID 17 and MODSEQ 42 give "3 FETCH (UID 17 FLAGS (...) MODSEQ (42))". The
// leading "* " is not included.
std::string TqxImap4ModSeqSteps::FlagsChangedLine(const TqxImap4CommandConnection& AConnection,
                                                  const TqxImap4MessageItem& AMessage) {
  return std::to_string(AMessage.SequenceNumber) + " FETCH (UID " + std::to_string(AMessage.UID) + " FLAGS (" +
         FlagListToString(AMessage.Flags, AMessage.Keywords) + ")" + ModSeqItem(AConnection, AMessage) + ")";
}

// Asks the store anew on each call. A mailbox that is not found gives 0, the same as one that
// keeps no MODSEQs.
uint64_t TqxImap4ModSeqSteps::HighestModSeq(const std::string& AMailBox) {
  TqxImap4MailBoxList MailBoxes;
  const TqxImap4MailBoxItem* MailBox = FServer.Storage(FConnection).FindMailBox(AMailBox, MailBoxes);
  return MailBox == nullptr ? 0 : MailBox->HighestModSeq;
}

// Returns a value whenever it returns at all, so UNCHANGEDSINCE 0 stays distinct from a STORE
// without the modifier.
std::optional<uint64_t> TqxImap4ModSeqSteps::ReadStoreModifiers(const TqxImap4CommandParams& AParams,
                                                                const TqxImap4Argument& AList) {
  // RFC 7162 3.1.3: (UNCHANGEDSINCE n), n may be 0.
  uint64_t Since = 0;
  if (!FServer.HasExtension(TqxImap4Extension::exCondStore) || AList.Items.size() != 2 ||
      AList.Items[0].Kind != TqxImap4ArgumentKind::akAtom || !SameText(AList.Items[0].Text, "UNCHANGEDSINCE") ||
      AList.Items[1].Kind != TqxImap4ArgumentKind::akAtom || !ParseModSeq(AList.Items[1].Text, Since, true))
    TqxImap4Server::RaiseBad(AParams, "STORE parse error");
  RequireModSeq(AParams);
  return Since;
}

}  // namespace qx
