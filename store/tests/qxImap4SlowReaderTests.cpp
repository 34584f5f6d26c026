// A large FETCH to a client that reads slowly, in clear text and over TLS:
// the answer is held back to about one message beyond the output ceiling,
// and every byte arrives once and in order.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "security/qxCertificate.h"
#include "security/testing/qxTestCertificates.h"
#include "store/tests/qxImap4FileStoreTestSupport.h"
#include "testing/qxClient.h"
#include "testing/qxPollUntil.h"
#include "testing/qxTlsClient.h"

namespace qx::test {
namespace {

// A small receive buffer: the kernel holds little, so the server must.
constexpr int cSlowReceiveBuffer = 16 * 1024;

// The client's side as the test needs it, whatever carries the bytes.
class TSlowReader {
public:
  virtual ~TSlowReader() = default;
  // False when the connection could not be set up.
  virtual bool Open() = 0;
  virtual void Send(const std::string& AText) = 0;
  // Up to ACount bytes; fewer when the server closed or went quiet.
  virtual std::string Receive(size_t ACount) = 0;

  std::string ReadLine() {
    std::string Line;
    while (!Line.ends_with("\r\n")) {
      const std::string Byte = Receive(1);
      if (Byte.empty()) return "<eof>" + Line;
      Line += Byte;
    }
    Line.resize(Line.size() - 2);
    return Line;
  }
  void ReadUntilTagged(const std::string& ATag) {
    for (std::string Line = ReadLine();; Line = ReadLine()) {
      ASSERT_FALSE(Line.starts_with("<eof>"));
      if (Line.starts_with(ATag + " ")) {
        ASSERT_TRUE(Line.starts_with(ATag + " OK")) << Line;
        return;
      }
    }
  }
};

class TPlainSlowReader : public TSlowReader {
public:
  explicit TPlainSlowReader(int APort) : FClient(APort, cSlowReceiveBuffer) {}
  bool Open() override { return FClient.Connected(); }
  void Send(const std::string& AText) override { FClient.Send(AText); }
  std::string Receive(size_t ACount) override { return FClient.Receive(ACount); }

private:
  TClient FClient;
};

class TTlsSlowReader : public TSlowReader {
public:
  // TLS 1.2: no session tickets after the handshake to read around.
  explicit TTlsSlowReader(int APort) : FClient(APort, cSlowReceiveBuffer, TLS1_2_VERSION) {}
  bool Open() override { return FClient.Handshake(); }
  void Send(const std::string& AText) override { FClient.Send(AText); }
  std::string Receive(size_t ACount) override { return FClient.Receive(ACount); }

private:
  TTlsClient FClient;
};

class SlowReaderTest : public FileStoreImapTest, public ::testing::WithParamInterface<bool> {
protected:
  bool OverTls() const { return GetParam(); }

  void SetUp() override {
    FileStoreImapTest::SetUp();
    if (!OverTls()) return;
    Server.RealTls = true;
    Server.SetUseTLS(stImplicit);
    Server.OnGetCertificate = [this](TqxTcpServerTls&, TqxCertificate*& ACertificate, TqxCertificateList&,
                                     bool& Handled) {
      ACertificate = &Certificate;
      Handled = true;
    };
  }

  std::unique_ptr<TSlowReader> Connect() {
    if (OverTls()) return std::make_unique<TTlsSlowReader>(Server.BoundPort());
    return std::make_unique<TPlainSlowReader>(Server.BoundPort());
  }

  qx::test::TqxTestKeyPair Pair = qx::test::MakeTestCertificate();
  TqxCertificate Certificate{Pair.Certificate.get(), Pair.Key.get()};
};

TEST_P(SlowReaderTest, LargeFetch_IsHeldBackAndArrivesIntact) {
  constexpr int cMessages = 24;
  std::string Expected;
  int64_t MessageSize = 0;
  for (int I = 0; I < cMessages; ++I) {
    // Each message its own letter, so that a record sent twice or skipped
    // shows up as a wrong byte rather than as the right count.
    TqxStringList Big{"Subject: big " + std::to_string(I), ""};
    for (int Line = 0; Line < 4000; ++Line) Big.Add(std::string(62, char('a' + (I + Line) % 26)));
    const std::string Text = Big.Text();
    MessageSize = int64_t(Text.size());
    TqxImap4CommandConnection Owner;
    Owner.SetUserName("tester");
    bool Success = true;
    Server.OnAppendMessage(Server, Owner, {}, Now(), Big, "INBOX", Success);
    ASSERT_TRUE(Success);
    Expected += "* " + std::to_string(I + 1) + " FETCH (BODY[] {" + std::to_string(Text.size()) + "}\r\n" + Text +
                ")\r\n";
  }
  Expected += "F OK FETCH completed\r\n";
  Start();

  const std::unique_ptr<TSlowReader> Client = Connect();
  ASSERT_TRUE(Client->Open());
  EXPECT_EQ(Client->ReadLine(), "* OK IMAP4rev1 Trelvan Suite IMAP4 service Ready");
  Client->Send("L1 LOGIN tester secret\r\n");
  Client->ReadUntilTagged("L1");
  Client->Send("S1 EXAMINE INBOX\r\n");
  Client->ReadUntilTagged("S1");

  std::shared_ptr<TqxUserConnection> Connection;
  ASSERT_TRUE(Log.WaitFor([&](TServerLog& L) {
    if (!L.FAccepted.empty()) Connection = L.FAccepted[0];
    return Connection != nullptr;
  }));
  Client->Send("F FETCH 1:* BODY.PEEK[]\r\n");
  // Unbounded, the whole 6 MiB answer would be queued within moments of the
  // first output. First the answer must start to pile up (slow under a
  // sanitizer on a busy machine), then it is watched a while for growing
  // past the bound.
  ASSERT_TRUE(PollUntil([&] { return Connection->PendingOutputSize() > 0; }));
  int64_t Peak = 0;
  for (const auto Until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
       std::chrono::steady_clock::now() < Until;) {
    Peak = std::max(Peak, Connection->PendingOutputSize());
    std::this_thread::yield();
  }
  EXPECT_LE(Peak, Server.OutputCeiling() + 2 * MessageSize);

  const std::string Answer = Client->Receive(Expected.size());
  ASSERT_EQ(Answer.size(), Expected.size());
  EXPECT_TRUE(Answer == Expected) << "the answer differs from byte "
                                  << std::mismatch(Answer.begin(), Answer.end(), Expected.begin()).first -
                                         Answer.begin();
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, SlowReaderTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& AInfo) { return AInfo.param ? "Tls" : "Plain"; });

}  // namespace
}  // namespace qx::test
