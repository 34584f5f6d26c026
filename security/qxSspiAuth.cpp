#include "security/qxSspiAuth.h"

#include <openssl/crypto.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <new>

#include "security/qxCryptUtils.h"

namespace qx {

namespace {

bool SameAscii(std::string_view A, std::string_view B) noexcept {
  if (A.size() != B.size()) return false;
  for (size_t I = 0; I < A.size(); ++I) {
    const char X = (A[I] >= 'a' && A[I] <= 'z') ? char(A[I] - 0x20) : A[I];
    const char Y = (B[I] >= 'a' && B[I] <= 'z') ? char(B[I] - 0x20) : B[I];
    if (X != Y) return false;
  }
  return true;
}

TqxSecHandle NewHandle() noexcept {
  static std::atomic<uint64_t> GLastHandle{0};
  const uint64_t Value = ++GLastHandle;
  return {uint32_t(Value), uint32_t(Value >> 32)};
}

// The names a standalone host gives for itself in a challenge. They come
// from the host name alone, with no DNS lookup on the way of a login (a
// resolver that hangs would hold every NTLM login with it): the DNS
// computer name is the host name as given, the DNS domain what follows its
// first dot, and the NetBIOS names are its first label in upper case, cut
// to the 15 characters NetBIOS allows. A host in no domain is its own
// NetBIOS domain and the target, as Windows hosts outside a domain report
// themselves. Only letters, digits, "-" and "." are kept, so that a
// strange host name cannot make the challenge fail.
TqxNtlmChallengeParams TargetNamesOf(std::string AHostName) {
  if (AHostName.empty()) {
    char Buffer[256] = {};
    if (::gethostname(Buffer, sizeof(Buffer) - 1) == 0) AHostName = Buffer;
  }
  std::string Dns;
  for (const char C : AHostName)
    if ((C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9') || C == '-' || C == '.') Dns += C;
  while (!Dns.empty() && Dns.front() == '.') Dns.erase(0, 1);
  while (!Dns.empty() && Dns.back() == '.') Dns.pop_back();
  if (Dns.empty()) Dns = "localhost";
  const size_t Dot = Dns.find('.');
  std::string NetBios = NtlmUpperCase(Dns.substr(0, std::min<size_t>(Dot, 15)));

  TqxNtlmChallengeParams Params;
  Params.DnsComputerName = Dns;
  Params.DnsDomainName = Dot == std::string::npos ? std::string() : Dns.substr(Dot + 1);
  Params.NbComputerName = NetBios;
  Params.NbDomainName = NetBios;
  Params.TargetName = NetBios;
  Params.TargetIsDomain = false;
  return Params;
}

}  // namespace

TqxNtAuthSspi::TqxNtAuthSspi() { FreeHandles(); }

TqxNtAuthSspi::~TqxNtAuthSspi() { FreeHandles(); }

void TqxNtAuthSspi::FreeHandles() noexcept {
  if (FContext) {
    // The keys are gone already; the names and messages are not secret,
    // but nothing of a conversation outlives its context.
    FContext->UserName.clear();
    FContext.reset();
  }
  FCredentialAccounts.reset();
  FCtxtHandle = {};
  FCredHandle = {};
}

void TqxNtAuthSspi::AcquireCredentials(std::string_view APackage, uint32_t ACredentialUse,
                                       const TqxAuthIdentity* AIdentity) {
  if (!SameAscii(APackage, cPackageName)) RaiseSspiError(sspi::SEC_E_SECPKG_NOT_FOUND);
  if (ACredentialUse != sspi::SECPKG_CRED_INBOUND || (AIdentity && !AIdentity->IsEmpty()))
    RaiseSspiError(sspi::SEC_E_UNSUPPORTED_FUNCTION);
  if (!FAccounts) RaiseSspiError(sspi::SEC_E_NO_CREDENTIALS);
  FCredentialAccounts = FAccounts;
  FCredHandle = NewHandle();
}

TqxNtAuthSspi::TqxContext& TqxNtAuthSspi::CreateContext() {
  FContext = std::make_unique<TqxContext>();
  FCtxtHandle = NewHandle();
  return *FContext;
}

TqxNtAuthServerSspi::TqxNtAuthServerSspi(std::shared_ptr<const TqxNtlmAccountDatabase> AAccounts,
                                         std::string AHostName)
    : FTargetNames(TargetNamesOf(std::move(AHostName))) {
  SetAccounts(std::move(AAccounts));
}

TqxNtlmChallenge TqxNtAuthServerSspi::GenerateServerChallenge() { return NtlmRandomChallenge(); }

uint64_t TqxNtAuthServerSspi::CurrentFileTime() { return NtlmFileTimeNow(); }

bool TqxNtAuthServerSspi::AcceptToken(std::string_view APackage, TqxStream& AStream, const TqxAuthIdentity* AIdentity) {
  if (FFailed) RaiseSspiError(sspi::SEC_E_INVALID_HANDLE);
  bool Complete = false;
  TBytes Answer;
  try {
    // The client's bytes, read without moving the stream: when no answer
    // comes the stream must be as it was.
    TBytes Input;
    const int64_t Position = AStream.Position();
    const int64_t Remaining = AStream.Size() - Position;
    if (Remaining > int64_t(ntlm::cMaxMessageSize)) RaiseSspiError(sspi::SEC_E_INVALID_TOKEN);
    if (Remaining > 0) {
      Input.resize(size_t(Remaining));
      AStream.ReadBuffer(Input.data(), Remaining);
      AStream.SetPosition(Position);
    }
    if (FNewConversation) {
      FreeHandles();
      AcquireCredentials(APackage, sspi::SECPKG_CRED_INBOUND, AIdentity);
      FNewConversation = false;
    }
    Answer = Step(Input, Complete);
  } catch (const EqxSSPIError&) {
    FreeHandles();
    FFailed = true;
    throw;
  } catch (const EqxCryptError& E) {
    // OpenSSL failed under us (MD4 missing, no random bytes): the
    // package's fault, not the client's. The cause goes with the text.
    FreeHandles();
    FFailed = true;
    throw EqxSSPIError(SspiErrorText(sspi::SEC_E_INTERNAL_ERROR) + ": " + E.what(), sspi::SEC_E_INTERNAL_ERROR);
  } catch (const std::bad_alloc&) {
    FreeHandles();
    FFailed = true;
    RaiseSspiError(sspi::SEC_E_INSUFFICIENT_MEMORY);
  }
  if (!Answer.empty()) {
    AStream.SetSize(0);
    AStream.SetPosition(0);
    AStream.WriteBuffer(Answer.data(), int64_t(Answer.size()));
    AStream.SetPosition(0);
  }
  return Complete;
}

TBytes TqxNtAuthServerSspi::Step(const TBytes& AInput, bool& AComplete) {
  AComplete = false;
  if (!Context()) return AnswerNegotiate(AInput);
  if (Context()->Complete) RaiseSspiError(sspi::SEC_E_OUT_OF_SEQUENCE);
  CheckAuthenticate(AInput);
  AComplete = true;
  return {};
}

TBytes TqxNtAuthServerSspi::AnswerNegotiate(const TBytes& AInput) {
  TqxNtlmNegotiate Negotiate;
  const TqxNtlmParseError Error = NtlmParseNegotiate(AInput.data(), AInput.size(), Negotiate);
  if (Error == TqxNtlmParseError::WrongType) RaiseSspiError(sspi::SEC_E_OUT_OF_SEQUENCE);
  if (Error != TqxNtlmParseError::None) RaiseSspiError(sspi::SEC_E_INVALID_TOKEN);

  TqxNtlmChallengeParams Params = FTargetNames;
  Params.ClientFlags = Negotiate.Flags;
  Params.Timestamp = CurrentFileTime();
  Params.ServerChallenge = GenerateServerChallenge();
  TqxContext& NewContext = CreateContext();
  NewContext.Negotiate = AInput;
  NewContext.ServerChallenge = Params.ServerChallenge;
  NewContext.Challenge = NtlmBuildChallenge(Params);
  return NewContext.Challenge;
}

void TqxNtAuthServerSspi::CheckAuthenticate(const TBytes& AInput) {
  TqxContext& Conversation = *Context();
  TqxNtlmAuthenticate Auth;
  const TqxNtlmParseError Error = NtlmParseAuthenticate(AInput.data(), AInput.size(), Auth);
  if (Error == TqxNtlmParseError::WrongType) RaiseSspiError(sspi::SEC_E_OUT_OF_SEQUENCE);
  if (Error != TqxNtlmParseError::None) RaiseSspiError(sspi::SEC_E_INVALID_TOKEN);
  FClaimedUserName = Auth.User;
  // Anonymous: no user, no NT response. There is no guest account.
  if ((Auth.Flags & ntlm::cAnonymous) || Auth.User.empty()) RaiseSspiError(sspi::SEC_E_LOGON_DENIED);

  const std::optional<TqxNtlmAccount> Account = CredentialAccounts()->Find(Auth.User);
  // An unknown user costs the same work as a known one, so that timing
  // does not tell which names exist.
  const TqxNtlmHash NoAccountHash{};
  const TqxNtlmV2Result Result =
      NtlmVerifyV2(Account ? Account->NtHash : NoAccountHash, Auth.User, Auth.Domain, Conversation.ServerChallenge,
                   Auth.NtResponse.data(), Auth.NtResponse.size());
  TqxNtlmHash SessionBaseKey = Result.SessionBaseKey;
  switch (Result.Verdict) {
    case TqxNtlmVerdict::Accepted:
      break;
    case TqxNtlmVerdict::Malformed:
      RaiseSspiError(sspi::SEC_E_INVALID_TOKEN);
    case TqxNtlmVerdict::WrongProof:
    case TqxNtlmVerdict::RefusedV1:
    case TqxNtlmVerdict::RefusedLmOnly:
      RaiseSspiError(sspi::SEC_E_LOGON_DENIED);
  }
  if (!Account) RaiseSspiError(sspi::SEC_E_LOGON_DENIED);

  // With key exchange the client must have sent its session key, exactly
  // 16 bytes; the MIC, when the response says there is one, is made with it.
  TqxNtlmHash ExportedKey{};
  const bool KeyOk = NtlmExportedSessionKey(SessionBaseKey, (Auth.Flags & ntlm::cNegotiateKeyExchange) != 0,
                                            Auth.EncryptedRandomSessionKey, ExportedKey);
  OPENSSL_cleanse(SessionBaseKey.data(), SessionBaseKey.size());
  if (!KeyOk) RaiseSspiError(sspi::SEC_E_INVALID_TOKEN);
  if (Auth.MicPresentFlag) {
    const bool MicOk = Auth.Mic.has_value() && NtlmVerifyMic(ExportedKey, Conversation.Negotiate, Conversation.Challenge, AInput);
    OPENSSL_cleanse(ExportedKey.data(), ExportedKey.size());
    if (!Auth.Mic) RaiseSspiError(sspi::SEC_E_INVALID_TOKEN);
    if (!MicOk) RaiseSspiError(sspi::SEC_E_MESSAGE_ALTERED);
  }
  OPENSSL_cleanse(ExportedKey.data(), ExportedKey.size());
  Conversation.UserName = Account->UserName;
  Conversation.Complete = true;
}

void TqxNtAuthServerSspi::Impersonate() {
  if (!Context() || !Context()->Complete) RaiseSspiError(sspi::SEC_E_INVALID_HANDLE);
  ImpersonateThreadUser(Context()->UserName);
}

void TqxNtAuthServerSspi::RevertImpersonation() {
  if (!Context() || !Context()->Complete) RaiseSspiError(sspi::SEC_E_INVALID_HANDLE);
  RevertThreadUser();
}

std::string TqxNtAuthServerSspi::ContextUserName() const {
  return Context() && Context()->Complete ? Context()->UserName : std::string();
}

}  // namespace qx
