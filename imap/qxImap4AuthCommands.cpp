#include "common/qxTextUtils.h"
#include "common/qxUtils.h"
#include "imap/qxImap4Server.h"

namespace qx {

namespace {

constexpr char cUnrecognizedAuthType[] = "Unrecognized authentication type";

// The words of AUTHENTICATE's arguments: the mechanism and, with SASL-IR
// (RFC 4959), the initial response.
std::vector<std::string> SplitWords(const std::string& AText) {
  std::vector<std::string> Words;
  size_t Position = 0;
  while (Position < AText.size()) {
    while (Position < AText.size() && AText[Position] == ' ') ++Position;
    const size_t End = std::min(AText.find(' ', Position), AText.size());
    if (End > Position) Words.push_back(AText.substr(Position, End - Position));
    Position = End;
  }
  return Words;
}

}  // namespace

bool TqxImap4Server::CheckLogin(TqxImap4CommandConnection& AConnection, const TqxImap4CommandParams& AParams,
                                bool AAuthorized) {
  bool Allowed = AAuthorized;
  int Delay = 0;
  if (TqxServerGuard* Guard = this->Guard()) {
    // The port listened on, also when the system chose it (port 0).
    const int ListenPort = UnixSocketPath().empty() ? BoundPort() : Port();
    Allowed = Guard->CanLogin(AConnection.UserName(), AAuthorized, AConnection.PeerIP(), ListenPort, Delay);
  }
  if (Allowed) return true;
  AConnection.ResetSession();
  const std::string Response = ResponseTag(AParams) + " NO [AUTHENTICATIONFAILED] " + AParams.Command() + " failed";
  // The guard's wait holds no worker: the answer is sent from the timer,
  // and the client gets nothing else done meanwhile.
  if (Delay > 0)
    SendResponseLater(AConnection, AParams.Command(), Response, uint32_t(Delay));
  else
    SendResponse(AConnection, AParams.Command(), Response);
  return false;
}

void TqxImap4Server::ProcessLogin(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams) {
  if (UseAuth() == imUseSASL) RaiseNo(AParams, cUnrecognizedAuthType);
  const TqxImap4Arguments Items = CommandArguments(AParams, 2);
  if (!Items[0].IsAString() || !Items[1].IsAString()) RaiseParseError(AParams);
  const std::string& UserName = Items[0].Text;
  AConnection.SetUserName(UserName);
  const bool Authorized = LoginSteps(AConnection).AuthenticatePassword(UserName, Items[1].Text);
  if (!CheckLogin(AConnection, AParams, Authorized)) return;
  SetConnectionState(AConnection, csAuthenticated);
  SendTagged(AConnection, AParams, "OK LOGIN completed");
}

void TqxImap4Server::ProcessAuthenticate(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams) {
  if (UseAuth() == imUseIMAPLogin) RaiseNo(AParams, cUnrecognizedAuthType);
  const std::vector<std::string> Words = SplitWords(Trim(AParams.Params()));
  if (Words.empty() || Words.size() > 2) RaiseParseError(AParams);
  const std::string Mechanism = UpperCase(Words[0]);
  const std::string* Initial = Words.size() == 2 ? &Words[1] : nullptr;
  const TqxServerSaslFlags Sasl = SaslFlags();
  if (Mechanism == "PLAIN" && Sasl.Contains(ssUsePlain)) {
    if (Initial) {
      // "=" is an empty initial response (RFC 4959).
      AuthenticatePlain(AConnection, AParams, *Initial == "=" ? std::string() : *Initial);
      return;
    }
    // Installed before the "+" goes out, so that a quick answer cannot
    // reach the command parser.
    ReadLine(AConnection, std::make_unique<TqxImap4CommandInfo>(AParams.Command(), *this,
                                                                &TqxImap4Server::ProcessPlainResponse, AParams.Tag()));
    SendResponse(AConnection, AParams.Command(), "+ ");
    return;
  }
  if (Mechanism == "CRAM-MD5" && Sasl.Contains(ssUseCramMD5)) {
    // The server speaks first in CRAM-MD5: an initial response cannot
    // belong to it (RFC 4959, section 3).
    if (Initial) RaiseParseError(AParams);
    StartCramMD5(AConnection, AParams);
    return;
  }
  if (Mechanism == "NTLM" && Sasl.Contains(ssUseNTLM)) {
    StartNtlm(AConnection, AParams, Initial);
    return;
  }
  RaiseNo(AParams, cUnrecognizedAuthType);
}

}  // namespace qx
