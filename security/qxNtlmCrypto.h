#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/qxUtils.h"

namespace qx {

// The NTLM primitives over OpenSSL. MD4 lives in OpenSSL's legacy provider;
// it is loaded, together with the default provider, into a library context
// of our own, so the rest of the process keeps the providers it had. Every
// failing library call raises EqxCryptError with the library's error.

using TqxNtlmHash = std::array<uint8_t, 16>;
using TqxNtlmChallenge = std::array<uint8_t, 8>;

// MD4 of the bytes, from the private library context.
TqxNtlmHash NtlmMd4(const uint8_t* AData, size_t ASize);
// HMAC-MD5 of the concatenation of up to two byte ranges under AKey.
TqxNtlmHash NtlmHmacMd5(const uint8_t* AKey, size_t AKeySize, const uint8_t* AData, size_t ASize,
                        const uint8_t* AMore = nullptr, size_t AMoreSize = 0);

// UTF-8 to UTF-16LE. False for text that is not well-formed UTF-8 (bad
// sequences, overlong forms, surrogates, code points past U+10FFFF).
bool NtlmUtf8ToUtf16Le(std::string_view AText, TBytes& AResult);
// UTF-16LE to UTF-8. False for an odd byte count or an unpaired surrogate.
bool NtlmUtf16LeToUtf8(const uint8_t* AData, size_t ASize, std::string& AResult);
// The upper case NTOWFv2 takes of the user name. Folds ASCII and the
// letters of Latin-1 only; Windows folds all of Unicode, so a user name
// with other cased letters must be sent in upper case to match.
std::string NtlmUpperCase(std::string_view AText);

// MD4 of the UTF-16LE password: the key the account database keeps.
TqxNtlmHash NtlmNtHash(std::string_view APassword);
// NTOWFv2: HMAC-MD5 under the NT hash of UTF-16LE(Uppercase(user) + domain).
// The user name and domain are those the client sent, as UTF-8.
TqxNtlmHash NtlmResponseKeyV2(const TqxNtlmHash& ANtHash, std::string_view AUser, std::string_view ADomain);

// What became of an NT challenge response.
enum class TqxNtlmVerdict {
  Accepted,
  WrongProof,      // well-formed NTLMv2, but not made with this account's key
  RefusedV1,       // a 24-byte NTLMv1 (or NTLM2 session) response
  RefusedLmOnly,   // no NT response at all: LM or anonymous
  Malformed,       // neither: too short for NTLMv2, or a bad blob header
};

// The least an NTLMv2 response can hold: NTProofStr, the blob header up to
// the AV pairs, and the four bytes of MsvAvEOL.
inline constexpr size_t cNtlmV2MinResponse = 16 + 28 + 4;
inline constexpr size_t cNtlmV1Response = 24;

struct TqxNtlmV2Result {
  TqxNtlmVerdict Verdict = TqxNtlmVerdict::Malformed;
  // Set only when accepted: HMAC-MD5(ResponseKeyNT, NTProofStr).
  TqxNtlmHash SessionBaseKey{};
};

// Checks an NT challenge response against the account's NT hash. The
// comparison of NTProofStr takes the same time wherever the bytes differ.
TqxNtlmV2Result NtlmVerifyV2(const TqxNtlmHash& ANtHash, std::string_view AUser, std::string_view ADomain,
                             const TqxNtlmChallenge& AServerChallenge, const uint8_t* AResponse, size_t AResponseSize);

// RC4 of the bytes under a 16-byte key, from the private library context.
TBytes NtlmRc4(const TqxNtlmHash& AKey, const uint8_t* AData, size_t ASize);

// The session key both sides end with. For NTLMv2 the key exchange key is
// the session base key; with key exchange negotiated the client sent a
// random key RC4-encrypted under it (exactly 16 bytes), otherwise the key
// exchange key is the session key. False for a missing or wrong-length
// encrypted key.
bool NtlmExportedSessionKey(const TqxNtlmHash& ASessionBaseKey, bool AKeyExchange, const TBytes& AEncryptedKey,
                            TqxNtlmHash& AResult);

// Where the MIC sits in AUTHENTICATE.
inline constexpr size_t cNtlmMicOffset = 72;

// HMAC-MD5 under the exported session key of NEGOTIATE, CHALLENGE and
// AUTHENTICATE as they went over the wire, the MIC's 16 bytes of the last
// taken as zeros. AAuthenticate must be at least cNtlmMicOffset + 16 bytes
// long (raises EqxCryptError otherwise).
TqxNtlmHash NtlmComputeMic(const TqxNtlmHash& AExportedSessionKey, const TBytes& ANegotiate, const TBytes& AChallenge,
                           const TBytes& AAuthenticate);
// Compares the MIC AUTHENTICATE carries with the computed one in constant
// time; false when the message is too short to carry one.
bool NtlmVerifyMic(const TqxNtlmHash& AExportedSessionKey, const TBytes& ANegotiate, const TBytes& AChallenge,
                   const TBytes& AAuthenticate);

// Equality of two byte ranges of the same size in time that depends on the
// size only.
bool NtlmEqualConstTime(const uint8_t* A, const uint8_t* B, size_t ASize) noexcept;

}  // namespace qx
