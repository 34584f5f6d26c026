#pragma once

#include <string>
#include <vector>

#include "common/qxEncoder.h"
#include "common/qxStringList.h"

// A mailbox of the shapes mail clients meet, for the FETCH benchmarks:
// plain text, text with HTML, a message with an attachment and a
// forwarded message, in turn, each a little different.
namespace qx::bench {

inline void AddFetchHeader(TqxStringList& ALines, int AIndex) {
  const std::string N = std::to_string(AIndex);
  ALines.Add("Return-Path: <sender" + N + "@example.org>");
  ALines.Add("Received: from mx.example.org by mail.example.net; Tue, 15 Nov 1994 08:12:31 +0200");
  ALines.Add("From: Sender " + N + " <sender" + N + "@example.org>");
  ALines.Add("To: Bob <bob@example.net>, carol@example.net, \"Dave D.\" <dave@example.net>");
  ALines.Add("Cc: Erin <erin@example.net>");
  ALines.Add("Subject: Message number " + N);
  ALines.Add("Date: Tue, 15 Nov 1994 08:12:31 +0200");
  ALines.Add("Message-ID: <m" + N + "@example.org>");
  ALines.Add("MIME-Version: 1.0");
}

inline void AddText(TqxStringList& ALines, int ALineCount) {
  for (int I = 0; I < ALineCount; ++I)
    ALines.Add("The quick brown fox jumps over the lazy dog, again and again, line after line.");
}

inline TqxStringList FetchMessage(int AIndex) {
  TqxStringList Lines;
  AddFetchHeader(Lines, AIndex);
  switch (AIndex % 4) {
    case 0:
      Lines.Add("Content-Type: text/plain; charset=us-ascii");
      Lines.Add("");
      AddText(Lines, 20 + AIndex % 30);
      break;
    case 1:
      Lines.Add("Content-Type: multipart/alternative; boundary=\"alt\"");
      Lines.Add("");
      Lines.Add("--alt");
      Lines.Add("Content-Type: text/plain; charset=utf-8");
      Lines.Add("Content-Transfer-Encoding: quoted-printable");
      Lines.Add("");
      AddText(Lines, 15);
      Lines.Add("--alt");
      Lines.Add("Content-Type: text/html; charset=utf-8");
      Lines.Add("");
      AddText(Lines, 25);
      Lines.Add("--alt--");
      break;
    case 2: {
      Lines.Add("Content-Type: multipart/mixed; boundary=\"mix\"");
      Lines.Add("");
      Lines.Add("--mix");
      Lines.Add("Content-Type: text/plain; charset=us-ascii");
      Lines.Add("");
      AddText(Lines, 5);
      Lines.Add("--mix");
      Lines.Add("Content-Type: application/pdf; name=\"report.pdf\"");
      Lines.Add("Content-Transfer-Encoding: base64");
      Lines.Add("Content-Disposition: attachment; filename=\"report.pdf\"");
      Lines.Add("");
      TBytes Data(6 * 1024);
      for (size_t I = 0; I < Data.size(); ++I) Data[I] = uint8_t(I * 131 + size_t(AIndex));
      TqxStringList Encoded;
      Encoded.SetText(TqxEncoder::EncodeBytesInLines(Data, TqxEncodeMethod::cmBase64));
      Lines.AddStrings(Encoded);
      Lines.Add("--mix--");
      break;
    }
    default:
      Lines.Add("Content-Type: multipart/mixed; boundary=\"fwd\"");
      Lines.Add("");
      Lines.Add("--fwd");
      Lines.Add("Content-Type: text/plain; charset=us-ascii");
      Lines.Add("");
      AddText(Lines, 3);
      Lines.Add("--fwd");
      Lines.Add("Content-Type: message/rfc822");
      Lines.Add("");
      AddFetchHeader(Lines, AIndex + 1);
      Lines.Add("Content-Type: multipart/alternative; boundary=\"in\"");
      Lines.Add("");
      Lines.Add("--in");
      Lines.Add("Content-Type: text/plain");
      Lines.Add("");
      AddText(Lines, 10);
      Lines.Add("--in");
      Lines.Add("Content-Type: text/html");
      Lines.Add("");
      AddText(Lines, 10);
      Lines.Add("--in--");
      Lines.Add("--fwd--");
      break;
  }
  return Lines;
}

inline const std::vector<TqxStringList>& FetchMailbox() {
  static const std::vector<TqxStringList> Messages = [] {
    std::vector<TqxStringList> Result;
    Result.reserve(10000);
    for (int I = 0; I < 10000; ++I) Result.push_back(FetchMessage(I));
    return Result;
  }();
  return Messages;
}

}  // namespace qx::bench
