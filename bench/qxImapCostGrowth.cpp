// How the cost of one command grows with the mailbox it works on. For each
// size N a mailbox "GrowN" is filled by writing its files directly (or,
// with --populate append, through APPEND) and taken up by the server in an
// untimed session; then one session measures, each figure the median of
// --runs runs, for N of 1,000 and more with N messages in the mailbox:
//   SELECT          of the mailbox, already selected once;
//   FETCH FLAGS     FETCH 1:* (FLAGS);
//   FETCH FULL      FETCH 1:* (UID FLAGS ENVELOPE BODYSTRUCTURE);
//   STORE           one message in the middle, +FLAGS / -FLAGS (\Flagged) in turn;
//   EXPUNGE         of one message marked \Deleted (the marking not timed);
// and for every N, with N-1 messages:
//   APPEND          of the N-th message (removed again after each run).
// Then the ratio of each command's cost at the largest size to its cost at
// the smallest and at 1,000. With --dovecot-port the same run goes against
// Dovecot and each figure gets its ours/Dovecot ratio.
//
//   qx_imap_costgrowth [--sizes 1,1000,10000,50000] [--max-messages N] [--runs R]
//                      [--populate files|append] [--settle SECONDS] [--threads N]
//                      [--operations APPEND,STORE,...]
//                      [--ours-port P --ours-root DIR]
//                      [--dovecot-port P --dovecot-maildir DIR [--dovecot-owner USER]]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "bench/qxBenchTargets.h"
#include "bench/qxImapBenchClient.h"
#include "bench/qxLoadSupport.h"
#include "bench/qxMailBoxFill.h"

namespace {

using qx::bench::FailLoad;
using qx::bench::TimeMs;
using TClient = qx::bench::TImapBenchClient;

constexpr char kProgram[] = "qx_imap_costgrowth";
constexpr char kUser[] = "bench";
constexpr char kPassword[] = "bench-pass";
// The smallest mailbox that gets more than the APPEND.
constexpr int kFullFrom = 1000;

struct TOptions {
  std::vector<int> Sizes{1, 1000, 10000, 50000};
  int MaxMessages = 0;
  int Runs = 5;
  bool PopulateByAppend = false;
  double SettleSeconds = 0;
  // Empty: every operation. Fewer make a profile of those alone.
  std::set<std::string> Operations;
  bool Wanted(const std::string& AOperation) const {
    return Operations.empty() || Operations.contains(AOperation);
  }
};

// Operation name -> mailbox size -> median milliseconds.
using TFigures = std::map<std::string, std::map<int, double>>;

const std::vector<std::string> kOperations{"APPEND", "SELECT", "FETCH FLAGS", "FETCH FULL", "STORE", "EXPUNGE"};

double Median(std::vector<double> AValues) {
  std::sort(AValues.begin(), AValues.end());
  const size_t Middle = AValues.size() / 2;
  return AValues.size() % 2 ? AValues[Middle] : (AValues[Middle - 1] + AValues[Middle]) / 2;
}

std::string MailBoxName(int ASize) { return "Grow" + std::to_string(ASize); }

// A pause before each timed command, so that it meets a mailbox whose last
// change is that old: Dovecot rescans a Maildir directory changed within
// the last second or two on every command, which a quiet mailbox is spared.
void Settle(double ASeconds) {
  if (ASeconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(ASeconds));
}

// What a mailbox of ASize is filled with: ASize messages where it gets the
// commands that work on a full mailbox, which then leave it with ASize-1
// for the APPEND of the ASize-th.
int FillCount(int ASize) { return ASize >= kFullFrom ? ASize : ASize - 1; }

void MeasureSize(TClient& AClient, int ASize, const TOptions& AOptions, TFigures& AFigures) {
  const std::string MailBox = MailBoxName(ASize);
  const std::string& Message = qx::bench::SampleMessage();
  const auto Measure = [&](const std::string& AOperation, auto AAction) {
    if (!AOptions.Wanted(AOperation)) return;
    std::vector<double> Runs;
    for (int Run = 0; Run < AOptions.Runs; ++Run) {
      Settle(AOptions.SettleSeconds);
      Runs.push_back(AAction(Run));
    }
    AFigures[AOperation][ASize] = Median(Runs);
  };
  AClient.Require("SELECT " + MailBox);
  if (AClient.Exists() != FillCount(ASize))
    FailLoad(kProgram, MailBox + " holds " + std::to_string(AClient.Exists()) + " messages, not " +
                           std::to_string(FillCount(ASize)));

  if (ASize >= kFullFrom) {
    // Before anything here changes the mailbox: a server may do more for a
    // mailbox that changed moments ago (Dovecot rereads its uidlist).
    Measure("SELECT", [&](int) { return TimeMs([&] { AClient.Require("SELECT " + MailBox); }); });
    Measure("FETCH FLAGS", [&](int) { return TimeMs([&] { AClient.Require("FETCH 1:* (FLAGS)"); }); });
    Measure("FETCH FULL",
            [&](int) { return TimeMs([&] { AClient.Require("FETCH 1:* (UID FLAGS ENVELOPE BODYSTRUCTURE)"); }); });
    const std::string Middle = std::to_string(ASize / 2);
    Measure("STORE", [&](int ARun) {
      const std::string Change = ARun % 2 ? " -FLAGS (\\Flagged)" : " +FLAGS (\\Flagged)";
      return TimeMs([&] { AClient.Require("STORE " + Middle + Change); });
    });
    // Each run takes one message away: the last of them meets ASize-Runs+1.
    Measure("EXPUNGE", [&](int) {
      AClient.Require("STORE " + Middle + " +FLAGS.SILENT (\\Deleted)");
      Settle(AOptions.SettleSeconds);
      return TimeMs([&] { AClient.Require("EXPUNGE"); });
    });
    if (!AOptions.Wanted("EXPUNGE")) {
      // The APPEND below still meets ASize-1 messages.
      AClient.Require("STORE " + Middle + " +FLAGS.SILENT (\\Deleted)");
      AClient.Require("EXPUNGE");
    }
    while (AClient.Exists() < ASize - 1) {
      AClient.Append(MailBox, Message);
      AClient.Require("NOOP");
    }
  }

  Measure("APPEND", [&](int) {
    const double Ms = TimeMs([&] {
      if (AClient.Append(MailBox, Message).Status != TClient::TStatus::stOk) FailLoad(kProgram, "APPEND failed");
    });
    // NOOP: servers may tell of the new message only at the next command.
    AClient.Require("NOOP");
    AClient.Require("STORE " + std::to_string(AClient.Exists()) + " +FLAGS.SILENT (\\Deleted)");
    AClient.Require("EXPUNGE");
    return Ms;
  });
}

TFigures MeasureTarget(qx::bench::TBenchTargets::TTarget& ATarget, const TOptions& AOptions) {
  const std::string& Message = qx::bench::SampleMessage();
  if (!AOptions.PopulateByAppend)
    for (const int Size : AOptions.Sizes) ATarget.Filler.Fill(kUser, MailBoxName(Size), FillCount(Size), Message);
  {
    // A session of its own fills by APPEND or takes up the files written
    // behind the server's back, and claims their \Recent: Dovecot does
    // work for it on every SELECT of the session that holds it.
    TClient Filler(kProgram, ATarget.Port);
    Filler.Login(kUser, kPassword);
    for (const int Size : AOptions.Sizes) {
      if (AOptions.PopulateByAppend) {
        Filler.Require("CREATE " + MailBoxName(Size));
        for (int I = 0; I < FillCount(Size); ++I) Filler.Append(MailBoxName(Size), Message);
      }
      Filler.Require("SELECT " + MailBoxName(Size));
    }
    Filler.Logout();
  }
  // The disk's writeback of the files just written would otherwise fall
  // into the first sizes' figures (the smallest, measured first).
  ::sync();
  TClient Client(kProgram, ATarget.Port);
  Client.Login(kUser, kPassword);
  TFigures Figures;
  for (const int Size : AOptions.Sizes) {
    MeasureSize(Client, Size, AOptions, Figures);
    std::fprintf(stderr, "%s: %s done at %d messages\n", kProgram, ATarget.Name.c_str(), Size);
  }
  Client.Logout();
  return Figures;
}

TOptions ParseOptions(const std::vector<std::string>& AArgs) {
  TOptions Options;
  for (size_t I = 0; I < AArgs.size(); I += 2) {
    const std::string& Name = AArgs[I];
    if (I + 1 >= AArgs.size()) FailLoad(kProgram, Name + " needs a value");
    const std::string& Value = AArgs[I + 1];
    if (Name == "--sizes")
      Options.Sizes = qx::bench::ParseIntList(Value);
    else if (Name == "--max-messages")
      Options.MaxMessages = std::stoi(Value);
    else if (Name == "--runs")
      Options.Runs = std::max(1, std::stoi(Value));
    else if (Name == "--settle")
      Options.SettleSeconds = std::stod(Value);
    else if (Name == "--operations") {
      std::istringstream List(Value);
      for (std::string Operation; std::getline(List, Operation, ',');) {
        for (char& C : Operation) C = C == '_' ? ' ' : C;
        if (std::find(kOperations.begin(), kOperations.end(), Operation) == kOperations.end())
          FailLoad(kProgram, "unknown operation " + Operation);
        Options.Operations.insert(Operation);
      }
    } else if (Name == "--populate" && (Value == "files" || Value == "append"))
      Options.PopulateByAppend = Value == "append";
    else
      FailLoad(kProgram, "unknown option " + Name + " " + Value);
  }
  std::sort(Options.Sizes.begin(), Options.Sizes.end());
  std::erase_if(Options.Sizes, [&](int ASize) {
    return ASize < 1 || (Options.MaxMessages > 0 && ASize > Options.MaxMessages);
  });
  if (Options.Sizes.empty()) FailLoad(kProgram, "no mailbox size left to measure");
  return Options;
}

void PrintFigures(const std::vector<std::string>& ANames, const std::vector<TFigures>& AFigures) {
  std::printf("%-12s %8s", "operation", "messages");
  for (const std::string& Name : ANames) std::printf(" %12s", (Name + " ms").c_str());
  if (AFigures.size() > 1) std::printf(" %14s", "ours/dovecot");
  std::printf("\n");
  for (const std::string& Operation : kOperations) {
    const auto Found = AFigures.front().find(Operation);
    if (Found == AFigures.front().end()) continue;
    for (const auto& [Size, Ours] : Found->second) {
      std::printf("%-12s %8d", Operation.c_str(), Size);
      for (const TFigures& Figures : AFigures) std::printf(" %12.3f", Figures.at(Operation).at(Size));
      if (AFigures.size() > 1) std::printf(" %13.2fx", Ours / AFigures[1].at(Operation).at(Size));
      std::printf("\n");
    }
  }
  std::printf("\ngrowth: cost at the largest size / cost at a smaller one\n");
  for (const std::string& Operation : kOperations) {
    const auto Found = AFigures.front().find(Operation);
    if (Found == AFigures.front().end() || Found->second.size() < 2) continue;
    const int Largest = Found->second.rbegin()->first;
    // The smallest size, and 1,000 as well where it is not the smallest.
    std::vector<int> Bases{Found->second.begin()->first};
    if (Bases.front() != 1000 && Largest != 1000 && Found->second.count(1000)) Bases.push_back(1000);
    for (const int Base : Bases) {
      std::printf("%-12s %6d/%-6d", Operation.c_str(), Largest, Base);
      for (size_t I = 0; I < AFigures.size(); ++I) {
        const auto& Sizes = AFigures[I].at(Operation);
        std::printf("  %s %8.2fx", ANames[I].c_str(), Sizes.at(Largest) / Sizes.at(Base));
      }
      std::printf("\n");
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> Args(argv + 1, argv + argc);
  qx::bench::TBenchTargets Targets(kProgram, Args);
  const TOptions Options = ParseOptions(Args);
  Targets.Start({kUser}, kPassword);
  std::printf("IMAP cost growth: %zu-byte messages, median of %d runs, mailboxes filled by %s\n",
              qx::bench::SampleMessage().size(), Options.Runs,
              Options.PopulateByAppend ? "APPEND" : "writing their files");
  std::vector<std::string> Names;
  std::vector<TFigures> Figures;
  for (auto& Target : Targets.Targets()) {
    Names.push_back(Target.Name);
    Figures.push_back(MeasureTarget(Target, Options));
  }
  PrintFigures(Names, Figures);
  return 0;
}
