#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qx {

// The client could not reach the server or lost it; Code is the errno (0
// for a reply that is no LMTP reply).
class EqxLmtpClientError : public std::runtime_error {
public:
  EqxLmtpClientError(const std::string& AMessage, int ACode) : std::runtime_error(AMessage), FCode(ACode) {}
  int Code() const noexcept { return FCode; }

private:
  int FCode;
};

// One reply: its code and its last line's text.
struct TqxLmtpReply {
  int Code = 0;
  std::string Text;
};

// What became of one recipient of a delivery.
struct TqxLmtpRecipientResult {
  std::string Address;
  TqxLmtpReply Reply;
};

// A blocking LMTP client for a delivery program: one connection, one
// delivery at a time, every wait bounded by a timeout. Not thread-safe.
class TqxLmtpClient {
public:
  explicit TqxLmtpClient(int ATimeoutSeconds = 300) : FTimeoutSeconds(ATimeoutSeconds) {}
  ~TqxLmtpClient();
  TqxLmtpClient(const TqxLmtpClient&) = delete;
  TqxLmtpClient& operator=(const TqxLmtpClient&) = delete;

  // Connects and reads the greeting, which must be 220.
  void ConnectUnix(const std::string& APath);
  void ConnectTcp(const std::string& AHost, int APort);

  // LHLO, MAIL FROM, RCPT TO for each recipient and, when any was taken,
  // DATA with AMessage (lines ending in CR LF; dot-stuffed here), then QUIT.
  // One result per recipient: RCPT's reply when it was refused, else the
  // reply after the message. A refused LHLO, MAIL or DATA is every
  // recipient's result.
  std::vector<TqxLmtpRecipientResult> Deliver(const std::string& AClientName, const std::string& ASender,
                                              const std::vector<std::string>& ARecipients,
                                              std::string_view AMessage);

  // AText with bare LF line ends made CR LF and a missing last line end
  // added: the form LMTP carries.
  static std::string ToCrLf(std::string_view AText);

private:
  void Connected(int AFd);
  void Send(std::string_view AData);
  TqxLmtpReply ReadReply();

  int FTimeoutSeconds;
  int FFd = -1;
  std::string FInput;
};

}  // namespace qx
