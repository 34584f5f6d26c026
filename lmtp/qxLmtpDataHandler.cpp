#include "lmtp/qxLmtpDataHandler.h"

#include <cstring>

#include "lmtp/qxLmtpServer.h"

namespace qx {

namespace {

// Blanks and control characters around a command line are no part of it.
std::string TrimmedLine(const char* AData, size_t ASize) {
  size_t Begin = 0;
  while (Begin < ASize && static_cast<unsigned char>(AData[Begin]) <= ' ') ++Begin;
  while (ASize > Begin && static_cast<unsigned char>(AData[ASize - 1]) <= ' ') --ASize;
  std::string Line(AData + Begin, ASize - Begin);
  for (char& C : Line)
    if (C == '\0') C = ' ';
  return Line;
}

}  // namespace

void TqxLmtpDataHandler::BeginMessage(int64_t ALimit) {
  FInMessage = true;
  FAtLineStart = true;
  FOversized = false;
  FLimit = ALimit;
  FSize = 0;
  FMessage.clear();
}

void TqxLmtpDataHandler::AppendText(const char* AData, size_t ASize) {
  FSize += int64_t(ASize);
  if (FOversized) return;
  if (FLimit > 0 && FSize > FLimit) {
    FOversized = true;
    std::string().swap(FMessage);
    return;
  }
  FMessage.append(AData, ASize);
}

std::unique_ptr<TqxProcessDataContext> TqxLmtpDataHandler::Process(TqxCommandConnection&, int64_t, int64_t& AKeep) {
  auto Context = std::make_unique<TqxLmtpInputContext>();
  Context->Complete = true;
  AKeep = 0;
  const std::string_view Data = Buffer().View();
  size_t Pos = 0;
  while (Pos < Data.size()) {
    const char* Start = Data.data() + Pos;
    const size_t Left = Data.size() - Pos;
    const auto* Lf = static_cast<const char*>(std::memchr(Start, '\n', Left));
    if (FInMessage) {
      if (FAtLineStart && *Start == '.') {
        if (Lf == Start + 2 && Start[1] == '\r') {
          TqxLmtpInputUnit Unit;
          Unit.IsMessage = true;
          if (!FOversized) Unit.Message = std::move(FMessage);
          Context->Units.push_back(std::move(Unit));
          FMessage.clear();
          FInMessage = false;
          Pos += 3;
          continue;
        }
        // "." or ".\r" may still become the final line.
        if (!Lf && (Left == 1 || (Left == 2 && Start[1] == '\r'))) {
          AKeep = int64_t(Left);
          break;
        }
        // Any other line starting with "." came with one more.
        ++Pos;
        ++Start;
      }
      const size_t End = Lf ? size_t(Lf - Data.data()) + 1 : Data.size();
      AppendText(Start, End - Pos);
      FAtLineStart = Lf != nullptr;
      Pos = End;
    } else {
      if (!Lf) {
        if (int64_t(Left) > TqxLmtpServer::cMaxLineLength) {
          SetDataSizeExceeded(true);
        } else {
          AKeep = int64_t(Left);
        }
        break;
      }
      const size_t Length = size_t(Lf - Start);
      if (int64_t(Length) > TqxLmtpServer::cMaxLineLength) {
        SetDataSizeExceeded(true);
        break;
      }
      std::string Line = TrimmedLine(Start, Length);
      if (!Line.empty()) {
        TqxLmtpInputUnit Unit;
        Unit.Line = std::move(Line);
        Context->Units.push_back(std::move(Unit));
      }
      Pos += Length + 1;
    }
  }
  return Context;
}

void TqxLmtpDataHandler::Deliver(TqxCommandConnection& AConnection, TqxProcessDataContext& AContext) {
  FLmtp.ProcessInput(TqxLmtpServer::LmtpConnection(AConnection), static_cast<TqxLmtpInputContext&>(AContext));
}

}  // namespace qx
