// Throughput of a mixed IMAP load: C clients over A accounts (client i on
// account i mod A), each a blocking connection on its own thread. A client
// logs in, selects INBOX, runs --rounds-per-login rounds of
//   FETCH 1:* (UID FLAGS)          a client's resynchronisation
//   FETCH r (BODY.PEEK[])          reading one message
//   STORE r +FLAGS (\Seen)
//   APPEND INBOX                   a new message
//   STORE s +FLAGS.SILENT (\Deleted), EXPUNGE
// (r, s random among the messages the session knows), logs out and
// connects again, until the time is up. Every INBOX starts with --messages
// messages, and each round adds one and removes about one, so mailboxes
// keep their size. Reported per run: commands per second, the median and
// 99th-percentile latency of a command, and NO answers (a message another
// session expunged meanwhile). With --dovecot-port each run is repeated
// against Dovecot right after ours and the ratios printed.
//
//   qx_imap_mixedload [--clients 10,50,200] [--accounts 10,200] [--seconds S]
//                     [--messages M] [--rounds-per-login K] [--threads N]
//                     [--ours-port P --ours-root DIR]
//                     [--dovecot-port P --dovecot-maildir DIR [--dovecot-owner USER]]
// Accounts are bench1..benchN with the password bench-pass.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/qxBenchTargets.h"
#include "bench/qxImapBenchClient.h"
#include "bench/qxLoadSupport.h"
#include "bench/qxMailBoxFill.h"

namespace {

using qx::bench::FailLoad;
using qx::bench::Percentile;
using TClient = qx::bench::TImapBenchClient;
using TClock = std::chrono::steady_clock;

constexpr char kProgram[] = "qx_imap_mixedload";
constexpr char kPassword[] = "bench-pass";

struct TOptions {
  std::vector<int> Clients{10, 50, 200};
  std::vector<int> Accounts{10, 200};
  double Seconds = 10;
  int Messages = 100;
  int RoundsPerLogin = 10;
};

struct TResult {
  double CommandsPerSecond = 0;
  double P50 = 0;
  double P99 = 0;
  long No = 0;
  // Command name -> 99th percentile, for the slowest ones.
  std::map<std::string, double> P99ByCommand;
};

std::string UserName(int AIndex) { return "bench" + std::to_string(AIndex + 1); }

// One client's commands and their latencies.
class TMixedClient {
public:
  TMixedClient(int APort, std::string AUser, unsigned ASeed) : FPort(APort), FUser(std::move(AUser)), FRandom(ASeed) {}

  void Run(TClock::time_point ADeadline, int ARoundsPerLogin) {
    while (TClock::now() < ADeadline) {
      TClient Client(kProgram, FPort);
      Timed(Client, "LOGIN", "LOGIN " + FUser + " " + kPassword);
      Timed(Client, "SELECT", "SELECT INBOX");
      for (int Round = 0; Round < ARoundsPerLogin && TClock::now() < ADeadline; ++Round) {
        Timed(Client, "FETCH", "FETCH 1:* (UID FLAGS)");
        if (Client.Exists() > 0) {
          const std::string Read = std::to_string(Pick(Client.Exists()));
          Timed(Client, "FETCH", "FETCH " + Read + " (BODY.PEEK[])");
          Timed(Client, "STORE", "STORE " + Read + " +FLAGS (\\Seen)");
        }
        Record("APPEND", Client, [&] { return Client.Append("INBOX", qx::bench::SampleMessage()); });
        if (Client.Exists() > 0) {
          Timed(Client, "STORE", "STORE " + std::to_string(Pick(Client.Exists())) + " +FLAGS.SILENT (\\Deleted)");
          Timed(Client, "EXPUNGE", "EXPUNGE");
        }
      }
      Timed(Client, "LOGOUT", "LOGOUT");
    }
  }

  std::map<std::string, std::vector<double>> Latencies;
  long No = 0;

private:
  long Pick(long ACount) { return std::uniform_int_distribution<long>(1, ACount)(FRandom); }

  template <class TAction>
  void Record(const std::string& AName, TClient& AClient, TAction AAction) {
    const auto Start = TClock::now();
    const TClient::TAnswer Answer = AAction();
    Latencies[AName].push_back(std::chrono::duration<double, std::milli>(TClock::now() - Start).count());
    if (Answer.Status == TClient::TStatus::stNo) ++No;
    if (Answer.Status == TClient::TStatus::stBad) AClient.Fail(AName + " answered: " + Answer.Tagged);
  }
  void Timed(TClient& AClient, const std::string& AName, const std::string& ALine) {
    Record(AName, AClient, [&] { return AClient.Command(ALine); });
  }

  int FPort;
  std::string FUser;
  std::mt19937 FRandom;
};

TResult RunLoad(int APort, int AClients, int AAccounts, const TOptions& AOptions) {
  std::vector<TMixedClient> Clients;
  Clients.reserve(size_t(AClients));
  for (int I = 0; I < AClients; ++I) Clients.emplace_back(APort, UserName(I % AAccounts), unsigned(I + 1));
  const TClock::time_point Start = TClock::now();
  const TClock::time_point Deadline =
      Start + std::chrono::duration_cast<TClock::duration>(std::chrono::duration<double>(AOptions.Seconds));
  std::vector<std::thread> Threads;
  for (TMixedClient& Client : Clients)
    Threads.emplace_back([&] { Client.Run(Deadline, AOptions.RoundsPerLogin); });
  for (std::thread& Thread : Threads) Thread.join();
  const double Elapsed = std::chrono::duration<double>(TClock::now() - Start).count();

  TResult Result;
  std::vector<double> All;
  std::map<std::string, std::vector<double>> ByCommand;
  for (TMixedClient& Client : Clients) {
    Result.No += Client.No;
    for (auto& [Name, Values] : Client.Latencies) {
      All.insert(All.end(), Values.begin(), Values.end());
      ByCommand[Name].insert(ByCommand[Name].end(), Values.begin(), Values.end());
    }
  }
  Result.CommandsPerSecond = double(All.size()) / Elapsed;
  Result.P50 = Percentile(All, 0.50);
  Result.P99 = Percentile(All, 0.99);
  for (auto& [Name, Values] : ByCommand) Result.P99ByCommand[Name] = Percentile(Values, 0.99);
  return Result;
}

// Each account's first login and SELECT take up the files written for it.
void WarmUp(int APort, int AAccounts) {
  for (int I = 0; I < AAccounts; ++I) {
    TClient Client(kProgram, APort);
    Client.Login(UserName(I), kPassword);
    Client.Require("SELECT INBOX");
    Client.Logout();
  }
}

TOptions ParseOptions(const std::vector<std::string>& AArgs) {
  TOptions Options;
  for (size_t I = 0; I < AArgs.size(); I += 2) {
    const std::string& Name = AArgs[I];
    if (I + 1 >= AArgs.size()) FailLoad(kProgram, Name + " needs a value");
    const std::string& Value = AArgs[I + 1];
    if (Name == "--clients")
      Options.Clients = qx::bench::ParseIntList(Value);
    else if (Name == "--accounts")
      Options.Accounts = qx::bench::ParseIntList(Value);
    else if (Name == "--seconds")
      Options.Seconds = std::stod(Value);
    else if (Name == "--messages")
      Options.Messages = std::max(0, std::stoi(Value));
    else if (Name == "--rounds-per-login")
      Options.RoundsPerLogin = std::max(1, std::stoi(Value));
    else
      FailLoad(kProgram, "unknown option " + Name);
  }
  if (Options.Clients.empty() || Options.Accounts.empty()) FailLoad(kProgram, "no clients or no accounts");
  return Options;
}

void PrintResult(const std::string& AName, int AClients, int AAccounts, const TResult& AResult) {
  std::printf("%-8s C=%-4d A=%-4d %9.0f commands/s  p50 %8.2f ms  p99 %8.2f ms  NO %ld  p99:", AName.c_str(),
              AClients, AAccounts, AResult.CommandsPerSecond, AResult.P50, AResult.P99, AResult.No);
  for (const auto& [Name, P99] : AResult.P99ByCommand) std::printf(" %s %.1f", Name.c_str(), P99);
  std::printf("\n");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> Args(argv + 1, argv + argc);
  qx::bench::TBenchTargets Targets(kProgram, Args);
  const TOptions Options = ParseOptions(Args);
  const int Accounts = *std::max_element(Options.Accounts.begin(), Options.Accounts.end());
  std::vector<std::string> Users;
  for (int I = 0; I < Accounts; ++I) Users.push_back(UserName(I));
  Targets.Start(Users, kPassword);
  for (auto& Target : Targets.Targets()) {
    for (const std::string& User : Users)
      Target.Filler.Fill(User, "INBOX", Options.Messages, qx::bench::SampleMessage());
    WarmUp(Target.Port, Accounts);
  }
  std::printf("IMAP mixed load: %d messages per INBOX, %d rounds per login, %.0f s per run\n", Options.Messages,
              Options.RoundsPerLogin, Options.Seconds);
  for (const int AccountCount : Options.Accounts)
    for (const int ClientCount : Options.Clients) {
      std::vector<TResult> Results;
      for (auto& Target : Targets.Targets()) {
        Results.push_back(RunLoad(Target.Port, ClientCount, AccountCount, Options));
        PrintResult(Target.Name, ClientCount, AccountCount, Results.back());
      }
      if (Results.size() > 1)
        std::printf("ratio    C=%-4d A=%-4d commands/s ours/dovecot %.2f   p99 ours/dovecot %.2f\n", ClientCount,
                    AccountCount, Results[0].CommandsPerSecond / Results[1].CommandsPerSecond,
                    Results[0].P99 / Results[1].P99);
    }
  return 0;
}
