// Random queries built from every key and combinator over a generated
// mailbox, each checked against a reference evaluator that works on the
// model the messages were made from rather than on their text.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "common/qxDateTime.h"
#include "common/qxUtils.h"
#include "imap/qxImap4SearchKeys.h"
#include "imap/qxImap4SearchMatcher.h"
#include "imap/qxImap4SearchMessage.h"

namespace qx::test {
namespace {

using F = TqxMailMessageFlag;

struct TPerson {
  const char* Name;    // as written, may be 8-bit
  const char* Folded;  // lower case
  const char* Email;
};
const TPerson cPeople[] = {
    {"Ann Lee", "ann lee", "ann@example.com"},
    {"Bob Stone", "bob stone", "bob@example.org"},
    {"Zoë Dahl", "zoë dahl", "zoe@example.net"},
};
// Words of subjects and bodies; none is part of another or of a header name.
const char* const cWords[] = {"alpha", "quartz", "köln", "chai", "émile"};
const char* const cFoldedWords[] = {"alpha", "quartz", "köln", "chai", "émile"};
const char* const cNeedleSpellings[] = {"ALPHA", "Quartz", "KÖLN", "chai", "ÉMILE"};
constexpr int cDays = 5;
const int cBaseDay = int(EncodeDate(2024, 3, 1));

struct TModel {
  TqxMailMessageFlags Flags;
  bool KeywordA = false;
  int From = 0;
  int SubjectWord = 0;
  int BodyWord = 0;
  int InternalDay = 0;  // offset from cBaseDay
  int SentDay = 0;
  int Padding = 0;
  int Encoding = 0;  // 0 7bit, 1 base64 UTF-8, 2 quoted-printable ISO-8859-1
};

std::string Base64(std::string_view AData) {
  static const char* Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string Out;
  for (size_t I = 0; I < AData.size(); I += 3) {
    uint32_t V = uint32_t(uint8_t(AData[I])) << 16;
    if (I + 1 < AData.size()) V |= uint32_t(uint8_t(AData[I + 1])) << 8;
    if (I + 2 < AData.size()) V |= uint8_t(AData[I + 2]);
    Out += Alphabet[(V >> 18) & 63];
    Out += Alphabet[(V >> 12) & 63];
    Out += I + 1 < AData.size() ? Alphabet[(V >> 6) & 63] : '=';
    Out += I + 2 < AData.size() ? Alphabet[V & 63] : '=';
  }
  return Out;
}

// UTF-8 of Latin-1 letters to ISO-8859-1, then quoted-printable.
std::string Latin1Qp(std::string_view AUtf8) {
  std::string Out;
  for (size_t I = 0; I < AUtf8.size(); ++I) {
    uint8_t B = uint8_t(AUtf8[I]);
    if (B == 0xC3 && I + 1 < AUtf8.size()) B = uint8_t(0x40 + uint8_t(AUtf8[++I]));
    if (B >= 0x80 || B == '=') {
      char Hex[4];
      std::snprintf(Hex, sizeof Hex, "=%02X", B);
      Out += Hex;
    } else {
      Out += char(B);
    }
  }
  return Out;
}

std::string DayText(int ADay) {
  int Y = 0, M = 0, D = 0;
  DecodeDate(TDateTime(ADay), Y, M, D);
  static const char* Months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return std::to_string(D) + "-" + Months[M - 1] + "-" + std::to_string(Y);
}

void BuildSource(const TModel& AModel, TqxStringList& ALines) {
  const TPerson& From = cPeople[AModel.From];
  const std::string_view Name = From.Name;
  const bool EightBitName = Name.find('\xC3') != std::string_view::npos;
  ALines.Add("From: " + (EightBitName ? "=?utf-8?B?" + Base64(Name) + "?=" : "\"" + std::string(Name) + "\"") +
             " <" + From.Email + ">");
  ALines.Add("To: list@example.com");
  const std::string Subject = std::string("Note ") + cWords[AModel.SubjectWord];
  ALines.Add("Subject: =?iso-8859-1?Q?" + Latin1Qp(Subject) + "?=");
  int Y = 0, M = 0, D = 0;
  DecodeDate(TDateTime(cBaseDay + AModel.SentDay), Y, M, D);
  static const char* Months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Late at night west of UTC: the next day in UTC.
  ALines.Add("Date: " + std::to_string(D) + " " + Months[M - 1] + " " + std::to_string(Y) + " 23:30:00 -0800");
  ALines.Add("MIME-Version: 1.0");
  const std::string Body = std::string("Text ") + cWords[AModel.BodyWord] + " end";
  if (AModel.Encoding == 1) {
    ALines.Add("Content-Type: text/plain; charset=utf-8");
    ALines.Add("Content-Transfer-Encoding: base64");
    ALines.Add("");
    ALines.Add(Base64(Body));
  } else if (AModel.Encoding == 2) {
    ALines.Add("Content-Type: text/plain; charset=iso-8859-1");
    ALines.Add("Content-Transfer-Encoding: quoted-printable");
    ALines.Add("");
    ALines.Add(Latin1Qp(Body));
  } else {
    ALines.Add("Content-Type: text/plain; charset=utf-8");
    ALines.Add("Content-Transfer-Encoding: 8bit");
    ALines.Add("");
    ALines.Add(Body);
  }
  for (int I = 0; I < AModel.Padding; ++I) ALines.Add(std::string(70, '.'));
}

// A query as the client sends it: text and literals.
struct TQuery {
  std::string Text;
  std::vector<std::string> Literals;
};

class TGenerator {
public:
  TGenerator(std::mt19937& ARandom, const std::vector<TModel>& AModels, const std::vector<int64_t>& ASizes,
             const std::vector<uint32_t>& AUids)
      : R(ARandom), Models(AModels), Sizes(ASizes), Uids(AUids) {}

  // Appends a key to AQuery; AMatch gets the reference verdict per message.
  void Key(TQuery& AQuery, std::vector<bool>& AMatch, int ADepth) {
    const size_t N = Models.size();
    AMatch.assign(N, false);
    const int Choice = Pick(ADepth < 3 ? 17 : 14);
    auto Each = [&](auto APredicate) {
      for (size_t I = 0; I < N; ++I) AMatch[I] = APredicate(Models[I], I);
    };
    switch (Choice) {
      case 0: {
        static const struct {
          const char* Name;
          F Flag;
          bool Set;
        } Keys[] = {{"ANSWERED", F::mfAnswered, true}, {"UNANSWERED", F::mfAnswered, false},
                    {"DELETED", F::mfDeleted, true},   {"UNDELETED", F::mfDeleted, false},
                    {"DRAFT", F::mfDraft, true},       {"UNDRAFT", F::mfDraft, false},
                    {"FLAGGED", F::mfFlagged, true},   {"UNFLAGGED", F::mfFlagged, false},
                    {"SEEN", F::mfSeen, true},         {"UNSEEN", F::mfSeen, false},
                    {"RECENT", F::mfRecent, true},     {"OLD", F::mfRecent, false}};
        const auto& K = Keys[Pick(12)];
        Add(AQuery, K.Name);
        Each([&](const TModel& M, size_t) { return M.Flags.Contains(K.Flag) == K.Set; });
        break;
      }
      case 1:
        Add(AQuery, "NEW");
        Each([](const TModel& M, size_t) {
          return M.Flags.Contains(F::mfRecent) && !M.Flags.Contains(F::mfSeen);
        });
        break;
      case 2: {
        const bool Set = Pick(2) == 0;
        Add(AQuery, Set ? "KEYWORD $a" : "UNKEYWORD $A");
        Each([&](const TModel& M, size_t) { return M.KeywordA == Set; });
        break;
      }
      case 3: {
        const int P = Pick(3);
        const bool ByEmail = Pick(2) == 0;
        const std::string Needle = ByEmail ? std::string(cPeople[P].Email).substr(0, 3) : cPeople[P].Name;
        Add(AQuery, "FROM");
        AddString(AQuery, Needle);
        Each([&](const TModel& M, size_t) { return M.From == P; });
        break;
      }
      case 4:
      case 5:
      case 6: {
        const int W = Pick(5);
        const char* Name = Choice == 4 ? "SUBJECT" : Choice == 5 ? "BODY" : "TEXT";
        Add(AQuery, Name);
        AddString(AQuery, cNeedleSpellings[W]);
        Each([&](const TModel& M, size_t) {
          return Choice == 4 ? M.SubjectWord == W : Choice == 5 ? M.BodyWord == W : M.SubjectWord == W || M.BodyWord == W;
        });
        break;
      }
      case 7:
      case 8: {
        const bool Sent = Choice == 8;
        const int Op = Pick(3);
        const int Day = Pick(cDays + 2) - 1;
        Add(AQuery, std::string(Sent ? "SENT" : "") + (Op == 0 ? "BEFORE " : Op == 1 ? "ON " : "SINCE ") +
                        DayText(cBaseDay + Day));
        Each([&](const TModel& M, size_t) {
          const int Of = Sent ? M.SentDay : M.InternalDay;
          return Op == 0 ? Of < Day : Op == 1 ? Of == Day : Of >= Day;
        });
        break;
      }
      case 9: {
        const int64_t Size = Sizes[size_t(Pick(int(N)))] + Pick(3) - 1;
        const bool Larger = Pick(2) == 0;
        Add(AQuery, std::string(Larger ? "LARGER " : "SMALLER ") + std::to_string(Size));
        Each([&](const TModel&, size_t I) { return Larger ? Sizes[I] > Size : Sizes[I] < Size; });
        break;
      }
      case 10: {
        // Sequence numbers, some beyond the mailbox.
        const uint32_t A = uint32_t(Pick(int(N) + 5) + 1), B = uint32_t(Pick(int(N) + 5) + 1);
        const bool Star = Pick(3) == 0;
        Add(AQuery, std::to_string(A) + (Star ? ":*" : ":" + std::to_string(B)));
        const uint32_t Low = std::min(A, Star ? uint32_t(N) : B), High = std::max(A, Star ? uint32_t(N) : B);
        Each([&](const TModel&, size_t I) { return I + 1 >= Low && I + 1 <= High; });
        break;
      }
      case 11: {
        const uint32_t A = Uids[size_t(Pick(int(N)))] + uint32_t(Pick(2));
        Add(AQuery, "UID " + std::to_string(A) + ",*");
        Each([&](const TModel&, size_t I) { return Uids[I] == A || I + 1 == N; });
        break;
      }
      case 12:
        Add(AQuery, "ALL");
        Each([](const TModel&, size_t) { return true; });
        break;
      case 13: {
        Add(AQuery, "HEADER X-Tag");
        AddString(AQuery, "");
        Each([](const TModel&, size_t) { return false; });
        break;
      }
      case 14: {
        Add(AQuery, "NOT");
        std::vector<bool> Inner;
        Key(AQuery, Inner, ADepth + 1);
        for (size_t I = 0; I < N; ++I) AMatch[I] = !Inner[I];
        break;
      }
      case 15: {
        Add(AQuery, "OR");
        std::vector<bool> Left, Right;
        Key(AQuery, Left, ADepth + 1);
        Key(AQuery, Right, ADepth + 1);
        for (size_t I = 0; I < N; ++I) AMatch[I] = Left[I] || Right[I];
        break;
      }
      default: {
        Add(AQuery, "(");
        AMatch.assign(N, true);
        const int Count = 1 + Pick(3);
        for (int K = 0; K < Count; ++K) {
          std::vector<bool> Inner;
          Key(AQuery, Inner, ADepth + 1);
          for (size_t I = 0; I < N; ++I) AMatch[I] = AMatch[I] && Inner[I];
        }
        AQuery.Text += ")";
        break;
      }
    }
  }

private:
  int Pick(int ACount) { return std::uniform_int_distribution<int>(0, ACount - 1)(R); }
  static void Add(TQuery& AQuery, const std::string& AText) {
    if (!AQuery.Text.empty() && AQuery.Text.back() != '(') AQuery.Text += ' ';
    AQuery.Text += AText;
  }
  // 8-bit strings travel as literals, the others quoted or as atoms.
  void AddString(TQuery& AQuery, const std::string& AText) {
    const bool EightBit = std::any_of(AText.begin(), AText.end(), [](char C) { return (C & 0x80) != 0; });
    if (EightBit) {
      Add(AQuery, "{" + std::to_string(AText.size()) + "}");
      AQuery.Literals.push_back(AText);
    } else if (AText.empty() || AText.find(' ') != std::string::npos || Pick(2) == 0) {
      Add(AQuery, "\"" + AText + "\"");
    } else {
      Add(AQuery, AText);
    }
  }

  std::mt19937& R;
  const std::vector<TModel>& Models;
  const std::vector<int64_t>& Sizes;
  const std::vector<uint32_t>& Uids;
};

TEST(SearchProperty, RandomQueries_AgreeWithTheReferenceEvaluator) {
  std::mt19937 Random(20261222);
  const auto Pick = [&Random](int ACount) { return std::uniform_int_distribution<int>(0, ACount - 1)(Random); };
  constexpr int cMessages = 40;
  std::vector<TModel> Models(cMessages);
  std::vector<TqxImap4MessageItem> Items(cMessages);
  std::vector<TqxStringList> Sources(cMessages);
  std::vector<int64_t> Sizes;
  std::vector<uint32_t> Uids;
  uint32_t Uid = 3;
  for (int I = 0; I < cMessages; ++I) {
    TModel& M = Models[size_t(I)];
    for (const F Flag : {F::mfAnswered, F::mfFlagged, F::mfDeleted, F::mfSeen, F::mfDraft, F::mfRecent})
      if (Pick(2) == 0) M.Flags.Include(Flag);
    M.KeywordA = Pick(2) == 0;
    M.From = Pick(3);
    M.SubjectWord = Pick(5);
    M.BodyWord = Pick(5);
    M.InternalDay = Pick(cDays);
    M.SentDay = Pick(cDays);
    M.Padding = Pick(4);
    M.Encoding = Pick(3);
    if (M.Encoding == 0 && std::string_view(cWords[M.BodyWord]).find('\xC3') != std::string_view::npos)
      M.Encoding = 1;
    TqxImap4MessageItem& Item = Items[size_t(I)];
    Item.Flags = M.Flags;
    if (M.KeywordA) Item.Keywords.push_back("$A");
    Item.Keywords.push_back("$Other");
    // Late in the day: the date, not the moment, is compared.
    Item.Date = TDateTime(cBaseDay + M.InternalDay) + 0.9;
    Uid += uint32_t(1 + Pick(3));
    Item.UID = Uid;
    Item.SequenceNumber = uint32_t(I + 1);
    BuildSource(M, Sources[size_t(I)]);
    Sizes.push_back(GetStringsSize(Sources[size_t(I)]));
    Uids.push_back(Uid);
  }

  TGenerator Generator(Random, Models, Sizes, Uids);
  for (int Round = 0; Round < 400; ++Round) {
    TQuery Query;
    std::vector<bool> Expected(cMessages, true);
    const int Count = 1 + Pick(3);
    for (int K = 0; K < Count; ++K) {
      std::vector<bool> One;
      Generator.Key(Query, One, 0);
      for (int I = 0; I < cMessages; ++I) Expected[size_t(I)] = Expected[size_t(I)] && One[size_t(I)];
    }
    SCOPED_TRACE(Query.Text);
    TqxImap4Tokenizer Tokenizer(Query.Text, Query.Literals);
    TqxImap4SearchKey Key;
    std::string Error;
    ASSERT_EQ(ParseImap4SearchKeys(Tokenizer, Key, Error), TqxImap4SearchParseResult::prOk) << Error;
    const TqxImap4SearchMatcher Matcher(std::move(Key), cMessages, Uids.back());
    TqxStringList Buffer;
    for (int I = 0; I < cMessages; ++I) {
      const TqxStringList& Source = Sources[size_t(I)];
      TqxImap4SearchMessage Message(Items[size_t(I)], Buffer, [&Source](TqxStringList& ALines) {
        for (int L = 0; L < Source.Count(); ++L) ALines.Add(Source[L]);
        return true;
      });
      EXPECT_EQ(Matcher.Matches(Message), Expected[size_t(I)]) << "message " << I + 1;
    }
  }
}

}  // namespace
}  // namespace qx::test
