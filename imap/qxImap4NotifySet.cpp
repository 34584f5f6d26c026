/*
 * Turns the arguments of NOTIFY SET into an ordered list of groups and answers from it which
 * events a mailbox gets. Parse fills the groups, the flags and the fetch list; the queries after
 * it only walk the groups. SELECTED groups sit in the same list, but GroupCovers matches them to
 * no name, so EventsFor passes them over and SelectedEvents picks them out. Order counts: the
 * first group that covers a name decides alone. After psBad the groups read so far remain, so the
 * queries are meaningful only for an accepted set.
 */
#include "imap/qxImap4NotifySet.h"

#include "common/qxTextUtils.h"

namespace qx {

namespace {

using E = TqxImap4NotifyEvent;
using F = TqxImap4NotifyFilter;

struct TFilterName {
  std::string_view Name;
  TqxImap4NotifyFilter Filter;
};

constexpr TFilterName FilterNames[] = {
    {"SELECTED", F::nfSelected},     {"SELECTED-DELAYED", F::nfSelectedDelayed}, {"INBOXES", F::nfInboxes},
    {"PERSONAL", F::nfPersonal},     {"SUBSCRIBED", F::nfSubscribed},            {"SUBTREE", F::nfSubtree},
    {"MAILBOXES", F::nfMailboxes},
};

bool IsSelectedFilter(TqxImap4NotifyFilter AFilter) {
  return AFilter == F::nfSelected || AFilter == F::nfSelectedDelayed;
}

bool GroupCovers(const TqxImap4NotifyGroup& AGroup, std::string_view AName, bool ASubscribed, char ASeparator) {
  switch (AGroup.Filter) {
    case F::nfSelected:
    case F::nfSelectedDelayed:
      return false;
    case F::nfInboxes:
      return AName == "INBOX";
    case F::nfPersonal:
      return true;
    case F::nfSubscribed:
      return ASubscribed;
    case F::nfSubtree:
      // With Root "Work" and separator '/', "Work" and "Work/A" match but "Workshop" does not: its
      // character at index 4 is 's'. The size test keeps that index inside the name.
      for (const std::string& Root : AGroup.MailBoxes)
        if (AName == Root || (AName.size() > Root.size() && AName.starts_with(Root) && AName[Root.size()] == ASeparator))
          return true;
      return false;
    case F::nfMailboxes:
      // Names as given: "*" and "%" are characters here (RFC 5465 6.6).
      for (const std::string& Name : AGroup.MailBoxes)
        if (AName == Name) return true;
      return false;
  }
  return false;
}

}  // namespace

TqxImap4NotifySet::TParseStatus TqxImap4NotifySet::Parse(const TqxImap4Arguments& AArguments, std::string_view AText,
                                                         const TNameDecoder& ADecode, std::string& AError) {
  // Groups are appended below, so what an earlier Parse left has to go first.
  FStatus = false;
  FSelectedDelayed = false;
  FGroups.clear();
  FNewMessageFetch.Clear();
  const auto Bad = [&AError](const char* AReason) {
    AError = AReason;
    return TParseStatus::psBad;
  };
  size_t Next = 0;
  if (Next < AArguments.size() && AArguments[Next].Kind == TqxImap4ArgumentKind::akAtom &&
      SameText(AArguments[Next].Text, "STATUS")) {
    FStatus = true;
    ++Next;
  }
  if (Next == AArguments.size()) return Bad("NOTIFY SET needs an event group");
  // Noted, not returned at once: a syntax error further on must still give psBad, which goes
  // before psBadEvent.
  bool Unsupported = false;
  bool HaveSelected = false;
  for (; Next < AArguments.size(); ++Next) {
    const TqxImap4Argument& Group = AArguments[Next];
    // Two items are the least a group can have, filter and events; this also makes the reads of
    // Items[0] and Items[1] below valid.
    if (!Group.IsList() || Group.Items.size() < 2 || Group.Items[0].Kind != TqxImap4ArgumentKind::akAtom)
      return Bad("NOTIFY event group is malformed");
    // The reference holds for this round only: the next emplace_back may move the groups.
    TqxImap4NotifyGroup& Parsed = FGroups.emplace_back();
    const TFilterName* Filter = nullptr;
    for (const TFilterName& Candidate : FilterNames)
      if (SameText(Group.Items[0].Text, Candidate.Name)) Filter = &Candidate;
    if (Filter == nullptr) return Bad("NOTIFY mailbox filter unknown");
    Parsed.Filter = Filter->Filter;
    size_t Item = 1;
    if (Parsed.Filter == F::nfSubtree || Parsed.Filter == F::nfMailboxes) {
      // Item becomes 2 here, so a SUBTREE group without events, two items long, fails the count
      // check below (2 + 1 != 2).
      const TqxImap4Argument& Names = Group.Items[Item++];
      const std::vector<TqxImap4Argument> One{Names};
      for (const TqxImap4Argument& Name : Names.IsList() ? Names.Items : One) {
        std::optional<std::string> Native = ADecode(Name);
        if (!Native) return Bad("NOTIFY mailbox name is malformed");
        Parsed.MailBoxes.push_back(std::move(*Native));
      }
      if (Parsed.MailBoxes.empty()) return Bad("NOTIFY mailbox list is empty");
    }
    // Exactly one item, the events, must be left: nothing missing and nothing trailing.
    if (Item + 1 != Group.Items.size()) return Bad("NOTIFY event group is malformed");
    const bool Selected = IsSelectedFilter(Parsed.Filter);
    if (Selected) {
      // RFC 5465 6.1: one of them, once.
      if (HaveSelected) return Bad("NOTIFY allows one SELECTED or SELECTED-DELAYED group");
      HaveSelected = true;
      FSelectedDelayed = Parsed.Filter == F::nfSelectedDelayed;
    }
    const TqxImap4Argument& Events = Group.Items[Item];
    // The group stays in the list with no events, and still hides later ones: "(SUBTREE Work NONE)
    // (PERSONAL (...))" silences Work and what lies below it.
    if (Events.Kind == TqxImap4ArgumentKind::akAtom && SameText(Events.Text, "NONE")) continue;
    if (!Events.IsList() || Events.Items.empty()) return Bad("NOTIFY event list is malformed");
    for (size_t I = 0; I < Events.Items.size(); ++I) {
      const TqxImap4Argument& Event = Events.Items[I];
      if (Event.Kind != TqxImap4ArgumentKind::akAtom) return Bad("NOTIFY event list is malformed");
      std::optional<E> Known;
      // The index of the name is the value of the event, so Imap4NotifyEventNames must keep the
      // order of the enum.
      for (size_t N = 0; N < std::size(Imap4NotifyEventNames); ++N)
        if (SameText(Event.Text, Imap4NotifyEventNames[N])) Known = E(N);
      if (Known == E::neMessageNew && I + 1 < Events.Items.size() && Events.Items[I + 1].IsList()) {
        // Fetch attributes belong to the selected mailbox only (RFC 5465 8).
        if (!Selected) return Bad("NOTIFY fetch attributes are for SELECTED only");
        const TqxImap4Argument& Fetch = Events.Items[++I];
        if (!FNewMessageFetch.Parse(AText.substr(Fetch.Start, Fetch.End - Fetch.Start)))
          return Bad("NOTIFY fetch attributes are malformed");
      }
      if (!Known) {
        // An event of an extension we do not have.
        Unsupported = true;
        continue;
      }
      if (Selected && !cImap4NotifyMessageEvents.Contains(*Known))
        return Bad("NOTIFY SELECTED takes message events only");
      Parsed.Events.Include(*Known);
    }
    // RFC 5465 5: MessageNew and MessageExpunge come together, and flag or
    // annotation changes only with both.
    const TqxImap4NotifyEvents Wanted = Parsed.Events;
    // Passes with both or with neither, so a group of MailboxName alone is fine.
    if (Wanted.Contains(E::neMessageNew) != Wanted.Contains(E::neMessageExpunge))
      return Bad("NOTIFY needs MessageNew and MessageExpunge together");
    // Testing MessageNew is enough, as the check above has made MessageExpunge equal to it.
    if ((Wanted.Contains(E::neFlagChange) || Wanted.Contains(E::neAnnotationChange)) &&
        !Wanted.Contains(E::neMessageNew))
      return Bad("NOTIFY FlagChange needs MessageNew and MessageExpunge");
    // Catches events that have a name but are not delivered, such as AnnotationChange.
    if (!(Wanted - cImap4NotifySupportedEvents).Empty()) Unsupported = true;
  }
  return Unsupported ? TParseStatus::psBadEvent : TParseStatus::psOk;
}

TqxImap4NotifyEvents TqxImap4NotifySet::SelectedEvents() const noexcept {
  // Parse lets at most one such group in, so the first found is the only one.
  for (const TqxImap4NotifyGroup& Group : FGroups)
    if (IsSelectedFilter(Group.Filter)) return Group.Events;
  return {};
}

TqxImap4NotifyEvents TqxImap4NotifySet::EventsFor(std::string_view AName, bool ASubscribed, char ASeparator) const {
  for (const TqxImap4NotifyGroup& Group : FGroups)
    if (GroupCovers(Group, AName, ASubscribed, ASeparator)) return Group.Events;
  return {};
}

bool TqxImap4NotifySet::Wants(TqxImap4NotifyEvents AEvents) const noexcept {
  for (const TqxImap4NotifyGroup& Group : FGroups)
    if (!IsSelectedFilter(Group.Filter) && !(Group.Events & AEvents).Empty()) return true;
  return false;
}

// True even when that group's events are NONE, since the subscription still decides which names it
// hides from later groups.
bool TqxImap4NotifySet::UsesSubscriptions() const noexcept {
  for (const TqxImap4NotifyGroup& Group : FGroups)
    if (Group.Filter == F::nfSubscribed) return true;
  return false;
}

std::string TqxImap4NotifySet::SupportedEventsText() {
  std::string Text;
  // Goes in enum order: "MessageNew MessageExpunge FlagChange MailboxName SubscriptionChange".
  for (size_t N = 0; N < std::size(Imap4NotifyEventNames); ++N)
    if (cImap4NotifySupportedEvents.Contains(E(N))) {
      if (!Text.empty()) Text += ' ';
      Text += Imap4NotifyEventNames[N];
    }
  return Text;
}

}  // namespace qx
