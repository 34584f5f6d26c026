#include "mail/qxImapFetchBody.h"

#include <algorithm>
#include <string>

#include "common/qxTextUtils.h"

namespace qx {

namespace {

struct TRange {
  int64_t Begin = 0;
  int64_t End = 0;
};

// The header fields a HEADER.FIELDS section keeps, as written, in header
// order, each field with its continuation lines, then the blank line.
std::string SelectFields(const TqxHeaderIndex& AHeader, const TqxImap4FetchItem& AItem) {
  const bool Not = AItem.Text == TqxImap4SectionText::stHeaderFieldsNot;
  std::string Text;
  for (const TqxHeaderIndex::TField& Field : AHeader.Fields()) {
    const bool Named = std::any_of(AItem.Fields.begin(), AItem.Fields.end(),
                                   [&](const std::string& AName) { return SameText(AName, Field.Name); });
    if (Named == Not) continue;
    for (int I = Field.First; I < Field.End; ++I) {
      Text += AHeader.Line(I);
      Text += "\r\n";
    }
  }
  Text += "\r\n";
  return Text;
}

void WriteLiteralHead(TqxStream& AStream, const TqxImap4FetchItem& AItem, int64_t ASize) {
  std::string Head = AItem.Label;
  Head += " {";
  Head += std::to_string(ASize);
  Head += "}\r\n";
  AStream.WriteString(Head);
}

// The range's window [start, start + length) of ASize bytes.
TRange Window(const TqxImap4FetchItem& AItem, int64_t ASize) {
  if (AItem.PartialLength == 0) return {0, ASize};
  const int64_t Begin = std::min<int64_t>(AItem.PartialStart, ASize);
  return {Begin, std::min<int64_t>(Begin + AItem.PartialLength, ASize)};
}

}  // namespace

void TqxImap4FetchBody::Render(const TqxImap4FetchItem& AItem, TqxImap4FetchMessage& AMessage, TqxStream& AStream) {
  const TqxMessageText& Text = AMessage.Text();
  const bool FieldList =
      AItem.Text == TqxImap4SectionText::stHeaderFields || AItem.Text == TqxImap4SectionText::stHeaderFieldsNot;
  // The header whose fields a field list selects, or the bytes to send.
  const TqxHeaderIndex* Header = nullptr;
  TRange Whole;
  if (AItem.Part.empty()) {
    // The message's own sections need no MIME parse.
    const TqxHeaderIndex& Top = AMessage.Header();
    const int64_t BodyBegin = Top.HasBlankLine() ? Text.LineStart(Top.End() + 1) : Text.Size();
    Header = &Top;
    if (AItem.Text == TqxImap4SectionText::stHeader)
      Whole = {0, BodyBegin};
    else if (AItem.Text == TqxImap4SectionText::stText)
      Whole = {BodyBegin, Text.Size()};
    else if (!FieldList)
      Whole = {0, Text.Size()};
  } else {
    const TqxImap4BodyPart* Part = AMessage.Structure().MessagePart(AItem.Part[0]);
    for (size_t I = 1; Part && I < AItem.Part.size(); ++I) Part = Part->SubPart(AItem.Part[I]);
    if (!Part) {
      std::string Empty = AItem.Label;
      Empty += " \"\"";
      AStream.WriteString(Empty);
      return;
    }
    if (AItem.Text == TqxImap4SectionText::stNone) {
      Whole = {Part->BodyBegin(), Part->End()};
    } else if (AItem.Text == TqxImap4SectionText::stMime) {
      Whole = {Part->Begin(), Part->BodyBegin()};
    } else if (const TqxImap4BodyPart* Message = Part->Message()) {
      // HEADER, TEXT and the field lists address the enclosed message; a
      // part that encloses none has nothing there.
      Header = &Message->Header();
      if (AItem.Text == TqxImap4SectionText::stHeader)
        Whole = {Message->Begin(), Message->BodyBegin()};
      else if (AItem.Text == TqxImap4SectionText::stText)
        Whole = {Message->BodyBegin(), Message->End()};
    }
  }

  if (FieldList) {
    const std::string Selected = Header ? SelectFields(*Header, AItem) : std::string();
    const TRange Range = Window(AItem, int64_t(Selected.size()));
    WriteLiteralHead(AStream, AItem, Range.End - Range.Begin);
    AStream.WriteString(std::string_view(Selected).substr(size_t(Range.Begin), size_t(Range.End - Range.Begin)));
    return;
  }
  const TRange Range = Window(AItem, Whole.End - Whole.Begin);
  WriteLiteralHead(AStream, AItem, Range.End - Range.Begin);
  Text.Write(AStream, Whole.Begin + Range.Begin, Whole.Begin + Range.End);
}

}  // namespace qx
