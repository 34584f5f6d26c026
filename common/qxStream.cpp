/*
 * Implements a byte stream over memory and over a POSIX file descriptor. The base class builds its
 * helpers on the virtual Read, Write and Seek, so both kinds share the exact-count transfers and
 * the chunked copy. Read and Write report trouble as a short count, which ReadBuffer and
 * WriteBuffer turn into an exception. All calls share one position per stream, so reading and
 * writing the same stream in turn needs a seek between them.
 */
#include "common/qxStream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/qxError.h"

namespace qx {

// Finds the size by seeking to the end, then puts the position back, so the stream has to be
// seekable. TqxMemoryStream overrides this with a direct answer.
int64_t TqxStream::Size() {
  const int64_t Pos = Seek(0, TqxSeekOrigin::soCurrent);
  const int64_t Result = Seek(0, TqxSeekOrigin::soEnd);
  Seek(Pos, TqxSeekOrigin::soBeginning);
  return Result;
}

// On a short read the bytes that did arrive are already consumed when the exception is thrown.
void TqxStream::ReadBuffer(void* ABuffer, int64_t ACount) {
  if (ACount > 0 && Read(ABuffer, ACount) != ACount) throw EqxStreamError("Stream read error");
}

void TqxStream::WriteBuffer(const void* ABuffer, int64_t ACount) {
  if (ACount > 0 && Write(ABuffer, ACount) != ACount) throw EqxStreamError("Stream write error");
}

int64_t TqxStream::CopyFrom(TqxStream& ASource, int64_t ACount) {
  if (ACount == 0) {
    ASource.SetPosition(0);
    ACount = ASource.Size();
  }
  constexpr int64_t ChunkSize = 64 * 1024;
  std::vector<uint8_t> Chunk(size_t(std::min(ACount, ChunkSize)));
  int64_t Done = 0;
  while (Done < ACount) {
    const int64_t N = std::min(ACount - Done, ChunkSize);
    // Throws if the source ends before ACount bytes; chunks copied earlier stay written in this
    // stream.
    ASource.ReadBuffer(Chunk.data(), N);
    WriteBuffer(Chunk.data(), N);
    Done += N;
  }
  return Done;
}

std::string TqxStream::ReadRest() {
  // A position past the end makes Remaining negative; the max turns that into an empty string.
  std::string Result(size_t(std::max<int64_t>(Remaining(), 0)), '\0');
  Result.resize(size_t(Read(Result.data(), int64_t(Result.size()))));
  return Result;
}

TqxMemoryStream::TqxMemoryStream(std::string_view AData) : FData(AData.begin(), AData.end()) {}

int64_t TqxMemoryStream::Read(void* ABuffer, int64_t ACount) {
  const int64_t Available = int64_t(FData.size()) - FPosition;
  // After a seek past the end Available is negative, and the clamp makes the read return 0 without
  // moving.
  const int64_t N = std::clamp<int64_t>(ACount, 0, std::max<int64_t>(Available, 0));
  if (N > 0) std::memcpy(ABuffer, FData.data() + FPosition, size_t(N));
  FPosition += N;
  return N;
}

int64_t TqxMemoryStream::Write(const void* ABuffer, int64_t ACount) {
  if (ACount <= 0) return 0;
  const size_t End = size_t(FPosition + ACount);
  const auto* Bytes = static_cast<const uint8_t*>(ABuffer);
  if (size_t(FPosition) == FData.size()) {
    // Appended without zero-filling first what is written over at once.
    if (End > FData.capacity()) FData.reserve(std::max(End, FData.capacity() * 2));
    FData.insert(FData.end(), Bytes, Bytes + ACount);
    FPosition += ACount;
    return ACount;
  }
  // Also covers a position past the end: with 3 bytes held, writing 2 at position 5 resizes to 7,
  // and bytes 3 and 4 become zero.
  if (End > FData.size()) {
    // Grow geometrically: output streams are filled by many small writes.
    if (End > FData.capacity()) FData.reserve(std::max(End, FData.capacity() * 2));
    FData.resize(End);
  }
  std::memcpy(FData.data() + FPosition, Bytes, size_t(ACount));
  FPosition += ACount;
  return ACount;
}

int64_t TqxMemoryStream::Seek(int64_t AOffset, TqxSeekOrigin AOrigin) {
  int64_t Base = 0;
  if (AOrigin == TqxSeekOrigin::soCurrent) Base = FPosition;
  if (AOrigin == TqxSeekOrigin::soEnd) Base = int64_t(FData.size());
  // Offsets before the start stop at 0, but positions beyond the end are kept; the data grows only
  // on a write.
  FPosition = std::max<int64_t>(Base + AOffset, 0);
  return FPosition;
}

void TqxMemoryStream::SetSize(int64_t ASize) {
  FData.resize(size_t(std::max<int64_t>(ASize, 0)));
  FPosition = std::min(FPosition, int64_t(FData.size()));
}

void TqxMemoryStream::Clear() {
  FData.clear();
  FPosition = 0;
}

void TqxMemoryStream::Release() {
  // Swapping with an empty temporary frees the memory, whereas clear would keep the capacity.
  std::vector<uint8_t>().swap(FData);
  FPosition = 0;
}

void TqxMemoryStream::DiscardRead() {
  // The position may lie past the end, so the count is capped before erasing.
  const size_t Read = size_t(std::min<int64_t>(FPosition, int64_t(FData.size())));
  FData.erase(FData.begin(), FData.begin() + std::ptrdiff_t(Read));
  FPosition = 0;
}

TqxFileStream::TqxFileStream(const std::string& AFileName, TqxFileMode AMode) : FFileName(AFileName) {
  int Flags = O_CLOEXEC;
  switch (AMode) {
    case TqxFileMode::fmOpenRead: Flags |= O_RDONLY; break;
    case TqxFileMode::fmOpenReadWrite: Flags |= O_RDWR; break;
    case TqxFileMode::fmCreate: Flags |= O_RDWR | O_CREAT | O_TRUNC; break;
  }
  // The mode matters only when O_CREAT makes a new file, and the process umask still narrows it.
  FHandle = ::open(AFileName.c_str(), Flags, 0666);
  if (FHandle < 0) {
    // Saved at once, because building the message may make calls that change errno.
    const int Code = errno;
    const char* What = AMode == TqxFileMode::fmCreate ? "Cannot create file \"" : "Cannot open file \"";
    throw EqxFileStreamError(What + AFileName + "\". " + std::strerror(Code), Code);
  }
}

TqxFileStream::~TqxFileStream() {
  if (FHandle >= 0) ::close(FHandle);
}

int64_t TqxFileStream::Read(void* ABuffer, int64_t ACount) {
  int64_t Done = 0;
  while (Done < ACount) {
    const ssize_t N = ::read(FHandle, static_cast<char*>(ABuffer) + Done, size_t(ACount - Done));
    // A signal interrupted the call before any data moved, so it is simply repeated. End of file
    // and other errors leave the loop with the count so far.
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) break;
    Done += N;
  }
  return Done;
}

int64_t TqxFileStream::Write(const void* ABuffer, int64_t ACount) {
  int64_t Done = 0;
  while (Done < ACount) {
    const ssize_t N = ::write(FHandle, static_cast<const char*>(ABuffer) + Done, size_t(ACount - Done));
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) break;
    Done += N;
  }
  return Done;
}

int64_t TqxFileStream::Seek(int64_t AOffset, TqxSeekOrigin AOrigin) {
  int Whence = SEEK_SET;
  if (AOrigin == TqxSeekOrigin::soCurrent) Whence = SEEK_CUR;
  if (AOrigin == TqxSeekOrigin::soEnd) Whence = SEEK_END;
  return ::lseek(FHandle, off_t(AOffset), Whence);
}

// The file position stays where it was, even if the file is now shorter; TqxMemoryStream pulls its
// position back instead.
void TqxFileStream::SetSize(int64_t ASize) {
  if (::ftruncate(FHandle, off_t(ASize)) != 0) {
    const int Code = errno;
    throw EqxStreamError(std::string("Stream write error. ") + std::strerror(Code), Code);
  }
}

}  // namespace qx
