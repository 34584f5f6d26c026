#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/qxStringList.h"

namespace qx {

// One header field as the index knows it: the name folded to lower case and
// the line of Source where the field begins.
struct TqxHeaderFieldEntry {
  std::string Name;
  int Line = 0;
};

// An index over the header block of a message (or of one MIME part) held in
// a line list someone else owns. Reads always go back to the lines; edits
// change the lines in place, and only when Parse was handed them to change:
// over const lines an edit does nothing. Parse attaches the list, which must
// outlive every later call; lines changed behind the index's back need a new
// Parse.
// Nothing here raises: a bad index or a missing name gives an empty text,
// -1 or no change. Not thread-safe; one list per thread.
//
// Positions handed in and out of FindItem are 1-based, with 0 for "none".
class TqxHeaderFieldList {
public:
  TqxHeaderFieldList() = default;
  virtual ~TqxHeaderFieldList() = default;
  TqxHeaderFieldList(const TqxHeaderFieldList&) = delete;
  TqxHeaderFieldList& operator=(const TqxHeaderFieldList&) = delete;

  const std::vector<TqxHeaderFieldEntry>& FieldList() const { return FFieldList; }
  int FieldCount() const { return int(FFieldList.size()); }
  // Null until the first Parse.
  const TqxStringList* Source() const { return FSource; }
  int HeaderStart() const { return FHeaderStart; }
  int HeaderEnd() const { return FHeaderEnd; }
  // 0 or less: inserted lines are never folded.
  int CharsPerLine() const { return FCharsPerLine; }
  void SetCharsPerLine(int AValue) { FCharsPerLine = AValue; }
  char ItemDelimiter() const { return FItemDelimiter; }
  void SetItemDelimiter(char AValue) { FItemDelimiter = AValue; }

  virtual std::string_view GetQuoteSymbols() const;
  virtual std::string_view GetItemDelimiters() const;
  // Characters a fold never leaves alone at the start of a line.
  virtual std::string_view GetSpecialSymbols() const;
  virtual std::string_view GetSpaceSymbols() const;
  // The unfolded value, white space kept.
  virtual std::string InternalGetFieldValue(int AIndex) const;
  // AStart/ALength: the whole item ("name=" and value) in ASource; AValue:
  // its value, quotes kept. AStart is 0 when the item is not there.
  virtual void FindItem(std::string_view ASource, std::string_view AItemName, int& AStart, int& ALength,
                        std::string& AValue) const;
  // Returns the new HeaderEnd; re-parses.
  virtual int InsertFieldLine(int AIndex, const std::string& ALine, bool AWrap);
  // Does not re-parse; callers that need the index again call Parse.
  virtual void InsertFieldItem(int AFieldIndex, std::string_view AItemName, bool ANewLine,
                               std::string_view AItemValue);
  virtual std::string RemoveItem(std::string_view ASource, std::string_view AItemName) const;
  virtual std::string ClearItemValue(std::string_view ASource, std::string_view AItemName) const;
  // Moves HeaderEnd by the number of lines inserted.
  virtual void InsertLines(int AIndex, const TqxStringList& ALines);
  // Leaves FieldList and HeaderEnd alone; callers re-parse.
  virtual void DeleteFieldLines(int AFieldIndex);
  // Indexes the header that begins at line AStart of ALines (held, not
  // owned) for reading and returns HeaderEnd.
  virtual int Parse(int AStart, const TqxStringList& ALines);
  // The same over lines that later edits change in place.
  int Parse(int AStart, TqxStringList& ALines);
  virtual std::string GetFieldValue(int AIndex) const;
  // Trimmed and unquoted; an empty AItemName gives the main value.
  virtual std::string GetFieldValueItem(std::string_view ASource, std::string_view AItemName) const;

  // Entry of the first field with that name (ASCII case ignored), -1 when none.
  int FieldIndex(std::string_view AName) const;
  std::string GetFieldName(int AIndex) const;
  int GetFieldStart(int AIndex) const;
  int GetFieldEnd(int AIndex) const;
  // Replaces the content of AList with the field's raw lines.
  void GetFieldLines(int AIndex, TqxStringList& AList) const;
  std::string GetFieldValue(std::string_view AName) const;

  void AddField(std::string_view AName, std::string_view AValue);
  void AddFields(const TqxStringList& ALines);
  void AddFieldItem(std::string_view AFieldName, std::string_view AItemName, std::string_view AItemValue);
  void AddQuotedFieldItem(std::string_view AFieldName, std::string_view AItemName, std::string_view AItemValue);
  void AddEndOfHeader();
  void RemoveFieldItem(std::string_view AFieldName, std::string_view AItemName);
  void AddEmptyField(std::string_view AName);
  void InsertEmptyField(int AIndex, std::string_view AName);

  // "Name: value", or "Name:" for an empty value.
  static std::string FormatField(std::string_view AName, std::string_view AValue);
  // "name=value"; the bare value for an empty name.
  static std::string FormatItem(std::string_view AName, std::string_view AValue);

protected:
  // Fixed-width folding of AText into new lines at AIndex, HeaderEnd kept current.
  void InsertWrappedText(int AIndex, std::string_view AText, std::string_view ANextPrefix,
                         std::string_view AFirstPrefix);
  // The unfolding of InternalGetFieldValue; AAddressCommas puts a "," before
  // a continuation when the value so far ends with ">".
  std::string UnfoldFieldValue(int AIndex, bool AAddressCommas) const;
  bool ValidFieldIndex(int AIndex) const;
  // Where the item whose value begins at AValueStart ends: after a closing
  // quote, before an unquoted delimiter, or at the end of ASource.
  size_t ItemValueEnd(std::string_view ASource, size_t AValueStart) const;
  // The GetFieldValueItem form of a raw item value: trimmed, outer quotes dropped.
  std::string TrimItemValue(std::string_view AValue) const;
  // Lines [AFrom, ATo) of Source replaced by ALines, in time linear in the
  // lines that move rather than in their product.
  void ReplaceLines(int AFrom, int ATo, std::vector<std::string> ALines);
  // Re-indexes after an edit, keeping the lines editable.
  int Reparse() { return Parse(FHeaderStart, *FEditable); }

  std::vector<TqxHeaderFieldEntry> FFieldList;
  const TqxStringList* FSource = nullptr;
  // FSource when it may be changed; null over const lines.
  TqxStringList* FEditable = nullptr;
  int FHeaderStart = 0;
  int FHeaderEnd = 0;
  int FCharsPerLine = 0;
  char FItemDelimiter = ';';
};

}  // namespace qx
