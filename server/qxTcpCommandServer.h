#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/qxStream.h"
#include "common/qxStringList.h"
#include "server/qxTcpServerTls.h"

namespace qx {

class TqxTcpCommandServer;
class TqxCommandConnection;
class TqxTcpCommandInfo;
struct TqxProcessLineContext;
struct TqxProcessMultiLineContext;

inline constexpr int cMaxDataSizeErrorCode = -350;
inline constexpr char cMaxDataSizeError[] = "Data size limit is exceeded";
inline constexpr int cLineTooLongErrorCode = -351;
inline constexpr char cLineTooLong[] = "Command line too long";

// Raised by a command handler to answer its command: the server sends the
// message as the response line (with Command as the response's command) and
// keeps the connection open unless CloseConnection is set.
class EqxTcpCommandServerError : public EqxTcpServerError {
public:
  explicit EqxTcpCommandServerError(const std::string& AMessage, int AErrorCode = 0, std::string ACommand = {},
                                    bool ACloseConnection = false)
      : EqxTcpServerError(AMessage, AErrorCode), FCommand(std::move(ACommand)), FCloseConnection(ACloseConnection) {}

  const std::string& Command() const noexcept { return FCommand; }
  void SetCommand(std::string AValue) { FCommand = std::move(AValue); }
  bool CloseConnection() const noexcept { return FCloseConnection; }
  void SetCloseConnection(bool AValue) noexcept { FCloseConnection = AValue; }

private:
  std::string FCommand;
  bool FCloseConnection;
};

// A data handler held more than MaxDataSize bytes before its unit was
// complete.
class EqxMaxDataSizeError : public EqxTcpCommandServerError {
public:
  EqxMaxDataSizeError() : EqxTcpCommandServerError(cMaxDataSizeError, cMaxDataSizeErrorCode) {}
};

// One received command: a command line, a continuation line or a data
// block. Made per command by the server's CreateCommandParams and freed
// after the command ran; descendants derive their own (OnCreateCommandParams
// or an override of DoCreateCommandParams) and override Parse.
class TqxTcpCommandParams {
public:
  virtual ~TqxTcpCommandParams() = default;

  // From a trimmed, non-empty command line: the word before the first blank,
  // upper-cased, is the command; everything after that blank, unchanged, the
  // parameters.
  virtual void Parse(const std::string& ALine);
  // From a continuation line: the command is the entry's name, the
  // parameters the line.
  virtual void AssignLine(const TqxProcessLineContext& AContext);
  // From a data block: the command is the entry's name; DataLines refers to
  // the block's lines.
  virtual void AssignData(const TqxProcessMultiLineContext& AContext);

  const std::string& Command() const noexcept { return FCommand; }
  void SetCommand(std::string AValue) { FCommand = std::move(AValue); }
  const std::string& Params() const noexcept { return FParams; }
  void SetParams(std::string AValue) { FParams = std::move(AValue); }
  const std::string& CommandLine() const noexcept { return FCommandLine; }
  void SetCommandLine(std::string AValue) { FCommandLine = std::move(AValue); }
  // The literals the command carried, in the order they came; the
  // parameters hold each one's announcement ("{n}") where it stood.
  const std::vector<std::string>& Literals() const noexcept { return FLiterals; }
  void SetLiterals(std::vector<std::string> AValue) noexcept { FLiterals = std::move(AValue); }
  // The lines of a received data block; not owned (the block's context
  // holds them while the command runs). None otherwise.
  const TqxStringList* DataLines() const noexcept { return FDataLines; }
  void SetDataLines(const TqxStringList* AValue) noexcept { FDataLines = AValue; }

private:
  std::string FCommand;
  std::string FParams;
  std::string FCommandLine;
  std::vector<std::string> FLiterals;
  const TqxStringList* FDataLines = nullptr;
};

// What a line of a command announces at its end: Size raw bytes that
// continue the command, after which its framing goes on. A synchronising
// literal waits for the server's word; a non-synchronising one follows at
// once.
struct TqxLiteralAnnouncement {
  int64_t Size = 0;
  bool Synchronizing = true;
};

// One command the server can run. Entries of the command table belong to
// the table; a continuation entry belongs to the data handler it was handed
// to (ReadLine, ReadFixedBytes). Execute runs on a worker under the
// connection's command lock, for many connections at once.
class TqxTcpCommandInfo {
public:
  explicit TqxTcpCommandInfo(std::string AName) : FName(std::move(AName)) {}
  virtual ~TqxTcpCommandInfo() = default;
  TqxTcpCommandInfo(const TqxTcpCommandInfo&) = delete;
  TqxTcpCommandInfo& operator=(const TqxTcpCommandInfo&) = delete;

  virtual void Execute(TqxCommandConnection& AConnection, TqxTcpCommandParams& AParams) = 0;

  const std::string& Name() const noexcept { return FName; }
  void SetName(std::string AValue) { FName = std::move(AValue); }
  // Not owned.
  TqxTcpCommandServer* Server() const noexcept { return FServer; }
  void SetServer(TqxTcpCommandServer* AServer) noexcept { FServer = AServer; }

private:
  std::string FName;
  TqxTcpCommandServer* FServer = nullptr;
};

// Runs a command that is not in the table: the server's DoCustomCommand.
class TqxTcpCustomCommandInfo : public TqxTcpCommandInfo {
public:
  using TqxTcpCommandInfo::TqxTcpCommandInfo;
  void Execute(TqxCommandConnection& AConnection, TqxTcpCommandParams& AParams) override;
};

// The command table: owns its entries, in registration order. Filled before
// the server starts; read by workers afterwards without a lock.
class TqxTcpCommandList {
public:
  explicit TqxTcpCommandList(TqxTcpCommandServer& AServer) : FServer(AServer) {}

  // Appends AInfo (duplicates are not checked) and sets its server.
  TqxTcpCommandInfo& Add(std::unique_ptr<TqxTcpCommandInfo> AInfo);
  // The first entry whose name equals AName exactly (case-sensitive; names
  // may contain blanks, "UID FETCH"), none otherwise.
  TqxTcpCommandInfo* Find(std::string_view AName) const;

  int Count() const noexcept { return int(FItems.size()); }
  TqxTcpCommandInfo& operator[](int AIndex) const { return *FItems[size_t(AIndex)]; }

private:
  TqxTcpCommandServer& FServer;
  std::vector<std::unique_ptr<TqxTcpCommandInfo>> FItems;
};

// What one processing step of a data handler produced.
struct TqxProcessDataContext {
  virtual ~TqxProcessDataContext() = default;
  bool Complete = false;
};

// Command lines: complete when they hold a command or a question (or the
// unit outgrew MaxDataSize), with the commands in the order received.
struct TqxProcessCommandContext : TqxProcessDataContext {
  std::vector<std::unique_ptr<TqxTcpCommandParams>> Commands;
  // After the commands: the command so far that announced a synchronising
  // literal of LiteralSize bytes, to be accepted or refused once they ran.
  // The handler frames nothing more until then.
  std::unique_ptr<TqxTcpCommandParams> LiteralCommand;
  int64_t LiteralSize = 0;
  bool LiteralOverLimit = false;
  // Command lines over the line limit, dropped: each is answered before
  // the command at index Before runs (after all of them at the end). Tag:
  // the line's first word, as far as it came.
  struct TqxTooLongLine {
    size_t Before = 0;
    std::string Tag;
  };
  std::vector<TqxTooLongLine> TooLong;
  // The connection's TLS epoch when the lines were read (see
  // TqxCommandConnection::TlsEpoch).
  uint64_t TlsEpoch = 0;
};

// A continuation unit and the entry that runs it. The entry is shared with
// the handler, so that a command which switches the handler while it runs
// does not free the entry under its own feet.
struct TqxProcessSingleCommandContext : TqxProcessDataContext {
  std::shared_ptr<TqxTcpCommandInfo> Info;
};

// One line; line breaks before its final CR LF are part of Text.
struct TqxProcessLineContext : TqxProcessSingleCommandContext {
  std::string Text;
};

// A block of an announced size, split into lines.
struct TqxProcessMultiLineContext : TqxProcessSingleCommandContext {
  std::unique_ptr<TqxStringList> Lines;  // owned; absent when the block overflowed MaxDataSize
};

// Frames the received bytes of one connection. A connection owns one at a
// time; the server runs Process under the connection lock and Deliver
// outside it.
class TqxProcessDataHandler {
public:
  explicit TqxProcessDataHandler(TqxTcpCommandServer& AServer) : FServer(AServer) {}
  virtual ~TqxProcessDataHandler() = default;
  TqxProcessDataHandler(const TqxProcessDataHandler&) = delete;
  TqxProcessDataHandler& operator=(const TqxProcessDataHandler&) = delete;

  // Frames the buffer. Sets AKeep to the bytes to keep for the next read:
  // 0 or less empties the buffer, fewer than it holds keeps that many from
  // its end, more keeps it whole. Under the connection lock.
  virtual std::unique_ptr<TqxProcessDataContext> Process(TqxCommandConnection& AConnection, int64_t AMaxDataSize,
                                                         int64_t& AKeep) = 0;
  // Runs what a complete context holds. Outside the connection lock.
  virtual void Deliver(TqxCommandConnection& AConnection, TqxProcessDataContext& AContext) = 0;

  // Received bytes not yet framed. Under the connection lock.
  TqxMemoryStream& Buffer() noexcept { return FBuffer; }
  // Forgets the bytes not yet framed and how far they were scanned: the
  // input starts afresh (the switch to TLS). Under the connection lock.
  virtual void ResetFraming() { FBuffer.Clear(); }
  // Whether the kept bytes are the start of a line that has not ended yet,
  // for the server's LineTimeOut. None here. Under the connection lock.
  virtual bool HoldsPartialLine() { return false; }
  // Set when the unit being received outgrew MaxDataSize; the dispatch of
  // the completed unit clears it and raises EqxMaxDataSizeError. Any thread.
  bool DataSizeExceeded() const noexcept { return FDataSizeExceeded.load(); }
  void SetDataSizeExceeded(bool AValue) noexcept { FDataSizeExceeded.store(AValue); }

protected:
  TqxTcpCommandServer& FServer;

private:
  TqxMemoryStream FBuffer;
  std::atomic<bool> FDataSizeExceeded{false};
};

// Command lines, the normal state: CR LF and LF end a line; a lone CR is a
// byte of its line. A
// line that announces a literal (the server's DoGetLineLiteral) goes on
// after the literal's bytes, which are carried beside the text and never
// framed as lines; the command ends at the line end after its last
// literal. MaxDataSize bounds one command, text and literals together.
class TqxProcessCommandHandler : public TqxProcessDataHandler {
public:
  using TqxProcessDataHandler::TqxProcessDataHandler;
  std::unique_ptr<TqxProcessDataContext> Process(TqxCommandConnection& AConnection, int64_t AMaxDataSize,
                                                 int64_t& AKeep) override;
  void Deliver(TqxCommandConnection& AConnection, TqxProcessDataContext& AContext) override;

  // The answer to the synchronising literal the last context asked about:
  // accepted, its bytes are read next; refused, the command is dropped, and
  // when bytes of the literal had arrived already (a client that did not
  // wait) the whole literal and the rest of its line go with it. Under the
  // connection lock.
  void ResolveLiteral(bool AAccept);
  void ResetFraming() override;
  // A line has started (or is being dropped) and its end has not come;
  // literals and the wait for a literal's answer are not lines.
  bool HoldsPartialLine() override;

private:
  enum class TqxFrameState : uint8_t { fsLine, fsLiteral, fsAwaitAnswer, fsDiscardLiteral, fsDiscardLine };

  void DropCommand();
  // The command's text outgrew the line limit: noted in AContext, and its
  // line dropped.
  void RefuseLongLine(TqxProcessCommandContext& AContext, std::string_view ALine);
  // After a dropped line: a literal it announced without waiting for an
  // answer is dropped too.
  void DiscardAnnouncedLiteral(TqxCommandConnection& AConnection, std::string_view ALine);

  TqxFrameState FState = TqxFrameState::fsLine;
  // Bytes at the front of the buffer known to hold no CR or LF: a long
  // line arriving in pieces is scanned once, not once per piece.
  int64_t FClean = 0;
  // The command being framed: its text so far, its literals, the bytes it
  // holds (text and literals, for MaxDataSize), and the bytes of the
  // current literal still to take or drop.
  std::string FText;
  std::vector<std::string> FLiterals;
  int64_t FHeld = 0;
  int64_t FRemaining = 0;
  // Bytes of the command's lines so far, literals not counted (RFC 7162
  // section 4 counts a command line so).
  int64_t FLineBytes = 0;
};

// One unit for one entry, which the handler owns (shared with the contexts
// it makes).
class TqxProcessSingleCommandHandler : public TqxProcessDataHandler {
public:
  TqxProcessSingleCommandHandler(TqxTcpCommandServer& AServer, std::unique_ptr<TqxTcpCommandInfo> AInfo)
      : TqxProcessDataHandler(AServer), FInfo(std::move(AInfo)) {}

  TqxTcpCommandInfo& Info() const noexcept { return *FInfo; }

protected:
  std::shared_ptr<TqxTcpCommandInfo> FInfo;
};

// One line, complete only when the buffer ends with CR LF.
class TqxProcessLineHandler : public TqxProcessSingleCommandHandler {
public:
  using TqxProcessSingleCommandHandler::TqxProcessSingleCommandHandler;
  bool HoldsPartialLine() override;
  std::unique_ptr<TqxProcessDataContext> Process(TqxCommandConnection& AConnection, int64_t AMaxDataSize,
                                                 int64_t& AKeep) override;
  void Deliver(TqxCommandConnection& AConnection, TqxProcessDataContext& AContext) override;
};

// A block of Size bytes; bytes beyond it in the same read are dropped.
class TqxProcessFixedBytesHandler : public TqxProcessSingleCommandHandler {
public:
  TqxProcessFixedBytesHandler(TqxTcpCommandServer& AServer, std::unique_ptr<TqxTcpCommandInfo> AInfo, int64_t ASize)
      : TqxProcessSingleCommandHandler(AServer, std::move(AInfo)), FSize(ASize) {}

  std::unique_ptr<TqxProcessDataContext> Process(TqxCommandConnection& AConnection, int64_t AMaxDataSize,
                                                 int64_t& AKeep) override;
  void Deliver(TqxCommandConnection& AConnection, TqxProcessDataContext& AContext) override;

  int64_t Size() const noexcept { return FSize; }
  // Bytes counted towards the block so far. Under the connection lock.
  int64_t Received() const noexcept { return FReceived; }

private:
  int64_t FSize;
  int64_t FReceived = 0;
};

// The rest of a command that stopped producing because the client had not
// taken its output (the server's OutputCeiling). The server runs Resume
// with Params under the command lock once the client has read enough; it
// may stop again the same way. Owned by the connection until then.
struct TqxCommandContinuation {
  std::unique_ptr<TqxTcpCommandParams> Params;
  std::function<void(TqxCommandConnection& AConnection, TqxTcpCommandParams& AParams)> Resume;
};

// A connection of the command server. Its data handler frames its input;
// its command lock runs one command at a time; a multi-line send in
// progress keeps its lines here.
class TqxCommandConnection : public TqxUserConnectionTls {
public:
  // Held while a command of this connection runs. Recursive, so that a
  // command may run another command of its own connection through
  // ExecuteCommand. Taken before the connection lock, never while holding
  // it.
  std::recursive_mutex& CommandLock() noexcept { return FCommandLock; }

  // The current data handler. Under the connection lock.
  TqxProcessDataHandler* DataHandler() const noexcept { return FDataHandler.get(); }
  // The state of a multi-line send. Under the connection lock.
  const TqxStringList* PendingLines() const noexcept { return FPendingLines.get(); }
  bool LinesSent() const noexcept { return FLinesSent; }
  int LineIndex() const noexcept { return FLineIndex; }
  int LineLimit() const noexcept { return FLineLimit; }
  const std::string& Terminator() const noexcept { return FTerminator; }
  // Counts the switches to TLS. Lines read before a switch were sent in
  // clear and are not run after it.
  uint64_t TlsEpoch() const noexcept { return FTlsEpoch.load(); }
  // From SendResponseLater until its answer has gone: the connection reads,
  // frames and runs none of its further input meanwhile. Any thread.
  bool InputHeld() const noexcept { return FInputHeld.load(); }

private:
  friend class TqxTcpCommandServer;

  // A unit that was framed and waits for its turn to run.
  struct TqxQueuedUnit {
    std::shared_ptr<TqxProcessDataHandler> Handler;
    std::unique_ptr<TqxProcessDataContext> Context;
  };

  std::recursive_mutex FCommandLock;
  std::unique_ptr<TqxStringList> FPendingLines;  // guarded by the connection lock
  bool FLinesSent = false;                       // guarded by the connection lock
  int FLineIndex = 0;                            // guarded by the connection lock
  std::string FTerminator;                       // guarded by the connection lock
  int FLineLimit = 0;                            // guarded by the connection lock
  // Shared with the dispatch that uses it: a command that installs another
  // handler while it runs must not free the one it was called from.
  std::shared_ptr<TqxProcessDataHandler> FDataHandler;  // guarded by the connection lock

  std::atomic<uint64_t> FTlsEpoch{0};

  // One worker at a time serves the connection's units, and only while it
  // has one to run (TqxTcpCommandServer::ServeConnection).
  bool FServing = false;  // guarded by the connection lock
  // Set when input came while units were waiting or running: it stays in
  // the socket, with the read notice off, until they are done. Set under
  // the connection lock, read anywhere.
  std::atomic<bool> FReadWanted{false};
  // The rest of a command that stopped at the output ceiling.
  std::unique_ptr<TqxCommandContinuation> FContinuation;  // guarded by the connection lock

  // Set and cleared under the connection lock, read anywhere.
  std::atomic<bool> FInputHeld{false};
  // In the order they were framed; the first ones may belong to a command
  // that held the input or stopped at the output ceiling.
  std::deque<TqxQueuedUnit> FUnits;  // guarded by the connection lock
};

// A line-oriented protocol server: frames each connection's bytes into
// commands, looks them up in its command table and runs them one at a time
// per connection; sends single responses and long listings in batches.
//
// Threads: events and Do... operations fire on workers, for many
// connections at once. The operations for descendants (SendResponse,
// SendMultipleLines, SetCommandHandler, ReadLine, ReadFixedBytes) are called
// from command handlers on workers; each takes the connection lock briefly.
// Configure the properties while the server is stopped unless one says
// otherwise.
//
// Memory: with MaxDataSize at or below 0 nothing here bounds what one
// connection may make the server hold: a line without a line end or a
// block of an announced size grows its buffer for as long as the peer sends
// (the session timeout closes only idle peers). Servers facing the open
// network set MaxDataSize.
class TqxTcpCommandServer : public TqxTcpServerTls {
public:
  using TqxTcpCommandEvent =
      std::function<void(TqxTcpCommandServer& Sender, TqxCommandConnection& AConnection, TqxTcpCommandParams& AParams)>;
  using TqxTcpResponseEvent = std::function<void(TqxTcpCommandServer& Sender, TqxCommandConnection& AConnection,
                                                 const std::string& ACommand, const std::string& AResponse)>;
  // AParams is preset to none; a parameter object given becomes the
  // server's.
  using TqxCreateCommandParamsEvent = std::function<void(
      TqxTcpCommandServer& Sender, TqxCommandConnection& AConnection, std::unique_ptr<TqxTcpCommandParams>& AParams)>;
  using TqxTcpCommandConnectionEvent =
      std::function<void(TqxTcpCommandServer& Sender, TqxCommandConnection& AConnection)>;

  TqxTcpCommandServer();
  ~TqxTcpCommandServer() override;

  // The command table. Filled by RegisterCommands on first use (here or
  // when the first command arrives), since the constructor cannot reach a
  // descendant's override. Entries may be added before Start.
  TqxTcpCommandList& CommandList();

  // Bytes a data handler may hold before its unit is complete; 0 or less:
  // no limit. Any thread.
  int64_t MaxDataSize() const noexcept { return FMaxDataSize.load(); }
  void SetMaxDataSize(int64_t AValue) noexcept { FMaxDataSize.store(AValue); }
  // Bytes of one command's lines (its literals not counted) and of a line
  // read by ReadLine; a longer one is dropped and answered through
  // DoLineTooLong. 0 or less: no limit but MaxDataSize. Any thread.
  int64_t MaxLineLength() const noexcept { return FMaxLineLength.load(); }
  void SetMaxLineLength(int64_t AValue) noexcept { FMaxLineLength.store(AValue); }
  // Character set of received and sent text; empty: bytes are characters.
  const std::string& CharSet() const noexcept { return FCharSet; }
  void SetCharSet(std::string AValue) { FCharSet = std::move(AValue); }

  // Fires OnSendResponse, then writes AResponse and CR LF, encoded, to the
  // connection; what the socket does not take waits for the next write
  // notice.
  void SendResponse(TqxCommandConnection& AConnection, const std::string& ACommand, const std::string& AResponse);
  // The same with the response formatted first, printf-style; std::string
  // arguments go in as their text.
  template <class... TArgs>
    requires(sizeof...(TArgs) > 0)
  void SendResponse(TqxCommandConnection& AConnection, const std::string& ACommand, const char* AFormat,
                    const TArgs&... AArgs) {
    SendResponse(AConnection, ACommand, FormatText(AFormat, FormatArg(AArgs)...));
  }
  // SendResponse, after which the connection closes once the last byte has
  // been sent.
  void SendResponseAndClose(TqxCommandConnection& AConnection, const std::string& ACommand,
                            const std::string& AResponse);
  // SendResponse once AMilliseconds have passed (OnSendResponse fires
  // then), from a worker that the network thread's timer wakes; the calling
  // worker is free at once and no thread waits meanwhile. Until the answer
  // has gone the connection reads, frames and runs none of its further
  // input: what the client sends waits in the socket, units already framed
  // wait in order, and all of it is served after the answer. A close or
  // Stop meanwhile drops the answer; Stop does not wait for it. From a
  // command handler.
  void SendResponseLater(TqxCommandConnection& AConnection, const std::string& ACommand, const std::string& AResponse,
                         uint32_t AMilliseconds);
  // Sends the first ACount lines of ALines (all when ACount is 0 or beyond
  // them), then ATerminator (CR LF is added unless it ends with LF), in
  // batches of about BatchSize bytes as the socket takes them. With the
  // terminator "." a line starting with "." goes out with one more ".".
  // The connection takes ALines when the call succeeds; when it raises,
  // ALines comes back to the caller (unless its last batch had already
  // gone). A send still in progress is replaced. OnSendMultipleLines fires
  // at the first write notice after the last batch was handed over.
  void SendMultipleLines(TqxCommandConnection& AConnection, std::unique_ptr<TqxStringList>&& ALines,
                         const std::string& ATerminator);
  void SendMultipleLines(TqxCommandConnection& AConnection, std::unique_ptr<TqxStringList>&& ALines, int ACount,
                         const std::string& ATerminator);

  // The connection's next input is framed as command lines.
  void SetCommandHandler(TqxCommandConnection& AConnection);
  // The next input is one line (complete at CR LF), run by AInfo, which the
  // new handler owns.
  void ReadLine(TqxCommandConnection& AConnection, std::unique_ptr<TqxTcpCommandInfo> AInfo);
  // The next ASize bytes are one block, run by AInfo, which the new handler
  // owns.
  void ReadFixedBytes(TqxCommandConnection& AConnection, std::unique_ptr<TqxTcpCommandInfo> AInfo, int64_t ASize);
  // Each switch replaces the handler under the connection lock; bytes still
  // waiting in the previous handler are dropped.

  // Runs AInfo under the connection's command lock after OnReceiveCommand.
  // An EqxTcpCommandServerError is answered with its message and absorbed;
  // any other error goes to DoCommandError and is raised again.
  void ExecuteCommand(TqxCommandConnection& AConnection, TqxTcpCommandInfo& AInfo, TqxTcpCommandParams& AParams);

  // True while more than OutputCeiling bytes wait for the client to read
  // them: a command that produces a long answer stops then and leaves the
  // rest to SuspendCommand. Any thread.
  bool OutputCeilingReached(TqxUserConnection& AConnection);
  // From a command handler, which then returns: the command goes on with
  // AContinuation once the client has taken its output below the ceiling,
  // on the worker of the write notice that finds it so. Meanwhile the
  // connection runs none of its further commands and holds no worker. A
  // close drops the continuation unrun.
  void SuspendCommand(TqxCommandConnection& AConnection, std::unique_ptr<TqxCommandContinuation> AContinuation);

  TqxTcpCommandEvent OnReceiveCommand;                   // worker, under the command lock
  TqxTcpResponseEvent OnSendResponse;                    // worker
  TqxCreateCommandParamsEvent OnCreateCommandParams;     // worker, under the connection lock for command lines
  TqxTcpCommandEvent OnCustomCommand;                    // worker, under the command lock
  TqxTcpCommandConnectionEvent OnSendMultipleLines;      // worker, under the connection lock

protected:
  friend class TqxTcpCustomCommandInfo;
  friend class TqxProcessCommandHandler;
  friend class TqxProcessLineHandler;
  friend class TqxProcessFixedBytesHandler;

  // Fills ACommands (the server's table) once. Nothing here.
  virtual void RegisterCommands(TqxTcpCommandList& ACommands);
  // The entry for a command not in the table; here a
  // TqxTcpCustomCommandInfo named "COMMAND". Freed after the command ran.
  virtual std::unique_ptr<TqxTcpCommandInfo> CreateCustomCommandInfo(TqxTcpCommandParams& AParams);
  // A command failed with an error other than EqxTcpCommandServerError; the
  // connection closes afterwards. Nothing here.
  virtual void DoCommandError(TqxCommandConnection& AConnection, TqxTcpCommandParams& AParams, const std::exception& E);
  // A unit outgrew MaxDataSize; unless Handled (preset false) comes back
  // set, the connection closes and the error is reported.
  virtual void DoMaxDataSizeError(TqxCommandConnection& AConnection, bool& Handled);
  virtual std::string GetResponseCharSet(TqxCommandConnection& AConnection, const std::string& AText);
  virtual std::string GetRequestCharSet(TqxCommandConnection& AConnection, TqxStream& AData);
  virtual void DoReceiveCommand(TqxCommandConnection& AConnection, TqxTcpCommandParams& AParams);
  virtual void DoSendResponse(TqxCommandConnection& AConnection, const std::string& ACommand,
                              const std::string& AResponse);
  virtual void DoCreateCommandParams(TqxCommandConnection& AConnection, std::unique_ptr<TqxTcpCommandParams>& AParams);
  virtual void DoCustomCommand(TqxCommandConnection& AConnection, TqxTcpCommandParams& AParams);
  virtual void DoSendMultipleLines(TqxCommandConnection& AConnection);
  // Whether ALine, one line of a command without its line end, ends by
  // announcing a literal, and which. Nothing here: the generic server
  // frames plain lines. Under the connection lock.
  virtual bool DoGetLineLiteral(TqxCommandConnection& AConnection, std::string_view ALine,
                                TqxLiteralAnnouncement& ALiteral);
  // A synchronising literal of ASize bytes announced by AParams, the
  // command so far (its text ends with the announcement; its literals are
  // the ones before). Accept comes preset to !AOverLimit (the command with
  // the literal would outgrow MaxDataSize), AResponse to the line sent
  // either way: "+ Ready for literal" or the size error. An
  // EqxTcpCommandServerError refuses the literal and its message becomes
  // the response; any other error goes to DoCommandError and is raised
  // again. After the commands framed before it, on their worker, under the
  // command lock.
  virtual void DoAcceptLiteral(TqxCommandConnection& AConnection, TqxTcpCommandParams& AParams, int64_t ASize,
                               bool AOverLimit, bool& Accept, std::string& AResponse);

  // The limits of AConnection now: MaxDataSize and MaxLineLength here; a
  // descendant may ask less of a peer that has not logged in. Under the
  // connection lock.
  virtual int64_t DataLimit(TqxCommandConnection& AConnection);
  virtual int64_t LineLimit(TqxCommandConnection& AConnection);
  // A command line outgrew LineLimit and was dropped; ATag is its first
  // word as far as it came. ACloseConnection comes preset to true: the
  // connection then closes (after what the handler sent). A handler that
  // answers and clears it keeps the connection. On a worker, in the
  // place of the dropped command. Nothing here.
  virtual void DoLineTooLong(TqxCommandConnection& AConnection, const std::string& ATag, bool& ACloseConnection);

  // Reads into the current handler and frames under the connection lock,
  // then runs what completed outside it. Nothing while the input is held.
  // While units of the connection wait or run, the input stays in the
  // socket for the worker serving them, so that no second worker waits.
  void ProcessReadConnection(TqxUserConnection& AConnection) override;
  bool InputHeld(TqxUserConnection& AConnection) override;
  // The inherited write step, then the units (or the suspended command)
  // that waited for the client to take its output.
  void ProcessWriteConnection(TqxUserConnection& AConnection) override;
  // The inherited event, then the next batches of a multi-line send.
  void DoWriteConnection(TqxUserConnection& AConnection) override;
  // A TqxCommandConnection.
  std::shared_ptr<TqxUserConnection> CreateDefaultConnection() override;
  // The inherited one, then a command handler for the new connection.
  std::shared_ptr<TqxUserConnection> CreateConnection() override;
  // Refuses a connection that is no TqxCommandConnection (one that an
  // OnCreateConnection handler supplied), then the inherited one.
  void InitConnectionStream(TqxUserConnection& AConnection) override;

  // A parameter object from DoCreateCommandParams, else a plain one.
  std::unique_ptr<TqxTcpCommandParams> CreateCommandParams(TqxCommandConnection& AConnection);
  // Writes the next batches of a multi-line send; fires
  // DoSendMultipleLines first when the previous send had completed. Under
  // the connection lock.
  void ContinueSendMultipleLines(TqxCommandConnection& AConnection);

  // The handlers' deliveries, outside the connection lock.
  // Runs the commands, then answers the context's literal question and
  // goes on with what the handler frames after it, until no question is
  // left.
  void ProcessCommands(TqxCommandConnection& AConnection, TqxProcessCommandContext& AContext);
  void ProcessLine(TqxCommandConnection& AConnection, TqxProcessLineContext& AContext);
  void ProcessData(TqxCommandConnection& AConnection, TqxProcessMultiLineContext& AContext);

  // AConnection as a command connection; EqxTcpServerError
  // cConnectionNotCreated for any other kind.
  static TqxCommandConnection& CommandConnection(TqxUserConnection& AConnection);

  // Installs a descendant's own framing (a protocol whose units are
  // neither lines nor announced blocks) as the connection's data handler;
  // bytes still waiting in the previous handler are dropped.
  void InstallHandler(TqxCommandConnection& AConnection, std::shared_ptr<TqxProcessDataHandler> AHandler);

private:
  // Frames the handler's buffer, keeps its unfinished tail and notes
  // whether a line is left unfinished. Under the connection lock.
  std::unique_ptr<TqxProcessDataContext> FrameInput(TqxCommandConnection& AConnection,
                                                    TqxProcessDataHandler& AHandler);
  // DoLineTooLong and the report; false when the connection closes.
  bool AnswerLineTooLong(TqxCommandConnection& AConnection, const std::string& ATag);
  // AText in the response character set.
  std::string EncodeText(TqxCommandConnection& AConnection, const std::string& AText);
  // Steps 8 and 9 of a read: the size check, the delivery and the close on
  // an unhandled size error.
  void Dispatch(TqxCommandConnection& AConnection, TqxProcessDataHandler& AHandler,
                TqxProcessDataContext& AContext);
  // Runs the connection's suspended command and queued units in their
  // order, on this worker, unless another worker already does; stops while
  // the input is held or the output is above the ceiling, and when nothing
  // is left, hands input that waited in the socket to a read step. On a
  // worker, outside the connection lock.
  void ServeConnection(TqxCommandConnection& AConnection);
  // A suspended command's next part, answered as ExecuteCommand answers.
  void ResumeCommand(TqxCommandConnection& AConnection, TqxCommandContinuation& AContinuation);
  // The end of a hold: the units set aside run in their order (until one of
  // them holds the input again), then the input waiting in the socket is
  // read. On a worker, outside the connection lock.
  void ReleaseInput(TqxCommandConnection& AConnection);
  // False when the unit outgrew MaxDataSize and DoMaxDataSizeError handled
  // it; raises EqxMaxDataSizeError, after closing, when it did not.
  bool CheckDataSize(TqxCommandConnection& AConnection, TqxProcessDataHandler& AHandler);
  // The commands of one context, in order; false when the connection
  // stopped taking them (closed, switching to TLS, its input held or a
  // command suspended: the rest, and the context's literal, then wait
  // first among the queued units) before the end.
  bool RunCommands(TqxCommandConnection& AConnection, TqxProcessCommandContext& AContext);
  // Asks DoAcceptLiteral about the context's literal, sends its answer and
  // frames the bytes that arrived meanwhile; the context they make, if it
  // is complete.
  std::unique_ptr<TqxProcessCommandContext> AnswerLiteral(TqxCommandConnection& AConnection,
                                                          TqxProcessCommandContext& AContext);

  static const char* FormatArg(const std::string& AValue) noexcept { return AValue.c_str(); }
  template <class T>
    requires std::is_arithmetic_v<T> || std::is_pointer_v<T>
  static T FormatArg(T AValue) noexcept {
    return AValue;
  }
  template <class... TArgs> static std::string FormatText(const char* AFormat, TArgs... AArgs) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    const int Length = std::snprintf(nullptr, 0, AFormat, AArgs...);
    if (Length <= 0) return {};
    std::string Result(size_t(Length), '\0');
    std::snprintf(Result.data(), Result.size() + 1, AFormat, AArgs...);
#pragma GCC diagnostic pop
    return Result;
  }

  std::atomic<int64_t> FMaxDataSize{-1};
  std::atomic<int64_t> FMaxLineLength{0};
  std::string FCharSet;
  TqxTcpCommandList FCommands{*this};
  std::once_flag FRegisterOnce;
};

}  // namespace qx
