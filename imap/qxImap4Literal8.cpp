#include "common/qxTextUtils.h"
#include "imap/qxImap4Server.h"

// literal8 ("~{n}", RFC 3516 4.2) carries APPEND data only: append-data,
// and the TEXT parts of CATENATE (RFC 4469), which are APPEND's too. In
// any other command it is a syntax error, whether BINARY is on or not.
namespace qx {

void TqxImap4Server::CheckLiteral8Command(const TqxImap4CommandParams& AParams) {
  if (!SameText(AParams.Command(), "APPEND")) RaiseBad(AParams, AParams.Command() + " takes no literal8");
}

void TqxImap4Server::CheckLiteral8(const TqxImap4CommandParams& AParams) {
  if (AParams.Literals().empty() || SameText(AParams.Command(), "APPEND")) return;
  for (TqxImap4Tokenizer Walk(AParams.Params(), AParams.Literals(), AParams.Utf8());;) {
    const TqxImap4Token Token = Walk.Next();
    // A command malformed before its literals gets its own answer.
    if (Token.Kind == TqxImap4TokenKind::tkEnd || Token.Kind == TqxImap4TokenKind::tkError) return;
    if (Token.Binary) CheckLiteral8Command(AParams);
  }
}

}  // namespace qx
