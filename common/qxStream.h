#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qx {

enum class TqxSeekOrigin { soBeginning, soCurrent, soEnd };

// A positioned byte stream: received data, pending output, FETCH blocks and
// message files all travel through one. Not thread-safe; one owner at a time.
class TqxStream {
public:
  virtual ~TqxStream() = default;

  // Both return the number of bytes moved, which may be less than asked.
  virtual int64_t Read(void* ABuffer, int64_t ACount) = 0;
  virtual int64_t Write(const void* ABuffer, int64_t ACount) = 0;
  // Returns the new position.
  virtual int64_t Seek(int64_t AOffset, TqxSeekOrigin AOrigin) = 0;
  virtual int64_t Size();
  virtual void SetSize(int64_t ASize) = 0;

  int64_t Position() { return Seek(0, TqxSeekOrigin::soCurrent); }
  void SetPosition(int64_t APosition) { Seek(APosition, TqxSeekOrigin::soBeginning); }
  int64_t Remaining() { return Size() - Position(); }

  // All or nothing: EqxStreamError "Stream read error" / "Stream write error".
  void ReadBuffer(void* ABuffer, int64_t ACount);
  void WriteBuffer(const void* ABuffer, int64_t ACount);
  void WriteString(std::string_view AText) { WriteBuffer(AText.data(), int64_t(AText.size())); }

  // Copies ACount bytes from ASource's position; ACount 0 copies the whole
  // of ASource from its start. Returns the bytes copied.
  int64_t CopyFrom(TqxStream& ASource, int64_t ACount);
  // The bytes from the position to the end, as a string; the position moves to the end.
  std::string ReadRest();
};

// A growable in-memory stream.
class TqxMemoryStream : public TqxStream {
public:
  TqxMemoryStream() = default;
  explicit TqxMemoryStream(std::string_view AData);

  int64_t Read(void* ABuffer, int64_t ACount) override;
  int64_t Write(const void* ABuffer, int64_t ACount) override;
  int64_t Seek(int64_t AOffset, TqxSeekOrigin AOrigin) override;
  int64_t Size() override { return int64_t(FData.size()); }
  void SetSize(int64_t ASize) override;

  void Clear();
  // Clear, and the memory given back.
  void Release();
  // Bytes reserved, whatever the size.
  int64_t Capacity() const { return int64_t(FData.capacity()); }
  // Drops the bytes before the position, which becomes 0: a queue read
  // from the front keeps only what is still to read.
  void DiscardRead();
  const uint8_t* Memory() const { return FData.data(); }
  uint8_t* Memory() { return FData.data(); }
  // The whole content, whatever the position.
  std::string_view View() const { return {reinterpret_cast<const char*>(FData.data()), FData.size()}; }
  std::string ToString() const { return std::string(View()); }

private:
  std::vector<uint8_t> FData;
  int64_t FPosition = 0;
};

enum class TqxFileMode {
  fmOpenRead,       // existing file, read only
  fmOpenReadWrite,  // existing file, read and write
  fmCreate,         // created or truncated, read and write
};

// A file on disk. Opening fails with EqxFileStreamError carrying errno and
// the texts 'Cannot open file "<name>". <reason>' or 'Cannot create file ...'.
class TqxFileStream : public TqxStream {
public:
  TqxFileStream(const std::string& AFileName, TqxFileMode AMode);
  ~TqxFileStream() override;
  TqxFileStream(const TqxFileStream&) = delete;
  TqxFileStream& operator=(const TqxFileStream&) = delete;

  int64_t Read(void* ABuffer, int64_t ACount) override;
  int64_t Write(const void* ABuffer, int64_t ACount) override;
  int64_t Seek(int64_t AOffset, TqxSeekOrigin AOrigin) override;
  void SetSize(int64_t ASize) override;

  const std::string& FileName() const { return FFileName; }
  int Handle() const { return FHandle; }

private:
  std::string FFileName;
  int FHandle = -1;
};

}  // namespace qx
