#pragma once

#include <string>

#include "mail/qxImapBodyPart.h"

namespace qx {

// BODY and BODYSTRUCTURE (RFC 3501 7.4.2) of a MIME tree: types,
// parameters and the other fields as the header writes them, sizes in
// bytes of the encoded body, line counts for text and message/rfc822
// parts, which also carry the enclosed message's envelope and structure.
class TqxImap4FetchBodyStructure {
public:
  // Appends "(" the structure ")" of APart, without the item name. With
  // AExtensible (BODYSTRUCTURE) each part also carries its extension data:
  // MD5, disposition, language and location for a part; parameters,
  // disposition, language and location for a multipart.
  static void Append(std::string& AOut, const TqxImap4BodyPart& APart, bool AExtensible);
};

}  // namespace qx
