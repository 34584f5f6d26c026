#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "common/qxEncoder.h"

namespace qx {

namespace {

// Big enough that the stream is asked rarely, small enough that a huge
// message file is never held whole.
constexpr int64_t ChunkSize = 64 * 1024;

constexpr char HexDigits[] = "0123456789ABCDEF";

constexpr std::array<bool, 256> MakeLiteralTable() {
  std::array<bool, 256> Result{};
  for (int I = 32; I <= 126; ++I) Result[size_t(I)] = I != '=';
  return Result;
}
constexpr std::array<bool, 256> Literal = MakeLiteralTable();

constexpr std::array<int8_t, 256> MakeHexTable() {
  std::array<int8_t, 256> Result{};
  for (auto& V : Result) V = -1;
  for (int I = 0; I < 10; ++I) Result[size_t('0' + I)] = int8_t(I);
  for (int I = 0; I < 6; ++I) Result[size_t('A' + I)] = Result[size_t('a' + I)] = int8_t(10 + I);
  return Result;
}
constexpr std::array<int8_t, 256> HexValue = MakeHexTable();

// One line without its break; returns the end of the output and whether the
// line ended inside an escape (a soft break).
uint8_t* DecodeLine(const uint8_t* P, const uint8_t* AEnd, uint8_t* ADest, bool& ASoftBreak) {
  ASoftBreak = false;
  while (P != AEnd) {
    const uint8_t C = *P++;
    if (C != '=') {
      *ADest++ = C;
      continue;
    }
    if (P == AEnd) {
      ASoftBreak = true;
      break;
    }
    const int8_t High = HexValue[*P];
    if (High < 0) {
      *ADest++ = '=';
      *ADest++ = *P++;
      continue;
    }
    if (P + 1 == AEnd) {
      ASoftBreak = true;
      break;
    }
    const int8_t Low = HexValue[P[1]];
    if (Low < 0) {
      *ADest++ = '=';
      *ADest++ = P[1];
    } else {
      *ADest++ = uint8_t(High << 4 | Low);
    }
    P += 2;
  }
  return ADest;
}

}  // namespace

void TqxEncoder::EncodeQuotedPrintable(TqxStream& ASource, TqxStream& ADestination, int64_t ATotal) {
  ReportProgress(0, ATotal);
  const bool SoftBreaks = !FSuppressCrlf;
  const int Limit = GetCharsPerLine() - 6;
  int LineLength = 0;

  // One spare byte in front holds a CR left over from the previous chunk,
  // whose LF may be the next chunk's first byte.
  std::unique_ptr<uint8_t[]> Buffer(new uint8_t[size_t(ChunkSize + 1)]);
  // Worst case per source byte: a soft break before it and an escape.
  std::unique_ptr<uint8_t[]> Out(new uint8_t[size_t((ChunkSize + 1) * 6)]);
  size_t Carried = 0;
  int64_t Offset = 0;  // source position of Buffer[0]
  int64_t Read = 0;
  for (;;) {
    const int64_t N = Read < ATotal ? ASource.Read(Buffer.get() + Carried, std::min(ChunkSize, ATotal - Read)) : 0;
    Read += std::max<int64_t>(N, 0);
    const bool AtEnd = N <= 0 || Read >= ATotal;
    const size_t Have = Carried + size_t(std::max<int64_t>(N, 0));
    const size_t Stop = !AtEnd && Have > 0 && Buffer[Have - 1] == '\r' ? Have - 1 : Have;

    const uint8_t* const In = Buffer.get();
    uint8_t* Dst = Out.get();
    size_t I = 0;
    while (I < Stop) {
      if (SoftBreaks && LineLength > Limit) {
        std::memcpy(Dst, "=\r\n", 3);
        Dst += 3;
        LineLength = 0;
        ReportProgress(Offset + int64_t(I), ATotal);
      }
      const uint8_t B = In[I];
      if (B == '\r' && I + 1 < Have && In[I + 1] == '\n') {
        *Dst++ = '\r';
        *Dst++ = '\n';
        LineLength = 0;
        I += 2;
        ReportProgress(Offset + int64_t(I), ATotal);
        continue;
      }
      if (Literal[B]) {
        *Dst++ = B;
        ++LineLength;
      } else {
        Dst[0] = '=';
        Dst[1] = uint8_t(HexDigits[B >> 4]);
        Dst[2] = uint8_t(HexDigits[B & 15]);
        Dst += 3;
        LineLength += 3;
      }
      ++I;
    }
    ADestination.WriteBuffer(Out.get(), Dst - Out.get());
    Carried = Have - I;
    if (Carried > 0) Buffer[0] = Buffer[I];
    Offset += int64_t(I);
    if (AtEnd) break;
  }
  ReportProgress(ATotal, ATotal);
}

void TqxEncoder::DecodeQuotedPrintable(TqxStream& ASource, TqxStream& ADestination, int64_t ATotal) {
  ReportProgress(0, ATotal);
  // Holds an unfinished line carried over from the previous chunk plus the
  // next chunk; grows only for lines longer than a chunk.
  std::vector<uint8_t> Buffer;
  std::vector<uint8_t> Out;
  size_t Carried = 0;
  int64_t Offset = 0;
  int64_t Read = 0;
  for (;;) {
    Buffer.resize(Carried + size_t(ChunkSize));
    const int64_t N = Read < ATotal ? ASource.Read(Buffer.data() + Carried, std::min(ChunkSize, ATotal - Read)) : 0;
    Read += std::max<int64_t>(N, 0);
    const bool AtEnd = N <= 0 || Read >= ATotal;
    const size_t Have = Carried + size_t(std::max<int64_t>(N, 0));

    // A line never decodes longer than itself; its break becomes CR LF.
    Out.resize(Have * 2 + 2);
    const uint8_t* const In = Buffer.data();
    uint8_t* Dst = Out.data();
    size_t Pos = 0;
    // The carried part holds no break, except perhaps a CR at its end.
    const size_t ScanFrom = Carried > 0 && In[Carried - 1] == '\r' ? Carried - 1 : Carried;
    while (Pos < Have) {
      size_t End = std::max(Pos, ScanFrom);
      while (End < Have && In[End] != '\r' && In[End] != '\n') ++End;
      if (End == Have && !AtEnd) break;
      size_t BreakLength = 0;
      if (End < Have) {
        if (In[End] == '\r' && End + 1 == Have && !AtEnd) break;
        BreakLength = In[End] == '\r' && End + 1 < Have && In[End + 1] == '\n' ? 2 : 1;
      }
      bool SoftBreak = false;
      Dst = DecodeLine(In + Pos, In + End, Dst, SoftBreak);
      if (BreakLength > 0 && !SoftBreak) {
        *Dst++ = '\r';
        *Dst++ = '\n';
      }
      Pos = End + BreakLength;
      ReportProgress(Offset + int64_t(Pos), ATotal);
    }
    ADestination.WriteBuffer(Out.data(), Dst - Out.data());
    Carried = Have - Pos;
    if (Carried > 0) std::memmove(Buffer.data(), Buffer.data() + Pos, Carried);
    Offset += int64_t(Pos);
    if (AtEnd) break;
  }
  ReportProgress(ATotal, ATotal);
}

}  // namespace qx
