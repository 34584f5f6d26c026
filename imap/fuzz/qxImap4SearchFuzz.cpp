#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "common/qxStringList.h"
#include "imap/qxImap4Arguments.h"
#include "imap/qxImap4SearchKeys.h"
#include "imap/qxImap4SearchMatcher.h"
#include "imap/qxImap4SearchMessage.h"

// The first line is the search criteria, the rest a message. Criteria that
// parse are matched against it, and NOT of them must give the opposite.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  const std::string_view Input(reinterpret_cast<const char*>(AData), ASize);
  const size_t LineEnd = Input.find('\n');
  const std::string_view Criteria = Input.substr(0, LineEnd);
  qx::TqxStringList Lines;
  if (LineEnd != std::string_view::npos) {
    std::string_view Rest = Input.substr(LineEnd + 1);
    while (!Rest.empty()) {
      const size_t End = Rest.find('\n');
      std::string Line(Rest.substr(0, End));
      if (!Line.empty() && Line.back() == '\r') Line.pop_back();
      Lines.Add(std::move(Line));
      Rest = End == std::string_view::npos ? std::string_view() : Rest.substr(End + 1);
    }
  }

  qx::TqxImap4Tokenizer Tokenizer(Criteria, {});
  qx::TqxImap4SearchKey Key;
  std::string Error;
  if (qx::ParseImap4SearchKeys(Tokenizer, Key, Error) != qx::TqxImap4SearchParseResult::prOk) return 0;
  qx::TqxImap4SearchKey Negated;
  Negated.Kind = qx::TqxImap4SearchKeyKind::skNot;
  Negated.Children.push_back(Key);

  qx::TqxImap4MessageItem Item("fuzz");
  Item.UID = 7;
  Item.SequenceNumber = 2;
  Item.Date = 45000.5;
  const auto Evaluate = [&](qx::TqxImap4SearchKey AKey) {
    const qx::TqxImap4SearchMatcher Matcher(std::move(AKey), 3, 9);
    qx::TqxStringList Buffer;
    qx::TqxImap4SearchMessage Message(Item, Buffer, [&Lines](qx::TqxStringList& ASource) {
      for (int I = 0; I < Lines.Count(); ++I) ASource.Add(Lines[I]);
      return true;
    });
    return Matcher.Matches(Message);
  };
  if (Evaluate(std::move(Key)) == Evaluate(std::move(Negated))) std::abort();
  return 0;
}
