#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

// Small text helpers every module uses. Case folding touches ASCII letters
// only: protocol words, flags and names are compared that way.
namespace qx {

char UpCaseChar(char C) noexcept;
char LowCaseChar(char C) noexcept;
std::string UpperCase(std::string_view S);
std::string LowerCase(std::string_view S);
bool SameText(std::string_view A, std::string_view B) noexcept;
// <0, 0, >0 like strcmp, ignoring ASCII case.
int CompareText(std::string_view A, std::string_view B) noexcept;
bool StartsText(std::string_view Prefix, std::string_view S) noexcept;
// Every start of ANeedle in AHaystack ignoring ASCII case, overlapping ones
// included, the first AMaxCount of them; none for an empty needle. Time is
// linear in both lengths, so text from a long hostile header searched for
// in that header stays cheap.
std::vector<size_t> FindAllText(std::string_view AHaystack, std::string_view ANeedle,
                                size_t AMaxCount = std::numeric_limits<size_t>::max());
// The first start of ANeedle ignoring ASCII case: 0 for an empty needle,
// npos when there is none.
size_t FindText(std::string_view AHaystack, std::string_view ANeedle);

// Trim removes bytes with codes up to 32 from the ends.
std::string Trim(std::string_view S);
std::string TrimLeft(std::string_view S);
std::string TrimRight(std::string_view S);

// Strict decimal conversion: optional sign, digits, nothing else (no blanks).
bool TryStrToInt(std::string_view S, int& AValue) noexcept;
bool TryStrToInt64(std::string_view S, int64_t& AValue) noexcept;
// Raises EqxConvertError with "'<S>' is not a valid integer value".
int StrToInt(std::string_view S);
int StrToIntDef(std::string_view S, int ADefault) noexcept;

}  // namespace qx
