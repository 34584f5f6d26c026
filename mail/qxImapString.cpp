#include "mail/qxImapString.h"

namespace qx {

namespace {

bool FitsQuoted(std::string_view AValue) {
  for (const char C : AValue)
    if (C == '\0' || C == '\r' || C == '\n' || static_cast<unsigned char>(C) >= 0x80) return false;
  return true;
}

}  // namespace

void AppendImapLiteral(std::string& AOut, std::string_view AValue) {
  AOut += '{';
  AOut += std::to_string(AValue.size());
  AOut += "}\r\n";
  AOut += AValue;
}

void AppendImapString(std::string& AOut, std::string_view AValue) {
  if (!FitsQuoted(AValue)) {
    AppendImapLiteral(AOut, AValue);
    return;
  }
  AOut += '"';
  // Runs without a quoted-special go in one piece.
  size_t Start = 0;
  for (size_t I = 0; I < AValue.size(); ++I) {
    if (AValue[I] != '"' && AValue[I] != '\\') continue;
    AOut.append(AValue.substr(Start, I - Start));
    AOut += '\\';
    Start = I;
  }
  AOut.append(AValue.substr(Start));
  AOut += '"';
}

void AppendImapStringOrNil(std::string& AOut, std::string_view AValue) {
  if (AValue.empty())
    AOut += "NIL";
  else
    AppendImapString(AOut, AValue);
}

}  // namespace qx
