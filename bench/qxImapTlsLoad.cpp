// TLS against plain for an in-process TqxImap4Server over the file store:
// connections set up per second (connect and greeting; over TLS the
// handshake too), and bulk FETCH BODY.PEEK[] throughput. The plain and the
// implicit-TLS server share one store and run in the same process, so the
// two figures of each line are measured side by side in one run.
//
//   qx_imap_tlsload [--seconds S] [--clients C,C,...] [--messages N] [--size BYTES] [--rsa]

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/qxLoadSupport.h"
#include "common/qxUtils.h"
#include "imap/qxImap4Server.h"
#include "security/qxCertificate.h"
#include "security/testing/qxTestCertificates.h"
#include "store/qxImap4FileHandler.h"

namespace {

using qx::bench::FreeLoopbackPort;
using qx::bench::ParseIntList;
using TClock = std::chrono::steady_clock;

constexpr char kUser[] = "bench";
constexpr char kPassword[] = "bench-pass";

struct TOptions {
  double Seconds = 2.0;
  std::vector<int> Clients{1, 8};
  int Messages = 16;
  int Size = 256 * 1024;
  bool Rsa = false;
};

[[noreturn]] void Fail(const std::string& AWhat) {
  std::fprintf(stderr, "qx_imap_tlsload: %s\n", AWhat.c_str());
  std::exit(1);
}

struct TSslCtxDeleter {
  void operator()(SSL_CTX* A) const noexcept { SSL_CTX_free(A); }
};
using TSslCtxPtr = std::unique_ptr<SSL_CTX, TSslCtxDeleter>;

// A blocking client, in clear or over TLS (ACtx given), past the greeting.
class TClient : public qx::bench::TLineClient {
public:
  TClient(int APort, SSL_CTX* ACtx) : TLineClient("qx_imap_tlsload", APort) {
    if (ACtx) {
      FSsl = SSL_new(ACtx);
      SSL_set_fd(FSsl, Fd());
      if (SSL_connect(FSsl) != 1) Fail("TLS handshake failed");
    }
    if (ReadLine().rfind("* OK", 0) != 0) Fail("no greeting");
  }
  ~TClient() override {
    if (FSsl) {
      SSL_shutdown(FSsl);
      SSL_free(FSsl);
    }
  }

  // Sends ALine and reads everything up to the tagged answer, which must be
  // OK; returns the bytes that came before it. Literal contents are not
  // parsed: the messages here never hold a line starting with the tag.
  size_t Command(const std::string& ALine) {
    Send(ALine + "\r\n");
    std::string& Input = this->Input();
    size_t Bytes = 0;
    for (;;) {
      const size_t Tagged = FindTaggedLine();
      const size_t End = Tagged == std::string::npos ? Tagged : Input.find("\r\n", Tagged);
      if (End != std::string::npos) {
        if (Input.compare(Tagged, 4, "a OK") != 0) Fail(ALine + " answered: " + Input.substr(Tagged, End - Tagged));
        Bytes += Tagged;
        Input.erase(0, End + 2);
        FLineStart = true;
        return Bytes;
      }
      // Keep only a tail that may hold the start of the tagged line.
      if (Input.size() > 64) {
        const size_t Cut = Input.size() - 64;
        FLineStart = Input[Cut - 1] == '\n';
        Bytes += Cut;
        Input.erase(0, Cut);
      }
      Receive();
    }
  }

protected:
  long RawSend(const char* AData, size_t ASize) override {
    return FSsl ? long(SSL_write(FSsl, AData, int(ASize))) : TLineClient::RawSend(AData, ASize);
  }
  long RawReceive(char* ABuffer, size_t ASize) override {
    return FSsl ? long(SSL_read(FSsl, ABuffer, int(ASize))) : TLineClient::RawReceive(ABuffer, ASize);
  }

private:
  size_t FindTaggedLine() {
    const std::string& Input = this->Input();
    if (FLineStart && Input.rfind("a ", 0) == 0) return 0;
    const size_t Found = Input.find("\r\na ");
    return Found == std::string::npos ? Found : Found + 2;
  }

  SSL* FSsl = nullptr;
  // Input starts at the start of a line.
  bool FLineStart = true;
};

template <class TRound>
double RunRounds(int AClients, double ASeconds, TRound ARound) {
  std::atomic<long> Units{0};
  const TClock::time_point Start = TClock::now();
  const TClock::time_point Deadline =
      Start + std::chrono::duration_cast<TClock::duration>(std::chrono::duration<double>(ASeconds));
  std::vector<std::thread> Threads;
  for (int I = 0; I < AClients; ++I)
    Threads.emplace_back([&] {
      while (TClock::now() < Deadline) Units += ARound();
    });
  for (auto& Thread : Threads) Thread.join();
  return double(Units.load()) / std::chrono::duration<double>(TClock::now() - Start).count();
}

TOptions ParseOptions(int argc, char** argv) {
  TOptions Options;
  for (int I = 1; I < argc; ++I) {
    const std::string Name = argv[I];
    if (Name == "--rsa") {
      Options.Rsa = true;
      continue;
    }
    if (I + 1 >= argc) Fail("missing value for " + Name);
    const std::string Value = argv[++I];
    if (Name == "--seconds")
      Options.Seconds = std::stod(Value);
    else if (Name == "--clients")
      Options.Clients = ParseIntList(Value);
    else if (Name == "--messages")
      Options.Messages = std::stoi(Value);
    else if (Name == "--size")
      Options.Size = std::stoi(Value);
    else
      Fail("unknown option " + Name);
  }
  return Options;
}

std::string MakeMessage(int ASize) {
  std::string Message =
      "From: Alice Example <alice@example.org>\r\nTo: Bob <bob@example.net>\r\n"
      "Subject: bulk\r\nDate: Tue, 15 Nov 1994 08:12:31 +0200\r\n\r\n";
  const std::string Line(76, 'x');
  while (int(Message.size()) < ASize) Message += Line + "\r\n";
  return Message;
}

void ConfigureServer(qx::TqxImap4Server& AServer) {
  AServer.SetLocalBinding("127.0.0.1");
  AServer.SetPort(FreeLoopbackPort());
  AServer.SetSessionTimeOut(0);
  AServer.SetMaxThreadCount(8);
  auto* Account = AServer.UserAccounts().Add();
  Account->SetUserName(kUser);
  Account->SetPassword(kPassword);
}

TSslCtxPtr ClientContext(int AMaxVersion) {
  TSslCtxPtr Ctx(SSL_CTX_new(TLS_client_method()));
  SSL_CTX_set_max_proto_version(Ctx.get(), AMaxVersion);
  // Every round is a full handshake, as a new client's would be.
  SSL_CTX_set_session_cache_mode(Ctx.get(), SSL_SESS_CACHE_OFF);
  return Ctx;
}

// The same handshake and greeting from OpenSSL alone: a blocking server
// that serves one connection at a time on its own thread. What a TLS
// handshake costs on this machine without any server around it.
class TBaselineServer {
public:
  TBaselineServer(X509* ACertificate, EVP_PKEY* AKey) : FCtx(SSL_CTX_new(TLS_server_method())) {
    SSL_CTX_use_certificate(FCtx.get(), ACertificate);
    SSL_CTX_use_PrivateKey(FCtx.get(), AKey);
    SSL_CTX_set_session_cache_mode(FCtx.get(), SSL_SESS_CACHE_OFF);
    SSL_CTX_set_num_tickets(FCtx.get(), 0);
    FListener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t Length = sizeof(Address);
    if (::bind(FListener, reinterpret_cast<sockaddr*>(&Address), sizeof(Address)) != 0 || ::listen(FListener, 128) != 0)
      Fail("baseline listen");
    ::getsockname(FListener, reinterpret_cast<sockaddr*>(&Address), &Length);
    FPort = ntohs(Address.sin_port);
    FThread = std::thread([this] { Serve(); });
  }
  ~TBaselineServer() {
    ::shutdown(FListener, SHUT_RDWR);
    FThread.join();
    ::close(FListener);
  }
  int Port() const { return FPort; }

private:
  void Serve() {
    static const char Greeting[] = "* OK baseline\r\n";
    for (;;) {
      const int Fd = ::accept4(FListener, nullptr, nullptr, SOCK_CLOEXEC);
      if (Fd < 0) return;
      const int One = 1;
      ::setsockopt(Fd, IPPROTO_TCP, TCP_NODELAY, &One, sizeof(One));
      SSL* Ssl = SSL_new(FCtx.get());
      SSL_set_fd(Ssl, Fd);
      char Buffer[256];
      if (SSL_accept(Ssl) == 1 && SSL_write(Ssl, Greeting, int(sizeof(Greeting) - 1)) > 0)
        while (SSL_read(Ssl, Buffer, sizeof(Buffer)) > 0) {
        }
      SSL_free(Ssl);
      ::close(Fd);
    }
  }

  TSslCtxPtr FCtx;
  int FListener = -1;
  int FPort = 0;
  std::thread FThread;
};

}  // namespace

int main(int argc, char** argv) {
  const TOptions Options = ParseOptions(argc, argv);
  char RootTemplate[] = "/tmp/qx-tlsload-XXXXXX";
  if (::mkdtemp(RootTemplate) == nullptr) Fail("mkdtemp");
  const std::string Root = RootTemplate;
  qx::CreateDirectoryPath(Root + "/" + kUser);
  {
    qx::test::TqxTestCertificateOptions CertOptions;
    CertOptions.KeyType = Options.Rsa ? qx::test::TqxTestKeyType::Rsa2048 : qx::test::TqxTestKeyType::EcP256;
    const auto Pair = qx::test::MakeTestCertificate(CertOptions);
    qx::TqxCertificate Certificate(Pair.Certificate.get(), Pair.Key.get());

    qx::TqxImap4Server Plain, Tls;
    ConfigureServer(Plain);
    ConfigureServer(Tls);
    Tls.SetUseTLS(qx::stImplicit);
    Tls.SetTLSFlags({qx::tfUseTLS12, qx::tfUseTLS13});
    Tls.OnGetCertificate = [&](qx::TqxTcpServerTls&, qx::TqxCertificate*& ACertificate, qx::TqxCertificateList&,
                               bool& Handled) {
      ACertificate = &Certificate;
      Handled = true;
    };
    std::atomic<long> Errors{0};
    Tls.OnServerError = [&](auto&&...) { ++Errors; };
    qx::TqxImap4FileHandler Store;
    Store.SetMailBoxDir(Root);
    Store.SetServer(&Plain);
    Store.AddServer(Tls);
    Plain.Start();
    Tls.Start();

    const std::string Message = MakeMessage(Options.Size);
    {
      TClient Filler(Plain.Port(), nullptr);
      Filler.Command(std::string("a LOGIN ") + kUser + " " + kPassword);
      Filler.Command("a CREATE Bulk");
      for (int I = 0; I < Options.Messages; ++I) {
        Filler.Send("a APPEND Bulk {" + std::to_string(Message.size()) + "}\r\n");
        if (Filler.ReadLine().rfind("+", 0) != 0) Fail("no continuation for APPEND");
        Filler.Command(Message);
      }
    }
    const auto Tls12 = ClientContext(TLS1_2_VERSION);
    const auto Tls13 = ClientContext(TLS1_3_VERSION);
    std::printf("IMAP over TLS (%s key) against plain, %.1f s per run, 8 workers\n",
                Options.Rsa ? "RSA 2048" : "EC P-256", Options.Seconds);

    double Baseline12 = 0, Baseline13 = 0;
    {
      TBaselineServer Baseline(Pair.Certificate.get(), Pair.Key.get());
      const double Rate12 = RunRounds(1, Options.Seconds, [&] {
        TClient Client(Baseline.Port(), Tls12.get());
        return 1;
      });
      const double Rate13 = RunRounds(1, Options.Seconds, [&] {
        TClient Client(Baseline.Port(), Tls13.get());
        return 1;
      });
      std::printf("baseline: OpenSSL alone, one connection at a time  TLS 1.2 %7.0f/s  TLS 1.3 %7.0f/s\n", Rate12,
                  Rate13);
      Baseline12 = Rate12;
      Baseline13 = Rate13;
    }
    for (const int Clients : Options.Clients) {
      const double PlainRate = RunRounds(Clients, Options.Seconds, [&] {
        TClient Client(Plain.Port(), nullptr);
        return 1;
      });
      const double Rate12 = RunRounds(Clients, Options.Seconds, [&] {
        TClient Client(Tls.Port(), Tls12.get());
        return 1;
      });
      const double Rate13 = RunRounds(Clients, Options.Seconds, [&] {
        TClient Client(Tls.Port(), Tls13.get());
        return 1;
      });
      std::printf("connect+greeting C=%-3d plain %8.0f/s  TLS 1.2 %7.0f/s (%.3fx)  TLS 1.3 %7.0f/s (%.3fx)\n",
                  Clients, PlainRate, Rate12, Rate12 / PlainRate, Rate13, Rate13 / PlainRate);
      if (Clients == 1)
        std::printf("                       against OpenSSL alone:  TLS 1.2 %.3fx  TLS 1.3 %.3fx\n",
                    Rate12 / Baseline12, Rate13 / Baseline13);
      std::fflush(stdout);
    }

    const auto FetchRound = [&](int APort, SSL_CTX* ACtx) {
      return [&, APort, ACtx] {
        // One session per client thread; RunRounds starts new threads.
        thread_local std::unique_ptr<TClient> Client;
        if (!Client) {
          Client = std::make_unique<TClient>(APort, ACtx);
          Client->Command(std::string("a LOGIN ") + kUser + " " + kPassword);
          Client->Command("a EXAMINE Bulk");
        }
        return long(Client->Command("a FETCH 1:* BODY.PEEK[]"));
      };
    };
    for (const int Clients : Options.Clients) {
      const double PlainRate = RunRounds(Clients, Options.Seconds, FetchRound(Plain.Port(), nullptr));
      const double TlsRate = RunRounds(Clients, Options.Seconds, FetchRound(Tls.Port(), Tls13.get()));
      std::printf("FETCH BODY[] C=%-3d plain %8.1f MiB/s  TLS 1.3 %8.1f MiB/s (%.3fx)  (%d x %d bytes)\n", Clients,
                  PlainRate / 1048576, TlsRate / 1048576, TlsRate / PlainRate, Options.Messages, Options.Size);
      std::fflush(stdout);
    }
    if (Errors.load() != 0) std::printf("server errors reported: %ld\n", Errors.load());
    Tls.Stop();
    Plain.Stop();
  }
  qx::DeleteDirectoryTree(Root);
  return 0;
}
