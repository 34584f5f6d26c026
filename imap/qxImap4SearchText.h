#pragma once

#include <string>
#include <string_view>

// Text comparison for SEARCH: case-insensitive substring over UTF-8.
namespace qx {

// AText with letters folded to lower case: ASCII, Latin-1, Latin
// Extended-A, Greek and Cyrillic; other characters and bytes that are no
// UTF-8 stay as they are.
std::string FoldSearchText(std::string_view AText);
// Appends the folded AText to AFolded.
void AppendFoldedSearchText(std::string& AFolded, std::string_view AText);

// AText as the mail parser decodes it from ACharSet (single-byte sets come
// out as the bytes of their native code page, not as UTF-8) turned into
// UTF-8. Text that is valid UTF-8 under an unknown or empty name stays; any
// other is read as Windows-1252.
std::string SearchTextToUtf8(std::string_view AText, std::string_view ACharSet);
// The charset of the encoded words in a raw header value when they all
// name the same one; empty otherwise.
std::string EncodedWordsCharset(std::string_view ARawValue);

}  // namespace qx
