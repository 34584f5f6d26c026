/*
 * Turns a whole source, held in memory, into uuencoded lines and back. An encoded line starts with
 * a character for its byte count, followed by six-bit values as printable characters. UUChar and
 * UUValue are the two directions of that mapping, and ValueCount lets the encoder size its buffer
 * before writing. The encoder writes no begin line, but the decoder skips one if it comes first,
 * and it stops at a line whose count is zero.
 */
#include <algorithm>
#include <cstring>
#include <memory>

#include "common/qxEncoder.h"

namespace qx {

namespace {

// A blank would be lost to trailing-space trimming in transport; 0 goes out
// as the backquote instead.
inline uint8_t UUChar(uint32_t AValue) {
  // Callers pass shifted bytes with surplus high bits; the mask keeps the low six.
  AValue &= 63;
  return AValue == 0 ? uint8_t('`') : uint8_t(AValue + 32);
}

// The backquote gives 96 - 32 = 64, which the mask turns into 0; a blank gives 0 directly, so both
// decode alike.
inline uint32_t UUValue(uint8_t AChar) { return uint32_t(AChar - 32) & 63; }

// A leftover byte needs two characters and two leftover bytes need three, so 10 bytes take 12 + 2
// = 14.
constexpr size_t ValueCount(size_t ABytes) { return ABytes / 3 * 4 + (ABytes % 3 ? ABytes % 3 + 1 : 0); }

}  // namespace

void TqxEncoder::EncodeUU(TqxStream& ASource, TqxStream& ADestination, int64_t ATotal) {
  ReportProgress(0, ATotal);
  const TBytes Source = ReadSource(ASource, ATotal);
  const size_t Count = Source.size();
  if (Count > 0) {
    const size_t PerLine = FSuppressCrlf ? Count : size_t(int64_t(GetCharsPerLine()) * 3 / 4);
    const size_t Lines = (Count + PerLine - 1) / PerLine;
    const size_t LastLine = Count - (Lines - 1) * PerLine;
    const size_t LineEnd = FSuppressCrlf ? 0 : 2;
    // Has to cover exactly what the loop and the closing line write. At 45 bytes a line, 100 bytes
    // need 2 * (1 + 60 + 2) + 1 + 14 + 2 + 3 = 146.
    const size_t OutSize = (Lines - 1) * (1 + ValueCount(PerLine) + LineEnd) + 1 + ValueCount(LastLine) + LineEnd +
                           (FSuppressCrlf ? 0 : 3);
    std::unique_ptr<uint8_t[]> Out(new uint8_t[OutSize]);

    const uint8_t* Src = Source.data();
    uint8_t* Dst = Out.get();
    for (size_t Done = 0; Done < Count;) {
      const size_t N = std::min(PerLine, Count - Done);
      const uint8_t* P = Src + Done;
      *Dst++ = UUChar(uint32_t(N));
      for (size_t Group = N / 3; Group > 0; --Group, P += 3) {
        Dst[0] = UUChar(P[0] >> 2);
        Dst[1] = UUChar(uint32_t(P[0]) << 4 | P[1] >> 4);
        Dst[2] = UUChar(uint32_t(P[1]) << 2 | P[2] >> 6);
        Dst[3] = UUChar(P[2]);
        Dst += 4;
      }
      // The tail gets no padding characters; DecodeUU takes the values a line lacks as 0.
      switch (N % 3) {
        case 1:
          Dst[0] = UUChar(P[0] >> 2);
          Dst[1] = UUChar(uint32_t(P[0]) << 4);
          Dst += 2;
          break;
        case 2:
          Dst[0] = UUChar(P[0] >> 2);
          Dst[1] = UUChar(uint32_t(P[0]) << 4 | P[1] >> 4);
          Dst[2] = UUChar(uint32_t(P[1]) << 2);
          Dst += 3;
          break;
      }
      if (!FSuppressCrlf) {
        *Dst++ = '\r';
        *Dst++ = '\n';
      }
      Done += N;
      ReportProgress(int64_t(Done), ATotal);
    }
    if (!FSuppressCrlf) {
      std::memcpy(Dst, "`\r\n", 3);
      Dst += 3;
    }
    ADestination.WriteBuffer(Out.get(), Dst - Out.get());
  }
  ReportProgress(ATotal, ATotal);
}

void TqxEncoder::DecodeUU(TqxStream& ASource, TqxStream& ADestination, int64_t ATotal) {
  ReportProgress(0, ATotal);
  const TBytes Source = ReadSource(ASource, ATotal);
  const uint8_t* const In = Source.data();
  const size_t Count = Source.size();
  // A one-character line may announce 63 bytes, so the output cannot be
  // sized from the input; it grows as lines come.
  TBytes Out;
  Out.reserve(Count / 4 * 3 + 64);
  bool FirstLine = true;
  size_t Pos = 0;
  while (Pos < Count) {
    size_t End = Pos;
    while (End < Count && In[End] != '\r' && In[End] != '\n') ++End;
    const uint8_t* Line = In + Pos;
    const size_t Length = End - Pos;
    // Steps over a single break character, so the LF of a CR LF comes round as an empty line.
    // After an unterminated last line Pos is Count + 1, hence the min in the progress call.
    Pos = End + 1;
    // The gap between CR and LF, or a blank line, carries no length.
    if (Length == 0) continue;
    if (FirstLine) {
      FirstLine = false;
      if (Length >= 5 && std::memcmp(Line, "begin", 5) == 0) continue;
    }
    const size_t N = UUValue(Line[0]);
    if (N == 0) break;
    // Values the line lacks count as 0, so the line still yields N bytes.
    const auto Value = [&](size_t AIndex) { return AIndex < Length ? UUValue(Line[AIndex]) : 0u; };
    const size_t Start = Out.size();
    Out.resize(Start + N);
    uint8_t* Dst = Out.data() + Start;
    // Index starts at 1 because the length character sits at 0. Take trims the last group: N = 4
    // yields 3 bytes, then 1.
    for (size_t Produced = 0, Index = 1; Produced < N; Index += 4) {
      const uint32_t Bits = Value(Index) << 18 | Value(Index + 1) << 12 | Value(Index + 2) << 6 | Value(Index + 3);
      const uint8_t Bytes[3] = {uint8_t(Bits >> 16), uint8_t(Bits >> 8), uint8_t(Bits)};
      const size_t Take = std::min<size_t>(3, N - Produced);
      std::memcpy(Dst + Produced, Bytes, Take);
      Produced += Take;
    }
    ReportProgress(int64_t(std::min(Pos, Count)), ATotal);
  }
  if (!Out.empty()) ADestination.WriteBuffer(Out.data(), int64_t(Out.size()));
  ReportProgress(ATotal, ATotal);
}

}  // namespace qx
