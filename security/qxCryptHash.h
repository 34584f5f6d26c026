#pragma once

#include <string>

#include "common/qxUtils.h"
#include "security/qxConfig.h"
#include "security/qxCryptUtils.h"

namespace qx {

// A message digest. Unusable until Init; Done hands out the digest and
// leaves the object initialised again for the next one. One thread at a
// time.
class TqxHash : public TqxConfigObject {
public:
  virtual void Init() = 0;
  virtual int GetHashSize() = 0;
  // ACount bytes of AData from AIndex; the range is cut to the bytes there are.
  virtual void Update(const TBytes& AData, int AIndex, int ACount) = 0;
  virtual void Done(TBytes& ADigest) = 0;
};

// A digest computed by OpenSSL (EVP_MD_fetch and EVP_Digest*). The
// algorithm identifier picks the digest; provider name and type are the
// values the class has always reported and select nothing here. Raises
// EqxCryptError with the library's error for every failing call.
class TqxCryptApiHash : public TqxHash {
public:
  ~TqxCryptApiHash() override;

  // Releases what the object held, then fetches the digest and opens a
  // new computation.
  void Init() override;
  // 0 before Init.
  int GetHashSize() override { return FHashSize; }
  void Update(const TBytes& AData, int AIndex, int ACount) override;
  // The digest of everything since Init, then Init again.
  void Done(TBytes& ADigest) override;

  virtual unsigned GetAlgorithm() = 0;
  virtual std::string GetProviderName() = 0;
  virtual int GetProviderType() = 0;

private:
  void Release() noexcept;

  TqxEvpMdPtr FDigest;
  TqxEvpMdCtxPtr FContext;
  int FHashSize = 0;
};

class TqxSha1 : public TqxCryptApiHash {
public:
  unsigned GetAlgorithm() override { return CALG_SHA1; }
  std::string GetProviderName() override { return "Microsoft Base Cryptographic Provider v1.0"; }
  int GetProviderType() override { return PROV_RSA_FULL; }
};

class TqxSha256 : public TqxCryptApiHash {
public:
  unsigned GetAlgorithm() override { return CALG_SHA_256; }
  std::string GetProviderName() override { return "Microsoft Enhanced RSA and AES Cryptographic Provider"; }
  int GetProviderType() override { return PROV_RSA_AES; }
};

// AIndex and ACount cut to the bytes of AData: what the byte-range
// operations of the hash and MAC classes actually read.
void ClampByteRange(const TBytes& AData, int& AIndex, int& ACount) noexcept;

}  // namespace qx
