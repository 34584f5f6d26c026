#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qx {

// What the server sends each connection, as the full log level shows it:
// one "Reply: " line per response, holding each literal's announcement
// ("{n}", "~{n}") where it stood, then one "Literal: n bytes" line per
// literal, the rule the incoming side follows. A literal's bytes (a
// message, a header, a body part) never reach a line.
//
// The output comes in the pieces the connection's writers hand over, which
// may end anywhere, inside a line or a literal; a connection's pieces come
// in order. Thread-safe: many connections write at once.
class TqxHostReplyLog {
public:
  // The log lines AData completes for AConnection, in order.
  std::vector<std::string> Add(const void* AConnection, std::string_view AData);
  // Drops what AConnection left unfinished; for its close.
  void Forget(const void* AConnection);
  void Clear();

private:
  struct TqxResponse {
    std::string Text;
    std::vector<int64_t> Literals;
    int64_t LiteralLeft = 0;
  };

  std::mutex FLock;
  std::unordered_map<const void*, TqxResponse> FResponses;  // guarded by FLock
};

}  // namespace qx
