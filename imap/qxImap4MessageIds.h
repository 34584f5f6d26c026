#pragma once

#include <string>
#include <string_view>
#include <vector>

// The msg-ids of Message-ID, References and In-Reply-To fields, as the
// REFERENCES threading of RFC 5256 reads them. Any thread.
namespace qx {

// Every valid msg-id ("<left@right>") of a raw field value, in order,
// without its angle brackets and with blanks taken out; comments and
// anything else between them are skipped.
std::vector<std::string> ParseImap4MessageIds(std::string_view ARawValue);

}  // namespace qx
