#include <algorithm>
#include <span>

#include "common/qxTextUtils.h"
#include "common/qxTranslator.h"
#include "common/qxUtils.h"
#include "server/qxTcpCommandServer.h"

namespace qx {

namespace {

std::string Decode(std::string_view ABytes, const std::string& ACharSet) {
  if (ACharSet.empty()) return std::string(ABytes);
  return TqxTranslator::GetString(reinterpret_cast<const uint8_t*>(ABytes.data()), ABytes.size(), ACharSet);
}

}  // namespace

// Lines are split on the bytes and decoded one by one: every character set
// the translator knows keeps CR, LF and NUL as those single bytes, so the
// kept tail is exactly the bytes of the unfinished line. Literal bytes are
// carried as they came.
std::unique_ptr<TqxProcessDataContext> TqxProcessCommandHandler::Process(TqxCommandConnection& AConnection,
                                                                         int64_t AMaxDataSize, int64_t& AKeep) {
  auto Context = std::make_unique<TqxProcessCommandContext>();
  TqxMemoryStream& Buffer = this->Buffer();
  const std::string_view Bytes = Buffer.View();
  const size_t Size = Bytes.size();
  const bool Limited = AMaxDataSize > 0;
  const auto OverLimit = [&](int64_t AMore) { return Limited && FHeld + AMore > AMaxDataSize; };
  const int64_t LineLimit = FServer.LineLimit(AConnection);
  const auto LineOverLimit = [&](int64_t AMore) { return LineLimit > 0 && FLineBytes + AMore > LineLimit; };
  std::string CharSet;
  bool CharSetKnown = false;
  size_t Pos = 0;
  AKeep = 0;

  while (Pos < Size) {
    const size_t Available = Size - Pos;
    if (FState == TqxFrameState::fsAwaitAnswer) {
      // Bytes sent before the answer are the literal's if it is accepted,
      // and dropped with it if not: either way never lines. A client may
      // run ahead by a literal and a command, not without end.
      AKeep = int64_t(Available);
      if (Limited && AKeep > FRemaining + AMaxDataSize) {
        SetDataSizeExceeded(true);
        AKeep = 0;
      }
      break;
    }
    if (FState == TqxFrameState::fsLiteral || FState == TqxFrameState::fsDiscardLiteral) {
      const size_t Take = size_t(std::min<int64_t>(FRemaining, int64_t(Available)));
      if (FState == TqxFrameState::fsLiteral) {
        // Asked when the literal's bytes start, so that all of them go the
        // same way.
        if (FSinks.size() < FLiterals.size()) {
          const std::span<const std::string> Earlier = std::span(FLiterals).first(FLiterals.size() - 1);
          FSinks.resize(Earlier.size());
          FSinks.push_back(FServer.CreateLiteralSink(AConnection, FText, Earlier, FRemaining));
        }
        if (TqxLiteralSink* Sink = FSinks.back().get()) {
          Sink->Write(Bytes.substr(Pos, Take));
          if (int64_t(Take) == FRemaining) Sink->Finish();
        } else {
          FLiterals.back().append(Bytes.substr(Pos, Take));
        }
      }
      Pos += Take;
      FRemaining -= int64_t(Take);
      if (FRemaining == 0)
        FState = FState == TqxFrameState::fsLiteral ? TqxFrameState::fsLine : TqxFrameState::fsDiscardLine;
      continue;
    }

    const size_t From = Pos + size_t(std::clamp<int64_t>(FClean, 0, int64_t(Available)));
    const size_t End = Bytes.find('\n', From);
    if (End == std::string_view::npos) {
      FClean = int64_t(Size - Pos);
      AKeep = int64_t(Available);
      if (FState == TqxFrameState::fsLine && LineOverLimit(AKeep)) {
        RefuseLongLine(*Context, Bytes.substr(Pos));
        FState = TqxFrameState::fsDiscardLine;
        AKeep = 0;
        FClean = 0;
      } else if (FState == TqxFrameState::fsLine && OverLimit(AKeep)) {
        SetDataSizeExceeded(true);
        DropCommand();
        FState = TqxFrameState::fsDiscardLine;
        AKeep = 0;
        FClean = 0;
      }
      break;
    }
    FClean = 0;
    // Only LF ends a line (with the CR before it, if any): a lone CR is a
    // byte of the line, or a client that sent "A" CR and later "B" would
    // have B run as a command of its own.
    const size_t LineEnd = End > Pos && Bytes[End - 1] == '\r' ? End - 1 : End;
    const std::string_view Line = Bytes.substr(Pos, LineEnd - Pos);
    Pos = End + 1;
    if (FState == TqxFrameState::fsDiscardLine) {
      FState = TqxFrameState::fsLine;
      DiscardAnnouncedLiteral(AConnection, Line);
      continue;
    }

    if (!CharSetKnown) {
      CharSet = FServer.GetRequestCharSet(AConnection, Buffer);
      CharSetKnown = true;
    }
    std::string Text = Decode(Line, CharSet);
    std::replace(Text.begin(), Text.end(), '\0', ' ');
    if (FText.empty() && FLiterals.empty() && Trim(Text).empty()) continue;
    if (LineOverLimit(int64_t(Line.size()))) {
      RefuseLongLine(*Context, Line);
      DiscardAnnouncedLiteral(AConnection, Line);
      continue;
    }
    FHeld += int64_t(Line.size());
    FLineBytes += int64_t(Line.size());
    FText += Text;
    if (OverLimit(0)) {
      SetDataSizeExceeded(true);
      DropCommand();
      continue;
    }

    TqxLiteralAnnouncement Literal;
    if (FServer.DoGetLineLiteral(AConnection, Text, Literal) && Literal.Size >= 0) {
      if (Literal.Synchronizing) {
        auto Params = FServer.CreateCommandParams(AConnection);
        Params->Parse(Trim(FText));
        HandOverLiterals(*Params, true);
        Context->LiteralCommand = std::move(Params);
        Context->LiteralSize = Literal.Size;
        Context->LiteralOverLimit = OverLimit(Literal.Size);
        FState = TqxFrameState::fsAwaitAnswer;
        FRemaining = Literal.Size;
        AKeep = int64_t(Size - Pos);
        break;
      }
      if (OverLimit(Literal.Size)) {
        SetDataSizeExceeded(true);
        DropCommand();
        FState = TqxFrameState::fsDiscardLiteral;
      } else {
        FHeld += Literal.Size;
        FLiterals.emplace_back();
        FState = TqxFrameState::fsLiteral;
      }
      FRemaining = Literal.Size;
      if (FRemaining == 0)
        FState = FState == TqxFrameState::fsLiteral ? TqxFrameState::fsLine : TqxFrameState::fsDiscardLine;
      continue;
    }

    auto Params = FServer.CreateCommandParams(AConnection);
    Params->Parse(Trim(FText));
    HandOverLiterals(*Params, false);
    Context->Commands.push_back(std::move(Params));
    DropCommand();
  }
  Context->Complete =
      !Context->Commands.empty() || Context->LiteralCommand || !Context->TooLong.empty() || DataSizeExceeded();
  return Context;
}

void TqxProcessCommandHandler::RefuseLongLine(TqxProcessCommandContext& AContext, std::string_view ALine) {
  // The tag is what the client needs to match the answer to its command:
  // the first word of the command, from its first line.
  std::string_view Start = FText.empty() ? ALine : std::string_view(FText);
  while (!Start.empty() && uint8_t(Start.front()) <= 32) Start.remove_prefix(1);
  constexpr size_t cMaxTag = 64;
  size_t Length = 0;
  while (Length < Start.size() && Length < cMaxTag && uint8_t(Start[Length]) > 32) ++Length;
  AContext.TooLong.push_back({AContext.Commands.size(), std::string(Start.substr(0, Length))});
  DropCommand();
}

void TqxProcessCommandHandler::DiscardAnnouncedLiteral(TqxCommandConnection& AConnection, std::string_view ALine) {
  // A client sends a non-synchronising literal without waiting: its bytes
  // follow the dropped line and must go with it, never be framed as
  // commands. A synchronising one waits for an answer that never comes.
  TqxLiteralAnnouncement Literal;
  if (!FServer.DoGetLineLiteral(AConnection, ALine, Literal) || Literal.Synchronizing || Literal.Size <= 0) return;
  FState = TqxFrameState::fsDiscardLiteral;
  FRemaining = Literal.Size;
}

void TqxProcessCommandHandler::ResetFraming() {
  TqxProcessDataHandler::ResetFraming();
  FState = TqxFrameState::fsLine;
  FClean = 0;
  FRemaining = 0;
  DropCommand();
}

bool TqxProcessCommandHandler::HoldsPartialLine() {
  if (FState == TqxFrameState::fsDiscardLine) return true;
  if (FState != TqxFrameState::fsLine) return false;
  return !FText.empty() || Buffer().Size() > 0;
}

void TqxProcessCommandHandler::ResolveLiteral(bool AAccept) {
  if (FState != TqxFrameState::fsAwaitAnswer) return;
  if (AAccept) {
    FHeld += FRemaining;
    FLiterals.emplace_back();
    FState = FRemaining > 0 ? TqxFrameState::fsLiteral : TqxFrameState::fsLine;
    return;
  }
  DropCommand();
  // A client that waited for the answer has sent nothing of the literal;
  // one that did not is sending all of it.
  FState = Buffer().Size() > 0 && FRemaining > 0 ? TqxFrameState::fsDiscardLiteral : TqxFrameState::fsLine;
  if (FState == TqxFrameState::fsLine) FRemaining = 0;
}

void TqxProcessCommandHandler::HandOverLiterals(TqxTcpCommandParams& AParams, bool AKeep) {
  if (!FSinks.empty()) {
    std::vector<std::shared_ptr<TqxLiteralSink>> Sinks = FSinks;
    Sinks.resize(FLiterals.size());
    AParams.SetLiteralSinks(std::move(Sinks));
  }
  if (AKeep)
    AParams.SetLiterals(FLiterals);
  else
    AParams.SetLiterals(std::move(FLiterals));
}

void TqxProcessCommandHandler::DropCommand() {
  FText.clear();
  FLiterals.clear();
  FSinks.clear();
  FHeld = 0;
  FLineBytes = 0;
}

void TqxProcessCommandHandler::Deliver(TqxCommandConnection& AConnection, TqxProcessDataContext& AContext) {
  FServer.ProcessCommands(AConnection, static_cast<TqxProcessCommandContext&>(AContext));
}

std::unique_ptr<TqxProcessDataContext> TqxProcessLineHandler::Process(TqxCommandConnection& AConnection,
                                                                      int64_t AMaxDataSize, int64_t& AKeep) {
  auto Context = std::make_unique<TqxProcessLineContext>();
  Context->Info = FInfo;
  TqxMemoryStream& Buffer = this->Buffer();
  const int64_t Size = Buffer.Size();
  // A continuation line (a SASL answer) is a line like any other.
  if (const int64_t LineLimit = FServer.LineLimit(AConnection);
      LineLimit > 0 && (AMaxDataSize <= 0 || LineLimit < AMaxDataSize))
    AMaxDataSize = LineLimit;
  AKeep = Size;
  // Past the limit only the last two bytes matter: a CR LF split across
  // reads must still end the line.
  if (DataSizeExceeded() && Size > 2)
    AKeep = 2;
  else if (AMaxDataSize > 0 && Size > AMaxDataSize)
    SetDataSizeExceeded(true);

  const std::string_view Bytes = Buffer.View();
  if (Size >= 2 && Bytes[size_t(Size - 2)] == '\r' && Bytes[size_t(Size - 1)] == '\n') {
    if (!DataSizeExceeded())
      Context->Text = Decode(Bytes.substr(0, size_t(Size - 2)), FServer.GetRequestCharSet(AConnection, Buffer));
    AKeep = 0;
    Context->Complete = true;
  }
  return Context;
}

bool TqxProcessLineHandler::HoldsPartialLine() {
  return Buffer().Size() > 0;
}

void TqxProcessLineHandler::Deliver(TqxCommandConnection& AConnection, TqxProcessDataContext& AContext) {
  FServer.ProcessLine(AConnection, static_cast<TqxProcessLineContext&>(AContext));
}

std::unique_ptr<TqxProcessDataContext> TqxProcessFixedBytesHandler::Process(TqxCommandConnection& AConnection,
                                                                            int64_t AMaxDataSize, int64_t& AKeep) {
  auto Context = std::make_unique<TqxProcessMultiLineContext>();
  Context->Info = FInfo;
  TqxMemoryStream& Buffer = this->Buffer();
  const int64_t Size = Buffer.Size();
  // Once over the limit the buffer holds only this read's bytes; they are
  // counted and dropped.
  FReceived = DataSizeExceeded() ? FReceived + Size : Size;
  AKeep = FReceived;
  if (AMaxDataSize > 0 && FReceived > AMaxDataSize) {
    SetDataSizeExceeded(true);
    AKeep = 0;
  }
  if (FReceived < FSize) return Context;

  if (!DataSizeExceeded()) {
    Context->Lines = std::make_unique<TqxStringList>();
    if (FSize > 0) {
      TqxStringsUtils Lines(*Context->Lines, FServer.GetRequestCharSet(AConnection, Buffer));
      Buffer.SetPosition(0);
      Lines.LoadFromStream(Buffer, FSize);
    }
  }
  AKeep = 0;
  FReceived = 0;
  Context->Complete = true;
  return Context;
}

void TqxProcessFixedBytesHandler::Deliver(TqxCommandConnection& AConnection, TqxProcessDataContext& AContext) {
  FServer.ProcessData(AConnection, static_cast<TqxProcessMultiLineContext&>(AContext));
}

}  // namespace qx
