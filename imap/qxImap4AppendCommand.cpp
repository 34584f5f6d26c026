#include <cstring>
#include <limits>

#include "common/qxTextUtils.h"
#include "common/qxUtils.h"
#include "imap/qxImap4AppendDate.h"
#include "imap/qxImap4Server.h"
#include "imap/qxImap4StorageError.h"

namespace qx {

void TqxImap4Server::ReadAppendArguments(TqxImap4CommandConnection& AConnection, const TqxImap4CommandParams& AParams,
                                         const TqxImap4Arguments& AArguments, bool AMessage) {
  TqxAppendMessageInfo& Info = AConnection.AppendInfo();
  Info = TqxAppendMessageInfo();
  size_t Count = AArguments.size();
  if (AMessage) {
    // An empty message is no message.
    if (Count < 2 || AArguments.back().Kind != TqxImap4ArgumentKind::akLiteral || AArguments.back().Text.empty())
      RaiseParseError(AParams);
    --Count;
  }
  if (Count == 0) RaiseParseError(AParams);
  Info.MailBox = MailBoxName(AParams, AArguments[0]);
  // The flags and the date, once each; clients have sent them either way
  // round.
  bool HasFlags = false, HasDate = false;
  for (size_t I = 1; I < Count; ++I) {
    const TqxImap4Argument& Argument = AArguments[I];
    if (Argument.IsList() && !HasFlags) {
      std::string Flags;
      for (const TqxImap4Argument& Flag : Argument.Items) {
        if (Flag.Kind != TqxImap4ArgumentKind::akAtom) RaiseParseError(AParams);
        Flags += Flag.Text + ' ';
      }
      if (!ParseFlagList(Flags, Info.Flags, Info.Keywords)) RaiseParseError(AParams);
      HasFlags = true;
    } else if (Argument.Kind == TqxImap4ArgumentKind::akQuoted && !HasDate) {
      ReadAppendDate(Argument.Text, Info.Date);
      HasDate = true;
    } else {
      RaiseParseError(AParams);
    }
  }
}

void TqxImap4Server::ProcessAppend(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams) {
  const TqxImap4Arguments Arguments = CommandArguments(AParams);
  ReadAppendArguments(AConnection, AParams, Arguments, true);
  const TqxAppendMessageInfo& Info = AConnection.AppendInfo();
  TqxImap4MailBoxList MailBoxes;
  if (!FindMailBox(AConnection, Info.MailBox, MailBoxes)) RaiseNo(AParams, "[TRYCREATE] Mailbox does not exist");

  TqxStringList Lines;
  const std::string& Literal = Arguments.back().Text;
  // A non-synchronising literal over the limit was read to its end.
  if (OverAppendLimit(Literal.size()))
    RaiseNo(AParams, "[TOOBIG] Message of " + std::to_string(Literal.size()) + " bytes exceeds the size limit");
  if (!Literal.empty()) {
    TqxMemoryStream Stream(Literal);
    Stream.SetPosition(0);
    TqxStringsUtils(Lines, GetRequestCharSet(AConnection, Stream)).LoadFromStream(Stream, int64_t(Literal.size()));
  }
  std::string Answer = "NO Access denied";
  try {
    // A new message is recent, whatever the client asked for (RFC 3501 6.3.11).
    TqxImap4MessageItem Message;
    Message.Flags = Info.Flags | TqxMailMessageFlags{TqxMailMessageFlag::mfRecent};
    Message.Keywords = Info.Keywords;
    Message.Date = Info.Date;
    if (AppendMessage(AConnection, Message, Lines, Info.MailBox))
      Answer = "OK " + AppendUidCode(AConnection, Info.MailBox, {Message.UID}) + "APPEND completed";
  } catch (const EqxImap4StorageError& E) {
    // Answered like any refusal: the connection and the commands sent
    // after this one go on.
    Answer = "NO " + E.ResponseText();
  }
  SendTagged(AConnection, AParams, Answer);
}

}  // namespace qx
