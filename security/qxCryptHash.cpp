/*
 * Computes a message digest in steps through one OpenSSL context held between calls. Init fetches
 * the digest and opens the context, Update feeds it byte ranges, and Done finalises it and calls
 * Init for the next message. Update and Done raise while no context is open.
 */
#include "security/qxCryptHash.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>

namespace qx {

void ClampByteRange(const TBytes& AData, int& AIndex, int& ACount) noexcept {
  const int Size = int(AData.size());
  // The index is cut first because the room left for the count depends on it: with 10 bytes, index
  // 8 and count 5 become 8 and 2.
  AIndex = std::clamp(AIndex, 0, Size);
  ACount = std::clamp(ACount, 0, Size - AIndex);
}

TqxCryptApiHash::~TqxCryptApiHash() { Release(); }

void TqxCryptApiHash::Release() noexcept {
  FContext.reset();
  FDigest.reset();
  FHashSize = 0;
}

void TqxCryptApiHash::Init() {
  Release();
  const std::string Name = CryptDigestName(GetAlgorithm());
  FDigest.reset(EVP_MD_fetch(nullptr, Name.c_str(), nullptr));
  if (!FDigest) RaiseCryptError("EVP_MD_fetch");
  FContext.reset(EVP_MD_CTX_new());
  if (!FContext) RaiseCryptError("EVP_MD_CTX_new");
  if (EVP_DigestInit_ex(FContext.get(), FDigest.get(), nullptr) != 1) {
    // A context that failed to initialise must not stay, or it would pass the null checks in
    // Update and Done.
    Release();
    RaiseCryptError("EVP_DigestInit_ex");
  }
  FHashSize = EVP_MD_get_size(FDigest.get());
}

void TqxCryptApiHash::Update(const TBytes& AData, int AIndex, int ACount) {
  if (!FContext) {
    // What the library itself reports for a computation that was never
    // opened.
    ERR_raise(ERR_LIB_EVP, ERR_R_PASSED_NULL_PARAMETER);
    RaiseCryptError("EVP_DigestUpdate");
  }
  ClampByteRange(AData, AIndex, ACount);
  if (EVP_DigestUpdate(FContext.get(), AData.data() + AIndex, size_t(ACount)) != 1) RaiseCryptError("EVP_DigestUpdate");
}

void TqxCryptApiHash::Done(TBytes& ADigest) {
  if (!FContext) {
    ERR_raise(ERR_LIB_EVP, ERR_R_PASSED_NULL_PARAMETER);
    RaiseCryptError("EVP_DigestFinal_ex");
  }
  TqxCryptData Result(FHashSize);
  unsigned Length = 0;
  if (EVP_DigestFinal_ex(FContext.get(), Result.Data(), &Length) != 1) RaiseCryptError("EVP_DigestFinal_ex");
  Result.SetDataSize(Length);
  ADigest = Result.ToBytes();
  Init();
}

}  // namespace qx
