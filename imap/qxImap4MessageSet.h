#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

// The message-set text of FETCH, STORE and COPY ("2:4,7,9:*").
namespace qx {

struct TqxImap4MessageSetValue {
  // "*": the last message, whatever its number.
  bool IsLast = false;
  uint32_t Number = 0;
};

// A single value has First == Last.
struct TqxImap4MessageSetElement {
  TqxImap4MessageSetValue First;
  TqxImap4MessageSetValue Last;
};

// One element per ","-separated piece, read leniently: only the first two
// ":"-separated values of a piece count, and a value that is neither "*"
// nor plain decimal digits within 32 bits (blanks, signs, empty text,
// "4294967296") reads as 0, which names no message. Never fails.
std::vector<TqxImap4MessageSetElement> ParseMessageSet(std::string_view ASet);

// Whether ASet is a sequence-set as RFC 3501 writes it: one or more
// elements separated by single commas, each a number or "*" or two of them
// joined by ":", numbers from 1 to 4294967295 without leading zeros, and
// nothing else (no blanks). The protocol layer answers BAD where this fails.
bool IsValidMessageSet(std::string_view ASet) noexcept;

}  // namespace qx
