#include "lmtp/qxLmtpClient.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qx {

namespace {

[[noreturn]] void Fail(const std::string& AWhat, int ACode) {
  throw EqxLmtpClientError(AWhat + (ACode ? std::string(": ") + std::strerror(ACode) : std::string()), ACode);
}

}  // namespace

TqxLmtpClient::~TqxLmtpClient() {
  if (FFd >= 0) ::close(FFd);
}

void TqxLmtpClient::ConnectUnix(const std::string& APath) {
  sockaddr_un Address{};
  Address.sun_family = AF_UNIX;
  if (APath.size() >= sizeof(Address.sun_path)) Fail("socket path too long: " + APath, ENAMETOOLONG);
  std::memcpy(Address.sun_path, APath.c_str(), APath.size() + 1);
  const int Fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (Fd < 0) Fail("socket", errno);
  if (::connect(Fd, reinterpret_cast<sockaddr*>(&Address), sizeof(Address)) != 0) {
    const int Error = errno;
    ::close(Fd);
    Fail("cannot connect to " + APath, Error);
  }
  Connected(Fd);
}

void TqxLmtpClient::ConnectTcp(const std::string& AHost, int APort) {
  addrinfo Hints{};
  Hints.ai_socktype = SOCK_STREAM;
  addrinfo* Found = nullptr;
  const std::string Port = std::to_string(APort);
  if (const int Error = ::getaddrinfo(AHost.c_str(), Port.c_str(), &Hints, &Found); Error != 0)
    throw EqxLmtpClientError("cannot resolve " + AHost + ": " + ::gai_strerror(Error), EHOSTUNREACH);
  int LastError = ECONNREFUSED;
  for (addrinfo* Item = Found; Item; Item = Item->ai_next) {
    const int Fd = ::socket(Item->ai_family, Item->ai_socktype | SOCK_CLOEXEC, Item->ai_protocol);
    if (Fd < 0) continue;
    if (::connect(Fd, Item->ai_addr, Item->ai_addrlen) == 0) {
      ::freeaddrinfo(Found);
      Connected(Fd);
      return;
    }
    LastError = errno;
    ::close(Fd);
  }
  ::freeaddrinfo(Found);
  Fail("cannot connect to " + AHost + ":" + Port, LastError);
}

void TqxLmtpClient::Connected(int AFd) {
  if (FFd >= 0) ::close(FFd);
  FFd = AFd;
  FInput.clear();
  const TqxLmtpReply Greeting = ReadReply();
  if (Greeting.Code != 220) Fail("the server refused the connection: " + Greeting.Text, 0);
}

void TqxLmtpClient::Send(std::string_view AData) {
  while (!AData.empty()) {
    const ssize_t Sent = ::send(FFd, AData.data(), AData.size(), MSG_NOSIGNAL);
    if (Sent < 0 && errno == EINTR) continue;
    if (Sent <= 0) Fail("lost the server", errno);
    AData.remove_prefix(size_t(Sent));
  }
}

TqxLmtpReply TqxLmtpClient::ReadReply() {
  for (;;) {
    // A reply is complete at a line whose code is followed by a blank.
    size_t Start = 0;
    for (size_t End; (End = FInput.find("\r\n", Start)) != std::string::npos; Start = End + 2) {
      if (End - Start < 3) Fail("not an LMTP reply: " + FInput.substr(Start, End - Start), 0);
      if (End - Start == 3 || FInput[Start + 3] == ' ') {
        TqxLmtpReply Reply;
        Reply.Code = std::atoi(FInput.substr(Start, 3).c_str());
        Reply.Text = FInput.substr(Start, End - Start);
        FInput.erase(0, End + 2);
        if (Reply.Code < 200 || Reply.Code > 599) Fail("not an LMTP reply: " + Reply.Text, 0);
        return Reply;
      }
    }
    pollfd Poll{FFd, POLLIN, 0};
    const int Ready = ::poll(&Poll, 1, FTimeoutSeconds * 1000);
    if (Ready == 0) Fail("the server did not answer in time", ETIMEDOUT);
    if (Ready < 0 && errno == EINTR) continue;
    char Buffer[4096];
    const ssize_t Got = ::recv(FFd, Buffer, sizeof(Buffer), 0);
    if (Got < 0 && errno == EINTR) continue;
    if (Got <= 0) Fail("lost the server", Got < 0 ? errno : ECONNRESET);
    FInput.append(Buffer, size_t(Got));
  }
}

std::string TqxLmtpClient::ToCrLf(std::string_view AText) {
  std::string Result;
  Result.reserve(AText.size() + AText.size() / 32 + 2);
  for (size_t I = 0; I < AText.size(); ++I) {
    if (AText[I] == '\n' && (I == 0 || AText[I - 1] != '\r')) Result += '\r';
    Result += AText[I];
  }
  if (!Result.empty() && !Result.ends_with("\r\n")) Result += "\r\n";
  return Result;
}

std::vector<TqxLmtpRecipientResult> TqxLmtpClient::Deliver(const std::string& AClientName, const std::string& ASender,
                                                          const std::vector<std::string>& ARecipients,
                                                          std::string_view AMessage) {
  std::vector<TqxLmtpRecipientResult> Results;
  for (const std::string& Recipient : ARecipients) Results.push_back({Recipient, {}});
  const auto All = [&](const TqxLmtpReply& AReply) {
    for (TqxLmtpRecipientResult& Result : Results) Result.Reply = AReply;
    return Results;
  };
  // Pipelined: LHLO and the envelope in one write, the replies after.
  std::string Envelope = "LHLO " + AClientName + "\r\nMAIL FROM:<" + ASender + ">\r\n";
  for (const std::string& Recipient : ARecipients) Envelope += "RCPT TO:<" + Recipient + ">\r\n";
  Envelope += "DATA\r\n";
  Send(Envelope);
  if (const TqxLmtpReply Lhlo = ReadReply(); Lhlo.Code != 250) return All(Lhlo);
  if (const TqxLmtpReply Mail = ReadReply(); Mail.Code != 250) return All(Mail);
  std::vector<size_t> Accepted;
  for (size_t I = 0; I < Results.size(); ++I) {
    Results[I].Reply = ReadReply();
    if (Results[I].Reply.Code == 250) Accepted.push_back(I);
  }
  const TqxLmtpReply Data = ReadReply();
  if (Accepted.empty()) return Results;
  if (Data.Code != 354) {
    for (const size_t I : Accepted) Results[I].Reply = Data;
    return Results;
  }
  std::string Text;
  Text.reserve(AMessage.size() + 64);
  size_t Start = 0;
  while (Start < AMessage.size()) {
    size_t End = AMessage.find("\r\n", Start);
    End = End == std::string_view::npos ? AMessage.size() : End + 2;
    if (AMessage[Start] == '.') Text += '.';
    Text.append(AMessage.substr(Start, End - Start));
    Start = End;
  }
  if (!Text.empty() && !Text.ends_with("\r\n")) Text += "\r\n";
  Text += ".\r\nQUIT\r\n";
  Send(Text);
  for (const size_t I : Accepted) Results[I].Reply = ReadReply();
  return Results;
}

}  // namespace qx
