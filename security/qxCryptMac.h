#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "common/qxUtils.h"
#include "security/qxConfig.h"
#include "security/qxCryptUtils.h"

namespace qx {

// A keyed message authentication code. Init keys it; every Update/Done pair
// after that computes one MAC under that key. One thread at a time.
class TqxMac : public TqxConfigObject {
public:
  // ACount bytes of AKey from AIndex; the range is cut to the bytes there are.
  virtual void Init(const TBytes& AKey, int AIndex, int ACount) = 0;
  // The whole of AKey.
  virtual void Init(const TBytes& AKey) { Init(AKey, 0, int(AKey.size())); }
  virtual int GetMacSize() = 0;
  virtual void Update(const TBytes& AData, int AIndex, int ACount) = 0;
  // The four bytes of AValue, most significant first.
  virtual void Update(int32_t AValue);
  virtual void Done(TBytes& AMac) = 0;
};

// HMAC (RFC 2104) with a 64-byte block over an OpenSSL digest, built by
// hand from the two pads. A computation is open only between the first
// Update and Done; Done without an Update fails in the library, as it
// always has. Raises EqxCryptError with the library's error for every
// failing call.
class TqxCryptApiHmac : public TqxMac {
public:
  static constexpr int cBlockSize = 64;

  ~TqxCryptApiHmac() override;

  using TqxMac::Init;
  using TqxMac::Update;
  // Releases what the object held and derives the pads; a key longer than
  // the block is replaced by its digest.
  void Init(const TBytes& AKey, int AIndex, int ACount) override;
  // Opens the inner computation (InnerPad first) when none is open.
  void Update(const TBytes& AData, int AIndex, int ACount) override;
  // Closes the inner computation and runs the outer one; the pads stay.
  void Done(TBytes& AMac) override;

  virtual unsigned GetAlgorithm() = 0;
  virtual std::string GetProviderName() = 0;
  virtual int GetProviderType() = 0;

  // Key block XOR 0x36 and XOR 0x5C; zeros before Init. Key material: the
  // object wipes them when it is rekeyed or destroyed.
  const std::array<uint8_t, cBlockSize>& InnerPad() const noexcept { return FInnerPad; }
  const std::array<uint8_t, cBlockSize>& OuterPad() const noexcept { return FOuterPad; }

private:
  void Release() noexcept;
  // A new computation over the digest with the given bytes hashed first.
  TqxEvpMdCtxPtr OpenHash(const uint8_t* AFirst, size_t ASize);

  TqxEvpMdPtr FDigest;
  TqxEvpMdCtxPtr FContext;
  std::array<uint8_t, cBlockSize> FInnerPad{};
  std::array<uint8_t, cBlockSize> FOuterPad{};
};

class TqxHmacMd5 : public TqxCryptApiHmac {
public:
  int GetMacSize() override { return 16; }
  unsigned GetAlgorithm() override { return CALG_MD5; }
  std::string GetProviderName() override { return "Microsoft Base Cryptographic Provider v1.0"; }
  int GetProviderType() override { return PROV_RSA_FULL; }
};

// HMAC-MD5 of AMessage under AKey (both taken as their native bytes) as 32
// lower-case hex digits; empty when either text is empty. The CRAM-MD5
// answer a client must give for a challenge and a password.
std::string HmacMd5Hex(const std::string& AMessage, const std::string& AKey);

}  // namespace qx
