#include "server/qxTcpCommandServer.h"

#include <cstring>
#include <stdexcept>

#include "common/qxTranslator.h"
#include "server/qxHeldOutput.h"

namespace qx {

namespace {

// Above this, an emptied buffer is given back instead of keeping its
// capacity: one long line or block must not pin its memory for the rest of
// the connection.
constexpr int64_t cBufferKeepCapacity = 64 * 1024;

void KeepTail(TqxMemoryStream& ABuffer, int64_t AKeep) {
  const int64_t Size = ABuffer.Size();
  if (AKeep <= 0) {
    if (Size > cBufferKeepCapacity)
      ABuffer = TqxMemoryStream();
    else
      ABuffer.Clear();
  } else if (AKeep < Size) {
    std::memmove(ABuffer.Memory(), ABuffer.Memory() + (Size - AKeep), size_t(AKeep));
    ABuffer.SetSize(AKeep);
  }
  ABuffer.Seek(0, TqxSeekOrigin::soEnd);
}

}  // namespace


TqxTcpCommandServer::TqxTcpCommandServer() = default;

TqxTcpCommandServer::~TqxTcpCommandServer() {
  try {
    Stop();
  } catch (...) {
  }
}

TqxTcpCommandList& TqxTcpCommandServer::CommandList() {
  std::call_once(FRegisterOnce, [this] { RegisterCommands(FCommands); });
  return FCommands;
}

void TqxTcpCommandServer::RegisterCommands(TqxTcpCommandList&) {}

std::unique_ptr<TqxTcpCommandInfo> TqxTcpCommandServer::CreateCustomCommandInfo(TqxTcpCommandParams&) {
  auto Info = std::make_unique<TqxTcpCustomCommandInfo>("COMMAND");
  Info->SetServer(this);
  return Info;
}

void TqxTcpCommandServer::DoCommandError(TqxCommandConnection&, TqxTcpCommandParams&, const std::exception&) {}

void TqxTcpCommandServer::DoMaxDataSizeError(TqxCommandConnection&, bool&) {}

std::string TqxTcpCommandServer::GetResponseCharSet(TqxCommandConnection&, const std::string&) { return CharSet(); }

std::string TqxTcpCommandServer::GetRequestCharSet(TqxCommandConnection&, TqxStream&) { return CharSet(); }

void TqxTcpCommandServer::DoReceiveCommand(TqxCommandConnection& AConnection, TqxTcpCommandParams& AParams) {
  if (OnReceiveCommand) OnReceiveCommand(*this, AConnection, AParams);
}

void TqxTcpCommandServer::DoSendResponse(TqxCommandConnection& AConnection, const std::string& ACommand,
                                         const std::string& AResponse) {
  if (OnSendResponse) OnSendResponse(*this, AConnection, ACommand, AResponse);
}

void TqxTcpCommandServer::DoCreateCommandParams(TqxCommandConnection& AConnection,
                                                std::unique_ptr<TqxTcpCommandParams>& AParams) {
  if (OnCreateCommandParams) OnCreateCommandParams(*this, AConnection, AParams);
}

void TqxTcpCommandServer::DoCustomCommand(TqxCommandConnection& AConnection, TqxTcpCommandParams& AParams) {
  if (OnCustomCommand) OnCustomCommand(*this, AConnection, AParams);
}

void TqxTcpCommandServer::DoSendMultipleLines(TqxCommandConnection& AConnection) {
  if (OnSendMultipleLines) OnSendMultipleLines(*this, AConnection);
}

bool TqxTcpCommandServer::DoGetLineLiteral(TqxCommandConnection&, std::string_view, TqxLiteralAnnouncement&) {
  return false;
}

void TqxTcpCommandServer::DoCloseConnection(TqxUserConnection& AConnection) {
  TqxTcpServerTls::DoCloseConnection(AConnection);
  auto* Connection = dynamic_cast<TqxCommandConnection*>(&AConnection);
  if (Connection == nullptr) return;
  std::lock_guard Guard(Connection->ConnectionLock());
  if (Connection->FDataHandler) Connection->FDataHandler->ResetFraming();
}

std::shared_ptr<TqxLiteralSink> TqxTcpCommandServer::CreateLiteralSink(TqxCommandConnection&, std::string_view,
                                                                       std::span<const std::string>, int64_t) {
  return nullptr;
}

void TqxTcpCommandServer::DoAcceptLiteral(TqxCommandConnection&, TqxTcpCommandParams&, int64_t, bool, bool&,
                                          std::string&) {}

TqxCommandConnection& TqxTcpCommandServer::CommandConnection(TqxUserConnection& AConnection) {
  auto* Connection = dynamic_cast<TqxCommandConnection*>(&AConnection);
  if (Connection == nullptr) throw EqxTcpServerError(cConnectionNotCreated, cConnectionNotCreatedErrorCode);
  return *Connection;
}

std::shared_ptr<TqxUserConnection> TqxTcpCommandServer::CreateDefaultConnection() {
  return std::make_shared<TqxCommandConnection>();
}

std::shared_ptr<TqxUserConnection> TqxTcpCommandServer::CreateConnection() {
  auto Connection = TqxTcpServerTls::CreateConnection();
  if (auto* Command = dynamic_cast<TqxCommandConnection*>(Connection.get())) SetCommandHandler(*Command);
  return Connection;
}

void TqxTcpCommandServer::InitConnectionStream(TqxUserConnection& AConnection) {
  if (dynamic_cast<TqxCommandConnection*>(&AConnection) == nullptr)
    throw EqxTcpServerError(cConnectionNotCreated, cConnectionNotCreatedErrorCode);
  TqxTcpServerTls::InitConnectionStream(AConnection);
}

void TqxTcpCommandServer::ProcessReadConnection(TqxUserConnection& AConnection) {
  TqxCommandConnection& Connection = CommandConnection(AConnection);
  {
    std::lock_guard Guard(Connection.ConnectionLock());
    // Held: the bytes stay in the socket, and the read notice stays off
    // (this step does not re-arm it) until the release reads them.
    if (Connection.InputHeld()) return;
    // Units before these bytes still wait or run: the worker serving them
    // reads the bytes afterwards. Nothing waits here for it, and one
    // client's pipelining buffers no more than one framed unit.
    if (Connection.FServing || !Connection.FUnits.empty() || Connection.FContinuation) {
      Connection.FReadWanted.store(true);
      return;
    }
    if (!Connection.FDataHandler) Connection.FDataHandler = std::make_shared<TqxProcessCommandHandler>(*this);
    if (Connection.TlsRequested()) {
      // A partial line (or a command waiting for its literal) sent in clear
      // before the switch must not become the start of what is read through
      // TLS: not its bytes, nor how far they had been scanned.
      if (dynamic_cast<TqxProcessCommandHandler*>(Connection.FDataHandler.get()) != nullptr)
        Connection.FDataHandler = std::make_shared<TqxProcessCommandHandler>(*this);
      Connection.FDataHandler->ResetFraming();
      NoteInputLine(Connection, false);
      ++Connection.FTlsEpoch;
    }
    std::shared_ptr<TqxProcessDataHandler> Handler = Connection.FDataHandler;
    TqxMemoryStream& Buffer = Handler->Buffer();
    PerformPendingUpgrade(Connection);
    Buffer.Seek(0, TqxSeekOrigin::soEnd);
    if (!ReadConnectionData(Connection, &Buffer)) return;
    DoReadConnection(Connection, Buffer);
    std::unique_ptr<TqxProcessDataContext> Context = FrameInput(Connection, *Handler);
    if (!Context->Complete) return;
    if (auto* Commands = dynamic_cast<TqxProcessCommandContext*>(Context.get()))
      Commands->TlsEpoch = Connection.TlsEpoch();
    Connection.FUnits.push_back({std::move(Handler), std::move(Context)});
  }
  ServeConnection(Connection);
}

std::unique_ptr<TqxProcessDataContext> TqxTcpCommandServer::FrameInput(TqxCommandConnection& AConnection,
                                                                      TqxProcessDataHandler& AHandler) {
  int64_t Keep = 0;
  auto Context = AHandler.Process(AConnection, DataLimit(AConnection), Keep);
  KeepTail(AHandler.Buffer(), Keep);
  NoteInputLine(AConnection, AHandler.HoldsPartialLine());
  return Context;
}

int64_t TqxTcpCommandServer::DataLimit(TqxCommandConnection&) { return MaxDataSize(); }

int64_t TqxTcpCommandServer::LineLimit(TqxCommandConnection&) { return MaxLineLength(); }

void TqxTcpCommandServer::DoLineTooLong(TqxCommandConnection&, const std::string&, bool&) {}

bool TqxTcpCommandServer::AnswerLineTooLong(TqxCommandConnection& AConnection, const std::string& ATag) {
  bool Close = true;
  DoLineTooLong(AConnection, ATag, Close);
  ReportError(&AConnection, EqxTcpCommandServerError(cLineTooLong, cLineTooLongErrorCode));
  if (!Close) return true;
  // The answer the handler sent, if any, goes out first.
  if (!AConnection.CloseRequested()) InternalCloseConnection(&AConnection, true);
  return false;
}

bool TqxTcpCommandServer::InputHeld(TqxUserConnection& AConnection) {
  const auto* Connection = dynamic_cast<const TqxCommandConnection*>(&AConnection);
  return Connection != nullptr && (Connection->InputHeld() || Connection->FReadWanted.load());
}

void TqxTcpCommandServer::ProcessWriteConnection(TqxUserConnection& AConnection) {
  TqxTcpServerTls::ProcessWriteConnection(AConnection);
  if (auto* Connection = dynamic_cast<TqxCommandConnection*>(&AConnection)) ServeConnection(*Connection);
}

bool TqxTcpCommandServer::OutputCeilingReached(TqxUserConnection& AConnection) {
  return AConnection.PendingOutputSize() > OutputCeiling();
}

void TqxTcpCommandServer::SuspendCommand(TqxCommandConnection& AConnection,
                                         std::unique_ptr<TqxCommandContinuation> AContinuation) {
  if (!AContinuation || !AContinuation->Resume) throw std::invalid_argument("SuspendCommand needs the rest to run");
  std::lock_guard Guard(AConnection.ConnectionLock());
  AConnection.FContinuation = std::move(AContinuation);
}

void TqxTcpCommandServer::ServeConnection(TqxCommandConnection& AConnection) {
  {
    std::lock_guard Guard(AConnection.ConnectionLock());
    if (AConnection.FServing) return;
    AConnection.FServing = true;
  }
  bool ReadAgain = false;
  try {
    for (;;) {
      std::unique_ptr<TqxCommandContinuation> Continuation;
      TqxCommandConnection::TqxQueuedUnit Unit;
      {
        std::lock_guard Guard(AConnection.ConnectionLock());
        const bool Waiting = AConnection.FContinuation || !AConnection.FUnits.empty();
        if (!AConnection.Active() || AConnection.CloseRequested() || AConnection.InputHeld() ||
            (Waiting && OutputCeilingReached(AConnection))) {
          AConnection.FServing = false;
          // The write notice that finds room serves the connection again.
          if (Waiting && AConnection.Active()) RequestWriteNotice(AConnection);
          break;
        }
        if (AConnection.FContinuation) {
          Continuation = std::move(AConnection.FContinuation);
          AConnection.FResuming = true;
        } else if (!AConnection.FUnits.empty()) {
          Unit = std::move(AConnection.FUnits.front());
          AConnection.FUnits.pop_front();
        } else {
          AConnection.FServing = false;
          ReadAgain = AConnection.FReadWanted.exchange(false);
          break;
        }
      }
      // A unit's answers leave together, in one send while they fit one
      // batch; the sockets run with TCP_NODELAY, which would otherwise
      // send each line by itself.
      TqxHeldOutput Held(AConnection, TcpNoDelay());
      if (Continuation) {
        ResumeCommand(AConnection, *Continuation);
        std::lock_guard Guard(AConnection.ConnectionLock());
        AConnection.FResuming = false;
      } else
        Dispatch(AConnection, *Unit.Handler, *Unit.Context);
    }
  } catch (...) {
    std::lock_guard Guard(AConnection.ConnectionLock());
    AConnection.FServing = false;
    AConnection.FResuming = false;
    throw;
  }
  if (ReadAgain) QueueReadStep(AConnection);
}

void TqxTcpCommandServer::ResumeCommand(TqxCommandConnection& AConnection, TqxCommandContinuation& AContinuation) {
  TqxTcpCommandParams& Params = *AContinuation.Params;
  RunCommandStep(AConnection, Params, [&] { AContinuation.Resume(AConnection, Params); });
}

void TqxTcpCommandServer::SendResponseLater(TqxCommandConnection& AConnection, const std::string& ACommand,
                                            const std::string& AResponse, uint32_t AMilliseconds) {
  {
    std::lock_guard Guard(AConnection.ConnectionLock());
    AConnection.FInputHeld.store(true);
  }
  const bool Scheduled = RunLater(AConnection, AMilliseconds, [this, ACommand, AResponse](TqxUserConnection& AUser) {
    TqxCommandConnection& Connection = CommandConnection(AUser);
    try {
      SendResponse(Connection, ACommand, AResponse);
    } catch (const EqxSocketError&) {
      // The client left while it waited: nothing to report.
      InternalCloseConnection(&Connection, false);
      return;
    }
    ReleaseInput(Connection);
  });
  if (Scheduled) return;
  // Only a stopping server refuses: the answer then goes at once.
  {
    std::lock_guard Guard(AConnection.ConnectionLock());
    AConnection.FInputHeld.store(false);
  }
  SendResponse(AConnection, ACommand, AResponse);
}

void TqxTcpCommandServer::ReleaseInput(TqxCommandConnection& AConnection) {
  {
    std::lock_guard Guard(AConnection.ConnectionLock());
    if (!AConnection.InputHeld()) return;
    AConnection.FInputHeld.store(false);
    // What the client sent meanwhile is still in the socket; it is read
    // once the units framed before the hold have run.
    AConnection.FReadWanted.store(true);
  }
  ServeConnection(AConnection);
}

void TqxTcpCommandServer::Dispatch(TqxCommandConnection& AConnection, TqxProcessDataHandler& AHandler,
                                   TqxProcessDataContext& AContext) {
  if (CheckDataSize(AConnection, AHandler)) AHandler.Deliver(AConnection, AContext);
}

bool TqxTcpCommandServer::CheckDataSize(TqxCommandConnection& AConnection, TqxProcessDataHandler& AHandler) {
  if (!AHandler.DataSizeExceeded()) return true;
  AHandler.SetDataSizeExceeded(false);
  bool Handled = false;
  DoMaxDataSizeError(AConnection, Handled);
  if (Handled) return false;
  // Not CloseConnection: while the server stops its "not started" error
  // would hide this one.
  InternalCloseConnection(&AConnection, true);
  throw EqxMaxDataSizeError();
}

bool TqxTcpCommandServer::RunCommands(TqxCommandConnection& AConnection, TqxProcessCommandContext& AContext) {
  // A command that closed the connection (or a peer that left) ends the
  // commands that came with it, as it ends the reading of further input.
  // Lines that came in clear together with (or after) the command that
  // switches to TLS would otherwise run as if the client had sent them
  // through TLS.
  const auto Stopped = [&] {
    return !AConnection.Active() || AConnection.CloseRequested() || AConnection.TlsRequested() ||
           AConnection.TlsEpoch() != AContext.TlsEpoch;
  };
  size_t Refusal = 0;
  // The refusals of lines too long that came before command AIndex.
  const auto Refuse = [&](size_t AIndex) {
    for (; Refusal < AContext.TooLong.size() && AContext.TooLong[Refusal].Before <= AIndex; ++Refusal) {
      if (Stopped()) return false;
      if (!AnswerLineTooLong(AConnection, AContext.TooLong[Refusal].Tag)) return false;
    }
    return true;
  };
  for (size_t Index = 0; Index < AContext.Commands.size(); ++Index) {
    if (!Refuse(Index)) return false;
    if (Stopped()) return false;
    TqxTcpCommandParams& Params = *AContext.Commands[Index];
    if (TqxTcpCommandInfo* Info = CommandList().Find(Params.Command())) {
      ExecuteCommand(AConnection, *Info, Params);
    } else {
      const auto Custom = CreateCustomCommandInfo(Params);
      ExecuteCommand(AConnection, *Custom, Params);
    }
    // The command held the input or stopped at the output ceiling: the
    // commands pipelined behind it, and the answer to a literal announced
    // after them, wait for it, before any unit framed later.
    std::lock_guard Guard(AConnection.ConnectionLock());
    if (!AConnection.InputHeld() && !AConnection.FContinuation) continue;
    auto Rest = std::make_unique<TqxProcessCommandContext>();
    Rest->Complete = true;
    Rest->TlsEpoch = AContext.TlsEpoch;
    for (size_t Next = Index + 1; Next < AContext.Commands.size(); ++Next)
      Rest->Commands.push_back(std::move(AContext.Commands[Next]));
    for (; Refusal < AContext.TooLong.size(); ++Refusal)
      Rest->TooLong.push_back({AContext.TooLong[Refusal].Before - (Index + 1), AContext.TooLong[Refusal].Tag});
    Rest->LiteralCommand = std::move(AContext.LiteralCommand);
    Rest->LiteralSize = AContext.LiteralSize;
    Rest->LiteralOverLimit = AContext.LiteralOverLimit;
    if (!Rest->Commands.empty() || Rest->LiteralCommand || !Rest->TooLong.empty())
      AConnection.FUnits.push_front({std::make_shared<TqxProcessCommandHandler>(*this), std::move(Rest)});
    return false;
  }
  if (!Refuse(AContext.Commands.size())) return false;
  return !Stopped();
}

void TqxTcpCommandServer::ProcessCommands(TqxCommandConnection& AConnection, TqxProcessCommandContext& AContext) {
  // A loop, not a recursion: a client may pipeline any number of commands
  // with literals, each answered before the next is framed.
  std::unique_ptr<TqxProcessCommandContext> Next;
  TqxProcessCommandContext* Current = &AContext;
  while (RunCommands(AConnection, *Current) && Current->LiteralCommand) {
    Next = AnswerLiteral(AConnection, *Current);
    Current = Next.get();
    if (Current == nullptr) return;
  }
}

std::unique_ptr<TqxProcessCommandContext> TqxTcpCommandServer::AnswerLiteral(TqxCommandConnection& AConnection,
                                                                            TqxProcessCommandContext& AContext) {
  TqxTcpCommandParams& Params = *AContext.LiteralCommand;
  bool Accept = !AContext.LiteralOverLimit;
  std::string Response = Accept ? "+ Ready for literal" : cMaxDataSizeError;
  try {
    std::lock_guard Guard(AConnection.CommandLock());
    DoAcceptLiteral(AConnection, Params, AContext.LiteralSize, AContext.LiteralOverLimit, Accept, Response);
  } catch (const EqxTcpCommandServerError& E) {
    Accept = false;
    Response = E.what();
  } catch (const std::exception& E) {
    // As a command that fails so: the read step closes the connection.
    DoCommandError(AConnection, Params, E);
    throw;
  }
  std::shared_ptr<TqxProcessDataHandler> Handler;
  {
    std::lock_guard Guard(AConnection.ConnectionLock());
    Handler = AConnection.FDataHandler;
    auto* Commands = dynamic_cast<TqxProcessCommandHandler*>(Handler.get());
    if (Commands == nullptr) return nullptr;
    // Before the answer goes out: the bytes the client sends on it must
    // meet the new state.
    Commands->ResolveLiteral(Accept);
  }
  if (!Response.empty()) SendResponse(AConnection, Params.Command(), Response);
  std::unique_ptr<TqxProcessDataContext> Framed;
  {
    std::lock_guard Guard(AConnection.ConnectionLock());
    if (AConnection.FDataHandler != Handler || !AConnection.Active()) return nullptr;
    Framed = FrameInput(AConnection, *Handler);
    if (!Framed->Complete) return nullptr;
  }
  if (!CheckDataSize(AConnection, *Handler)) return nullptr;
  std::unique_ptr<TqxProcessCommandContext> Next(static_cast<TqxProcessCommandContext*>(Framed.release()));
  Next->TlsEpoch = AContext.TlsEpoch;
  return Next;
}

void TqxTcpCommandServer::ProcessLine(TqxCommandConnection& AConnection, TqxProcessLineContext& AContext) {
  const auto Params = CreateCommandParams(AConnection);
  Params->AssignLine(AContext);
  ExecuteCommand(AConnection, *AContext.Info, *Params);
}

void TqxTcpCommandServer::ProcessData(TqxCommandConnection& AConnection, TqxProcessMultiLineContext& AContext) {
  const auto Params = CreateCommandParams(AConnection);
  Params->AssignData(AContext);
  ExecuteCommand(AConnection, *AContext.Info, *Params);
}

std::unique_ptr<TqxTcpCommandParams> TqxTcpCommandServer::CreateCommandParams(TqxCommandConnection& AConnection) {
  std::unique_ptr<TqxTcpCommandParams> Params;
  DoCreateCommandParams(AConnection, Params);
  if (!Params) Params = std::make_unique<TqxTcpCommandParams>();
  return Params;
}

void TqxTcpCommandServer::ExecuteCommand(TqxCommandConnection& AConnection, TqxTcpCommandInfo& AInfo,
                                         TqxTcpCommandParams& AParams) {
  RunCommandStep(AConnection, AParams, [&] {
    DoReceiveCommand(AConnection, AParams);
    AInfo.Execute(AConnection, AParams);
  });
}

void TqxTcpCommandServer::RunCommandStep(TqxCommandConnection& AConnection, TqxTcpCommandParams& AParams,
                                         const std::function<void()>& AStep) {
  try {
    std::lock_guard Guard(AConnection.CommandLock());
    AStep();
  } catch (const EqxTcpCommandServerError& E) {
    if (E.CloseConnection())
      SendResponseAndClose(AConnection, E.Command(), E.what());
    else
      SendResponse(AConnection, E.Command(), E.what());
  } catch (const std::exception& E) {
    DoCommandError(AConnection, AParams, E);
    throw;
  }
}

std::string TqxTcpCommandServer::EncodeText(TqxCommandConnection& AConnection, const std::string& AText) {
  const std::string CharSet = GetResponseCharSet(AConnection, AText);
  if (CharSet.empty()) return AText;
  const TBytes Bytes = TqxTranslator::GetBytes(AText, CharSet);
  return std::string(Bytes.begin(), Bytes.end());
}

void TqxTcpCommandServer::SendResponse(TqxCommandConnection& AConnection, const std::string& ACommand,
                                       const std::string& AResponse) {
  DoSendResponse(AConnection, ACommand, AResponse);
  TqxMemoryStream Data(EncodeText(AConnection, AResponse + "\r\n"));
  AConnection.WriteData(&Data);
}

void TqxTcpCommandServer::SendResponseAndClose(TqxCommandConnection& AConnection, const std::string& ACommand,
                                               const std::string& AResponse) {
  DoSendResponse(AConnection, ACommand, AResponse);
  TqxMemoryStream Data(EncodeText(AConnection, AResponse + "\r\n"));
  AConnection.WriteDataAndClose(&Data);
}

void TqxTcpCommandServer::SendMultipleLines(TqxCommandConnection& AConnection,
                                            std::unique_ptr<TqxStringList>&& ALines, const std::string& ATerminator) {
  SendMultipleLines(AConnection, std::move(ALines), 0, ATerminator);
}

void TqxTcpCommandServer::SendMultipleLines(TqxCommandConnection& AConnection,
                                            std::unique_ptr<TqxStringList>&& ALines, int ACount,
                                            const std::string& ATerminator) {
  std::lock_guard Guard(AConnection.ConnectionLock());
  AConnection.FLinesSent = false;
  if (!ALines) ALines = std::make_unique<TqxStringList>();
  const TqxStringList* Taken = ALines.get();
  AConnection.FPendingLines = std::move(ALines);
  AConnection.FLineIndex = 0;
  try {
    AConnection.FTerminator = ATerminator;
    if (ATerminator.empty() || ATerminator.back() != '\n') AConnection.FTerminator += "\r\n";
    const int Count = Taken->Count();
    AConnection.FLineLimit = ACount == 0 || Count < ACount ? Count : std::max(ACount, 0);
    ContinueSendMultipleLines(AConnection);
  } catch (...) {
    if (AConnection.FPendingLines.get() == Taken) ALines = std::move(AConnection.FPendingLines);
    AConnection.FLineIndex = 0;
    AConnection.FLineLimit = 0;
    AConnection.FTerminator.clear();
    throw;
  }
}

void TqxTcpCommandServer::ContinueSendMultipleLines(TqxCommandConnection& AConnection) {
  std::lock_guard Guard(AConnection.ConnectionLock());
  if (AConnection.FLinesSent) {
    AConnection.FLinesSent = false;
    DoSendMultipleLines(AConnection);
  }
  if (!AConnection.FPendingLines) return;

  const int64_t BatchSize = AConnection.BatchSize();
  const bool DotStuffing = AConnection.FTerminator == ".\r\n";
  const TqxStringList& Lines = *AConnection.FPendingLines;
  TqxMemoryStream Batch;
  // False when the socket would not take it all; the rest waits in
  // PendingOutput and the next write notice resumes at LineIndex.
  const auto WriteBatch = [&] {
    Batch.SetPosition(0);
    // Paced by the socket, never gathered by the unit's hold.
    const bool Taken = AConnection.WriteDataUnheld(&Batch);
    Batch.Clear();
    return Taken;
  };

  bool Unbatched = false;
  while (AConnection.FLineIndex < AConnection.FLineLimit) {
    const std::string& Line = Lines[AConnection.FLineIndex];
    const int64_t Length = int64_t(Line.size());
    if (Length > BatchSize + 3) Unbatched = true;
    if (!Unbatched && Batch.Size() > 0 && Batch.Size() + Length + 3 > BatchSize) {
      if (!WriteBatch()) return;
      continue;
    }
    if (DotStuffing && !Line.empty() && Line.front() == '.') Batch.WriteString(".");
    Batch.WriteString(EncodeText(AConnection, Line));
    Batch.WriteString("\r\n");
    ++AConnection.FLineIndex;
  }

  if (!WriteBatch()) return;
  Batch.WriteString(EncodeText(AConnection, AConnection.FTerminator));
  AConnection.FLinesSent = true;
  const std::unique_ptr<TqxStringList> Sent = std::move(AConnection.FPendingLines);
  AConnection.FLineIndex = 0;
  AConnection.FLineLimit = 0;
  AConnection.FTerminator.clear();
  // OnSendMultipleLines waits for the next write notice; when the socket
  // took everything there would be none.
  if (WriteBatch()) RequestWriteNotice(AConnection);
}

void TqxTcpCommandServer::DoWriteConnection(TqxUserConnection& AConnection) {
  TqxTcpServerTls::DoWriteConnection(AConnection);
  if (auto* Connection = dynamic_cast<TqxCommandConnection*>(&AConnection)) ContinueSendMultipleLines(*Connection);
}

void TqxTcpCommandServer::InstallHandler(TqxCommandConnection& AConnection,
                                         std::shared_ptr<TqxProcessDataHandler> AHandler) {
  std::shared_ptr<TqxProcessDataHandler> Previous;
  std::lock_guard Guard(AConnection.ConnectionLock());
  Previous = std::exchange(AConnection.FDataHandler, std::move(AHandler));
}

void TqxTcpCommandServer::SetCommandHandler(TqxCommandConnection& AConnection) {
  InstallHandler(AConnection, std::make_shared<TqxProcessCommandHandler>(*this));
}

void TqxTcpCommandServer::ReadLine(TqxCommandConnection& AConnection, std::unique_ptr<TqxTcpCommandInfo> AInfo) {
  if (!AInfo) throw std::invalid_argument("ReadLine needs the entry that runs the line");
  if (AInfo->Server() == nullptr) AInfo->SetServer(this);
  InstallHandler(AConnection, std::make_shared<TqxProcessLineHandler>(*this, std::move(AInfo)));
}

void TqxTcpCommandServer::ReadFixedBytes(TqxCommandConnection& AConnection, std::unique_ptr<TqxTcpCommandInfo> AInfo,
                                         int64_t ASize) {
  if (!AInfo) throw std::invalid_argument("ReadFixedBytes needs the entry that runs the block");
  if (AInfo->Server() == nullptr) AInfo->SetServer(this);
  InstallHandler(AConnection, std::make_shared<TqxProcessFixedBytesHandler>(*this, std::move(AInfo), ASize));
}

}  // namespace qx
