#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "imap/qxImap4Arguments.h"
#include "imap/qxImap4CondStore.h"
#include "imap/qxImap4ConnectionSteps.h"

namespace qx {

class TqxImap4CommandParams;
class TqxImap4MessageItem;
class TqxImap4MailBoxItem;
class TqxStringList;

// CONDSTORE and QRESYNC (RFC 7162) for the commands of one connection of
// TqxImap4Server: their parameters read, the session switched on, and the
// MODSEQ, HIGHESTMODSEQ and VANISHED lines it is owed. Refusals are raised
// as the server's BAD answers. Defined in imap/qxImap4CondStore.cpp and
// imap/qxImap4Qresync.cpp, beside the parsers they use.
class TqxImap4ModSeqSteps : public TqxImap4ConnectionSteps {
public:
  using TqxImap4ConnectionSteps::TqxImap4ConnectionSteps;

  // The parameters of SELECT and EXAMINE after the name; BAD when they are
  // malformed, name an extension that is off, or ask QRESYNC before ENABLE
  // QRESYNC. Turns CONDSTORE on for the session when they ask for it.
  TqxImap4SelectOptions ReadSelectOptions(const TqxImap4CommandParams& AParams, const TqxImap4Arguments& AArgs);
  // The HIGHESTMODSEQ or NOMODSEQ line of SELECT and EXAMINE, and with
  // QRESYNC parameters whose UIDVALIDITY matches the VANISHED (EARLIER)
  // and FETCH lines that bring the client up to date (RFC 7162 3.2.5).
  void AddSelectModSeqLines(const TqxImap4CommandParams& AParams, const TqxImap4MailBoxItem& AMailBox,
                            const TqxImap4SelectOptions& AOptions, TqxStringList& ALines);
  // FETCH's item text and its modifiers (CHANGEDSINCE, VANISHED); BAD for
  // malformed or misplaced ones, and for MODSEQ items or modifiers while
  // CONDSTORE is off or the mailbox keeps no MODSEQ. Turns CONDSTORE on.
  TqxImap4FetchModifiers ReadFetchModifiers(const TqxImap4CommandParams& AParams, std::string_view& AItemText,
                                            bool AUseUID);
  // BAD unless CONDSTORE is on and the selected mailbox keeps MODSEQs;
  // then CONDSTORE is on for the session (EnableCondStore).
  void RequireModSeq(const TqxImap4CommandParams& AParams);
  // CONDSTORE on for the session, from a command other than ENABLE and
  // SELECT: the first time, with a mailbox open, its HIGHESTMODSEQ.
  void EnableCondStore(const TqxImap4CommandParams& AParams);
  // UID FETCH ... (CHANGEDSINCE n VANISHED): the messages of the set that
  // went since n, as VANISHED (EARLIER).
  void SendVanishedEarlier(const TqxImap4CommandParams& AParams, std::string_view AUidSet, uint64_t AModSeq);
  // The VANISHED (EARLIER) and FETCH lines of SELECT (QRESYNC ...) when
  // its UIDVALIDITY is the mailbox's (RFC 7162 3.2.5.1).
  void AddQresyncLines(const TqxImap4CommandParams& AParams, const TqxImap4MailBoxItem& AMailBox,
                       const TqxImap4QresyncParams& AQresync, TqxStringList& ALines);
  // As a UID set, the UIDs of AKnownUids ("*" standing for ALastUID) that
  // the view no longer holds and, where the store remembers, went after
  // AModSeq; without the store's memory, those above AAbove. Empty for none.
  std::string VanishedSince(std::string_view AKnownUids, uint64_t AModSeq, uint32_t ALastUID, uint32_t AAbove = 0);
  // STORE's (UNCHANGEDSINCE n); BAD for anything else.
  std::optional<uint64_t> ReadStoreModifiers(const TqxImap4CommandParams& AParams, const TqxImap4Argument& AList);
  // The EXPUNGE lines owed (VANISHED once QRESYNC is enabled). Part of
  // TqxImap4Server::ReportMailBoxChanges.
  void ReportExpunged(const std::string& ACommand);
  // The mailbox's HIGHESTMODSEQ now, 0 when it keeps none.
  uint64_t HighestModSeq(const std::string& AMailBox);

  // The unsolicited FETCH of a message whose flags changed, with its
  // MODSEQ once CONDSTORE is enabled.
  static std::string FlagsChangedLine(const TqxImap4CommandConnection& AConnection,
                                      const TqxImap4MessageItem& AMessage);
  // " MODSEQ (n)" for the session that enabled CONDSTORE, else nothing.
  static std::string ModSeqItem(const TqxImap4CommandConnection& AConnection, const TqxImap4MessageItem& AMessage);
};

}  // namespace qx
