#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <thread>

#include "net/qxSocket.h"

using namespace qx;

namespace {

constexpr int cWaitLimit = 5000;

// The server side of a connection, as the TCP server drives it: one step per
// readiness notice, never waiting.
class TqxPlainConnection : public TqxConnection {
public:
  bool ReadData(TqxStream* ADestination) override { return GetNetworkStream().Read(ADestination); }
  bool WriteData(TqxStream* ASource) override { return GetNetworkStream().Write(ASource); }
};

// Records its own destruction, to show that a replaced stream is freed.
class TqxTracedStream : public TqxNetworkStream {
public:
  explicit TqxTracedStream(bool* ADestroyed) : FDestroyed(ADestroyed) {}
  ~TqxTracedStream() override { *FDestroyed = true; }

private:
  bool* FDestroyed;
};

// Leaves a closing message unsent, as a TLS stream does when the socket is full.
class TqxPendingCloseStream : public TqxNetworkStream {
public:
  void Close(bool ANotifyPeer) override {
    TqxNetworkStream::Close(ANotifyPeer);
    if (ANotifyPeer) SetNextAction(naWrite);
  }
};

template <typename F>
int ErrorCodeOf(F AAction) {
  try {
    AAction();
  } catch (const EqxSocketError& E) {
    return E.ErrorCode();
  }
  return 0;
}

bool WaitFor(int AHandle, short AEvents) {
  pollfd Fd{AHandle, AEvents, 0};
  return ::poll(&Fd, 1, cWaitLimit) == 1;
}

// Waits until at least ACount bytes can be read from AHandle without blocking.
bool WaitForBytes(int AHandle, int ACount) {
  // The low-water mark makes poll() report readability only once all of it is there.
  if (::setsockopt(AHandle, SOL_SOCKET, SO_RCVLOWAT, &ACount, sizeof(ACount)) != 0) return false;
  const bool Ready = WaitFor(AHandle, POLLIN);
  const int One = 1;
  ::setsockopt(AHandle, SOL_SOCKET, SO_RCVLOWAT, &One, sizeof(One));
  int Available = 0;
  return Ready && ::ioctl(AHandle, FIONREAD, &Available) == 0 && Available >= ACount;
}

// Receives exactly ACount bytes from a non-blocking socket.
std::string ReceiveExactly(int AHandle, size_t ACount) {
  std::string Result;
  char Buffer[65536];
  while (Result.size() < ACount) {
    const size_t Want = std::min(sizeof(Buffer), ACount - Result.size());
    const ssize_t Got = ::recv(AHandle, Buffer, Want, 0);
    if (Got > 0) {
      Result.append(Buffer, size_t(Got));
    } else if (Got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitFor(AHandle, POLLIN)) break;
    } else {
      break;
    }
  }
  return Result;
}

std::string Pattern(size_t ASize) {
  std::string Result(ASize, '\0');
  // A period that no chunk size divides, so a misplaced resend shows.
  for (size_t I = 0; I < ASize; ++I) Result[I] = char(I % 251);
  return Result;
}

void SendAll(TqxTcpClientConnection& AClient, const std::string& AText) {
  TqxMemoryStream Source(AText);
  ASSERT_TRUE(AClient.WriteData(&Source));
  ASSERT_EQ(Source.Remaining(), 0);
}

// A loopback listener on a free port, a synchronous client connected to it,
// and the server's end of that connection as the TCP server would set it up.
class LoopbackTest : public ::testing::Test {
protected:
  void SetUp() override {
    Listener.SetNetworkStream(std::make_unique<TqxNetworkStream>());
    Listener.CreateSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    Listener.GetNetworkStream().Bind(*TqxIPAddress::CreateBinding("127.0.0.1", false), 0);
    Listener.GetNetworkStream().Listen(8);
    ListenPort = Listener.GetNetworkStream().Port();
    ASSERT_GT(ListenPort, 0);
  }

  void Connect() {
    Client.SetNetworkStream(std::make_unique<TqxNetworkStream>());
    Client.Open("127.0.0.1", ListenPort);
    ASSERT_TRUE(Client.Active());
    ASSERT_TRUE(WaitFor(Listener.Socket().Handle(), POLLIN));
    AcceptInto(Server);
  }

  void AcceptInto(TqxConnection& AConnection) {
    AConnection.Socket().SetHandle(Listener.Socket().Handle(), Listener.Socket().Family());
    AConnection.SetNetworkStream(std::make_unique<TqxNetworkStream>());
    AConnection.GetNetworkStream().Accept();
    AConnection.SetActive(true);
    AConnection.GetNetworkStream().AfterAccept();
  }

  TqxPlainConnection Listener;
  int ListenPort = 0;
  TqxTcpClientConnection Client;
  TqxPlainConnection Server;
};

TEST_F(LoopbackTest, AcceptRecordsBothAddressesAndLeavesListenerOpen) {
  Connect();
  EXPECT_NE(Server.Socket().Handle(), Listener.Socket().Handle());
  EXPECT_EQ(Server.PeerIP(), "127.0.0.1");
  EXPECT_EQ(Server.PeerPort(), Client.Port());
  EXPECT_EQ(Server.IP(), "127.0.0.1");
  EXPECT_EQ(Server.Port(), ListenPort);
  EXPECT_EQ(Client.PeerIP(), "127.0.0.1");
  EXPECT_EQ(Client.PeerPort(), ListenPort);
  EXPECT_EQ(Server.GetNetworkStream().PeerPort(), Server.PeerPort());

  TqxTcpClientConnection Second;
  Second.SetNetworkStream(std::make_unique<TqxNetworkStream>());
  Second.Open("127.0.0.1", ListenPort);
  ASSERT_TRUE(WaitFor(Listener.Socket().Handle(), POLLIN));
  TqxPlainConnection SecondServer;
  AcceptInto(SecondServer);
  EXPECT_EQ(SecondServer.PeerPort(), Second.Port());
}

TEST_F(LoopbackTest, FailedAcceptDoesNotKeepTheListener) {
  // Nobody is connecting: accept would block.
  TqxPlainConnection Orphan;
  Orphan.Socket().SetHandle(Listener.Socket().Handle(), Listener.Socket().Family());
  Orphan.SetNetworkStream(std::make_unique<TqxNetworkStream>());
  EXPECT_EQ(ErrorCodeOf([&] { Orphan.GetNetworkStream().Accept(); }), EAGAIN);
  EXPECT_EQ(Orphan.Socket().Handle(), TqxSocket::cInvalidHandle);
  Orphan.Close(false);
  Connect();
  EXPECT_TRUE(Server.Active());
}

TEST_F(LoopbackTest, ReadTakesEverythingAvailableInBatches) {
  Connect();
  Server.SetBatchSize(1000);
  const std::string Sent = Pattern(3500);
  SendAll(Client, Sent);
  ASSERT_TRUE(WaitForBytes(Server.Socket().Handle(), int(Sent.size())));

  int Reports = 0;
  Server.OnProgress = [&](TqxComponent*, int64_t, int64_t) { ++Reports; };
  Server.InitProgress(0, 0);
  TqxMemoryStream Received;
  EXPECT_FALSE(Server.ReadData(&Received));  // ended at "would block"
  EXPECT_EQ(Received.ToString(), Sent);
  EXPECT_EQ(Server.BytesProceed(), 3500);
  EXPECT_EQ(Server.GetNetworkStream().BytesProceed(), 3500);
  EXPECT_EQ(Reports, 4);
  EXPECT_FALSE(Server.ShouldClose());
}

TEST_F(LoopbackTest, TransferLimitCutsTheBatchAndStopsTheRead) {
  Connect();
  SendAll(Client, "0123456789");
  ASSERT_TRUE(WaitForBytes(Server.Socket().Handle(), 10));
  Server.SetBytesToProceed(4);
  Server.InitProgress(0, 0);
  TqxMemoryStream Received;
  EXPECT_TRUE(Server.ReadData(&Received));  // ended by the limit, not by "would block"
  EXPECT_EQ(Received.ToString(), "0123");
  EXPECT_TRUE(Server.GetNetworkStream().IsLimitReached());
  EXPECT_TRUE(Server.GetNetworkStream().Read(&Received));  // nothing left to ask for
  EXPECT_EQ(Received.ToString(), "0123");
  Server.SetBytesToProceed(-1);
  EXPECT_FALSE(Server.ReadData(&Received));
  EXPECT_EQ(Received.ToString(), "0123456789");
}

TEST_F(LoopbackTest, ReadLimitLeavesTheRestInTheSocket) {
  Connect();
  Server.SetBatchSize(1000);
  Server.SetReadLimit(2500);
  const std::string Sent = Pattern(6000);
  SendAll(Client, Sent);
  ASSERT_TRUE(WaitForBytes(Server.Socket().Handle(), int(Sent.size())));
  TqxMemoryStream Received;
  EXPECT_TRUE(Server.ReadData(&Received));  // ended by the limit: more is waiting
  EXPECT_EQ(Received.ToString(), Sent.substr(0, 3000));
  EXPECT_TRUE(Server.ReadData(&Received));
  EXPECT_EQ(Received.ToString(), Sent);
  EXPECT_FALSE(Server.ReadData(&Received));
  EXPECT_FALSE(Server.ShouldClose());
}

TEST_F(LoopbackTest, PeerCloseAfterDataGivesDataAndNeedClose) {
  Connect();
  SendAll(Client, "last words");
  Client.Close(false);
  EXPECT_EQ(Client.Socket().Handle(), TqxSocket::cInvalidHandle);
  ASSERT_TRUE(WaitFor(Server.Socket().Handle(), POLLRDHUP));

  TqxMemoryStream Received;
  EXPECT_TRUE(Server.ReadData(&Received));
  EXPECT_EQ(Received.ToString(), "last words");
  EXPECT_TRUE(Server.GetNetworkStream().NeedClose());
  EXPECT_TRUE(Server.ShouldClose());
}

TEST_F(LoopbackTest, BatchSizeBelowOneIsRejectedByEveryTransfer) {
  Connect();
  Server.SetBatchSize(0);
  TqxMemoryStream Data("x");
  EXPECT_EQ(ErrorCodeOf([&] { Server.ReadData(&Data); }), cInvalidBatchSizeErrorCode);
  EXPECT_EQ(ErrorCodeOf([&] { Server.WriteData(&Data); }), cInvalidBatchSizeErrorCode);
  EXPECT_EQ(Data.Position(), 0);
  // Nothing to move asks for no batch at all.
  EXPECT_TRUE(Server.GetNetworkStream().Read(nullptr));
  EXPECT_TRUE(Server.GetNetworkStream().Write(nullptr));
}

TEST_F(LoopbackTest, WriteThatWouldBlockStopsRightAfterTheBytesSent) {
  Connect();
  // A small send buffer and chunks larger than it make the kernel take part
  // of a chunk; the peer's receive buffer stays well above one segment so
  // that draining it reopens the window at once.
  const int SendBuffer = 16384;
  const int ReceiveBuffer = 256 * 1024;
  ASSERT_EQ(::setsockopt(Server.Socket().Handle(), SOL_SOCKET, SO_SNDBUF, &SendBuffer, sizeof(SendBuffer)), 0);
  ASSERT_EQ(::setsockopt(Client.Socket().Handle(), SOL_SOCKET, SO_RCVBUF, &ReceiveBuffer, sizeof(ReceiveBuffer)), 0);
  Server.SetBatchSize(64 * 1024);
  const std::string Sent = Pattern(512 * 1024);
  TqxMemoryStream Source(Sent);
  Server.InitProgress(0, 0);

  ASSERT_FALSE(Server.WriteData(&Source));  // the peer reads nothing yet
  const int64_t FirstPosition = Source.Position();
  EXPECT_GT(FirstPosition, 0);
  EXPECT_LT(FirstPosition, int64_t(Sent.size()));
  EXPECT_EQ(Server.GetNetworkStream().BytesProceed(), FirstPosition);

  // Resend from the position until all of it went out, draining as the peer
  // would; a byte lost or repeated at any resend shows in the content.
  std::string Received = ReceiveExactly(Client.Socket().Handle(), size_t(FirstPosition));
  while (!Server.WriteData(&Source))
    Received += ReceiveExactly(Client.Socket().Handle(), size_t(Source.Position()) - Received.size());
  Received += ReceiveExactly(Client.Socket().Handle(), Sent.size() - Received.size());
  ASSERT_EQ(Received.size(), Sent.size());
  EXPECT_TRUE(Received == Sent) << "stream out of step at a resend";
}

TEST_F(LoopbackTest, WriteBytesSendsTheCountAsked) {
  Connect();
  TqxMemoryStream Source("abcdef");
  Source.SetPosition(1);
  EXPECT_TRUE(Server.GetNetworkStream().WriteBytes(&Source, 3));
  EXPECT_EQ(Source.Position(), 4);
  EXPECT_TRUE(Server.GetNetworkStream().WriteBytes(&Source, 100));
  EXPECT_EQ(Source.Position(), 6);
  EXPECT_EQ(ReceiveExactly(Client.Socket().Handle(), 5), "bcdef");
}

TEST_F(LoopbackTest, CloseOfPlainStreamClosesAtOnceEitherWay) {
  for (const bool NotifyPeer : {true, false}) {
    SCOPED_TRACE(NotifyPeer ? "notify peer" : "no notice");
    Connect();
    Server.Close(NotifyPeer);
    EXPECT_FALSE(Server.Active());
    EXPECT_EQ(Server.Socket().Handle(), TqxSocket::cInvalidHandle);

    TqxMemoryStream Received;
    EXPECT_TRUE(Client.ReadData(&Received));
    EXPECT_TRUE(Client.ClosedByPeer() || Client.GetNetworkStream().NeedClose());
    EXPECT_FALSE(Client.Active());
    EXPECT_EQ(Received.Size(), 0);
  }
}

TEST_F(LoopbackTest, CloseWithPeerNoticePendingKeepsSocketUntilCloseWithout) {
  Connect();
  Server.SetNetworkStream(std::make_unique<TqxPendingCloseStream>());
  const int Handle = Server.Socket().Handle();
  Server.Close(true);
  EXPECT_TRUE(Server.Active());
  EXPECT_EQ(Server.Socket().Handle(), Handle);
  Server.Close(false);
  EXPECT_FALSE(Server.Active());
  EXPECT_EQ(Server.Socket().Handle(), TqxSocket::cInvalidHandle);
}

TEST_F(LoopbackTest, SetNetworkStreamHandsOverAddressesAndBufferedFlag) {
  Connect();
  Server.GetNetworkStream().SetHasReadData(true);
  bool TracedFreed = false;
  Server.SetNetworkStream(std::make_unique<TqxTracedStream>(&TracedFreed));
  Server.SetNetworkStream(std::make_unique<TqxNetworkStream>());
  EXPECT_TRUE(TracedFreed);

  const TqxNetworkStream& Stream = Server.GetNetworkStream();
  EXPECT_EQ(Stream.Connection(), &Server);
  EXPECT_EQ(Stream.PeerIP(), "127.0.0.1");
  EXPECT_EQ(Stream.PeerPort(), Client.Port());
  EXPECT_EQ(Stream.IP(), "127.0.0.1");
  EXPECT_EQ(Stream.Port(), ListenPort);
  EXPECT_TRUE(Stream.HasReadData());

  // The connection keeps working through the new stream.
  SendAll(Client, "after");
  ASSERT_TRUE(WaitForBytes(Server.Socket().Handle(), 5));
  TqxMemoryStream Received;
  Server.ReadData(&Received);
  EXPECT_EQ(Received.ToString(), "after");
}

TEST_F(LoopbackTest, SyncConnectionRoundTrip) {
  Connect();
  SendAll(Client, "a1 NOOP\r\n");
  ASSERT_TRUE(WaitForBytes(Server.Socket().Handle(), 9));
  TqxMemoryStream Request;
  Server.ReadData(&Request);
  EXPECT_EQ(Request.ToString(), "a1 NOOP\r\n");

  TqxMemoryStream Reply("a1 OK NOOP completed\r\n");
  ASSERT_TRUE(Server.WriteData(&Reply));
  TqxMemoryStream Received;
  EXPECT_TRUE(Client.ReadData(&Received));
  EXPECT_EQ(Received.ToString(), "a1 OK NOOP completed\r\n");
  EXPECT_TRUE(Client.Active());
}

TEST_F(LoopbackTest, SyncReadTimesOutWhenNothingArrives) {
  Connect();
  Client.SetTimeOut(0);
  TqxMemoryStream Received;
  EXPECT_EQ(ErrorCodeOf([&] { Client.ReadData(&Received); }), cTimeoutErrorCode);
  EXPECT_TRUE(Client.Active());
}

TEST_F(LoopbackTest, AbortFromAnotherThreadEndsAnEndlessRead) {
  Connect();
  Client.SetTimeOut(-1);
  std::thread Aborter([this] { Client.Abort(); });
  TqxMemoryStream Received;
  // Whether the abort comes before or during the wait, the read ends quietly.
  EXPECT_TRUE(Client.ReadData(&Received));
  Aborter.join();
  EXPECT_TRUE(Client.IsAborted());
  EXPECT_EQ(Received.Size(), 0);
}

TEST_F(LoopbackTest, BindRangeOnSinglePortInUseRaisesBindError) {
  TqxPlainConnection Other;
  Other.SetNetworkStream(std::make_unique<TqxNetworkStream>());
  Other.CreateSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  auto Address = TqxIPAddress::CreateBinding("127.0.0.1", false);
  EXPECT_EQ(ErrorCodeOf([&] { Other.GetNetworkStream().BindRange(*Address, ListenPort, ListenPort); }),
            EADDRINUSE);

  const struct {
    int First;
    int Last;
  } Invalid[] = {{0, 10}, {-1, 5}, {200, 199}};
  for (const auto& Range : Invalid) {
    SCOPED_TRACE(std::to_string(Range.First) + ".." + std::to_string(Range.Last));
    EXPECT_EQ(ErrorCodeOf([&] { Other.GetNetworkStream().BindRange(*Address, Range.First, Range.Last); }),
              cInvalidPortErrorCode);
  }
}

TEST(TcpClientConnection, OpenWithoutStreamOrListenerFails) {
  TqxTcpClientConnection NoStream;
  EXPECT_EQ(ErrorCodeOf([&] { NoStream.Open("127.0.0.1", 1); }), cNetworkStreamRequiredErrorCode);
  EXPECT_EQ(NoStream.Socket().Handle(), TqxSocket::cInvalidHandle);

  // A port that was just free: bound, read back, released, with nobody listening.
  TqxPlainConnection Probe;
  Probe.SetNetworkStream(std::make_unique<TqxNetworkStream>());
  Probe.CreateSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  Probe.GetNetworkStream().Bind(*TqxIPAddress::CreateBinding("127.0.0.1", false), 0);
  Probe.SetActive(true);
  Probe.GetNetworkStream().AfterAccept();
  const int FreePort = Probe.Port();
  Probe.Close(false);

  TqxTcpClientConnection Client;
  Client.SetNetworkStream(std::make_unique<TqxNetworkStream>());
  EXPECT_EQ(ErrorCodeOf([&] { Client.Open("127.0.0.1", FreePort); }), ECONNREFUSED);
  EXPECT_FALSE(Client.Active());
  EXPECT_EQ(ErrorCodeOf([&] { Client.Open("mail.example", 143); }), cInvalidAddressErrorCode);
  EXPECT_EQ(ErrorCodeOf([&] { Client.OpenSession(); }), cConnectionInactiveErrorCode);
}

TEST(Connection, WithoutStreamNeedsOneButDestroysQuietly) {
  auto Connection = std::make_unique<TqxPlainConnection>();
  EXPECT_EQ(ErrorCodeOf([&] { Connection->GetNetworkStream(); }), cNetworkStreamRequiredErrorCode);
  EXPECT_EQ(ErrorCodeOf([&] { Connection->ReadData(nullptr); }), cNetworkStreamRequiredErrorCode);
  Connection->CreateSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  Connection->SetActive(true);
  EXPECT_NO_THROW(Connection.reset());
}

TEST(Connection, ReadyHandlerMayRemoveItself) {
  TqxPlainConnection Connection;
  Connection.SetNetworkStream(std::make_unique<TqxNetworkStream>());
  int Calls = 0;
  Connection.OnReady = [&Calls, Owner = std::string("kept alive")](TqxConnection* Sender) {
    ++Calls;
    Sender->OnReady = nullptr;
    EXPECT_EQ(Owner, "kept alive");
  };
  Connection.GetNetworkStream().NotifyReady();
  Connection.GetNetworkStream().NotifyReady();
  EXPECT_EQ(Calls, 1);
}

TEST(Connection, BroadcastIsForIpV4Only) {
  TqxPlainConnection V6;
  V6.SetNetworkStream(std::make_unique<TqxNetworkStream>());
  V6.CreateSocket(AF_INET6, SOCK_DGRAM, IPPROTO_UDP);
  EXPECT_EQ(ErrorCodeOf([&] { V6.GetNetworkStream().SetBroadcast(); }), cInvalidAddressFamilyErrorCode);
  TqxPlainConnection V4;
  V4.SetNetworkStream(std::make_unique<TqxNetworkStream>());
  V4.CreateSocket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  EXPECT_NO_THROW(V4.GetNetworkStream().SetBroadcast());
}

TEST(UdpConnection, DatagramRoundTrip) {
  const int Peer = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(Peer, 0);
  TqxIPAddress4 PeerAddress;
  PeerAddress.Parse("127.0.0.1");
  ASSERT_EQ(::bind(Peer, PeerAddress.Address(), PeerAddress.AddressLength()), 0);
  socklen_t Length = PeerAddress.AddressLength();
  ASSERT_EQ(::getsockname(Peer, PeerAddress.Address(), &Length), 0);

  TqxUdpClientConnection Client;
  Client.SetNetworkStream(std::make_unique<TqxNetworkStream>());
  Client.SetLocalBinding(" 127.0.0.1 ");
  Client.Open("127.0.0.1", PeerAddress.Port());
  EXPECT_EQ(Client.PeerPort(), PeerAddress.Port());
  TqxMemoryStream Ping("ping");
  ASSERT_TRUE(Client.WriteData(&Ping));

  char Buffer[16];
  sockaddr_in From{};
  socklen_t FromLength = sizeof(From);
  ASSERT_TRUE(WaitFor(Peer, POLLIN));
  ASSERT_EQ(::recvfrom(Peer, Buffer, sizeof(Buffer), 0, reinterpret_cast<sockaddr*>(&From), &FromLength), 4);
  EXPECT_EQ(std::string(Buffer, 4), "ping");
  ASSERT_EQ(::sendto(Peer, "pong", 4, 0, reinterpret_cast<sockaddr*>(&From), FromLength), 4);

  TqxMemoryStream Received;
  EXPECT_TRUE(Client.ReadData(&Received));
  EXPECT_EQ(Received.ToString(), "pong");
  ::close(Peer);
}

TEST(WaitForEvent, EndlessWaitEndsOnlyByEventOrAbort) {
  const int Never = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  const int Abort = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ASSERT_GE(Never, 0);
  ASSERT_GE(Abort, 0);
  std::thread Aborter([Abort] {
    const uint64_t One = 1;
    EXPECT_EQ(::write(Abort, &One, sizeof(One)), ssize_t(sizeof(One)));
  });
  EXPECT_FALSE(WaitForEvent(Never, POLLIN, Abort, 0, false, -1));
  Aborter.join();
  // The abort event resets itself when it ends a wait.
  EXPECT_EQ(ErrorCodeOf([&] { WaitForEvent(Never, POLLIN, Abort, 0, false, 0); }), cTimeoutErrorCode);

  const uint64_t One = 1;
  ASSERT_EQ(::write(Never, &One, sizeof(One)), ssize_t(sizeof(One)));
  ASSERT_EQ(::write(Abort, &One, sizeof(One)), ssize_t(sizeof(One)));
  short Ready = 0;
  EXPECT_TRUE(WaitForEvent(Never, POLLIN, Abort, 0, true, -1, &Ready));
  EXPECT_TRUE(Ready & POLLIN);
  ::close(Never);
  ::close(Abort);
}

TEST(Throttle, DelayIsRequestedBytesAtTheBitRate) {
  const struct {
    int64_t Bytes;
    int BitsPerSec;
    int64_t DelayMs;
  } Cases[] = {
      {1000, 8000, 1000},     // the documented example: 1000-byte batches at 8000 bit/s
      {8192, 65536, 1000},
      {1, 8000, 1},
      {1, 9000, 0},           // integer division
      {1000, 0, 0},           // unlimited
      {1000, -5, 0},
      {8192, 1, 65536000},    // no 32-bit overflow
      {0, 8000, 0},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(std::to_string(Case.Bytes) + " bytes at " + std::to_string(Case.BitsPerSec));
    EXPECT_EQ(TqxNetworkStream::ThrottleDelay(Case.Bytes, Case.BitsPerSec), Case.DelayMs);
  }
}

TEST(Throttle, KeepsTheSocketErrorOfTheCall) {
  TqxPlainConnection Connection;
  Connection.SetNetworkStream(std::make_unique<TqxNetworkStream>());
  Connection.SetBitsPerSec(8000);
  errno = EAGAIN;
  Connection.GetNetworkStream().Throttle(1);  // a 1 ms wait
  EXPECT_EQ(errno, EAGAIN);
}

}  // namespace
