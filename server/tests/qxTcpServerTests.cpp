#include "server/qxTcpServer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <future>

#include "common/qxTickCount.h"
#include "server/qxHeldOutput.h"
#include "testing/qxClient.h"
#include "testing/qxGate.h"
#include "testing/qxPatience.h"
#include "testing/qxPollUntil.h"
#include "testing/qxServerLog.h"

using namespace qx;
using namespace qx::test;

namespace {

// Exposes the idle check and lets a test set the clock the timer reads.
class TTestServer : public TqxTcpServer {
public:
  ~TTestServer() override { Stop(); }
  using TqxTcpServer::CheckSessionTimeOut;

  // The next connections fail before their peer is accepted.
  void SetFailBeforeAccept() { FFailBeforeAccept.store(true); }

  void SetFakeTick(uint32_t ATick) {
    FFakeTick.store(ATick);
    FUseFakeTick.store(true);
  }

protected:
  std::shared_ptr<TqxUserConnection> CreateDefaultConnection() override {
    return FFailBeforeAccept.load() ? nullptr : TqxTcpServer::CreateDefaultConnection();
  }
  uint32_t CurrentTickCount() override {
    return FUseFakeTick.load() ? FFakeTick.load() : TqxTcpServer::CurrentTickCount();
  }

private:
  std::atomic<bool> FFailBeforeAccept{false};
  std::atomic<bool> FUseFakeTick{false};
  std::atomic<uint32_t> FFakeTick{0};
};

class TcpServerTest : public ::testing::Test {
protected:
  void SetUp() override {
    Log.Attach(Server);
    Server.SetLocalBinding("127.0.0.1");
    Server.SetPort(0);
  }
  void TearDown() override {
    for (auto& Gate : Gates) Gate.Open();
    Server.Stop();
  }

  // Records what arrives and sends it back.
  void UseEcho() {
    Server.OnReadConnection = [this](TqxTcpServer&, TqxUserConnection& AConnection, TqxStream& AData) {
      Log.AppendReceived(AConnection, AData.ReadRest());
      AData.SetPosition(0);
      AConnection.WriteData(&AData);
    };
  }
  // Records what arrives; the first read waits for AGate when one is given.
  void UseRecorder(TGate* AGate = nullptr) {
    Server.OnReadConnection = [this, AGate](TqxTcpServer&, TqxUserConnection& AConnection, TqxStream& AData) {
      Log.Add("read");
      if (AGate) AGate->Wait();
      Log.AppendReceived(AConnection, AData.ReadRest());
    };
  }
  std::shared_ptr<TqxUserConnection> WaitAccepted(size_t ACount = 1) {
    EXPECT_TRUE(Log.WaitFor([&](TServerLog& L) { return L.FAccepted.size() >= ACount; }));
    return Log.FAccepted.size() >= ACount ? Log.FAccepted[ACount - 1] : nullptr;
  }

  TServerLog Log;
  std::deque<TGate> Gates{4};
  TTestServer Server;  // last: stops first, while the log and the gates exist
};

}  // namespace

TEST_F(TcpServerTest, StartFailure_RaisesTheNetworkThreadsErrorAndLeavesServerStopped) {
  const struct {
    const char* Name;
    std::function<void(TqxTcpServer&)> Arrange;  // none: another server holds the port
    std::string Message;
    int Code;
  } Cases[] = {
      // Port 0 lets the system choose (BoundPort); below it nothing is valid.
      {"negative port", [](TqxTcpServer& S) { S.SetPort(-1); }, "Invalid port number", -3},
      {"bad binding", [](TqxTcpServer& S) { S.SetLocalBinding("not.an.address"); },
       "Invalid host address", -2},
      {"busy port", nullptr, SocketErrorText(EADDRINUSE), EADDRINUSE},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TServerLog CaseLog;
    TqxTcpServer Fresh;
    CaseLog.Attach(Fresh);
    Fresh.SetLocalBinding("127.0.0.1");
    Fresh.SetPort(0);
    std::unique_ptr<TqxTcpServer> Holder;
    if (Case.Arrange) {
      Case.Arrange(Fresh);
    } else {
      Holder = std::make_unique<TqxTcpServer>();
      Holder->SetLocalBinding("127.0.0.1");
      Holder->SetPort(0);
      Holder->Start();
      Fresh.SetPort(Holder->BoundPort());
    }
    try {
      Fresh.Start();
      ADD_FAILURE() << "Start did not raise";
    } catch (const EqxTcpServerError& E) {
      EXPECT_EQ(E.what(), Case.Message);
      EXPECT_EQ(E.ErrorCode(), Case.Code);
    }
    EXPECT_FALSE(Fresh.Active());
    EXPECT_EQ((std::vector<std::string>{"starting", "error"}), CaseLog.Snapshot());
    ASSERT_EQ(CaseLog.FErrors.size(), 1u);
    EXPECT_EQ(CaseLog.FErrors[0].Message, Case.Message);
    EXPECT_EQ(CaseLog.FErrors[0].Code, Case.Code);
    EXPECT_FALSE(CaseLog.FErrors[0].WithConnection);
  }
}

TEST_F(TcpServerTest, StartTwiceRaises300_CloseConnectionWhenStoppedRaises301) {
  auto Orphan = std::make_shared<TqxUserConnection>();
  try {
    Server.CloseConnection(*Orphan);
    ADD_FAILURE() << "CloseConnection did not raise";
  } catch (const EqxTcpServerError& E) {
    EXPECT_STREQ(E.what(), "The server is not started");
    EXPECT_EQ(E.ErrorCode(), -301);
  }

  Server.Start();
  try {
    Server.Start();
    ADD_FAILURE() << "second Start did not raise";
  } catch (const EqxTcpServerError& E) {
    EXPECT_STREQ(E.what(), "The server is already started");
    EXPECT_EQ(E.ErrorCode(), -300);
  }
  EXPECT_TRUE(Server.Active());
  Server.Stop();
  EXPECT_FALSE(Server.Active());
  Server.Stop();
  EXPECT_EQ((std::vector<std::string>{"starting", "start", "stop"}), Log.Snapshot());
}

TEST_F(TcpServerTest, SessionTimeOutSetter_IgnoresOneTo4999) {
  const struct {
    int Value;
    int Expected;
  } Cases[] = {{3000, 600000}, {1, 600000}, {4999, 600000}, {5000, 5000}, {0, 0}, {-1, -1}, {700000, 700000}};
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Value);
    TqxTcpServer Fresh;
    Fresh.SetSessionTimeOut(Case.Value);
    EXPECT_EQ(Fresh.SessionTimeOut(), Case.Expected);
  }
}

TEST_F(TcpServerTest, TcpNoDelay_OnByDefaultOnEveryAcceptedSocket) {
  for (const bool NoDelay : {true, false}) {
    SCOPED_TRACE(NoDelay);
    Server.Stop();
    if (!NoDelay) Server.SetTcpNoDelay(false);
    EXPECT_EQ(Server.TcpNoDelay(), NoDelay);
    Server.Start();
    TClient Client(Server.BoundPort());
    auto Connection = WaitAccepted(NoDelay ? 1 : 2);
    ASSERT_NE(Connection, nullptr);
    int Value = -1;
    socklen_t Length = sizeof(Value);
    std::lock_guard Guard(Connection->ConnectionLock());
    ASSERT_EQ(::getsockopt(Connection->Socket().Handle(), IPPROTO_TCP, TCP_NODELAY, &Value, &Length), 0);
    EXPECT_EQ(Value != 0, NoDelay);
  }
}

TEST_F(TcpServerTest, Echo_WithClientConnection_RoundTripsAndStopClosesBeforeOnStop) {
  UseEcho();
  Server.Start();
  TqxTcpClientConnection Client;
  Client.SetNetworkStream(std::make_unique<TqxNetworkStream>());
  Client.Open("127.0.0.1", Server.BoundPort());
  auto Connection = WaitAccepted();
  ASSERT_NE(Connection, nullptr);
  EXPECT_EQ(Connection->PeerIP(), "127.0.0.1");
  EXPECT_EQ(Connection->Port(), Server.BoundPort());

  for (int Round = 0; Round < 20; ++Round) {
    SCOPED_TRACE(Round);
    const std::string Line = "round " + std::to_string(Round) + "\r\n";
    TqxMemoryStream Out(Line);
    Client.WriteData(&Out);
    TqxMemoryStream In;
    for (int Reads = 0; Reads < 50 && In.Size() < int64_t(Line.size()); ++Reads) Client.ReadData(&In);
    EXPECT_EQ(In.ToString(), Line);
  }

  Server.Stop();
  const auto Events = Log.Snapshot();
  ASSERT_GE(Events.size(), 3u);
  EXPECT_EQ(Events[Events.size() - 2], "close");
  EXPECT_EQ(Events.back(), "stop");
  EXPECT_EQ(Log.Count("accept"), 1);

  // The port is free again at once for the next run.
  Server.Start();
  TClient Again(Server.BoundPort());
  Again.Send("again");
  EXPECT_EQ(Again.Receive(5), "again");
}

TEST_F(TcpServerTest, Echo_ManyConcurrentClientsEachGetTheirOwnBytes) {
  UseEcho();
  Server.SetMaxThreadCount(4);
  Server.Start();
  constexpr int cClients = 16, cRounds = 40;
  std::vector<std::thread> Threads;
  std::atomic<int> Mismatches{0};
  for (int C = 0; C < cClients; ++C)
    Threads.emplace_back([&, C] {
      TClient Client(Server.BoundPort());
      for (int Round = 0; Round < cRounds; ++Round) {
        const std::string Line = "client " + std::to_string(C) + " round " + std::to_string(Round) + "\n";
        Client.Send(Line);
        if (Client.Receive(Line.size()) != Line) ++Mismatches;
      }
    });
  for (auto& Thread : Threads) Thread.join();
  EXPECT_EQ(Mismatches.load(), 0);
  EXPECT_TRUE(Log.WaitFor([&](TServerLog& L) { return L.Count("close") == cClients; }));
  EXPECT_EQ(Server.ConnectionCount(), 0);
}

TEST_F(TcpServerTest, LargeReplyToSlowReader_ArrivesWholeAndInOrderThroughWriteNotices) {
  constexpr size_t cSize = 6u << 20;
  std::string Reply(cSize, '\0');
  for (size_t I = 0; I < cSize; ++I) Reply[I] = char((I * 31 + I / 4093) & 0xFF);
  Server.OnReadConnection = [&](TqxTcpServer&, TqxUserConnection& AConnection, TqxStream&) {
    TqxMemoryStream Out(Reply);
    AConnection.WriteData(&Out);
  };
  Server.OnWriteConnection = [this](TqxTcpServer&, TqxUserConnection&) { Log.Add("write"); };
  Server.Start();

  TClient Client(Server.BoundPort(), 16 * 1024);
  Client.Send("GET");
  const std::string Got = Client.Receive(cSize, 4096);
  ASSERT_EQ(Got.size(), cSize);
  EXPECT_TRUE(Got == Reply) << "first difference at "
                            << std::mismatch(Got.begin(), Got.end(), Reply.begin()).first - Got.begin();
  EXPECT_TRUE(Log.WaitFor([](TServerLog& L) { return L.Count("write") >= 1; }));
}

// Held output is offered to the socket only in batches, and every byte
// leaves, in order, once the hold ends, by Release or by the scope's end.
TEST_F(TcpServerTest, HeldOutput_LeavesInBatchesAndWholeAtRelease) {
  // Well past one batch, in answers far smaller than one.
  std::vector<std::string> Lines;
  for (int I = 0; I < 4000; ++I) Lines.push_back("* " + std::to_string(I) + " FETCH (FLAGS (\\Seen))\r\n");
  std::string Expected;
  for (const std::string& Line : Lines) Expected += Line;
  Expected += "done\r\n";
  std::vector<int64_t> PendingWhileHeld;
  int64_t PendingAfterRelease = -1;
  Server.OnReadConnection = [&](TqxTcpServer&, TqxUserConnection& AConnection, TqxStream&) {
    TqxHeldOutput Held(AConnection);
    for (size_t I = 0; I < Lines.size(); ++I) {
      TqxMemoryStream Out(Lines[I]);
      AConnection.WriteData(&Out);
      if (I < 3) PendingWhileHeld.push_back(AConnection.PendingOutputSize());
    }
    Held.Release();
    PendingAfterRelease = AConnection.PendingOutputSize();
    TqxMemoryStream Last(std::string("done\r\n"));
    AConnection.WriteData(&Last);
  };
  Server.Start();

  TClient Client(Server.BoundPort());
  Client.Send("GO");
  EXPECT_EQ(Client.Receive(Expected.size()), Expected);
  Server.Stop();
  // Nothing of the first answers went to the socket while they were few;
  // the release sent the rest.
  ASSERT_EQ(PendingWhileHeld.size(), 3u);
  EXPECT_EQ(PendingWhileHeld[0], int64_t(Lines[0].size()));
  EXPECT_EQ(PendingWhileHeld[2], int64_t(Lines[0].size() * 3));
  EXPECT_EQ(PendingAfterRelease, 0);
}

TEST_F(TcpServerTest, PeerSendsThenHalfCloses_DataIsHandledBeforeTheSingleClose) {
  const struct {
    const char* Name;
    size_t Size;
    bool CloseDuringRead;  // the half-close arrives while the first read is held
  } Cases[] = {
      {"few bytes", 10, false},
      {"1 MiB", 1u << 20, false},
      {"close while reading", 4096, true},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TServerLog CaseLog;
    TTestServer Fresh;
    CaseLog.Attach(Fresh);
    TGate Gate;
    Fresh.OnReadConnection = [&](TqxTcpServer&, TqxUserConnection& AConnection, TqxStream& AData) {
      CaseLog.Add("read");
      if (Case.CloseDuringRead) Gate.Wait();
      CaseLog.AppendReceived(AConnection, AData.ReadRest());
    };
    Fresh.SetLocalBinding("127.0.0.1");
    Fresh.SetPort(0);
    Fresh.Start();

    std::string Payload(Case.Size, 'p');
    for (size_t I = 0; I < Payload.size(); I += 7) Payload[I] = char('a' + I % 26);
    TClient Client(Fresh.BoundPort());
    if (Case.CloseDuringRead) {
      Client.Send(Payload.substr(0, 100));
      ASSERT_TRUE(CaseLog.WaitFor([](TServerLog& L) { return L.Count("read") == 1; }));
      Client.Send(Payload.substr(100));
      Client.ShutdownWrite();
      Gate.Open();
    } else {
      Client.Send(Payload);
      Client.ShutdownWrite();
    }
    EXPECT_TRUE(Client.WaitForEnd());
    ASSERT_TRUE(CaseLog.WaitFor([](TServerLog& L) { return L.Count("close") == 1; }));
    Fresh.Stop();
    ASSERT_EQ(CaseLog.FCloses.size(), 1u);
    EXPECT_EQ(CaseLog.FCloses.begin()->second, 1);
    EXPECT_EQ(CaseLog.FReceivedAtClose.begin()->second.size(), Payload.size());
    EXPECT_TRUE(CaseLog.FReceivedAtClose.begin()->second == Payload);
    EXPECT_TRUE(CaseLog.FErrors.empty());
  }
}

TEST_F(TcpServerTest, PeerResets_ConnectionClosedOnceAndServerKeepsServing) {
  for (const bool DuringRead : {false, true}) {
    SCOPED_TRACE(DuringRead ? "reset while reading" : "reset while idle");
    TServerLog CaseLog;
    TTestServer Fresh;
    CaseLog.Attach(Fresh);
    TGate Gate;
    std::atomic<bool> HoldFirst{DuringRead};
    Fresh.OnReadConnection = [&](TqxTcpServer&, TqxUserConnection& AConnection, TqxStream& AData) {
      CaseLog.Add("read");
      if (HoldFirst.exchange(false)) Gate.Wait();
      const std::string Text = AData.ReadRest();
      CaseLog.AppendReceived(AConnection, Text);
      AData.SetPosition(0);
      AConnection.WriteData(&AData);
    };
    Fresh.SetLocalBinding("127.0.0.1");
    Fresh.SetPort(0);
    Fresh.Start();

    {
      TClient Client(Fresh.BoundPort());
      Client.Send("x");
      ASSERT_TRUE(CaseLog.WaitFor([](TServerLog& L) { return L.Count("read") == 1; }));
      Client.Reset();
      Gate.Open();
      ASSERT_TRUE(CaseLog.WaitFor([](TServerLog& L) { return L.Count("close") == 1; }));
    }
    TClient Next(Fresh.BoundPort());
    Next.Send("next");
    EXPECT_EQ(Next.Receive(4), "next");
    Fresh.Stop();
    for (const auto& [Connection, Closes] : CaseLog.FCloses) EXPECT_EQ(Closes, 1);
    EXPECT_EQ(CaseLog.Count("close"), 2);
  }
}

TEST_F(TcpServerTest, WriteDataAndClose_SendsTheRestThenCloses_CloseConnectionClosesOnce) {
  Server.OnReadConnection = [](TqxTcpServer&, TqxUserConnection& AConnection, TqxStream&) {
    TqxMemoryStream Bye("BYE\r\n");
    AConnection.WriteDataAndClose(&Bye);
  };
  Server.Start();

  TClient Quitting(Server.BoundPort());
  Quitting.Send("QUIT\r\n");
  std::string Rest;
  EXPECT_TRUE(Quitting.WaitForEnd(&Rest));
  EXPECT_EQ(Rest, "BYE\r\n");

  TClient Dropped(Server.BoundPort());
  auto Connection = WaitAccepted(2);
  ASSERT_NE(Connection, nullptr);
  Server.CloseConnection(*Connection);
  Server.CloseConnection(*Connection);
  EXPECT_TRUE(Dropped.WaitForEnd());
  ASSERT_TRUE(Log.WaitFor([](TServerLog& L) { return L.Count("close") == 2; }));
  Server.Stop();
  EXPECT_EQ(Log.Count("close"), 2);
  EXPECT_TRUE(Log.FErrors.empty());
}

TEST_F(TcpServerTest, WriteDataAndClose_ToSlowReader_ClosesOnlyAfterTheLastByte) {
  constexpr size_t cSize = 4u << 20;
  std::string Reply(cSize, '\0');
  for (size_t I = 0; I < cSize; ++I) Reply[I] = char((I * 7 + I / 997) & 0xFF);
  Server.OnReadConnection = [&](TqxTcpServer&, TqxUserConnection& AConnection, TqxStream&) {
    TqxMemoryStream Out(Reply);
    AConnection.WriteDataAndClose(&Out);
  };
  Server.Start();

  TClient Client(Server.BoundPort(), 16 * 1024);
  Client.Send("LOGOUT\r\n");
  std::string Got;
  EXPECT_TRUE(Client.WaitForEnd(&Got));
  ASSERT_EQ(Got.size(), cSize);
  EXPECT_TRUE(Got == Reply);
  ASSERT_TRUE(Log.WaitFor([](TServerLog& L) { return L.Count("close") == 1; }));
}

TEST_F(TcpServerTest, Stop_DiscardsQueuedReadsAndClosesEveryConnectionBeforeOnStop) {
  UseRecorder(&Gates[0]);
  Server.SetMaxThreadCount(2);
  Server.Start();
  std::vector<std::unique_ptr<TClient>> Clients;
  for (int I = 0; I < 3; ++I) Clients.push_back(std::make_unique<TClient>(Server.BoundPort()));
  ASSERT_TRUE(Log.WaitFor([](TServerLog& L) { return L.FAccepted.size() == 3; }));
  for (auto& Client : Clients) Client->Send("data");
  // Two reads hold both workers; the third waits in the pool's queue.
  ASSERT_TRUE(Log.WaitFor([](TServerLog& L) { return L.Count("read") == 2; }));
  ASSERT_TRUE(PollUntil([&] { return Server.ThreadPool().QueuedCount() == 1; }));

  std::thread Stopper([&] { Server.Stop(); });
  ASSERT_TRUE(PollUntil([&] { return Server.ThreadPool().QueuedCount() == 0; }));
  Gates[0].Open();
  Stopper.join();

  const auto Events = Log.Snapshot();
  EXPECT_EQ(Log.Count("read"), 2);
  EXPECT_EQ(Log.Count("close"), 3);
  ASSERT_FALSE(Events.empty());
  EXPECT_EQ(Events.back(), "stop");
  EXPECT_EQ(std::find(Events.begin(), Events.end(), "stop") - Events.begin(), int(Events.size()) - 1);
  for (auto& Client : Clients) EXPECT_TRUE(Client->WaitForEnd());
}

namespace {
class TRefusingGuard : public TqxServerGuard {
public:
  bool CanConnect(const std::string& AIP, int APort) override {
    std::lock_guard Guard(Lock);
    Asked.emplace_back(AIP, APort);
    return false;
  }
  std::mutex Lock;
  std::vector<std::pair<std::string, int>> Asked;
};
}  // namespace

TEST_F(TcpServerTest, GuardRefusal_ReportsBlockedThenClosesWithoutAccept) {
  auto Guard = std::make_unique<TRefusingGuard>();
  Server.SetGuard(Guard.get());
  Server.Start();
  const int Port = Server.BoundPort();
  TClient Client(Port);
  EXPECT_TRUE(Client.WaitForEnd());
  ASSERT_TRUE(Log.WaitFor([](TServerLog& L) { return L.Count("close") == 1; }));
  Server.Stop();

  EXPECT_EQ((std::vector<std::string>{"starting", "start", "error", "close", "stop"}), Log.Snapshot());
  ASSERT_EQ(Log.FErrors.size(), 1u);
  EXPECT_EQ(Log.FErrors[0].Message, "Connection is blocked");
  EXPECT_EQ(Log.FErrors[0].Code, -302);
  EXPECT_TRUE(Log.FErrors[0].WithConnection);
  ASSERT_EQ(Guard->Asked.size(), 1u);
  EXPECT_EQ(Guard->Asked[0], std::make_pair(std::string("127.0.0.1"), Port));

  Guard.reset();
  EXPECT_EQ(Server.Guard(), nullptr);
}

TEST_F(TcpServerTest, ConnectionNotCreated_DropsTheWaitingPeerAndReportsOnce) {
  Server.SetFailBeforeAccept();
  Server.Start();
  TClient Refused(Server.BoundPort());
  EXPECT_TRUE(Refused.WaitForEnd());
  ASSERT_TRUE(Log.WaitFor([](TServerLog& L) { return L.FErrors.size() >= 1; }));
  // A second peer gets the same treatment: the first did not stay queued.
  TClient Second(Server.BoundPort());
  EXPECT_TRUE(Second.WaitForEnd());
  ASSERT_TRUE(Log.WaitFor([](TServerLog& L) { return L.FErrors.size() >= 2; }));
  Server.Stop();
  ASSERT_EQ(Log.FErrors.size(), 2u);
  for (const auto& Error : Log.FErrors) {
    EXPECT_EQ(Error.Message, "Connection is not created");
    EXPECT_EQ(Error.Code, -303);
  }
  EXPECT_EQ(Log.Count("accept"), 0);
}

TEST_F(TcpServerTest, SessionTimeOutCheck_ClosesOnlyConnectionsIdleBeyondTheLimit) {
  // Ticks far ahead of the real clock, so that the real timer (re-armed by
  // each check) reads every stamp as recent and never interferes.
  const uint32_t Base = GetTickCount() + 0x40000000u;
  const struct {
    const char* Name;
    int TimeOut;
    uint32_t LastActivity;
    uint32_t Now;
    bool Closed;
    uint32_t NextCheck;
    uint32_t Floor = 0;
  } Cases[] = {
      {"idle exactly the limit", 10000, Base, Base + 10000, false, 1},
      {"idle one past the limit", 10000, Base, Base + 10001, true, 10000},
      {"idle below the limit", 10000, Base, Base + 4000, false, 6000},
      {"shortest limit, at it", 5000, Base, Base + 5000, false, 1},
      {"shortest limit, past it", 5000, Base, Base + 5001, true, 5000},
      {"tick wrapped, past the limit", 8000, 0xFFFFF000u, 0x00000FA0u, true, 8000},
      {"tick wrapped, below the limit", 8000, 0xFFFFF000u, 0x00000B58u, false, 1000},
      {"activity after the clock was read", 10000, Base + 5, Base, false, 10000},
      {"check disabled", 0, Base, Base + 1000000, false, 0},
      // A connection that waits on purpose has a longer limit of its own.
      {"past the limit, within the floor", 10000, Base, Base + 20000, false, 10000, 60000},
      {"past the floor", 10000, Base, Base + 60001, true, 10000, 60000},
      {"a floor below the limit", 10000, Base, Base + 10001, true, 10000, 6000},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TServerLog CaseLog;
    TTestServer Fresh;
    CaseLog.Attach(Fresh);
    Fresh.SetLocalBinding("127.0.0.1");
    Fresh.SetPort(0);
    Fresh.SetSessionTimeOut(Case.TimeOut);
    Fresh.SetFakeTick(Case.Now);
    Fresh.Start();
    TClient Client(Fresh.BoundPort());
    ASSERT_TRUE(CaseLog.WaitFor([](TServerLog& L) { return L.FAccepted.size() == 1; }));
    CaseLog.FAccepted[0]->SetLastActivity(Case.LastActivity);
    CaseLog.FAccepted[0]->SetTimeOutFloor(Case.Floor);

    EXPECT_EQ(Fresh.CheckSessionTimeOut(Case.Now), Case.NextCheck);
    EXPECT_EQ(Fresh.ConnectionCount(), Case.Closed ? 0 : 1);
    if (Case.Closed) {
      EXPECT_TRUE(Client.WaitForEnd());
    }
    Fresh.Stop();
    EXPECT_EQ(CaseLog.Count("close"), 1);
    EXPECT_TRUE(CaseLog.FErrors.empty());
  }
}

// The one test that waits for the real clock: about five seconds.
TEST_F(TcpServerTest, SessionTimer_ClosesAnIdleConnectionOnItsOwn) {
  Server.SetSessionTimeOut(TqxTcpServer::cMinSessionTimeOut);
  Server.Start();
  const auto Started = std::chrono::steady_clock::now();
  TClient Idle(Server.BoundPort());
  EXPECT_TRUE(Idle.WaitForEnd());
  EXPECT_GE(std::chrono::steady_clock::now() - Started, std::chrono::milliseconds(TqxTcpServer::cMinSessionTimeOut));
  ASSERT_TRUE(Log.WaitFor([](TServerLog& L) { return L.Count("close") == 1; }));
  EXPECT_EQ(Server.ConnectionCount(), 0);
}

TEST_F(TcpServerTest, RunLater_RunsForALiveConnectionOnly_AndStopDoesNotWaitForIt) {
  Server.Start();
  TClient Kept(Server.BoundPort());
  TClient Closed(Server.BoundPort());
  TClient Stopped(Server.BoundPort());
  ASSERT_TRUE(Log.WaitFor([](TServerLog& L) { return L.FAccepted.size() == 3; }));
  std::shared_ptr<TqxUserConnection> Connections[3];
  Log.Update([&] { std::copy(Log.FAccepted.begin(), Log.FAccepted.end(), Connections); });
  const auto Note = [this](const char* AName) {
    return [this, AName](TqxUserConnection& AConnection) {
      EXPECT_TRUE(AConnection.Active());
      Log.Add(AName);
    };
  };

  // Due first, but its connection is gone by then.
  ASSERT_TRUE(Server.RunLater(*Connections[1], 20, Note("closed")));
  Server.CloseConnection(*Connections[1]);
  ASSERT_TRUE(Server.RunLater(*Connections[0], 40, Note("kept")));
  ASSERT_TRUE(Log.WaitFor([](TServerLog& L) { return L.Count("kept") == 1; }));
  Log.Update([&] { EXPECT_EQ(Log.Count("closed"), 0); });

  ASSERT_TRUE(Server.RunLater(*Connections[2], 10 * 60 * 1000, Note("stopped")));
  auto Stop = std::async(std::launch::async, [this] { Server.Stop(); });
  ASSERT_EQ(Stop.wait_for(cPatience), std::future_status::ready);
  EXPECT_TRUE(Stopped.WaitForEnd());
  Log.Update([&] { EXPECT_EQ(Log.Count("stopped"), 0); });
  EXPECT_FALSE(Server.RunLater(*Connections[0], 1, Note("after stop")));
}
