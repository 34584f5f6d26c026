#include "mail/qxImapBodyPart.h"

#include <algorithm>
#include <string_view>

#include "common/qxTextUtils.h"

namespace qx {

namespace {

enum class TDelimiter { dlNone, dlPart, dlClose };

bool IsBlank(char C) { return C == ' ' || C == '\t'; }

// "--" boundary, and "--" boundary "--", each with optional transport
// padding (RFC 2046 5.1.1).
TDelimiter DelimiterKind(const std::string& ALine, std::string_view ABoundary) {
  if (ALine.size() < ABoundary.size() + 2 || ALine[0] != '-' || ALine[1] != '-' ||
      ALine.compare(2, ABoundary.size(), ABoundary) != 0)
    return TDelimiter::dlNone;
  size_t P = ABoundary.size() + 2;
  TDelimiter Kind = TDelimiter::dlPart;
  if (ALine.size() >= P + 2 && ALine[P] == '-' && ALine[P + 1] == '-') {
    Kind = TDelimiter::dlClose;
    P += 2;
  }
  for (; P < ALine.size(); ++P)
    if (!IsBlank(ALine[P])) return TDelimiter::dlNone;
  return Kind;
}

const std::string* FindParameter(const std::vector<TqxMimeParameter>& AParameters, std::string_view AName) {
  for (const TqxMimeParameter& Parameter : AParameters)
    if (SameText(Parameter.Name, AName)) return &Parameter.Value;
  return nullptr;
}

}  // namespace

// Builds the tree over line ranges; an entity covers lines [First, End),
// without the CR LF of its last line when a delimiter follows it.
class TqxImap4BodyParser {
public:
  explicit TqxImap4BodyParser(const TqxMessageText& AText) : FText(AText) {}

  std::unique_ptr<TqxImap4BodyPart> Entity(int AFirst, int AEnd, bool ATrim, TqxHeaderIndex AHeader, bool ADigest,
                                           int ADepth) {
    std::unique_ptr<TqxImap4BodyPart> Part(new TqxImap4BodyPart());
    TqxImap4BodyPart& P = *Part;
    P.FHeader = std::move(AHeader);
    P.FBegin = FText.LineStart(AFirst);
    P.FEnd = AEnd > AFirst ? FText.LineStart(AEnd) - (ATrim ? 2 : 0) : P.FBegin;
    const int BodyFirst = P.FHeader.HasBlankLine() ? P.FHeader.End() + 1 : AEnd;
    P.FBodyBegin = std::min(FText.LineStart(BodyFirst), P.FEnd);
    P.FBodyLines = std::max(AEnd - BodyFirst - (ATrim && AEnd > BodyFirst ? 1 : 0), 0);
    ReadFields(P, ADigest);

    if (ADepth >= MaxImapBodyDepth) return Part;
    if (SameText(P.FType, "multipart")) {
      const std::string* Boundary = FindParameter(P.FParameters, "boundary");
      if (Boundary && !Boundary->empty())
        Split(P, BodyFirst, AEnd, ATrim, *Boundary, SameText(P.FSubType, "digest"), ADepth);
      if (P.FParts.empty()) {
        // The grammar wants one body at least: an empty text part where
        // the body shows none.
        const int At = std::min(BodyFirst, AEnd);
        P.FParts.push_back(Entity(At, At, false, TqxHeaderIndex(FText.Lines(), At, At), false, ADepth + 1));
        P.FParts.back()->FBegin = P.FParts.back()->FBodyBegin = P.FParts.back()->FEnd = P.FBodyBegin;
      }
    } else if (SameText(P.FType, "message") && SameText(P.FSubType, "rfc822")) {
      P.FMessage =
          Entity(BodyFirst, AEnd, ATrim, TqxHeaderIndex(FText.Lines(), BodyFirst, AEnd), false, ADepth + 1);
    }
    return Part;
  }

private:
  void ReadFields(TqxImap4BodyPart& P, bool ADigest) {
    const TqxHeaderIndex& Header = P.FHeader;
    const TqxHeaderIndex::TField* Type = Header.Find("Content-Type");
    if (!Type || !TqxMimeFieldValue::ParseContentType(Header.Value(*Type), P.FType, P.FSubType, P.FParameters)) {
      if (ADigest) {
        P.FType = "MESSAGE";
        P.FSubType = "RFC822";
      } else {
        P.FType = "TEXT";
        P.FSubType = "PLAIN";
        P.FParameters = {{"CHARSET", "US-ASCII"}};
      }
    }
    P.FId = Header.Value("Content-ID");
    P.FDescription = Header.Value("Content-Description");
    P.FEncoding = TqxMimeFieldValue::Token(Header.Value("Content-Transfer-Encoding"));
    P.FMd5 = Header.Value("Content-MD5");
    if (const TqxHeaderIndex::TField* Disposition = Header.Find("Content-Disposition"))
      TqxMimeFieldValue::ParseDisposition(Header.Value(*Disposition), P.FDisposition, P.FDispositionParameters);
    P.FLanguages = TqxMimeFieldValue::TokenList(Header.Value("Content-Language"));
    P.FLocation = Header.Value("Content-Location");
  }

  // The parts between delimiter lines of ABoundary in lines [AFirst, AEnd).
  // A part ends before the CR LF that precedes the next delimiter; the last
  // part of a multipart that never closes ends where the multipart does.
  void Split(TqxImap4BodyPart& AMultipart, int AFirst, int AEnd, bool ATrim, const std::string& ABoundary,
             bool ADigest, int ADepth) {
    const TqxStringList& Lines = FText.Lines();
    int Open = -1;
    for (int I = AFirst; I < AEnd; ++I) {
      const std::string& Line = Lines[I];
      if (Line.size() < 2 || Line[0] != '-' || Line[1] != '-') continue;
      const TDelimiter Kind = DelimiterKind(Line, ABoundary);
      if (Kind == TDelimiter::dlNone) continue;
      if (Open >= 0) AddPart(AMultipart, Open, I, true, ADigest, ADepth);
      Open = Kind == TDelimiter::dlPart ? I + 1 : -1;
      if (Kind == TDelimiter::dlClose) return;
    }
    if (Open >= 0) AddPart(AMultipart, Open, AEnd, ATrim, ADigest, ADepth);
  }

  void AddPart(TqxImap4BodyPart& AMultipart, int AFirst, int AEnd, bool ATrim, bool ADigest, int ADepth) {
    AMultipart.FParts.push_back(
        Entity(AFirst, AEnd, ATrim, TqxHeaderIndex(FText.Lines(), AFirst, AEnd), ADigest, ADepth + 1));
  }

  const TqxMessageText& FText;
};

std::unique_ptr<TqxImap4BodyPart> TqxImap4BodyPart::ParseMessage(const TqxMessageText& AText, TqxHeaderIndex AHeader) {
  return TqxImap4BodyParser(AText).Entity(0, AText.LineCount(), false, std::move(AHeader), false, 0);
}

const TqxImap4BodyPart* TqxImap4BodyPart::MessagePart(uint32_t AIndex) const {
  if (IsMultipart()) return AIndex >= 1 && AIndex <= FParts.size() ? FParts[AIndex - 1].get() : nullptr;
  return AIndex == 1 ? this : nullptr;
}

const TqxImap4BodyPart* TqxImap4BodyPart::SubPart(uint32_t AIndex) const {
  if (FMessage) return FMessage->MessagePart(AIndex);
  return MessagePart(AIndex);
}

}  // namespace qx
