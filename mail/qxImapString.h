#pragma once

#include <string>
#include <string_view>

// IMAP strings (RFC 3501 4.3) for values taken from a message: a quoted
// string where one can carry the value, a literal otherwise, so that no
// byte of a message can end a string early or forge response structure.
namespace qx {

// Quoted, with '"' and '\' escaped, when AValue is 7-bit text without CR,
// LF or NUL; a literal otherwise.
void AppendImapString(std::string& AOut, std::string_view AValue);
// NIL for an empty value, else AppendImapString.
void AppendImapStringOrNil(std::string& AOut, std::string_view AValue);
// "{n}" CR LF and the bytes.
void AppendImapLiteral(std::string& AOut, std::string_view AValue);

}  // namespace qx
