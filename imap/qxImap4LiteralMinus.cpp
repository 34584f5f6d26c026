#include <string>

#include "imap/qxImap4AppendReader.h"
#include "imap/qxImap4Server.h"

// LITERAL- (RFC 7888 4): non-synchronising literals of at most 4096 octets.
// The framing has read a larger one already, so the command is refused and
// the session goes on.
namespace qx {

namespace {

constexpr size_t cLiteralMinusLimit = 4096;

}  // namespace

void TqxImap4AppendReader::CheckLiteralMinus(const TqxImap4CommandParams& AParams) const {
  // With LITERAL+ on, every size is allowed.
  if (!FServer.HasExtension(TqxImap4Extension::exLiteralMinus) ||
      FServer.HasExtension(TqxImap4Extension::exLiteralPlus))
    return;
  const std::string_view Text = AParams.Params();
  for (TqxImap4Tokenizer Walk(Text, AParams.Literals(), AParams.Utf8());;) {
    const TqxImap4Token Token = Walk.Next();
    // A command malformed after the literals gets its own answer.
    if (Token.Kind == TqxImap4TokenKind::tkEnd || Token.Kind == TqxImap4TokenKind::tkError) return;
    if (Token.Kind != TqxImap4TokenKind::tkLiteral || Token.Value.size() <= cLiteralMinusLimit) continue;
    if (Text.substr(Token.Start, Token.End - Token.Start).ends_with("+}"))
      TqxImap4Server::RaiseBad(AParams, "[TOOBIG] Non-synchronizing literal of " + std::to_string(Token.Value.size()) +
                                            " bytes is over 4096");
  }
}

}  // namespace qx
