#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/qxStringList.h"

namespace qx {

// A read-only index of one RFC 5322 header inside a message's lines: the
// header starts at a given line and ends at the first empty line or at a
// given end line, whichever comes first. Unlike TqxHeaderFieldList it never
// reads past the end it is given (a MIME part ends at its delimiter) and
// copies no line. The lines must outlive the index.
class TqxHeaderIndex {
public:
  // One field: its name as written (blanks before the colon dropped) and
  // its lines [First, End): the first line and its continuation lines.
  struct TField {
    std::string_view Name;
    int First = 0;
    int End = 0;
  };

  TqxHeaderIndex() = default;
  // Lines [AFirst, AEnd) of ALines, clipped to the list.
  TqxHeaderIndex(const TqxStringList& ALines, int AFirst, int AEnd);

  // The first header line, and the line after the last one: the empty
  // line that ends the header, or the end given when there is none.
  int First() const { return FFirst; }
  int End() const { return FEnd; }
  // Whether an empty line ends the header.
  bool HasBlankLine() const { return FBlank; }
  const std::vector<TField>& Fields() const { return FFields; }

  // The first field named AName (ASCII case ignored), or null.
  const TField* Find(std::string_view AName) const;
  // The field's value unfolded (line breaks removed, RFC 5322 2.2.3) and
  // trimmed of blanks at both ends.
  std::string Value(const TField& AField) const;
  // The value of the first field named AName; empty when absent.
  std::string Value(std::string_view AName) const;
  const std::string& Line(int AIndex) const { return (*FLines)[AIndex]; }

private:
  const TqxStringList* FLines = nullptr;
  int FFirst = 0;
  int FEnd = 0;
  bool FBlank = false;
  std::vector<TField> FFields;
};

}  // namespace qx
