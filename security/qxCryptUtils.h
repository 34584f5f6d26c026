#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/qxError.h"
#include "common/qxUtils.h"

namespace qx {

// Any failure of the cryptographic library. ErrorCode is OpenSSL's packed
// error code as a signed 32-bit number (system errors, which OpenSSL flags
// in the top bit, come out negative).
class EqxCryptError : public EqxError {
public:
  using EqxError::EqxError;
};

// A result buffer made with a capacity; the library reports how much of it
// it filled by setting the length afterwards.
class TqxCryptData : public TqxBinaryData {
public:
  TqxCryptData() = default;
  explicit TqxCryptData(int64_t ACapacity);
  ~TqxCryptData() override = default;

  int64_t Capacity() const noexcept { return FCapacity; }
  // A length beyond the capacity, or below 0, is ignored.
  void SetDataSize(int64_t ASize) noexcept;

protected:
  void AllocateMemory(int64_t ASize) override;
  void FreeMemory() override;

private:
  int64_t FCapacity = 0;
};

// OpenSSL's text for ACode, trailing control characters, blanks and full
// stops removed; "<operation> error - <code>" when OpenSSL has none.
std::string CryptErrorText(unsigned long ACode, const std::string& AOperation);
// Takes the oldest error from the calling thread's OpenSSL error queue,
// empties the queue (so that stale entries never reach a later caller) and
// raises it with CryptErrorText. An empty queue raises code 0.
[[noreturn]] void RaiseCryptError(const std::string& AOperation);
[[noreturn]] void RaiseCryptError(const std::string& AMessage, int ACode);

// Equality of two byte ranges of the same size in a time that depends on
// the size only.
bool EqualConstTime(const void* A, const void* B, size_t ASize) noexcept;
// Equal texts, in a time that depends only on the length of ASecret: a
// client timing its guesses learns nothing of how much of one was right.
// An empty secret equals nothing.
bool SameSecret(std::string_view ASecret, std::string_view AGiven) noexcept;

// The provider identifiers the hash and MAC classes report. OpenSSL needs
// none of them; they keep the classes' published values.
inline constexpr unsigned CALG_MD5 = 0x8003;
inline constexpr unsigned CALG_SHA1 = 0x8004;
inline constexpr unsigned CALG_SHA_256 = 0x800C;
inline constexpr int PROV_RSA_FULL = 1;
inline constexpr int PROV_RSA_AES = 24;

// The OpenSSL digest name behind a CryptoAPI algorithm identifier
// (CALG_MD5, CALG_SHA1, CALG_SHA_256); other identifiers give a name no
// provider knows, so that fetching it fails in the library like any other
// unsupported algorithm.
std::string CryptDigestName(unsigned AAlgorithm);

struct TqxEvpMdDeleter {
  void operator()(EVP_MD* AMd) const noexcept;
};
struct TqxEvpMdCtxDeleter {
  void operator()(EVP_MD_CTX* AContext) const noexcept;
};
using TqxEvpMdPtr = std::unique_ptr<EVP_MD, TqxEvpMdDeleter>;
using TqxEvpMdCtxPtr = std::unique_ptr<EVP_MD_CTX, TqxEvpMdCtxDeleter>;

}  // namespace qx
