// A large FETCH over TLS to a client that reads slowly: the answer is held
// back as it is for a clear-text client, and every byte arrives once and in
// order.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "imap/tests/qxImap4FileStoreTestSupport.h"
#include "security/qxCertificate.h"
#include "security/testing/qxTestCertificates.h"

namespace qx::test {
namespace {

class TlsFetchTest : public FileStoreImapTest {
protected:
  void SetUp() override {
    FileStoreImapTest::SetUp();
    Server.RealTls = true;
    Server.SetUseTLS(stImplicit);
    Server.OnGetCertificate = [this](TqxTcpServerTls&, TqxCertificate*& ACertificate, TqxCertificateList&,
                                     bool& Handled) {
      ACertificate = &Certificate;
      Handled = true;
    };
  }

  static std::string ReadLine(TTlsClient& AClient) {
    std::string Line;
    while (!Line.ends_with("\r\n")) {
      const std::string Byte = AClient.Receive(1);
      if (Byte.empty()) return "<eof>" + Line;
      Line += Byte;
    }
    Line.resize(Line.size() - 2);
    return Line;
  }
  static void ReadUntilTagged(TTlsClient& AClient, const std::string& ATag) {
    for (std::string Line = ReadLine(AClient);; Line = ReadLine(AClient)) {
      ASSERT_FALSE(Line.starts_with("<eof>"));
      if (Line.starts_with(ATag + " ")) {
        ASSERT_TRUE(Line.starts_with(ATag + " OK")) << Line;
        return;
      }
    }
  }

  qx::testing::TqxTestKeyPair Pair = qx::testing::MakeTestCertificate();
  TqxCertificate Certificate{Pair.Certificate.get(), Pair.Key.get()};
};

TEST_F(TlsFetchTest, LargeFetchToASlowReader_IsHeldBackAndArrivesIntact) {
  constexpr int kMessages = 24;
  std::string Expected;
  int64_t MessageSize = 0;
  for (int I = 0; I < kMessages; ++I) {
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

  TTlsClient Client(Server.Port(), 16 * 1024, TLS1_2_VERSION);
  ASSERT_TRUE(Client.Handshake());
  EXPECT_EQ(ReadLine(Client), "* OK IMAP4rev1 Trelvan Suite IMAP4 service Ready");
  Client.Send("L1 LOGIN tester secret\r\n");
  ReadUntilTagged(Client, "L1");
  Client.Send("S1 EXAMINE INBOX\r\n");
  ReadUntilTagged(Client, "S1");

  std::shared_ptr<TqxUserConnection> Connection;
  ASSERT_TRUE(Log.WaitFor([&](TServerLog& L) {
    if (!L.FAccepted.empty()) Connection = L.FAccepted[0];
    return Connection != nullptr;
  }));
  Client.Send("F FETCH 1:* BODY.PEEK[]\r\n");
  // First the answer must start to pile up (slow under a sanitizer), then
  // it is watched a while for growing past the bound.
  for (const auto Until = std::chrono::steady_clock::now() + kPatience;
       Connection->PendingOutputSize() == 0 && std::chrono::steady_clock::now() < Until;)
    std::this_thread::yield();
  int64_t Peak = 0;
  for (const auto Until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
       std::chrono::steady_clock::now() < Until;) {
    Peak = std::max(Peak, Connection->PendingOutputSize());
    std::this_thread::yield();
  }
  EXPECT_GT(Peak, 0);
  EXPECT_LE(Peak, Server.OutputCeiling() + 2 * MessageSize);

  const std::string Answer = Client.Receive(Expected.size());
  ASSERT_EQ(Answer.size(), Expected.size());
  EXPECT_TRUE(Answer == Expected) << "the answer differs from byte "
                                  << std::mismatch(Answer.begin(), Answer.end(), Expected.begin()).first -
                                         Answer.begin();
}

}  // namespace
}  // namespace qx::test
