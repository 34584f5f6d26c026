#include "imap/qxImap4CommandConnection.h"

#include "security/qxSspiAuth.h"

namespace qx {

void TqxNtAuthServerSspiDeleter::operator()(TqxNtAuthServerSspi* AObject) const noexcept { delete AObject; }

TqxImap4CommandConnection::TqxImap4CommandConnection() : FAppendInfo(std::make_unique<TqxAppendMessageInfo>()) {
  ResetSession();
}

TqxImap4CommandConnection::~TqxImap4CommandConnection() = default;

void TqxImap4CommandConnection::ResetSession() {
  FUserName.clear();
  FChallenge.clear();
  FSelectedMailBox.clear();
  FMailBoxView.Clear();
  FState = csNotAuthenticated;
  FReadOnly = false;
  FImap4Rev2 = false;
}

}  // namespace qx
