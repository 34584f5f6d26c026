// APPEND and FETCH throughput through IMAP alone, C connections on A
// accounts (client i on account i mod A), each a blocking client on its
// own thread:
//   1. APPEND rounds of a --message-bytes message into INBOX (literal
//      handshake included) for --seconds: messages/s and the median and
//      99th-percentile latency of an APPEND.
//   2. EXAMINE Fetch, FETCH 1:* (FLAGS ENVELOPE BODYSTRUCTURE) rounds over
//      a mailbox of --messages messages per account: messages/s.
//   3. In-process only: the FETCH rounds again with Nagle on the server's
//      sockets, for comparison.
// With --dovecot-port each run is repeated against Dovecot right after
// ours and the ratios printed (scripts/bench-dovecot.sh --accounts A).
//
//   qx_imap_mailload [--seconds S] [--clients C,C,...] [--accounts A] [--message-bytes B]
//                    [--messages N] [--threads N] [--ours-port P --ours-root DIR]
//                    [--dovecot-port P --dovecot-maildir DIR [--dovecot-owner USER]]
// Accounts are bench1..benchA with the password bench-pass.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/qxBenchTargets.h"
#include "bench/qxImapBenchClient.h"
#include "bench/qxLoadSupport.h"
#include "bench/qxMailBoxFill.h"

namespace {

using qx::bench::FailLoad;
using qx::bench::ParseIntList;
using qx::bench::Percentile;
using TClient = qx::bench::TImapBenchClient;
using TClock = std::chrono::steady_clock;

constexpr char kProgram[] = "qx_imap_mailload";
constexpr char kPassword[] = "bench-pass";

struct TOptions {
  double Seconds = 2.0;
  std::vector<int> Clients{1, 10};
  int Accounts = 10;
  int MessageBytes = 4096;
  int Messages = 1000;
};

struct TRate {
  double UnitsPerSecond = 0;
  double P50 = 0;  // ms per round
  double P99 = 0;
};

std::string UserName(int AIndex) { return "bench" + std::to_string(AIndex + 1); }

// A plain-text message of ABytes bytes (a little more when the header
// alone is longer) in lines of up to 76 characters.
std::string AppendMessage(int ABytes) {
  std::string Message =
      "From: Alice Example <alice@example.org>\r\n"
      "To: Bob <bob@example.net>, carol@example.net\r\n"
      "Subject: =?utf-8?Q?Gr=C3=BC=C3=9Fe?= from the load tool\r\n"
      "Date: Tue, 15 Nov 1994 08:12:31 +0200\r\n"
      "Message-ID: <load@example.org>\r\n"
      "MIME-Version: 1.0\r\n"
      "Content-Type: text/plain; charset=us-ascii\r\n"
      "\r\n";
  std::string Line;
  for (int I = 0; I < 76; ++I) Line += char('a' + (I * 7) % 26);
  Line += "\r\n";
  while (Message.size() + Line.size() <= size_t(ABytes)) Message += Line;
  if (const size_t Left = size_t(ABytes) - Message.size(); Left > 2) Message += Line.substr(0, Left - 2) + "\r\n";
  return Message;
}

// Runs ARound on AClients logged-in connections, each on its own thread,
// until ASeconds have passed; ARound returns the units (messages) it did.
template <class TRound>
TRate RunRounds(int APort, int AClients, int AAccounts, double ASeconds, TRound ARound) {
  std::atomic<long> Units{0};
  std::mutex Lock;
  std::vector<double> Latencies;
  const TClock::time_point Start = TClock::now();
  const TClock::time_point Deadline =
      Start + std::chrono::duration_cast<TClock::duration>(std::chrono::duration<double>(ASeconds));
  std::vector<std::thread> Threads;
  for (int I = 0; I < AClients; ++I)
    Threads.emplace_back([&, I] {
      TClient Client(kProgram, APort);
      Client.Login(UserName(I % AAccounts), kPassword);
      std::vector<double> Own;
      while (TClock::now() < Deadline) {
        long Done = 0;
        Own.push_back(qx::bench::TimeMs([&] { Done = ARound(Client); }));
        Units += Done;
      }
      Client.Logout();
      const std::lock_guard<std::mutex> Guard(Lock);
      Latencies.insert(Latencies.end(), Own.begin(), Own.end());
    });
  for (auto& Thread : Threads) Thread.join();
  TRate Rate;
  Rate.UnitsPerSecond = double(Units.load()) / std::chrono::duration<double>(TClock::now() - Start).count();
  Rate.P50 = Percentile(Latencies, 0.50);
  Rate.P99 = Percentile(Latencies, 0.99);
  return Rate;
}

// Each account's first login and SELECTs take up the files written for it
// and make its INBOX, outside the figures.
void WarmUp(int APort, int AAccounts) {
  for (int I = 0; I < AAccounts; ++I) {
    TClient Client(kProgram, APort);
    Client.Login(UserName(I), kPassword);
    Client.Require("SELECT INBOX");
    Client.Require("EXAMINE Fetch");
    Client.Logout();
  }
}

void PrintRate(const std::string& ATarget, const char* AStep, int AClients, int AAccounts, const TRate& ARate,
               const char* AAfter = "") {
  std::printf("%-8s %-7s C=%-4d A=%-4d %9.0f messages/s  p50 %7.2f ms  p99 %7.2f ms%s\n", ATarget.c_str(), AStep,
              AClients, AAccounts, ARate.UnitsPerSecond, ARate.P50, ARate.P99, AAfter);
  std::fflush(stdout);
}

void PrintRatio(const char* AStep, int AClients, int AAccounts, const std::vector<TRate>& ARates) {
  if (ARates.size() < 2) return;
  std::printf("ratio    %-7s C=%-4d A=%-4d messages/s ours/dovecot %.2f   p99 ours/dovecot %.2f\n", AStep, AClients,
              AAccounts, ARates[0].UnitsPerSecond / ARates[1].UnitsPerSecond, ARates[0].P99 / ARates[1].P99);
  std::fflush(stdout);
}

TOptions ParseOptions(const std::vector<std::string>& AArgs) {
  TOptions Options;
  for (size_t I = 0; I < AArgs.size(); I += 2) {
    const std::string& Name = AArgs[I];
    if (I + 1 >= AArgs.size()) FailLoad(kProgram, Name + " needs a value");
    const std::string& Value = AArgs[I + 1];
    if (Name == "--seconds")
      Options.Seconds = std::stod(Value);
    else if (Name == "--clients")
      Options.Clients = ParseIntList(Value);
    else if (Name == "--accounts")
      Options.Accounts = std::max(1, std::stoi(Value));
    else if (Name == "--message-bytes")
      Options.MessageBytes = std::max(256, std::stoi(Value));
    else if (Name == "--messages")
      Options.Messages = std::max(1, std::stoi(Value));
    else
      FailLoad(kProgram, "unknown option " + Name);
  }
  if (Options.Clients.empty()) FailLoad(kProgram, "no clients");
  return Options;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> Args(argv + 1, argv + argc);
  qx::bench::TBenchTargets Targets(kProgram, Args);
  const TOptions Options = ParseOptions(Args);
  std::vector<std::string> Users;
  for (int I = 0; I < Options.Accounts; ++I) Users.push_back(UserName(I));
  Targets.Start(Users, kPassword);
  for (auto& Target : Targets.Targets()) {
    for (const std::string& User : Users)
      Target.Filler.Fill(User, "Fetch", Options.Messages, qx::bench::SampleMessage());
    WarmUp(Target.Port, Options.Accounts);
  }
  const std::string Message = AppendMessage(Options.MessageBytes);
  std::printf("IMAP mail load: %zu-byte APPENDs, FETCH over %d %zu-byte messages, %d accounts, %.1f s per run\n",
              Message.size(), Options.Messages, qx::bench::SampleMessage().size(), Options.Accounts,
              Options.Seconds);

  const auto AppendRound = [&](TClient& AClient) -> long {
    if (AClient.Append("INBOX", Message).Status != TClient::TStatus::stOk) AClient.Fail("APPEND refused");
    return 1;
  };
  // Each client count against every target in turn, with the ratio; ours
  // (the first target) for each count is handed back.
  const auto RunAgainstTargets = [&](const char* AName, const auto& ARound) {
    std::vector<TRate> Ours;
    for (const int Clients : Options.Clients) {
      std::vector<TRate> Rates;
      for (auto& Target : Targets.Targets()) {
        Rates.push_back(RunRounds(Target.Port, Clients, Options.Accounts, Options.Seconds, ARound));
        PrintRate(Target.Name, AName, Clients, Options.Accounts, Rates.back());
      }
      PrintRatio(AName, Clients, Options.Accounts, Rates);
      Ours.push_back(Rates.front());
    }
    return Ours;
  };
  RunAgainstTargets("APPEND", AppendRound);

  const auto FetchRound = [&](TClient& AClient) -> long {
    AClient.Require("EXAMINE Fetch");
    const int Untagged = AClient.Require("FETCH 1:* (FLAGS ENVELOPE BODYSTRUCTURE)").Untagged;
    if (Untagged < Options.Messages) AClient.Fail("FETCH 1:* answered " + std::to_string(Untagged) + " lines");
    return Options.Messages;
  };
  const std::vector<TRate> OursFetch = RunAgainstTargets("FETCH", FetchRound);

  // The same FETCH rounds with Nagle on our server's sockets, for comparison.
  if (qx::bench::TStoreServer* Load = Targets.InProcessServer()) {
    Load->Server.Stop();
    Load->Server.SetTcpNoDelay(false);
    Load->Server.Start();
    for (size_t I = 0; I < Options.Clients.size(); ++I) {
      const TRate Rate =
          RunRounds(Load->Server.Port(), Options.Clients[I], Options.Accounts, Options.Seconds, FetchRound);
      char Note[64];
      std::snprintf(Note, sizeof(Note), "  without TCP_NODELAY (TCP_NODELAY %.2fx)",
                    OursFetch[I].UnitsPerSecond / Rate.UnitsPerSecond);
      PrintRate("ours", "FETCH", Options.Clients[I], Options.Accounts, Rate, Note);
    }
  }
  return 0;
}
