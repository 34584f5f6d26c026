#include <array>
#include <string_view>

#include "common/qxTextUtils.h"
#include "imap/qxImap4MailBoxLister.h"
#include "imap/qxImap4Server.h"

// SPECIAL-USE (RFC 6154): the mailbox's use (\Drafts, \Sent, ...) in its
// LIST line; CREATE-SPECIAL-USE: CREATE name (USE (\Sent)).
namespace qx {

namespace {

constexpr std::array<std::string_view, 7> SpecialUses = {"\\All",  "\\Archive", "\\Drafts", "\\Flagged",
                                                         "\\Junk", "\\Sent",    "\\Trash"};

}  // namespace

std::string TqxImap4MailBoxLister::SpecialUseAttributes(const TqxImap4MailBoxItem& AMailBox) const {
  return FServer.HasExtension(TqxImap4Extension::exSpecialUse) ? AMailBox.SpecialUse : std::string();
}

std::string TqxImap4MailBoxLister::CreateSpecialUse(const TqxImap4CommandParams& AParams,
                                                    const TqxImap4Argument& AOptions) {
  if (!FServer.HasExtension(TqxImap4Extension::exCreateSpecialUse) || !AOptions.IsList() ||
      AOptions.Items.size() != 2 || AOptions.Items[0].Kind != TqxImap4ArgumentKind::akAtom ||
      !SameText(AOptions.Items[0].Text, "USE") || !AOptions.Items[1].IsList())
    TqxImap4Server::RaiseParseError(AParams);
  std::string Result;
  for (const TqxImap4Argument& Use : AOptions.Items[1].Items) {
    if (Use.Kind != TqxImap4ArgumentKind::akAtom) TqxImap4Server::RaiseParseError(AParams);
    std::string_view Known;
    for (const std::string_view Name : SpecialUses)
      if (SameText(Name, Use.Text)) Known = Name;
    if (Known.empty()) TqxImap4Server::RaiseNo(AParams, "[USEATTR] " + Use.Text + " is no special use of this server");
    if (Result.find(Known) != std::string::npos) continue;
    if (!Result.empty()) Result += ' ';
    Result += Known;
  }
  return Result;
}

}  // namespace qx
