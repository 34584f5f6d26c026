#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "imap/qxImap4ConnectionSteps.h"
#include "server/qxMailUserMgr.h"

namespace qx {

// The steps every login mechanism of TqxImap4Server shares, for one
// connection: which account a user name stands for and whether the login
// is authorized. The events fire through the server's Do* methods, so that
// a subclass's override runs. Made on the stack per use
// (TqxImap4Server::LoginSteps); it holds no state of its own.
class TqxImap4LoginSteps : public TqxImap4ConnectionSteps {
public:
  using TqxImap4ConnectionSteps::TqxImap4ConnectionSteps;

  // The account for AUserName: the one OnCreateUserAccount supplies (owned
  // by the wrapper, so freed on every outcome), else the first match in
  // UserAccounts (not owned), else none.
  TqxMailUserAccountWrapper GetUserAccount(const std::string& AUserName);
  // What a mechanism checks against the account the decision settled on.
  using TqxAccountCheck = std::function<bool(const TqxMailUserAccountItem& AAccount)>;
  // The authentication decision: GetUserAccount, then OnAuthenticate with
  // IsAuthorized preset to AStartValue; unless the host set Handled, ACheck
  // (if any) on the account gives the result, and without an account
  // ANoAccount (if any) runs and the result stays AStartValue. The account
  // the lookup supplied is freed before this returns.
  bool AuthenticateUser(const std::string& AUserName, bool AStartValue, const TqxAccountCheck& ACheck,
                        const std::function<void()>& ANoAccount = nullptr);
  // The password check of LOGIN and PLAIN: the account's own, or for an
  // unknown user as much work as a hashed account costs, so that the time
  // an answer takes tells neither which users exist nor how they are kept.
  bool AuthenticatePassword(const std::string& AUserName, std::string_view APassword);
};

}  // namespace qx
