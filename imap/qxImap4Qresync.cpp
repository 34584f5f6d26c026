#include <algorithm>
#include <utility>
#include <vector>

#include "common/qxTextUtils.h"
#include "imap/qxImap4CondStore.h"
#include "imap/qxImap4ESearch.h"
#include "imap/qxImap4MessageSet.h"
#include "imap/qxImap4ModSeqSteps.h"
#include "imap/qxImap4Server.h"

// QRESYNC (RFC 7162 3.2): a client that enabled it reopens a mailbox and
// learns in the same exchange which of the messages it knew went (VANISHED
// (EARLIER)) and which changed since the MODSEQ it last saw; afterwards
// expunges reach it as VANISHED with UIDs instead of EXPUNGE lines.
namespace qx {

namespace {

using TUidRanges = std::vector<std::pair<uint32_t, uint32_t>>;

// A UID set as ascending, disjoint ranges within 1..ALast, "*" being ALast.
TUidRanges UidRanges(std::string_view ASet, uint32_t ALast) {
  TUidRanges Ranges;
  for (const TqxImap4MessageSetElement& Element : ParseMessageSet(ASet)) {
    uint32_t Low = Element.First.IsLast ? ALast : Element.First.Number;
    uint32_t High = Element.Last.IsLast ? ALast : Element.Last.Number;
    if (Low > High) std::swap(Low, High);
    Low = std::max<uint32_t>(Low, 1);
    High = std::min(High, ALast);
    if (Low <= High) Ranges.emplace_back(Low, High);
  }
  std::sort(Ranges.begin(), Ranges.end());
  TUidRanges Merged;
  for (const auto& Range : Ranges) {
    if (!Merged.empty() && uint64_t(Range.first) <= uint64_t(Merged.back().second) + 1)
      Merged.back().second = std::max(Merged.back().second, Range.second);
    else
      Merged.push_back(Range);
  }
  return Merged;
}

bool InRanges(const TUidRanges& ARanges, uint32_t AUid) {
  const auto After = std::upper_bound(ARanges.begin(), ARanges.end(), std::make_pair(AUid, UINT32_MAX));
  return After != ARanges.begin() && std::prev(After)->second >= AUid;
}

void AddRange(TUidRanges& ARanges, uint32_t ALow, uint32_t AHigh) {
  if (!ARanges.empty() && uint64_t(ARanges.back().second) + 1 == ALow)
    ARanges.back().second = AHigh;
  else
    ARanges.emplace_back(ALow, AHigh);
}

std::string FormatRanges(const TUidRanges& ARanges) {
  std::string Text;
  for (const auto& [Low, High] : ARanges) {
    if (!Text.empty()) Text += ',';
    Text += std::to_string(Low);
    if (High != Low) Text += ':' + std::to_string(High);
  }
  return Text;
}

// The numbers a set names, in its order, each range walked from its first
// value; false when they would be more than ALimit.
bool ExpandSet(std::string_view ASet, std::vector<uint32_t>& ANumbers, size_t ALimit) {
  for (const TqxImap4MessageSetElement& Element : ParseMessageSet(ASet)) {
    if (Element.First.IsLast || Element.Last.IsLast) return false;
    const uint32_t From = Element.First.Number, To = Element.Last.Number;
    const uint64_t Count = (From <= To ? To - From : From - To) + uint64_t(1);
    if (ANumbers.size() + Count > ALimit) return false;
    for (uint64_t I = 0; I < Count; ++I) ANumbers.push_back(From <= To ? uint32_t(From + I) : uint32_t(From - I));
  }
  return true;
}

}  // namespace

bool ParseQresyncParams(const TqxImap4Argument& AList, TqxImap4QresyncParams& AParams) {
  // (uidvalidity mod-sequence-value [known-uids [(seq-set uid-set)]])
  const TqxImap4Arguments& Items = AList.Items;
  if (!AList.IsList() || Items.size() < 2 || Items.size() > 4) return false;
  for (size_t I = 0; I < std::min<size_t>(Items.size(), 3); ++I)
    if (Items[I].Kind != TqxImap4ArgumentKind::akAtom) return false;
  if (!Items[0].ToNumber(AParams.UIDValidity) || AParams.UIDValidity == 0) return false;
  if (!ParseModSeq(Items[1].Text, AParams.ModSeq)) return false;
  if (Items.size() >= 3) {
    if (!IsValidMessageSet(Items[2].Text)) return false;
    AParams.KnownUids = Items[2].Text;
  }
  if (Items.size() == 4) {
    const TqxImap4Arguments& Match = Items[3].Items;
    if (!Items[3].IsList() || Match.size() != 2) return false;
    for (const TqxImap4Argument& Set : Match)
      if (Set.Kind != TqxImap4ArgumentKind::akAtom || !IsValidMessageSet(Set.Text)) return false;
    AParams.MatchSequences = Match[0].Text;
    AParams.MatchUids = Match[1].Text;
  }
  return true;
}

bool TqxImap4Server::OffersQresync() const noexcept {
  const TqxImap4Extensions Offered = Extensions();
  return Offered.Contains(TqxImap4Extension::exQresync) && Offered.Contains(TqxImap4Extension::exCondStore) &&
         Offered.Contains(TqxImap4Extension::exEnable);
}

void TqxImap4Server::DoGetExpungedSince(TqxImap4CommandConnection& AConnection, const std::string& AMailBox,
                                        uint64_t AModSeq, std::vector<uint32_t>& AUIDs, bool& Known) {
  if (OnGetExpungedSince) OnGetExpungedSince(*this, AConnection, AMailBox, AModSeq, AUIDs, Known);
}

std::string TqxImap4ModSeqSteps::VanishedSince(std::string_view AKnownUids, uint64_t AModSeq, uint32_t ALastUID,
                                               uint32_t AAbove) {
  TqxImap4MailBoxView& View = FConnection.MailBoxView();
  std::vector<uint32_t> Present;
  for (int I = 0; I < View.Messages().Count(); ++I) {
    const TqxImap4MessageItem& Message = View.Messages().Items(I);
    if (!View.IsExpunged(Message)) Present.push_back(Message.UID);
  }
  for (const auto& Arrival : View.Arrivals()) Present.push_back(Arrival->UID);
  std::sort(Present.begin(), Present.end());
  const TUidRanges Known = UidRanges(AKnownUids.empty() ? std::string_view("1:*") : AKnownUids, ALastUID);

  std::vector<uint32_t> Expunged;
  const bool Remembered = FServer.Storage(FConnection).ExpungedSince(FConnection.SelectedMailBox(), AModSeq, Expunged);
  TUidRanges Gone;
  if (Remembered) {
    std::sort(Expunged.begin(), Expunged.end());
    Expunged.erase(std::unique(Expunged.begin(), Expunged.end()), Expunged.end());
    for (const uint32_t Uid : Expunged)
      if (InRanges(Known, Uid) && !std::binary_search(Present.begin(), Present.end(), Uid)) AddRange(Gone, Uid, Uid);
    return FormatRanges(Gone);
  }
  // Without the store's memory every known UID that is not here went; the
  // client forgets what it no longer has (RFC 7162 3.2.5.2).
  auto Next = Present.begin();
  for (auto [Low, High] : Known) {
    if (High <= AAbove) continue;
    Low = std::max<uint32_t>(Low, AAbove + 1);
    Next = std::lower_bound(Next, Present.end(), Low);
    uint64_t From = Low;
    for (; Next != Present.end() && *Next <= High; ++Next) {
      if (*Next > From) AddRange(Gone, uint32_t(From), *Next - 1);
      From = uint64_t(*Next) + 1;
    }
    if (From <= High) AddRange(Gone, uint32_t(From), High);
  }
  return FormatRanges(Gone);
}

void TqxImap4ModSeqSteps::AddQresyncLines(const TqxImap4CommandParams&, const TqxImap4MailBoxItem& AMailBox,
                                          const TqxImap4QresyncParams& AQresync, TqxStringList& ALines) {
  // Another UIDVALIDITY: the client's cache is void, and SELECT answers as
  // if no QRESYNC had been asked.
  if (AMailBox.UIDValidity != std::to_string(AQresync.UIDValidity)) return;
  TqxImap4MailBoxView& View = FConnection.MailBoxView();
  const TqxImap4MessageList& Messages = View.Messages();
  // The highest UID whose sequence number the client has right: nothing
  // below it can have gone, since new messages only come at the end.
  uint32_t Matched = 0;
  std::vector<uint32_t> Sequences, Uids;
  constexpr size_t cMatchLimit = 1 << 16;
  if (!AQresync.MatchSequences.empty() && ExpandSet(AQresync.MatchSequences, Sequences, cMatchLimit) &&
      ExpandSet(AQresync.MatchUids, Uids, cMatchLimit) && Sequences.size() == Uids.size())
    for (size_t I = 0; I < Uids.size(); ++I) {
      const uint32_t Sequence = Sequences[I];
      if (Sequence >= 1 && Sequence <= uint32_t(Messages.Count()) && Messages.Items(int(Sequence - 1)).UID == Uids[I])
        Matched = std::max(Matched, Uids[I]);
    }
  const uint32_t LastUID = AMailBox.UIDNext > 1 ? AMailBox.UIDNext - 1 : 0;
  const std::string Vanished = VanishedSince(AQresync.KnownUids, AQresync.ModSeq, LastUID, Matched);
  if (!Vanished.empty()) ALines.Add("* VANISHED (EARLIER) " + Vanished);
  const TUidRanges Known =
      UidRanges(AQresync.KnownUids.empty() ? std::string_view("1:*") : std::string_view(AQresync.KnownUids),
                std::max(LastUID, View.HighestUID()));
  for (int I = 0; I < Messages.Count(); ++I) {
    const TqxImap4MessageItem& Message = Messages.Items(I);
    if (Message.ModSeq > AQresync.ModSeq && InRanges(Known, Message.UID))
      ALines.Add("* " + FlagsChangedLine(FConnection, Message));
  }
}

void TqxImap4ModSeqSteps::SendVanishedEarlier(const TqxImap4CommandParams& AParams, std::string_view AUidSet,
                                              uint64_t AModSeq) {
  const TqxImap4MailBoxView& View = FConnection.MailBoxView();
  TqxImap4MailBoxList MailBoxes;
  const TqxImap4MailBoxItem* MailBox =
      FServer.Storage(FConnection).FindMailBox(FConnection.SelectedMailBox(), MailBoxes);
  uint32_t LastUID = View.HighestUID();
  if (MailBox != nullptr && MailBox->UIDNext > 1) LastUID = std::max(LastUID, MailBox->UIDNext - 1);
  const std::string Vanished = VanishedSince(AUidSet, AModSeq, LastUID);
  if (!Vanished.empty()) FServer.SendUntagged(FConnection, "VANISHED (EARLIER) " + Vanished, AParams.Command());
}

void TqxImap4ModSeqSteps::ReportExpunged(const std::string& ACommand) {
  TqxImap4MailBoxView& View = FConnection.MailBoxView();
  if (!FConnection.QresyncEnabled()) {
    for (const uint32_t Number : View.TakeExpunged())
      FServer.SendUntagged(FConnection, std::to_string(Number) + " EXPUNGE", ACommand);
    return;
  }
  std::vector<uint32_t> Uids;
  View.TakeExpunged(&Uids);
  if (Uids.empty()) return;
  std::sort(Uids.begin(), Uids.end());
  FServer.SendUntagged(FConnection, "VANISHED " + FormatImap4SequenceSet(Uids), ACommand);
}

}  // namespace qx
