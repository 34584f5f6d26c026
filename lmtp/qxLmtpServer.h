#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/qxDateTime.h"
#include "common/qxStringList.h"
#include "server/qxTcpCommandServer.h"

namespace qx {

class TqxLmtpServer;
class TqxLmtpDataHandler;
struct TqxLmtpInputContext;

// One accepted RCPT TO. Address is as the client gave it (without the
// brackets); the recipient event names the user whose mail it is and,
// optionally, the mailbox the mail goes to (empty: the user's choice at
// delivery, usually INBOX).
struct TqxLmtpRecipient {
  std::string Address;
  std::string UserName;
  std::string MailBox;
};

// What a delivery to one recipient came to, sent as that recipient's reply
// after the message: Code, Enhanced, the recipient's address in brackets,
// Text. Preset to a temporary failure, so a handler that raises or does
// nothing leaves the mail with the client to try again.
struct TqxLmtpDeliveryStatus {
  int Code = 451;
  std::string Enhanced = "4.3.0";
  std::string Text = "Delivery failed, try again later";
};

// One LMTP client connection and its mail transaction. The fields are
// read and written by the commands of the connection, which run one at a
// time under its command lock.
class TqxLmtpConnection : public TqxCommandConnection {
public:
  // The client's LHLO name; empty before LHLO.
  const std::string& ClientName() const noexcept { return FClientName; }
  // MAIL FROM's address ("" for the null sender); nullopt outside a
  // transaction.
  const std::optional<std::string>& Sender() const noexcept { return FSender; }
  const std::vector<TqxLmtpRecipient>& Recipients() const noexcept { return FRecipients; }
  // MAIL FROM asked for SMTPUTF8.
  bool SmtpUtf8() const noexcept { return FSmtpUtf8; }

private:
  friend class TqxLmtpServer;

  // Ends the transaction (RSET, a new LHLO, after the message).
  void ResetTransaction();

  std::string FClientName;
  std::optional<std::string> FSender;
  std::vector<TqxLmtpRecipient> FRecipients;
  bool FSmtpUtf8 = false;
  bool FQuit = false;
};

// An LMTP server (RFC 2033): a command server whose clients are mail
// transfer agents handing over mail for final delivery. It speaks LHLO,
// MAIL, RCPT, DATA, RSET, NOOP, VRFY and QUIT with PIPELINING, 8BITMIME,
// ENHANCEDSTATUSCODES, SIZE and (while AllowSmtpUtf8) SMTPUTF8, and owns no
// mail: each recipient is resolved through OnResolveRecipient and each
// message handed to OnDeliverMessage once per accepted recipient, after
// the whole message has arrived, so a connection lost during DATA
// delivers nothing. The message is kept in memory up to MaxMessageSize.
//
// Threads: events fire on the server's workers, for many connections at
// once; handlers serialise their own work. Set properties and events while
// the server is stopped.
//
// Security: LMTP has no authentication. Listen on loopback or on a Unix
// socket only the MTA can reach.
class TqxLmtpServer : public TqxTcpCommandServer {
public:
  // Found comes preset to false; the handler sets ARecipient's UserName
  // (and MailBox when it chooses one) and Found for an address whose mail
  // it takes.
  using TqxLmtpRecipientEvent = std::function<void(TqxLmtpServer& Sender, TqxLmtpConnection& AConnection,
                                                   TqxLmtpRecipient& ARecipient, bool& Found)>;
  // AMessage is the message as received (dot-unstuffing undone, lines
  // without their CR LF) behind a Return-Path and a Delivered-To line for
  // this recipient; AArrival is when its last byte came, local time.
  using TqxLmtpDeliverEvent = std::function<void(TqxLmtpServer& Sender, TqxLmtpConnection& AConnection,
                                                 const TqxLmtpRecipient& ARecipient, const TqxStringList& AMessage,
                                                 TDateTime AArrival, TqxLmtpDeliveryStatus& AStatus)>;

  static constexpr int cDefaultPort = 24;
  static constexpr int64_t cDefaultMaxMessageSize = int64_t(64) << 20;
  static constexpr int cDefaultMaxRecipients = 1000;
  // Longest command line; RFC 5321 asks for 512 at least.
  static constexpr int64_t cMaxLineLength = 4096;

  TqxLmtpServer();
  ~TqxLmtpServer() override;

  // The name in the greeting and the LHLO reply.
  const std::string& HostName() const noexcept { return FHostName; }
  void SetHostName(std::string AValue) { FHostName = std::move(AValue); }
  // Largest message taken, counted after dot-unstuffing and before the
  // added header lines; 0 or less: no limit. Advertised with SIZE.
  int64_t MaxMessageSize() const noexcept { return FMaxMessageSize.load(); }
  void SetMaxMessageSize(int64_t AValue) noexcept { FMaxMessageSize.store(AValue); }
  // Recipients one transaction may have; values below 1 are ignored.
  int MaxRecipients() const noexcept { return FMaxRecipients.load(); }
  void SetMaxRecipients(int AValue) noexcept {
    if (AValue >= 1) FMaxRecipients.store(AValue);
  }
  // Whether SMTPUTF8 is offered: only where the store takes 8-bit
  // addresses and headers.
  bool AllowSmtpUtf8() const noexcept { return FAllowSmtpUtf8.load(); }
  void SetAllowSmtpUtf8(bool AValue) noexcept { FAllowSmtpUtf8.store(AValue); }

  // Counters for hosts and tests. Any thread.
  uint64_t MessagesReceived() const noexcept { return FMessagesReceived.load(); }
  uint64_t Deliveries() const noexcept { return FDeliveries.load(); }

  TqxLmtpRecipientEvent OnResolveRecipient;
  TqxLmtpDeliverEvent OnDeliverMessage;

protected:
  friend class TqxLmtpDataHandler;

  void RegisterCommands(TqxTcpCommandList& ACommands) override;
  // "500 5.5.2" for a command not in the table.
  std::unique_ptr<TqxTcpCommandInfo> CreateCustomCommandInfo(TqxTcpCommandParams& AParams) override;
  // An unexpected failure of a command: "421 4.3.0", then the connection
  // closes.
  void DoCommandError(TqxCommandConnection& AConnection, TqxTcpCommandParams& AParams,
                      const std::exception& E) override;
  // A command line beyond cMaxLineLength: "500 5.5.2", then the connection
  // closes.
  void DoMaxDataSizeError(TqxCommandConnection& AConnection, bool& Handled) override;
  // The greeting.
  void DoAcceptConnection(TqxUserConnection& AConnection, bool& Handled) override;
  std::shared_ptr<TqxUserConnection> CreateDefaultConnection() override;
  // The inherited one, then the LMTP framing for the new connection.
  std::shared_ptr<TqxUserConnection> CreateConnection() override;

  virtual void DoResolveRecipient(TqxLmtpConnection& AConnection, TqxLmtpRecipient& ARecipient, bool& Found);
  virtual void DoDeliverMessage(TqxLmtpConnection& AConnection, const TqxLmtpRecipient& ARecipient,
                                const TqxStringList& AMessage, TDateTime AArrival, TqxLmtpDeliveryStatus& AStatus);

  // The commands (qxLmtpCommands.cpp).
  void ProcessLhlo(TqxLmtpConnection& AConnection, TqxTcpCommandParams& AParams);
  void ProcessHelo(TqxLmtpConnection& AConnection, TqxTcpCommandParams& AParams);
  void ProcessMail(TqxLmtpConnection& AConnection, TqxTcpCommandParams& AParams);
  void ProcessRcpt(TqxLmtpConnection& AConnection, TqxTcpCommandParams& AParams);
  void ProcessDataCommand(TqxLmtpConnection& AConnection, TqxTcpCommandParams& AParams);
  void ProcessRset(TqxLmtpConnection& AConnection, TqxTcpCommandParams& AParams);
  void ProcessNoop(TqxLmtpConnection& AConnection, TqxTcpCommandParams& AParams);
  void ProcessVrfy(TqxLmtpConnection& AConnection, TqxTcpCommandParams& AParams);
  void ProcessQuit(TqxLmtpConnection& AConnection, TqxTcpCommandParams& AParams);
  // The message after DATA, or nullopt when it outgrew MaxMessageSize.
  void ProcessMessage(TqxLmtpConnection& AConnection, std::optional<std::string>& AMessage);

  // Runs what the framing produced, in order: the commands and the message.
  void ProcessInput(TqxLmtpConnection& AConnection, TqxLmtpInputContext& AContext);

  static TqxLmtpConnection& LmtpConnection(TqxCommandConnection& AConnection);

private:
  std::string FHostName;
  std::atomic<int64_t> FMaxMessageSize{cDefaultMaxMessageSize};
  std::atomic<int> FMaxRecipients{cDefaultMaxRecipients};
  std::atomic<bool> FAllowSmtpUtf8{true};
  std::atomic<uint64_t> FMessagesReceived{0};
  std::atomic<uint64_t> FDeliveries{0};
};

}  // namespace qx
