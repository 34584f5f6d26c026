#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "server/qxLiteralSink.h"

namespace qx {

// The message literal of an APPEND written to a file the store made for it
// (OnCreateMessageFile) as it arrives, in the form the store keeps a
// message: the text split into lines as the literal's lines are read (CR
// LF, LF or a lone CR ends one; NUL reads as a blank) and each line ended
// with CR LF. The file is removed with the sink unless the store took it
// (Release). Written by one thread at a time.
class TqxImap4AppendFile : public TqxLiteralSink {
public:
  // Takes AFileName, an empty file the store made; unusable (Failed) when it
  // cannot be opened.
  explicit TqxImap4AppendFile(std::string AFileName);
  ~TqxImap4AppendFile() override;
  TqxImap4AppendFile(const TqxImap4AppendFile&) = delete;
  TqxImap4AppendFile& operator=(const TqxImap4AppendFile&) = delete;

  void Write(std::string_view ABytes) override;
  // The rest written, the file flushed to disk and closed.
  void Finish() override;

  const std::string& FileName() const noexcept { return FFileName; }
  // Bytes of the literal as sent: what APPENDLIMIT counts.
  uint64_t LiteralSize() const noexcept override { return FLiteralSize; }
  // The file holds the literal byte for byte: no NUL, every CR and LF in
  // a CR LF pair (then binary content comes back as sent).
  bool KeptAsSent() const noexcept { return FKeptAsSent; }
  // Complete and on disk: Finish ran and nothing failed.
  bool Ready() const noexcept { return FFinished && !FFailed; }
  // The store has taken the file (renamed it): it is no longer removed.
  void Release() noexcept { FReleased = true; }

private:
  void Put(char AByte);
  void Flush();

  std::string FFileName;
  int FHandle = -1;
  std::string FBuffer;
  uint64_t FLiteralSize = 0;
  bool FAfterCr = false;
  bool FAtLineStart = true;
  bool FKeptAsSent = true;
  bool FFailed = false;
  bool FFinished = false;
  bool FReleased = false;
};

}  // namespace qx
