// The NOTIFY SET grammar and rules of RFC 5465 (sections 5, 6 and 8), and
// which group a mailbox falls under; the session's queue of mailbox changes.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "imap/qxImap4NotifySession.h"
#include "imap/qxImap4NotifySet.h"

namespace qx {
namespace {

using TStatus = TqxImap4NotifySet::TParseStatus;
using E = TqxImap4NotifyEvent;

// The arguments after NOTIFY SET, names taken as they are written.
TStatus ParseSet(TqxImap4NotifySet& ASet, const std::string& AText, std::string* AError = nullptr) {
  TqxImap4Arguments Arguments;
  // A text that cannot even be split into arguments returns here without setting AError. The psBad
  // cases below demand an error text, so each of them has to get past this step and be refused by
  // Parse itself.
  if (!ParseImap4Arguments(AText, {}, Arguments)) return TStatus::psBad;
  std::string Error;
  const TStatus Status = ASet.Parse(
      Arguments, AText,
      [](const TqxImap4Argument& A) -> std::optional<std::string> {
        // Parse asks this callback for each mailbox name. An empty optional tells it that the
        // argument cannot be a name, and a string is passed on without any decoding.
        if (!A.IsAString()) return std::nullopt;
        return A.Text;
      },
      Error);
  if (AError != nullptr) *AError = Error;
  return Status;
}

// Two kinds of refusal are kept apart. psBad is for a request that breaks the grammar or a rule on
// combining events, and psBadEvent is for one that is well formed but names an event not delivered
// here. One such event is enough, even next to a supported one such as MailboxName.
TEST(Imap4NotifySet, Parse_AcceptsTheFormsOfTheRfcAndRefusesWhatItForbids) {
  const struct {
    const char* Name;
    const char* Text;
    TStatus Expected;
  } Cases[] = {
      // RFC 5465 3.1's examples.
      {"example with fetch attributes",
       "(selected (MessageNew (uid body.peek[header.fields (from to subject)]) MessageExpunge)) "
       "(subtree Lists (MessageNew MessageExpunge))",
       TStatus::psOk},
      {"STATUS and several groups",
       "STATUS (selected (MessageNew MessageExpunge FlagChange)) (personal (MailboxName SubscriptionChange))",
       TStatus::psOk},
      {"mailboxes list and NONE", "(mailboxes (Junk \"Sent Items\") NONE) (inboxes (MessageNew MessageExpunge))",
       TStatus::psOk},
      {"selected-delayed", "(selected-delayed (MessageNew MessageExpunge))", TStatus::psOk},
      {"filter names in any case", "(PeRsOnAl (mailboxname))", TStatus::psOk},
      // Section 5: MessageNew and MessageExpunge together, FlagChange with both.
      {"MessageNew alone", "(selected (MessageNew))", TStatus::psBad},
      {"MessageExpunge alone", "(personal (MessageExpunge))", TStatus::psBad},
      {"FlagChange alone", "(personal (FlagChange))", TStatus::psBad},
      // Section 6.1: one selected group, message events only.
      {"two selected groups", "(selected NONE) (selected-delayed (MessageNew MessageExpunge))", TStatus::psBad},
      {"mailbox event for SELECTED", "(selected (MailboxName))", TStatus::psBad},
      // Section 8: fetch attributes only for the selected mailbox.
      {"fetch attributes for PERSONAL", "(personal (MessageNew (UID) MessageExpunge))", TStatus::psBad},
      {"malformed fetch attributes", "(selected (MessageNew (UID BOGUS) MessageExpunge))", TStatus::psBad},
      {"no group", "", TStatus::psBad},
      {"STATUS and no group", "STATUS", TStatus::psBad},
      {"empty group", "()", TStatus::psBad},
      {"unknown filter", "(everything (MailboxName))", TStatus::psBad},
      {"SUBTREE without a mailbox", "(subtree (MailboxName))", TStatus::psBad},
      {"empty event list", "(personal ())", TStatus::psBad},
      {"group not in parentheses", "personal (MailboxName)", TStatus::psBad},
      {"events neither list nor NONE", "(personal MailboxName)", TStatus::psBad},
      // Well formed, but nothing here keeps annotations or metadata.
      {"AnnotationChange", "(personal (MessageNew MessageExpunge AnnotationChange))", TStatus::psBadEvent},
      {"MailboxMetadataChange", "(personal (MailboxMetadataChange))", TStatus::psBadEvent},
      {"ServerMetadataChange", "(inboxes (ServerMetadataChange))", TStatus::psBadEvent},
      {"an extension's event", "(personal (XFooChange MailboxName))", TStatus::psBadEvent},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    // A new set for each case, so nothing kept from an earlier parse can influence the result.
    TqxImap4NotifySet Set;
    std::string Error;
    EXPECT_EQ(ParseSet(Set, Case.Text, &Error), Case.Expected) << Error;
    // Only psBad has to bring an error text; nothing is required of it for psBadEvent.
    if (Case.Expected == TStatus::psBad) {
      EXPECT_FALSE(Error.empty());
    }
  }
}

// The same set object is parsed into twice. The second request has neither STATUS nor a selected
// group, which shows that a new parse replaces what the earlier one left.
TEST(Imap4NotifySet, Parse_KeepsStatusSelectedEventsAndFetchAttributes) {
  TqxImap4NotifySet Set;
  ASSERT_EQ(ParseSet(Set, "STATUS (selected-delayed (MessageNew (UID BODY.PEEK[HEADER.FIELDS (From Subject)]) "
                          "MessageExpunge FlagChange)) (personal (MailboxName))"),
            TStatus::psOk);
  EXPECT_TRUE(Set.Status());
  EXPECT_TRUE(Set.SelectedDelayed());
  EXPECT_EQ(Set.SelectedEvents(), (TqxImap4NotifyEvents{E::neMessageNew, E::neMessageExpunge, E::neFlagChange}));
  // The attributes are UID and the whole BODY.PEEK[...] item; the header names inside the brackets
  // do not count separately.
  EXPECT_EQ(Set.NewMessageFetch().Count(), 2);
  // Wants leaves the selected group out: message events were asked for there, but the only other
  // group, personal, names just MailboxName.
  EXPECT_FALSE(Set.Wants(cImap4NotifyMessageEvents));
  EXPECT_TRUE(Set.Wants({E::neMailboxName}));

  // Without a selected group the selected mailbox gets no message events.
  ASSERT_EQ(ParseSet(Set, "(personal (MessageNew MessageExpunge))"), TStatus::psOk);
  EXPECT_FALSE(Set.Status());
  EXPECT_TRUE(Set.SelectedEvents().Empty());
  // The two attributes of the first request must be gone, or new messages would still be described
  // with them.
  EXPECT_EQ(Set.NewMessageFetch().Count(), 0);
}

// Groups are tried in the order written and the first match decides alone; events of later groups
// are not added. A subscribed "Work" gets MailboxName from the subscribed group and not
// SubscriptionChange from personal, which it reaches only when unsubscribed. The selected group
// plays no part in the answer, so "ab" gets no message events from it.
TEST(Imap4NotifySet, EventsFor_TakesTheFirstGroupThatNamesTheMailbox) {
  TqxImap4NotifySet Set;
  ASSERT_EQ(ParseSet(Set, "(selected (MessageNew MessageExpunge FlagChange)) (mailboxes (Junk \"a*\") NONE) "
                          "(subtree Lists (MessageNew MessageExpunge FlagChange)) (inboxes (MessageNew MessageExpunge)) "
                          "(subscribed (MailboxName)) (personal (SubscriptionChange))"),
            TStatus::psOk);
  const TqxImap4NotifyEvents Messages{E::neMessageNew, E::neMessageExpunge};
  const struct {
    const char* Name;
    bool Subscribed;
    TqxImap4NotifyEvents Expected;
  } Cases[] = {
      {"Junk", true, {}},  // NONE first: never told, though subscribed
      {"a*", false, {}},   // a name as written, no wildcard
      {"ab", false, {E::neSubscriptionChange}},
      {"Lists", false, Messages | TqxImap4NotifyEvents{E::neFlagChange}},
      {"Lists/imap", false, Messages | TqxImap4NotifyEvents{E::neFlagChange}},
      {"Listserv", false, {E::neSubscriptionChange}},  // not below Lists
      {"INBOX", false, Messages},
      {"Work", true, {E::neMailboxName}},
      {"Work", false, {E::neSubscriptionChange}},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(std::string(Case.Name) + (Case.Subscribed ? " subscribed" : ""));
    // The separator passed here marks where a subtree begins: "Lists/imap" lies below "Lists",
    // while "Listserv" merely starts with the same letters.
    EXPECT_EQ(Set.EventsFor(Case.Name, Case.Subscribed, '/'), Case.Expected);
  }
}

// The text is compared whole, so the order and the single spaces count. An event added to those
// delivered has to be added here too, and one that Parse answers with psBadEvent must stay out.
TEST(Imap4NotifySet, BadEventText_ListsTheEventsDelivered) {
  EXPECT_EQ(TqxImap4NotifySet::SupportedEventsText(),
            "MessageNew MessageExpunge FlagChange MailboxName SubscriptionChange");
}

// The bound is inclusive: exactly cMaxQueuedChanges entries fit, and one more makes the session
// give up the whole queue instead of cutting it short.
TEST(Imap4NotifySession, Queue_BeyondItsBound_DropsEverythingAndSaysSo) {
  TqxImap4NotifySession Session(TqxImap4NotifySet{}, "ann");
  for (size_t I = 0; I < TqxImap4NotifySession::cMaxQueuedChanges; ++I)
    Session.Queue({TqxImap4MailBoxChange::mcCreated, "box" + std::to_string(I), {}, false});
  // Starts as true so that the check below proves TakeQueued writes false and does not just leave
  // the variable alone.
  bool Overflowed = true;
  EXPECT_EQ(Session.TakeQueued(Overflowed).size(), TqxImap4NotifySession::cMaxQueuedChanges);
  EXPECT_FALSE(Overflowed);

  // With <= the loop queues one change more than fits. The take above emptied the queue, so it is
  // the last round that goes over the bound.
  for (size_t I = 0; I <= TqxImap4NotifySession::cMaxQueuedChanges; ++I)
    Session.Queue({TqxImap4MailBoxChange::mcDeleted, "box", {}, false});
  // Even the changes that had fitted are gone, so the flag is the caller's only sign that
  // something happened.
  EXPECT_TRUE(Session.TakeQueued(Overflowed).empty());
  EXPECT_TRUE(Overflowed);
  // Told once; what comes after is news again.
  Session.Queue({TqxImap4MailBoxChange::mcCreated, "new", {}, false});
  // The take before this one cleared the overflow along with the queue, so a single new change is
  // delivered normally and the flag goes back to false.
  EXPECT_EQ(Session.TakeQueued(Overflowed).size(), 1u);
  EXPECT_FALSE(Overflowed);
}

}  // namespace
}  // namespace qx
