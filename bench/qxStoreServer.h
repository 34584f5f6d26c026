#pragma once

#include <stdlib.h>

#include <string>

#include "bench/qxLoadSupport.h"
#include "common/qxUtils.h"
#include "imap/qxImap4Server.h"
#include "store/qxImap4FileHandler.h"

namespace qx::bench {

// What the store-backed load tools measure: an IMAP server on a free
// loopback port with the file store over a fresh temporary root that holds
// one user, or more through AddUser. Set what else the run needs, then Start the server; the
// server stops and the root goes with this object.
class TStoreServer {
public:
  TStoreServer(const char* AProgram, const char* AUser, const char* APassword, int AThreads)
      : Root(MakeRoot(AProgram)) {
    Server.SetLocalBinding("127.0.0.1");
    Server.SetPort(FreeLoopbackPort());
    Server.SetSessionTimeOut(0);
    Server.SetMaxThreadCount(AThreads);
    AddUser(AUser, APassword);
    Store.SetMailBoxDir(Root);
    Store.SetServer(&Server);
  }
  ~TStoreServer() {
    Server.Stop();
    DeleteDirectoryTree(Root);
  }
  TStoreServer(const TStoreServer&) = delete;
  TStoreServer& operator=(const TStoreServer&) = delete;

  // Another account with its own directory; before Start.
  void AddUser(const std::string& AUser, const std::string& APassword) {
    CreateDirectoryPath(Root + "/" + AUser);
    auto* Account = Server.UserAccounts().Add();
    Account->SetUserName(AUser);
    Account->SetPassword(APassword);
  }

  const std::string Root;
  TqxImap4Server Server;
  // After the server, so that it detaches before the server goes.
  TqxImap4FileHandler Store;

private:
  static std::string MakeRoot(const char* AProgram) {
    std::string Template = std::string("/tmp/") + AProgram + "-XXXXXX";
    if (::mkdtemp(Template.data()) == nullptr) FailLoad(AProgram, "mkdtemp");
    return Template;
  }
};

}  // namespace qx::bench
