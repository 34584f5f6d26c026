#include <openssl/crypto.h>

#include <cstdio>
#include <random>

#include "common/qxEncoder.h"
#include "common/qxStream.h"
#include "common/qxTextUtils.h"
#include "common/qxUtils.h"
#include "imap/qxImap4Server.h"
#include "security/qxCryptMac.h"
#include "security/qxSspiAuth.h"

namespace qx {

namespace {

constexpr char cUnrecognizedAuthType[] = "Unrecognized authentication type";
constexpr char cAuthenticationAborted[] = "Authentication aborted";

// Equal texts, in a time that depends only on the length of ASecret: a
// client timing its guesses learns nothing of how much of one was right.
bool SameSecret(const std::string& ASecret, const std::string& AGiven) {
  if (ASecret.empty() || ASecret.size() != AGiven.size()) return false;
  return CRYPTO_memcmp(ASecret.data(), AGiven.data(), ASecret.size()) == 0;
}

int RandomUpTo99() {
  thread_local std::minstd_rand Generator{std::random_device{}()};
  return std::uniform_int_distribution<int>(0, 99)(Generator);
}

}  // namespace

std::string GenerateMessageId(const std::string& AHost, TDateTime ALocalTime, int ARandom) {
  int Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0, MilliSecond = 0;
  DecodeDate(ALocalTime, Year, Month, Day);
  DecodeTime(ALocalTime, Hour, Minute, Second, MilliSecond);
  char Buffer[96];
  std::snprintf(Buffer, sizeof(Buffer), "<NEXORVA-F%d%d%d%d%d.%.3X%.3X%.3X%.5X@", Year, Month, Day, Hour, Minute,
                unsigned(Minute), unsigned(Second), unsigned(MilliSecond), unsigned(ARandom));
  return Buffer + AHost + ">";
}

std::string GenerateMessageId(const std::string& AHost) { return GenerateMessageId(AHost, Now(), RandomUpTo99()); }

TqxMailUserAccountWrapper TqxImap4Server::GetUserAccount(TqxImap4CommandConnection& AConnection,
                                                         const std::string& AUserName) {
  // Held here until the wrapper takes it, so that a handler which supplies
  // an account and then raises does not leak it.
  std::unique_ptr<TqxMailUserAccountItem> Account;
  DoCreateUserAccount(AConnection, AUserName, Account);
  if (Account) return TqxMailUserAccountWrapper(Account.release(), true);
  return TqxMailUserAccountWrapper(FUserAccounts.FindAccount(AUserName), false);
}

bool TqxImap4Server::AuthenticateUser(TqxImap4CommandConnection& AConnection, const std::string& AUserName,
                                      bool AStartValue, const TqxAccountCheck& ACheck) {
  const TqxMailUserAccountWrapper Found = GetUserAccount(AConnection, AUserName);
  // A replacement from the host stays the host's; only Found frees.
  TqxMailUserAccountItem* Account = Found.Account();
  bool IsAuthorized = AStartValue;
  bool Handled = false;
  DoAuthenticate(AConnection, Account, AUserName, IsAuthorized, Handled);
  if (!Handled && Account != nullptr && ACheck) IsAuthorized = ACheck(*Account);
  return IsAuthorized;
}

void TqxImap4Server::CheckLogin(TqxImap4CommandConnection& AConnection, const TqxImap4CommandParams& AParams,
                                bool AAuthorized) {
  bool Allowed = AAuthorized;
  if (TqxServerGuard* Guard = this->Guard())
    Allowed = Guard->CanLogin(AConnection.UserName(), AAuthorized, AConnection.PeerIP(), Port());
  if (!Allowed) {
    AConnection.ResetSession();
    RaiseBad(AParams, AParams.Command() + " failed");
  }
}

void TqxImap4Server::ProcessLogin(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams) {
  if (UseAuth() == imUseSASL) RaiseBad(AParams, cUnrecognizedAuthType);
  const TqxImap4Arguments Items = CommandArguments(AParams, 2);
  if (!Items[0].IsAString() || !Items[1].IsAString()) RaiseParseError(AParams);
  const std::string& UserName = Items[0].Text;
  const std::string& Password = Items[1].Text;
  AConnection.SetUserName(UserName);
  const bool Authorized = AuthenticateUser(AConnection, UserName, false, [&](const TqxMailUserAccountItem& AAccount) {
    return AAccount.CheckPassword(Password);
  });
  CheckLogin(AConnection, AParams, Authorized);
  SetConnectionState(AConnection, csAuthenticated);
  SendTagged(AConnection, AParams, "OK LOGIN completed");
}

void TqxImap4Server::ProcessAuthenticate(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams) {
  if (UseAuth() == imUseIMAPLogin) RaiseBad(AParams, cUnrecognizedAuthType);
  // An initial response after the name is not supported: it makes the
  // mechanism unknown.
  const std::string Mechanism = UpperCase(Trim(AParams.Params()));
  const TqxServerSaslFlags Sasl = SaslFlags();
  if (Mechanism == "CRAM-MD5" && Sasl.Contains(ssUseCramMD5)) {
    AConnection.SetChallenge(GenerateChallenge());
    // Installed before the challenge goes out, so that a quick answer
    // cannot reach the command parser.
    ReadLine(AConnection, std::make_unique<TqxImap4CommandInfo>(
                              AParams.Command(), *this, &TqxImap4Server::ProcessCramMD5Response, AParams.Tag()));
    SendResponse(AConnection, AParams.Command(),
                 "+ " + TqxEncoder::EncodeString(AConnection.Challenge(), TqxEncodeMethod::cmBase64));
    return;
  }
  if (Mechanism == "NTLM" && Sasl.Contains(ssUseNTLM)) {
    // A new conversation for every AUTHENTICATE NTLM; the previous one goes.
    AConnection.SetNtAuth(TqxNtAuthServerSspiPtr(new TqxNtAuthServerSspi(NtlmAccounts(), GetHostName())));
    ReadLine(AConnection, std::make_unique<TqxImap4CommandInfo>(AParams.Command(), *this,
                                                                &TqxImap4Server::ProcessNtlmResponse, AParams.Tag()));
    SendResponse(AConnection, AParams.Command(), "+");
    return;
  }
  RaiseBad(AParams, cUnrecognizedAuthType);
}

void TqxImap4Server::ProcessNtlmResponse(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams) {
  // Every way out of the exchange but the next token goes back to command
  // reading before it answers.
  const auto Abort = [&] {
    SetCommandHandler(AConnection);
    RaiseBad(AParams, cAuthenticationAborted);
  };
  const std::string Line = Trim(AParams.Params());
  TqxNtAuthServerSspi* NtAuth = AConnection.NtAuth();
  if (Line == "*" || NtAuth == nullptr) Abort();

  TqxMemoryStream Token;
  bool Complete = false;
  try {
    TqxEncoder::DecodeToStream(Line, Token, TqxEncodeMethod::cmBase64);
    Token.SetPosition(0);
    Complete = NtAuth->AcceptToken(TqxNtAuthSspi::cPackageName, Token, nullptr);
  } catch (const EqxEncoderError&) {
    Abort();
  } catch (const EqxSSPIError&) {
    Abort();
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
    const bool Authorized = AuthenticateUser(AConnection, UserName, true, nullptr);
    CheckLogin(AConnection, AParams, Authorized);
  }
  SetConnectionState(AConnection, csAuthenticated);
  SendTagged(AConnection, AParams, "OK AUTHENTICATE completed");
}

void TqxImap4Server::ProcessCramMD5Response(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams) {
  // First of all, so that whatever happens below, the exchange has taken
  // exactly this one line and the next one is a command again.
  SetCommandHandler(AConnection);

  const std::string Line = Trim(AParams.Params());
  if (Line == "*") RaiseBad(AParams, cAuthenticationAborted);
  std::string Answer;
  try {
    Answer = TqxEncoder::DecodeString(Line, TqxEncodeMethod::cmBase64);
  } catch (const EqxEncoderError&) {
    RaiseBad(AParams, cAuthenticationAborted);
  }
  if (Answer.empty() || WordCount(Answer, " ") != 2) RaiseBad(AParams, cAuthenticationAborted);
  const std::string UserName = ExtractWord(1, Answer, " ");
  const std::string Digest = ExtractWord(2, Answer, " ");
  AConnection.SetUserName(UserName);
  // Lower-case hex only: an upper-case digest is a different text and fails.
  const bool Authorized = AuthenticateUser(AConnection, UserName, false, [&](const TqxMailUserAccountItem& AAccount) {
    return SameSecret(HmacMd5Hex(AConnection.Challenge(), AAccount.Password()), Digest);
  });
  CheckLogin(AConnection, AParams, Authorized);
  SetConnectionState(AConnection, csAuthenticated);
  SendTagged(AConnection, AParams, "OK AUTHENTICATE completed");
}

}  // namespace qx
