#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/qxTcpCommandServer.h"

namespace qx {

class TqxLmtpServer;

// One unit of LMTP input: a command line, or the message that DATA
// announced (nullopt when it outgrew the size limit).
struct TqxLmtpInputUnit {
  bool IsMessage = false;
  std::string Line;
  std::optional<std::string> Message;
};

// What one read framed, in the order received.
struct TqxLmtpInputContext : TqxProcessDataContext {
  std::vector<TqxLmtpInputUnit> Units;
};

// Frames an LMTP connection: command lines, and after DATA was accepted
// the message up to the line holding a lone ".". The message framing and
// the command framing after it run in the same step, so commands
// pipelined behind the final "." are neither lost nor taken for text.
class TqxLmtpDataHandler : public TqxProcessDataHandler {
public:
  TqxLmtpDataHandler(TqxTcpCommandServer& AServer, TqxLmtpServer& ALmtp)
      : TqxProcessDataHandler(AServer), FLmtp(ALmtp) {}

  std::unique_ptr<TqxProcessDataContext> Process(TqxCommandConnection& AConnection, int64_t AMaxDataSize,
                                                 int64_t& AKeep) override;
  void Deliver(TqxCommandConnection& AConnection, TqxProcessDataContext& AContext) override;

  // The bytes after this are the message; beyond ALimit bytes (0 or less:
  // none) its text is dropped and it comes out as nullopt. Under the
  // connection lock.
  void BeginMessage(int64_t ALimit);

private:
  void AppendText(const char* AData, size_t ASize);

  TqxLmtpServer& FLmtp;
  bool FInMessage = false;
  bool FAtLineStart = true;
  bool FOversized = false;
  int64_t FLimit = 0;
  int64_t FSize = 0;
  std::string FMessage;
};

}  // namespace qx
