#include "common/qxEncoder.h"

#include <algorithm>
#include <memory>

namespace qx {

namespace {

constexpr int64_t CopyChunkSize = 64 * 1024;

TqxMemoryStream StreamOf(const TBytes& ABytes) {
  return TqxMemoryStream(std::string_view(reinterpret_cast<const char*>(ABytes.data()), ABytes.size()));
}

TBytes BytesOf(const TqxMemoryStream& AStream) {
  const std::string_view View = AStream.View();
  return TBytes(View.begin(), View.end());
}

[[noreturn]] void RaiseUnsupportedFormat() { throw EqxEncoderError("Unsupported format.", -1); }

}  // namespace

int TqxEncoder::GetCharsPerLine() const {
  switch (FEncodeMethod) {
    case TqxEncodeMethod::cmQuotedPrintable:
      return std::clamp(FCharsPerLine, 4, 132);
    case TqxEncodeMethod::cmBase64: {
      if (FCharsPerLine < 64) return 64;
      // 4 * round(CharsPerLine / 4 + 0.25) with ties to even, in integers:
      // CharsPerLine / 4 + 0.25 is (CharsPerLine + 1) / 4.
      const int64_t Numerator = int64_t(FCharsPerLine) + 1;
      int64_t Groups = Numerator / 4;
      const int64_t Rest = Numerator % 4;
      if (Rest > 2 || (Rest == 2 && Groups % 2 != 0)) ++Groups;
      return int(std::min<int64_t>(Groups * 4, INT32_MAX / 4 * 4));
    }
    case TqxEncodeMethod::cmUUEncode:
      return std::clamp(FCharsPerLine, 3, 132);
    default:
      return FCharsPerLine < 1 ? 76 : FCharsPerLine;
  }
}

void TqxEncoder::Encode(TqxStream& ASource, TqxStream& ADestination) {
  const int64_t Total = ASource.Size() - ASource.Position();
  if (Total <= 0) return;
  FLastProgress = -1;
  switch (FEncodeMethod) {
    case TqxEncodeMethod::cmNone:
    case TqxEncodeMethod::cm8Bit: CopyData(ASource, ADestination, Total); break;
    case TqxEncodeMethod::cmQuotedPrintable: EncodeQuotedPrintable(ASource, ADestination, Total); break;
    case TqxEncodeMethod::cmBase64: EncodeBase64(ASource, ADestination, Total); break;
    case TqxEncodeMethod::cmUUEncode: EncodeUU(ASource, ADestination, Total); break;
    default: RaiseUnsupportedFormat();
  }
}

void TqxEncoder::Decode(TqxStream& ASource, TqxStream& ADestination) {
  const int64_t Total = ASource.Size() - ASource.Position();
  if (Total <= 0) return;
  FLastProgress = -1;
  switch (FEncodeMethod) {
    case TqxEncodeMethod::cmNone:
    case TqxEncodeMethod::cm8Bit: CopyData(ASource, ADestination, Total); break;
    case TqxEncodeMethod::cmQuotedPrintable: DecodeQuotedPrintable(ASource, ADestination, Total); break;
    case TqxEncodeMethod::cmBase64: DecodeBase64(ASource, ADestination, Total); break;
    case TqxEncodeMethod::cmUUEncode: DecodeUU(ASource, ADestination, Total); break;
    default: RaiseUnsupportedFormat();
  }
}

std::string TqxEncoder::EncodeString(std::string_view AText) {
  TqxMemoryStream Source = StreamOf(TqxTranslator::GetBytes(AText, FCharSet));
  TqxMemoryStream Destination;
  Encode(Source, Destination);
  return TqxTranslator::GetString(Destination.Memory(), size_t(Destination.Size()), FCharSet);
}

std::string TqxEncoder::EncodeStream(TqxStream& AStream) {
  TqxMemoryStream Destination;
  Encode(AStream, Destination);
  return Destination.ToString();
}

std::string TqxEncoder::EncodeBytes(const TBytes& ABytes) {
  TqxMemoryStream Source = StreamOf(ABytes);
  return EncodeStream(Source);
}

std::string TqxEncoder::EncodeBytes(const TBytes& ABytes, int AStart, int ACount) {
  const int64_t Size = int64_t(ABytes.size());
  const int64_t Start = std::clamp<int64_t>(AStart, 0, Size);
  const int64_t Count = std::clamp<int64_t>(ACount, 0, Size - Start);
  TqxMemoryStream Source(std::string_view(reinterpret_cast<const char*>(ABytes.data()) + Start, size_t(Count)));
  return EncodeStream(Source);
}

void TqxEncoder::DecodeToStream(std::string_view AText, TqxStream& ADestination) {
  TqxMemoryStream Source = StreamOf(TqxTranslator::GetBytes(AText, FCharSet));
  Decode(Source, ADestination);
}

TBytes TqxEncoder::DecodeBytes(std::string_view AText) {
  TqxMemoryStream Destination;
  DecodeToStream(AText, Destination);
  return BytesOf(Destination);
}

std::string TqxEncoder::DecodeString(std::string_view AText) {
  TqxMemoryStream Destination;
  DecodeToStream(AText, Destination);
  return TqxTranslator::GetString(Destination.Memory(), size_t(Destination.Size()), FCharSet);
}

TqxEncodeMethod TqxEncoder::GetPreferredEncoding(TqxStream& AStream) {
  const int64_t Start = AStream.Position();
  const int64_t Total = AStream.Size() - Start;
  const int64_t HighLimit = Total / 2;
  TqxEncodeMethod Result = TqxEncodeMethod::cmNone;
  int64_t LineLength = 0;
  int64_t HighCount = 0;
  bool Decided = false;
  std::unique_ptr<uint8_t[]> Chunk(new uint8_t[size_t(std::clamp<int64_t>(Total, 1, CopyChunkSize))]);
  int64_t Done = 0;
  while (!Decided && Done < Total) {
    const int64_t N = AStream.Read(Chunk.get(), std::min(Total - Done, CopyChunkSize));
    if (N <= 0) break;
    Done += N;
    for (int64_t I = 0; I < N; ++I) {
      const uint8_t B = Chunk[size_t(I)];
      if (B == 13 || B == 10) {
        if (LineLength > FCharsPerLine) Result = TqxEncodeMethod::cmQuotedPrintable;
        LineLength = 0;
      } else if (B >= 32 && B <= 126) {
        ++LineLength;
      } else if (B >= 127) {
        Result = TqxEncodeMethod::cmQuotedPrintable;
        if (++HighCount > HighLimit) {
          Result = TqxEncodeMethod::cmBase64;
          Decided = true;
          break;
        }
      } else if (B == 27 && FAllowESC) {
        ++LineLength;
      } else {
        // TAB and the other controls do not survive mail transport as text.
        Result = TqxEncodeMethod::cmBase64;
        Decided = true;
        break;
      }
    }
  }
  if (!Decided && LineLength > FCharsPerLine && Result == TqxEncodeMethod::cmNone)
    Result = TqxEncodeMethod::cmQuotedPrintable;
  AStream.SetPosition(Start);
  return Result;
}

std::string TqxEncoder::EncodeString(std::string_view AText, TqxEncodeMethod AMethod) {
  TqxEncoder Encoder;
  Encoder.SetEncodeMethod(AMethod);
  Encoder.SetSuppressCrlf(true);
  return Encoder.EncodeString(AText);
}

std::string TqxEncoder::EncodeStream(TqxStream& AStream, TqxEncodeMethod AMethod) {
  TqxEncoder Encoder;
  Encoder.SetEncodeMethod(AMethod);
  Encoder.SetSuppressCrlf(true);
  return Encoder.EncodeStream(AStream);
}

std::string TqxEncoder::EncodeBytes(const TBytes& ABytes, TqxEncodeMethod AMethod) {
  TqxEncoder Encoder;
  Encoder.SetEncodeMethod(AMethod);
  Encoder.SetSuppressCrlf(true);
  return Encoder.EncodeBytes(ABytes);
}

std::string TqxEncoder::EncodeBytesInLines(const TBytes& ABytes, TqxEncodeMethod AMethod) {
  TqxEncoder Encoder;
  Encoder.SetEncodeMethod(AMethod);
  return Encoder.EncodeBytes(ABytes);
}

std::string TqxEncoder::DecodeString(std::string_view AText, TqxEncodeMethod AMethod) {
  TqxEncoder Encoder;
  Encoder.SetEncodeMethod(AMethod);
  return Encoder.DecodeString(AText);
}

void TqxEncoder::DecodeToStream(std::string_view AText, TqxStream& ADestination, TqxEncodeMethod AMethod) {
  TqxEncoder Encoder;
  Encoder.SetEncodeMethod(AMethod);
  Encoder.DecodeToStream(AText, ADestination);
}

TBytes TqxEncoder::DecodeBytes(std::string_view AText, TqxEncodeMethod AMethod) {
  TqxEncoder Encoder;
  Encoder.SetEncodeMethod(AMethod);
  return Encoder.DecodeBytes(AText);
}

void TqxEncoder::DoProgress(int64_t ABytesProceed, int64_t ATotalBytes) {
  if (OnProgress) OnProgress(this, ABytesProceed, ATotalBytes);
}

void TqxEncoder::ReportProgress(int64_t ADone, int64_t ATotal) {
  if (ADone == FLastProgress) return;
  FLastProgress = ADone;
  DoProgress(ADone, ATotal);
}

TBytes TqxEncoder::ReadSource(TqxStream& ASource, int64_t ATotal) {
  TBytes Result(size_t(std::max<int64_t>(ATotal, 0)));
  size_t Done = 0;
  while (Done < Result.size()) {
    const int64_t N = ASource.Read(Result.data() + Done, int64_t(Result.size() - Done));
    if (N <= 0) break;
    Done += size_t(N);
  }
  Result.resize(Done);
  return Result;
}

void TqxEncoder::CopyData(TqxStream& ASource, TqxStream& ADestination, int64_t ATotal) {
  ReportProgress(0, ATotal);
  std::unique_ptr<uint8_t[]> Chunk(new uint8_t[size_t(std::min(ATotal, CopyChunkSize))]);
  int64_t Done = 0;
  while (Done < ATotal) {
    const int64_t N = ASource.Read(Chunk.get(), std::min(ATotal - Done, CopyChunkSize));
    if (N <= 0) break;
    ADestination.WriteBuffer(Chunk.get(), N);
    Done += N;
    ReportProgress(Done, ATotal);
  }
  ReportProgress(ATotal, ATotal);
}

}  // namespace qx
