#include <benchmark/benchmark.h>

#include <string>

#include "common/qxEncoder.h"
#include "common/qxStringList.h"
#include "mail/qxMailMessage.h"

namespace {

void AddHeader(qx::TqxStringList& ALines) {
  ALines.Add("Return-Path: <alice@example.org>");
  ALines.Add("Received: from mx.example.org by mail.example.net; Tue, 15 Nov 1994 08:12:31 +0200");
  ALines.Add("From: Alice Example <alice@example.org>");
  ALines.Add("To: Bob <bob@example.net>, carol@example.net");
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
