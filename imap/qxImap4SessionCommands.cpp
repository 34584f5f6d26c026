#include "common/qxTextUtils.h"
#include "imap/qxImap4Server.h"

namespace qx {

namespace {

bool HasCapabilityWord(std::string_view ALine, std::string_view AWord) noexcept {
  size_t Start = 0;
  while (Start < ALine.size()) {
    size_t End = ALine.find(' ', Start);
    if (End == std::string_view::npos) End = ALine.size();
    if (SameText(ALine.substr(Start, End - Start), AWord)) return true;
    Start = End + 1;
  }
  return false;
}

}  // namespace

void TqxImap4Server::ProcessCapability(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams) {
  std::string Line = "CAPABILITY IMAP4REV1";
  const TqxImap4AuthMode Auth = UseAuth();
  // Before a required switch to TLS nothing logs in (RFC 3501 6.2.3): no
  // mechanism is offered, and LOGINDISABLED says so for LOGIN.
  const bool TlsFirst = UseTLS() == stExplicitRequire && !IsTls(AConnection);
  if (!TlsFirst && (Auth == imUseSASL || Auth == imUseBoth)) {
    const TqxServerSaslFlags Sasl = SaslFlags();
    const size_t Before = Line.size();
    if (Sasl.Contains(ssUsePlain)) Line += " AUTH=PLAIN";
    if (Sasl.Contains(ssUseCramMD5)) Line += " AUTH=CRAM-MD5";
    if (Sasl.Contains(ssUseNTLM)) Line += " AUTH=NTLM";
    if (Line.size() > Before) Line += " SASL-IR";
  }
  if (UseTLS() != stNone && !IsTls(AConnection)) Line += " STARTTLS";
  if (TlsFirst || Auth == imUseSASL) Line += " LOGINDISABLED";
  const TqxImap4Extensions Offered = Extensions();
  for (size_t I = 0; I < std::size(Imap4ExtensionNames); ++I)
    if (Offered.Contains(TqxImap4Extension(I)) &&
        !(TqxImap4Extension(I) == TqxImap4Extension::exLiteralMinus && Offered.Contains(TqxImap4Extension::exLiteralPlus)) &&
        (TqxImap4Extension(I) != TqxImap4Extension::exImap4Rev2 || OffersImap4Rev2()) &&
        (TqxImap4Extension(I) != TqxImap4Extension::exQresync || OffersQresync())) {
      Line += ' ';
      Line += Imap4ExtensionNames[I];
      if (TqxImap4Extension(I) == TqxImap4Extension::exAppendLimit && AppendLimit() > 0)
        Line += '=' + std::to_string(AppendLimit());
    }
  // A host may list a word the server offers itself (IMAP4rev1 most of
  // all); a client reads a repeated capability as a broken server.
  for (const std::string& Word : FCapabilities) {
    if (HasCapabilityWord(Line, Word)) continue;
    Line += ' ';
    Line += Word;
  }
  SendUntagged(AConnection, Line, AParams.Command());
  SendTagged(AConnection, AParams, "OK CAPABILITY completed");
}

// The news of the selected mailbox that every completion carries is all
// they do.
void TqxImap4Server::ProcessNoop(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams) {
  SendTagged(AConnection, AParams, "OK NOOP completed");
}

void TqxImap4Server::ProcessCheck(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams) {
  CheckImap4Rev2Check(AConnection, AParams);
  SendTagged(AConnection, AParams, "OK CHECK completed");
}

void TqxImap4Server::ProcessLogout(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams) {
  // A client that leaves without waiting for the answer is not a failure.
  try {
    SendUntagged(AConnection, "BYE IMAP engine signing off", AParams.Command());
    SendTaggedAndClose(AConnection, AParams, "OK LOGOUT completed");
  } catch (const EqxSocketError&) {
  }
}

void TqxImap4Server::ProcessInvalidCommand(TqxImap4CommandConnection&, TqxImap4CommandParams& AParams) {
  RaiseBad(AParams, "Invalid command: " + AParams.Command());
}

}  // namespace qx
