#include <benchmark/benchmark.h>

#include <string>

#include "bench/qxBenchMessages.h"
#include "common/qxStream.h"
#include "common/qxStringList.h"
#include "mail/qxImapFetch.h"

// What a mail client's first look at a message costs: FETCH (ENVELOPE
// BODYSTRUCTURE), the structure parsing the source afresh as it does per item.
namespace {

using qx::bench::MultipartMessage;
using qx::bench::PlainMessage;

void EnvelopeAndStructure(benchmark::State& AState, const qx::TqxStringList& ASource) {
  const int64_t Bytes = int64_t(ASource.Text().size());
  for (auto _ : AState) {
    qx::TqxMemoryStream Response;
    qx::TqxImap4FetchEnvelope::Build(ASource, Response);
    qx::TqxImap4FetchBodyStructure::Build(ASource, Response);
    benchmark::DoNotOptimize(Response.Size());
  }
  AState.SetBytesProcessed(AState.iterations() * Bytes);
  AState.SetItemsProcessed(AState.iterations());
}

void Section(benchmark::State& AState, const qx::TqxStringList& ASource, const char* ASection) {
  const int64_t Bytes = int64_t(ASource.Text().size());
  for (auto _ : AState) {
    qx::TqxMemoryStream Response;
    qx::TqxImap4FetchBody Body;
    Body.Build(ASource, "BODY[]", Response, ASection);
    benchmark::DoNotOptimize(Response.Size());
  }
  AState.SetBytesProcessed(AState.iterations() * Bytes);
  AState.SetItemsProcessed(AState.iterations());
}

void BM_ImapFetchEnvelopeStructurePlain4K(benchmark::State& AState) {
  static const qx::TqxStringList Source = PlainMessage();
  EnvelopeAndStructure(AState, Source);
}
BENCHMARK(BM_ImapFetchEnvelopeStructurePlain4K);

void BM_ImapFetchEnvelopeStructureMultipart1M(benchmark::State& AState) {
  static const qx::TqxStringList Source = MultipartMessage();
  EnvelopeAndStructure(AState, Source);
}
BENCHMARK(BM_ImapFetchEnvelopeStructureMultipart1M);

// The attachment's literal: a parse plus a copy of the encoded lines.
void BM_ImapFetchAttachmentSectionMultipart1M(benchmark::State& AState) {
  static const qx::TqxStringList Source = MultipartMessage();
  Section(AState, Source, "2");
}
BENCHMARK(BM_ImapFetchAttachmentSectionMultipart1M);

// Field lists need no parse of the bodies.
void BM_ImapFetchHeaderFieldsMultipart1M(benchmark::State& AState) {
  static const qx::TqxStringList Source = MultipartMessage();
  Section(AState, Source, "HEADER.FIELDS (From To Subject Date)");
}
BENCHMARK(BM_ImapFetchHeaderFieldsMultipart1M);

}  // namespace
