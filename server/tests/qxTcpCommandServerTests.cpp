/*
 * Drives a command server over loopback TCP with real clients and checks both the bytes the
 * clients receive and the events the server raises meanwhile. The fixture's callbacks turn events
 * into strings such as "cmd PING|" in one shared log, which the server fills and the test thread
 * polls. Tests set commands, limits and hooks before Start, send bytes, wait for an answer or an
 * event, and compare the part of the log that belongs to the case. PING serves as a fence: once
 * PONG has come, what the same connection sent earlier has been dealt with.
 */
#include "server/qxTcpCommandServer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <stdexcept>

#include "common/qxTextUtils.h"
#include "common/qxTranslator.h"
#include "testing/qxClient.h"
#include "testing/qxPatience.h"
#include "testing/qxServerLog.h"

using namespace qx;
using namespace qx::test;

namespace {

// A table entry that runs a lambda.
class TFnCommand : public TqxTcpCommandInfo {
public:
  using TFn = std::function<void(TqxCommandConnection&, TqxTcpCommandParams&)>;
  TFnCommand(std::string AName, TFn AFn) : TqxTcpCommandInfo(std::move(AName)), FFn(std::move(AFn)) {}
  void Execute(TqxCommandConnection& AConnection, TqxTcpCommandParams& AParams) override { FFn(AConnection, AParams); }

private:
  TFn FFn;
};

// Every write the server hands to the socket, one entry per Write call.
class TWriteLog {
public:
  void Add(std::string AData) {
    // Writes are added while the server runs and read from the test thread, so both methods lock.
    // Writes returns a copy, which stays valid while the log goes on growing.
    std::lock_guard Guard(FLock);
    FWrites.push_back(std::move(AData));
  }
  std::vector<std::string> Writes() {
    std::lock_guard Guard(FLock);
    return FWrites;
  }

private:
  std::mutex FLock;
  std::vector<std::string> FWrites;
};

// Copies what is about to be sent into the log, then lets the base class do the real write. The
// client still gets its bytes, so a test can compare the received text and the way it was cut into
// writes.
class TRecordingStream : public TqxNetworkStream {
public:
  explicit TRecordingStream(TWriteLog& ALog) : FLog(ALog) {}
  bool Write(TqxStream* ASource) override {
    // A null or exhausted source adds no entry but is still passed on, so calls without data do
    // not show up as empty writes.
    if (ASource != nullptr && ASource->Remaining() > 0) {
      // ReadRest moves the position to the end. Without putting it back, the base class would find
      // nothing left to send.
      const int64_t Position = ASource->Position();
      FLog.Add(ASource->ReadRest());
      ASource->SetPosition(Position);
    }
    return TqxNetworkStream::Write(ASource);
  }

private:
  TWriteLog& FLog;
};

// Stands in for the TLS stream: plain bytes, but a type IsTls recognises.
class TFakeTlsStream : public TqxNetworkStream {
public:
  explicit TFakeTlsStream(std::atomic<int>& AHandshakes) : FHandshakes(AHandshakes) {}
  void BeforeAccept() override { ++FHandshakes; }

private:
  std::atomic<int>& FHandshakes;
};

class TTestCommandServer : public TqxTcpCommandServer {
public:
  // Stopped here and not left to the base destructor: by then the members below would be gone and
  // the overrides no longer reached, while a running server could still need both.
  ~TTestCommandServer() override { Stop(); }

  // Set before Start.
  TWriteLog* RecordWrites = nullptr;
  // Chooses the fake stream in CreateTlsStream; HandleMaxDataSize is the value DoMaxDataSizeError
  // hands back as Handled. Both are plain bools, so they are set while no connection runs.
  bool FakeTls = false;
  bool HandleMaxDataSize = false;
  // Lines ending in "{n}" or "{n+}" announce literals; REFUSE's are refused.
  bool Literals = false;
  // May stay empty, in which case DoCommandError does nothing.
  std::function<void(TqxTcpCommandParams&, const std::exception&)> CommandError;
  // Counted by the fake stream's BeforeAccept and read from the test thread, hence atomic. It
  // belongs to the server, so the count outlives the streams that raise it.
  std::atomic<int> Handshakes{0};

protected:
  // Replaces the plain stream of a connection when a log is given. The stream keeps a reference to
  // that log, so the log has to stay alive while connections write.
  void InitConnectionStream(TqxUserConnection& AConnection) override {
    if (RecordWrites != nullptr)
      AConnection.SetNetworkStream(std::make_unique<TRecordingStream>(*RecordWrites));
    else
      TqxTcpCommandServer::InitConnectionStream(AConnection);
  }
  std::unique_ptr<TqxNetworkStream> CreateTlsStream(TqxUserConnectionTls& AConnection) override {
    if (!FakeTls) return TqxTcpCommandServer::CreateTlsStream(AConnection);
    return std::make_unique<TFakeTlsStream>(Handshakes);
  }
  // Goes by the dynamic type of the stream, so a connection counts as TLS from the moment its fake
  // stream is in place, not from the moment TLS was asked for.
  bool IsTlsStream(const TqxNetworkStream& AStream) const override {
    return dynamic_cast<const TFakeTlsStream*>(&AStream) != nullptr;
  }
  void DoCommandError(TqxCommandConnection&, TqxTcpCommandParams& AParams, const std::exception& E) override {
    if (CommandError) CommandError(AParams, E);
  }
  // Expects Handled to arrive as false, so that leaving it alone means the default treatment,
  // closing the connection. True keeps the connection open and drops the data.
  void DoMaxDataSizeError(TqxCommandConnection&, bool& Handled) override {
    EXPECT_FALSE(Handled);
    Handled = HandleMaxDataSize;
  }
  // Looks at the last brace pair of the line. "X {3+}" gives Size "3+": the plus makes it
  // non-synchronising and is cut off, leaving 3. "X {6}" is synchronising with size 6. The text
  // between the braces must start with a number, because stoll throws otherwise.
  bool DoGetLineLiteral(TqxCommandConnection&, std::string_view ALine, TqxLiteralAnnouncement& ALiteral) override {
    const size_t Open = ALine.rfind('{');
    // The emptiness test comes before back(), which is undefined on an empty view, and the npos
    // test protects the substr below.
    if (!Literals || ALine.empty() || ALine.back() != '}' || Open == std::string_view::npos) return false;
    std::string_view Size = ALine.substr(Open + 1, ALine.size() - Open - 2);
    ALiteral.Synchronizing = Size.empty() || Size.back() != '+';
    if (!ALiteral.Synchronizing) Size.remove_suffix(1);
    ALiteral.Size = std::stoll(std::string(Size));
    return true;
  }
  // Touches Accept and AResponse for REFUSE alone; for other commands the values passed in stand.
  void DoAcceptLiteral(TqxCommandConnection&, TqxTcpCommandParams& AParams, int64_t, bool, bool& Accept,
                       std::string& AResponse) override {
    if (AParams.Command() != "REFUSE") return;
    Accept = false;
    AResponse = "NO refused";
  }
};

std::string Join(const TqxStringList* ALines) {
  if (ALines == nullptr) return "<none>";
  std::string Result;
  for (const auto& Line : *ALines) Result += (Result.empty() ? "" : "/") + Line;
  return Result;
}

// Holds a server with a few stock commands and a log of its events. Tests add their own commands
// or replace callbacks before Start; SetUp does not start the server, because limits and hooks
// differ from test to test.
class CommandServerTest : public ::testing::Test {
protected:
  void SetUp() override {
    Log.Attach(Server);
    Server.SetLocalBinding("127.0.0.1");
    // Port 0 lets the system pick a free port, so parallel runs do not collide. Clients therefore
    // ask BoundPort after Start.
    Server.SetPort(0);
    // SendChunks counts these events to know that a chunk was read. A test that replaces this
    // callback loses them and cannot use SendChunks.
    Server.OnReadConnection = [this](TqxTcpServer&, TqxUserConnection&, TqxStream&) { Log.Add("read"); };
    // Logs the command as "cmd NAME|params", followed by each literal in angle brackets: "X {6}"
    // with its literal gives "cmd X|{6}<abc...>". Names without a table entry are logged too,
    // which lets the framing tests use invented commands.
    Server.OnReceiveCommand = [this](TqxTcpCommandServer&, TqxCommandConnection&, TqxTcpCommandParams& AParams) {
      std::string Literals;
      for (const std::string& Literal : AParams.Literals()) Literals += "<" + Literal + ">";
      Log.Add("cmd " + AParams.Command() + "|" + AParams.Params() + Literals);
    };
    Server.OnSendResponse = [this](TqxTcpCommandServer&, TqxCommandConnection&, const std::string& ACommand,
                                   const std::string& AResponse) { Log.Add("resp " + ACommand + "|" + AResponse); };
    Server.OnSendMultipleLines = [this](TqxTcpCommandServer&, TqxCommandConnection&) { Log.Add("multi"); };
    Server.OnWriteConnection = [this](TqxTcpServer&, TqxUserConnection&) { Log.Add("write"); };

    AddCommand("PING", [this](TqxCommandConnection& C, TqxTcpCommandParams&) { Server.SendResponse(C, "PING", "PONG"); });
    // CONT: the next line goes to LINE; LIT n: the next n bytes go to DATA.
    // Both answer once command lines are read again, and a client must wait
    // for that answer: what arrives before the switch is framed the old way.
    AddCommand("CONT", [this](TqxCommandConnection& C, TqxTcpCommandParams&) {
      // The handler for the next line is in place before "+ go" is sent, so a client that has seen
      // the answer can be sure its next bytes are framed as a single line.
      Server.ReadLine(C, std::make_unique<TFnCommand>("LINE", [this](TqxCommandConnection& C2, TqxTcpCommandParams& P) {
                        // Back to command lines first, then the answer: a client that has received
                        // "OK line" may send a command at once.
                        Server.SetCommandHandler(C2);
                        Log.Add("line " + P.Params());
                        Server.SendResponse(C2, "LINE", "OK line");
                      }));
      Server.SendResponse(C, "CONT", "+ go");
    });
    // LATER n: answers after n ms, holding the connection's input meanwhile.
    AddCommand("LATER", [this](TqxCommandConnection& C, TqxTcpCommandParams& P) {
      // The number serves as the delay and is repeated in the text, so "LATER 40" answers "LATER
      // 40 done" and answers can be told apart when several are pending.
      Server.SendResponseLater(C, "LATER", "LATER " + P.Params() + " done", uint32_t(std::stoul(P.Params())));
    });
    AddCommand("LIT", [this](TqxCommandConnection& C, TqxTcpCommandParams& P) {
      // Same order as in CONT: switch to the block, then "+ go". The size comes from the
      // parameter, so "LIT 10" collects ten bytes before DATA runs.
      Server.ReadFixedBytes(C,
                            std::make_unique<TFnCommand>("DATA",
                                                         [this](TqxCommandConnection& C2, TqxTcpCommandParams& D) {
                                                           Server.SetCommandHandler(C2);
                                                           // The block arrives as a list of lines, not as raw
                                                           // bytes; Join shows where it was split, as in "data
                                                           // DATA:ab/cd/ef".
                                                           Log.Add("data " + D.Command() + ":" + Join(D.DataLines()));
                                                           Server.SendResponse(C2, "DATA", "OK data");
                                                         }),
                            std::stoll(P.Params()));
      Server.SendResponse(C, "LIT", "+ go");
    });
  }
  // Some tests have called Stop already, and the server's destructor calls it once more, so Stop
  // has to bear repetition.
  void TearDown() override { Server.Stop(); }

  // Adds to the end of the table. Find returns the first entry of a name, so a second "PING" added
  // by a test would not replace the one from SetUp.
  void AddCommand(const std::string& AName, TFnCommand::TFn AFn) {
    Server.CommandList().Add(std::make_unique<TFnCommand>(AName, std::move(AFn)));
  }

  // Events of one kind, prefix stripped, in order.
  std::vector<std::string> Events(const std::string& APrefix) {
    std::vector<std::string> Result;
    // Searching backwards from position 0 can match at the start alone, so this is a prefix test
    // that does not scan the rest of the string. "cmd " turns "cmd PING|" into "PING|".
    for (const auto& Event : Log.Snapshot())
      if (Event.rfind(APrefix, 0) == 0) Result.push_back(Event.substr(APrefix.size()));
    return Result;
  }
  // Meant for WaitFor predicates, where it works on the log handed to the predicate instead of
  // taking a snapshot.
  int CountOf(TServerLog& L, const std::string& APrefix) {
    int Result = 0;
    for (const auto& Event : L.FEvents) Result += Event.rfind(APrefix, 0) == 0 ? 1 : 0;
    return Result;
  }
  // Waits for at least ACount events since the log began, whichever client caused them. It cannot
  // show that there were no more; tests that need an exact number stop the server and count again.
  bool WaitCount(const std::string& APrefix, int ACount) {
    return Log.WaitFor([&](TServerLog& L) { return CountOf(L, APrefix) >= ACount; });
  }
  // Sends each chunk as a read of its own.
  void SendChunks(TClient& AClient, const std::vector<std::string>& AChunks) {
    for (const auto& Chunk : AChunks) {
      // Counted before sending: afterwards the read might be in the log already, and the wait
      // would look for one too many. The count covers the whole server, so no other client may be
      // sending at the same time.
      const int Reads = int(Events("read").size());
      AClient.Send(Chunk);
      // A failed ASSERT leaves this helper, not the calling test, which then goes on and fails at
      // its next check.
      ASSERT_TRUE(WaitCount("read", Reads + 1));
    }
  }
  // Proves two things at once: earlier input of this connection has been processed, and it
  // produced no bytes the test has not read yet, since these would come before "PONG".
  void ExpectPong(TClient& AClient) {
    AClient.Send("PING\r\n");
    EXPECT_EQ(AClient.Receive(6), "PONG\r\n");
  }

  TServerLog Log;
  TTestCommandServer Server;  // last: stops first, while the log exists
};

}  // namespace

// Exactly one blank separates the command from its parameters and is dropped; further blanks
// belong to the parameters. So "LOGIN  a b" gives " a b", and the blank at the end of "Select
// inbox " stays.
TEST(CommandParamsTest, Parse_UpperCasesTheFirstWordAndKeepsTheRestUnchanged) {
  const struct {
    const char* Line;
    const char* Command;
    const char* Params;
  } Cases[] = {
      {"noop", "NOOP", ""},
      {"LOGIN  a b", "LOGIN", " a b"},
      {"uid fetch 1:* (FLAGS)", "UID", "fetch 1:* (FLAGS)"},
      {"Select inbox ", "SELECT", "inbox "},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Line);
    TqxTcpCommandParams Params;
    TqxStringList Lines;
    // Set beforehand so that the null expected at the end shows Parse clearing the lines of an
    // earlier command.
    Params.SetDataLines(&Lines);
    Params.Parse(Case.Line);
    EXPECT_EQ(Params.Command(), Case.Command);
    EXPECT_EQ(Params.Params(), Case.Params);
    EXPECT_EQ(Params.CommandLine(), Case.Line);
    EXPECT_EQ(Params.DataLines(), nullptr);
  }
}

TEST(CommandListTest, Find_IsExactAndCaseSensitive_FirstOfDuplicates_NamesMayHoldABlank) {
  // Never started: the command table can be filled and searched without a running server.
  TqxTcpCommandServer Server;
  TqxTcpCommandList& List = Server.CommandList();
  auto Noop = [](TqxCommandConnection&, TqxTcpCommandParams&) {};
  TqxTcpCommandInfo& UidFetch = List.Add(std::make_unique<TFnCommand>("UID FETCH", Noop));
  TqxTcpCommandInfo& First = List.Add(std::make_unique<TFnCommand>("NOOP", Noop));
  // A duplicate name is accepted and counted, but Find goes on returning the earlier entry.
  List.Add(std::make_unique<TFnCommand>("NOOP", Noop));

  EXPECT_EQ(List.Count(), 3);
  EXPECT_EQ(List.Find("UID FETCH"), &UidFetch);
  EXPECT_EQ(List.Find("NOOP"), &First);
  // Adding an entry ties it to the server that owns the list.
  EXPECT_EQ(UidFetch.Server(), &Server);
  for (const char* Missing : {"uid fetch", "UID", "UID FETCH ", "noop", ""}) {
    SCOPED_TRACE(Missing);
    EXPECT_EQ(List.Find(Missing), nullptr);
  }
}

TEST_F(CommandServerTest, CommandLines_FramedTrimmedAndRunOnceInOrder) {
  // The NUL case gives its length, 11, because a string built from the bare literal would end at
  // the first NUL. The cases with a CR at the end of a read check that the decision waits for the
  // next byte: LF completes the line, anything else makes the CR part of the text.
  const struct {
    const char* Name;
    std::vector<std::string> Chunks;  // each one read of its own
    std::vector<std::string> Expected;
  } Cases[] = {
      {"lower-case command", {"noop\r\n"}, {"NOOP|"}},
      {"two blanks after the command", {"LOGIN  a b\r\n"}, {"LOGIN| a b"}},
      {"two lines in one read", {"A 1\r\nB 2\r\n"}, {"A|1", "B|2"}},
      {"complete line, then the rest of a partial one", {"A 1\r\nB", " 2\r\n"}, {"A|1", "B|2"}},
      {"blank lines and lines of blanks", {"\r\n \t \r\n\r\nX\r\n"}, {"X|"}},
      {"NUL becomes a blank", {std::string("AB\0CD\r\n\0Y\r\n", 11)}, {"AB|CD", "Y|"}},
      {"a bare LF ends a line, a lone CR does not", {"A\nB\rC\r\n"}, {"A|", "B\rC|"}},
      {"CR LF split across reads", {"A\r", "\nB\r\n"}, {"A|", "B|"}},
      {"lone CR, then more of the same line in the next read", {"A\r", "B\r\n"}, {"A\rB|"}},
      {"a lone CR as the second-to-last byte ends nothing", {"A 1\rB", "C\r\n"}, {"A|1\rBC"}},
      {"CR CR LF: one line, its CR trimmed like a blank", {"A\r\r\nB\r\n"}, {"A|", "B|"}},
      {"surrounding blanks trimmed", {"  fetch 1 (FLAGS)  \r\n"}, {"FETCH|1 (FLAGS)"}},
      {"long line in pieces", {"X " + std::string(3000, 'a'), std::string(3000, 'b'), "\r\n"},
       {"X|" + std::string(3000, 'a') + std::string(3000, 'b')}},
  };
  Server.Start();
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    // The log runs on through all cases, so each compares only what was added after this point.
    // The first case adds NOOP and PING, and the second therefore starts at index 2.
    const size_t Before = Events("cmd ").size();
    // A fresh connection per case keeps an unfinished line of one case from running into the next.
    TClient Client(Server.BoundPort());
    SendChunks(Client, Case.Chunks);
    ExpectPong(Client);
    auto Expected = Case.Expected;
    // The fence is a command as well and shows up last in the log.
    Expected.push_back("PING|");
    const auto Commands = Events("cmd ");
    EXPECT_EQ(std::vector<std::string>(Commands.begin() + std::ptrdiff_t(Before), Commands.end()), Expected);
  }
  EXPECT_TRUE(Log.FErrors.empty());
}

TEST_F(CommandServerTest, Counters_ConnectionsAndBytesEachWay_CurrentFallsBackAsTheyClose) {
  Server.Start();
  auto First = std::make_unique<TClient>(Server.BoundPort());
  auto Second = std::make_unique<TClient>(Server.BoundPort());
  ExpectPong(*First);
  ExpectPong(*Second);
  // Admission is counted before the first read, input before its answer.
  TqxTcpServerCounters Counters = Server.Counters();
  EXPECT_EQ(Counters.CurrentConnections, 2);
  EXPECT_EQ(Counters.TotalConnections, 2);
  EXPECT_EQ(Counters.RefusedConnections, 0);
  // Two times "PING\r\n" at six bytes. Output is left out here, because an answer can reach the
  // client before the server has counted it.
  EXPECT_EQ(Counters.BytesIn, 12);

  First.reset();
  Second.reset();
  ASSERT_TRUE(WaitCount("close", 2));
  // A close waits for the connection lock, under which output is counted.
  Counters = Server.Counters();
  EXPECT_EQ(Counters.CurrentConnections, 0);
  EXPECT_EQ(Counters.TotalConnections, 2);
  EXPECT_EQ(Counters.BytesIn, 12);
  // Two times "PONG\r\n" at six bytes.
  EXPECT_EQ(Counters.BytesOut, 12);
  Server.Stop();
  // After Stop nothing may be left queued or running.
  EXPECT_EQ(Server.Counters().QueuedWorkItems, 0);
  EXPECT_EQ(Server.Counters().BusyWorkers, 0);
}

// Each step sends its bytes as a read of its own and, when it names one,
// waits for the server's answer before the next step.
TEST_F(CommandServerTest, Literals_CarriedBesideTheLine_NeverFramedAsCommands) {
  // With an empty Receive, the step goes through SendChunks and waits for the read event.
  // Otherwise the answer itself shows that the bytes were read.
  struct TStep {
    std::string Send;
    std::string Receive;
  };
  // Two complete command lines of five bytes each, ten in all. As the content of a literal they
  // must not run, which Y or Z in the log would betray.
  const std::string Lines = "Y 1\r\nZ 2\r\n";
  // In the case refused after bytes came, the literal has 7 bytes and 6 arrive with the
  // announcement. The "2" of the next read is the seventh, and " rest" is the remainder of the
  // refused line, so both vanish and W is the next command. In the non-synchronising case the
  // three bytes "B\r\n" are content, and " rest" continues the line of X.
  const struct {
    const char* Name;
    std::vector<TStep> Steps;
    std::vector<std::string> Expected;
  } Cases[] = {
      {"split over many reads",
       {{"X {6}\r\n", "+ Ready for literal\r\n"}, {"ab", ""}, {"c\r", ""}, {"\nd", ""}, {"\r\n", ""}},
       {"X|{6}<abc\r\nd>"}},
      {"{0}", {{"X {0}\r\n", "+ Ready for literal\r\n"}, {"\r\n", ""}}, {"X|{0}<>"}},
      {"two literals, text between and after",
       {{"L {1}\r\n", "+ Ready for literal\r\n"}, {"a {2}\r\n", "+ Ready for literal\r\n"}, {"bc end\r\n", ""}},
       {"L|{1} {2} end<a><bc>"}},
      {"sent before the answer: still the literal's",
       {{"X {" + std::to_string(Lines.size()) + "}\r\n" + Lines + "\r\nW\r\n", "+ Ready for literal\r\n"}},
       {"X|{10}<" + Lines + ">", "W|"}},
      {"non-synchronising: no answer, commands around it",
       {{"A\r\nX {3+}\r\nB\r\n rest\r\nY\r\n", ""}},
       {"A|", "X|{3+} rest<B\r\n>", "Y|"}},
      {"refused before any byte came", {{"REFUSE {5}\r\n", "NO refused\r\n"}, {"Y\r\n", ""}}, {"Y|"}},
      {"refused after bytes came: the literal and its line go",
       {{"REFUSE {7}\r\n" + Lines.substr(0, 6), "NO refused\r\n"}, {"2 rest\r\n", ""}, {"W\r\n", ""}},
       {"W|"}},
      {"beyond the data limit: refused without a continuation",
       {{"X {500}\r\n", "Data size limit is exceeded\r\n"}, {"Y\r\n", ""}},
       {"Y|"}},
  };
  Server.Literals = true;
  // Makes the literal of 500 too large while the others stay well below the limit.
  Server.SetMaxDataSize(100);
  Server.Start();
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    const size_t Before = Events("cmd ").size();
    TClient Client(Server.BoundPort());
    for (const TStep& Step : Case.Steps) {
      if (Step.Receive.empty()) {
        SendChunks(Client, {Step.Send});
      } else {
        Client.Send(Step.Send);
        EXPECT_EQ(Client.Receive(Step.Receive.size()), Step.Receive);
      }
    }
    ExpectPong(Client);
    auto Expected = Case.Expected;
    Expected.push_back("PING|");
    const auto Commands = Events("cmd ");
    EXPECT_EQ(std::vector<std::string>(Commands.begin() + std::ptrdiff_t(Before), Commands.end()), Expected);
  }
  EXPECT_TRUE(Log.FErrors.empty());

  // A non-synchronising literal beyond the limit cannot be refused, and a
  // client may not run ahead of the answer without end: the connection
  // closes.
  const std::string Closing[] = {"X {500+}\r\n", "X {50}\r\n" + std::string(300, 'y')};
  // The first input announces 500 bytes against a limit of 100. The second announces 50, which
  // would be fine, but 300 bytes follow without waiting for the answer.
  for (size_t I = 0; I < std::size(Closing); ++I) {
    TClient Client(Server.BoundPort());
    Client.Send(Closing[I]);
    EXPECT_TRUE(Client.WaitForEnd());
    ASSERT_TRUE(Log.WaitFor([&](TServerLog& L) { return L.FErrors.size() == I + 1; }));
    EXPECT_EQ(Log.FErrors[I].Code, cMaxDataSizeErrorCode);
  }
}

TEST_F(CommandServerTest, Trickle_OneByteAtATime_EachCommandRunsOnceWhenItsLineEnds) {
  Server.Start();
  TClient Client(Server.BoundPort());
  // 38 bytes, hence 38 reads. The middle line ends with a bare LF, so both line endings are met
  // one byte at a time.
  const std::string Input = "LOGIN user secret\r\nSELECT INBOX\nNOOP\r\n";
  std::vector<std::string> Bytes;
  for (const char C : Input) Bytes.emplace_back(1, C);
  SendChunks(Client, Bytes);
  ExpectPong(Client);
  EXPECT_EQ(Events("cmd "), (std::vector<std::string>{"LOGIN|user secret", "SELECT|INBOX", "NOOP|", "PING|"}));
}

// A unit's answers are held and leave in one send, with no cork to set and
// pull; only output beyond one batch leaves corked, and the cork is pulled
// when the unit is done. Without TCP_NODELAY there is no cork at all.
TEST_F(CommandServerTest, AnswersOfAUnit_LeaveInOneSend_OnlyALongOneCorkedUntilItEnds) {
  const auto Cork = [](TqxCommandConnection& C) {
    // Starts at -1, so a failed getsockopt is not mistaken for an open or a pulled cork.
    int Value = -1;
    socklen_t Length = sizeof(Value);
    // The option is sampled under the connection lock, so it is not read in the middle of a send.
    std::lock_guard Guard(C.ConnectionLock());
    ::getsockopt(C.Socket().Handle(), IPPROTO_TCP, TCP_CORK, &Value, &Length);
    return Value;
  };
  // Lets the test thread look at the socket after the command has returned. The pointer is used
  // only while the client is still connected.
  std::atomic<TqxCommandConnection*> Connection{nullptr};
  std::vector<int> CorkSeen;
  AddCommand("TWO", [&](TqxCommandConnection& C, TqxTcpCommandParams&) {
    Connection = &C;
    Server.SendResponse(C, "TWO", "first");
    CorkSeen.push_back(Cork(C));
    Server.SendResponse(C, "TWO", "second");
    CorkSeen.push_back(Cork(C));
  });
  // One answer of 40 KB is still held back, two together are beyond a batch. That is why the cork
  // is expected from the second sample on.
  const std::string Long(40 * 1024, 'x');
  AddCommand("LONG", [&](TqxCommandConnection& C, TqxTcpCommandParams&) {
    for (int I = 0; I < 3; ++I) {
      Server.SendResponse(C, "LONG", Long);
      CorkSeen.push_back(Cork(C));
    }
  });
  for (const bool NoDelay : {true, false}) {
    SCOPED_TRACE(NoDelay);
    TWriteLog Writes;
    // Recording and the no-delay setting are changed between runs. In the first round the server
    // has not been started yet, so Stop must accept that too.
    Server.Stop();
    Server.RecordWrites = &Writes;
    Server.SetTcpNoDelay(NoDelay);
    Server.Start();
    TClient Client(Server.BoundPort());
    CorkSeen.clear();
    Client.Send("TWO\r\n");
    // 7 bytes for "first" and 8 for "second", line ends included.
    EXPECT_EQ(Client.Receive(15), "first\r\nsecond\r\n");
    // One entry for both answers: had they left separately, the log would hold two.
    EXPECT_EQ(Writes.Writes(), std::vector<std::string>{"first\r\nsecond\r\n"});
    EXPECT_EQ(CorkSeen, (std::vector<int>{0, 0}));

    CorkSeen.clear();
    Client.Send("LONG\r\n");
    const std::string Line = Long + "\r\n";
    EXPECT_EQ(Client.Receive(3 * Line.size()), Line + Line + Line);
    // Held until the second answer passes one batch; from then on corked.
    EXPECT_EQ(CorkSeen, (NoDelay ? std::vector<int>{0, 1, 1} : std::vector<int>{0, 0, 0}));
    ASSERT_NE(Connection.load(), nullptr);
    // With the unit over, the cork must be out, or the tail of a later answer could be kept
    // waiting in the kernel.
    EXPECT_EQ(Cork(*Connection.load()), 0);
    // Ends the connections before Writes, which their streams refer to, goes out of scope.
    Server.Stop();
    Server.RecordWrites = nullptr;
  }
}

TEST_F(CommandServerTest, UnknownCommand_RunsOnCustomCommandAndSendsNothingItself) {
  std::vector<std::string> Custom;
  Server.OnCustomCommand = [&](TqxTcpCommandServer&, TqxCommandConnection&, TqxTcpCommandParams& AParams) {
    Log.Update([&] { Custom.push_back(AParams.Command() + "|" + AParams.Params()); });
  };
  Server.Start();
  TClient Client(Server.BoundPort());
  Client.Send("FOO bar\r\n");
  // "PONG" as the very first bytes shows that nothing was sent for FOO.
  ExpectPong(Client);
  EXPECT_EQ(Custom, std::vector<std::string>{"FOO|bar"});
}

TEST_F(CommandServerTest, CommandNamesWithABlank_FoundThroughADescendantsParse) {
  // Joins "UID" and the word after it into one command name.
  class TUidParams : public TqxTcpCommandParams {
  public:
    // Lets the base class split first, then moves one more word into the name. "uid fetch 1:2"
    // becomes "UID" and "fetch 1:2", then "UID FETCH" and "1:2". With no second blank, substr
    // takes the whole rest as the word and the parameters become empty. Other commands keep the
    // result of the base class.
    void Parse(const std::string& ALine) override {
      TqxTcpCommandParams::Parse(ALine);
      if (Command() != "UID") return;
      const std::string Rest = Params();
      const size_t Blank = Rest.find(' ');
      SetCommand("UID " + UpperCase(Rest.substr(0, Blank)));
      SetParams(Blank == std::string::npos ? "" : Rest.substr(Blank + 1));
    }
  };
  Server.OnCreateCommandParams = [](TqxTcpCommandServer&, TqxCommandConnection&,
                                    std::unique_ptr<TqxTcpCommandParams>& AParams) {
    // The callback gets an empty pointer and fills it; ownership passes to the server.
    EXPECT_EQ(AParams, nullptr);
    AParams = std::make_unique<TUidParams>();
  };
  AddCommand("UID FETCH", [this](TqxCommandConnection& C, TqxTcpCommandParams& P) {
    // Uses the formatting form of SendResponse. The response event carries the finished text
    // without the line end.
    Server.SendResponse(C, "UID FETCH", "fetched %s of %d", P.Params(), 2);
  });
  Server.Start();
  TClient Client(Server.BoundPort());
  Client.Send("uid fetch 1:2\r\n");
  EXPECT_EQ(Client.Receive(18), "fetched 1:2 of 2\r\n");
  EXPECT_EQ(Events("resp "), std::vector<std::string>{"UID FETCH|fetched 1:2 of 2"});
}

TEST_F(CommandServerTest, CharSet_DecodesRequestsAndEncodesResponses) {
  AddCommand("ECHO", [this](TqxCommandConnection& C, TqxTcpCommandParams& P) { Server.SendResponse(C, "ECHO", P.Params()); });
  Server.SetCharSet("koi8-r");
  Server.Start();
  TClient Client(Server.BoundPort());
  const std::string Raw = "\xF0\xD2\xC9\xD7\xC5\xD4";
  const std::string Native = TqxTranslator::GetString(reinterpret_cast<const uint8_t*>(Raw.data()), Raw.size(), "koi8-r");
  // Guards against a test that proves nothing: if decoding left the bytes as they were, a server
  // that ignores the character set would pass.
  ASSERT_NE(Native, Raw);
  Client.Send("ECHO " + Raw + "\r\n");
  // What the client should get is the decoded text encoded again, line end included, so both
  // directions are checked against the translator.
  const TBytes Encoded = TqxTranslator::GetBytes(Native + "\r\n", "koi8-r");
  EXPECT_EQ(Client.Receive(Encoded.size()), std::string(Encoded.begin(), Encoded.end()));
  EXPECT_EQ(Events("cmd "), std::vector<std::string>{"ECHO|" + Native});
}

// The first case sends 14 bytes for a block of 10, and "ABCD" must neither join the block nor
// become a command. The second adds up to 10 bytes as 6 and 4. In the third, a NUL turns into a
// blank and a lone CR splits lines, which it does not do in command lines.
TEST_F(CommandServerTest, ReadFixedBytes_DeliversExactlyTheAnnouncedBlockThenCommandsAgain) {
  const struct {
    const char* Name;
    int Size;
    std::vector<std::string> Chunks;
    std::string Lines;
  } Cases[] = {
      {"extra bytes in the same read are dropped", 10, {"0123456789ABCD"}, "0123456789"},
      {"block over several reads, with line breaks", 10, {"ab\r\ncd", "\r\nef"}, "ab/cd/ef"},
      {"NUL and a lone CR inside the block", 7, {std::string("a\0b\rc\r\n", 7)}, "a b/c"},
  };
  Server.Start();
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    const size_t Before = Events("data ").size();
    TClient Client(Server.BoundPort());
    Client.Send("LIT " + std::to_string(Case.Size) + "\r\n");
    // Sending the block before this answer could have it framed as command lines.
    ASSERT_EQ(Client.Receive(6), "+ go\r\n");
    SendChunks(Client, Case.Chunks);
    EXPECT_EQ(Client.Receive(9), "OK data\r\n");
    ExpectPong(Client);
    const auto Data = Events("data ");
    // One more entry than before: the block was delivered once, not once per read.
    ASSERT_EQ(Data.size(), Before + 1);
    EXPECT_EQ(Data.back(), "DATA:" + Case.Lines);
  }
}

// Unlike command lines, the single line is neither ended by a bare LF nor trimmed: "abc\n" and
// "def\r\n" arrive as one text with the LF inside, and "  x  " keeps its blanks. An empty line
// still runs the handler.
TEST_F(CommandServerTest, ReadLine_CompleteOnlyAtCrLf_KeepsInnerLineBreaksAndBlanks) {
  const struct {
    const char* Name;
    std::vector<std::string> Chunks;
    std::string Text;
  } Cases[] = {
      {"bare LF waits for more", {"abc\n", "def\r\n"}, "abc\ndef"},
      {"CR and LF in separate reads", {"  x  \r", "\n"}, "  x  "},
      {"empty line", {"\r\n"}, ""},
  };
  Server.Start();
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    const size_t Before = Events("line ").size();
    TClient Client(Server.BoundPort());
    Client.Send("CONT\r\n");
    ASSERT_EQ(Client.Receive(6), "+ go\r\n");
    SendChunks(Client, Case.Chunks);
    EXPECT_EQ(Client.Receive(9), "OK line\r\n");
    ExpectPong(Client);
    const auto Lines = Events("line ");
    ASSERT_EQ(Lines.size(), Before + 1);
    EXPECT_EQ(Lines.back(), Case.Text);
  }
}

TEST_F(CommandServerTest, MaxDataSize_UnitOverTheLimitClosesAndReportsWhenTheUnitEnds) {
  // Three ways to find out that a unit is too large. 150 bytes without a line end fail at once
  // under a limit of 100. The single line is judged when its CR LF comes, the block when its 200
  // bytes have been counted, although both were over the limit earlier.
  const struct {
    const char* Name;
    const char* Enter;  // the command that installs the handler, if any
    std::vector<std::string> Chunks;
  } Cases[] = {
      {"command lines: at once", nullptr, {std::string(150, 'x')}},
      {"single line: at its CR LF", "CONT\r\n", {std::string(150, 'x'), std::string(30, 'y'), "\r\n"}},
      {"block: when its size is counted", "LIT 200\r\n", {std::string(150, 'x'), std::string(50, 'y')}},
  };
  Server.SetMaxDataSize(100);
  Server.Start();
  // Closes and errors are counted over all cases, so each case has to add exactly one of both.
  int Closes = 0;
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TClient Client(Server.BoundPort());
    if (Case.Enter != nullptr) {
      Client.Send(Case.Enter);
      ASSERT_EQ(Client.Receive(6), "+ go\r\n");
    }
    // Waiting for a read per chunk also checks the timing: had the connection closed before the
    // last chunk, the next read would not come and the wait would fail.
    SendChunks(Client, Case.Chunks);
    EXPECT_TRUE(Client.WaitForEnd());
    ++Closes;
    // The connection closes first; the work item reports the error after.
    ASSERT_TRUE(Log.WaitFor(
        [&](TServerLog& L) { return L.Count("close") == Closes && L.FErrors.size() == size_t(Closes); }));
    EXPECT_EQ(Log.FErrors.back().Message, "Data size limit is exceeded");
    EXPECT_EQ(Log.FErrors.back().Code, -350);
    EXPECT_TRUE(Log.FErrors.back().WithConnection);
  }
  // Neither handler may have seen any part of the oversized data.
  EXPECT_TRUE(Events("line ").empty());
  EXPECT_TRUE(Events("data ").empty());

  // At the limit is still fine.
  TClient Client(Server.BoundPort());
  Client.Send("LIT 100\r\n");
  ASSERT_EQ(Client.Receive(6), "+ go\r\n");
  Client.Send(std::string(100, 'z'));
  EXPECT_EQ(Client.Receive(9), "OK data\r\n");
  ExpectPong(Client);
  EXPECT_EQ(Events("data "), std::vector<std::string>{"DATA:" + std::string(100, 'z')});
}

// The generic server has no words for it: a line over MaxLineLength closes
// the connection once the line is known to be too long, whether it ended
// or not, and is reported; the commands before it ran.
TEST_F(CommandServerTest, MaxLineLength_LineOverTheLimitRunsNothingClosesAndReports) {
  // The line in pieces has 62 bytes after the first read and 122 after the second, so it fails at
  // a limit of 100 without ever ending. The whole line is followed by another PING, which must not
  // be answered.
  const struct {
    const char* Name;
    std::vector<std::string> Chunks;
    int Code;  // a single line is one unit: the data size error says it
  } Cases[] = {
      {"a whole line", {"PING\r\nX " + std::string(150, 'x') + "\r\nPING\r\n"}, cLineTooLongErrorCode},
      {"a line without end, in pieces", {"PING\r\nX " + std::string(60, 'x'), std::string(60, 'y')},
       cLineTooLongErrorCode},
      {"a single line for a command", {"CONT\r\n", std::string(150, 'x') + "\r\n"}, cMaxDataSizeErrorCode},
  };
  Server.SetMaxLineLength(100);
  Server.Start();
  int Closes = 0;
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TClient Client(Server.BoundPort());
    SendChunks(Client, Case.Chunks);
    std::string Rest;
    EXPECT_TRUE(Client.WaitForEnd(&Rest));
    // Exactly one answer, given before the long line; a second "PONG" would mean that commands
    // behind it had run.
    EXPECT_TRUE(Rest == "PONG\r\n" || Rest == "+ go\r\n") << Rest;
    ++Closes;
    ASSERT_TRUE(Log.WaitFor(
        [&](TServerLog& L) { return L.Count("close") == Closes && L.FErrors.size() == size_t(Closes); }));
    EXPECT_EQ(Log.FErrors.back().Code, Case.Code);
  }
  EXPECT_TRUE(Events("line ").empty());
  EXPECT_EQ(Events("cmd X").size(), 0u);
  // A line at the limit is a line.
  TClient Client(Server.BoundPort());
  // "X " and 98 more characters make 100, which also shows that the line end does not count
  // towards the limit.
  Client.Send("X " + std::string(98, 'x') + "\r\n");
  ExpectPong(Client);
}

TEST_F(CommandServerTest, MaxDataSize_FastSenderOfAHugeBlock_KeepsTheBufferBounded) {
  std::atomic<int64_t> Largest{0};
  // Takes the place of the fixture's callback, so there are no "read" events in this test and the
  // block is sent in one call.
  Server.OnReadConnection = [&](TqxTcpServer&, TqxUserConnection&, TqxStream& AData) {
    const int64_t Size = AData.Size();
    // Keeps the maximum without a lock. A failed exchange loads the current value into Seen, and
    // the loop ends when the exchange succeeds or another thread has stored something at least as
    // large.
    for (int64_t Seen = Largest.load(); Size > Seen && !Largest.compare_exchange_weak(Seen, Size);) {
    }
  };
  Server.SetMaxDataSize(4096);
  Server.Start();
  // 16 MiB against a limit of 4096 bytes, so buffering the block before judging it would show
  // clearly in Largest.
  constexpr size_t cSize = 16u << 20;
  TClient Client(Server.BoundPort());
  Client.Send("LIT " + std::to_string(cSize) + "\r\n");
  ASSERT_EQ(Client.Receive(6), "+ go\r\n");
  Client.Send(std::string(cSize, 'x'));
  EXPECT_TRUE(Client.WaitForEnd());
  ASSERT_TRUE(Log.WaitFor([](TServerLog& L) { return L.FErrors.size() == 1; }));
  EXPECT_EQ(Log.FErrors[0].Code, -350);
  // One read step's bite at most, never the whole block.
  EXPECT_LE(Largest.load(), TqxTcpServer::cMaxReadPerStep + Server.BatchSize());
}

TEST_F(CommandServerTest, MaxDataSize_HandledByDoMaxDataSizeError_DropsTheBytesAndStaysOpen) {
  Server.SetMaxDataSize(100);
  Server.HandleMaxDataSize = true;
  Server.Start();
  TClient Client(Server.BoundPort());
  // The line end belongs to the dropped data. If it or any of the 150 bytes stayed behind, the log
  // would show a command besides PING.
  SendChunks(Client, {std::string(150, 'x') + "\r\n"});
  ExpectPong(Client);
  EXPECT_EQ(Events("cmd "), std::vector<std::string>{"PING|"});
  EXPECT_TRUE(Log.FErrors.empty());
}

TEST_F(CommandServerTest, BlockCutShortByTheClient_ClosesOnceWithoutRunningIt) {
  Server.Start();
  {
    TClient Client(Server.BoundPort());
    Client.Send("LIT 100000\r\n");
    ASSERT_EQ(Client.Receive(6), "+ go\r\n");
    // 10 of 100000 announced bytes, then the end of the scope closes the client in the middle of
    // the block.
    SendChunks(Client, {std::string(10, 'x')});
  }
  ASSERT_TRUE(Log.WaitFor([](TServerLog& L) { return L.Count("close") == 1; }));
  // A second close event could still come until the server has stopped, so the exact count is
  // taken afterwards.
  Server.Stop();
  EXPECT_EQ(Log.Count("close"), 1);
  EXPECT_TRUE(Events("data ").empty());
  EXPECT_TRUE(Log.FErrors.empty());
}

TEST_F(CommandServerTest, CommandErrors_AnsweredOrReportedAndClosed) {
  std::vector<std::string> CommandErrors;
  Server.CommandError = [&](TqxTcpCommandParams& AParams, const std::exception& E) {
    Log.Update([&] { CommandErrors.push_back(AParams.Command() + "|" + E.what()); });
  };
  AddCommand("ANSWER", [](TqxCommandConnection&, TqxTcpCommandParams&) {
    // The message of this exception type goes to the client as the answer, and the last argument
    // is the command name that appears in the response event.
    throw EqxTcpCommandServerError("A1 NO not now", 0, "ANSWER");
  });
  AddCommand("BYE", [](TqxCommandConnection&, TqxTcpCommandParams&) {
    EqxTcpCommandServerError E("A2 BYE closing", 0, "BYE");
    // The answer is still sent, but the connection ends after it.
    E.SetCloseConnection(true);
    throw E;
  });
  // Any other exception type is not meant for the client: it goes to DoCommandError and the
  // server's error event, and the connection closes without an answer.
  AddCommand("BOOM", [](TqxCommandConnection&, TqxTcpCommandParams&) { throw std::runtime_error("boom"); });

  const struct {
    const char* Name;
    const char* Input;
    std::string Received;  // before the end, or before PONG when it stays open
    bool StaysOpen;
    std::vector<std::string> Responses;
    std::vector<std::string> CommandErrors;
    std::vector<std::string> ServerErrors;
  } Cases[] = {
      {"answered, stays open", "ANSWER\r\n", "A1 NO not now\r\n", true, {"ANSWER|A1 NO not now"}, {}, {}},
      {"answered with CloseConnection: later commands do not run", "BYE\r\nPING\r\n", "A2 BYE closing\r\n", false,
       {"BYE|A2 BYE closing"}, {}, {}},
      {"any other error: DoCommandError, reported, closed", "BOOM\r\nPING\r\n", "", false, {}, {"BOOM|boom"},
       {"boom"}},
  };
  Server.Start();
  int Clients = 0;
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    ++Clients;
    // All three lists go on growing over the cases, so each remembers where its own part begins.
    const size_t ResponsesBefore = Events("resp ").size();
    const size_t CommandErrorsBefore = CommandErrors.size();
    const size_t ServerErrorsBefore = Log.FErrors.size();
    TClient Client(Server.BoundPort());
    Client.Send(Case.Input);
    if (Case.StaysOpen) {
      EXPECT_EQ(Client.Receive(Case.Received.size()), Case.Received);
      ExpectPong(Client);
    } else {
      std::string Rest;
      // Collects what arrives up to the end of the connection. In the closing cases a PING was
      // sent along, so a "PONG" in Rest would mean that it had run.
      EXPECT_TRUE(Client.WaitForEnd(&Rest));
      EXPECT_EQ(Rest, Case.Received);
      // Every earlier client has gone too.
      ASSERT_TRUE(Log.WaitFor([&](TServerLog& L) { return L.Count("close") == Clients; }));
    }
    auto Responses = Events("resp ");
    Responses.erase(Responses.begin(), Responses.begin() + std::ptrdiff_t(ResponsesBefore));
    if (Case.StaysOpen) Responses.pop_back();  // the PONG
    EXPECT_EQ(Responses, Case.Responses);
    EXPECT_EQ(std::vector<std::string>(CommandErrors.begin() + std::ptrdiff_t(CommandErrorsBefore), CommandErrors.end()),
              Case.CommandErrors);
    std::vector<std::string> ServerErrors;
    for (size_t I = ServerErrorsBefore; I < Log.FErrors.size(); ++I) ServerErrors.push_back(Log.FErrors[I].Message);
    EXPECT_EQ(ServerErrors, Case.ServerErrors);
  }
}

TEST_F(CommandServerTest, SendMultipleLines_BatchesByBatchSizeAndStuffsDots) {
  TWriteLog Writes;
  Server.RecordWrites = &Writes;
  Server.SetBatchSize(100);
  // With a batch size of 100, A and the two dotted lines take 12, 4 and 5 bytes, line ends and
  // doubled dots included. C needs 100, so the 21 bytes leave first and C follows alone. D (12
  // bytes) waits in the batch, and E (152 bytes) is too long for batching, so D, E and F leave
  // together. The terminator is a write of its own.
  const std::string A(10, 'a'), C(98, 'c'), D(10, 'd'), E(150, 'e'), F(5, 'f');
  AddCommand("LIST", [&](TqxCommandConnection& Connection, TqxTcpCommandParams&) {
    auto Lines = std::make_unique<TqxStringList>(std::initializer_list<std::string>{A, ".", ".x", C, D, E, F});
    Server.SendMultipleLines(Connection, std::move(Lines), ".");
    // The list now belongs to the server, which needs it after the handler has returned if the
    // socket is slow.
    EXPECT_EQ(Lines, nullptr);
  });
  Server.Start();
  TClient Client(Server.BoundPort());
  Client.Send("LIST\r\n");
  const std::vector<std::string> Expected = {
      A + "\r\n..\r\n..x\r\n",           // the next line would overflow the batch
      C + "\r\n",                        // within 3 of BatchSize: on its own
      D + "\r\n" + E + "\r\n" + F + "\r\n",  // a line beyond BatchSize + 3 ends the batching
      ".\r\n",
  };
  size_t Total = 0;
  for (const auto& Write : Expected) Total += Write.size();
  std::string All;
  for (const auto& Write : Expected) All += Write;
  EXPECT_EQ(Client.Receive(Total), All);
  // Compared after the client has received everything. Data is logged before it is sent, so the
  // log is complete by now.
  EXPECT_EQ(Writes.Writes(), Expected);
}

TEST_F(CommandServerTest, SendMultipleLines_CountAndTerminator_OnSendMultipleLinesOncePerSend) {
  // A Count of 0 selects the overload without a count; it is not passed to the server.
  const struct {
    const char* Name;
    std::vector<std::string> Lines;
    int Count;
    std::string Terminator;
    std::string Expected;
  } Cases[] = {
      {"count limits the lines", {"a", "b", "c"}, 2, "END", "a\r\nb\r\nEND\r\n"},
      {"count beyond the lines sends them all", {"a", "b"}, 5, "END", "a\r\nb\r\nEND\r\n"},
      {"terminator ending with LF is sent as it is", {"a"}, 0, "x OK done\n", "a\r\nx OK done\n"},
      {"no dot-stuffing without the dot terminator", {".a"}, 0, "END", ".a\r\nEND\r\n"},
      {"empty list: the terminator only", {}, 0, ".", ".\r\n"},
  };
  // Does double duty: before the increment it tells the handler which case to run, afterwards it
  // is the number of sends so far and so the number of events to expect.
  int Index = 0;
  AddCommand("SEND", [&](TqxCommandConnection& Connection, TqxTcpCommandParams& P) {
    const auto& Case = Cases[std::stoi(P.Params())];
    auto Lines = std::make_unique<TqxStringList>();
    for (const auto& Line : Case.Lines) Lines->Add(Line);
    if (Case.Count == 0)
      Server.SendMultipleLines(Connection, std::move(Lines), Case.Terminator);
    else
      Server.SendMultipleLines(Connection, std::move(Lines), Case.Count, Case.Terminator);
  });
  Server.Start();
  TClient Client(Server.BoundPort());
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Client.Send("SEND " + std::to_string(Index++) + "\r\n");
    EXPECT_EQ(Client.Receive(Case.Expected.size()), Case.Expected);
    // The socket took it all at once; the event still follows.
    EXPECT_TRUE(WaitCount("multi", Index));
  }
  // Stopping first makes the comparison exact; a surplus event would have been logged by then.
  Server.Stop();
  EXPECT_EQ(int(Events("multi").size()), Index);
}

TEST_F(CommandServerTest, SendMultipleLines_SecondSendBeforeTheEvent_FiresItOnceForBoth) {
  AddCommand("TWICE", [&](TqxCommandConnection& Connection, TqxTcpCommandParams&) {
    // The write notice that fires the event is served by another worker,
    // which could come between the sends; it needs the connection lock, so
    // holding it across both makes the second send come before the event.
    std::lock_guard Guard(Connection.ConnectionLock());
    Server.SendMultipleLines(Connection, std::make_unique<TqxStringList>(std::initializer_list<std::string>{"one"}), "A");
    Server.SendMultipleLines(Connection, std::make_unique<TqxStringList>(std::initializer_list<std::string>{"two"}), "B");
  });
  Server.Start();
  TClient Client(Server.BoundPort());
  Client.Send("TWICE\r\n");
  EXPECT_EQ(Client.Receive(16), "one\r\nA\r\ntwo\r\nB\r\n");
  // Waiting for one event and then stopping gives a second one its chance to appear, so the exact
  // count below means something.
  EXPECT_TRUE(WaitCount("multi", 1));
  Server.Stop();
  EXPECT_EQ(Events("multi").size(), 1u);
}

// A send whose event has fired is complete: the next one gets its own.
TEST_F(CommandServerTest, SendMultipleLines_SecondSendAfterTheEvent_FiresItAgain) {
  AddCommand("TWICE", [&](TqxCommandConnection& Connection, TqxTcpCommandParams&) {
    Server.SendMultipleLines(Connection, std::make_unique<TqxStringList>(std::initializer_list<std::string>{"one"}), "A");
    // The handler blocks until the event for the first send has fired. This works only because
    // another worker serves the write notice.
    EXPECT_TRUE(WaitCount("multi", 1));
    Server.SendMultipleLines(Connection, std::make_unique<TqxStringList>(std::initializer_list<std::string>{"two"}), "B");
  });
  Server.Start();
  TClient Client(Server.BoundPort());
  Client.Send("TWICE\r\n");
  EXPECT_EQ(Client.Receive(16), "one\r\nA\r\ntwo\r\nB\r\n");
  EXPECT_TRUE(WaitCount("multi", 2));
  Server.Stop();
  EXPECT_EQ(Events("multi").size(), 2u);
}

TEST_F(CommandServerTest, SendMultipleLines_LongListingToASlowReader_ArrivesWholeAndEventFollowsAWriteNotice) {
  constexpr int cLines = 200000;
  std::string Expected;
  auto Lines = std::make_shared<std::unique_ptr<TqxStringList>>(std::make_unique<TqxStringList>());
  for (int I = 0; I < cLines; ++I) {
    std::string Line = "* " + std::to_string(I) + " FETCH (FLAGS (\\Seen) UID " + std::to_string(I * 7) + ")";
    // 200 of the lines start with a dot, spread over the listing, so dot-stuffing is checked
    // across many batches. Expected carries the doubled dot, the list itself does not.
    if (I % 1000 == 0) Line = "." + Line;
    Expected += (Line.front() == '.' ? "." : "") + Line + "\r\n";
    (*Lines)->Add(std::move(Line));
  }
  Expected += ".\r\n";
  // The write notice that fires the event may be served by another worker
  // before the command's handler has even returned, so only the notice is
  // checked, not the handler's progress.
  std::atomic<int> WritesAtEvent{-1};
  AddCommand("BIG", [&](TqxCommandConnection& Connection, TqxTcpCommandParams&) {
    // Gives the list away, so this command can be run once.
    Server.SendMultipleLines(Connection, std::move(*Lines), ".");
  });
  // Replaces the fixture's handler, so it has to add the "multi" entry itself. Count and entry are
  // taken in one Update, which keeps the recorded number tied to the moment of the event.
  Server.OnSendMultipleLines = [&](TqxTcpCommandServer&, TqxCommandConnection&) {
    Log.Update([&] {
      WritesAtEvent = Log.Count("write");
      Log.FEvents.push_back("multi");
    });
  };
  Server.Start();

  TClient Client(Server.BoundPort(), 16 * 1024);
  Client.Send("BIG\r\n");
  const std::string Got = Client.Receive(Expected.size(), 4096);
  // The sizes must match before mismatch runs, since it walks Expected for the length of Got. The
  // comparison below prints a position instead of two texts of several megabytes.
  ASSERT_EQ(Got.size(), Expected.size());
  EXPECT_TRUE(Got == Expected) << "first difference at "
                               << std::mismatch(Got.begin(), Got.end(), Expected.begin()).first - Got.begin();
  EXPECT_TRUE(WaitCount("multi", 1));
  Server.Stop();
  EXPECT_EQ(Events("multi").size(), 1u);
  // At least one write notice came first, so the event was not raised straight from the send.
  EXPECT_GE(WritesAtEvent.load(), 1);
}

TEST_F(CommandServerTest, ClientResetsDuringALongListing_ClosedOnceAndServerKeepsServing) {
  AddCommand("BIG", [&](TqxCommandConnection& Connection, TqxTcpCommandParams&) {
    // Some 5 MB, of which the client takes 100000 bytes before it resets, so most of the listing
    // is still to go when the connection breaks.
    auto Lines = std::make_unique<TqxStringList>();
    for (int I = 0; I < 100000; ++I) Lines->Add("line " + std::to_string(I) + std::string(40, '-'));
    Server.SendMultipleLines(Connection, std::move(Lines), ".");
  });
  Server.Start();
  {
    TClient Client(Server.BoundPort(), 16 * 1024);
    Client.Send("BIG\r\n");
    EXPECT_EQ(Client.Receive(100000).size(), 100000u);
    Client.Reset();
  }
  ASSERT_TRUE(Log.WaitFor([](TServerLog& L) { return L.Count("close") == 1; }));
  TClient Next(Server.BoundPort());
  ExpectPong(Next);
}

TEST_F(CommandServerTest, StartTls_SwitchesTheStreamAtTheNextRead_AnswerStillInClear) {
  Server.FakeTls = true;
  Server.SetUseTLS(stExplicitAllow);
  AddCommand("STARTTLS", [this](TqxCommandConnection& C, TqxTcpCommandParams&) {
    // Registers the wish for TLS and leaves the stream alone, so IsTls is still false on the next
    // line and the answer leaves in clear text.
    Server.StartTls(C);
    Server.SendResponse(C, "STARTTLS", Server.IsTls(C) ? "already" : "OK begin");
  });
  AddCommand("ISTLS", [this](TqxCommandConnection& C, TqxTcpCommandParams&) {
    Server.SendResponse(C, "ISTLS", Server.IsTls(C) ? "yes" : "no");
  });
  Server.Start();
  TClient Client(Server.BoundPort());
  Client.Send("ISTLS\r\n");
  EXPECT_EQ(Client.Receive(4), "no\r\n");
  Client.Send("STARTTLS\r\n");
  EXPECT_EQ(Client.Receive(10), "OK begin\r\n");
  // Still no handshake after the answer has arrived: the switch waits for the next read.
  EXPECT_EQ(Server.Handshakes.load(), 0);
  // The fake stream carries plain bytes, so the client can go on as before while the server sees a
  // TLS stream.
  Client.Send("ISTLS\r\n");
  EXPECT_EQ(Client.Receive(5), "yes\r\n");
  EXPECT_EQ(Server.Handshakes.load(), 1);
  Server.Stop();
  // The upgrade is part of the same connection and raises no second accept event.
  EXPECT_EQ(Log.Count("accept"), 1);
  EXPECT_TRUE(Log.FErrors.empty());
}

// Here FakeTls stays off, so the stream comes from the base class and has to reject "hello" as the
// start of a handshake.
TEST_F(CommandServerTest, StartTlsThenClearText_NextReadReportsAndCloses) {
  Server.SetUseTLS(stExplicitAllow);
  AddCommand("STARTTLS", [this](TqxCommandConnection& C, TqxTcpCommandParams&) {
    Server.StartTls(C);
    EXPECT_TRUE(C.TlsRequested());
    Server.SendResponse(C, "STARTTLS", "OK begin");
  });
  Server.Start();
  TClient Client(Server.BoundPort());
  Client.Send("STARTTLS\r\n");
  EXPECT_EQ(Client.Receive(10), "OK begin\r\n");
  Client.Send("hello");
  EXPECT_TRUE(Client.WaitForEnd());
  ASSERT_TRUE(Log.WaitFor([](TServerLog& L) { return L.Count("close") == 1; }));
  ASSERT_EQ(Log.FErrors.size(), 1u);
  // No certificate is needed to see that this is no TLS record.
  EXPECT_NE(Log.FErrors[0].Message.find("wrong version number"), std::string::npos) << Log.FErrors[0].Message;
  EXPECT_TRUE(Log.FErrors[0].WithConnection);
}

TEST_F(CommandServerTest, SendResponseLater_InputWaitsForTheAnswerThenRunsInOrder) {
  const struct {
    const char* Name;
    std::vector<std::string> Chunks;  // the first alone, the rest once it ran
    std::string Answers;
  } Cases[] = {
      {"pipelined behind it", {"LATER 40\r\nPING\r\nPING\r\n"}, "LATER 40 done\r\nPONG\r\nPONG\r\n"},
      {"sent while it waits", {"LATER 40\r\n", "PING\r\n", "PING\r\n"}, "LATER 40 done\r\nPONG\r\nPONG\r\n"},
      {"one hold after another", {"LATER 30\r\nLATER 20\r\nPING\r\n"}, "LATER 30 done\r\nLATER 20 done\r\nPONG\r\n"},
      {"a continuation behind it", {"LATER 30\r\nCONT\r\n", "some line\r\n"}, "LATER 30 done\r\n+ go\r\nOK line\r\n"},
  };
  Server.Start();
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    // Lets the waits below count from zero in each case; with old entries left in, "cmd LATER"
    // would be found at once.
    Log.Update([&] { Log.FEvents.clear(); });
    TClient Client(Server.BoundPort());
    Client.Send(Case.Chunks[0]);
    ASSERT_TRUE(WaitCount("cmd LATER", 1));
    for (size_t I = 1; I < Case.Chunks.size(); ++I) {
      // This line must meet the single-line handler, which CONT installs before it answers. CONT
      // runs only when the hold is over, so its response event is the sign to send.
      if (Case.Chunks[I] == "some line\r\n") {
        ASSERT_TRUE(WaitCount("resp CONT", 1));
      }
      Client.Send(Case.Chunks[I]);
    }
    EXPECT_EQ(Client.Receive(Case.Answers.size()), Case.Answers);
    // Nothing behind a hold ran before its answer had gone.
    const auto Events = Log.Snapshot();
    // Everything before the first LATER answer in the log happened during the hold. Other events,
    // such as reads, are allowed there; commands from behind the hold are not.
    const auto FirstAnswer = std::find_if(Events.begin(), Events.end(),
                                          [](const std::string& E) { return E.starts_with("resp LATER"); });
    ASSERT_NE(FirstAnswer, Events.end());
    for (auto It = Events.begin(); It != FirstAnswer; ++It) {
      EXPECT_FALSE(It->starts_with("cmd PING") || It->starts_with("cmd CONT") || It->starts_with("line")) << *It;
    }
  }
  EXPECT_TRUE(Log.FErrors.empty());
}

TEST_F(CommandServerTest, SendResponseLater_HoldsNoWorker_OthersGoOnAndStopIsPrompt) {
  // Two workers against four pending answers: if a hold kept its worker, nobody would be left to
  // answer the client below.
  Server.SetMaxThreadCount(2);
  Server.Start();
  // More waiting answers than workers, each ten minutes away.
  std::vector<std::unique_ptr<TClient>> Waiting;
  for (int I = 0; I < 4; ++I) {
    Waiting.push_back(std::make_unique<TClient>(Server.BoundPort()));
    Waiting.back()->Send("LATER 600000\r\nPING\r\n");
  }
  ASSERT_TRUE(WaitCount("cmd LATER", 4));
  TClient Other(Server.BoundPort());
  ExpectPong(Other);
  // A client that leaves while it waits is closed; its answer never goes.
  Waiting[0].reset();
  ASSERT_TRUE(WaitCount("close", 1));

  // Runs on a thread of its own so that its duration can be checked against cPatience. The future
  // of std::async waits for Stop when it is destroyed, so the thread cannot outlast the test.
  auto Stop = std::async(std::launch::async, [this] { Server.Stop(); });
  ASSERT_EQ(Stop.wait_for(cPatience), std::future_status::ready);
  // From 1, since the first client is gone already. The others must see their connection end
  // without a single byte.
  for (size_t I = 1; I < Waiting.size(); ++I) {
    std::string Rest;
    EXPECT_TRUE(Waiting[I]->WaitForEnd(&Rest));
    EXPECT_EQ(Rest, "");
  }
  EXPECT_EQ(Events("resp LATER"), std::vector<std::string>{});
  // The one PING is that of the extra client; the four sent behind the holds never ran.
  EXPECT_EQ(Events("cmd PING").size(), 1u);
  EXPECT_TRUE(Log.FErrors.empty());
}

TEST_F(CommandServerTest, SendResponseLater_WhatComesMeanwhileStaysInTheSocket) {
  Server.Start();
  TClient Client(Server.BoundPort());
  Client.Send("LATER 600000\r\n");
  ASSERT_TRUE(WaitCount("cmd LATER", 1));
  std::shared_ptr<TqxUserConnection> Connection;
  // Keeps the server's side of the connection at hand, so its socket can be asked directly how
  // much lies unread.
  Log.Update([&] { Connection = Log.FAccepted.at(0); });
  const size_t Reads = Events("read").size();
  // A flood of commands: none is read, so a held client cannot make the
  // server buffer anything for it.
  std::string Flood;
  while (Flood.size() < 64 * 1024) Flood += "PING\r\n";
  Client.Send(Flood);
  const int Handle = Connection->Socket().Handle();
  const auto Deadline = std::chrono::steady_clock::now() + cPatience;
  int Unread = 0;
  // FIONREAD gives the bytes waiting in the server's receive buffer. The loop ends when the whole
  // flood has arrived, 10923 commands or 65538 bytes, or when time is up, which the assertion
  // below then reports.
  while ((::ioctl(Handle, FIONREAD, &Unread) != 0 || size_t(Unread) < Flood.size()) &&
         std::chrono::steady_clock::now() < Deadline)
    std::this_thread::yield();
  ASSERT_EQ(size_t(Unread), Flood.size());
  // The flood was ready before this client's command: the network thread
  // has handed its read notice on, if it gave one, by the time this is
  // answered.
  TClient Other(Server.BoundPort());
  ExpectPong(Other);
  EXPECT_EQ(::ioctl(Handle, FIONREAD, &Unread), 0);
  EXPECT_EQ(size_t(Unread), Flood.size());
  // The additional read is the other client's PING, and so is the one command counted below; the
  // held connection contributed neither.
  EXPECT_EQ(Events("read").size(), Reads + 1);
  EXPECT_EQ(Events("cmd PING").size(), 1u);
}
