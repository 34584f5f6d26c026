#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/qxUtils.h"
#include "security/qxNtlmCrypto.h"

namespace qx {

// The three NTLMSSP messages of an NTLM exchange (MS-NLMP section 2.2.1),
// seen from the accepting side: NEGOTIATE and AUTHENTICATE are read,
// CHALLENGE is written. The readers take hostile bytes: every field is
// checked against the message before it is touched, and a field that
// reaches outside the message makes the whole message an error.

namespace ntlm {
inline constexpr uint32_t cNegotiateUnicode = 0x00000001;
inline constexpr uint32_t cNegotiateOem = 0x00000002;
inline constexpr uint32_t cRequestTarget = 0x00000004;
inline constexpr uint32_t cNegotiateSign = 0x00000010;
inline constexpr uint32_t cNegotiateSeal = 0x00000020;
inline constexpr uint32_t cNegotiateDatagram = 0x00000040;
inline constexpr uint32_t cNegotiateLmKey = 0x00000080;
inline constexpr uint32_t cNegotiateNtlm = 0x00000200;
inline constexpr uint32_t cAnonymous = 0x00000800;
inline constexpr uint32_t cOemDomainSupplied = 0x00001000;
inline constexpr uint32_t cOemWorkstationSupplied = 0x00002000;
inline constexpr uint32_t cNegotiateAlwaysSign = 0x00008000;
inline constexpr uint32_t cTargetTypeDomain = 0x00010000;
inline constexpr uint32_t cTargetTypeServer = 0x00020000;
inline constexpr uint32_t cExtendedSessionSecurity = 0x00080000;
inline constexpr uint32_t cNegotiateIdentify = 0x00100000;
inline constexpr uint32_t cRequestNonNtSessionKey = 0x00400000;
inline constexpr uint32_t cNegotiateTargetInfo = 0x00800000;
inline constexpr uint32_t cNegotiateVersion = 0x02000000;
inline constexpr uint32_t cNegotiate128 = 0x20000000;
inline constexpr uint32_t cNegotiateKeyExchange = 0x40000000;
inline constexpr uint32_t cNegotiate56 = 0x80000000;

// AV pair identifiers of the target info.
inline constexpr uint16_t cAvEol = 0;
inline constexpr uint16_t cAvNbComputerName = 1;
inline constexpr uint16_t cAvNbDomainName = 2;
inline constexpr uint16_t cAvDnsComputerName = 3;
inline constexpr uint16_t cAvDnsDomainName = 4;
inline constexpr uint16_t cAvDnsTreeName = 5;
inline constexpr uint16_t cAvFlags = 6;
inline constexpr uint16_t cAvTimestamp = 7;
inline constexpr uint16_t cAvSingleHost = 8;
inline constexpr uint16_t cAvTargetName = 9;
inline constexpr uint16_t cAvChannelBindings = 10;

// MsvAvFlags bit: the AUTHENTICATE message carries a MIC.
inline constexpr uint32_t cAvFlagMicPresent = 0x00000002;

inline constexpr size_t cNegotiateMinSize = 16;
inline constexpr size_t cNegotiateHeaderSize = 32;
inline constexpr size_t cChallengeHeaderSize = 56;
inline constexpr size_t cAuthenticateMinSize = 64;
inline constexpr size_t cAuthenticateVersionEnd = 72;
inline constexpr size_t cAuthenticateMicEnd = 88;
// No message of an exchange comes near this; longer input is refused
// before it is looked at.
inline constexpr size_t cMaxMessageSize = 64 * 1024;
}  // namespace ntlm

// Why a message was not read.
enum class TqxNtlmParseError {
  None,
  TooShort,        // shorter than the fixed part of its type, or empty
  TooLong,         // over ntlm::cMaxMessageSize
  BadSignature,    // not "NTLMSSP\0"
  WrongType,       // another message type than the one expected
  FieldOutOfRange, // a field's offset and length reach past the end
  FieldInHeader,   // a field's bytes overlap the message's fixed part
  BadString,       // a Unicode name of odd length or with a broken surrogate
  BadAvPairs,      // target info in the NT response that does not parse
};

const char* NtlmParseErrorText(TqxNtlmParseError AError) noexcept;

struct TqxNtlmAvPair {
  uint16_t Id = 0;
  TBytes Value;
};

// Reads a list of AV pairs ending in MsvAvEOL. False when a pair runs past
// the end or the list has no MsvAvEOL; nothing after MsvAvEOL is read.
bool NtlmParseAvPairs(const uint8_t* AData, size_t ASize, std::vector<TqxNtlmAvPair>& APairs);

struct TqxNtlmVersion {
  uint8_t Major = 0;
  uint8_t Minor = 0;
  uint16_t Build = 0;
  uint8_t Revision = 15;  // NTLMSSP_REVISION_W2K3
};

struct TqxNtlmNegotiate {
  uint32_t Flags = 0;
  // OEM names the client chose to send; usually empty.
  std::string Domain;
  std::string Workstation;
  std::optional<TqxNtlmVersion> Version;
};

TqxNtlmParseError NtlmParseNegotiate(const uint8_t* AData, size_t ASize, TqxNtlmNegotiate& AMessage);

// What the acceptor says about itself in CHALLENGE. Names are UTF-8.
struct TqxNtlmChallengeParams {
  uint32_t ClientFlags = 0;            // from NEGOTIATE
  std::string TargetName;              // the name the client authenticates to
  bool TargetIsDomain = false;         // TargetName names a domain, not this host
  std::string NbComputerName;
  std::string NbDomainName;
  std::string DnsComputerName;
  std::string DnsDomainName;
  uint64_t Timestamp = 0;              // FILETIME: 100 ns since 1601-01-01 UTC
  TqxNtlmChallenge ServerChallenge{};
  TqxNtlmVersion Version{6, 1, 7601, 15};
};

// The flags CHALLENGE answers the client's with: Unicode when offered (OEM
// otherwise), NTLM, target and target info always; extended session
// security, 128/56-bit, key exchange, signing and sealing only when asked.
uint32_t NtlmChallengeFlags(uint32_t AClientFlags, bool ATargetIsDomain) noexcept;

// The current time as a FILETIME.
uint64_t NtlmFileTimeNow() noexcept;
// Eight random bytes from OpenSSL's RAND_bytes; raises EqxCryptError when the
// generator fails.
TqxNtlmChallenge NtlmRandomChallenge();

// The target info block: NetBIOS domain and computer, DNS domain and
// computer (each left out when empty), the timestamp, MsvAvEOL.
TBytes NtlmBuildTargetInfo(const TqxNtlmChallengeParams& AParams);
// The whole CHALLENGE message. Raises EqxCryptError for a name that is not
// UTF-8 or a message that would not fit its 16-bit lengths.
TBytes NtlmBuildChallenge(const TqxNtlmChallengeParams& AParams);

struct TqxNtlmAuthenticate {
  uint32_t Flags = 0;
  TBytes LmResponse;
  TBytes NtResponse;
  std::string Domain;       // UTF-8
  std::string User;         // UTF-8
  std::string Workstation;  // UTF-8
  TBytes EncryptedRandomSessionKey;
  std::optional<TqxNtlmVersion> Version;
  // The 16 bytes at offset 72 when the fixed part reaches that far (all
  // payload at 88 or later); whether they are a MIC the NT response's
  // MsvAvFlags says.
  std::optional<std::array<uint8_t, 16>> Mic;
  // The AV pairs of an NTLMv2 NT response (empty for anything shorter).
  std::vector<TqxNtlmAvPair> ResponseAvPairs;
  bool MicPresentFlag = false;  // MsvAvFlags in the response has the MIC bit
};

TqxNtlmParseError NtlmParseAuthenticate(const uint8_t* AData, size_t ASize, TqxNtlmAuthenticate& AMessage);

}  // namespace qx
