#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qx {

// The argument of MAIL FROM or RCPT TO: the address between the angle
// brackets (a source route dropped, a quoted local part kept as sent) and
// the ESMTP parameters after it, keywords upper-cased.
struct TqxLmtpPath {
  std::string Address;
  std::vector<std::pair<std::string, std::string>> Parameters;

  // The value of AKeyword; nullopt when it was not given.
  std::optional<std::string> Parameter(std::string_view AKeyword) const;
};

// AParams is what follows the command word ("FROM:<a@b> SIZE=10");
// APrefix is "FROM:" or "TO:", matched ignoring case. nullopt when the text
// is no path: no brackets, an unbalanced quote, a parameter without a
// keyword, an address with a blank outside quotes or a control character
// anywhere.
std::optional<TqxLmtpPath> ParseLmtpPath(std::string_view AParams, std::string_view APrefix);

// The local part and the domain of an address, split at its last "@"
// outside quotes; the domain is empty when there is none.
std::pair<std::string, std::string> SplitLmtpAddress(std::string_view AAddress);

// The address has a byte above 127: it needs SMTPUTF8.
bool IsLmtpAddress8Bit(std::string_view AAddress);

}  // namespace qx
