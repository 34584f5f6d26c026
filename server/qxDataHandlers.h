#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/qxStream.h"
#include "common/qxStringList.h"
#include "server/qxLiteralSink.h"
#include "server/qxTcpCommandList.h"
#include "server/qxTcpCommandParams.h"

namespace qx {

class TqxTcpCommandServer;
class TqxCommandConnection;

// What a line of a command announces at its end: Size raw bytes that
// continue the command, after which its framing goes on. A synchronising
// literal waits for the server's word; a non-synchronising one follows at
// once.
struct TqxLiteralAnnouncement {
  int64_t Size = 0;
  bool Synchronizing = true;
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
// literal. MaxDataSize bounds one command, text and literals together. A
// literal for which the server supplies a sink when its bytes start
// (CreateLiteralSink) goes there instead, and is empty among the literals.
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
  // The literals and their sinks into the command's parameters.
  void HandOverLiterals(TqxTcpCommandParams& AParams, bool AKeep);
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
  // One per literal whose bytes have started, null for those in memory.
  std::vector<std::shared_ptr<TqxLiteralSink>> FSinks;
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

}  // namespace qx
