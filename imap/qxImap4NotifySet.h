#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "imap/qxImap4Arguments.h"
#include "imap/qxImapUtils.h"
#include "mail/qxImapFetchList.h"

// What a session asked to hear of with NOTIFY SET (RFC 5465): groups of a
// mailbox filter and the events wanted for the mailboxes it names. Parsed
// once per command and not changed after; any thread may read it.
namespace qx {

enum class TqxImap4NotifyEvent : uint8_t {
  neMessageNew,
  neMessageExpunge,
  neFlagChange,
  neAnnotationChange,
  neMailboxName,
  neSubscriptionChange,
  neMailboxMetadataChange,
  neServerMetadataChange,
};
using TqxImap4NotifyEvents = TqxByteSet<TqxImap4NotifyEvent, 8>;

inline constexpr std::string_view Imap4NotifyEventNames[8] = {
    "MessageNew",  "MessageExpunge",     "FlagChange",           "AnnotationChange",
    "MailboxName", "SubscriptionChange", "MailboxMetadataChange", "ServerMetadataChange"};

// The events this server delivers. Annotations and metadata (RFC 5257,
// RFC 5464) are not kept, so asking for their changes is refused with
// BADEVENT, which lists these.
inline constexpr TqxImap4NotifyEvents cImap4NotifySupportedEvents{
    TqxImap4NotifyEvent::neMessageNew, TqxImap4NotifyEvent::neMessageExpunge, TqxImap4NotifyEvent::neFlagChange,
    TqxImap4NotifyEvent::neMailboxName, TqxImap4NotifyEvent::neSubscriptionChange};
inline constexpr TqxImap4NotifyEvents cImap4NotifyMessageEvents{
    TqxImap4NotifyEvent::neMessageNew, TqxImap4NotifyEvent::neMessageExpunge, TqxImap4NotifyEvent::neFlagChange,
    TqxImap4NotifyEvent::neAnnotationChange};

enum class TqxImap4NotifyFilter : uint8_t {
  nfSelected,
  nfSelectedDelayed,
  nfInboxes,
  nfPersonal,
  nfSubscribed,
  nfSubtree,
  nfMailboxes,
};

struct TqxImap4NotifyGroup {
  TqxImap4NotifyFilter Filter = TqxImap4NotifyFilter::nfPersonal;
  // The native names of SUBTREE and MAILBOXES.
  std::vector<std::string> MailBoxes;
  // Empty for NONE.
  TqxImap4NotifyEvents Events;
};

class TqxImap4NotifySet {
public:
  enum class TParseStatus : uint8_t { psOk, psBad, psBadEvent };
  // The native name of a mailbox argument; nothing when it is none.
  using TNameDecoder = std::function<std::optional<std::string>(const TqxImap4Argument&)>;

  // Reads the arguments of NOTIFY SET after SET: "[STATUS] group...", each
  // group "(" filter [mailboxes] events ")". AText is the argument text
  // they were read from (the fetch attributes of MessageNew are taken from
  // it as written). psBad, with AError, for a malformed command or one
  // RFC 5465 5 and 6.1 forbid (MessageNew without MessageExpunge, two
  // SELECTED groups, a mailbox event for SELECTED); psBadEvent when it is
  // well formed but asks for an event this server does not deliver.
  TParseStatus Parse(const TqxImap4Arguments& AArguments, std::string_view AText, const TNameDecoder& ADecode,
                     std::string& AError);

  // STATUS was given: a STATUS response per watched mailbox comes before
  // NOTIFY's tagged OK.
  bool Status() const noexcept { return FStatus; }
  const std::vector<TqxImap4NotifyGroup>& Groups() const noexcept { return FGroups; }
  // The events of the SELECTED or SELECTED-DELAYED group; empty when the
  // command had none (as SELECTED NONE).
  TqxImap4NotifyEvents SelectedEvents() const noexcept;
  // The group was SELECTED-DELAYED: expunges wait for a command that may
  // report them (RFC 5465 6.1.2).
  bool SelectedDelayed() const noexcept { return FSelectedDelayed; }
  // The fetch attributes of the SELECTED group's MessageNew; empty when
  // none were given.
  const TqxImap4FetchList& NewMessageFetch() const noexcept { return FNewMessageFetch; }
  // The events for mailbox AName when it is not the selected one: those of
  // the first group other than SELECTED that names it, none when no group
  // does. INBOXES is INBOX, the one mailbox mail is delivered to here.
  TqxImap4NotifyEvents EventsFor(std::string_view AName, bool ASubscribed, char ASeparator) const;
  // Some group other than SELECTED asks for any of AEvents.
  bool Wants(TqxImap4NotifyEvents AEvents) const noexcept;
  // Some group depends on which mailboxes are subscribed.
  bool UsesSubscriptions() const noexcept;

  // The text of BADEVENT: the events this server delivers.
  static std::string SupportedEventsText();

private:
  bool FStatus = false;
  bool FSelectedDelayed = false;
  std::vector<TqxImap4NotifyGroup> FGroups;
  TqxImap4FetchList FNewMessageFetch;
};

}  // namespace qx
