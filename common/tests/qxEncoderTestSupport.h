#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <string_view>

#include "common/qxEncoder.h"

namespace qx::test {

inline std::string EncodeText(TqxEncoder& AEncoder, std::string_view AInput) {
  TqxMemoryStream Source(AInput);
  TqxMemoryStream Destination;
  AEncoder.Encode(Source, Destination);
  return Destination.ToString();
}

inline std::string DecodeText(TqxEncoder& AEncoder, std::string_view AInput) {
  TqxMemoryStream Source(AInput);
  TqxMemoryStream Destination;
  AEncoder.Decode(Source, Destination);
  return Destination.ToString();
}

inline TqxEncoder MakeEncoder(TqxEncodeMethod AMethod, int ACharsPerLine = 76, bool ASuppressCrlf = false) {
  TqxEncoder Encoder;
  Encoder.SetEncodeMethod(AMethod);
  Encoder.SetCharsPerLine(ACharsPerLine);
  Encoder.SetSuppressCrlf(ASuppressCrlf);
  return Encoder;
}

inline std::string RandomBytes(size_t ACount, uint32_t ASeed) {
  std::mt19937 Random(ASeed);
  std::string Result(ACount, '\0');
  for (auto& C : Result) C = char(Random() & 0xFF);
  return Result;
}

// Text-like bytes with plenty of CR LF pairs, lone CRs and LFs, blanks and '='.
inline std::string RandomMailText(size_t ACount, uint32_t ASeed) {
  static constexpr std::string_view Pieces[] = {"\r\n", "\r", "\n", " ", "=", "\t", "\xE9", "abc", "Zz9", "~"};
  std::mt19937 Random(ASeed);
  std::string Result;
  while (Result.size() < ACount) Result += Pieces[Random() % std::size(Pieces)];
  Result.resize(ACount);
  return Result;
}

// A stream that hands out at most a few bytes per Read, as a socket or pipe
// may: coders must not mistake a short read for the end or lose state at
// the cut.
class TTrickleStream : public TqxMemoryStream {
public:
  TTrickleStream(std::string_view AData, int64_t AStep) : TqxMemoryStream(AData), FStep(AStep) {}
  int64_t Read(void* ABuffer, int64_t ACount) override {
    return TqxMemoryStream::Read(ABuffer, std::min(ACount, FStep));
  }

private:
  int64_t FStep;
};

inline void ExpectEncoderError(const std::function<void()>& AAction, int ACode, const std::string& AText) {
  try {
    AAction();
    ADD_FAILURE() << "no EqxEncoderError raised";
  } catch (const EqxEncoderError& E) {
    EXPECT_EQ(E.ErrorCode(), ACode);
    EXPECT_EQ(std::string(E.what()), AText);
  }
}

}  // namespace qx::test
