#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/qxStream.h"
#include "common/qxUtils.h"
#include "security/qxNtlmAccounts.h"
#include "security/qxNtlmMessages.h"
#include "security/qxSspi.h"

namespace qx {

namespace sspi {
inline constexpr uint32_t SECPKG_CRED_INBOUND = 1;
inline constexpr uint32_t SECPKG_CRED_OUTBOUND = 2;
}  // namespace sspi

// A security handle: two words, both zero when there is none. Here it only
// tells whether the object holds credentials or a context; the state
// behind it lives in the object.
struct TqxSecHandle {
  uint32_t Lower = 0;
  uint32_t Upper = 0;
  bool IsEmpty() const noexcept { return Lower == 0 && Upper == 0; }
};

// Credentials given explicitly instead of the process's own. Empty texts
// count as absent.
struct TqxAuthIdentity {
  std::string User;
  std::string Domain;
  std::string Password;
  bool IsEmpty() const noexcept { return User.empty() && Domain.empty() && Password.empty(); }
};

// The handles an NTLM conversation holds. The one package is "NTLM"
// (names are compared without regard to case), our own acceptor: its
// inbound credentials are the account database the host supplies.
class TqxNtAuthSspi : public TqxSspi {
public:
  static constexpr char cPackageName[] = "NTLM";

  TqxNtAuthSspi();
  ~TqxNtAuthSspi() override;

  const TqxSecHandle& CredHandle() const noexcept { return FCredHandle; }
  const TqxSecHandle& CtxtHandle() const noexcept { return FCtxtHandle; }

  // The accounts inbound credentials check logins against. Shared: the
  // database outlives every conversation that uses it.
  const std::shared_ptr<const TqxNtlmAccountDatabase>& Accounts() const noexcept { return FAccounts; }
  void SetAccounts(std::shared_ptr<const TqxNtlmAccountDatabase> AValue) { FAccounts = std::move(AValue); }

  // Deletes the context and frees the credentials; both handles become
  // empty.
  void FreeHandles() noexcept;
  // Credentials for APackage. Raises EqxSSPIError: SEC_E_SECPKG_NOT_FOUND
  // for a package other than NTLM, SEC_E_UNSUPPORTED_FUNCTION for anything
  // but SECPKG_CRED_INBOUND or for an explicit identity (an acceptor has
  // no use for one), SEC_E_NO_CREDENTIALS when there is no account
  // database.
  void AcquireCredentials(std::string_view APackage, uint32_t ACredentialUse, const TqxAuthIdentity* AIdentity);

protected:
  // What one conversation has seen so far; it exists while CtxtHandle is
  // set.
  struct TqxContext {
    bool Complete = false;
    TBytes Negotiate;  // as received, for the MIC
    TBytes Challenge;  // as sent
    TqxNtlmChallenge ServerChallenge{};
    std::string UserName;  // the database's spelling, once complete
  };
  TqxContext* Context() noexcept { return FContext.get(); }
  const TqxContext* Context() const noexcept { return FContext.get(); }
  // A fresh context behind a new CtxtHandle, replacing any held.
  TqxContext& CreateContext();
  // The database the credentials were acquired from; none without them.
  const TqxNtlmAccountDatabase* CredentialAccounts() const noexcept { return FCredentialAccounts.get(); }

private:
  TqxSecHandle FCredHandle;
  TqxSecHandle FCtxtHandle;
  std::shared_ptr<const TqxNtlmAccountDatabase> FAccounts;
  std::shared_ptr<const TqxNtlmAccountDatabase> FCredentialAccounts;
  std::unique_ptr<TqxContext> FContext;
};

// The accepting side of one NTLM authentication: NEGOTIATE in, CHALLENGE
// out, AUTHENTICATE in, and the client is known. Only NTLMv2 responses are
// taken; NTLMv1 and LM responses can be cracked or forged and are refused.
// Belongs to one connection; its owner serialises the calls. Impersonation
// is per thread (see ImpersonateThreadUser).
class TqxNtAuthServerSspi : public TqxNtAuthSspi {
public:
  // AHostName names this host in the challenge; empty: the local host's
  // name.
  explicit TqxNtAuthServerSspi(std::shared_ptr<const TqxNtlmAccountDatabase> AAccounts = {},
                               std::string AHostName = {});

  // True until the first AcceptToken: the next token starts a conversation.
  bool NewConversation() const noexcept { return FNewConversation; }

  // One step. The client's token is the stream's bytes from its position
  // to its end (none at all is a token too, and refused). Returns true when
  // the client is authenticated, false when it must send another token;
  // when the step produced an answer the stream then holds exactly that
  // answer, positioned at 0, and is otherwise left as it was. A first step
  // acquires inbound credentials for APackage with AIdentity. Raises
  // EqxSSPIError: SEC_E_INVALID_TOKEN for a token that is not the message
  // expected or does not parse, SEC_E_OUT_OF_SEQUENCE for a message out of
  // turn or a step after completion, SEC_E_LOGON_DENIED for an unknown
  // user, a wrong password, an anonymous login or an NTLMv1 or LM response,
  // SEC_E_MESSAGE_ALTERED for a MIC that does not match, and the errors of
  // AcquireCredentials. After a failure the object refuses every further
  // step with SEC_E_INVALID_HANDLE.
  bool AcceptToken(std::string_view APackage, TqxStream& AStream, const TqxAuthIdentity* AIdentity = nullptr);

  // From Impersonate until RevertImpersonation, GetCurrentUserName on the
  // calling thread answers the authenticated account's name (without
  // domain). Both raise EqxSSPIError SEC_E_INVALID_HANDLE unless the
  // conversation is complete.
  void Impersonate();
  void RevertImpersonation();

  // The authenticated account's name; empty until the conversation is
  // complete.
  std::string ContextUserName() const;
  // The user name the client's AUTHENTICATE message gave, also when the
  // step refused it (a server reports the failed login under it); empty
  // until such a message was parsed.
  const std::string& ClaimedUserName() const noexcept { return FClaimedUserName; }

  // The names the challenge gives for this host: NetBIOS names are the
  // first label of the host name in upper case, at most 15 characters.
  const TqxNtlmChallengeParams& TargetNames() const noexcept { return FTargetNames; }

protected:
  // The server challenge and the time of the target info; tests fix them.
  virtual TqxNtlmChallenge GenerateServerChallenge();
  virtual uint64_t CurrentFileTime();

private:
  TBytes Step(const TBytes& AInput, bool& AComplete);
  TBytes AnswerNegotiate(const TBytes& AInput);
  void CheckAuthenticate(const TBytes& AInput);

  bool FNewConversation = true;
  bool FFailed = false;
  std::string FClaimedUserName;
  TqxNtlmChallengeParams FTargetNames;
};

}  // namespace qx
