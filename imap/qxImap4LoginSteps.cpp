#include "imap/qxImap4LoginSteps.h"

#include "imap/qxImap4Server.h"
#include "security/qxPasswordHash.h"

namespace qx {

TqxMailUserAccountWrapper TqxImap4LoginSteps::GetUserAccount(const std::string& AUserName) {
  // Held here until the wrapper takes it, so that a handler which supplies
  // an account and then raises does not leak it.
  std::unique_ptr<TqxMailUserAccountItem> Account;
  FServer.DoCreateUserAccount(FConnection, AUserName, Account);
  if (Account) return TqxMailUserAccountWrapper(Account.release(), true);
  return TqxMailUserAccountWrapper(FServer.FUserAccounts.FindAccount(AUserName), false);
}

bool TqxImap4LoginSteps::AuthenticateUser(const std::string& AUserName, bool AStartValue, const TqxAccountCheck& ACheck,
                                          const std::function<void()>& ANoAccount) {
  const TqxMailUserAccountWrapper Found = GetUserAccount(AUserName);
  // A replacement from the host stays the host's; only Found frees.
  TqxMailUserAccountItem* Account = Found.Account();
  bool IsAuthorized = AStartValue;
  bool Handled = false;
  FServer.DoAuthenticate(FConnection, Account, AUserName, IsAuthorized, Handled);
  if (Handled) return IsAuthorized;
  if (Account != nullptr && ACheck)
    IsAuthorized = ACheck(*Account);
  else if (Account == nullptr && ANoAccount)
    ANoAccount();
  return IsAuthorized;
}

bool TqxImap4LoginSteps::AuthenticatePassword(const std::string& AUserName, std::string_view APassword) {
  return AuthenticateUser(
      AUserName, false, [&](const TqxMailUserAccountItem& AAccount) { return AAccount.CheckPassword(APassword); },
      [&] {
        // The result does not count; the time it takes does.
        for (int I = 0; I < FServer.FUserAccounts.Count(); ++I)
          if (const std::string& Hash = FServer.FUserAccounts.Items(I)->PasswordHash(); !Hash.empty()) {
            VerifyPasswordHash(APassword, Hash);
            return;
          }
      });
}

}  // namespace qx
