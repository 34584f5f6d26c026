#include "security/qxTlsStream.h"

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <random>
#include <string>

#include "security/tests/qxTlsTestSupport.h"

using namespace qx;
using namespace qx::test;

namespace {

std::string Pattern(size_t ASize, unsigned ASeed = 7) {
  std::mt19937 Random(ASeed);
  std::string Result(ASize, '\0');
  for (char& C : Result) C = char(Random());
  return Result;
}

class TlsStreamTest : public ::testing::Test {
protected:
  TTlsStreamPair Pair;
  TqxTlsNetworkStream& Stream = *Pair.Stream;
};

}  // namespace

TEST_F(TlsStreamTest, ClientHelloSplitOverTwoReads_FirstStepWaits_SecondCompletes_ReadyOnlyAtTheEnd) {
  TTlsPairClient Client;
  Stream.BeforeAccept();
  EXPECT_EQ(Stream.State(), tsWaitToken);
  ASSERT_EQ(Client.Step(), 0);
  const std::string Hello = Client.TakeOutput();
  ASSERT_GT(Hello.size(), 20u);

  TqxMemoryStream Plain;
  Pair.SendRaw(Hello.substr(0, 20));
  Pair.Connection.ReadData(&Plain);
  EXPECT_EQ(Stream.State(), tsIncompleteToken);
  EXPECT_EQ(Stream.NextAction(), naRead);
  EXPECT_TRUE(Pair.ReceiveRaw().empty());
  EXPECT_EQ(Pair.CertificateAsked, 1);

  Pair.SendRaw(Hello.substr(20));
  Pair.Connection.ReadData(&Plain);
  EXPECT_EQ(Stream.State(), tsWaitToken);
  Client.Feed(Pair.ReceiveRaw());
  EXPECT_EQ(Pair.ReadyCount, 0);

  for (int Round = 0; Round < 4 && Pair.ReadyCount == 0; ++Round) {
    ASSERT_GE(Client.Step(), 0);
    Pair.Exchange(Client, &Plain);
  }
  EXPECT_EQ(Client.Step(), 1);
  EXPECT_EQ(Pair.ReadyCount, 1);
  EXPECT_EQ(Stream.State(), tsEstablished);
  EXPECT_TRUE(Stream.Verified());
  EXPECT_EQ(Plain.Size(), 0);
}

TEST_F(TlsStreamTest, Records_TwoInOneRead_AndOneSplitAcrossReads_DeliveredInOrder) {
  TTlsPairClient Client;
  ASSERT_TRUE(Pair.Handshake(Client));

  Client.Write("first ");
  Client.Write("second ");
  TqxMemoryStream Plain;
  Pair.SendRaw(Client.TakeOutput());
  Pair.Connection.ReadData(&Plain);
  EXPECT_EQ(Plain.ToString(), "first second ");
  EXPECT_EQ(Stream.State(), tsEstablished);

  Client.Write("third ");
  Client.Write("fourth");
  const std::string Records = Client.TakeOutput();
  const size_t Cut = Records.size() - 7;  // inside the second record
  Pair.SendRaw(Records.substr(0, Cut));
  Pair.Connection.ReadData(&Plain);
  EXPECT_EQ(Plain.ToString(), "first second third ");
  EXPECT_EQ(Stream.State(), tsIncompleteRecord);

  Pair.SendRaw(Records.substr(Cut, 3));
  Pair.Connection.ReadData(&Plain);
  EXPECT_EQ(Stream.State(), tsIncompleteRecord);
  Pair.SendRaw(Records.substr(Cut + 3));
  Pair.Connection.ReadData(&Plain);
  EXPECT_EQ(Plain.ToString(), "first second third fourth");
  EXPECT_EQ(Stream.State(), tsEstablished);
  EXPECT_EQ(Stream.BytesProceed(), int64_t(Plain.Size()));
  EXPECT_GT(Stream.RawBytesProceed(), Stream.BytesProceed());
}

TEST_F(TlsStreamTest, DataRightAfterTheClientFinished_DeliveredWithTheHandshakesLastStep) {
  TTlsPairClient Client(0, TLS1_3_VERSION);
  Stream.SetTLSFlags({tfUseTLS12, tfUseTLS13});
  Stream.BeforeAccept();
  Client.Step();
  Pair.Exchange(Client);
  ASSERT_EQ(Client.Step(), 1);  // TLS 1.3: the client may send at once
  Client.Write("A1 NOOP\r\n");
  TqxMemoryStream Plain;
  Pair.Exchange(Client, &Plain);
  EXPECT_EQ(Pair.ReadyCount, 1);
  EXPECT_EQ(Plain.ToString(), "A1 NOOP\r\n");
  EXPECT_EQ(Stream.State(), tsEstablished);
}

// The socket takes part of a record; the same source is offered again, and in
// between a Write(nullptr) (what the server does when NextAction is naWrite)
// finishes the record. Each plain byte must arrive exactly once.
TEST_F(TlsStreamTest, PartialWrite_SourceStaysUntilItsRecordIsOut_WriteNullFinishingItSkipsNothing) {
  TTlsPairClient Client;
  ASSERT_TRUE(Pair.Handshake(Client));
  const int Small = 4096;
  ::setsockopt(Pair.Connection.Socket().Handle(), SOL_SOCKET, SO_SNDBUF, &Small, sizeof(Small));
  Pair.Connection.SetBatchSize(16384);

  const std::string Data = Pattern(16384);
  TqxMemoryStream Source(Data);
  Source.SetPosition(0);
  ASSERT_FALSE(Stream.Write(&Source));
  EXPECT_EQ(Source.Position(), 0);
  EXPECT_EQ(Stream.BytesProceed(), 0);

  // The peer reads; Write(nullptr) sends the rest of the record.
  std::string Received;
  bool Finished = false;
  for (int Round = 0; Round < 100 && !Finished; ++Round) {
    Client.Feed(Pair.ReceiveRaw());
    Received += Client.ReadPlain();
    Finished = Stream.Write(nullptr);
  }
  ASSERT_TRUE(Finished);
  EXPECT_EQ(Source.Position(), 0);

  // The same source again: nothing is encrypted twice, the source advances.
  EXPECT_TRUE(Stream.Write(&Source));
  EXPECT_EQ(Source.Position(), Source.Size());
  EXPECT_EQ(Stream.BytesProceed(), int64_t(Data.size()));
  Client.Feed(Pair.ReceiveRaw());
  Received += Client.ReadPlain();
  EXPECT_EQ(Received.size(), Data.size());
  EXPECT_TRUE(Received == Data);
}

TEST_F(TlsStreamTest, LargeWriteToASlowReader_OfferedAgainAndAgain_ArrivesIntact) {
  TTlsPairClient Client;
  ASSERT_TRUE(Pair.Handshake(Client));
  const int Small = 8192;
  ::setsockopt(Pair.Connection.Socket().Handle(), SOL_SOCKET, SO_SNDBUF, &Small, sizeof(Small));

  const std::string Data = Pattern(1 << 20, 11);
  TqxMemoryStream Source(Data);
  Source.SetPosition(0);
  std::string Received;
  int Falses = 0;
  int NullFinishes = 0;
  for (int Round = 0; Round < 20000; ++Round) {
    const int64_t Before = Source.Position();
    const bool Done = Stream.Write(&Source);
    EXPECT_GE(Source.Position(), Before);
    if (Done) break;
    ++Falses;
    // A slow reader takes a little at a time.
    Client.Feed(Pair.ReceiveRaw(6000));
    Received += Client.ReadPlain();
    if (Round % 3 == 0 && Stream.Write(nullptr)) ++NullFinishes;
  }
  EXPECT_EQ(Source.Position(), Source.Size());
  Client.Feed(Pair.ReceiveRaw());
  Received += Client.ReadPlain();
  EXPECT_GT(Falses, 10);
  EXPECT_GT(NullFinishes, 0);
  ASSERT_EQ(Received.size(), Data.size());
  EXPECT_TRUE(Received == Data);
  EXPECT_EQ(Stream.BytesProceed(), int64_t(Data.size()));
}

TEST_F(TlsStreamTest, PeerCloseNotify_SetsNeedClose_DataBeforeItDelivered) {
  TTlsPairClient Client;
  ASSERT_TRUE(Pair.Handshake(Client));
  Client.Write("last words");
  SSL_shutdown(Client.Ssl());
  TqxMemoryStream Plain;
  Pair.SendRaw(Client.TakeOutput());
  EXPECT_FALSE(Stream.NeedClose());
  Pair.Connection.ReadData(&Plain);
  EXPECT_EQ(Plain.ToString(), "last words");
  EXPECT_EQ(Stream.State(), tsClosed);
  EXPECT_TRUE(Stream.NeedClose());
  EXPECT_TRUE(Pair.Connection.ShouldClose());
}

TEST_F(TlsStreamTest, Close_NotifyingThePeer_SendsCloseNotify_WithoutNotice_SendsNothing) {
  for (const bool Notify : {true, false}) {
    SCOPED_TRACE(Notify);
    TTlsStreamPair Local;
    TTlsPairClient Client;
    ASSERT_TRUE(Local.Handshake(Client));
    Local.Stream->Close(Notify);
    EXPECT_EQ(Local.Stream->NextAction(), naNone);
    const std::string Sent = Local.ReceiveRaw();
    EXPECT_EQ(Sent.empty(), !Notify);
    Client.Feed(Sent);
    bool Closed = false;
    Client.ReadPlain(&Closed);
    EXPECT_EQ(Closed, Notify);
  }
}

// A TLS 1.3 key update asks the server to update its own keys; OpenSSL sends
// the answer ahead of the next record, and everything later depends on it.
TEST_F(TlsStreamTest, KeyUpdateRequestedByThePeer_AnswerSentFromTheRead_LaterDataReadable) {
  Stream.SetTLSFlags({tfUseTLS12, tfUseTLS13});
  TTlsPairClient Client;
  ASSERT_TRUE(Pair.Handshake(Client));
  ASSERT_EQ(SSL_version(Client.Ssl()), TLS1_3_VERSION);
  ASSERT_EQ(SSL_key_update(Client.Ssl(), SSL_KEY_UPDATE_REQUESTED), 1);
  Client.Write("ping");
  TqxMemoryStream Plain;
  Pair.Exchange(Client, &Plain);
  EXPECT_EQ(Plain.ToString(), "ping");

  TqxMemoryStream Reply("pong");
  Reply.SetPosition(0);
  ASSERT_TRUE(Stream.Write(&Reply));
  Client.Feed(Pair.ReceiveRaw());
  bool Failed = true;
  EXPECT_EQ(Client.ReadPlain(nullptr, &Failed), "pong");
  EXPECT_FALSE(Failed);
}

// OpenSSL refuses a client's renegotiation with a warning alert written
// while it reads: the alert must go out with that read.
TEST_F(TlsStreamTest, AlertWrittenWhileReading_SentWithTheRead) {
  TTlsPairClient Client(0, TLS1_2_VERSION);
  ASSERT_TRUE(Pair.Handshake(Client));
  ASSERT_EQ(SSL_renegotiate(Client.Ssl()), 1);
  Client.Step();
  TqxMemoryStream Plain;
  Pair.SendRaw(Client.TakeOutput());
  Pair.Connection.ReadData(&Plain);
  EXPECT_EQ(Stream.NextAction(), naNone);
  const std::string Alert = Pair.ReceiveRaw();
  ASSERT_EQ(Alert.size(), 31u);  // one encrypted alert record (AES-GCM)
  EXPECT_EQ(Alert[0], '\x15');
}

TEST(TlsStreamFlagsTest, TlsFlags_SelectTheVersions_OrLeaveOpenSslDefaults) {
  struct TCase {
    const char* Name;
    TqxTlsFlags Flags;
    bool UseSystem;
    int ClientMax;
    int ClientLevel;
    int Expected;  // 0: the handshake fails
  } Cases[] = {
      {"default offers up to 1.2", cDefaultTlsFlags, true, 0, -1, TLS1_2_VERSION},
      {"default with 1.3", {tfUseTLS, tfUseTLS11, tfUseTLS12, tfUseTLS13}, true, 0, -1, TLS1_3_VERSION},
      {"only 1.3", {tfUseTLS13}, true, 0, -1, TLS1_3_VERSION},
      {"empty: defaults", {}, true, 0, -1, TLS1_3_VERSION},
      {"SSL 2 and 3 select nothing", {tfUseSSL2, tfUseSSL3}, true, 0, -1, TLS1_3_VERSION},
      {"1.2 only refuses a 1.1 client", {tfUseTLS12}, true, TLS1_1_VERSION, 0, 0},
      {"1.0 under the system policy", {tfUseTLS}, true, TLS1_VERSION, 0, 0},
      {"1.0 by the flags alone", {tfUseTLS}, false, TLS1_VERSION, 0, TLS1_VERSION},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TTlsStreamPair Pair;
    Pair.Stream->SetTLSFlags(Case.Flags);
    Pair.Stream->SetUseSystemTLSFlags(Case.UseSystem);
    TTlsPairClient Client(Case.ClientMax ? TLS1_VERSION : 0, Case.ClientMax, Case.ClientLevel);
    bool Done = false;
    try {
      Done = Pair.Handshake(Client);
    } catch (const EqxSSPIError&) {
    }
    EXPECT_EQ(Done, Case.Expected != 0);
    if (Done) {
      EXPECT_EQ(SSL_version(Client.Ssl()), Case.Expected);
      EXPECT_EQ(Pair.Stream->GetSspi()->ProtocolVersion(), Case.Expected);
    }
  }
}

TEST(TlsStreamFlagsTest, StreamSizes_MatchTheRecordsReallySent) {
  struct TCase {
    const char* Name;
    TqxTlsFlags Flags;
    const char* Ciphers;  // TLS 1.2 list; null: TLS 1.3 default
    uint32_t Header;
    uint32_t Trailer;
  } Cases[] = {
      {"1.3 AES-GCM", {tfUseTLS13}, nullptr, 5, 17},
      {"1.2 AES-GCM", {tfUseTLS12}, "ECDHE-ECDSA-AES128-GCM-SHA256", 13, 16},
      {"1.2 ChaCha20", {tfUseTLS12}, "ECDHE-ECDSA-CHACHA20-POLY1305", 5, 16},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TTlsStreamPair Pair;
    Pair.Stream->SetTLSFlags(Case.Flags);
    TTlsPairClient Client;
    if (Case.Ciphers) SSL_set_cipher_list(Client.Ssl(), Case.Ciphers);
    ASSERT_TRUE(Pair.Handshake(Client));
    TqxTlsSspi& Engine = *Pair.Stream->GetSspi();
    const TqxStreamSizes& Sizes = Engine.GetStreamSizes();
    EXPECT_EQ(Sizes.cbHeader, Case.Header);
    EXPECT_EQ(Sizes.cbTrailer, Case.Trailer);
    EXPECT_EQ(Sizes.cbMaximumMessage, 16384u);
    EXPECT_EQ(Pair.Stream->GetOverhead(), int(Case.Header + Case.Trailer));
    EXPECT_EQ(Pair.Stream->GetReadBatchSize(), Pair.Connection.BatchSize() + int(Case.Header + Case.Trailer));

    // 40000 bytes: two full records and one of 7232.
    TqxMemoryStream Source(Pattern(40000));
    Source.SetPosition(0);
    TqxMemoryStream Output;
    Engine.Encrypt(Source, Output, 40000);
    EXPECT_EQ(Source.Position(), 0);
    EXPECT_EQ(Output.Position(), 0);
    EXPECT_EQ(Output.Size(), int64_t(40000 + 3 * (Case.Header + Case.Trailer)));
    Client.Feed(Output.View());
    EXPECT_EQ(Client.ReadPlain().size(), 40000u);
  }
}

TEST(TlsStreamVerifyTest, ClientCertificate_VerdictGoesToTheEvent_WhichDecides) {
  struct TCase {
    const char* Name;
    bool Require;
    bool ClientSendsCertificate;
    int Overrule;  // -1 leave the verdict, 0 reject, 1 accept
    bool ExpectedVerdict;
    bool ExpectedAccepted;
  } Cases[] = {
      {"not required: accepted", false, false, -1, true, true},
      {"not required: event rejects", false, false, 0, true, false},
      {"required, none sent", true, false, -1, false, false},
      {"required, untrusted", true, true, -1, false, false},
      {"required, untrusted, event accepts", true, true, 1, false, true},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TTlsStreamPair Pair;
    qx::test::TqxTestCertificateOptions Options;
    Options.CommonName = "client";
    Options.DnsNames.clear();
    Options.IpAddresses.clear();
    TTestIdentity ClientIdentity(Options);
    Pair.Stream->SetRequireClientCertificate(Case.Require);
    int Calls = 0;
    bool Verdict = false;
    bool HadCertificate = false;
    std::string Text;
    Pair.Stream->OnVerifyPeer = [&](TqxTlsNetworkStream&, TqxCertificate* ACertificate, bool& AVerified, int,
                                    const std::string& AText) {
      ++Calls;
      Verdict = AVerified;
      HadCertificate = ACertificate != nullptr;
      Text = AText;
      if (Case.Overrule >= 0) AVerified = Case.Overrule == 1;
    };
    TTlsPairClient Client(0, TLS1_2_VERSION);
    if (Case.ClientSendsCertificate) Client.UseCertificate(ClientIdentity);
    bool Accepted = false;
    try {
      Accepted = Pair.Handshake(Client);
    } catch (const EqxSocketError& E) {
      EXPECT_EQ(std::string(E.what()), Text);
    }
    EXPECT_EQ(Calls, 1);
    EXPECT_EQ(Verdict, Case.ExpectedVerdict);
    EXPECT_EQ(HadCertificate, Case.ClientSendsCertificate);
    EXPECT_EQ(Accepted, Case.ExpectedAccepted);
    EXPECT_EQ(Pair.ReadyCount, Case.ExpectedAccepted ? 1 : 0);
    if (Case.Require && Case.ClientSendsCertificate) {
      EXPECT_EQ(Text, "self-signed certificate");
    }
  }
}

TEST(TlsStreamFailureTest, HandshakeFailures_RaiseFromTheRead_WithTheLibrarysReason) {
  struct TCase {
    const char* Name;
    bool GiveCertificate;
    std::string ClientBytes;  // empty: a real client hello
    const char* Expected;
  } Cases[] = {
      {"no certificate", false, "", "no shared cipher"},
      {"clear text", true, "A1 CAPABILITY\r\n", "wrong version number"},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TTlsStreamPair Pair;
    if (!Case.GiveCertificate)
      Pair.Stream->OnGetCertificate = [](TqxTlsNetworkStream&, TqxCertificate*&, bool&, TqxCertificateList&) {};
    Pair.Stream->BeforeAccept();
    TTlsPairClient Client;
    Client.Step();
    Pair.SendRaw(Case.ClientBytes.empty() ? Client.TakeOutput() : Case.ClientBytes);
    TqxMemoryStream Plain;
    try {
      Pair.Connection.ReadData(&Plain);
      ADD_FAILURE() << "no error";
    } catch (const EqxSSPIError& E) {
      EXPECT_EQ(std::string(E.what()), Case.Expected);
      EXPECT_NE(E.ErrorCode(), 0);
    }
    EXPECT_EQ(Pair.ReadyCount, 0);
  }
}

TEST(TlsStreamFailureTest, NoCertificateAtAll_AndPeerGoneMidHandshake) {
  {
    SCOPED_TRACE("the event gives none: credentials without a certificate");
    TTlsStreamPair Pair;
    Pair.Stream->OnGetCertificate = nullptr;
    Pair.Stream->BeforeAccept();
    TTlsPairClient Client;
    Client.Step();
    Pair.SendRaw(Client.TakeOutput());
    TqxMemoryStream Plain;
    EXPECT_THROW(Pair.Connection.ReadData(&Plain), EqxSSPIError);
    // The client hears why.
    Client.Feed(Pair.ReceiveRaw());
    EXPECT_EQ(Client.Step(), -1);
  }
  {
    SCOPED_TRACE("peer closes after half a client hello");
    TTlsStreamPair Pair;
    Pair.Stream->BeforeAccept();
    TTlsPairClient Client;
    Client.Step();
    Pair.SendRaw(Client.TakeOutput().substr(0, 30));
    Pair.ShutdownPeer();
    TqxMemoryStream Plain;
    try {
      Pair.Connection.ReadData(&Plain);
      ADD_FAILURE() << "no error";
    } catch (const EqxSSPIError& E) {
      EXPECT_EQ(E.ErrorCode(), sspi::SEC_E_INCOMPLETE_MESSAGE);
    }
    EXPECT_TRUE(Pair.Stream->NeedClose());
  }
}

TEST(TlsStreamFailureTest, TamperedRecordAfterTheHandshake_Raises) {
  TTlsStreamPair Pair;
  TTlsPairClient Client;
  ASSERT_TRUE(Pair.Handshake(Client));
  Client.Write("hello there");
  std::string Record = Client.TakeOutput();
  Record[Record.size() - 3] ^= 0x40;
  Pair.SendRaw(Record);
  TqxMemoryStream Plain;
  EXPECT_THROW(Pair.Connection.ReadData(&Plain), EqxSSPIError);
  EXPECT_EQ(Plain.Size(), 0);
  // The peer is told (bad_record_mac).
  Client.Feed(Pair.ReceiveRaw());
  bool Failed = false;
  Client.ReadPlain(nullptr, &Failed);
  EXPECT_TRUE(Failed);
}

// The client engine against the server engine, one stream on each end of a
// socket pair; the client asks its event for a certificate when the server
// wants one.
TEST(TlsClientEngineTest, ClientStreamAgainstServerStream_BothVerifyEventsDecide_DataBothWays) {
  int Fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, Fds), 0);
  TTestConnection Ends[2];
  TqxTlsNetworkStream* Streams[2];
  for (int I = 0; I < 2; ++I) {
    Ends[I].Socket().SetHandle(Fds[I], AF_UNIX);
    auto Stream = std::make_unique<TqxTlsNetworkStream>();
    Streams[I] = Stream.get();
    Ends[I].SetNetworkStream(std::move(Stream));
    Ends[I].SetActive(true);
  }
  TqxTlsNetworkStream& Server = *Streams[0];
  TqxTlsNetworkStream& Client = *Streams[1];
  TTestIdentity ServerIdentity;
  TTestIdentity ClientIdentity;
  int Ready[2] = {0, 0};
  Ends[0].OnReady = [&](TqxConnection*) { ++Ready[0]; };
  Ends[1].OnReady = [&](TqxConnection*) { ++Ready[1]; };
  Server.OnGetCertificate = [&](TqxTlsNetworkStream&, TqxCertificate*& ACertificate, bool&, TqxCertificateList&) {
    ACertificate = ServerIdentity.Certificate.get();
  };
  int ClientAsked = 0;
  Client.OnGetCertificate = [&](TqxTlsNetworkStream&, TqxCertificate*& ACertificate, bool&, TqxCertificateList&) {
    ++ClientAsked;
    ACertificate = ClientIdentity.Certificate.get();
  };
  std::string ServerSaw, ClientSaw;
  Server.OnVerifyPeer = [&](TqxTlsNetworkStream&, TqxCertificate* ACertificate, bool& AVerified, int,
                            const std::string& AText) {
    ServerSaw = (ACertificate ? ACertificate->SubjectName() : "none") + ": " + AText;
    AVerified = ACertificate != nullptr;
  };
  Client.OnVerifyPeer = [&](TqxTlsNetworkStream&, TqxCertificate* ACertificate, bool& AVerified, int,
                            const std::string& AText) {
    ClientSaw = std::string(AVerified ? "trusted" : "untrusted") + ": " + AText;
    AVerified =
        ACertificate != nullptr && X509_cmp(ACertificate->Context(), ServerIdentity.Certificate->Context()) == 0;
  };
  Server.SetRequireClientCertificate(true);
  Client.SetTargetName("localhost");
  Server.BeforeAccept();
  Client.BeforeConnect();
  EXPECT_EQ(Client.NextAction(), naWrite);

  TqxMemoryStream Plain[2];
  for (int Round = 0; Round < 10 && (Ready[0] == 0 || Ready[1] == 0); ++Round) {
    if (Client.NextAction() == naWrite) Ends[1].WriteData(nullptr);
    Ends[0].ReadData(&Plain[0]);
    Ends[1].ReadData(&Plain[1]);
  }
  ASSERT_EQ(Ready[0], 1);
  ASSERT_EQ(Ready[1], 1);
  EXPECT_EQ(ClientAsked, 1);
  EXPECT_EQ(ClientSaw, "untrusted: self-signed certificate");
  EXPECT_NE(ServerSaw.find("self-signed certificate"), std::string::npos);
  EXPECT_NE(ServerSaw.find("localhost"), std::string::npos);

  for (int I = 0; I < 2; ++I) {
    TqxMemoryStream Out(I == 0 ? "from server" : "from client");
    Out.SetPosition(0);
    EXPECT_TRUE(Ends[I].WriteData(&Out));
    Ends[1 - I].ReadData(&Plain[1 - I]);
  }
  EXPECT_EQ(Plain[0].ToString(), "from client");
  EXPECT_EQ(Plain[1].ToString(), "from server");

  Client.Close(true);
  Ends[0].ReadData(&Plain[0]);
  EXPECT_TRUE(Server.NeedClose());
}

// The handshake's last flight and what the connection writes when it is told
// that the session is ready leave in one send: apart, the second would wait
// for the peer's delayed acknowledgement of the first (Nagle).
TEST(TlsStreamSendTest, LastFlightAndGreeting_LeaveInOneSend) {
  struct TCountingStream : TqxTlsNetworkStream {
    int SendBuffer(const void* ABuffer, int ASize) override {
      ++Sends;
      return TqxTlsNetworkStream::SendBuffer(ABuffer, ASize);
    }
    int Sends = 0;
  };
  TTlsStreamPair Pair;
  auto Owned = std::make_unique<TCountingStream>();
  TCountingStream& Stream = *Owned;
  Stream.OnGetCertificate = Pair.Stream->OnGetCertificate;
  Pair.Connection.SetNetworkStream(std::move(Owned));
  Pair.Stream = &Stream;
  Pair.Connection.OnReady = [&](TqxConnection* AConnection) {
    ++Pair.ReadyCount;
    TqxMemoryStream Greeting("* OK ready\r\n");
    Greeting.SetPosition(0);
    AConnection->WriteData(&Greeting);
  };
  TTlsPairClient Client(0, TLS1_2_VERSION);
  ASSERT_TRUE(Pair.Handshake(Client));
  EXPECT_EQ(Stream.Sends, 2);  // the first flight; the last one with the greeting
  EXPECT_EQ(Client.ReadPlain(), "* OK ready\r\n");
}

TEST(TlsContextCacheTest, SharedContext_ReusedWhileNothingChanges_FollowsCertificateAndSettings) {
  auto Cache = std::make_shared<TqxTlsContextCache>();
  TTestIdentity A;
  TTestIdentity B;
  struct TCase {
    const char* Name;
    const TTestIdentity* Identity;
    TqxTlsFlags Flags;
    int ExpectedVersion;
    int ExpectedBuilds;
  } Cases[] = {
      {"first", &A, cDefaultTlsFlags, TLS1_2_VERSION, 1},
      {"same again", &A, cDefaultTlsFlags, TLS1_2_VERSION, 1},
      {"other certificate", &B, cDefaultTlsFlags, TLS1_2_VERSION, 2},
      {"first certificate again", &A, cDefaultTlsFlags, TLS1_2_VERSION, 3},
      {"other flags", &A, {tfUseTLS13}, TLS1_3_VERSION, 4},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TTlsStreamPair Pair;
    Pair.Stream->SetContextCache(Cache);
    Pair.Stream->SetTLSFlags(Case.Flags);
    Pair.Stream->OnGetCertificate = [&](TqxTlsNetworkStream&, TqxCertificate*& ACertificate, bool&,
                                        TqxCertificateList&) { ACertificate = Case.Identity->Certificate.get(); };
    TTlsPairClient Client;
    ASSERT_TRUE(Pair.Handshake(Client));
    EXPECT_EQ(X509_cmp(SSL_get0_peer_certificate(Client.Ssl()), Case.Identity->Certificate->Context()), 0);
    EXPECT_EQ(SSL_version(Client.Ssl()), Case.ExpectedVersion);
    EXPECT_EQ(Cache->BuildCount(), Case.ExpectedBuilds);
  }
}

TEST(TlsStreamSettingsTest, Defaults_AndAssignCarriesTheSettings) {
  TqxTlsNetworkStream Stream;
  EXPECT_EQ(Stream.TLSFlags().Bits(), 28);
  EXPECT_TRUE(Stream.UseSystemTLSFlags());
  EXPECT_FALSE(Stream.RequireClientCertificate());
  EXPECT_FALSE(Stream.SendRootCertificate());
  EXPECT_FALSE(Stream.UseStrongCryptoAlgorithms());
  EXPECT_FALSE(Stream.TargetName().empty());
  EXPECT_EQ(Stream.GetSspi(), nullptr);

  Stream.SetTLSFlags({tfUseTLS13});
  Stream.SetUseSystemTLSFlags(false);
  Stream.SetRequireClientCertificate(true);
  Stream.SetTargetName("mail.example.org");
  Stream.SetSecurityPackage("X");
  TqxTlsNetworkStream Next;
  Next.Assign(Stream);
  EXPECT_EQ(Next.TLSFlags(), TqxTlsFlags{tfUseTLS13});
  EXPECT_FALSE(Next.UseSystemTLSFlags());
  EXPECT_TRUE(Next.RequireClientCertificate());
  EXPECT_EQ(Next.TargetName(), "mail.example.org");
  EXPECT_EQ(Next.SecurityPackage(), "X");
}

// The handler's extra certificates go out behind this side's certificate,
// so that a client trusting only the root can build the path; the
// self-issued root itself goes only with SendRootCertificate.
TEST(TlsStreamChain, ExtraCertificatesAreSent_TheRootOnlyWhenAskedFor) {
  qx::test::TqxTestCertificateOptions RootOptions;
  RootOptions.CommonName = "Test Root";
  RootOptions.IsCa = true;
  const auto Root = qx::test::MakeTestCertificate(RootOptions);
  qx::test::TqxTestCertificateOptions MiddleOptions = RootOptions;
  MiddleOptions.CommonName = "Test Intermediate";
  const auto Middle = qx::test::MakeTestCertificate(MiddleOptions, &Root);
  const auto Leaf = qx::test::MakeTestCertificate({}, &Middle);
  TqxCertificate LeafCertificate(Leaf.Certificate.get(), Leaf.Key.get());
  TqxCertificate MiddleCertificate(Middle.Certificate.get());
  TqxCertificate RootCertificate(Root.Certificate.get());

  for (const bool SendRoot : {false, true}) {
    SCOPED_TRACE(SendRoot);
    TTlsStreamPair Pair;
    Pair.Stream->SetSendRootCertificate(SendRoot);
    Pair.Stream->OnGetCertificate = [&](TqxTlsNetworkStream&, TqxCertificate*& ACertificate, bool& Handled,
                                        TqxCertificateList& AExtraCerts) {
      ACertificate = &LeafCertificate;
      AExtraCerts.Add(&MiddleCertificate);
      AExtraCerts.Add(&RootCertificate);
      Handled = true;
    };
    TTlsPairClient Client;
    X509_STORE_add_cert(SSL_CTX_get_cert_store(SSL_get_SSL_CTX(Client.Ssl())), Root.Certificate.get());
    SSL_set_verify(Client.Ssl(), SSL_VERIFY_PEER, nullptr);
    ASSERT_TRUE(Pair.Handshake(Client));
    EXPECT_EQ(SSL_get_verify_result(Client.Ssl()), X509_V_OK);
    STACK_OF(X509)* Sent = SSL_get_peer_cert_chain(Client.Ssl());
    ASSERT_NE(Sent, nullptr);
    ASSERT_EQ(sk_X509_num(Sent), SendRoot ? 3 : 2);
    EXPECT_EQ(X509_cmp(sk_X509_value(Sent, 0), Leaf.Certificate.get()), 0);
    EXPECT_EQ(X509_cmp(sk_X509_value(Sent, 1), Middle.Certificate.get()), 0);
  }
}
