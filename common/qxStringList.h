#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qx {

// An ordered list of lines. Its text form puts CR LF after every line, so a
// message held as lines has the size GetTextSize reports. Name=value access
// serves configuration and parameter lists.
class TqxStringList {
public:
  TqxStringList() = default;
  TqxStringList(std::initializer_list<std::string> ALines) : FItems(ALines) {}

  int Count() const { return int(FItems.size()); }
  bool Empty() const { return FItems.empty(); }
  const std::string& operator[](int AIndex) const { return FItems[size_t(AIndex)]; }
  std::string& operator[](int AIndex) { return FItems[size_t(AIndex)]; }
  const std::string& Last() const { return FItems.back(); }
  std::string& Last() { return FItems.back(); }

  int Add(std::string ALine);
  void Insert(int AIndex, std::string ALine);
  void Delete(int AIndex);
  void Clear() { FItems.clear(); }
  void AddStrings(const TqxStringList& AOther);

  // Every line followed by CR LF.
  std::string Text() const;
  // Replaces the lines with those of AText, split at CR LF, LF or a lone CR;
  // a final line break adds no empty line.
  void SetText(std::string_view AText);

  // First line equal to AText ignoring ASCII case, -1 when none.
  int IndexOf(std::string_view AText) const;

  // Name=value lines: the name is the text before the first "=".
  std::string Names(int AIndex) const;
  std::string ValueFromIndex(int AIndex) const;
  int IndexOfName(std::string_view AName) const;
  std::string Values(std::string_view AName) const;
  // An empty value removes the line, as configuration lists expect.
  void SetValue(std::string_view AName, std::string_view AValue);

  auto begin() const { return FItems.begin(); }
  auto end() const { return FItems.end(); }
  auto begin() { return FItems.begin(); }
  auto end() { return FItems.end(); }
  const std::vector<std::string>& Lines() const { return FItems; }

  bool operator==(const TqxStringList&) const = default;

private:
  std::vector<std::string> FItems;
};

}  // namespace qx
