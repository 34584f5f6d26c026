#include <cstring>
#include <limits>
#include <span>

#include "common/qxTextUtils.h"
#include "common/qxUtils.h"
#include "imap/qxImap4AppendDate.h"
#include "imap/qxImap4AppendFile.h"
#include "imap/qxImap4Server.h"
#include "imap/qxImap4StorageError.h"
#include "imap/qxImap4UidPlus.h"

namespace qx {

namespace {

// Whether the bytes survive the split into lines and the CR LF joins.
bool KeepsAsLines(std::string_view AText) {
  for (size_t I = 0; I < AText.size(); ++I) {
    const char C = AText[I];
    if (C == '\0') return false;
    if (C == '\r' && (I + 1 == AText.size() || AText[I + 1] != '\n')) return false;
    if (C == '\n' && (I == 0 || AText[I - 1] != '\r')) return false;
  }
  return true;
}

}  // namespace

std::vector<TqxImap4Server::TAppendMessage> TqxImap4Server::ReadAppendArguments(
    TqxImap4CommandConnection& AConnection, const TqxImap4CommandParams& AParams, const TqxImap4Arguments& AArguments,
    TAppendData APending) {
  if (AArguments.empty()) RaiseParseError(AParams);
  const std::string MailBox = MailBoxName(AParams, AArguments[0]);
  std::vector<TAppendMessage> Messages;
  size_t I = 1;
  // RFC 3502: one message after another, each with its own flags and date.
  for (;;) {
    TAppendMessage Message;
    Message.Info.MailBox = MailBox;
    // The flags and the date, once each; clients have sent them either way
    // round.
    bool HasFlags = false, HasDate = false;
    for (; I < AArguments.size(); ++I) {
      const TqxImap4Argument& Argument = AArguments[I];
      if (Argument.IsList() && !HasFlags) {
        std::string Flags;
        for (const TqxImap4Argument& Flag : Argument.Items) {
          if (Flag.Kind != TqxImap4ArgumentKind::akAtom) RaiseParseError(AParams);
          Flags += Flag.Text + ' ';
        }
        if (!ParseFlagList(Flags, Message.Info.Flags, Message.Info.Keywords)) RaiseParseError(AParams);
        HasFlags = true;
      } else if (Argument.Kind == TqxImap4ArgumentKind::akQuoted && !HasDate) {
        ReadAppendDate(Argument.Text, Message.Info.Date);
        HasDate = true;
      } else {
        break;
      }
    }
    if (I == AArguments.size()) {
      // The options of the message whose literal is on its way.
      if (APending == TAppendData::adNone) RaiseParseError(AParams);
      Message.Data = APending;
      Messages.push_back(std::move(Message));
      break;
    }
    const TqxImap4Argument& Data = AArguments[I++];
    if (Data.Kind == TqxImap4ArgumentKind::akLiteral) {
      Message.Data = Data.Binary ? TAppendData::adLiteral8 : TAppendData::adLiteral;
      Message.Text = &Data.Text;
      Message.Binary = Data.Binary;
      Message.File = dynamic_cast<TqxImap4AppendFile*>(AParams.LiteralSink(Data.Literal));
    } else if (Data.Kind == TqxImap4ArgumentKind::akAtom && SameText(Data.Text, "UTF8") && I < AArguments.size() &&
               AArguments[I].IsList() && AArguments[I].Items.size() == 1 &&
               AArguments[I].Items[0].Kind == TqxImap4ArgumentKind::akLiteral) {
      Message.Data = TAppendData::adUtf8;
      Message.Binary = AArguments[I].Items[0].Binary;
      Message.Text = &AArguments[I++].Items[0].Text;
    } else if (Data.Kind == TqxImap4ArgumentKind::akAtom && SameText(Data.Text, "CATENATE") &&
               I < AArguments.size() && AArguments[I].IsList() && IsCatenateList(AArguments[I].Items, false)) {
      Message.Data = TAppendData::adCatenate;
      Message.Parts = &AArguments[I++];
      for (const TqxImap4Argument& Part : Message.Parts->Items) Message.Binary = Message.Binary || Part.Binary;
    } else {
      RaiseParseError(AParams);
    }
    // An empty message is no message.
    if (Message.Text && Message.Text->empty() && !Message.File) RaiseParseError(AParams);
    CheckAppendData(AParams, Message.Data);
    Messages.push_back(std::move(Message));
    if (I == AArguments.size() && APending == TAppendData::adNone) break;
  }
  if (Messages.size() > 1 && !HasExtension(TqxImap4Extension::exMultiAppend)) RaiseParseError(AParams);
  if (APending != TAppendData::adNone) CheckAppendData(AParams, APending);
  AConnection.AppendInfo() = Messages.back().Info;
  return Messages;
}

void TqxImap4Server::CheckAppendData(const TqxImap4CommandParams& AParams, TAppendData AData) const {
  // A literal8 is BINARY's; UTF8 (...) needs the session to have enabled
  // UTF8=ACCEPT (RFC 6855 4).
  if (AData == TAppendData::adLiteral8 && !HasExtension(TqxImap4Extension::exBinary)) RaiseParseError(AParams);
  if (AData == TAppendData::adUtf8 && !AParams.Utf8()) RaiseParseError(AParams);
  if (AData == TAppendData::adCatenate && !HasExtension(TqxImap4Extension::exCatenate)) RaiseParseError(AParams);
}

bool TqxImap4Server::AcceptAppendLiteral(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams,
                                         std::string_view ABefore, int ADepth, bool ABinary, int64_t ASize) {
  TAppendData Pending = ABinary ? TAppendData::adLiteral8 : TAppendData::adLiteral;
  TqxImap4Arguments Arguments;
  if (ADepth == 0) {
    if (!ParseImap4Arguments(ABefore, AParams.Literals(), Arguments, AParams.Utf8())) RaiseParseError(AParams);
  } else if (ADepth == 1) {
    // The literal is an item of "UTF8 (" or "CATENATE (", whose list is
    // still open: the arguments end before that word.
    size_t ListStart = 0;
    int Depth = 0;
    for (TqxImap4Tokenizer Walk(ABefore, AParams.Literals(), AParams.Utf8());;) {
      const TqxImap4Token Token = Walk.Next();
      if (Token.Kind == TqxImap4TokenKind::tkEnd || Token.Kind == TqxImap4TokenKind::tkError) break;
      if (Token.Kind == TqxImap4TokenKind::tkListBegin && Depth++ == 0) ListStart = Token.Start;
      if (Token.Kind == TqxImap4TokenKind::tkListEnd) --Depth;
    }
    std::string_view Head = ABefore.substr(0, ListStart);
    while (!Head.empty() && Head.back() == ' ') Head.remove_suffix(1);
    const size_t WordStart = Head.find_last_of(' ') == std::string_view::npos ? 0 : Head.find_last_of(' ') + 1;
    const std::string_view Word = Head.substr(WordStart);
    TqxImap4Tokenizer HeadWalk(Head.substr(0, WordStart), AParams.Literals(), AParams.Utf8());
    const char* Error = nullptr;
    if (!ReadImap4Arguments(HeadWalk, Arguments, 0, Error) || !HeadWalk.AtEnd()) RaiseParseError(AParams);
    // The literals not taken before the list are its items'.
    TqxImap4Arguments Items;
    if (!ParseImap4Arguments(ABefore.substr(ListStart + 1),
                             std::span(AParams.Literals()).subspan(HeadWalk.LiteralsTaken()), Items, AParams.Utf8()))
      RaiseParseError(AParams);
    if (SameText(Word, "UTF8") && Items.empty())
      Pending = TAppendData::adUtf8;
    else if (SameText(Word, "CATENATE") && IsCatenateList(Items, true))
      Pending = TAppendData::adCatenate;
    else
      RaiseParseError(AParams);
  } else {
    RaiseParseError(AParams);
  }
  // A literal for the mailbox name is no message.
  if (Arguments.empty()) return false;
  // The message: well-formed, not empty, and the mailbox must exist
  // before the client sends it.
  if (ASize == 0) RaiseParseError(AParams);
  ReadAppendArguments(AConnection, AParams, Arguments, Pending);
  TqxImap4MailBoxList MailBoxes;
  bool Found = false;
  try {
    Found = Storage(AConnection).FindMailBox(AConnection.AppendInfo().MailBox, MailBoxes) != nullptr;
  } catch (const EqxImap4StorageError& E) {
    RaiseNo(AParams, E.ResponseText());
  }
  if (!Found) RaiseNo(AParams, "[TRYCREATE] Mailbox does not exist");
  return true;
}

void TqxImap4Server::ProcessAppend(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams) {
  const TqxImap4Arguments Arguments = CommandArguments(AParams);
  std::vector<TAppendMessage> Messages = ReadAppendArguments(AConnection, AParams, Arguments);
  const std::string MailBox = Messages.front().Info.MailBox;
  TqxImap4MailBoxList MailBoxes;
  if (!Storage(AConnection).FindMailBox(MailBox, MailBoxes)) RaiseNo(AParams, "[TRYCREATE] Mailbox does not exist");
  // Every part is fetched before anything is kept: a bad URL keeps nothing.
  std::vector<std::string> Catenated(Messages.size());
  for (size_t I = 0; I < Messages.size(); ++I) {
    if (Messages[I].Data != TAppendData::adCatenate) continue;
    Catenated[I] = CatenateText(AConnection, AParams, *Messages[I].Parts);
    if (Catenated[I].empty()) RaiseParseError(AParams);
    Messages[I].Text = &Catenated[I];
  }
  // A non-synchronising literal over the limit was read to its end.
  for (const TAppendMessage& Message : Messages) {
    const uint64_t Size = Message.File ? Message.File->LiteralSize() : Message.Text->size();
    if (OverAppendLimit(Size))
      RaiseNo(AParams, "[TOOBIG] Message of " + std::to_string(Size) + " bytes exceeds the size limit");
  }

  // The store keeps a message as lines: a NUL or a lone CR or LF would
  // not come back as sent, and a mailbox that cannot keep binary content
  // refuses it (RFC 3516 4.4).
  for (const TAppendMessage& Message : Messages)
    if (Message.Binary && !(Message.File ? Message.File->KeptAsSent() : KeepsAsLines(*Message.Text)))
      RaiseNo(AParams, "[UNKNOWN-CTE] The mailbox cannot store binary content");
  // A message file the disk did not take whole (full, failing).
  for (const TAppendMessage& Message : Messages)
    if (Message.File && !Message.File->Ready()) RaiseNo(AParams, "[UNAVAILABLE] Cannot save new message");

  // All or nothing (RFC 3502 6.3.11): the messages kept before one that
  // fails are deleted again.
  std::vector<TqxImap4MessageItem> Kept;
  std::vector<uint32_t> Uids;
  std::string Answer;
  try {
    for (const TAppendMessage& Message : Messages) {
      // A new message is recent, whatever the client asked for (RFC 3501 6.3.11).
      TqxImap4MessageItem Item;
      Item.Flags = Message.Info.Flags | TqxMailMessageFlags{TqxMailMessageFlag::mfRecent};
      Item.Keywords = Message.Info.Keywords;
      Item.Date = Message.Info.Date;
      bool Appended = false;
      if (Message.File) {
        Appended = Storage(AConnection).AppendMessageFile(Item, *Message.File, MailBox);
      } else {
        TqxStringList Lines;
        TqxMemoryStream Stream(*Message.Text);
        Stream.SetPosition(0);
        TqxStringsUtils(Lines, GetRequestCharSet(AConnection, Stream))
            .LoadFromStream(Stream, int64_t(Message.Text->size()));
        Appended = Storage(AConnection).AppendMessage(Item, Lines, MailBox);
      }
      if (!Appended) {
        Answer = "NO Access denied";
        break;
      }
      Uids.push_back(Item.UID);
      Kept.push_back(std::move(Item));
    }
  } catch (const EqxImap4StorageError& E) {
    // Answered like any refusal: the connection and the commands sent
    // after this one go on.
    Answer = "NO " + E.ResponseText();
  }
  if (!Answer.empty()) {
    for (TqxImap4MessageItem& Item : Kept) {
      // A store that answers only OnAppendMessage names nothing it kept.
      if (Item.Name.empty()) continue;
      try {
        Storage(AConnection).DeleteMessage(Item, MailBox);
      } catch (const EqxImap4StorageError&) {
      }
    }
    SendTagged(AConnection, AParams, Answer);
    return;
  }
  SendTagged(AConnection, AParams, "OK " + AppendUidCode(*this, AConnection, MailBox, Uids) + "APPEND completed");
}

}  // namespace qx
