#include <stdexcept>

#include "common/qxTextUtils.h"
#include "imap/qxImap4AppendReader.h"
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
  if (!ParseImap4Arguments(AParams.Params(), AParams.Literals(), Arguments, AParams.Utf8()) ||
      (ACount != 0 && Arguments.size() != ACount))
    RaiseParseError(AParams);
  return Arguments;
}

std::optional<std::string> TqxImap4Server::MailBoxName(const TqxImap4Argument& AArgument, bool ACreate,
                                                       bool AUtf8) const {
  if (!AArgument.IsAString()) return std::nullopt;
  std::optional<std::string> Native = NativeMailBoxText(AArgument.Text, AUtf8);
  if (!Native) return std::nullopt;
  std::string Name = std::move(*Native);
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
  std::optional<std::string> Name = MailBoxName(AArgument, ACreate, AParams.Utf8());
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
  Params.SetUtf8(Connection.Utf8Strings());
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
  size_t Open = Text.rfind('{');
  if (Open == std::string_view::npos) Open = 0;
  if (Open > 0 && Text[Open - 1] == '~') --Open;
  if (Text.substr(Open).starts_with('~')) CheckLiteral8Command(Params);
  const std::string_view Before = Text.substr(0, Open);
  int Depth = 0;
  for (TqxImap4Tokenizer Walk(Before, Params.Literals(), Params.Utf8());;) {
    const TqxImap4Token Token = Walk.Next();
    if (Token.Kind == TqxImap4TokenKind::tkEnd) break;
    if (Token.Kind == TqxImap4TokenKind::tkError) RaiseParseError(Params);
    if (Token.Kind == TqxImap4TokenKind::tkListBegin) ++Depth;
    if (Token.Kind == TqxImap4TokenKind::tkListEnd && --Depth < 0) RaiseParseError(Params);
  }
  Accept = true;
  AResponse = "+ Ready for literal";
  if (Params.Command() == "APPEND" &&
      TqxImap4AppendReader(*this, Connection)
          .AcceptAppendLiteral(Params, Before, Depth, !Text.empty() && Text[Open] == '~', ASize)) {
    AResponse = "+ Ready for append literal";
    return;
  }
  TqxImap4Arguments Arguments;
  if (Depth == 0 && !ParseImap4Arguments(Before, Params.Literals(), Arguments, Params.Utf8()))
    RaiseParseError(Params);
}

}  // namespace qx
