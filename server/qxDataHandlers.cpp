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
// kept tail is exactly the bytes of the unfinished line.
std::unique_ptr<TqxProcessDataContext> TqxProcessCommandHandler::Process(TqxCommandConnection& AConnection,
                                                                         int64_t AMaxDataSize, int64_t& AKeep) {
  auto Context = std::make_unique<TqxProcessCommandContext>();
  Context->Complete = true;
  TqxMemoryStream& Buffer = this->Buffer();
  const int64_t Size = Buffer.Size();
  if (AMaxDataSize > 0 && Size > AMaxDataSize) {
    SetDataSizeExceeded(true);
    AKeep = 0;
    FClean = 0;
    return Context;
  }

  const std::string_view Bytes = Buffer.View();
  if (Bytes.find_first_of("\r\n", size_t(std::clamp<int64_t>(FClean, 0, Size))) == std::string_view::npos) {
    AKeep = Size;
    FClean = Size;
    return Context;
  }

  std::string Text(Bytes);
  std::replace(Text.begin(), Text.end(), '\0', ' ');
  TqxStringList Lines;
  const int Tail = AddTextToList(Lines, Text, false);
  if (Tail > 0 && !Lines.Empty()) Lines.Delete(Lines.Count() - 1);
  AKeep = Tail;
  // A kept tail can end with the CR of a CR LF split across reads.
  FClean = Tail > 0 && Text.back() == '\r' ? Tail - 1 : Tail;

  const std::string CharSet = FServer.GetRequestCharSet(AConnection, Buffer);
  for (const std::string& Line : Lines) {
    const std::string Trimmed = Trim(Decode(Line, CharSet));
    if (Trimmed.empty()) continue;
    auto Params = FServer.CreateCommandParams(AConnection);
    Params->Parse(Trimmed);
    Context->Commands.push_back(std::move(Params));
  }
  return Context;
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
