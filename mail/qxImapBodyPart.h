#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mail/qxHeaderIndex.h"
#include "mail/qxMessageText.h"
#include "mail/qxMimeFieldValue.h"

namespace qx {

// Nesting of multiparts and encapsulated messages beyond this is read as
// an opaque body: a hostile message must not drive parsing or rendering
// into unbounded recursion.
inline constexpr int MaxImapBodyDepth = 100;

// One MIME entity of a message, as FETCH answers it (RFC 2045, 2046,
// RFC 3501 6.4.5 and 7.4.2): the message itself, a part of a multipart, or
// the message a message/rfc822 part encloses. Positions are byte offsets
// into the message text; the CR LF before a boundary delimiter belongs to
// the delimiter, not to the part before it. Nothing is decoded and nothing
// is copied but the field values. The text must outlive the tree.
class TqxImap4BodyPart {
public:
  // The message over all of AText, whose header AHeader already indexes
  // (from line 0 to the end).
  static std::unique_ptr<TqxImap4BodyPart> ParseMessage(const TqxMessageText& AText, TqxHeaderIndex AHeader);

  const TqxHeaderIndex& Header() const { return FHeader; }
  // The entity [Begin, End) is its header, with the blank line that ends
  // it, [Begin, BodyBegin), and its body [BodyBegin, End).
  int64_t Begin() const { return FBegin; }
  int64_t BodyBegin() const { return FBodyBegin; }
  int64_t End() const { return FEnd; }
  int64_t BodySize() const { return FEnd - FBodyBegin; }
  // Line breaks in the body.
  int64_t BodyLines() const { return FBodyLines; }

  // Content-Type as written; with none, or one that does not parse, the
  // RFC 2045 default TEXT/PLAIN; CHARSET=US-ASCII (MESSAGE/RFC822 in a
  // multipart/digest).
  const std::string& Type() const { return FType; }
  const std::string& SubType() const { return FSubType; }
  const std::vector<TqxMimeParameter>& Parameters() const { return FParameters; }
  // The other fields BODYSTRUCTURE reports, empty when absent.
  const std::string& Id() const { return FId; }
  const std::string& Description() const { return FDescription; }
  // Content-Transfer-Encoding's token; empty for none (7BIT).
  const std::string& Encoding() const { return FEncoding; }
  const std::string& Md5() const { return FMd5; }
  const std::string& Disposition() const { return FDisposition; }
  const std::vector<TqxMimeParameter>& DispositionParameters() const { return FDispositionParameters; }
  const std::vector<std::string>& Languages() const { return FLanguages; }
  const std::string& Location() const { return FLocation; }

  // A multipart has at least one part: one with no delimiter in its body
  // gets an empty text part, as the grammar of BODYSTRUCTURE needs one.
  bool IsMultipart() const { return !FParts.empty(); }
  const std::vector<std::unique_ptr<TqxImap4BodyPart>>& Parts() const { return FParts; }
  // The enclosed message of a message/rfc822 entity, else null.
  const TqxImap4BodyPart* Message() const { return FMessage.get(); }

  // The part numbered AIndex (from 1) below this entity when it stands for
  // a message: its parts when it is a multipart, else itself as part 1.
  const TqxImap4BodyPart* MessagePart(uint32_t AIndex) const;
  // The part numbered AIndex below this part: a multipart's parts, the
  // enclosed message's parts, or (for any other part) itself as part 1.
  const TqxImap4BodyPart* SubPart(uint32_t AIndex) const;

private:
  friend class TqxImap4BodyParser;
  TqxImap4BodyPart() = default;

  TqxHeaderIndex FHeader;
  int64_t FBegin = 0;
  int64_t FBodyBegin = 0;
  int64_t FEnd = 0;
  int64_t FBodyLines = 0;
  std::string FType;
  std::string FSubType;
  std::vector<TqxMimeParameter> FParameters;
  std::string FId;
  std::string FDescription;
  std::string FEncoding;
  std::string FMd5;
  std::string FDisposition;
  std::vector<TqxMimeParameter> FDispositionParameters;
  std::vector<std::string> FLanguages;
  std::string FLocation;
  std::vector<std::unique_ptr<TqxImap4BodyPart>> FParts;
  std::unique_ptr<TqxImap4BodyPart> FMessage;
};

}  // namespace qx
