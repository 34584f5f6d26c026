#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qx {

struct TqxMimeParameter {
  std::string Name;
  std::string Value;

  bool operator==(const TqxMimeParameter&) const = default;
};

// The structured values of MIME header fields (RFC 2045, 2183, 3282) as
// written: a leading value and its parameters, comments skipped, quoted
// strings unquoted, names and values in their own letter case. Parsing is
// lenient the way mail needs it: an unquoted value may hold "=" or "/"
// (boundary=----=_Part_1), a malformed parameter is passed over and the
// ones after it still count.
class TqxMimeFieldValue {
public:
  // Content-Type: "type/subtype" and parameters. False, with everything
  // empty, when the value does not start with a type and a subtype.
  static bool ParseContentType(std::string_view AText, std::string& AType, std::string& ASubType,
                               std::vector<TqxMimeParameter>& AParameters);
  // Content-Disposition: a token and parameters. False when there is no
  // leading token.
  static bool ParseDisposition(std::string_view AText, std::string& AValue, std::vector<TqxMimeParameter>& AParameters);
  // The first token, comments skipped (Content-Transfer-Encoding).
  static std::string Token(std::string_view AText);
  // The comma-separated tokens (Content-Language), empty ones left out.
  static std::vector<std::string> TokenList(std::string_view AText);
};

}  // namespace qx
