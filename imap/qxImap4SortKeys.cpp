#include "imap/qxImap4SortKeys.h"

#include <algorithm>
#include <string_view>

#include "common/qxTextUtils.h"
#include "imap/qxImap4BaseSubject.h"
#include "imap/qxImap4SearchMessage.h"
#include "imap/qxImap4SearchText.h"

namespace qx {
namespace {

using K = TqxImap4SortKeyKind;

constexpr struct {
  std::string_view Name;
  TqxImap4SortKeyKind Kind;
} cSortKeys[] = {
    {"ARRIVAL", K::sqArrival}, {"CC", K::sqCc},           {"DATE", K::sqDate}, {"FROM", K::sqFrom},
    {"SIZE", K::sqSize},       {"SUBJECT", K::sqSubject}, {"TO", K::sqTo},
    {"DISPLAYFROM", K::sqDisplayFrom}, {"DISPLAYTO", K::sqDisplayTo},
};

template <typename T>
int Compare(const T& A, const T& B) noexcept {
  return A < B ? -1 : (B < A ? 1 : 0);
}

bool Asks(const std::vector<TqxImap4SortKey>& AKeys, TqxImap4SortKeyKind AKind) noexcept {
  return std::any_of(AKeys.begin(), AKeys.end(), [&](const TqxImap4SortKey& AKey) { return AKey.Kind == AKind; });
}

}  // namespace

bool ParseImap4SortCriteria(TqxImap4Tokenizer& ATokenizer, bool ADisplay, std::vector<TqxImap4SortKey>& AKeys,
                            std::string& AError) {
  AKeys.clear();
  AError.clear();
  if (ATokenizer.Next().Kind != TqxImap4TokenKind::tkListBegin) {
    AError = "Sort criteria must be a list";
    return false;
  }
  bool Reverse = false;
  for (;;) {
    const TqxImap4Token Token = ATokenizer.Next();
    if (Token.Kind == TqxImap4TokenKind::tkListEnd) break;
    if (Token.Kind != TqxImap4TokenKind::tkAtom) {
      AError = "Sort criteria must be a list";
      return false;
    }
    if (SameText(Token.Value, "REVERSE")) {
      if (Reverse) {
        AError = "REVERSE needs a sort key";
        return false;
      }
      Reverse = true;
      continue;
    }
    const auto* Found = std::find_if(std::begin(cSortKeys), std::end(cSortKeys),
                                     [&](const auto& AEntry) { return SameText(Token.Value, AEntry.Name); });
    if (Found == std::end(cSortKeys) ||
        (!ADisplay && (Found->Kind == K::sqDisplayFrom || Found->Kind == K::sqDisplayTo))) {
      AError = "Unknown sort key: " + Token.Value;
      return false;
    }
    AKeys.push_back({Found->Kind, Reverse});
    Reverse = false;
  }
  if (Reverse) {
    AError = "REVERSE needs a sort key";
    return false;
  }
  if (AKeys.empty()) {
    AError = "Missing sort criteria";
    return false;
  }
  return true;
}

TqxImap4SortValues ReadImap4SortValues(TqxImap4SearchMessage& AMessage, const std::vector<TqxImap4SortKey>& AKeys) {
  TqxImap4SortValues Values;
  Values.SequenceNumber = AMessage.Item().SequenceNumber;
  Values.Arrival = AMessage.Item().Date;
  // The header first: the size may load the whole text over it.
  if (Asks(AKeys, K::sqDate)) Values.Sent = AMessage.SentMoment();
  if (Asks(AKeys, K::sqSubject))
    Values.Subject = Imap4SubjectKey(Imap4BaseSubject(DecodeImap4Subject(AMessage.RawHeaderValue("subject"))).Text);
  if (Asks(AKeys, K::sqFrom)) Values.From = UpperCase(AMessage.FirstMailbox("from"));
  if (Asks(AKeys, K::sqTo)) Values.To = UpperCase(AMessage.FirstMailbox("to"));
  if (Asks(AKeys, K::sqCc)) Values.Cc = UpperCase(AMessage.FirstMailbox("cc"));
  if (Asks(AKeys, K::sqDisplayFrom)) Values.DisplayFrom = FoldSearchText(AMessage.FirstDisplayName("from"));
  if (Asks(AKeys, K::sqDisplayTo)) Values.DisplayTo = FoldSearchText(AMessage.FirstDisplayName("to"));
  if (Asks(AKeys, K::sqSize)) Values.Size = AMessage.Item().Size > 0 ? AMessage.Item().Size : uint64_t(AMessage.Size());
  return Values;
}

bool Imap4SortsBefore(const TqxImap4SortValues& A, const TqxImap4SortValues& B,
                      const std::vector<TqxImap4SortKey>& AKeys) noexcept {
  for (const TqxImap4SortKey& Key : AKeys) {
    int Order = 0;
    switch (Key.Kind) {
      case K::sqArrival: Order = Compare(A.Arrival, B.Arrival); break;
      case K::sqCc: Order = A.Cc.compare(B.Cc); break;
      case K::sqDate: Order = Compare(A.Sent, B.Sent); break;
      case K::sqFrom: Order = A.From.compare(B.From); break;
      case K::sqSize: Order = Compare(A.Size, B.Size); break;
      case K::sqSubject: Order = A.Subject.compare(B.Subject); break;
      case K::sqTo: Order = A.To.compare(B.To); break;
      case K::sqDisplayFrom: Order = A.DisplayFrom.compare(B.DisplayFrom); break;
      case K::sqDisplayTo: Order = A.DisplayTo.compare(B.DisplayTo); break;
    }
    if (Order != 0) return Key.Reverse ? Order > 0 : Order < 0;
  }
  return A.SequenceNumber < B.SequenceNumber;
}

}  // namespace qx
