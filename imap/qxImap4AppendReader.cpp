#include "imap/qxImap4AppendReader.h"

#include <span>

#include "common/qxTextUtils.h"
#include "imap/qxImap4AppendDate.h"
#include "imap/qxImap4AppendFile.h"
#include "imap/qxImap4Server.h"
#include "imap/qxImap4StorageError.h"

namespace qx {

std::vector<TqxImap4AppendReader::TAppendMessage> TqxImap4AppendReader::ReadAppendArguments(
    const TqxImap4CommandParams& AParams, const TqxImap4Arguments& AArguments, TAppendData APending) {
  if (AArguments.empty()) TqxImap4Server::RaiseParseError(AParams);
  const std::string MailBox = FServer.MailBoxName(AParams, AArguments[0]);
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
          if (Flag.Kind != TqxImap4ArgumentKind::akAtom) TqxImap4Server::RaiseParseError(AParams);
          Flags += Flag.Text + ' ';
        }
        if (!ParseFlagList(Flags, Message.Info.Flags, Message.Info.Keywords)) TqxImap4Server::RaiseParseError(AParams);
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
      if (APending == TAppendData::adNone) TqxImap4Server::RaiseParseError(AParams);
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
    } else if (Data.Kind == TqxImap4ArgumentKind::akAtom && SameText(Data.Text, "CATENATE") && I < AArguments.size() &&
               AArguments[I].IsList() && IsCatenateList(AArguments[I].Items, false)) {
      Message.Data = TAppendData::adCatenate;
      Message.Parts = &AArguments[I++];
      for (const TqxImap4Argument& Part : Message.Parts->Items) Message.Binary = Message.Binary || Part.Binary;
    } else {
      TqxImap4Server::RaiseParseError(AParams);
    }
    // An empty message is no message.
    if (Message.Text && Message.Text->empty() && !Message.File) TqxImap4Server::RaiseParseError(AParams);
    CheckAppendData(AParams, Message.Data);
    Messages.push_back(std::move(Message));
    if (I == AArguments.size() && APending == TAppendData::adNone) break;
  }
  if (Messages.size() > 1 && !FServer.HasExtension(TqxImap4Extension::exMultiAppend))
    TqxImap4Server::RaiseParseError(AParams);
  if (APending != TAppendData::adNone) CheckAppendData(AParams, APending);
  FConnection.AppendInfo() = Messages.back().Info;
  return Messages;
}

void TqxImap4AppendReader::CheckAppendData(const TqxImap4CommandParams& AParams, TAppendData AData) const {
  // A literal8 is BINARY's; UTF8 (...) needs the session to have enabled
  // UTF8=ACCEPT (RFC 6855 4).
  if (AData == TAppendData::adLiteral8 && !FServer.HasExtension(TqxImap4Extension::exBinary))
    TqxImap4Server::RaiseParseError(AParams);
  if (AData == TAppendData::adUtf8 && !AParams.Utf8()) TqxImap4Server::RaiseParseError(AParams);
  if (AData == TAppendData::adCatenate && !FServer.HasExtension(TqxImap4Extension::exCatenate))
    TqxImap4Server::RaiseParseError(AParams);
}

bool TqxImap4AppendReader::AcceptAppendLiteral(TqxImap4CommandParams& AParams, std::string_view ABefore, int ADepth,
                                               bool ABinary, int64_t ASize) {
  TAppendData Pending = ABinary ? TAppendData::adLiteral8 : TAppendData::adLiteral;
  TqxImap4Arguments Arguments;
  if (ADepth == 0) {
    if (!ParseImap4Arguments(ABefore, AParams.Literals(), Arguments, AParams.Utf8()))
      TqxImap4Server::RaiseParseError(AParams);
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
    if (!ReadImap4Arguments(HeadWalk, Arguments, 0, Error) || !HeadWalk.AtEnd())
      TqxImap4Server::RaiseParseError(AParams);
    // The literals not taken before the list are its items'.
    TqxImap4Arguments Items;
    if (!ParseImap4Arguments(ABefore.substr(ListStart + 1),
                             std::span(AParams.Literals()).subspan(HeadWalk.LiteralsTaken()), Items, AParams.Utf8()))
      TqxImap4Server::RaiseParseError(AParams);
    if (SameText(Word, "UTF8") && Items.empty())
      Pending = TAppendData::adUtf8;
    else if (SameText(Word, "CATENATE") && IsCatenateList(Items, true))
      Pending = TAppendData::adCatenate;
    else
      TqxImap4Server::RaiseParseError(AParams);
  } else {
    TqxImap4Server::RaiseParseError(AParams);
  }
  // A literal for the mailbox name is no message.
  if (Arguments.empty()) return false;
  // The message: well-formed, not empty, and the mailbox must exist
  // before the client sends it.
  if (ASize == 0) TqxImap4Server::RaiseParseError(AParams);
  ReadAppendArguments(AParams, Arguments, Pending);
  TqxImap4MailBoxList MailBoxes;
  bool Found = false;
  try {
    Found = FServer.Storage(FConnection).FindMailBox(FConnection.AppendInfo().MailBox, MailBoxes) != nullptr;
  } catch (const EqxImap4StorageError& E) {
    TqxImap4Server::RaiseNo(AParams, E.ResponseText());
  }
  if (!Found) TqxImap4Server::RaiseNo(AParams, "[TRYCREATE] Mailbox does not exist");
  return true;
}

}  // namespace qx
