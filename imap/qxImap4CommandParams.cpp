#include <string_view>

#include "common/qxTextUtils.h"
#include "imap/qxImap4Server.h"

namespace qx {

namespace {

// Splits off the word at the front of ARest (which starts at a non-blank)
// and moves ARest past the blanks after it.
std::string_view TakeWord(std::string_view& ARest) {
  const size_t End = std::min(ARest.find(' '), ARest.size());
  const std::string_view Word = ARest.substr(0, End);
  ARest.remove_prefix(End);
  const size_t Next = ARest.find_first_not_of(' ');
  ARest.remove_prefix(Next == std::string_view::npos ? ARest.size() : Next);
  return Word;
}

}  // namespace

void TqxImap4CommandParams::Parse(const std::string& ALine) {
  FTag.clear();
  SetCommand({});
  SetParams({});
  SetCommandLine(ALine);
  SetDataLines(nullptr);

  std::string_view Rest = ALine;
  const size_t First = Rest.find_first_not_of(' ');
  Rest.remove_prefix(First == std::string_view::npos ? Rest.size() : First);
  const std::string_view Word1 = TakeWord(Rest);
  if (Rest.empty()) {
    SetCommand(UpperCase(Word1));
    return;
  }
  const std::string_view Word2 = TakeWord(Rest);
  FTag = std::string(Word1);
  std::string Command = UpperCase(Word2);
  if (Command == "UID" && !Rest.empty()) {
    std::string_view AfterThird = Rest;
    const std::string_view Word3 = TakeWord(AfterThird);
    // With nothing after it the third word stays the arguments: only a
    // fourth word makes "UID x" one command.
    if (!AfterThird.empty()) {
      Command += ' ';
      Command += UpperCase(Word3);
      Rest = AfterThird;
    }
  }
  SetCommand(std::move(Command));
  SetParams(std::string(Rest));
}

void TqxImap4CommandParams::AssignLine(const TqxProcessLineContext& AContext) {
  const auto* Info = dynamic_cast<const TqxImap4CommandInfo*>(AContext.Info.get());
  FTag = Info ? Info->Tag() : std::string();
  TqxTcpCommandParams::AssignLine(AContext);
}

void TqxImap4CommandParams::AssignData(const TqxProcessMultiLineContext& AContext) {
  const auto* Info = dynamic_cast<const TqxImap4CommandInfo*>(AContext.Info.get());
  FTag = Info ? Info->Tag() : std::string();
  TqxTcpCommandParams::AssignData(AContext);
}

}  // namespace qx
