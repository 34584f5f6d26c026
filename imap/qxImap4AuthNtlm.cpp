#include "common/qxEncoder.h"
#include "common/qxStream.h"
#include "common/qxTextUtils.h"
#include "common/qxUtils.h"
#include "imap/qxImap4Server.h"
#include "security/qxSspiAuth.h"

namespace qx {

namespace {

constexpr char cAuthenticationAborted[] = "Authentication aborted";

}  // namespace

void TqxImap4Server::StartNtlm(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams,
                               const std::string* AInitial) {
  // A new conversation for every AUTHENTICATE NTLM; the previous one goes.
  AConnection.SetNtAuth(TqxNtAuthServerSspiPtr(new TqxNtAuthServerSspi(NtlmAccounts(), GetHostName())));
  ReadLine(AConnection, std::make_unique<TqxImap4CommandInfo>(AParams.Command(), *this,
                                                              &TqxImap4Server::ProcessNtlmResponse, AParams.Tag()));
  if (AInitial) {
    // The client's first token came with the command (RFC 4959).
    NtlmStep(AConnection, AParams, *AInitial == "=" ? std::string() : *AInitial);
    return;
  }
  SendResponse(AConnection, AParams.Command(), "+");
}

void TqxImap4Server::ProcessNtlmResponse(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams) {
  NtlmStep(AConnection, AParams, Trim(AParams.Params()));
}

void TqxImap4Server::NtlmStep(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams,
                              const std::string& ALine) {
  // Every way out of the exchange but the next token goes back to command
  // reading before it answers.
  const auto Abort = [&] {
    SetCommandHandler(AConnection);
    RaiseBad(AParams, cAuthenticationAborted);
  };
  TqxNtAuthServerSspi* NtAuth = AConnection.NtAuth();
  if (ALine == "*" || NtAuth == nullptr) Abort();

  TqxMemoryStream Token;
  bool Complete = false;
  try {
    TqxEncoder::DecodeToStream(ALine, Token, TqxEncodeMethod::cmBase64);
    Token.SetPosition(0);
    Complete = NtAuth->AcceptToken(TqxNtAuthSspi::cPackageName, Token, nullptr);
  } catch (const EqxEncoderError&) {
    Abort();
  } catch (const EqxSSPIError& E) {
    // A proof that did not hold is a failed login like a wrong password,
    // and the guard counts it; anything else is a broken exchange.
    if (E.ErrorCode() != sspi::SEC_E_LOGON_DENIED && E.ErrorCode() != sspi::SEC_E_MESSAGE_ALTERED) Abort();
    SetCommandHandler(AConnection);
    AConnection.SetUserName(NtAuth->ClaimedUserName());
    CheckLogin(AConnection, AParams, false);
    return;
  }
  if (!Complete) {
    SendResponse(AConnection, AParams.Command(), "+ " + TqxEncoder::EncodeStream(Token, TqxEncodeMethod::cmBase64));
    return;
  }

  SetCommandHandler(AConnection);
  try {
    NtAuth->Impersonate();
  } catch (const EqxSSPIError&) {
    RaiseBad(AParams, cAuthenticationAborted);
  }
  {
    // The host's handlers and the guard run as the client; whatever they
    // do, the thread is itself again before this line's handling ends.
    struct TRevert {
      TqxNtAuthServerSspi& NtAuth;
      ~TRevert() {
        try {
          NtAuth.RevertImpersonation();
        } catch (const EqxSSPIError&) {
          RevertThreadUser();
        }
      }
    } Revert{*NtAuth};
    const std::string UserName = GetCurrentUserName();
    AConnection.SetUserName(UserName);
    // No password to check: the package has checked the client's proof.
    const bool Authorized = LoginSteps(AConnection).AuthenticateUser(UserName, true, nullptr);
    if (!CheckLogin(AConnection, AParams, Authorized)) return;
  }
  SetConnectionState(AConnection, csAuthenticated);
  SendTagged(AConnection, AParams, "OK AUTHENTICATE completed");
}

}  // namespace qx
