#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/qxStream.h"
#include "common/qxStringList.h"
#include "server/qxCommandConnection.h"
#include "server/qxDataHandlers.h"
#include "server/qxTcpCommandList.h"
#include "server/qxTcpCommandParams.h"
#include "server/qxTcpCommandServerErrors.h"
#include "server/qxTcpServerTls.h"

namespace qx {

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

  // Where the bytes of a literal of ASize bytes go that the command so far
  // (ACommandText, its literals before this one AEarlierLiterals)
  // announced, asked when they start to arrive; null (here always) keeps
  // them in memory. Under the connection lock, on the thread that frames
  // the input, possibly while a command of the connection runs.
  virtual std::shared_ptr<TqxLiteralSink> CreateLiteralSink(TqxCommandConnection& AConnection,
                                                            std::string_view ACommandText,
                                                            std::span<const std::string> AEarlierLiterals,
                                                            int64_t ASize);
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
  // The inherited event, then the framing of the input forgotten: a literal
  // being received (and a file it went to) goes with the connection, not
  // with the last reference to it.
  void DoCloseConnection(TqxUserConnection& AConnection) override;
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
  // What ExecuteCommand and ResumeCommand share: AStep under the command
  // lock, its errors answered or raised as ExecuteCommand says.
  void RunCommandStep(TqxCommandConnection& AConnection, TqxTcpCommandParams& AParams,
                      const std::function<void()>& AStep);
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
