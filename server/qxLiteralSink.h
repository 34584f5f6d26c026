#pragma once

#include <cstdint>
#include <string_view>

namespace qx {

// Where the bytes of one large literal go as they arrive, instead of into
// the command's memory: the command that takes the literal supplies it
// (TqxTcpCommandServer::CreateLiteralSink) when the literal's first bytes
// come. Written by the framing under the connection lock; shared with the
// command's parameters once the literal is complete, and freed with the
// last of them, which undoes whatever the sink made unless its command
// took it.
class TqxLiteralSink {
public:
  virtual ~TqxLiteralSink() = default;
  // The next bytes of the literal. Raises nothing: a sink that cannot keep
  // them remembers so for its command.
  virtual void Write(std::string_view ABytes) = 0;
  // The literal's last byte has come.
  virtual void Finish() = 0;
  // Bytes written so far, as they came.
  virtual uint64_t LiteralSize() const noexcept = 0;
};

}  // namespace qx
