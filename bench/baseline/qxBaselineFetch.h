#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/qxStream.h"
#include "common/qxStringList.h"

// The FETCH rendering as it was before the item model, kept only as the
// benchmarks' baseline: the item-list parser and the ENVELOPE,
// BODYSTRUCTURE and body-section renderers, each of which parses the
// message afresh into a TqxMailMessage. Not for any other use. They
// know nothing of sessions: a renderer takes a message's source lines (as
// stored, without line ends) and appends protocol text, byte for byte, to
// the caller's stream.
//
// All input is untrusted. Nothing here raises of its own accord; what can
// escape is std::bad_alloc and whatever the caller's stream raises on a
// failed write (EqxStreamError for the streams of common/qxStream.h). Work
// and memory grow linearly with the message and the item text: a renderer
// holds at most one parse of the message besides the caller's stream.
// Every function is safe to call from any thread on distinct data.
namespace qx::baseline {

// One requested FETCH item.
struct TqxImap4FetchItem {
  // Upper-cased: FLAGS, UID, BODY, BODY.PEEK, BODYSTRUCTURE, ENVELOPE, ...
  std::string Name;
  // The text between "[" and "]" in the client's letter case, brackets
  // removed for BODY and BODY.PEEK; empty when none.
  std::string Section;
  // The partial range "<start.length>"; both 0 when none. Parse only sets
  // values from 0 to 4294967295.
  int64_t PartialStart = 0;
  int64_t PartialLength = 0;

  bool operator==(const TqxImap4FetchItem&) const = default;
};

// The parsed FETCH item list, in request order, with the macros ALL, FAST
// and FULL expanded and a bare BODY turned into BODYSTRUCTURE. References to
// items last until the next Add, Delete, Clear or Parse.
class TqxImap4FetchList {
public:
  TqxImap4FetchList() = default;
  virtual ~TqxImap4FetchList() = default;

  int Count() const { return int(FItems.size()); }
  // AIndex from 0 to Count() - 1.
  const TqxImap4FetchItem& Items(int AIndex) const { return FItems[size_t(AIndex)]; }
  TqxImap4FetchItem& Items(int AIndex) { return FItems[size_t(AIndex)]; }
  const TqxImap4FetchItem& operator[](int AIndex) const { return Items(AIndex); }
  TqxImap4FetchItem& Add(std::string AName = {});
  // Out-of-range indices change nothing.
  void Delete(int AIndex);
  void Clear() { FItems.clear(); }
  auto begin() const { return FItems.begin(); }
  auto end() const { return FItems.end(); }

  // Refills the list from the item text without its enclosing parentheses.
  // Returns false when the text is not a well-formed item list: a "[" with
  // no item name before it or inside a section, a "]" or ">" that closes
  // nothing, an unclosed section or range, parentheses outside a section or
  // unbalanced inside one, a section on an item other than BODY and
  // BODY.PEEK, a section that is none of the section forms, or a range that
  // does not directly follow a section or is not "<number.nz-number>" of
  // 32-bit numbers. The list then holds whatever the tokenizer made of the
  // text; the protocol layer should answer BAD and render none of it.
  // Unknown item names are no error: they render nothing.
  [[nodiscard]] virtual bool Parse(std::string_view AItems);

  // Whether ASection (without brackets, any case) is one of the section
  // forms: empty, a part path, HEADER, HEADER.FIELDS[.NOT] with a non-empty
  // field list, TEXT, or MIME after a part path.
  static bool IsValidSection(std::string_view ASection);

private:
  std::vector<TqxImap4FetchItem> FItems;
};

class TqxImap4FetchEnvelope {
public:
  // Appends "ENVELOPE (" + the ten envelope fields + ")", read undecoded
  // from the header of ALines.
  static void Build(const TqxStringList& ALines, TqxStream& AStream);
};

class TqxImap4FetchBodyStructure {
public:
  // Appends "BODYSTRUCTURE (" + the structure + ")" of a fresh parse of
  // ALines. Also the answer to a bare BODY.
  static void Build(const TqxStringList& ALines, TqxStream& AStream);
};

// Renders BODY[section], BODY.PEEK[section] and the RFC822 items as
// literals: AItemName, " {n}" CR LF and exactly n bytes, whatever the
// positions the parse recorded.
class TqxImap4FetchBody {
public:
  // The range of the item being rendered: first byte and number of bytes,
  // 0 meaning all. After a Build that wrote its item, Size is the byte
  // count of the literal (0 for NIL).
  int64_t Offset() const { return FOffset; }
  int64_t Size() const { return FSize; }

  // ASection empty renders the whole source (BODY[], RFC822); otherwise
  // the section, in any letter case. Returns false, having written
  // nothing, when ASection names nothing to render.
  bool Build(const TqxStringList& ALines, std::string_view AItemName, TqxStream& AStream,
             std::string_view ASection = {});
  // As Build, limited to at most ALength bytes from byte AStart; ALength of
  // 0 or less takes everything from AStart, an AStart below 0 counts as 0.
  // A HEADER.FIELDS section is always written whole.
  bool BuildPartial(const TqxStringList& ALines, std::string_view AItemName, TqxStream& AStream, int64_t ALength,
                    int64_t AStart, std::string_view ASection = {});

private:
  bool Render(const TqxStringList& ALines, std::string_view AItemName, TqxStream& AStream,
              std::string_view ASection);
  // Lines [AFirst, AFirst + ACount) of ALines as a literal of ATotal bytes
  // before the range is applied.
  void WriteLines(const TqxStringList& ALines, int AFirst, int ACount, int64_t ATotal, std::string_view AItemName,
                  TqxStream& AStream);

  int64_t FOffset = 0;
  int64_t FSize = 0;
};

}  // namespace qx::baseline
