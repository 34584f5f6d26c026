#pragma once

#include <memory>
#include <string>
#include <vector>

#include "bench/qxMailBoxFill.h"
#include "bench/qxStoreServer.h"
#include "server/qxThreadPool.h"

namespace qx::bench {

// The servers one run of a tool measures, in order: ours (in-process over
// a fresh temporary root, or a running daemon given by its port and root),
// then Dovecot when its port is given (scripts/bench-dovecot.sh starts a
// private one and passes these options). Every target has the same
// accounts, AUser or AUser1..AUserN, all with one password.
class TBenchTargets {
public:
  struct TTarget {
    std::string Name;
    int Port = 0;
    TMailBoxFiller Filler;
  };

  // Takes the options it knows out of AArgs:
  //   --ours-port P --ours-root DIR      a running daemon instead of the in-process server
  //   --dovecot-port P --dovecot-maildir DIR [--dovecot-owner USER]
  //   --threads N                        workers of the in-process server (default: the
  //                                      server's own, as the daemon runs it; Dovecot's side
  //                                      has a process per client)
  TBenchTargets(const char* AProgram, std::vector<std::string>& AArgs) : FProgram(AProgram) {
    std::vector<std::string> Rest;
    for (size_t I = 0; I < AArgs.size(); ++I) {
      const std::string& Name = AArgs[I];
      const auto Value = [&]() -> std::string {
        if (I + 1 >= AArgs.size()) FailLoad(FProgram, Name + " needs a value");
        return AArgs[++I];
      };
      if (Name == "--ours-port")
        FOursPort = std::stoi(Value());
      else if (Name == "--ours-root")
        FOursRoot = Value();
      else if (Name == "--dovecot-port")
        FDovecotPort = std::stoi(Value());
      else if (Name == "--dovecot-maildir")
        FDovecotRoot = Value();
      else if (Name == "--dovecot-owner")
        FDovecotOwner = Value();
      else if (Name == "--threads")
        FThreads = std::stoi(Value());
      else
        Rest.push_back(Name);
    }
    AArgs = std::move(Rest);
    if ((FOursPort != 0) != !FOursRoot.empty()) FailLoad(FProgram, "--ours-port and --ours-root go together");
    if ((FDovecotPort != 0) != !FDovecotRoot.empty())
      FailLoad(FProgram, "--dovecot-port and --dovecot-maildir go together");
  }

  // Starts the in-process server when there is no daemon to drive, with
  // the accounts the tool uses.
  void Start(const std::vector<std::string>& AUsers, const std::string& APassword) {
    if (FOursPort == 0) {
      FServer = std::make_unique<TStoreServer>(FProgram, AUsers.front().c_str(), APassword.c_str(), FThreads);
      for (size_t I = 1; I < AUsers.size(); ++I) FServer->AddUser(AUsers[I], APassword);
      FServer->Server.Start();
      FTargets.push_back({"ours", FServer->Server.Port(),
                          TMailBoxFiller(FProgram, TMailBoxFiller::TLayout::lyStore, FServer->Root)});
    } else {
      FTargets.push_back(
          {"ours", FOursPort, TMailBoxFiller(FProgram, TMailBoxFiller::TLayout::lyStore, FOursRoot)});
    }
    if (FDovecotPort != 0)
      FTargets.push_back({"dovecot", FDovecotPort,
                          TMailBoxFiller(FProgram, TMailBoxFiller::TLayout::lyMaildir, FDovecotRoot, FDovecotOwner)});
  }

  std::vector<TTarget>& Targets() noexcept { return FTargets; }
  bool InProcess() const noexcept { return FServer != nullptr; }
  // The in-process server, for the comparisons only it can make; null
  // when driving a daemon.
  TStoreServer* InProcessServer() noexcept { return FServer.get(); }
  int Threads() const noexcept { return FThreads; }

private:
  const char* FProgram;
  int FOursPort = 0;
  std::string FOursRoot;
  int FDovecotPort = 0;
  std::string FDovecotRoot;
  std::string FDovecotOwner;
  int FThreads = TqxThreadPool::DefaultMaxThreadCount();
  std::unique_ptr<TStoreServer> FServer;
  std::vector<TTarget> FTargets;
};

}  // namespace qx::bench
