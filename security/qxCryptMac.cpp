/*
 * Computes an HMAC over an OpenSSL digest: the hash of the outer pad followed by the hash of the
 * inner pad and the message. Init turns the key into the two pads, the first Update opens the
 * inner hash, and Done closes it and runs the outer one. The pads outlive Done, so another message
 * can follow under the same key without a new Init. HmacMd5Hex wraps one such run for strings.
 */
#include "security/qxCryptMac.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "common/qxTranslator.h"
#include "security/qxCryptHash.h"

namespace qx {

void TqxMac::Update(int32_t AValue) {
  const uint32_t Value = static_cast<uint32_t>(AValue);
  // Most significant byte first whatever the host's byte order: 258 is fed as 00 00 01 02, and -2
  // as FF FF FF FE.
  const TBytes Bytes{uint8_t(Value >> 24), uint8_t(Value >> 16), uint8_t(Value >> 8), uint8_t(Value)};
  Update(Bytes, 0, 4);
}

TqxCryptApiHmac::~TqxCryptApiHmac() { Release(); }

void TqxCryptApiHmac::Release() noexcept {
  FContext.reset();
  FDigest.reset();
  // The pads are the key XORed with a constant, so they are wiped as the key itself would be.
  OPENSSL_cleanse(FInnerPad.data(), FInnerPad.size());
  OPENSSL_cleanse(FOuterPad.data(), FOuterPad.size());
}

TqxEvpMdCtxPtr TqxCryptApiHmac::OpenHash(const uint8_t* AFirst, size_t ASize) {
  if (!FDigest) {
    // Never keyed: the library's own report for a missing digest.
    ERR_raise(ERR_LIB_EVP, ERR_R_PASSED_NULL_PARAMETER);
    RaiseCryptError("EVP_DigestInit_ex");
  }
  TqxEvpMdCtxPtr Context(EVP_MD_CTX_new());
  if (!Context) RaiseCryptError("EVP_MD_CTX_new");
  if (EVP_DigestInit_ex(Context.get(), FDigest.get(), nullptr) != 1) RaiseCryptError("EVP_DigestInit_ex");
  if (EVP_DigestUpdate(Context.get(), AFirst, ASize) != 1) RaiseCryptError("EVP_DigestUpdate");
  return Context;
}

void TqxCryptApiHmac::Init(const TBytes& AKey, int AIndex, int ACount) {
  Release();
  const std::string Name = CryptDigestName(GetAlgorithm());
  FDigest.reset(EVP_MD_fetch(nullptr, Name.c_str(), nullptr));
  if (!FDigest) RaiseCryptError("EVP_MD_fetch");
  ClampByteRange(AKey, AIndex, ACount);

  std::array<uint8_t, cBlockSize> KeyBlock{};
  // A key that fits the block is used as it is, with the zeros above as padding; a longer one is
  // replaced by its digest.
  if (ACount <= cBlockSize) {
    if (ACount > 0) std::memcpy(KeyBlock.data(), AKey.data() + AIndex, size_t(ACount));
  } else {
    const TqxEvpMdCtxPtr Context = OpenHash(AKey.data() + AIndex, size_t(ACount));
    unsigned Length = 0;
    // Every digest this class is given fits the block.
    uint8_t Digest[EVP_MAX_MD_SIZE];
    if (EVP_DigestFinal_ex(Context.get(), Digest, &Length) != 1) RaiseCryptError("EVP_DigestFinal_ex");
    std::memcpy(KeyBlock.data(), Digest, std::min<size_t>(Length, KeyBlock.size()));
    OPENSSL_cleanse(Digest, sizeof(Digest));
  }
  for (size_t I = 0; I < KeyBlock.size(); ++I) {
    // A key byte 0x4B gives 0x7D here and 0x17 in the outer pad; a padding zero gives 0x36 and
    // 0x5C.
    FInnerPad[I] = KeyBlock[I] ^ 0x36;
    FOuterPad[I] = KeyBlock[I] ^ 0x5C;
  }
  OPENSSL_cleanse(KeyBlock.data(), KeyBlock.size());
}

void TqxCryptApiHmac::Update(const TBytes& AData, int AIndex, int ACount) {
  // Opened by the first Update after Init or Done, so an empty message still needs one call with
  // no bytes before Done.
  if (!FContext) FContext = OpenHash(FInnerPad.data(), FInnerPad.size());
  ClampByteRange(AData, AIndex, ACount);
  if (EVP_DigestUpdate(FContext.get(), AData.data() + AIndex, size_t(ACount)) != 1) RaiseCryptError("EVP_DigestUpdate");
}

void TqxCryptApiHmac::Done(TBytes& AMac) {
  if (!FContext) {
    ERR_raise(ERR_LIB_EVP, ERR_R_PASSED_NULL_PARAMETER);
    RaiseCryptError("EVP_DigestFinal_ex");
  }
  // Taking the context out leaves FContext null, so the next Update starts a new message even if a
  // call below raises.
  const TqxEvpMdCtxPtr Inner = std::move(FContext);
  uint8_t InnerDigest[EVP_MAX_MD_SIZE];
  unsigned InnerLength = 0;
  if (EVP_DigestFinal_ex(Inner.get(), InnerDigest, &InnerLength) != 1) RaiseCryptError("EVP_DigestFinal_ex");

  const TqxEvpMdCtxPtr Outer = OpenHash(FOuterPad.data(), FOuterPad.size());
  if (EVP_DigestUpdate(Outer.get(), InnerDigest, InnerLength) != 1) RaiseCryptError("EVP_DigestUpdate");
  TqxCryptData Result(EVP_MAX_MD_SIZE);
  unsigned Length = 0;
  if (EVP_DigestFinal_ex(Outer.get(), Result.Data(), &Length) != 1) RaiseCryptError("EVP_DigestFinal_ex");
  Result.SetDataSize(Length);
  AMac = Result.ToBytes();
}

std::string HmacMd5Hex(const std::string& AMessage, const std::string& AKey) {
  // An empty message or key yields an empty string, not the MAC of empty input.
  if (AMessage.empty() || AKey.empty()) return {};
  const TBytes Message = TqxTranslator::GetBytes(AMessage);
  TBytes Key = TqxTranslator::GetBytes(AKey);
  TqxHmacMd5 Mac;
  Mac.Init(Key);
  OPENSSL_cleanse(Key.data(), Key.size());
  Mac.Update(Message, 0, int(Message.size()));
  TBytes Digest;
  Mac.Done(Digest);
  static constexpr char cHexDigits[] = "0123456789abcdef";
  std::string Result;
  Result.reserve(Digest.size() * 2);
  for (const uint8_t Byte : Digest) {
    // High half first, so 0xA7 becomes "a7".
    Result += cHexDigits[Byte >> 4];
    Result += cHexDigits[Byte & 0x0F];
  }
  return Result;
}

}  // namespace qx
