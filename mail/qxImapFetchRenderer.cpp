#include "mail/qxImapFetchRenderer.h"

#include <string>

#include "mail/qxImapFetchBinary.h"
#include "mail/qxImapFetchBody.h"
#include "mail/qxImapFetchBodyStructure.h"
#include "mail/qxImapFetchEnvelope.h"

namespace qx {

namespace {

void RenderFlags(const TqxImap4FetchItem&, TqxImap4FetchMessage& AMessage, TqxStream& AStream) {
  AStream.WriteString("FLAGS (" + AMessage.Info().Flags + ")");
}

void RenderUid(const TqxImap4FetchItem&, TqxImap4FetchMessage& AMessage, TqxStream& AStream) {
  AStream.WriteString("UID " + std::to_string(AMessage.Info().UID));
}

void RenderModSeq(const TqxImap4FetchItem&, TqxImap4FetchMessage& AMessage, TqxStream& AStream) {
  AStream.WriteString("MODSEQ (" + std::to_string(AMessage.Info().ModSeq) + ")");
}

void RenderInternalDate(const TqxImap4FetchItem&, TqxImap4FetchMessage& AMessage, TqxStream& AStream) {
  AStream.WriteString("INTERNALDATE \"" + AMessage.Info().InternalDate + "\"");
}

void RenderSize(const TqxImap4FetchItem&, TqxImap4FetchMessage& AMessage, TqxStream& AStream) {
  AStream.WriteString("RFC822.SIZE " + std::to_string(AMessage.Size()));
}

void RenderEnvelope(const TqxImap4FetchItem&, TqxImap4FetchMessage& AMessage, TqxStream& AStream) {
  std::string& Value = AMessage.StructureTexts().Envelope;
  if (Value.empty()) TqxImap4FetchEnvelope::Append(Value, AMessage.Header());
  AStream.WriteString("ENVELOPE " + Value);
}

void RenderBody(const TqxImap4FetchItem&, TqxImap4FetchMessage& AMessage, TqxStream& AStream) {
  std::string& Value = AMessage.StructureTexts().Body;
  if (Value.empty()) TqxImap4FetchBodyStructure::Append(Value, AMessage.Structure(), false);
  AStream.WriteString("BODY " + Value);
}

void RenderBodyStructure(const TqxImap4FetchItem&, TqxImap4FetchMessage& AMessage, TqxStream& AStream) {
  std::string& Value = AMessage.StructureTexts().BodyStructure;
  if (Value.empty()) TqxImap4FetchBodyStructure::Append(Value, AMessage.Structure(), true);
  AStream.WriteString("BODYSTRUCTURE " + Value);
}

using enum TqxImap4FetchKind;
using enum TqxImap4SectionText;

constexpr TqxImap4FetchAttribute Attributes[] = {
    {"FLAGS", fkFlags, stNone, false, RenderFlags},
    {"UID", fkUid, stNone, false, RenderUid},
    {"INTERNALDATE", fkInternalDate, stNone, false, RenderInternalDate},
    {"RFC822.SIZE", fkRfc822Size, stNone, false, RenderSize},
    {"ENVELOPE", fkEnvelope, stNone, false, RenderEnvelope},
    {"BODY", fkBody, stNone, false, RenderBody},
    {"BODYSTRUCTURE", fkBodyStructure, stNone, false, RenderBodyStructure},
    {"BODY[", fkSection, stNone, true, TqxImap4FetchBody::Render},
    {"BODY.PEEK[", fkSection, stNone, false, TqxImap4FetchBody::Render},
    {"RFC822", fkSection, stNone, true, TqxImap4FetchBody::Render},
    {"RFC822.HEADER", fkSection, stHeader, false, TqxImap4FetchBody::Render},
    {"RFC822.TEXT", fkSection, stText, true, TqxImap4FetchBody::Render},
    {"BINARY[", fkBinary, stNone, true, TqxImap4FetchBinary::Render},
    {"BINARY.PEEK[", fkBinary, stNone, false, TqxImap4FetchBinary::Render},
    {"BINARY.SIZE[", fkBinarySize, stNone, false, TqxImap4FetchBinary::RenderSize},
    {"MODSEQ", fkModSeq, stNone, false, RenderModSeq},
};

}  // namespace

const TqxImap4FetchAttribute* TqxImap4FetchRenderer::Find(std::string_view AName) {
  for (const TqxImap4FetchAttribute& Attribute : Attributes)
    if (Attribute.Name == AName) return &Attribute;
  return nullptr;
}

void TqxImap4FetchRenderer::RenderItems(const TqxImap4FetchList& AItems, TqxImap4FetchMessage& AMessage,
                                        TqxStream& AStream) {
  bool First = true;
  for (const TqxImap4FetchItem& Item : AItems) {
    if (!First) AStream.WriteString(" ");
    First = false;
    Item.Attribute->Render(Item, AMessage, AStream);
  }
}

void TqxImap4FetchRenderer::Render(const TqxImap4FetchList& AItems, TqxImap4FetchMessage& AMessage,
                                   TqxStream& AStream, bool AAddFlags, bool AAddUid, bool AAddModSeq) {
  AStream.WriteString("* " + std::to_string(AMessage.Info().SequenceNumber) + " FETCH (");
  RenderItems(AItems, AMessage, AStream);
  const TqxImap4FetchItem None;
  bool Separate = AItems.Count() > 0;
  const auto Owed = [&](bool AOwed, TqxImap4FetchRenderFunction ARender) {
    if (!AOwed) return;
    if (Separate) AStream.WriteString(" ");
    Separate = true;
    ARender(None, AMessage, AStream);
  };
  Owed(AAddFlags, RenderFlags);
  Owed(AAddUid, RenderUid);
  Owed(AAddModSeq, RenderModSeq);
  AStream.WriteString(")\r\n");
}

}  // namespace qx
