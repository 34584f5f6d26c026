#include "testing/qxImapClient.h"

#include <utility>

namespace qx::test {

std::string TImapClient::ReadLine() {
  for (;;) {
    const size_t End = FBuffer.find("\r\n");
    if (End != std::string::npos) {
      std::string Line = FBuffer.substr(0, End);
      FBuffer.erase(0, End + 2);
      return Line;
    }
    const std::string More = FClient.ReceiveSome();
    if (More.empty()) return "<eof>" + std::exchange(FBuffer, {});
    FBuffer += More;
  }
}

std::vector<std::string> TImapClient::ReadLines(size_t ACount) {
  std::vector<std::string> Lines;
  while (Lines.size() < ACount) Lines.push_back(ReadLine());
  return Lines;
}

bool TImapClient::WaitForEnd(std::string* ARest) {
  std::string Rest = std::exchange(FBuffer, {});
  const bool Ended = FClient.WaitForEnd(&Rest);
  if (ARest) *ARest = Rest;
  return Ended;
}

}  // namespace qx::test
