#include "common/qxTextUtils.h"
#include "imap/qxImap4SearchKeys.h"
#include "imap/qxImap4SearchSteps.h"
#include "imap/qxImap4Server.h"

// IMAP4rev2 (RFC 9051) beside IMAP4rev1: offered in CAPABILITY, taken up by
// a session with ENABLE IMAP4rev2 (6.3.1), and from then on the answers
// that differ from rev1 (Appendix E) for that session alone. Sessions that
// never enable it are answered as rev1 on the same server.
namespace qx {

namespace {

// What RFC 9051 folds in and we offer as extensions of our own. LITERAL-
// is apart: LITERAL+ allows all it does and more.
constexpr TqxImap4Extension cFoldedIntoRev2[] = {
    TqxImap4Extension::exEnable,       TqxImap4Extension::exUidPlus,    TqxImap4Extension::exIdle,
    TqxImap4Extension::exMove,         TqxImap4Extension::exUnselect,   TqxImap4Extension::exNamespace,
    TqxImap4Extension::exListExtended, TqxImap4Extension::exListStatus, TqxImap4Extension::exSpecialUse,
    TqxImap4Extension::exESearch,      TqxImap4Extension::exSearchRes,  TqxImap4Extension::exStatusSize,
    TqxImap4Extension::exBinary,
};

bool UsesRecent(const TqxImap4SearchKey& AKey) noexcept {
  if (AKey.Kind == TqxImap4SearchKeyKind::skFlag && AKey.Flag == TqxMailMessageFlag::mfRecent) return true;
  for (const TqxImap4SearchKey& Child : AKey.Children)
    if (UsesRecent(Child)) return true;
  return false;
}

}  // namespace

bool TqxImap4Server::OffersImap4Rev2() const noexcept {
  const TqxImap4Extensions Offered = Extensions();
  if (!Offered.Contains(TqxImap4Extension::exImap4Rev2)) return false;
  for (const TqxImap4Extension Needed : cFoldedIntoRev2)
    if (!Offered.Contains(Needed)) return false;
  return Offered.Contains(TqxImap4Extension::exLiteralPlus) || Offered.Contains(TqxImap4Extension::exLiteralMinus);
}

void TqxImap4SearchSteps::CheckImap4Rev2SearchKey(const TqxImap4CommandParams& AParams, const TqxImap4SearchKey& AKey) {
  // \Recent is gone from rev2 (RFC 9051 Appendix E), and with it the keys
  // that test it: the rev2 grammar has no RECENT, NEW or OLD.
  if (UsesRecent(AKey))
    TqxImap4Server::RaiseBad(AParams, AParams.Command() + " RECENT, NEW and OLD are not IMAP4rev2 search keys");
}

void TqxImap4Server::CheckImap4Rev2Check(const TqxImap4CommandConnection& AConnection,
                                         const TqxImap4CommandParams& AParams) {
  // RFC 9051 Appendix E: CHECK is gone from rev2, NOOP does what it did.
  if (AConnection.Imap4Rev2()) RaiseBad(AParams, "CHECK is not an IMAP4rev2 command; use NOOP");
}

void TqxImap4Server::CheckImap4Rev2StatusItem(const TqxImap4CommandConnection& AConnection,
                                              const TqxImap4CommandParams& AParams, const std::string& AItem) {
  if (AConnection.Imap4Rev2() && SameText(AItem, "RECENT"))
    RaiseBad(AParams, AParams.Command() + " RECENT is not an IMAP4rev2 status item");
}

}  // namespace qx
