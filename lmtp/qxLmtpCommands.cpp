// The LMTP commands, one handler each, and the table that registers them.

#include <algorithm>
#include <cctype>
#include <charconv>

#include "lmtp/qxLmtpDataHandler.h"
#include "lmtp/qxLmtpPath.h"
#include "lmtp/qxLmtpServer.h"

namespace qx {

namespace {

class TqxLmtpCommandInfo : public TqxTcpCommandInfo {
public:
  using THandler = void (TqxLmtpServer::*)(TqxLmtpConnection&, TqxTcpCommandParams&);
  TqxLmtpCommandInfo(std::string AName, TqxLmtpServer& AServer, THandler AHandler)
      : TqxTcpCommandInfo(std::move(AName)), FLmtp(AServer), FHandler(AHandler) {}
  void Execute(TqxCommandConnection& AConnection, TqxTcpCommandParams& AParams) override {
    auto* Connection = dynamic_cast<TqxLmtpConnection*>(&AConnection);
    if (!Connection) throw EqxTcpServerError(cConnectionNotCreated, cConnectionNotCreatedErrorCode);
    (FLmtp.*FHandler)(*Connection, AParams);
  }

private:
  TqxLmtpServer& FLmtp;
  THandler FHandler;
};

[[noreturn]] void Reply(const std::string& ACommand, const std::string& AText) {
  throw EqxTcpCommandServerError(AText, 0, ACommand);
}

std::string Upper(std::string AText) {
  for (char& C : AText) C = char(std::toupper(static_cast<unsigned char>(C)));
  return AText;
}

// The lines of a message as the store keeps them: split at CR LF only, so
// a bare CR or LF inside a line stays as it came.
void SplitMessage(const std::string& AText, TqxStringList& ALines) {
  size_t Start = 0;
  while (Start < AText.size()) {
    const size_t End = AText.find("\r\n", Start);
    if (End == std::string::npos) {
      ALines.Add(AText.substr(Start));
      break;
    }
    ALines.Add(AText.substr(Start, End - Start));
    Start = End + 2;
  }
}

}  // namespace

void TqxLmtpServer::RegisterCommands(TqxTcpCommandList& ACommands) {
  TqxTcpCommandServer::RegisterCommands(ACommands);
  using S = TqxLmtpServer;
  const auto Add = [&](const char* AName, TqxLmtpCommandInfo::THandler AHandler) {
    ACommands.Add(std::make_unique<TqxLmtpCommandInfo>(AName, *this, AHandler));
  };
  Add("LHLO", &S::ProcessLhlo);
  Add("HELO", &S::ProcessHelo);
  Add("EHLO", &S::ProcessHelo);
  Add("MAIL", &S::ProcessMail);
  Add("RCPT", &S::ProcessRcpt);
  Add("DATA", &S::ProcessDataCommand);
  Add("RSET", &S::ProcessRset);
  Add("NOOP", &S::ProcessNoop);
  Add("VRFY", &S::ProcessVrfy);
  Add("QUIT", &S::ProcessQuit);
}

void TqxLmtpServer::ProcessLhlo(TqxLmtpConnection& AConnection, TqxTcpCommandParams& AParams) {
  if (AParams.Params().empty()) Reply("LHLO", "501 5.5.4 Syntax: LHLO hostname");
  AConnection.ResetTransaction();
  AConnection.FClientName = AParams.Params();
  std::vector<std::string> Keywords{FHostName, "PIPELINING", "ENHANCEDSTATUSCODES", "8BITMIME"};
  const int64_t Limit = MaxMessageSize();
  Keywords.push_back(Limit > 0 ? "SIZE " + std::to_string(Limit) : std::string("SIZE"));
  if (AllowSmtpUtf8()) Keywords.push_back("SMTPUTF8");
  std::string Lines;
  for (size_t I = 0; I < Keywords.size(); ++I)
    Lines += (I + 1 < Keywords.size() ? "250-" : "250 ") + Keywords[I] + (I + 1 < Keywords.size() ? "\r\n" : "");
  SendResponse(AConnection, "LHLO", Lines);
}

void TqxLmtpServer::ProcessHelo(TqxLmtpConnection&, TqxTcpCommandParams& AParams) {
  Reply(AParams.Command(), "500 5.5.1 This is LMTP: use LHLO");
}

void TqxLmtpServer::ProcessMail(TqxLmtpConnection& AConnection, TqxTcpCommandParams& AParams) {
  if (AConnection.FClientName.empty()) Reply("MAIL", "503 5.5.1 Send LHLO first");
  if (AConnection.FSender) Reply("MAIL", "503 5.5.1 Sender already given");
  const auto Path = ParseLmtpPath(AParams.Params(), "FROM:");
  if (!Path) Reply("MAIL", "501 5.5.4 Syntax: MAIL FROM:<address> [parameters]");
  bool SmtpUtf8 = false;
  for (const auto& [Keyword, Value] : Path->Parameters) {
    if (Keyword == "SIZE") {
      int64_t Size = 0;
      const auto [Ptr, Error] = std::from_chars(Value.data(), Value.data() + Value.size(), Size);
      if (Value.empty() || Error != std::errc() || Ptr != Value.data() + Value.size() || Size < 0)
        Reply("MAIL", "501 5.5.4 Bad SIZE value");
      if (MaxMessageSize() > 0 && Size > MaxMessageSize())
        Reply("MAIL", "552 5.3.4 Message size exceeds fixed limit");
    } else if (Keyword == "BODY") {
      const std::string Body = Upper(Value);
      if (Body != "7BIT" && Body != "8BITMIME") Reply("MAIL", "501 5.5.4 BODY is 7BIT or 8BITMIME");
    } else if (Keyword == "SMTPUTF8" && AllowSmtpUtf8() && Value.empty()) {
      SmtpUtf8 = true;
    } else {
      Reply("MAIL", "555 5.5.4 Unsupported parameter " + Keyword);
    }
  }
  if (!SmtpUtf8 && IsLmtpAddress8Bit(Path->Address))
    Reply("MAIL", "553 5.6.7 An address with 8-bit characters needs SMTPUTF8");
  AConnection.FSender = Path->Address;
  AConnection.FSmtpUtf8 = SmtpUtf8;
  SendResponse(AConnection, "MAIL", "250 2.1.0 Sender OK");
}

void TqxLmtpServer::ProcessRcpt(TqxLmtpConnection& AConnection, TqxTcpCommandParams& AParams) {
  if (!AConnection.FSender) Reply("RCPT", "503 5.5.1 Send MAIL first");
  const auto Path = ParseLmtpPath(AParams.Params(), "TO:");
  if (!Path || Path->Address.empty()) Reply("RCPT", "501 5.1.3 Syntax: RCPT TO:<address>");
  if (!Path->Parameters.empty()) Reply("RCPT", "555 5.5.4 Unsupported parameter " + Path->Parameters[0].first);
  const std::string Quoted = "<" + Path->Address + ">";
  if (!AConnection.FSmtpUtf8 && IsLmtpAddress8Bit(Path->Address))
    Reply("RCPT", "553 5.6.7 " + Quoted + " needs SMTPUTF8");
  if (int(AConnection.FRecipients.size()) >= MaxRecipients()) Reply("RCPT", "452 4.5.3 Too many recipients");
  TqxLmtpRecipient Recipient;
  Recipient.Address = Path->Address;
  bool Found = false;
  DoResolveRecipient(AConnection, Recipient, Found);
  if (!Found || Recipient.UserName.empty()) Reply("RCPT", "550 5.1.1 " + Quoted + " User unknown");
  AConnection.FRecipients.push_back(std::move(Recipient));
  SendResponse(AConnection, "RCPT", "250 2.1.5 " + Quoted + " Recipient OK");
}

void TqxLmtpServer::ProcessDataCommand(TqxLmtpConnection& AConnection, TqxTcpCommandParams& AParams) {
  if (!AParams.Params().empty()) Reply("DATA", "501 5.5.4 Syntax: DATA");
  if (!AConnection.FSender) Reply("DATA", "503 5.5.1 Send MAIL first");
  if (AConnection.FRecipients.empty()) Reply("DATA", "554 5.5.1 No valid recipients");
  {
    // Before the 354: the client sends the message only after it.
    std::lock_guard Guard(AConnection.ConnectionLock());
    auto* Handler = dynamic_cast<TqxLmtpDataHandler*>(AConnection.DataHandler());
    if (!Handler) throw EqxTcpServerError(cConnectionNotCreated, cConnectionNotCreatedErrorCode);
    Handler->BeginMessage(MaxMessageSize());
  }
  SendResponse(AConnection, "DATA", "354 Start mail input; end with <CRLF>.<CRLF>");
}

void TqxLmtpServer::ProcessMessage(TqxLmtpConnection& AConnection, std::optional<std::string>& AMessage) {
  const TDateTime Arrival = Now();
  ++FMessagesReceived;
  const std::string Sender = AConnection.FSender.value_or(std::string());
  std::vector<TqxLmtpRecipient> Recipients = std::move(AConnection.FRecipients);
  AConnection.ResetTransaction();

  TqxStringList Lines;
  if (AMessage) {
    Lines.Add("Return-Path: <" + Sender + ">");
    Lines.Add(std::string());
    SplitMessage(*AMessage, Lines);
    std::string().swap(*AMessage);
  }
  for (const TqxLmtpRecipient& Recipient : Recipients) {
    const std::string Quoted = "<" + Recipient.Address + ">";
    if (!AMessage) {
      SendResponse(AConnection, "DATA", "552 5.3.4 " + Quoted + " Message size exceeds fixed limit");
      continue;
    }
    Lines[1] = "Delivered-To: " + Recipient.Address;
    TqxLmtpDeliveryStatus Status;
    try {
      DoDeliverMessage(AConnection, Recipient, Lines, Arrival, Status);
    } catch (const std::exception&) {
      // The recipient's reply tells; the others may still be delivered.
      Status = TqxLmtpDeliveryStatus();
    }
    if (Status.Code / 100 == 2) ++FDeliveries;
    SendResponse(AConnection, "DATA",
                 std::to_string(Status.Code) + " " + Status.Enhanced + " " + Quoted + " " + Status.Text);
  }
}

void TqxLmtpServer::ProcessRset(TqxLmtpConnection& AConnection, TqxTcpCommandParams&) {
  AConnection.ResetTransaction();
  SendResponse(AConnection, "RSET", "250 2.0.0 OK");
}

void TqxLmtpServer::ProcessNoop(TqxLmtpConnection& AConnection, TqxTcpCommandParams&) {
  SendResponse(AConnection, "NOOP", "250 2.0.0 OK");
}

void TqxLmtpServer::ProcessVrfy(TqxLmtpConnection& AConnection, TqxTcpCommandParams&) {
  // Telling who exists helps address harvesters and no MTA needs it.
  SendResponse(AConnection, "VRFY", "252 2.5.2 Cannot verify, send some mail");
}

void TqxLmtpServer::ProcessQuit(TqxLmtpConnection& AConnection, TqxTcpCommandParams&) {
  AConnection.FQuit = true;
  SendResponseAndClose(AConnection, "QUIT", "221 2.0.0 " + FHostName + " closing connection");
}

}  // namespace qx
