#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qx {

struct TqxImap4FetchAttribute;

// What a FETCH item asks for.
enum class TqxImap4FetchKind : uint8_t {
  fkFlags,
  fkUid,
  fkInternalDate,
  fkRfc822Size,
  fkEnvelope,
  fkBody,           // BODY without a section: the non-extensible structure
  fkBodyStructure,
  fkSection,        // BODY[...], BODY.PEEK[...], RFC822, RFC822.HEADER, RFC822.TEXT
  fkBinary,         // BINARY[...], BINARY.PEEK[...] (RFC 3516): a part decoded
  fkBinarySize,     // BINARY.SIZE[...]: the size of that
  fkModSeq,         // MODSEQ (RFC 7162): the message's mod-sequence
};

// The text part of a section, after its part path (RFC 3501 6.4.5).
enum class TqxImap4SectionText : uint8_t { stNone, stHeader, stHeaderFields, stHeaderFieldsNot, stText, stMime };

// One requested FETCH item, parsed once for every message it is rendered for.
struct TqxImap4FetchItem {
  // The item name, upper-cased: FLAGS, BODY, BODY.PEEK, RFC822.TEXT, ...
  std::string Name;
  TqxImap4FetchKind Kind = TqxImap4FetchKind::fkFlags;
  // The text between "[" and "]" as the client wrote it; empty when none.
  std::string Section;
  // Section part path ("1.2" is {1, 2}) and what follows it.
  std::vector<uint32_t> Part;
  TqxImap4SectionText Text = TqxImap4SectionText::stNone;
  // The field names of HEADER.FIELDS and HEADER.FIELDS.NOT, unquoted.
  std::vector<std::string> Fields;
  // "<start.length>"; length 0 means no range.
  uint32_t PartialStart = 0;
  uint32_t PartialLength = 0;
  // Whether fetching it sets \Seen (BODY[...], RFC822, RFC822.TEXT).
  bool SetsSeen = false;
  // The name the response gives it: "BODY[1.MIME]<0>", "RFC822.HEADER",
  // "BINARY[2]", ...
  std::string Label;
  // Its entry of the renderer's table.
  const TqxImap4FetchAttribute* Attribute = nullptr;
};

// The FETCH item list, in request order, with the macros expanded.
class TqxImap4FetchList {
public:
  int Count() const { return int(FItems.size()); }
  const TqxImap4FetchItem& operator[](int AIndex) const { return FItems[size_t(AIndex)]; }
  auto begin() const { return FItems.begin(); }
  auto end() const { return FItems.end(); }
  bool Contains(TqxImap4FetchKind AKind) const;
  // Any item of RFC 3516 BINARY.
  bool ContainsBinary() const { return Contains(TqxImap4FetchKind::fkBinary) || Contains(TqxImap4FetchKind::fkBinarySize); }
  bool SetsSeen() const;
  // Some item is rendered from the message text: ENVELOPE, BODY,
  // BODYSTRUCTURE, a section or a BINARY part. RFC822.SIZE is not counted:
  // the size may be known without the text.
  bool NeedsText() const;
  void Clear() { FItems.clear(); }
  // Adds the item AName (upper case, no section) names; false when it
  // names none.
  bool Add(std::string_view AName);

  // Refills the list from FETCH's item argument (RFC 3501 9): ALL, FAST
  // or FULL, one fetch attribute, or a parenthesised list of them. Returns
  // false, with the list empty, for anything else: unknown names, macros
  // inside a list, malformed sections or ranges, an empty list.
  [[nodiscard]] bool Parse(std::string_view AText);

private:
  std::vector<TqxImap4FetchItem> FItems;
};

}  // namespace qx
