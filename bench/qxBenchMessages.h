#pragma once

#include <cstdint>

#include "common/qxEncoder.h"
#include "common/qxStringList.h"

// The messages the mail benchmarks measure on, so that their figures compare.
namespace qx::bench {

inline void AddHeader(TqxStringList& ALines) {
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
inline TqxStringList PlainMessage() {
  TqxStringList Lines;
  AddHeader(Lines);
  Lines.Add("Content-Type: text/plain; charset=us-ascii");
  Lines.Add("");
  while (Lines.Text().size() < 4096)
    Lines.Add("The quick brown fox jumps over the lazy dog, again and again, line after line.");
  return Lines;
}

// About 1 MiB: a short text part and a base64 attachment.
inline TqxStringList MultipartMessage() {
  TqxStringList Lines;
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
  TBytes Data(768 * 1024);
  for (size_t I = 0; I < Data.size(); ++I) Data[I] = uint8_t(I * 131 + I / 7);
  TqxStringList Encoded;
  Encoded.SetText(TqxEncoder::EncodeBytesInLines(Data, TqxEncodeMethod::cmBase64));
  Lines.AddStrings(Encoded);
  Lines.Add("------=_Bench--");
  return Lines;
}

}  // namespace qx::bench
