#include <algorithm>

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
      if (FState == TqxFrameState::fsLiteral) FLiterals.back().append(Bytes.substr(Pos, Take));
      Pos += Take;
      FRemaining -= int64_t(Take);
      if (FRemaining == 0)
        FState = FState == TqxFrameState::fsLiteral ? TqxFrameState::fsLine : TqxFrameState::fsDiscardLine;
      continue;
    }

    const size_t From = Pos + size_t(std::clamp<int64_t>(FClean, 0, int64_t(Available)));
    const size_t End = Bytes.find_first_of("\r\n", From);
    // A CR at the end may be the first half of a CR LF split across reads.
    if (End == std::string_view::npos || (Bytes[End] == '\r' && End + 1 == Size)) {
      FClean = int64_t((End == std::string_view::npos ? Size : End) - Pos);
      AKeep = int64_t(Available);
      if (FState == TqxFrameState::fsLine && OverLimit(AKeep)) {
        SetDataSizeExceeded(true);
        DropCommand();
        FState = TqxFrameState::fsDiscardLine;
        AKeep = 0;
        FClean = 0;
      }
      break;
    }
    FClean = 0;
    const std::string_view Line = Bytes.substr(Pos, End - Pos);
    Pos = End + (Bytes[End] == '\r' && Bytes[End + 1] == '\n' ? 2 : 1);
    if (FState == TqxFrameState::fsDiscardLine) {
      FState = TqxFrameState::fsLine;
      continue;
    }

    if (!CharSetKnown) {
      CharSet = FServer.GetRequestCharSet(AConnection, Buffer);
      CharSetKnown = true;
    }
    std::string Text = Decode(Line, CharSet);
    std::replace(Text.begin(), Text.end(), '\0', ' ');
    if (FText.empty() && FLiterals.empty() && Trim(Text).empty()) continue;
    FHeld += int64_t(Line.size());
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
        Params->SetLiterals(FLiterals);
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
    Params->SetLiterals(std::move(FLiterals));
    Context->Commands.push_back(std::move(Params));
    DropCommand();
  }
  Context->Complete = !Context->Commands.empty() || Context->LiteralCommand || DataSizeExceeded();
  return Context;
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

void TqxProcessCommandHandler::DropCommand() {
  FText.clear();
  FLiterals.clear();
  FHeld = 0;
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
