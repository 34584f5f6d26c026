// Memory and speed of a large message: the server's peak resident memory
// while it takes a --megabytes message by APPEND (one client, then
// --clients at once) and sends it as FETCH 1 (BODY[]) (one client, then
// --clients at once), and what it still holds afterwards.
//
// The peak is the kernel's high-water mark (VmHWM), reset before each
// step through /proc/PID/clear_refs. The in-process server shares this
// process with the clients, so its figures are the growth over the
// resident size before the step: the clients hold one copy of the message,
// made beforehand, and read answers into a fixed buffer. Against Dovecot
// (--dovecot-port with --dovecot-master-pid) the peaks of its imap
// processes, the master's children, are summed.
//
//   qx_imap_largemessage [--megabytes M] [--clients C] [--threads N]
//                        [--dovecot-port P --dovecot-maildir DIR --dovecot-master-pid PID]

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/qxBenchTargets.h"
#include "bench/qxImapBenchClient.h"
#include "bench/qxLoadSupport.h"
#include "bench/qxProcessMemory.h"

namespace {

using qx::bench::FailLoad;
using qx::bench::TMemoryProbe;
using TClient = qx::bench::TImapBenchClient;

constexpr char kProgram[] = "qx_imap_largemessage";
constexpr char kUser[] = "bench";
constexpr char kPassword[] = "bench-pass";

struct TOptions {
  int Megabytes = 20;
  int Clients = 10;
  int DovecotMasterPid = 0;
};

// A text message of about AMegabytes MB in 76-character lines.
std::string LargeMessage(int AMegabytes) {
  std::string Message =
      "From: Alice Example <alice@example.org>\r\n"
      "To: Bob <bob@example.net>\r\n"
      "Subject: a large message\r\n"
      "Date: Tue, 15 Nov 1994 08:12:31 +0200\r\n"
      "MIME-Version: 1.0\r\n"
      "Content-Type: text/plain; charset=us-ascii\r\n"
      "\r\n";
  const size_t Target = size_t(AMegabytes) * 1024 * 1024;
  Message.reserve(Target + 80);
  std::string Line;
  for (int I = 0; I < 76; ++I) Line += char('A' + (I * 7) % 26);
  Line += "\r\n";
  while (Message.size() < Target) Message += Line;
  return Message;
}

// Runs AStep on AClients logged-in connections at once and prints the
// memory figures and the rate in MB/s of message bytes.
template <class TStep>
void MeasureStep(const std::string& ATarget, const std::string& AName, int APort, int AClients,
                 const TMemoryProbe& AProbe, size_t AMessageSize, TStep AStep) {
  std::vector<std::unique_ptr<TClient>> Clients;
  for (int I = 0; I < AClients; ++I) {
    Clients.push_back(std::make_unique<TClient>(kProgram, APort));
    Clients.back()->Login(kUser, kPassword);
  }
  if (!AProbe.ResetPeaks()) FailLoad(kProgram, "cannot reset the peak memory of the server's processes");
  const long Before = AProbe.SumKb("VmRSS:");
  const auto Start = std::chrono::steady_clock::now();
  std::vector<std::thread> Threads;
  for (auto& Client : Clients) Threads.emplace_back([&] { AStep(*Client); });
  for (auto& Thread : Threads) Thread.join();
  const double Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
  const long Peak = AProbe.SumKb("VmHWM:");
  for (auto& Client : Clients) Client->Logout();
  Clients.clear();
  const long After = AProbe.SumKb("VmRSS:");
  const double Mb = double(AMessageSize) / (1024.0 * 1024.0);
  std::printf(
      "%-8s %-17s C=%-3d rss before %7.1f MB  peak %7.1f MB  growth %7.1f MB (%5.1fx the message)  kept after %7.1f MB"
      "  %7.1f MB/s\n",
      ATarget.c_str(), AName.c_str(), AClients, double(Before) / 1024.0, double(Peak) / 1024.0,
      double(Peak - Before) / 1024.0, double(Peak - Before) / 1024.0 / Mb, double(After - Before) / 1024.0,
      Mb * AClients / Seconds);
  std::fflush(stdout);
}

TOptions ParseOptions(const std::vector<std::string>& AArgs) {
  TOptions Options;
  for (size_t I = 0; I < AArgs.size(); I += 2) {
    const std::string& Name = AArgs[I];
    if (I + 1 >= AArgs.size()) FailLoad(kProgram, Name + " needs a value");
    const int Value = std::stoi(AArgs[I + 1]);
    if (Name == "--megabytes")
      Options.Megabytes = std::max(1, Value);
    else if (Name == "--clients")
      Options.Clients = std::max(1, Value);
    else if (Name == "--dovecot-master-pid")
      Options.DovecotMasterPid = Value;
    else
      FailLoad(kProgram, "unknown option " + Name);
  }
  return Options;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> Args(argv + 1, argv + argc);
  qx::bench::TBenchTargets Targets(kProgram, Args);
  const TOptions Options = ParseOptions(Args);
  Targets.Start({kUser}, kPassword);
  const std::string Message = LargeMessage(Options.Megabytes);
  std::printf("IMAP large message: %zu bytes; memory is the server's growth during each step\n", Message.size());
  for (auto& Target : Targets.Targets()) {
    const bool Ours = Target.Name == "ours";
    if (!Ours && Options.DovecotMasterPid == 0) FailLoad(kProgram, "--dovecot-master-pid is needed with Dovecot");
    if (Ours && !Targets.InProcess()) FailLoad(kProgram, "memory of a daemon is not measured; leave out --ours-port");
    const TMemoryProbe Probe(Ours ? 0 : Options.DovecotMasterPid);
    {
      TClient Setup(kProgram, Target.Port);
      Setup.Login(kUser, kPassword);
      Setup.Require("CREATE Large");
    }
    const auto Append = [&](TClient& AClient) {
      if (AClient.Append("Large", Message).Status != TClient::TStatus::stOk) AClient.Fail("APPEND refused");
    };
    const auto Fetch = [&](TClient& AClient) {
      AClient.Require("EXAMINE Large");
      if (AClient.Require("FETCH 1 (BODY[])").LiteralBytes != Message.size()) AClient.Fail("FETCH BODY[] cut short");
    };
    MeasureStep(Target.Name, "APPEND", Target.Port, 1, Probe, Message.size(), Append);
    MeasureStep(Target.Name, "APPEND", Target.Port, Options.Clients, Probe, Message.size(), Append);
    MeasureStep(Target.Name, "FETCH 1 (BODY[])", Target.Port, 1, Probe, Message.size(), Fetch);
    MeasureStep(Target.Name, "FETCH 1 (BODY[])", Target.Port, Options.Clients, Probe, Message.size(), Fetch);
  }
  return 0;
}
