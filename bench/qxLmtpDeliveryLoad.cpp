// LMTP deliveries per second of 4 KiB messages into the file store, over 1
// and over 10 connections, with and without a session in IDLE on the target
// INBOX (which must hear of every delivery). Baseline, measured in the same
// run: APPENDs of the same message over one IMAP connection.
//
//   qx_lmtp_deliveryload [--messages N]

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/qxLoadSupport.h"
#include "common/qxUtils.h"
#include "imap/qxImap4Server.h"
#include "lmtp/qxLmtpServer.h"
#include "lmtp/qxLmtpStoreDelivery.h"
#include "store/qxImap4FileHandler.h"

namespace {

using qx::bench::FreeLoopbackPort;
using TClock = std::chrono::steady_clock;

constexpr char kProgram[] = "qx_lmtp_deliveryload";
constexpr char kPassword[] = "loadpass";

[[noreturn]] void Fail(const std::string& AWhat) { qx::bench::FailLoad(kProgram, AWhat); }

std::string Message4K() {
  std::string Text = "From: load@example.net\r\nTo: user@example.org\r\nSubject: load\r\n\r\n";
  while (Text.size() < 4096 - 78) Text += std::string(76, 'x') + "\r\n";
  return Text;
}

class TLmtpClient : public qx::bench::TLineClient {
public:
  TLmtpClient(int APort) : TLineClient(kProgram, APort) {
    Expect("220");
    Send("LHLO load\r\n");
    Expect("250");
  }
  // Reads one reply; its code must be ACode.
  void Expect(const char* ACode) {
    for (std::string Line = ReadLine();; Line = ReadLine()) {
      if (Line.compare(0, 3, ACode) != 0) Fail(std::string("expected ") + ACode + ", got " + Line);
      if (Line.size() == 3 || Line[3] == ' ') return;
    }
  }
  void Deliver(const std::string& ARecipient, const std::string& AText) {
    Send("MAIL FROM:<load@example.net>\r\nRCPT TO:<" + ARecipient + ">\r\nDATA\r\n");
    Expect("250");
    Expect("250");
    Expect("354");
    Send(AText + ".\r\n");
    Expect("250");
  }
};

class TImapClient : public qx::bench::TLineClient {
public:
  TImapClient(int APort, const std::string& AUser) : TLineClient(kProgram, APort) {
    if (ReadLine().rfind("* OK", 0) != 0) Fail("no greeting");
    Command("a LOGIN " + AUser + " " + kPassword);
  }
  void Command(const std::string& ALine) {
    Send(ALine + "\r\n");
    for (std::string Line = ReadLine();; Line = ReadLine()) {
      if (Line.rfind("a OK", 0) == 0) return;
      if (Line.rfind("a ", 0) == 0) Fail(ALine + ": " + Line);
    }
  }
  void Append(const std::string& AText) {
    Send("a APPEND INBOX {" + std::to_string(AText.size()) + "}\r\n");
    if (ReadLine().rfind("+ ", 0) != 0) Fail("no continuation");
    Send(AText + "\r\n");
    for (std::string Line = ReadLine(); Line.rfind("a OK", 0) != 0; Line = ReadLine())
      if (Line.rfind("a ", 0) == 0) Fail("APPEND: " + Line);
  }
  // Enters IDLE, then reads until ACount messages were announced.
  void IdleUntil(int ACount, std::atomic<bool>& AReady) {
    Command("a SELECT INBOX");
    Send("a IDLE\r\n");
    if (ReadLine() != "+ idling") Fail("IDLE refused");
    AReady = true;
    const std::string Last = "* " + std::to_string(ACount) + " EXISTS";
    while (ReadLine() != Last) {
    }
  }
};

struct TOptions {
  int Messages = 2000;
};

}  // namespace

int main(int argc, char** argv) {
  TOptions Options;
  for (int I = 1; I + 1 < argc; I += 2) {
    if (std::string(argv[I]) == "--messages")
      Options.Messages = std::stoi(argv[I + 1]);
    else
      Fail(std::string("unknown option ") + argv[I]);
  }
  const std::string Text = Message4K();

  char RootTemplate[] = "/tmp/qx-lmtpload-XXXXXX";
  if (::mkdtemp(RootTemplate) == nullptr) Fail("mkdtemp");
  const std::string Root = RootTemplate;
  // A fresh mailbox per run: the store's cost grows with the mailbox.
  const std::vector<std::string> Users{"append", "c1", "c10", "c1idle", "c10idle"};
  {
    qx::TqxImap4Server Imap;
    Imap.SetLocalBinding("127.0.0.1");
    Imap.SetPort(FreeLoopbackPort());
    Imap.SetSessionTimeOut(0);
    Imap.SetMaxThreadCount(16);
    Imap.SetExtensions(qx::TqxImap4Extensions::All());
    std::vector<qx::TqxLmtpStoreDelivery::TqxUser> LmtpUsers;
    for (const std::string& User : Users) {
      qx::CreateDirectoryPath(Root + "/" + User);
      auto* Account = Imap.UserAccounts().Add();
      Account->SetUserName(User);
      Account->SetPassword(kPassword);
      LmtpUsers.push_back({User, {}});
    }
    qx::TqxImap4FileHandler Store;
    Store.SetMailBoxDir(Root);
    Store.SetServer(&Imap);
    qx::TqxLmtpServer Lmtp;
    Lmtp.SetLocalBinding("127.0.0.1");
    Lmtp.SetSessionTimeOut(0);
    Lmtp.SetMaxThreadCount(16);
    qx::TqxLmtpStoreDelivery Delivery(Lmtp, Imap);
    Delivery.SetUsers(LmtpUsers);
    Imap.Start();
    // Chosen once the IMAP port is taken, so the two cannot draw the same.
    Lmtp.SetPort(FreeLoopbackPort());
    Lmtp.Start();

    double Baseline = 0;
    {
      TImapClient Client(Imap.Port(), "append");
      const auto Start = TClock::now();
      for (int I = 0; I < Options.Messages; ++I) Client.Append(Text);
      Baseline = Options.Messages / std::chrono::duration<double>(TClock::now() - Start).count();
      std::printf("IMAP APPEND, 1 connection (baseline): %8.0f messages/s\n", Baseline);
    }
    double NoIdle[2] = {0, 0};
    for (const bool Idle : {false, true}) {
      int Column = 0;
      for (const int Connections : {1, 10}) {
        const std::string User = "c" + std::to_string(Connections) + (Idle ? "idle" : "");
        const int PerConnection = Options.Messages / Connections;
        std::unique_ptr<TImapClient> Idler;
        std::thread IdleThread;
        std::atomic<bool> IdleReady{false};
        if (Idle) {
          Idler = std::make_unique<TImapClient>(Imap.Port(), User);
          IdleThread = std::thread([&] { Idler->IdleUntil(PerConnection * Connections, IdleReady); });
          while (!IdleReady) std::this_thread::yield();
        }
        std::vector<std::unique_ptr<TLmtpClient>> Clients;
        for (int C = 0; C < Connections; ++C) Clients.push_back(std::make_unique<TLmtpClient>(Lmtp.Port()));
        const auto Start = TClock::now();
        std::vector<std::thread> Threads;
        for (auto& Client : Clients)
          Threads.emplace_back([&, C = Client.get()] {
            for (int I = 0; I < PerConnection; ++I) C->Deliver(User + "@example.org", Text);
          });
        for (auto& Thread : Threads) Thread.join();
        const double Seconds = std::chrono::duration<double>(TClock::now() - Start).count();
        // The idler must have heard of the last one too.
        if (IdleThread.joinable()) IdleThread.join();
        const double Heard = std::chrono::duration<double>(TClock::now() - Start).count();
        const double Rate = PerConnection * Connections / Seconds;
        std::printf("LMTP, %2d connection%s, %s IDLE: %8.0f deliveries/s (%.2fx APPEND", Connections,
                    Connections == 1 ? " " : "s", Idle ? "with   " : "without", Rate, Rate / Baseline);
        if (Idle) std::printf(", %.2fx without IDLE; idler heard all after %.3f s", Rate / NoIdle[Column], Heard);
        std::printf(")\n");
        if (!Idle) NoIdle[Column] = Rate;
        ++Column;
      }
    }
    Lmtp.Stop();
    Imap.Stop();
  }
  qx::DeleteDirectoryTree(Root);
  return 0;
}
