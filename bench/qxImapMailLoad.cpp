// APPEND and FETCH throughput of an in-process TqxImap4Server over the file
// store in a temporary root. Each connection is a blocking client on its
// own thread: APPEND rounds (literal handshake included) for a while, then
// FETCH 1:* (FLAGS ENVELOPE BODYSTRUCTURE) rounds over a mailbox of
// --messages messages.
//
//   qx_imap_mailload [--seconds S] [--clients C,C,...] [--messages N]

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/qxLoadSupport.h"
#include "bench/qxStoreServer.h"
#include "common/qxUtils.h"
#include "imap/qxImap4Server.h"
#include "store/qxImap4FileHandler.h"

namespace {

using qx::bench::FreeLoopbackPort;
using qx::bench::ParseIntList;
using TClock = std::chrono::steady_clock;

constexpr char kUser[] = "bench";
constexpr char kPassword[] = "bench-pass";

const std::string kMessage =
    "From: Alice Example <alice@example.org>\r\n"
    "To: Bob <bob@example.net>, carol@example.net\r\n"
    "Subject: =?utf-8?Q?Gr=C3=BC=C3=9Fe?= from the load tool\r\n"
    "Date: Tue, 15 Nov 1994 08:12:31 +0200\r\n"
    "Message-ID: <load@example.org>\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/alternative; boundary=\"b\"\r\n"
    "\r\n"
    "--b\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\nHello Bob, the numbers are in.\r\n"
    "--b\r\nContent-Type: text/html; charset=us-ascii\r\n\r\n<p>Hello Bob, the numbers are in.</p>\r\n"
    "--b--\r\n";

struct TOptions {
  double Seconds = 2.0;
  std::vector<int> Clients{1, 10};
  int Messages = 1000;
};

[[noreturn]] void Fail(const std::string& AWhat) {
  std::fprintf(stderr, "qx_imap_mailload: %s\n", AWhat.c_str());
  std::exit(1);
}

// A blocking IMAP client, logged in.
class TClient : public qx::bench::TLineClient {
public:
  explicit TClient(int APort) : TLineClient("qx_imap_mailload", APort) {
    ReadLine();
    Command(std::string("a LOGIN ") + kUser + " " + kPassword);
  }

  // Sends ALine and reads up to the tagged answer, which must be OK; returns
  // the number of untagged lines before it.
  int Command(const std::string& ALine) {
    Send(ALine + "\r\n");
    return ReadUntilTagged(ALine);
  }
  void Append(const std::string& AMailBox) {
    Send("a APPEND " + AMailBox + " {" + std::to_string(kMessage.size()) + "}\r\n");
    if (ReadLine().rfind("+", 0) != 0) Fail("no continuation for APPEND");
    Send(kMessage + "\r\n");
    ReadUntilTagged("APPEND");
  }

private:
  int ReadUntilTagged(const std::string& AWhat) {
    for (int Untagged = 0;; ++Untagged) {
      const std::string Line = ReadLine();
      if (Line.rfind("a ", 0) != 0) continue;
      if (Line.rfind("a OK", 0) != 0) Fail(AWhat + " answered: " + Line);
      return Untagged;
    }
  }
};

// Runs ARound on AClients connections, each on its own thread, for the
// given time; returns the units (messages) done per second.
template <class TRound>
double RunRounds(int APort, int AClients, double ASeconds, TRound ARound) {
  std::atomic<long> Units{0};
  const TClock::time_point Deadline =
      TClock::now() + std::chrono::duration_cast<TClock::duration>(std::chrono::duration<double>(ASeconds));
  const TClock::time_point Start = TClock::now();
  std::vector<std::thread> Threads;
  for (int I = 0; I < AClients; ++I)
    Threads.emplace_back([&, I] {
      TClient Client(APort);
      while (TClock::now() < Deadline) Units += ARound(Client, I);
    });
  for (auto& Thread : Threads) Thread.join();
  return double(Units.load()) / std::chrono::duration<double>(TClock::now() - Start).count();
}

TOptions ParseOptions(int argc, char** argv) {
  TOptions Options;
  for (int I = 1; I + 1 < argc; I += 2) {
    const std::string Name = argv[I], Value = argv[I + 1];
    if (Name == "--seconds")
      Options.Seconds = std::stod(Value);
    else if (Name == "--clients")
      Options.Clients = ParseIntList(Value);
    else if (Name == "--messages")
      Options.Messages = std::stoi(Value);
    else
      Fail("unknown option " + Name);
  }
  return Options;
}

}  // namespace

int main(int argc, char** argv) {
  const TOptions Options = ParseOptions(argc, argv);
  {
    qx::bench::TStoreServer Load("qx-mailload", kUser, kPassword, 8);
    qx::TqxImap4Server& Server = Load.Server;
    const std::string& Root = Load.Root;
    Server.Start();
    std::printf("IMAP mail load: file store in %s, %zu-byte messages, %.1f s per run\n", Root.c_str(),
                kMessage.size(), Options.Seconds);

    for (const int Clients : Options.Clients) {
      const double Rate = RunRounds(Server.Port(), Clients, Options.Seconds, [](TClient& AClient, int AIndex) {
        AClient.Append("INBOX");
        (void)AIndex;
        return 1;
      });
      std::printf("APPEND  C=%-3d %9.0f messages/s\n", Clients, Rate);
      std::fflush(stdout);
    }

    {
      TClient Filler(Server.Port());
      Filler.Command("a CREATE Fetch");
      for (int I = 0; I < Options.Messages; ++I) Filler.Append("Fetch");
    }
    const auto FetchRound = [](TClient& AClient, int) {
      AClient.Command("a EXAMINE Fetch");
      return AClient.Command("a FETCH 1:* (FLAGS ENVELOPE BODYSTRUCTURE)");
    };
    std::vector<double> Rates;
    for (const int Clients : Options.Clients) {
      Rates.push_back(RunRounds(Server.Port(), Clients, Options.Seconds, FetchRound));
      std::printf("FETCH   C=%-3d %9.0f messages/s  (1:* over %d messages)\n", Clients, Rates.back(),
                  Options.Messages);
      std::fflush(stdout);
    }
    // The same rounds with Nagle on the server's sockets, for comparison.
    Server.Stop();
    Server.SetTcpNoDelay(false);
    Server.Start();
    for (size_t I = 0; I < Options.Clients.size(); ++I) {
      const double Rate = RunRounds(Server.Port(), Options.Clients[I], Options.Seconds, FetchRound);
      std::printf("FETCH   C=%-3d %9.0f messages/s  without TCP_NODELAY (TCP_NODELAY %.2fx)\n", Options.Clients[I],
                  Rate, Rates[I] / Rate);
      std::fflush(stdout);
    }
  }
  return 0;
}
