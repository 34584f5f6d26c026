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

// Whether CAPABILITY names AExtension: its switch is on and so is what it
// builds on. LITERAL- is the lesser promise of LITERAL+, which holds it.
bool Advertised(const TqxImap4Server& AServer, TqxImap4Extension AExtension) noexcept {
  using E = TqxImap4Extension;
  if (!AServer.HasExtension(AExtension)) return false;
  switch (AExtension) {
    case E::exLiteralMinus: return !AServer.HasExtension(E::exLiteralPlus);
    case E::exImap4Rev2: return AServer.OffersImap4Rev2();
    case E::exQresync: return AServer.OffersQresync();
    // RFC 5267: contexts are a RETURN option of ESEARCH and ESORT.
    case E::exContextSearch: return AServer.HasExtension(E::exESearch);
    case E::exContextSort: return AServer.HasExtension(E::exSort) && AServer.HasExtension(E::exESort);
    default: return true;
  }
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
  for (size_t I = 0; I < std::size(Imap4ExtensionNames); ++I)
    if (Advertised(*this, TqxImap4Extension(I))) {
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
