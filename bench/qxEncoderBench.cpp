// Our base64 and quoted-printable coders on 1 MiB of random bytes, with
// OpenSSL's base64 on the same data in the same run so the ratio can be read
// off. Our coders run through their stream interface, as callers use them:
// the copy into and out of the memory streams is part of what is measured.
//
// Fairness: EVP_EncodeBlock writes one unbroken line, so it is set against
// our SuppressCrlf form; EVP_EncodeUpdate writes 64-character lines with LF,
// so it is set against our default 76-character CR LF lines. Both decoders
// read the very same text: what our encoder writes with its defaults
// (76-character lines with CR LF, which EVP_DecodeUpdate skips like we do).
// Every figure counts the 1 MiB of binary data, whichever side it is on.

#include <openssl/evp.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/qxEncoder.h"

namespace {

using qx::TqxEncodeMethod;
using qx::TqxEncoder;
using qx::TqxMemoryStream;

constexpr size_t DataSize = 1024 * 1024;

const std::string& RandomData() {
  static const std::string Data = [] {
    std::mt19937_64 Random(20240611);
    std::string Result(DataSize, '\0');
    for (auto& C : Result) C = char(Random() & 0xFF);
    return Result;
  }();
  return Data;
}

std::string Encoded(TqxEncodeMethod AMethod) {
  TqxEncoder Encoder;
  Encoder.SetEncodeMethod(AMethod);
  TqxMemoryStream Source(RandomData());
  TqxMemoryStream Destination;
  Encoder.Encode(Source, Destination);
  return Destination.ToString();
}

const std::string& Base64Text() {
  static const std::string Text = Encoded(TqxEncodeMethod::cmBase64);
  return Text;
}

const std::string& QuotedPrintableText() {
  static const std::string Text = Encoded(TqxEncodeMethod::cmQuotedPrintable);
  return Text;
}

void RunOurs(benchmark::State& AState, TqxEncoder& AEncoder, const std::string& AInput, bool AEncode) {
  TqxMemoryStream Source(AInput);
  TqxMemoryStream Destination;
  for (auto _ : AState) {
    Source.SetPosition(0);
    Destination.Clear();
    if (AEncode)
      AEncoder.Encode(Source, Destination);
    else
      AEncoder.Decode(Source, Destination);
    benchmark::DoNotOptimize(Destination.Memory());
  }
  AState.SetBytesProcessed(int64_t(AState.iterations()) * int64_t(DataSize));
}

void BM_Base64Encode_Qx_Lines(benchmark::State& AState) {
  TqxEncoder Encoder;
  Encoder.SetEncodeMethod(TqxEncodeMethod::cmBase64);
  RunOurs(AState, Encoder, RandomData(), true);
}

void BM_Base64Encode_Qx_OneLine(benchmark::State& AState) {
  TqxEncoder Encoder;
  Encoder.SetEncodeMethod(TqxEncodeMethod::cmBase64);
  Encoder.SetSuppressCrlf(true);
  RunOurs(AState, Encoder, RandomData(), true);
}

void BM_Base64Encode_OpenSSL_EncodeBlock(benchmark::State& AState) {
  const auto* In = reinterpret_cast<const unsigned char*>(RandomData().data());
  std::vector<unsigned char> Out((DataSize + 2) / 3 * 4 + 1);
  for (auto _ : AState) {
    benchmark::DoNotOptimize(EVP_EncodeBlock(Out.data(), In, int(DataSize)));
    benchmark::DoNotOptimize(Out.data());
  }
  AState.SetBytesProcessed(int64_t(AState.iterations()) * int64_t(DataSize));
}

void BM_Base64Encode_OpenSSL_EncodeUpdate(benchmark::State& AState) {
  const auto* In = reinterpret_cast<const unsigned char*>(RandomData().data());
  std::vector<unsigned char> Out(DataSize * 2);
  EVP_ENCODE_CTX* Context = EVP_ENCODE_CTX_new();
  for (auto _ : AState) {
    int Length = 0, Final = 0;
    EVP_EncodeInit(Context);
    if (EVP_EncodeUpdate(Context, Out.data(), &Length, In, int(DataSize)) != 1) throw std::runtime_error("encode");
    EVP_EncodeFinal(Context, Out.data() + Length, &Final);
    benchmark::DoNotOptimize(Out.data());
  }
  EVP_ENCODE_CTX_free(Context);
  AState.SetBytesProcessed(int64_t(AState.iterations()) * int64_t(DataSize));
}

void BM_Base64Decode_Qx(benchmark::State& AState) {
  TqxEncoder Encoder;
  Encoder.SetEncodeMethod(TqxEncodeMethod::cmBase64);
  RunOurs(AState, Encoder, Base64Text(), false);
}

void BM_Base64Decode_OpenSSL_DecodeUpdate(benchmark::State& AState) {
  const std::string& Text = Base64Text();
  const auto* In = reinterpret_cast<const unsigned char*>(Text.data());
  std::vector<unsigned char> Out(Text.size());
  EVP_ENCODE_CTX* Context = EVP_ENCODE_CTX_new();
  for (auto _ : AState) {
    int Length = 0, Final = 0;
    EVP_DecodeInit(Context);
    if (EVP_DecodeUpdate(Context, Out.data(), &Length, In, int(Text.size())) < 0) throw std::runtime_error("decode");
    EVP_DecodeFinal(Context, Out.data() + Length, &Final);
    if (size_t(Length + Final) != DataSize) throw std::runtime_error("decode length");
    benchmark::DoNotOptimize(Out.data());
  }
  EVP_ENCODE_CTX_free(Context);
  AState.SetBytesProcessed(int64_t(AState.iterations()) * int64_t(DataSize));
}

void BM_QuotedPrintableEncode_Qx(benchmark::State& AState) {
  TqxEncoder Encoder;
  Encoder.SetEncodeMethod(TqxEncodeMethod::cmQuotedPrintable);
  RunOurs(AState, Encoder, RandomData(), true);
}

void BM_QuotedPrintableDecode_Qx(benchmark::State& AState) {
  TqxEncoder Encoder;
  Encoder.SetEncodeMethod(TqxEncodeMethod::cmQuotedPrintable);
  RunOurs(AState, Encoder, QuotedPrintableText(), false);
}

}  // namespace

BENCHMARK(BM_Base64Encode_Qx_Lines);
BENCHMARK(BM_Base64Encode_OpenSSL_EncodeUpdate);
BENCHMARK(BM_Base64Encode_Qx_OneLine);
BENCHMARK(BM_Base64Encode_OpenSSL_EncodeBlock);
BENCHMARK(BM_Base64Decode_Qx);
BENCHMARK(BM_Base64Decode_OpenSSL_DecodeUpdate);
BENCHMARK(BM_QuotedPrintableEncode_Qx);
BENCHMARK(BM_QuotedPrintableDecode_Qx);

BENCHMARK_MAIN();
