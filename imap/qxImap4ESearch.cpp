/*
 * Reads the RETURN options of SEARCH and SORT and formats their untagged answers.
 * ParseImap4SearchReturn fills a TqxImap4SearchReturn, which FormatImap4SearchAnswer later uses to
 * choose between the ESEARCH form, the plain form and no answer. The matches are expected in
 * result order, since MIN and MAX are taken from the two ends without sorting.
 */
#include "imap/qxImap4ESearch.h"

#include "common/qxTextUtils.h"

namespace qx {

bool ParseImap4SearchReturn(TqxImap4Tokenizer& ATokenizer, TqxImap4SearchReturn& AReturn, std::string& AError) {
  AReturn = {};
  AError.clear();
  // Peeked rather than taken, so that a search without RETURN keeps its first criterion.
  const TqxImap4Token First = ATokenizer.Peek();
  if (First.Kind != TqxImap4TokenKind::tkAtom || !SameText(First.Value, "RETURN")) return true;
  ATokenizer.Next();
  AReturn.Given = true;
  if (ATokenizer.Next().Kind != TqxImap4TokenKind::tkListBegin) {
    AError = "RETURN needs a list of options";
    return false;
  }
  // Whether an option other than CONTEXT was seen; it decides the ALL default below.
  bool Any = false;
  for (;;) {
    const TqxImap4Token Option = ATokenizer.Next();
    if (Option.Kind == TqxImap4TokenKind::tkListEnd) break;
    if (Option.Kind != TqxImap4TokenKind::tkAtom) {
      AError = "RETURN needs a list of options";
      return false;
    }
    if (SameText(Option.Value, "MIN"))
      AReturn.Min = true;
    else if (SameText(Option.Value, "MAX"))
      AReturn.Max = true;
    else if (SameText(Option.Value, "COUNT"))
      AReturn.Count = true;
    else if (SameText(Option.Value, "ALL"))
      AReturn.All = true;
    else if (SameText(Option.Value, "SAVE"))
      AReturn.Save = true;
    else if (SameText(Option.Value, "UPDATE"))
      AReturn.Update = true;
    else if (SameText(Option.Value, "CONTEXT")) {
      AReturn.Context = true;
      // Skips setting Any: "RETURN (CONTEXT)" still defaults to ALL, whereas "RETURN (SAVE)" does
      // not.
      continue;
    } else if (SameText(Option.Value, "PARTIAL")) {
      const TqxImap4Token Range = ATokenizer.Next();
      if (Range.Kind != TqxImap4TokenKind::tkAtom || !ParseImap4PartialRange(Range.Value, AReturn.PartialRange)) {
        AError = "PARTIAL needs a range of positions";
        return false;
      }
      AReturn.Partial = true;
    } else {
      AError = "Unknown RETURN option: " + Option.Value;
      return false;
    }
    Any = true;
  }
  // Must come before the conflict check, but cannot cause a conflict itself, because PARTIAL has
  // set Any.
  if (!Any) AReturn.All = true;
  // A page of the result or all of it: both at once asks nothing sensible.
  if (AReturn.Partial && AReturn.All) {
    AError = "PARTIAL conflicts with ALL";
    return false;
  }
  return true;
}

std::string FormatImap4SequenceSet(const std::vector<uint32_t>& ANumbers) {
  std::string Result;
  for (size_t I = 0; I < ANumbers.size();) {
    size_t J = I;
    while (J + 1 < ANumbers.size() && ANumbers[J + 1] == ANumbers[J] + 1) ++J;
    if (!Result.empty()) Result += ',';
    Result += std::to_string(ANumbers[I]);
    if (J > I) Result += ':' + std::to_string(ANumbers[J]);
    I = J + 1;
  }
  return Result;
}

// For tag A1, UID, MIN, COUNT and ALL with matches 2, 10, 11 the result is: ESEARCH (TAG "A1") UID
// MIN 2 COUNT 3 ALL 2,10:11.
std::string FormatImap4ESearch(std::string_view ATag, bool AUid, const TqxImap4SearchReturn& AReturn,
                               const std::vector<uint32_t>& AMatches) {
  // A tag holds no quoted-specials, so it goes in quotes as it is.
  std::string Result = "ESEARCH (TAG \"";
  Result += ATag;
  Result += '"';
  Result += ')';
  if (AUid) Result += " UID";
  // front() and back() need at least one match; COUNT is still sent then, as 0.
  if (!AMatches.empty()) {
    if (AReturn.Min) Result += " MIN " + std::to_string(AMatches.front());
    if (AReturn.Max) Result += " MAX " + std::to_string(AMatches.back());
  }
  if (AReturn.Count) Result += " COUNT " + std::to_string(AMatches.size());
  if (AReturn.Partial)
    Result += ' ' + FormatImap4Partial(AReturn.PartialRange, Imap4PartialSlice(AMatches, AReturn.PartialRange));
  if (AReturn.All && !AMatches.empty()) Result += " ALL " + FormatImap4SequenceSet(AMatches);
  return Result;
}

// With matches 2 and 5 and MODSEQ 917 the plain form is "SEARCH 2 5 (MODSEQ 917)", while ESEARCH
// ends in " MODSEQ 917" without parentheses. An empty string means there is nothing to send; a
// plain search without matches still returns the bare command name.
std::string FormatImap4SearchAnswer(std::string_view ACommand, std::string_view ATag, bool AUid,
                                    const TqxImap4SearchReturn& AReturn, const std::vector<uint32_t>& AMatches,
                                    const std::string& AModSeq) {
  if (AReturn.Answers())
    return FormatImap4ESearch(ATag, AUid, AReturn, AMatches) + (AModSeq.empty() ? "" : " MODSEQ " + AModSeq);
  if (AReturn.Given) return {};
  std::string Answer(ACommand);
  for (const uint32_t Number : AMatches) Answer += ' ' + std::to_string(Number);
  if (!AModSeq.empty()) Answer += " (MODSEQ " + AModSeq + ")";
  return Answer;
}

}  // namespace qx
