#include "imap/qxImap4SearchMatcher.h"

#include <algorithm>
#include <utility>

#include "imap/qxImap4SearchMessage.h"

namespace qx {
namespace {

using K = TqxImap4SearchKeyKind;

int Cost(const TqxImap4SearchKey& AKey) noexcept {
  if (SearchKeyNeedsBody(AKey)) return 2;
  return SearchKeyNeedsText(AKey) ? 1 : 0;
}

void OrderByCost(TqxImap4SearchKey& AKey) {
  for (TqxImap4SearchKey& Child : AKey.Children) OrderByCost(Child);
  // OR keeps its two operands; swapping them changes nothing but the cost.
  if (AKey.Kind == K::skAnd || AKey.Kind == K::skOr)
    std::stable_sort(AKey.Children.begin(), AKey.Children.end(),
                     [](const TqxImap4SearchKey& A, const TqxImap4SearchKey& B) { return Cost(A) < Cost(B); });
}

}  // namespace

TqxImap4SearchMatcher::TqxImap4SearchMatcher(TqxImap4SearchKey AKey, uint32_t ALastSequence, uint32_t ALastUID)
    : FKey(std::move(AKey)), FLastSequence(ALastSequence), FLastUID(ALastUID), FNeedsText(SearchKeyNeedsText(FKey)) {
  OrderByCost(FKey);
}

bool TqxImap4SearchMatcher::Matches(TqxImap4SearchMessage& AMessage) const { return Evaluate(FKey, AMessage); }

bool TqxImap4SearchMatcher::InSet(const TqxImap4SearchKey& AKey, uint32_t ANumber, uint32_t ALast) const noexcept {
  for (const TqxImap4MessageSetElement& Element : AKey.Set) {
    uint64_t Low = Element.First.IsLast ? ALast : Element.First.Number;
    uint64_t High = Element.Last.IsLast ? ALast : Element.Last.Number;
    if (Low > High) std::swap(Low, High);
    if (ANumber >= Low && ANumber <= High) return true;
  }
  return false;
}

bool TqxImap4SearchMatcher::Evaluate(const TqxImap4SearchKey& AKey, TqxImap4SearchMessage& AMessage) const {
  const TqxImap4MessageItem& Item = AMessage.Item();
  switch (AKey.Kind) {
    case K::skAll:
      return true;
    case K::skFlag:
      return Item.Flags.Contains(AKey.Flag) == AKey.FlagSet;
    case K::skKeyword:
      return HasKeyword(Item.Keywords, AKey.Text) == AKey.FlagSet;
    case K::skSequence:
      return InSet(AKey, Item.SequenceNumber, FLastSequence);
    case K::skUid:
      return InSet(AKey, Item.UID, FLastUID);
    case K::skSaved:
      // The command puts the session's UIDs in its place.
      return false;
    case K::skBefore:
      return AMessage.InternalDay() < AKey.Day;
    case K::skOn:
      return AMessage.InternalDay() == AKey.Day;
    case K::skSince:
      return AMessage.InternalDay() >= AKey.Day;
    case K::skSentBefore:
      return AMessage.SentDay() < AKey.Day;
    case K::skSentOn:
      return AMessage.SentDay() == AKey.Day;
    case K::skSentSince:
      return AMessage.SentDay() >= AKey.Day;
    case K::skLarger:
      return AMessage.Size() > int64_t(AKey.Number);
    case K::skModSeq:
      return Item.ModSeq >= AKey.ModSeq;
    case K::skSmaller:
      return AMessage.Size() < int64_t(AKey.Number);
    case K::skAddress:
      return AMessage.AddressContains(AKey.Field, AKey.Text);
    case K::skHeader:
      return AMessage.HeaderContains(AKey.Field, AKey.Text);
    case K::skBody:
      return AMessage.BodyContains(AKey.Text);
    case K::skText:
      return AMessage.TextContains(AKey.Text);
    case K::skNot:
      return !Evaluate(AKey.Children[0], AMessage);
    case K::skAnd:
      for (const TqxImap4SearchKey& Child : AKey.Children)
        if (!Evaluate(Child, AMessage)) return false;
      return true;
    case K::skOr:
      return Evaluate(AKey.Children[0], AMessage) || Evaluate(AKey.Children[1], AMessage);
  }
  return false;
}

}  // namespace qx
