#include "security/qxNtlmMessages.h"

#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>

#include "security/qxCryptUtils.h"

namespace qx {
namespace {

constexpr uint8_t cSignature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
constexpr uint32_t cNegotiateType = 1;
constexpr uint32_t cChallengeType = 2;
constexpr uint32_t cAuthenticateType = 3;

// Seconds from 1601-01-01 to 1970-01-01.
constexpr uint64_t cFileTimeEpochSeconds = 11644473600ULL;

uint16_t Get16(const uint8_t* AData) noexcept { return uint16_t(AData[0] | (AData[1] << 8)); }
uint32_t Get32(const uint8_t* AData) noexcept {
  return uint32_t(AData[0]) | (uint32_t(AData[1]) << 8) | (uint32_t(AData[2]) << 16) | (uint32_t(AData[3]) << 24);
}

void Put16(TBytes& AOut, uint16_t AValue) {
  AOut.push_back(uint8_t(AValue));
  AOut.push_back(uint8_t(AValue >> 8));
}
void Put32(TBytes& AOut, uint32_t AValue) {
  for (int Shift = 0; Shift < 32; Shift += 8) AOut.push_back(uint8_t(AValue >> Shift));
}
void Put64(TBytes& AOut, uint64_t AValue) {
  for (int Shift = 0; Shift < 64; Shift += 8) AOut.push_back(uint8_t(AValue >> Shift));
}

// One security buffer of a message: Len, MaxLen (ignored, as receivers
// do), Offset. The bytes are a view into the message, checked to lie in it.
struct TqxField {
  const uint8_t* Data = nullptr;
  size_t Size = 0;
  uint32_t Offset = 0;
};

TqxNtlmParseError ReadField(const uint8_t* AMessage, size_t AMessageSize, size_t AAt, size_t AFixedEnd, TqxField& AField) {
  // The caller has checked that the eight bytes at AAt are in the message.
  const uint16_t Length = Get16(AMessage + AAt);
  const uint32_t Offset = Get32(AMessage + AAt + 4);
  AField = {};
  if (Length == 0) return TqxNtlmParseError::None;
  if (uint64_t(Offset) + Length > AMessageSize) return TqxNtlmParseError::FieldOutOfRange;
  if (Offset < AFixedEnd) return TqxNtlmParseError::FieldInHeader;
  AField.Data = AMessage + Offset;
  AField.Size = Length;
  AField.Offset = Offset;
  return TqxNtlmParseError::None;
}

TqxNtlmParseError CheckHeader(const uint8_t* AData, size_t ASize, size_t AMinSize, uint32_t AType) {
  if (!AData || ASize == 0) return TqxNtlmParseError::TooShort;
  if (ASize > ntlm::cMaxMessageSize) return TqxNtlmParseError::TooLong;
  if (ASize < 12) return TqxNtlmParseError::TooShort;
  if (std::memcmp(AData, cSignature, sizeof(cSignature)) != 0) return TqxNtlmParseError::BadSignature;
  if (Get32(AData + 8) != AType) return TqxNtlmParseError::WrongType;
  if (ASize < AMinSize) return TqxNtlmParseError::TooShort;
  return TqxNtlmParseError::None;
}

TqxNtlmVersion ReadVersion(const uint8_t* AData) noexcept {
  return {AData[0], AData[1], Get16(AData + 2), AData[7]};
}

void Latin1ToUtf8(const TqxField& AField, std::string& AResult) {
  AResult.clear();
  for (size_t I = 0; I < AField.Size; ++I) {
    const uint8_t Byte = AField.Data[I];
    if (Byte < 0x80) {
      AResult += char(Byte);
    } else {
      AResult += char(0xC0 | (Byte >> 6));
      AResult += char(0x80 | (Byte & 0x3F));
    }
  }
}

bool ReadName(const TqxField& AField, bool AUnicode, std::string& AResult) {
  if (!AUnicode) {
    Latin1ToUtf8(AField, AResult);
    return true;
  }
  return NtlmUtf16LeToUtf8(AField.Data, AField.Size, AResult);
}

// Where the payload of a message starts: the least offset of its non-empty
// fields, or the message's end when they are all empty.
size_t PayloadStart(const TqxField* AFields, size_t ACount, size_t AMessageSize) noexcept {
  size_t Result = AMessageSize;
  for (size_t I = 0; I < ACount; ++I)
    if (AFields[I].Size > 0) Result = std::min<size_t>(Result, AFields[I].Offset);
  return Result;
}

TBytes Utf16(std::string_view AText) {
  TBytes Result;
  if (!NtlmUtf8ToUtf16Le(AText, Result)) RaiseCryptError("NTLM: a name that is not UTF-8", 0);
  return Result;
}

void PutAvPair(TBytes& AOut, uint16_t AId, const TBytes& AValue) {
  if (AValue.size() > std::numeric_limits<uint16_t>::max()) RaiseCryptError("NTLM: target info too long", 0);
  Put16(AOut, AId);
  Put16(AOut, uint16_t(AValue.size()));
  AOut.insert(AOut.end(), AValue.begin(), AValue.end());
}

}  // namespace

const char* NtlmParseErrorText(TqxNtlmParseError AError) noexcept {
  switch (AError) {
    case TqxNtlmParseError::None: return "no error";
    case TqxNtlmParseError::TooShort: return "message too short";
    case TqxNtlmParseError::TooLong: return "message too long";
    case TqxNtlmParseError::BadSignature: return "not an NTLMSSP message";
    case TqxNtlmParseError::WrongType: return "unexpected NTLMSSP message type";
    case TqxNtlmParseError::FieldOutOfRange: return "field outside the message";
    case TqxNtlmParseError::FieldInHeader: return "field overlaps the message header";
    case TqxNtlmParseError::BadString: return "malformed Unicode name";
    case TqxNtlmParseError::BadAvPairs: return "malformed target information";
  }
  return "unknown error";
}

bool NtlmParseAvPairs(const uint8_t* AData, size_t ASize, std::vector<TqxNtlmAvPair>& APairs) {
  APairs.clear();
  size_t At = 0;
  while (ASize - At >= 4) {
    const uint16_t Id = Get16(AData + At);
    const uint16_t Length = Get16(AData + At + 2);
    At += 4;
    if (Id == ntlm::cAvEol) return Length == 0;
    if (Length > ASize - At) return false;
    APairs.push_back({Id, TBytes(AData + At, AData + At + Length)});
    At += Length;
  }
  return false;
}

TqxNtlmParseError NtlmParseNegotiate(const uint8_t* AData, size_t ASize, TqxNtlmNegotiate& AMessage) {
  AMessage = {};
  TqxNtlmParseError Error = CheckHeader(AData, ASize, ntlm::cNegotiateMinSize, cNegotiateType);
  if (Error != TqxNtlmParseError::None) return Error;
  AMessage.Flags = Get32(AData + 12);
  // Old clients end the message after the flags; the two fields follow
  // only when there is room for them.
  if (ASize < ntlm::cNegotiateHeaderSize) return TqxNtlmParseError::None;
  TqxField Fields[2];
  for (size_t I = 0; I < 2; ++I) {
    Error = ReadField(AData, ASize, 16 + 8 * I, ntlm::cNegotiateHeaderSize, Fields[I]);
    if (Error != TqxNtlmParseError::None) return Error;
  }
  Latin1ToUtf8(Fields[0], AMessage.Domain);
  Latin1ToUtf8(Fields[1], AMessage.Workstation);
  if ((AMessage.Flags & ntlm::cNegotiateVersion) && PayloadStart(Fields, 2, ASize) >= ntlm::cNegotiateHeaderSize + 8 &&
      ASize >= ntlm::cNegotiateHeaderSize + 8)
    AMessage.Version = ReadVersion(AData + ntlm::cNegotiateHeaderSize);
  return TqxNtlmParseError::None;
}

uint32_t NtlmChallengeFlags(uint32_t AClientFlags, bool ATargetIsDomain) noexcept {
  uint32_t Result = ntlm::cNegotiateNtlm | ntlm::cRequestTarget | ntlm::cNegotiateTargetInfo | ntlm::cNegotiateVersion;
  Result |= (AClientFlags & ntlm::cNegotiateUnicode) ? ntlm::cNegotiateUnicode : ntlm::cNegotiateOem;
  Result |= ATargetIsDomain ? ntlm::cTargetTypeDomain : ntlm::cTargetTypeServer;
  Result |= AClientFlags & (ntlm::cExtendedSessionSecurity | ntlm::cNegotiateAlwaysSign | ntlm::cNegotiate128 |
                            ntlm::cNegotiate56 | ntlm::cNegotiateKeyExchange | ntlm::cNegotiateSign |
                            ntlm::cNegotiateSeal | ntlm::cNegotiateIdentify);
  return Result;
}

uint64_t NtlmFileTimeNow() noexcept {
  const auto Since = std::chrono::system_clock::now().time_since_epoch();
  const auto Ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(Since).count() / 100;
  return uint64_t(Ticks) + cFileTimeEpochSeconds * 10'000'000ULL;
}

TqxNtlmChallenge NtlmRandomChallenge() {
  TqxNtlmChallenge Result{};
  if (RAND_bytes(Result.data(), int(Result.size())) != 1) RaiseCryptError("RAND_bytes");
  return Result;
}

TBytes NtlmBuildTargetInfo(const TqxNtlmChallengeParams& AParams) {
  TBytes Result;
  const std::pair<uint16_t, const std::string*> Names[] = {{ntlm::cAvNbDomainName, &AParams.NbDomainName},
                                                           {ntlm::cAvNbComputerName, &AParams.NbComputerName},
                                                           {ntlm::cAvDnsDomainName, &AParams.DnsDomainName},
                                                           {ntlm::cAvDnsComputerName, &AParams.DnsComputerName}};
  for (const auto& [Id, Name] : Names)
    if (!Name->empty()) PutAvPair(Result, Id, Utf16(*Name));
  TBytes Stamp;
  Put64(Stamp, AParams.Timestamp);
  PutAvPair(Result, ntlm::cAvTimestamp, Stamp);
  PutAvPair(Result, ntlm::cAvEol, {});
  return Result;
}

TBytes NtlmBuildChallenge(const TqxNtlmChallengeParams& AParams) {
  const uint32_t Flags = NtlmChallengeFlags(AParams.ClientFlags, AParams.TargetIsDomain);
  TBytes TargetName;
  if (Flags & ntlm::cNegotiateUnicode) {
    TargetName = Utf16(AParams.TargetName);
  } else {
    // OEM: ASCII passes, anything else becomes '?'.
    for (const char C : AParams.TargetName)
      if ((uint8_t(C) & 0xC0) != 0x80) TargetName.push_back(uint8_t(C) < 0x80 ? uint8_t(C) : uint8_t('?'));
  }
  const TBytes TargetInfo = NtlmBuildTargetInfo(AParams);
  if (TargetName.size() > std::numeric_limits<uint16_t>::max() || TargetInfo.size() > std::numeric_limits<uint16_t>::max())
    RaiseCryptError("NTLM: challenge too long", 0);

  TBytes Result(cSignature, cSignature + sizeof(cSignature));
  Put32(Result, cChallengeType);
  const size_t TargetNameAt = ntlm::cChallengeHeaderSize;
  const size_t TargetInfoAt = TargetNameAt + TargetName.size();
  Put16(Result, uint16_t(TargetName.size()));
  Put16(Result, uint16_t(TargetName.size()));
  Put32(Result, uint32_t(TargetNameAt));
  Put32(Result, Flags);
  Result.insert(Result.end(), AParams.ServerChallenge.begin(), AParams.ServerChallenge.end());
  Put64(Result, 0);  // reserved
  Put16(Result, uint16_t(TargetInfo.size()));
  Put16(Result, uint16_t(TargetInfo.size()));
  Put32(Result, uint32_t(TargetInfoAt));
  Result.push_back(AParams.Version.Major);
  Result.push_back(AParams.Version.Minor);
  Put16(Result, AParams.Version.Build);
  Result.insert(Result.end(), 3, 0);
  Result.push_back(AParams.Version.Revision);
  Result.insert(Result.end(), TargetName.begin(), TargetName.end());
  Result.insert(Result.end(), TargetInfo.begin(), TargetInfo.end());
  return Result;
}

TqxNtlmParseError NtlmParseAuthenticate(const uint8_t* AData, size_t ASize, TqxNtlmAuthenticate& AMessage) {
  AMessage = {};
  TqxNtlmParseError Error = CheckHeader(AData, ASize, ntlm::cAuthenticateMinSize, cAuthenticateType);
  if (Error != TqxNtlmParseError::None) return Error;
  // Lm, Nt, Domain, User, Workstation, EncryptedRandomSessionKey.
  TqxField Fields[6];
  for (size_t I = 0; I < 6; ++I) {
    Error = ReadField(AData, ASize, 12 + 8 * I, ntlm::cAuthenticateMinSize, Fields[I]);
    if (Error != TqxNtlmParseError::None) return Error;
  }
  const uint32_t Flags = Get32(AData + 60);
  const bool Unicode = (Flags & ntlm::cNegotiateUnicode) != 0;
  AMessage.Flags = Flags;
  std::string Names[3];
  for (size_t I = 0; I < 3; ++I)
    if (!ReadName(Fields[2 + I], Unicode, Names[I])) return TqxNtlmParseError::BadString;
  AMessage.Domain = std::move(Names[0]);
  AMessage.User = std::move(Names[1]);
  AMessage.Workstation = std::move(Names[2]);
  AMessage.LmResponse.assign(Fields[0].Data, Fields[0].Data + Fields[0].Size);
  AMessage.NtResponse.assign(Fields[1].Data, Fields[1].Data + Fields[1].Size);
  AMessage.EncryptedRandomSessionKey.assign(Fields[5].Data, Fields[5].Data + Fields[5].Size);

  // Version and MIC are part of the fixed header only when the payload
  // leaves room for them.
  const size_t Payload = PayloadStart(Fields, 6, ASize);
  if ((Flags & ntlm::cNegotiateVersion) && Payload >= ntlm::cAuthenticateVersionEnd)
    AMessage.Version = ReadVersion(AData + ntlm::cAuthenticateMinSize);
  if (Payload >= ntlm::cAuthenticateMicEnd) {
    std::array<uint8_t, 16> Mic{};
    std::memcpy(Mic.data(), AData + ntlm::cAuthenticateVersionEnd, Mic.size());
    AMessage.Mic = Mic;
  }

  // The AV pairs of an NTLMv2 response: after NTProofStr and the blob's
  // 28-byte header.
  const TBytes& Nt = AMessage.NtResponse;
  if (Nt.size() >= cNtlmV2MinResponse && Nt[16] == 1 && Nt[17] == 1) {
    if (!NtlmParseAvPairs(Nt.data() + 44, Nt.size() - 44, AMessage.ResponseAvPairs)) return TqxNtlmParseError::BadAvPairs;
    for (const TqxNtlmAvPair& Pair : AMessage.ResponseAvPairs)
      if (Pair.Id == ntlm::cAvFlags && Pair.Value.size() == 4 && (Get32(Pair.Value.data()) & ntlm::cAvFlagMicPresent))
        AMessage.MicPresentFlag = true;
  }
  return TqxNtlmParseError::None;
}

}  // namespace qx
