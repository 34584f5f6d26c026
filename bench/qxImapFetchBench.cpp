#include <benchmark/benchmark.h>

#include <string>

#include "bench/baseline/qxBaselineFetch.h"
#include "bench/qxFetchMailbox.h"
#include "common/qxStream.h"
#include "mail/qxImapFetchList.h"
#include "mail/qxImapFetchMessage.h"
#include "mail/qxImapFetchRenderer.h"

// FETCH 1:* over a mailbox of 10,000 messages, as the server renders each
// message's response into its own buffer: the item model against the
// rendering it replaced, which dispatched on item names and parsed the
// message afresh for every item. Items per second are messages per second.
namespace {

using qx::bench::FetchMailbox;

constexpr const char* StructureItems = "(FLAGS ENVELOPE BODYSTRUCTURE)";
constexpr const char* HeaderItems = "(BODY.PEEK[HEADER.FIELDS (FROM SUBJECT DATE)])";

void ItemModel(benchmark::State& AState, const char* AItems) {
  const auto& Mailbox = FetchMailbox();
  qx::TqxImap4FetchList Items;
  if (!Items.Parse(AItems)) AState.SkipWithError("items do not parse");
  for (auto _ : AState) {
    int64_t Bytes = 0;
    for (size_t I = 0; I < Mailbox.size(); ++I) {
      qx::TqxImap4FetchMessage Message(Mailbox[I], {uint32_t(I + 1), uint32_t(I + 1), "\\Seen", {}});
      qx::TqxMemoryStream Response;
      qx::TqxImap4FetchRenderer::Render(Items, Message, Response);
      Bytes += Response.Size();
    }
    benchmark::DoNotOptimize(Bytes);
  }
  AState.SetItemsProcessed(AState.iterations() * int64_t(Mailbox.size()));
}

// The old server loop over the old renderers, for the items measured here.
void Baseline(benchmark::State& AState, const char* AItems) {
  namespace old = qx::baseline;
  const auto& Mailbox = FetchMailbox();
  old::TqxImap4FetchList Items;
  const std::string Text(AItems);
  if (!Items.Parse(Text.substr(1, Text.size() - 2))) AState.SkipWithError("items do not parse");
  for (auto _ : AState) {
    int64_t Bytes = 0;
    for (size_t I = 0; I < Mailbox.size(); ++I) {
      const qx::TqxStringList& Source = Mailbox[I];
      qx::TqxMemoryStream Response;
      Response.WriteString("* " + std::to_string(I + 1) + " FETCH (");
      bool First = true;
      for (const old::TqxImap4FetchItem& Item : Items) {
        if (!First) Response.WriteString(" ");
        First = false;
        if (Item.Name == "FLAGS") {
          Response.WriteString("FLAGS (\\Seen)");
        } else if (Item.Name == "ENVELOPE") {
          old::TqxImap4FetchEnvelope::Build(Source, Response);
        } else if (Item.Name == "BODYSTRUCTURE") {
          old::TqxImap4FetchBodyStructure::Build(Source, Response);
        } else if (Item.Name == "BODY.PEEK") {
          old::TqxImap4FetchBody Body;
          Body.Build(Source, "BODY[" + Item.Section + "]", Response, Item.Section);
        }
      }
      Response.WriteString(")\r\n");
      Bytes += Response.Size();
    }
    benchmark::DoNotOptimize(Bytes);
  }
  AState.SetItemsProcessed(AState.iterations() * int64_t(Mailbox.size()));
}

void BM_Fetch10k_FlagsEnvelopeBodyStructure_Baseline(benchmark::State& AState) { Baseline(AState, StructureItems); }
BENCHMARK(BM_Fetch10k_FlagsEnvelopeBodyStructure_Baseline)->Unit(benchmark::kMillisecond);

void BM_Fetch10k_FlagsEnvelopeBodyStructure_ItemModel(benchmark::State& AState) { ItemModel(AState, StructureItems); }
BENCHMARK(BM_Fetch10k_FlagsEnvelopeBodyStructure_ItemModel)->Unit(benchmark::kMillisecond);

void BM_Fetch10k_HeaderFields_Baseline(benchmark::State& AState) { Baseline(AState, HeaderItems); }
BENCHMARK(BM_Fetch10k_HeaderFields_Baseline)->Unit(benchmark::kMillisecond);

void BM_Fetch10k_HeaderFields_ItemModel(benchmark::State& AState) { ItemModel(AState, HeaderItems); }
BENCHMARK(BM_Fetch10k_HeaderFields_ItemModel)->Unit(benchmark::kMillisecond);

}  // namespace
