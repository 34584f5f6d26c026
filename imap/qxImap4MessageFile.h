#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace qx {

// A message's text as the bytes FETCH sends, readable at any offset, for a
// store that can offer a message without loading it (OnGetMessageFile).
// The bytes must be exactly what the message's lines give with CR LF after
// each: every line break CR LF, the text ending in one (or empty). What
// the server learns of the text it takes from here, so a reader must stay
// unchanged for its life. One thread at a time.
class TqxImap4MessageReader {
public:
  virtual ~TqxImap4MessageReader() = default;

  // Total bytes.
  virtual int64_t Size() const = 0;
  // Where the text after the header starts: just past the first empty
  // line, or Size() when there is none (RFC 3501 BODY[TEXT]).
  virtual int64_t BodyBegin() const = 0;
  // Whether some byte is NUL, which BINARY must send as a literal8.
  virtual bool HoldsNul() const = 0;
  // Up to ACount bytes from AOffset; fewer only at the end. Raises
  // EqxStreamError when the bytes cannot be read.
  virtual int64_t ReadAt(int64_t AOffset, void* ABuffer, int64_t ACount) = 0;
};

// A message file opened once and read with pread, so a file renamed or
// removed meanwhile (EXPUNGE in another session) is still read whole. Owns
// its descriptor.
class TqxImap4MessageFile : public TqxImap4MessageReader {
public:
  ~TqxImap4MessageFile() override;
  TqxImap4MessageFile(const TqxImap4MessageFile&) = delete;
  TqxImap4MessageFile& operator=(const TqxImap4MessageFile&) = delete;

  // The file at APath when its bytes are the message as sent (see
  // TqxImap4MessageReader), checked by one pass with a small buffer; none
  // when it cannot be opened or read, or holds a bare CR or LF or lacks
  // the final CR LF: such a text must go through its lines. The outcome
  // of the pass is remembered for a file that has not changed for a while
  // (see SettledAge), by what it is as it stands (device, inode, size,
  // modification and change times), so that the next open of it reads
  // nothing.
  static std::unique_ptr<TqxImap4MessageFile> OpenWireForm(const std::string& APath);
  // How many files' outcomes are remembered at most; past it the oldest
  // half is forgotten.
  static constexpr size_t cRememberedFiles = 32768;
  // A file changed less than this long ago (ns) is checked every time:
  // file times move in ticks of a few milliseconds, so a file written
  // again, or a new one in a freed inode, within the tick of the last
  // change would look the same. Any thread.
  static constexpr int64_t cDefaultSettledAge = 2'000'000'000;
  static int64_t SettledAge() noexcept;
  static void SetSettledAge(int64_t AValue) noexcept;
  // The passes over files made in this process so far.
  static uint64_t Scans() noexcept;

  int64_t Size() const override { return FSize; }
  int64_t BodyBegin() const override { return FBodyBegin; }
  bool HoldsNul() const override { return FHoldsNul; }
  int64_t ReadAt(int64_t AOffset, void* ABuffer, int64_t ACount) override;

private:
  explicit TqxImap4MessageFile(int AHandle) : FHandle(AHandle) {}
  // The check of OpenWireForm; fills the sizes.
  bool Scan();

  int FHandle = -1;
  int64_t FSize = 0;
  int64_t FBodyBegin = 0;
  bool FHoldsNul = false;
};

}  // namespace qx
