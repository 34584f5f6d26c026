#include "imap/qxImap4AppendFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace qx {

namespace {

constexpr size_t cFlushSize = 256 * 1024;

}  // namespace

TqxImap4AppendFile::TqxImap4AppendFile(std::string AFileName) : FFileName(std::move(AFileName)) {
  FHandle = ::open(FFileName.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  FFailed = FHandle < 0;
  FBuffer.reserve(cFlushSize + 2);
}

TqxImap4AppendFile::~TqxImap4AppendFile() {
  if (FHandle >= 0) ::close(FHandle);
  if (!FReleased) ::unlink(FFileName.c_str());
}

void TqxImap4AppendFile::Put(char AByte) {
  FBuffer += AByte;
  FAtLineStart = false;
}

void TqxImap4AppendFile::Write(std::string_view ABytes) {
  FLiteralSize += ABytes.size();
  if (FFailed || FFinished) return;
  for (size_t I = 0; I < ABytes.size(); ++I) {
    // A run of text bytes goes in one piece.
    size_t End = I;
    while (End < ABytes.size() && static_cast<unsigned char>(ABytes[End]) > '\r') ++End;
    if (End > I && !FAfterCr) {
      FBuffer.append(ABytes.data() + I, End - I);
      FAtLineStart = false;
      if (FBuffer.size() >= cFlushSize) Flush();
      I = End;
      if (I == ABytes.size()) break;
    }
    const char C = ABytes[I];
    if (FAfterCr) {
      FAfterCr = false;
      FBuffer += "\r\n";
      FAtLineStart = true;
      if (C == '\n') continue;
      FKeptAsSent = false;
    }
    if (C == '\r') {
      FAfterCr = true;
    } else if (C == '\n') {
      FKeptAsSent = false;
      FBuffer += "\r\n";
      FAtLineStart = true;
    } else if (C == '\0') {
      FKeptAsSent = false;
      Put(' ');
    } else {
      Put(C);
    }
  }
  if (FBuffer.size() >= cFlushSize) Flush();
}

void TqxImap4AppendFile::Finish() {
  if (FFailed || FFinished) return;
  // A lone CR at the end ends its line; a last line without a break gets
  // one, as every line of a stored message has.
  if (FAfterCr) {
    FKeptAsSent = false;
    FBuffer += "\r\n";
  } else if (!FAtLineStart) {
    FBuffer += "\r\n";
  }
  FAfterCr = false;
  FAtLineStart = true;
  Flush();
  if (!FFailed && ::fsync(FHandle) != 0) FFailed = true;
  if (::close(FHandle) != 0) FFailed = true;
  FHandle = -1;
  FFinished = true;
}

void TqxImap4AppendFile::Flush() {
  std::string_view Rest(FBuffer);
  while (!Rest.empty() && !FFailed) {
    const ssize_t Written = ::write(FHandle, Rest.data(), Rest.size());
    if (Written < 0 && errno == EINTR) continue;
    if (Written <= 0) {
      FFailed = true;
      break;
    }
    Rest.remove_prefix(size_t(Written));
  }
  FBuffer.clear();
}

}  // namespace qx
