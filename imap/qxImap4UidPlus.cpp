#include "imap/qxImap4UidPlus.h"

#include <algorithm>
#include <string>
#include <vector>

#include "imap/qxImap4MessageSet.h"
#include "imap/qxImap4SearchRes.h"
#include "imap/qxImap4Server.h"

// UIDPLUS (RFC 4315): the UIDs that APPEND and COPY gave, and UID EXPUNGE.
// With them a client that uploads mail knows what the server calls it.
namespace qx {

namespace {

// "3:5,9": runs of consecutive UIDs joined, in the order given.
std::string UidSetText(const std::vector<uint32_t>& AUids) {
  std::string Text;
  for (size_t I = 0; I < AUids.size();) {
    size_t End = I;
    while (End + 1 < AUids.size() && AUids[End + 1] == AUids[End] + 1) ++End;
    if (!Text.empty()) Text += ',';
    Text += std::to_string(AUids[I]);
    if (End > I) Text += ':' + std::to_string(AUids[End]);
    I = End + 1;
  }
  return Text;
}

bool IsNzNumber(const std::string& AText) {
  if (AText.empty() || AText.size() > 10 || AText[0] == '0') return false;
  if (!std::all_of(AText.begin(), AText.end(), [](char C) { return C >= '0' && C <= '9'; })) return false;
  return std::stoull(AText) <= 0xFFFFFFFFull;
}

}  // namespace

std::string AppendUidCode(TqxImap4Server& AServer, TqxImap4CommandConnection& AConnection,
                          const std::string& AMailBox, const std::vector<uint32_t>& AUids) {
  return CopyUidCode(AServer, AConnection, AMailBox, {}, AUids);
}

std::string CopyUidCode(TqxImap4Server& AServer, TqxImap4CommandConnection& AConnection, const std::string& AMailBox,
                        const std::vector<uint32_t>& ASourceUids, const std::vector<uint32_t>& ATargetUids) {
  if (!AServer.HasExtension(TqxImap4Extension::exUidPlus) || ATargetUids.empty()) return {};
  const bool Copy = !ASourceUids.empty();
  if (Copy && ASourceUids.size() != ATargetUids.size()) return {};
  if (std::find(ATargetUids.begin(), ATargetUids.end(), TqxImap4MessageItem::NoUID) != ATargetUids.end()) return {};
  TqxImap4MailBoxList MailBoxes;
  const TqxImap4MailBoxItem* MailBox = TqxImap4StorageSteps(AServer, AConnection).FindMailBox(AMailBox, MailBoxes);
  if (MailBox == nullptr || !IsNzNumber(MailBox->UIDValidity)) return {};
  if (!Copy) return "[APPENDUID " + MailBox->UIDValidity + " " + UidSetText(ATargetUids) + "] ";
  return "[COPYUID " + MailBox->UIDValidity + " " + UidSetText(ASourceUids) + " " + UidSetText(ATargetUids) + "] ";
}

void TqxImap4Server::ProcessUidExpunge(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams) {
  if (!HasExtension(TqxImap4Extension::exUidPlus)) ProcessInvalidCommand(AConnection, AParams);
  std::string Set = AParams.Params();
  if (!IsMessageSetArgument(Set)) RaiseParseError(AParams);
  // An empty saved result expunges nothing; "" names no UID.
  if (Set == "$") Set = SavedResultSet(AConnection.MailBoxView().SearchResult());
  ProcessExpungeMessages(AConnection, AParams, false, &Set);
}

}  // namespace qx
