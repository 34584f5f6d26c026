#pragma once

#include <string>
#include <string_view>

// UIDVALIDITY values of the file store: non-zero 32-bit decimal numbers
// (RFC 3501 2.3.1.1), which every client can keep.
namespace qx {

// The value of a new mailbox info file: the current second since the
// epoch, or one more than the last value this process gave when that is
// not smaller, so a mailbox deleted and made again under its name never
// gets its old value back. Any thread.
std::string NewUIDValidity();
// A decimal number in 1..4294967295 without a leading zero.
bool IsUIDValidity(std::string_view AText) noexcept;
// The stable replacement of a text that is no such number (the 18-digit
// stamps of earlier versions): its 32-bit FNV-1a hash, 1 for a hash of 0.
std::string UIDValidityFromText(std::string_view AText);

}  // namespace qx
