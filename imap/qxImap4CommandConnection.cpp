/*
 * Builds and resets the session state of one IMAP connection, making the search contexts only on
 * first access, so HasSearchContexts tests for them without creating any.
 */
#include "imap/qxImap4CommandConnection.h"

#include "imap/qxImap4SearchContext.h"
#include "security/qxSspiAuth.h"

namespace qx {

// Defined here because deleting needs the complete type; the header only declares it.
void TqxNtAuthServerSspiDeleter::operator()(TqxNtAuthServerSspi* AObject) const noexcept { delete AObject; }

TqxImap4CommandConnection::TqxImap4CommandConnection() : FAppendInfo(std::make_unique<TqxAppendMessageInfo>()) {
  ResetSession();
}

TqxImap4CommandConnection::~TqxImap4CommandConnection() = default;

TqxImap4SearchContexts& TqxImap4CommandConnection::SearchContexts() {
  if (!FSearchContexts) FSearchContexts = std::make_unique<TqxImap4SearchContexts>();
  return *FSearchContexts;
}

bool TqxImap4CommandConnection::HasSearchContexts() const noexcept {
  return FSearchContexts && !FSearchContexts->Empty();
}

void TqxImap4CommandConnection::EndSearchContexts() noexcept { FSearchContexts.reset(); }

void TqxImap4CommandConnection::ResetSession() {
  FUserName.clear();
  FChallenge.clear();
  FSelectedMailBox.clear();
  FSelectedMailBoxKey.clear();
  FMailBoxView.Clear();
  // Live results refer to the selected mailbox, so they go together with its name, key and view.
  EndSearchContexts();
  FState = csNotAuthenticated;
  FReadOnly = false;
  FImap4Rev2 = false;
  FNotify.reset();
  FCondStoreEnabled = false;
  FQresyncEnabled = false;
  FSelectedHasModSeq = false;
}

}  // namespace qx
