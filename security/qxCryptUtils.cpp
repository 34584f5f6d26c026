#include "security/qxCryptUtils.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstdio>

#include "common/qxTextUtils.h"

namespace qx {

TqxCryptData::TqxCryptData(int64_t ACapacity) {
  // The base constructor would reach only its own AllocateMemory.
  Allocate(ACapacity);
}

void TqxCryptData::SetDataSize(int64_t ASize) noexcept {
  if (ASize >= 0 && ASize <= FCapacity) FDataSize = ASize;
}

void TqxCryptData::AllocateMemory(int64_t ASize) {
  TqxBinaryData::AllocateMemory(ASize);
  FCapacity = ASize;
}

void TqxCryptData::FreeMemory() {
  TqxBinaryData::FreeMemory();
  FCapacity = 0;
}

std::string CryptErrorText(unsigned long ACode, const std::string& AOperation) {
  // The texts are loaded on the library's first real use; a caller may get
  // here before that.
  OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  std::string Text;
  if (ACode != 0 && ERR_reason_error_string(ACode) != nullptr) {
    char Buffer[256];
    ERR_error_string_n(ACode, Buffer, sizeof(Buffer));
    Text = Buffer;
    while (!Text.empty() && (static_cast<unsigned char>(Text.back()) <= 32 || Text.back() == '.')) Text.pop_back();
    Text = Trim(Text);
  }
  if (Text.empty()) {
    char Buffer[64];
    std::snprintf(Buffer, sizeof(Buffer), " error - %d", static_cast<int>(static_cast<uint32_t>(ACode)));
    Text = AOperation + Buffer;
  }
  return Text;
}

void RaiseCryptError(const std::string& AOperation) {
  const unsigned long Code = ERR_get_error();
  ERR_clear_error();
  throw EqxCryptError(CryptErrorText(Code, AOperation), static_cast<int>(static_cast<uint32_t>(Code)));
}

void RaiseCryptError(const std::string& AMessage, int ACode) { throw EqxCryptError(AMessage, ACode); }

bool EqualConstTime(const void* A, const void* B, size_t ASize) noexcept { return CRYPTO_memcmp(A, B, ASize) == 0; }

bool SameSecret(std::string_view ASecret, std::string_view AGiven) noexcept {
  if (ASecret.empty() || ASecret.size() != AGiven.size()) return false;
  return EqualConstTime(ASecret.data(), AGiven.data(), ASecret.size());
}

std::string CryptDigestName(unsigned AAlgorithm) {
  switch (AAlgorithm) {
    case CALG_MD5:
      return "MD5";
    case CALG_SHA1:
      return "SHA1";
    case CALG_SHA_256:
      return "SHA256";
    default: {
      char Buffer[32];
      std::snprintf(Buffer, sizeof(Buffer), "CALG-%04X", AAlgorithm);
      return Buffer;
    }
  }
}

void TqxEvpMdDeleter::operator()(EVP_MD* AMd) const noexcept { EVP_MD_free(AMd); }

void TqxEvpMdCtxDeleter::operator()(EVP_MD_CTX* AContext) const noexcept { EVP_MD_CTX_free(AContext); }

}  // namespace qx
