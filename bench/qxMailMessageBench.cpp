#include <benchmark/benchmark.h>

#include <string>

#include "bench/qxBenchMessages.h"
#include "common/qxStringList.h"
#include "mail/qxMailMessage.h"

namespace {

using qx::bench::MultipartMessage;
using qx::bench::PlainMessage;

void Parse(benchmark::State& AState, const qx::TqxStringList& ASource) {
  const int64_t Bytes = int64_t(ASource.Text().size());
  for (auto _ : AState) {
    qx::TqxMailMessage Message;
    Message.ParseMessage(ASource);
    benchmark::DoNotOptimize(Message.Bodies().Count());
  }
  AState.SetBytesProcessed(AState.iterations() * Bytes);
  AState.SetItemsProcessed(AState.iterations());
}

void BM_MailMessageParsePlain4K(benchmark::State& AState) {
  static const qx::TqxStringList Source = PlainMessage();
  Parse(AState, Source);
}
BENCHMARK(BM_MailMessageParsePlain4K);

void BM_MailMessageParseMultipart1M(benchmark::State& AState) {
  static const qx::TqxStringList Source = MultipartMessage();
  Parse(AState, Source);
}
BENCHMARK(BM_MailMessageParseMultipart1M);

}  // namespace
