#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/qxStringList.h"
#include "mail/qxHeaderIndex.h"
#include "mail/qxImapBodyPart.h"
#include "mail/qxMessageText.h"

namespace qx {

// What the server knows of a message besides its text, in the form the
// response writes it.
struct TqxImap4FetchMessageInfo {
  uint32_t SequenceNumber = 0;
  uint32_t UID = 0;
  // The flag list without its parentheses: "\Seen \Recent".
  std::string Flags;
  // The date-time text without its quotes: "17-Jul-1996 02:44:25 -0700".
  std::string InternalDate;
  // RFC 7162's MODSEQ.
  uint64_t ModSeq = 0;
};

// The values of ENVELOPE, BODY and BODYSTRUCTURE as rendered for one
// message (without the item names); empty: not rendered yet.
struct TqxImap4FetchStructureTexts {
  std::string Envelope;
  std::string Body;
  std::string BodyStructure;
};

// One message while its FETCH response is rendered: the source and what
// was learnt from it. The header is indexed and the MIME structure parsed
// at most once, when the first item needs them, whatever the number of
// items. The source must outlive it; one thread at a time.
class TqxImap4FetchMessage {
public:
  explicit TqxImap4FetchMessage(const TqxStringList& ASource, TqxImap4FetchMessageInfo AInfo = {})
      : FText(ASource), FInfo(std::move(AInfo)) {}

  const TqxImap4FetchMessageInfo& Info() const { return FInfo; }
  // RFC822.SIZE: the one the store knew, else the text's.
  uint64_t Size() const { return FKnownSize ? *FKnownSize : uint64_t(FText.Size()); }
  void SetKnownSize(uint64_t ASize) { FKnownSize = ASize; }
  // Values rendered before (a cache's) are written as they are, without
  // the text; those rendered now are added here.
  TqxImap4FetchStructureTexts& StructureTexts() { return FStructureTexts; }
  const TqxMessageText& Text() const { return FText; }
  // The message header.
  const TqxHeaderIndex& Header();
  // The MIME tree; the message is its root.
  const TqxImap4BodyPart& Structure();

private:
  TqxMessageText FText;
  TqxImap4FetchMessageInfo FInfo;
  std::optional<uint64_t> FKnownSize;
  TqxImap4FetchStructureTexts FStructureTexts;
  std::optional<TqxHeaderIndex> FHeader;
  std::unique_ptr<TqxImap4BodyPart> FStructure;
};

}  // namespace qx
