#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "testing/qxClient.h"

namespace qx::test {

// A loopback client that reads CR LF terminated lines.
class TImapClient {
public:
  // AReceiveBuffer above 0 sets a small socket receive buffer (a slow reader).
  explicit TImapClient(int APort, int AReceiveBuffer = 0) : FClient(APort, AReceiveBuffer) {}

  bool Connected() const { return FClient.Connected(); }
  void Send(std::string_view AData) { FClient.Send(AData); }

  // The next line without its CR LF; "<eof>" plus what came when the
  // stream ended (or cPatience passed) first.
  std::string ReadLine();
  std::vector<std::string> ReadLines(size_t ACount);
  // True when the server closed the connection; what arrived before the
  // end, unread lines included, goes to ARest.
  bool WaitForEnd(std::string* ARest = nullptr);

private:
  TClient FClient;
  std::string FBuffer;
};

// Sends ALine and reads the answer up to and including its tagged line (the
// tag is ALine's first word), or up to "<eof>".
std::vector<std::string> Exchange(TImapClient& AClient, const std::string& ALine);
std::vector<std::string> ReadAnswer(TImapClient& AClient, const std::string& ATag);
// The whole APPEND, tagged A1: command line, continuation, literal and line
// end. The tagged answer, or the line that came instead of the continuation.
std::string Append(TImapClient& AClient, const std::string& AArguments, const std::string& AMessage);

}  // namespace qx::test
