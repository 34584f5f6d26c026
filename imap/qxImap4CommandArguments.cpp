#include <stdexcept>

#include "common/qxTextUtils.h"
#include "imap/qxImap4Server.h"
#include "imap/qxImap4StorageError.h"

namespace qx {

namespace {

TqxImap4CommandParams& ImapParams(TqxTcpCommandParams& AParams) {
  auto* Params = dynamic_cast<TqxImap4CommandParams*>(&AParams);
  if (Params == nullptr) throw std::invalid_argument("IMAP command parameters expected");
  return *Params;
}

}  // namespace

TqxImap4Arguments TqxImap4Server::CommandArguments(const TqxImap4CommandParams& AParams, size_t ACount) {
  TqxImap4Arguments Arguments;
  if (!ParseImap4Arguments(AParams.Params(), AParams.Literals(), Arguments) ||
      (ACount != 0 && Arguments.size() != ACount))
    RaiseParseError(AParams);
  return Arguments;
}

std::optional<std::string> TqxImap4Server::MailBoxName(const TqxImap4Argument& AArgument, bool ACreate) const {
  if (!AArgument.IsAString()) return std::nullopt;
  // Names travel in modified UTF-7; raw 8-bit bytes would come back from
  // LIST in another spelling than the one created.
  for (const char C : AArgument.Text)
    if (static_cast<unsigned char>(C) >= 0x80) return std::nullopt;
  std::string Name = TqxImapUtf7Encoder::Decode(AArgument.Text);
  const char Separator = MailBoxSeparator();
  if (ACreate)
    while (Name.size() > 1 && Name.back() == Separator) Name.pop_back();
  // An empty name would ask the store for every mailbox of the user.
  if (Name.empty()) return std::nullopt;
  const size_t First = Name.find(Separator);
  const size_t Length = First == std::string::npos ? Name.size() : First;
  if (Length == 5 && SameText(std::string_view(Name).substr(0, 5), "INBOX")) Name.replace(0, 5, "INBOX");
  return Name;
}

std::string TqxImap4Server::MailBoxName(const TqxImap4CommandParams& AParams, const TqxImap4Argument& AArgument,
                                        bool ACreate) const {
  std::optional<std::string> Name = MailBoxName(AArgument, ACreate);
  if (!Name) RaiseParseError(AParams);
  return std::move(*Name);
}

bool TqxImap4Server::DoGetLineLiteral(TqxCommandConnection&, std::string_view ALine,
                                      TqxLiteralAnnouncement& ALiteral) {
  return FindImap4LineLiteral(ALine, ALiteral.Size, ALiteral.Synchronizing);
}

void TqxImap4Server::DoAcceptLiteral(TqxCommandConnection& AConnection, TqxTcpCommandParams& AParams, int64_t ASize,
                                     bool AOverLimit, bool& Accept, std::string& AResponse) {
  TqxImap4CommandConnection& Connection = dynamic_cast<TqxImap4CommandConnection&>(AConnection);
  TqxImap4CommandParams& Params = ImapParams(AParams);
  TqxTcpCommandInfo* Entry = CommandList().Find(Params.Command());
  if (Entry == nullptr) RaiseBad(Params, "Invalid command: " + Params.Command());
  if (auto* Info = dynamic_cast<TqxImap4CommandInfo*>(Entry)) {
    if (Info->CheckTls()) CheckTlsRequired(Connection, Params);
    CheckState(Connection, Params, Info->AllowedStates());
  }
  if (AOverLimit || (SameText(Params.Command(), "APPEND") && OverAppendLimit(uint64_t(ASize))))
    RaiseNo(Params, "[TOOBIG] Literal of " + std::to_string(ASize) + " bytes exceeds the size limit");

  // The arguments before the announcement must be well-formed already; a
  // list may still be open, the literal may be one of its items.
  const std::string_view Text = Params.Params();
  const size_t Open = Text.rfind('{');
  const std::string_view Before = Text.substr(0, Open == std::string_view::npos ? 0 : Open);
  int Depth = 0;
  for (TqxImap4Tokenizer Walk(Before, Params.Literals());;) {
    const TqxImap4Token Token = Walk.Next();
    if (Token.Kind == TqxImap4TokenKind::tkEnd) break;
    if (Token.Kind == TqxImap4TokenKind::tkError) RaiseParseError(Params);
    if (Token.Kind == TqxImap4TokenKind::tkListBegin) ++Depth;
    if (Token.Kind == TqxImap4TokenKind::tkListEnd && --Depth < 0) RaiseParseError(Params);
  }
  TqxImap4Arguments Arguments;
  if (Depth == 0 && !ParseImap4Arguments(Before, Params.Literals(), Arguments)) RaiseParseError(Params);
  Accept = true;
  AResponse = "+ Ready for literal";
  if (Params.Command() == "APPEND" && (Depth != 0 || !Arguments.empty())) {
    // The message: well-formed, not empty, and the mailbox must exist
    // before the client sends it.
    if (Depth != 0 || ASize == 0) RaiseParseError(Params);
    ReadAppendArguments(Connection, Params, Arguments, false);
    TqxImap4MailBoxList MailBoxes;
    bool Found = false;
    try {
      Found = FindMailBox(Connection, Connection.AppendInfo().MailBox, MailBoxes) != nullptr;
    } catch (const EqxImap4StorageError& E) {
      RaiseNo(Params, E.ResponseText());
    }
    if (!Found) RaiseNo(Params, "[TRYCREATE] Mailbox does not exist");
    AResponse = "+ Ready for append literal";
  }
}

}  // namespace qx
