#include "security/qxNtlmCrypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>

#include <cstring>
#include <memory>

#include "security/qxCryptUtils.h"

namespace qx {
namespace {

// The library context MD4 and HMAC-MD5 come from. Built once, on first use;
// a failure leaves nothing behind and the next use tries again.
class TqxNtlmLibrary {
public:
  TqxNtlmLibrary() {
    FContext = OSSL_LIB_CTX_new();
    if (!FContext) RaiseCryptError("OSSL_LIB_CTX_new");
    try {
      FDefault = OSSL_PROVIDER_load(FContext, "default");
      if (!FDefault) RaiseCryptError("OSSL_PROVIDER_load(default)");
      FLegacy = OSSL_PROVIDER_load(FContext, "legacy");
      if (!FLegacy) RaiseCryptError("OSSL_PROVIDER_load(legacy)");
      FMd4 = EVP_MD_fetch(FContext, "MD4", nullptr);
      if (!FMd4) RaiseCryptError("EVP_MD_fetch(MD4)");
      FHmac = EVP_MAC_fetch(FContext, "HMAC", nullptr);
      if (!FHmac) RaiseCryptError("EVP_MAC_fetch(HMAC)");
      FRc4 = EVP_CIPHER_fetch(FContext, "RC4", nullptr);
      if (!FRc4) RaiseCryptError("EVP_CIPHER_fetch(RC4)");
    } catch (...) {
      Release();
      throw;
    }
  }
  ~TqxNtlmLibrary() { Release(); }
  TqxNtlmLibrary(const TqxNtlmLibrary&) = delete;
  TqxNtlmLibrary& operator=(const TqxNtlmLibrary&) = delete;

  const EVP_MD* Md4() const noexcept { return FMd4; }
  EVP_MAC* Hmac() const noexcept { return FHmac; }
  const EVP_CIPHER* Rc4() const noexcept { return FRc4; }

private:
  void Release() noexcept {
    EVP_CIPHER_free(FRc4);
    EVP_MAC_free(FHmac);
    EVP_MD_free(FMd4);
    if (FLegacy) OSSL_PROVIDER_unload(FLegacy);
    if (FDefault) OSSL_PROVIDER_unload(FDefault);
    OSSL_LIB_CTX_free(FContext);
    FRc4 = nullptr;
    FHmac = nullptr;
    FMd4 = nullptr;
    FLegacy = FDefault = nullptr;
    FContext = nullptr;
  }

  OSSL_LIB_CTX* FContext = nullptr;
  OSSL_PROVIDER* FDefault = nullptr;
  OSSL_PROVIDER* FLegacy = nullptr;
  EVP_MD* FMd4 = nullptr;
  EVP_MAC* FHmac = nullptr;
  EVP_CIPHER* FRc4 = nullptr;
};

const TqxNtlmLibrary& Library() {
  static const TqxNtlmLibrary Instance;
  return Instance;
}

struct TqxMacCtxDeleter {
  void operator()(EVP_MAC_CTX* AContext) const noexcept { EVP_MAC_CTX_free(AContext); }
};
struct TqxCipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* AContext) const noexcept { EVP_CIPHER_CTX_free(AContext); }
};

void AppendUtf16(TBytes& AResult, uint32_t ACodePoint) {
  auto Unit = [&AResult](uint32_t AUnit) {
    AResult.push_back(uint8_t(AUnit & 0xFF));
    AResult.push_back(uint8_t(AUnit >> 8));
  };
  if (ACodePoint < 0x10000) {
    Unit(ACodePoint);
  } else {
    ACodePoint -= 0x10000;
    Unit(0xD800 | (ACodePoint >> 10));
    Unit(0xDC00 | (ACodePoint & 0x3FF));
  }
}

void AppendUtf8(std::string& AResult, uint32_t ACodePoint) {
  if (ACodePoint < 0x80) {
    AResult += char(ACodePoint);
  } else if (ACodePoint < 0x800) {
    AResult += char(0xC0 | (ACodePoint >> 6));
    AResult += char(0x80 | (ACodePoint & 0x3F));
  } else if (ACodePoint < 0x10000) {
    AResult += char(0xE0 | (ACodePoint >> 12));
    AResult += char(0x80 | ((ACodePoint >> 6) & 0x3F));
    AResult += char(0x80 | (ACodePoint & 0x3F));
  } else {
    AResult += char(0xF0 | (ACodePoint >> 18));
    AResult += char(0x80 | ((ACodePoint >> 12) & 0x3F));
    AResult += char(0x80 | ((ACodePoint >> 6) & 0x3F));
    AResult += char(0x80 | (ACodePoint & 0x3F));
  }
}

}  // namespace

TqxNtlmHash NtlmMd4(const uint8_t* AData, size_t ASize) {
  TqxEvpMdCtxPtr Context(EVP_MD_CTX_new());
  if (!Context) RaiseCryptError("EVP_MD_CTX_new");
  if (EVP_DigestInit_ex(Context.get(), Library().Md4(), nullptr) != 1) RaiseCryptError("EVP_DigestInit_ex");
  if (ASize > 0 && EVP_DigestUpdate(Context.get(), AData, ASize) != 1) RaiseCryptError("EVP_DigestUpdate");
  TqxNtlmHash Result{};
  unsigned Length = 0;
  if (EVP_DigestFinal_ex(Context.get(), Result.data(), &Length) != 1) RaiseCryptError("EVP_DigestFinal_ex");
  return Result;
}

TqxNtlmHash NtlmHmacMd5(const uint8_t* AKey, size_t AKeySize, const uint8_t* AData, size_t ASize,
                        const uint8_t* AMore, size_t AMoreSize) {
  std::unique_ptr<EVP_MAC_CTX, TqxMacCtxDeleter> Context(EVP_MAC_CTX_new(Library().Hmac()));
  if (!Context) RaiseCryptError("EVP_MAC_CTX_new");
  char Digest[] = "MD5";
  const OSSL_PARAM Params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, Digest, 0),
                               OSSL_PARAM_construct_end()};
  // HMAC takes an empty key; OpenSSL wants a pointer to one all the same.
  static const uint8_t cNoKey = 0;
  if (EVP_MAC_init(Context.get(), AKeySize > 0 ? AKey : &cNoKey, AKeySize, Params) != 1) RaiseCryptError("EVP_MAC_init");
  if (ASize > 0 && EVP_MAC_update(Context.get(), AData, ASize) != 1) RaiseCryptError("EVP_MAC_update");
  if (AMoreSize > 0 && EVP_MAC_update(Context.get(), AMore, AMoreSize) != 1) RaiseCryptError("EVP_MAC_update");
  TqxNtlmHash Result{};
  size_t Length = 0;
  if (EVP_MAC_final(Context.get(), Result.data(), &Length, Result.size()) != 1 || Length != Result.size())
    RaiseCryptError("EVP_MAC_final");
  return Result;
}

bool NtlmUtf8ToUtf16Le(std::string_view AText, TBytes& AResult) {
  AResult.clear();
  AResult.reserve(AText.size() * 2);
  size_t I = 0;
  while (I < AText.size()) {
    const uint8_t Lead = uint8_t(AText[I]);
    uint32_t CodePoint = 0;
    size_t Extra = 0;
    uint32_t Least = 0;
    if (Lead < 0x80) {
      CodePoint = Lead;
    } else if ((Lead & 0xE0) == 0xC0) {
      CodePoint = Lead & 0x1F, Extra = 1, Least = 0x80;
    } else if ((Lead & 0xF0) == 0xE0) {
      CodePoint = Lead & 0x0F, Extra = 2, Least = 0x800;
    } else if ((Lead & 0xF8) == 0xF0) {
      CodePoint = Lead & 0x07, Extra = 3, Least = 0x10000;
    } else {
      return false;
    }
    if (Extra > AText.size() - I - 1) return false;
    for (size_t K = 1; K <= Extra; ++K) {
      const uint8_t Next = uint8_t(AText[I + K]);
      if ((Next & 0xC0) != 0x80) return false;
      CodePoint = (CodePoint << 6) | (Next & 0x3F);
    }
    if (CodePoint < Least || CodePoint > 0x10FFFF || (CodePoint >= 0xD800 && CodePoint <= 0xDFFF)) return false;
    AppendUtf16(AResult, CodePoint);
    I += Extra + 1;
  }
  return true;
}

bool NtlmUtf16LeToUtf8(const uint8_t* AData, size_t ASize, std::string& AResult) {
  AResult.clear();
  if (ASize % 2 != 0) return false;
  for (size_t I = 0; I < ASize; I += 2) {
    uint32_t Unit = uint32_t(AData[I]) | (uint32_t(AData[I + 1]) << 8);
    if (Unit >= 0xDC00 && Unit <= 0xDFFF) return false;
    if (Unit >= 0xD800 && Unit <= 0xDBFF) {
      if (I + 4 > ASize) return false;
      const uint32_t Low = uint32_t(AData[I + 2]) | (uint32_t(AData[I + 3]) << 8);
      if (Low < 0xDC00 || Low > 0xDFFF) return false;
      Unit = 0x10000 + ((Unit - 0xD800) << 10) + (Low - 0xDC00);
      I += 2;
    }
    AppendUtf8(AResult, Unit);
  }
  return true;
}

std::string NtlmUpperCase(std::string_view AText) {
  std::string Result;
  Result.reserve(AText.size());
  for (size_t I = 0; I < AText.size(); ++I) {
    const uint8_t Byte = uint8_t(AText[I]);
    if (Byte >= 'a' && Byte <= 'z') {
      Result += char(Byte - 0x20);
    } else if (Byte == 0xC3 && I + 1 < AText.size()) {
      // U+00E0..U+00FE except U+00F7 (division sign): C3 A0..C3 BE.
      const uint8_t Next = uint8_t(AText[I + 1]);
      Result += char(Byte);
      Result += char(Next >= 0xA0 && Next <= 0xBE && Next != 0xB7 ? Next - 0x20 : Next);
      ++I;
    } else {
      Result += char(Byte);
    }
  }
  return Result;
}

TqxNtlmHash NtlmNtHash(std::string_view APassword) {
  TBytes Unicode;
  if (!NtlmUtf8ToUtf16Le(APassword, Unicode)) {
    // A password that is not UTF-8 is taken byte for byte as Latin-1.
    Unicode.clear();
    for (const char C : APassword) AppendUtf16(Unicode, uint8_t(C));
  }
  const TqxNtlmHash Result = NtlmMd4(Unicode.data(), Unicode.size());
  OPENSSL_cleanse(Unicode.data(), Unicode.size());
  return Result;
}

TqxNtlmHash NtlmResponseKeyV2(const TqxNtlmHash& ANtHash, std::string_view AUser, std::string_view ADomain) {
  TBytes Identity;
  std::string Text = NtlmUpperCase(AUser);
  Text += ADomain;
  if (!NtlmUtf8ToUtf16Le(Text, Identity)) {
    Identity.clear();
    for (const char C : Text) AppendUtf16(Identity, uint8_t(C));
  }
  return NtlmHmacMd5(ANtHash.data(), ANtHash.size(), Identity.data(), Identity.size());
}

TBytes NtlmRc4(const TqxNtlmHash& AKey, const uint8_t* AData, size_t ASize) {
  std::unique_ptr<EVP_CIPHER_CTX, TqxCipherCtxDeleter> Context(EVP_CIPHER_CTX_new());
  if (!Context) RaiseCryptError("EVP_CIPHER_CTX_new");
  if (EVP_EncryptInit_ex2(Context.get(), Library().Rc4(), nullptr, nullptr, nullptr) != 1)
    RaiseCryptError("EVP_EncryptInit_ex2");
  if (EVP_CIPHER_CTX_set_key_length(Context.get(), int(AKey.size())) != 1) RaiseCryptError("EVP_CIPHER_CTX_set_key_length");
  if (EVP_EncryptInit_ex2(Context.get(), nullptr, AKey.data(), nullptr, nullptr) != 1) RaiseCryptError("EVP_EncryptInit_ex2");
  TBytes Result(ASize);
  int Length = 0;
  if (ASize > 0 && EVP_EncryptUpdate(Context.get(), Result.data(), &Length, AData, int(ASize)) != 1)
    RaiseCryptError("EVP_EncryptUpdate");
  return Result;
}

bool NtlmExportedSessionKey(const TqxNtlmHash& ASessionBaseKey, bool AKeyExchange, const TBytes& AEncryptedKey,
                            TqxNtlmHash& AResult) {
  AResult = {};
  if (!AKeyExchange) {
    AResult = ASessionBaseKey;
    return true;
  }
  if (AEncryptedKey.size() != AResult.size()) return false;
  TBytes Key = NtlmRc4(ASessionBaseKey, AEncryptedKey.data(), AEncryptedKey.size());
  std::memcpy(AResult.data(), Key.data(), AResult.size());
  OPENSSL_cleanse(Key.data(), Key.size());
  return true;
}

TqxNtlmHash NtlmComputeMic(const TqxNtlmHash& AExportedSessionKey, const TBytes& ANegotiate, const TBytes& AChallenge,
                           const TBytes& AAuthenticate) {
  if (AAuthenticate.size() < cNtlmMicOffset + 16) RaiseCryptError("NTLM: AUTHENTICATE too short for a MIC", 0);
  TBytes Data;
  Data.reserve(ANegotiate.size() + AChallenge.size() + AAuthenticate.size());
  Data.insert(Data.end(), ANegotiate.begin(), ANegotiate.end());
  Data.insert(Data.end(), AChallenge.begin(), AChallenge.end());
  const size_t MicAt = Data.size() + cNtlmMicOffset;
  Data.insert(Data.end(), AAuthenticate.begin(), AAuthenticate.end());
  std::memset(Data.data() + MicAt, 0, 16);
  return NtlmHmacMd5(AExportedSessionKey.data(), AExportedSessionKey.size(), Data.data(), Data.size());
}

bool NtlmVerifyMic(const TqxNtlmHash& AExportedSessionKey, const TBytes& ANegotiate, const TBytes& AChallenge,
                   const TBytes& AAuthenticate) {
  if (AAuthenticate.size() < cNtlmMicOffset + 16) return false;
  const TqxNtlmHash Mic = NtlmComputeMic(AExportedSessionKey, ANegotiate, AChallenge, AAuthenticate);
  return NtlmEqualConstTime(Mic.data(), AAuthenticate.data() + cNtlmMicOffset, Mic.size());
}

bool NtlmEqualConstTime(const uint8_t* A, const uint8_t* B, size_t ASize) noexcept {
  return EqualConstTime(A, B, ASize);
}

TqxNtlmV2Result NtlmVerifyV2(const TqxNtlmHash& ANtHash, std::string_view AUser, std::string_view ADomain,
                             const TqxNtlmChallenge& AServerChallenge, const uint8_t* AResponse, size_t AResponseSize) {
  TqxNtlmV2Result Result;
  if (AResponseSize == 0 || !AResponse) {
    Result.Verdict = TqxNtlmVerdict::RefusedLmOnly;
    return Result;
  }
  if (AResponseSize == cNtlmV1Response) {
    Result.Verdict = TqxNtlmVerdict::RefusedV1;
    return Result;
  }
  // The blob after NTProofStr: RespType 1, HiRespType 1, six reserved bytes,
  // the timestamp, the client challenge, four reserved bytes, the AV pairs.
  if (AResponseSize < cNtlmV2MinResponse || AResponse[16] != 1 || AResponse[17] != 1) {
    Result.Verdict = TqxNtlmVerdict::Malformed;
    return Result;
  }
  TqxNtlmHash Key = NtlmResponseKeyV2(ANtHash, AUser, ADomain);
  const TqxNtlmHash Proof = NtlmHmacMd5(Key.data(), Key.size(), AServerChallenge.data(), AServerChallenge.size(),
                                        AResponse + 16, AResponseSize - 16);
  if (!NtlmEqualConstTime(Proof.data(), AResponse, Proof.size())) {
    Result.Verdict = TqxNtlmVerdict::WrongProof;
  } else {
    Result.Verdict = TqxNtlmVerdict::Accepted;
    Result.SessionBaseKey = NtlmHmacMd5(Key.data(), Key.size(), Proof.data(), Proof.size());
  }
  OPENSSL_cleanse(Key.data(), Key.size());
  return Result;
}

}  // namespace qx
