#include <benchmark/benchmark.h>

#include <string>

#include "common/qxEncoder.h"
#include "common/qxStream.h"
#include "common/qxStringList.h"
#include "mail/qxImapFetch.h"

// What a mail client's first look at a message costs: FETCH (ENVELOPE
// BODYSTRUCTURE), the structure parsing the source afresh as it does per item.
namespace {

void AddHeader(qx::TqxStringList& ALines) {
  ALines.Add("Return-Path: <alice@example.org>");
  ALines.Add("Received: from mx.example.org by mail.example.net; Tue, 15 Nov 1994 08:12:31 +0200");
  ALines.Add("From: Alice Example <alice@example.org>");
  ALines.Add("Sender: List <list@example.org>");
  ALines.Add("To: Bob <bob@example.net>, carol@example.net, \"Dave D.\" <dave@example.net>");
  ALines.Add("Cc: Erin <erin@example.net>");
  ALines.Add("Subject: =?utf-8?Q?Gr=C3=BC=C3=9Fe?= from the benchmark");
  ALines.Add("Date: Tue, 15 Nov 1994 08:12:31 +0200");
  ALines.Add("Message-ID: <bench@example.org>");
  ALines.Add("MIME-Version: 1.0");
}

// About 4 KiB of plain text in one part.
qx::TqxStringList PlainMessage() {
  qx::TqxStringList Lines;
  AddHeader(Lines);
  Lines.Add("Content-Type: text/plain; charset=us-ascii");
  Lines.Add("");
  while (Lines.Text().size() < 4096)
    Lines.Add("The quick brown fox jumps over the lazy dog, again and again, line after line.");
  return Lines;
}

// About 1 MiB: a short text part and a base64 attachment.
qx::TqxStringList MultipartMessage() {
  qx::TqxStringList Lines;
  AddHeader(Lines);
  Lines.Add("Content-Type: multipart/mixed; boundary=\"----=_Bench\"");
  Lines.Add("");
  Lines.Add("------=_Bench");
  Lines.Add("Content-Type: text/plain; charset=us-ascii");
  Lines.Add("");
  Lines.Add("The report is attached.");
  Lines.Add("------=_Bench");
  Lines.Add("Content-Type: application/octet-stream; name=\"report.bin\"");
  Lines.Add("Content-Transfer-Encoding: base64");
  Lines.Add("Content-Disposition: attachment; filename=\"report.bin\"");
  Lines.Add("");
  qx::TBytes Data(768 * 1024);
  for (size_t I = 0; I < Data.size(); ++I) Data[I] = uint8_t(I * 131 + I / 7);
  qx::TqxStringList Encoded;
  Encoded.SetText(qx::TqxEncoder::EncodeBytesInLines(Data, qx::TqxEncodeMethod::cmBase64));
  Lines.AddStrings(Encoded);
  Lines.Add("------=_Bench--");
  return Lines;
}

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
