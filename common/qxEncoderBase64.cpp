#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "common/qxEncoder.h"

namespace qx {

namespace {

constexpr char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two output characters per 12 input bits halves the lookups of the hot loop.
constexpr std::array<char, 2 * 4096> MakePairTable() {
  std::array<char, 2 * 4096> Result{};
  for (int I = 0; I < 4096; ++I) {
    Result[size_t(2 * I)] = Alphabet[I >> 6];
    Result[size_t(2 * I + 1)] = Alphabet[I & 63];
  }
  return Result;
}
constexpr std::array<char, 2 * 4096> PairTable = MakePairTable();

constexpr int8_t SkipChar = -1;
constexpr int8_t BadChar = -2;

constexpr std::array<int8_t, 256> MakeValueTable() {
  std::array<int8_t, 256> Result{};
  for (auto& V : Result) V = BadChar;
  for (int I = 0; I < 64; ++I) Result[uint8_t(Alphabet[I])] = int8_t(I);
  Result['\r'] = Result['\n'] = Result[' '] = Result['='] = SkipChar;
  return Result;
}
constexpr std::array<int8_t, 256> ValueTable = MakeValueTable();

// The values of a group of four characters pre-shifted into place, so that a
// clean group is four lookups ORed together. Anything that is not an
// alphabet character sets bit 24 and sends the group down the careful path.
constexpr uint32_t NotInGroup = 1u << 24;

constexpr std::array<uint32_t, 256> MakeShiftedTable(int AShift) {
  std::array<uint32_t, 256> Result{};
  for (int I = 0; I < 256; ++I)
    Result[size_t(I)] = ValueTable[size_t(I)] >= 0 ? uint32_t(ValueTable[size_t(I)]) << AShift : NotInGroup;
  return Result;
}
constexpr std::array<uint32_t, 256> Shifted0 = MakeShiftedTable(18);
constexpr std::array<uint32_t, 256> Shifted1 = MakeShiftedTable(12);
constexpr std::array<uint32_t, 256> Shifted2 = MakeShiftedTable(6);
constexpr std::array<uint32_t, 256> Shifted3 = MakeShiftedTable(0);

constexpr size_t EncodedLength(size_t ACount) { return (ACount + 2) / 3 * 4; }

// ACount bytes as base64 with padding at the end; returns the end of the output.
uint8_t* EncodeBlock(const uint8_t* ASource, size_t ACount, uint8_t* ADest) {
  const uint8_t* const Full = ASource + ACount / 3 * 3;
  while (ASource != Full) {
    const uint32_t V = uint32_t(ASource[0]) << 16 | uint32_t(ASource[1]) << 8 | ASource[2];
    std::memcpy(ADest, &PairTable[size_t(V >> 12) * 2], 2);
    std::memcpy(ADest + 2, &PairTable[size_t(V & 0xFFF) * 2], 2);
    ASource += 3;
    ADest += 4;
  }
  switch (ACount % 3) {
    case 1:
      ADest[0] = uint8_t(Alphabet[ASource[0] >> 2]);
      ADest[1] = uint8_t(Alphabet[(ASource[0] & 3) << 4]);
      ADest[2] = ADest[3] = '=';
      ADest += 4;
      break;
    case 2:
      ADest[0] = uint8_t(Alphabet[ASource[0] >> 2]);
      ADest[1] = uint8_t(Alphabet[(ASource[0] & 3) << 4 | ASource[1] >> 4]);
      ADest[2] = uint8_t(Alphabet[(ASource[1] & 15) << 2]);
      ADest[3] = '=';
      ADest += 4;
      break;
  }
  return ADest;
}

}  // namespace

void TqxEncoder::EncodeBase64(TqxStream& ASource, TqxStream& ADestination, int64_t ATotal) {
  ReportProgress(0, ATotal);
  const TBytes Source = ReadSource(ASource, ATotal);
  const size_t Count = Source.size();
  if (Count > 0) {
    const size_t PerLine = FSuppressCrlf ? Count : size_t(int64_t(GetCharsPerLine()) * 3 / 4);
    const size_t Lines = (Count + PerLine - 1) / PerLine;
    const size_t LastLine = Count - (Lines - 1) * PerLine;
    const size_t OutSize = (Lines - 1) * (EncodedLength(PerLine) + 2) + EncodedLength(LastLine);
    std::unique_ptr<uint8_t[]> Out(new uint8_t[OutSize]);

    // Reading the source counts as the first half of the work.
    const int64_t Half = ATotal / 2;
    ReportProgress(Half, ATotal);
    const size_t ReportStep = std::max<size_t>(Count / 1000, 1);
    size_t NextReport = ReportStep;

    const uint8_t* Src = Source.data();
    uint8_t* Dst = Out.get();
    for (size_t Done = 0; Done < Count;) {
      const size_t N = std::min(PerLine, Count - Done);
      Dst = EncodeBlock(Src + Done, N, Dst);
      Done += N;
      if (Done < Count) {
        *Dst++ = '\r';
        *Dst++ = '\n';
        if (Done >= NextReport) {
          ReportProgress(Half + int64_t(double(ATotal - Half) * double(Done) / double(Count)), ATotal);
          NextReport = Done + ReportStep;
        }
      }
    }
    ADestination.WriteBuffer(Out.get(), int64_t(OutSize));
  }
  ReportProgress(ATotal, ATotal);
}

void TqxEncoder::DecodeBase64(TqxStream& ASource, TqxStream& ADestination, int64_t ATotal) {
  ReportProgress(0, ATotal);
  const int64_t PieceSize = std::min<int64_t>(FBatchSize, ATotal);
  std::unique_ptr<uint8_t[]> Piece(new uint8_t[size_t(PieceSize)]);
  // At most six bits per source byte come out.
  std::unique_ptr<uint8_t[]> Out(new uint8_t[size_t(ATotal / 4 * 3 + 3)]);
  uint8_t* Dst = Out.get();

  // Carried from piece to piece: the bits of an unfinished group of four.
  uint32_t Bits = 0;
  int Pending = 0;
  bool Stopped = false;
  int64_t Done = 0;
  while (Done < ATotal && !Stopped) {
    const int64_t N = ASource.Read(Piece.get(), std::min(PieceSize, ATotal - Done));
    if (N <= 0) break;
    Done += N;
    const uint8_t* P = Piece.get();
    const uint8_t* const End = P + N;
    while (P != End) {
      if (Pending == 0) {
        while (End - P >= 4) {
          const uint32_t V = Shifted0[P[0]] | Shifted1[P[1]] | Shifted2[P[2]] | Shifted3[P[3]];
          if (V & NotInGroup) break;
          Dst[0] = uint8_t(V >> 16);
          Dst[1] = uint8_t(V >> 8);
          Dst[2] = uint8_t(V);
          Dst += 3;
          P += 4;
        }
        if (P == End) break;
      }
      const int8_t Value = ValueTable[*P++];
      if (Value >= 0) {
        Bits = Bits << 6 | uint32_t(Value);
        if (++Pending == 4) {
          Dst[0] = uint8_t(Bits >> 16);
          Dst[1] = uint8_t(Bits >> 8);
          Dst[2] = uint8_t(Bits);
          Dst += 3;
          Bits = 0;
          Pending = 0;
        }
      } else if (Value == BadChar) {
        if (FErrorProcessing == TqxEncodeErrorProcessing::epStop)
          throw EqxEncoderError("Wrong symbols in source stream.", -2);
        Stopped = true;
        break;
      }
    }
    ReportProgress(Done, ATotal);
  }
  // Whole bytes of an unfinished group still count; its leftover bits do not.
  if (Pending == 2) {
    *Dst++ = uint8_t(Bits >> 4);
  } else if (Pending == 3) {
    *Dst++ = uint8_t(Bits >> 10);
    *Dst++ = uint8_t(Bits >> 2);
  }
  ADestination.WriteBuffer(Out.get(), Dst - Out.get());
  ReportProgress(Stopped ? Done : ATotal, ATotal);
}

}  // namespace qx
