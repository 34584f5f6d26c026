// How the command server spends its workers on one connection: one worker at
// a time and only while there is a unit to run, output the client does not
// take kept (up to the output ceiling) without a worker waiting on it, and a
// client that takes none of its output closed after the stalled time.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "server/qxTcpCommandServer.h"
#include "testing/qxClient.h"
#include "testing/qxGate.h"
#include "testing/qxPatience.h"
#include "testing/qxPollUntil.h"
#include "testing/qxServerLog.h"

using namespace qx;
using namespace qx::test;

namespace {

class TLambdaCommand : public TqxTcpCommandInfo {
public:
  using TFn = std::function<void(TqxCommandConnection&, TqxTcpCommandParams&)>;
  TLambdaCommand(std::string AName, TFn AFn) : TqxTcpCommandInfo(std::move(AName)), FFn(std::move(AFn)) {}
  void Execute(TqxCommandConnection& AConnection, TqxTcpCommandParams& AParams) override { FFn(AConnection, AParams); }

private:
  TFn FFn;
};

class TSchedulingServer : public TqxTcpCommandServer {
public:
  ~TSchedulingServer() override { Stop(); }
  using TqxTcpCommandServer::OutputCeilingReached;
  using TqxTcpCommandServer::SuspendCommand;
};

// A block of the answer to FLOOD: 64 KiB, numbered, so that a block sent
// twice or lost shows.
std::string FloodBlock(int AIndex) {
  std::string Block = "block " + std::to_string(AIndex) + " ";
  Block.resize(64 * 1024 - 2, char('a' + AIndex % 26));
  return Block + "\r\n";
}

class ConnectionSchedulingTest : public ::testing::Test {
protected:
  void SetUp() override {
    Log.Attach(Server);
    Server.SetLocalBinding("127.0.0.1");
    Server.SetPort(0);
    Server.OnReceiveCommand = [this](TqxTcpCommandServer&, TqxCommandConnection&, TqxTcpCommandParams& AParams) {
      Log.Add("cmd " + AParams.Command());
    };
    Server.ThreadPool().OnFinishWorkItem = [this](TqxThreadPool&, TqxWorkItem&, TqxWorkerThread&, bool) {
      Log.Update([&] { ++FinishedItems; });
    };
    Add("PING", [this](TqxCommandConnection& C, TqxTcpCommandParams&) { Server.SendResponse(C, "PING", "PONG"); });
    Add("SLOW", [this](TqxCommandConnection& C, TqxTcpCommandParams&) {
      Gate.Wait();
      Server.SendResponse(C, "SLOW", "SLOW done");
    });
    // FLOOD n: n blocks, stopping at the output ceiling as a long answer does.
    Add("FLOOD", [this](TqxCommandConnection& C, TqxTcpCommandParams& P) {
      Flood(C, P, std::make_shared<TFloodState>(TFloodState{std::stoi(P.Params()), 0}));
    });
    // BIG n: n blocks in one answer, then the connection closes.
    Add("BIG", [this](TqxCommandConnection& C, TqxTcpCommandParams& P) {
      std::string Answer;
      for (int I = 0; I < std::stoi(P.Params()); ++I) Answer += FloodBlock(I);
      Answer.resize(Answer.size() - 2);
      Server.SendResponseAndClose(C, "BIG", Answer);
    });
  }
  void TearDown() override {
    Gate.Open();
    Server.Stop();
  }

  struct TFloodState {
    int Count;
    int Next;
  };
  void Flood(TqxCommandConnection& AConnection, TqxTcpCommandParams& AParams, std::shared_ptr<TFloodState> AState) {
    while (AState->Next < AState->Count) {
      if (Server.OutputCeilingReached(AConnection)) {
        auto Continuation = std::make_unique<TqxCommandContinuation>();
        Continuation->Params = std::make_unique<TqxTcpCommandParams>(AParams);
        Continuation->Resume = [this, AState](TqxCommandConnection& C, TqxTcpCommandParams& P) { Flood(C, P, AState); };
        Server.SuspendCommand(AConnection, std::move(Continuation));
        Log.Add("suspended");
        return;
      }
      TqxMemoryStream Block(FloodBlock(AState->Next++));
      AConnection.WriteData(&Block);
    }
    Server.SendResponse(AConnection, "FLOOD", "FLOOD done");
  }

  void Add(const std::string& AName, TLambdaCommand::TFn AFn) {
    Server.CommandList().Add(std::make_unique<TLambdaCommand>(AName, std::move(AFn)));
  }
  std::shared_ptr<TqxUserConnection> Accepted(size_t AIndex) {
    std::shared_ptr<TqxUserConnection> Connection;
    EXPECT_TRUE(Log.WaitFor([&](TServerLog& L) {
      if (L.FAccepted.size() > AIndex) Connection = L.FAccepted[AIndex];
      return Connection != nullptr;
    }));
    return Connection;
  }
  bool WaitFinished(int ACount) {
    return Log.WaitFor([&](TServerLog&) { return FinishedItems >= ACount; });
  }

  TGate Gate;
  int FinishedItems = 0;  // guarded by the log's lock
  TServerLog Log;
  TSchedulingServer Server;  // last: stops first, while the log exists
};

}  // namespace

TEST_F(ConnectionSchedulingTest, PipeliningWhileItsCommandRuns_HoldsOneWorkerAndKeepsTheOrder) {
  Server.SetMaxThreadCount(4);
  Server.Start();
  TClient Client(Server.BoundPort());
  Client.Send("SLOW\r\n");
  ASSERT_TRUE(Log.WaitFor([](TServerLog& L) { return L.Count("cmd SLOW") == 1; }));
  int Finished = 0;
  Log.WaitFor([&](TServerLog&) {
    Finished = FinishedItems;
    return true;
  });

  // The read step for these lines finishes while SLOW still runs: it
  // leaves them to SLOW's worker instead of waiting for it.
  Client.Send("PING\r\n");
  ASSERT_TRUE(WaitFinished(Finished + 1));
  Client.Send("PING\r\n");
  EXPECT_TRUE(PollUntil([&] { return Server.Counters().BusyWorkers == 1; }));
  EXPECT_EQ(Server.Counters().QueuedWorkItems, 0);

  Gate.Open();
  EXPECT_EQ(Client.Receive(23), "SLOW done\r\nPONG\r\nPONG\r\n");
  Log.WaitFor([](TServerLog&) { return true; });
  EXPECT_TRUE(Log.FErrors.empty());
}

TEST_F(ConnectionSchedulingTest, OutputCeiling_NonReadingClient_CommandsWaitWithNoWorkerThenResumeInOrder) {
  // 16 MiB: more than the kernel buffers for a socket.
  constexpr int cBlocks = 256;
  Server.SetOutputCeiling(512 * 1024);
  Server.SetMaxThreadCount(2);
  Server.Start();
  TClient Client(Server.BoundPort(), 16 * 1024);
  const std::shared_ptr<TqxUserConnection> Connection = Accepted(0);
  ASSERT_NE(Connection, nullptr);
  Client.Send("FLOOD " + std::to_string(cBlocks) + "\r\nPING\r\n");
  ASSERT_TRUE(Log.WaitFor([](TServerLog& L) { return L.Count("suspended") >= 1; }));

  // Suspended: no worker waits for the client, the output stays near the
  // ceiling, and the pipelined PING has not run.
  ASSERT_TRUE(PollUntil([&] { return Server.Counters().BusyWorkers == 0; }))
      << Server.Counters().BusyWorkers << " " << Connection->PendingOutputSize() << " " << Server.Counters().QueuedWorkItems;
  EXPECT_LE(Connection->PendingOutputSize(), Server.OutputCeiling() + 64 * 1024);
  TClient Other(Server.BoundPort());
  Other.Send("PING\r\n");
  EXPECT_EQ(Other.Receive(6), "PONG\r\n");
  Log.WaitFor([](TServerLog& L) {
    EXPECT_EQ(L.Count("cmd PING"), 1);
    return true;
  });

  std::string Expected;
  for (int I = 0; I < cBlocks; ++I) Expected += FloodBlock(I);
  Expected += "FLOOD done\r\nPONG\r\n";
  const std::string Received = Client.Receive(Expected.size());
  ASSERT_EQ(Received.size(), Expected.size());
  EXPECT_TRUE(Received == Expected);
  Log.WaitFor([](TServerLog& L) {
    EXPECT_GE(L.Count("suspended"), 1);
    EXPECT_EQ(L.Count("cmd PING"), 2);
    return true;
  });
  EXPECT_TRUE(Log.FErrors.empty());
}

TEST_F(ConnectionSchedulingTest, StalledOutput_ClientThatTakesNone_ClosedAfterTheStalledTimeWhateverSessionTimeOut) {
  const struct {
    const char* Name;
    const char* Command;
  } Cases[] = {
      {"a command waiting at the ceiling", "FLOOD 256\r\n"},
      {"an answer sent before closing", "BIG 128\r\n"},
  };
  Server.SetSessionTimeOut(0);
  Server.SetStalledOutputTimeOut(300);
  Server.Start();
  for (size_t I = 0; I < std::size(Cases); ++I) {
    SCOPED_TRACE(Cases[I].Name);
    TClient Client(Server.BoundPort(), 16 * 1024);
    const std::shared_ptr<TqxUserConnection> Connection = Accepted(I);
    ASSERT_NE(Connection, nullptr);
    Client.Send(Cases[I].Command);
    ASSERT_TRUE(Log.WaitFor([&](TServerLog& L) { return L.FCloses[Connection.get()] == 1; }));
    Log.WaitFor([&](TServerLog& L) {
      EXPECT_EQ(L.FErrors.size(), I + 1);
      EXPECT_EQ(L.FErrors.empty() ? 0 : L.FErrors.back().Code, cOutputStalledErrorCode);
      return true;
    });
    EXPECT_FALSE(Connection->Active());
  }
}
