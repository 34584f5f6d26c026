#pragma once

#include <string>
#include <string_view>

#include "common/qxError.h"

namespace qx {

// A body whose Content-Transfer-Encoding no decoder here knows: its
// decoded form cannot be told (RFC 3516 4.3, UNKNOWN-CTE).
class EqxUnknownTransferEncoding : public EqxError {
public:
  explicit EqxUnknownTransferEncoding(const std::string& AEncoding)
      : EqxError("Unknown content transfer encoding: " + AEncoding) {}
};

// The content transfer decoding of RFC 2045 6 for FETCH BINARY: base64
// and quoted-printable are decoded; 7bit, 8bit, binary and no encoding at
// all are the identity. Malformed base64 decodes up to its first byte
// outside the alphabet, as mail readers do. Any thread.
class TqxContentTransferDecoder {
public:
  // Whether AEncoding (the field's token, any case) is one of those.
  static bool IsKnown(std::string_view AEncoding);
  // Raises EqxUnknownTransferEncoding for any other encoding.
  static std::string Decode(std::string_view AEncoding, std::string_view ABody);
};

}  // namespace qx
