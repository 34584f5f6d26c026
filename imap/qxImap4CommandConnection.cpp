#include "imap/qxImap4CommandConnection.h"

#include "imap/qxImap4SearchContext.h"
#include "security/qxSspiAuth.h"

namespace qx {

void TqxNtAuthServerSspiDeleter::operator()(TqxNtAuthServerSspi* AObject) const noexcept { delete AObject; }

TqxImap4CommandConnection::TqxImap4CommandConnection()
    : FAppendInfo(std::make_unique<TqxAppendMessageInfo>()),
      FSearchContexts(std::make_unique<TqxImap4SearchContexts>()) {
  ResetSession();
}

TqxImap4CommandConnection::~TqxImap4CommandConnection() = default;

TqxImap4SearchContexts& TqxImap4CommandConnection::SearchContexts() noexcept { return *FSearchContexts; }

void TqxImap4CommandConnection::ResetSession() {
  FUserName.clear();
  FChallenge.clear();
  FSelectedMailBox.clear();
  FMailBoxView.Clear();
  FSearchContexts->Clear();
  FState = csNotAuthenticated;
  FReadOnly = false;
  FImap4Rev2 = false;
}

}  // namespace qx
