/*
 * Parses the criteria of a search into a tree of TqxImap4SearchKey and answers questions about
 * such a tree. TSearchParser goes down recursively, one ReadKey per key, taking tokens strictly
 * from left to right; tables map the flag, text and date keys, and the rest are handled one by one
 * in ReadAtomKey. The first error met is kept and ends the parse. The SearchKey functions at the
 * end walk a finished tree to tell how much of a message its keys have to look at.
 */
#include "imap/qxImap4SearchKeys.h"

#include <cctype>

#include "common/qxDateTime.h"
#include "common/qxTextUtils.h"
#include "imap/qxImap4CondStore.h"
#include "imap/qxImap4SearchText.h"

namespace qx {
namespace {

using K = TqxImap4SearchKeyKind;
using F = TqxMailMessageFlag;

// Nesting of parentheses, NOT and OR; deeper criteria are refused rather
// than allowed to run the stack out.
constexpr int cMaxDepth = 64;

// One word testing one flag: Set is false where the word asks for the flag to be absent, so OLD is
// simply "not Recent".
struct TFlagKey {
  std::string_view Name;
  F Flag;
  bool Set;
};

constexpr TFlagKey cFlagKeys[] = {
    {"ANSWERED", F::mfAnswered, true}, {"DELETED", F::mfDeleted, true},    {"DRAFT", F::mfDraft, true},
    {"FLAGGED", F::mfFlagged, true},   {"RECENT", F::mfRecent, true},      {"SEEN", F::mfSeen, true},
    {"UNANSWERED", F::mfAnswered, false}, {"UNDELETED", F::mfDeleted, false}, {"UNDRAFT", F::mfDraft, false},
    {"UNFLAGGED", F::mfFlagged, false},   {"UNSEEN", F::mfSeen, false},      {"OLD", F::mfRecent, false},
};

// Field goes into the key as it stands here, whereas HEADER folds the name it reads, so an entry
// has to be written in folded form already. BODY and TEXT belong to no field.
struct TTextKey {
  std::string_view Name;
  K Kind;
  std::string_view Field;
};

constexpr TTextKey cTextKeys[] = {
    {"FROM", K::skAddress, "from"}, {"TO", K::skAddress, "to"},        {"CC", K::skAddress, "cc"},
    {"BCC", K::skAddress, "bcc"},   {"SUBJECT", K::skHeader, "subject"}, {"BODY", K::skBody, ""},
    {"TEXT", K::skText, ""},
};

// The SENT kinds look at the message's own date and so count in SearchKeyNeedsText; the other
// three do not.
struct TDateKey {
  std::string_view Name;
  K Kind;
};

constexpr TDateKey cDateKeys[] = {
    {"BEFORE", K::skBefore},         {"ON", K::skOn},         {"SINCE", K::skSince},
    {"SENTBEFORE", K::skSentBefore}, {"SENTON", K::skSentOn}, {"SENTSINCE", K::skSentSince},
};

// In calendar order, since the index plus one is the month number.
constexpr std::string_view cMonths[12] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                          "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};

// Stricter than std::stoi, which would take a sign or leading spaces and throws when it finds no
// digit.
bool AllDigits(std::string_view AText) noexcept {
  if (AText.empty()) return false;
  for (const char C : AText)
    if (C < '0' || C > '9') return false;
  return true;
}

// date-text of RFC 3501: 1*2DIGIT "-" month "-" 4DIGIT.
bool ParseSearchDate(std::string_view AText, int32_t& ADay) {
  // For "1-Feb-2024" First is 1: the size must be 10, the second dash stands at 5, the month at 2
  // to 4 and the year from 6 on.
  const size_t First = AText.find('-');
  if (First == std::string_view::npos || First == 0 || First > 2) return false;
  const std::string_view DayText = AText.substr(0, First);
  // The size is tested first, which keeps the index and the cuts below within the text.
  if (AText.size() != First + 9 || AText[First + 4] != '-') return false;
  const std::string_view MonthText = AText.substr(First + 1, 3);
  const std::string_view YearText = AText.substr(First + 5);
  if (!AllDigits(DayText) || !AllDigits(YearText)) return false;
  int Month = 0;
  for (int I = 0; I < 12; ++I)
    if (SameText(MonthText, cMonths[I])) Month = I + 1;
  if (Month == 0) return false;
  TDateTime Date = 0;
  // The form alone lets 31-Feb-2024 through; whether there is such a day is left to TryEncodeDate.
  // ADay is written only on success.
  if (!TryEncodeDate(std::stoi(std::string(YearText)), Month, std::stoi(std::string(DayText)), Date)) return false;
  ADay = int32_t(Date);
  return true;
}

// Holds references to the caller's tokenizer and error text, so it must not outlive the call it is
// made for.
class TSearchParser {
public:
  TSearchParser(TqxImap4Tokenizer& ATokenizer, std::string& AError) : FTokens(ATokenizer), FError(AError) {}

  // The keys of the top level are joined by an skAnd, even when there is only one. After a failure
  // AKey may be half filled and is not to be used.
  TqxImap4SearchParseResult Parse(TqxImap4SearchKey& AKey) {
    AKey = TqxImap4SearchKey{};
    AKey.Kind = K::skAnd;
    TqxImap4Token First = FTokens.Peek();
    if (First.Kind == TqxImap4TokenKind::tkAtom && SameText(First.Value, "CHARSET")) {
      FTokens.Next();
      const TqxImap4Token Charset = FTokens.Next();
      if (!Charset.IsAString()) return Bad(Charset, "CHARSET needs a charset name");
      // This result sets no error text, so the caller has to tell it by the return value. An
      // accepted charset is not recorded in the key.
      if (!SameText(Charset.Value, "UTF-8") && !SameText(Charset.Value, "US-ASCII"))
        return TqxImap4SearchParseResult::prBadCharset;
    }
    if (FTokens.Peek().Kind == TqxImap4TokenKind::tkEnd) return Bad("Missing search criteria");
    while (FTokens.Peek().Kind != TqxImap4TokenKind::tkEnd) {
      if (FTokens.Peek().Kind == TqxImap4TokenKind::tkListEnd) return Bad("Unexpected )");
      // The reference stays good during ReadKey, which adds children to this key only and never to
      // its parent's list.
      TqxImap4SearchKey& Key = AKey.Children.emplace_back();
      if (!ReadKey(Key, 0)) return TqxImap4SearchParseResult::prBad;
    }
    return TqxImap4SearchParseResult::prOk;
  }

private:
  // The first message stays, as it names the place where the parse really stopped.
  TqxImap4SearchParseResult Bad(std::string AText) {
    if (FError.empty()) FError = std::move(AText);
    return TqxImap4SearchParseResult::prBad;
  }
  TqxImap4SearchParseResult Bad(const TqxImap4Token& AToken, std::string AText) {
    // What the tokenizer found wrong says more than that a key lacks its argument.
    if (AToken.Kind == TqxImap4TokenKind::tkError && AToken.Error != nullptr) return Bad(AToken.Error);
    return Bad(std::move(AText));
  }
  bool Fail(const TqxImap4Token& AToken, std::string AText) {
    Bad(AToken, std::move(AText));
    return false;
  }

  bool ReadString(std::string_view AName, std::string& AValue) {
    const TqxImap4Token Token = FTokens.Next();
    if (!Token.IsAString()) return Fail(Token, std::string(AName) + " needs a string");
    AValue = Token.Value;
    return true;
  }

  bool ReadKey(TqxImap4SearchKey& AKey, int ADepth) {
    // Top level keys have depth 0, and each parenthesis, NOT or OR adds one. NOT 64 times before
    // ALL puts ALL at depth 64 and passes; once more and it is refused.
    if (ADepth > cMaxDepth) return Fail({}, "Search criteria nested too deeply");
    const TqxImap4Token Token = FTokens.Next();
    switch (Token.Kind) {
      case TqxImap4TokenKind::tkListBegin: {
        AKey.Kind = K::skAnd;
        while (FTokens.Peek().Kind != TqxImap4TokenKind::tkListEnd) {
          // Tested on each round, for without it an unclosed list would be reported as a missing
          // search key.
          if (FTokens.Peek().Kind == TqxImap4TokenKind::tkEnd) return Fail({}, "Missing )");
          if (!ReadKey(AKey.Children.emplace_back(), ADepth + 1)) return false;
        }
        FTokens.Next();
        // An skAnd without children would have nothing to test, so "()" is an error rather than a
        // match.
        if (AKey.Children.empty()) return Fail({}, "Empty ()");
        return true;
      }
      case TqxImap4TokenKind::tkAtom:
        return ReadAtomKey(Token.Value, AKey, ADepth);
      case TqxImap4TokenKind::tkEnd:
        return Fail(Token, "Missing search key");
      default:
        return Fail(Token, "Expected a search key");
    }
  }

  bool ReadAtomKey(const std::string& AAtom, TqxImap4SearchKey& AKey, int ADepth) {
    // No key name begins with a digit or "*", so the first character settles it. An empty atom
    // gives the terminating null here and falls through to the unknown key.
    if (AAtom[0] == '*' || (AAtom[0] >= '0' && AAtom[0] <= '9')) {
      if (!IsValidMessageSet(AAtom)) return Fail({}, "Invalid sequence set: " + AAtom);
      AKey.Kind = K::skSequence;
      // A "*" stays marked in the set and is not turned into a number, because the last message
      // changes while a context lives.
      AKey.Set = ParseMessageSet(AAtom);
      return true;
    }
    if (AAtom == "$") {
      // Carries no set of its own: the saved UIDs are passed to the search beside the criteria.
      AKey.Kind = K::skSaved;
      return true;
    }
    // The tables are in upper case, so this one conversion makes every key name below independent
    // of case.
    const std::string Name = UpperCase(AAtom);
    if (Name == "ALL") {
      AKey.Kind = K::skAll;
      return true;
    }
    for (const TFlagKey& Key : cFlagKeys)
      if (Name == Key.Name) {
        AKey.Kind = K::skFlag;
        AKey.Flag = Key.Flag;
        AKey.FlagSet = Key.Set;
        return true;
      }
    if (Name == "NEW") {
      // RECENT UNSEEN
      AKey.Kind = K::skAnd;
      // Two flags are more than a table entry can hold. The first child relies on the default of
      // FlagSet, the second clears it.
      AKey.Children.resize(2);
      AKey.Children[0].Kind = AKey.Children[1].Kind = K::skFlag;
      AKey.Children[0].Flag = F::mfRecent;
      AKey.Children[1].Flag = F::mfSeen;
      AKey.Children[1].FlagSet = false;
      return true;
    }
    for (const TTextKey& Key : cTextKeys)
      if (Name == Key.Name) {
        AKey.Kind = Key.Kind;
        AKey.Field = Key.Field;
        std::string Value;
        if (!ReadString(Key.Name, Value)) return false;
        // Folded once here rather than for each message that is compared.
        AKey.Text = FoldSearchText(Value);
        return true;
      }
    for (const TDateKey& Key : cDateKeys)
      if (Name == Key.Name) {
        AKey.Kind = Key.Kind;
        const TqxImap4Token Date = FTokens.Next();
        // A date may be an atom or quoted, but not a literal.
        if ((Date.Kind != TqxImap4TokenKind::tkAtom && Date.Kind != TqxImap4TokenKind::tkQuoted) ||
            !ParseSearchDate(Date.Value, AKey.Day))
          return Fail(Date, std::string(Key.Name) + " needs a date (d-Mon-yyyy)");
        return true;
      }
    if (Name == "LARGER" || Name == "SMALLER") {
      AKey.Kind = Name == "LARGER" ? K::skLarger : K::skSmaller;
      const TqxImap4Token Number = FTokens.Next();
      TqxImap4Argument Argument;
      Argument.Text = Number.Value;
      if (Number.Kind != TqxImap4TokenKind::tkAtom || !Argument.ToNumber(AKey.Number))
        return Fail(Number, Name + " needs a number");
      return true;
    }
    if (Name == "MODSEQ") {
      // MODSEQ [entry-name entry-type-req] mod-sequence-valzer: one MODSEQ
      // per message here, whatever the entry.
      AKey.Kind = K::skModSeq;
      TqxImap4Token Value = FTokens.Next();
      // A string here is the entry name, which must be followed by its type. Both are read and
      // dropped, so MODSEQ "/flags/x" all 5 gives the same key as MODSEQ 5.
      if (Value.IsString()) {
        const TqxImap4Token Type = FTokens.Next();
        const std::string TypeName = UpperCase(Type.Value);
        if (Type.Kind != TqxImap4TokenKind::tkAtom || (TypeName != "PRIV" && TypeName != "SHARED" && TypeName != "ALL"))
          return Fail(Type, "MODSEQ needs an entry type: priv, shared or all");
        Value = FTokens.Next();
      }
      if (Value.Kind != TqxImap4TokenKind::tkAtom || !ParseModSeq(Value.Value, AKey.ModSeq, true))
        return Fail(Value, "MODSEQ needs a mod-sequence");
      return true;
    }
    if (Name == "HEADER") {
      AKey.Kind = K::skHeader;
      std::string Field, Value;
      // The || reads from left to right, which makes the first string the field name and the
      // second the text.
      if (!ReadString("HEADER", Field) || !ReadString("HEADER", Value)) return false;
      AKey.Field = FoldSearchText(Field);
      AKey.Text = FoldSearchText(Value);
      return true;
    }
    if (Name == "KEYWORD" || Name == "UNKEYWORD") {
      AKey.Kind = K::skKeyword;
      AKey.FlagSet = Name == "KEYWORD";
      const TqxImap4Token Keyword = FTokens.Next();
      if (Keyword.Kind != TqxImap4TokenKind::tkAtom) return Fail(Keyword, Name + " needs a keyword");
      // Kept as the client wrote it, unlike the text keys, which are folded.
      AKey.Text = Keyword.Value;
      return true;
    }
    if (Name == "UID") {
      AKey.Kind = K::skUid;
      const TqxImap4Token Set = FTokens.Next();
      // The saved result holds UIDs already, so UID $ and $ are the same key.
      if (Set.Kind == TqxImap4TokenKind::tkAtom && Set.Value == "$") {
        AKey.Kind = K::skSaved;
        return true;
      }
      if (Set.Kind != TqxImap4TokenKind::tkAtom || !IsValidMessageSet(Set.Value))
        return Fail(Set, "UID needs a sequence set");
      AKey.Set = ParseMessageSet(Set.Value);
      return true;
    }
    if (Name == "NOT") {
      AKey.Kind = K::skNot;
      // NOT takes exactly one key: NOT SEEN FLAGGED means not seen and flagged, and only
      // parentheses widen it.
      return ReadKey(AKey.Children.emplace_back(), ADepth + 1);
    }
    if (Name == "OR") {
      AKey.Kind = K::skOr;
      // Both places are made before either is read, so filling the first cannot move the second.
      // OR takes two keys, and a third choice needs another OR: OR SEEN OR FLAGGED DRAFT.
      AKey.Children.resize(2);
      return ReadKey(AKey.Children[0], ADepth + 1) && ReadKey(AKey.Children[1], ADepth + 1);
    }
    return Fail({}, "Unknown search key: " + AAtom);
  }

  TqxImap4Tokenizer& FTokens;
  std::string& FError;
};

}  // namespace

TqxImap4SearchParseResult ParseImap4SearchKeys(TqxImap4Tokenizer& ATokenizer, TqxImap4SearchKey& AKey,
                                               std::string& AError) {
  // Needed because Bad writes only into an empty text; an old message would otherwise hide the new
  // one.
  AError.clear();
  return TSearchParser(ATokenizer, AError).Parse(AKey);
}

// True if any key in the tree needs the message's text, its header included. A kind not listed
// here counts as answered without it unless a child says otherwise, so a new kind that reads the
// message has to be added.
bool SearchKeyNeedsText(const TqxImap4SearchKey& AKey) noexcept {
  switch (AKey.Kind) {
    case K::skSentBefore:
    case K::skSentOn:
    case K::skSentSince:
    case K::skLarger:
    case K::skSmaller:
    case K::skAddress:
    case K::skHeader:
    case K::skBody:
    case K::skText:
      return true;
    default:
      for (const TqxImap4SearchKey& Child : AKey.Children)
        if (SearchKeyNeedsText(Child)) return true;
      return false;
  }
}

// Narrower than SearchKeyNeedsText: address, header and sent date keys need the text but not the
// body.
bool SearchKeyNeedsBody(const TqxImap4SearchKey& AKey) noexcept {
  if (AKey.Kind == K::skBody || AKey.Kind == K::skText) return true;
  for (const TqxImap4SearchKey& Child : AKey.Children)
    if (SearchKeyNeedsBody(Child)) return true;
  return false;
}

// A MODSEQ key counts wherever it stands, under NOT or OR too.
bool SearchKeyUsesModSeq(const TqxImap4SearchKey& AKey) noexcept {
  if (AKey.Kind == K::skModSeq) return true;
  for (const TqxImap4SearchKey& Child : AKey.Children)
    if (SearchKeyUsesModSeq(Child)) return true;
  return false;
}

// Beyond the body keys this takes in LARGER and SMALLER, which look at no content but need the
// size of the whole.
bool SearchKeyNeedsWholeText(const TqxImap4SearchKey& AKey) noexcept {
  if (AKey.Kind == K::skLarger || AKey.Kind == K::skSmaller || AKey.Kind == K::skBody || AKey.Kind == K::skText)
    return true;
  for (const TqxImap4SearchKey& Child : AKey.Children)
    if (SearchKeyNeedsWholeText(Child)) return true;
  return false;
}

}  // namespace qx
