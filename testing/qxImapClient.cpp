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

std::vector<std::string> Exchange(TImapClient& AClient, const std::string& ALine) {
  AClient.Send(ALine + "\r\n");
  return ReadAnswer(AClient, ALine.substr(0, ALine.find(' ')));
}

std::vector<std::string> ReadAnswer(TImapClient& AClient, const std::string& ATag) {
  std::vector<std::string> Lines;
  do {
    Lines.push_back(AClient.ReadLine());
  } while (!Lines.back().starts_with(ATag + ' ') && !Lines.back().starts_with("<eof>"));
  return Lines;
}

std::string Append(TImapClient& AClient, const std::string& AArguments, const std::string& AMessage) {
  AClient.Send("A1 APPEND " + AArguments + " {" + std::to_string(AMessage.size()) + "}\r\n");
  const std::string Continuation = AClient.ReadLine();
  if (Continuation != "+ Ready for append literal") return Continuation;
  AClient.Send(AMessage + "\r\n");
  return AClient.ReadLine();
}

}  // namespace qx::test
