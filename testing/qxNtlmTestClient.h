#pragma once

// The initiating side of NTLMv2, as a client sends it, for tests of the
// acceptor: NEGOTIATE, then AUTHENTICATE for the CHALLENGE that came back,
// with a MIC over all three messages and a key exchange. Knobs make it
// send what a broken or hostile client would. Header only: the security
// suite uses it without linking the rest of the library.

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "common/qxUtils.h"
#include "security/qxNtlmCrypto.h"
#include "security/qxNtlmMessages.h"

namespace qx::test {

class TNtlmTestClient {
public:
  TNtlmTestClient(std::string AUser, std::string APassword, std::string ADomain = {})
      : User(std::move(AUser)), Password(std::move(APassword)), Domain(std::move(ADomain)) {}

  std::string User;
  std::string Password;
  std::string Domain;
  std::string Workstation = "WS";
  uint32_t Flags = ntlm::cNegotiateUnicode | ntlm::cRequestTarget | ntlm::cNegotiateNtlm | ntlm::cNegotiateAlwaysSign |
                   ntlm::cExtendedSessionSecurity | ntlm::cNegotiateVersion | ntlm::cNegotiateTargetInfo |
                   ntlm::cNegotiate128 | ntlm::cNegotiateKeyExchange | ntlm::cNegotiate56;
  bool SendMic = true;
  // A 24-byte NT response in place of NTLMv2's, as NTLMv1 clients send.
  bool SendV1 = false;
  // The encrypted session key as sent; size 16 unless a test changes it.
  size_t SessionKeySize = 16;
  TBytes ClientChallenge = TBytes(8, 0xaa);
  TBytes RandomSessionKey = TBytes(16, 0x55);

  TBytes Negotiate() {
    FNegotiate = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0, 1, 0, 0, 0};
    Put32(FNegotiate, Flags);
    FNegotiate.resize(40, 0);  // empty domain and workstation, version
    FNegotiate[32] = 10;
    FNegotiate[34] = 0x61;
    FNegotiate[35] = 0x4a;
    FNegotiate[39] = 15;
    return FNegotiate;
  }

  TBytes Authenticate(const TBytes& AChallenge) {
    if (AChallenge.size() < 48) return {};
    TqxNtlmChallenge ServerChallenge{};
    std::memcpy(ServerChallenge.data(), AChallenge.data() + 24, 8);
    const uint32_t ChallengeFlags = Get32(AChallenge, 20);
    const size_t InfoSize = Get16(AChallenge, 40);
    const size_t InfoAt = Get32(AChallenge, 44);
    std::vector<TqxNtlmAvPair> Pairs;
    if (InfoAt + InfoSize <= AChallenge.size()) NtlmParseAvPairs(AChallenge.data() + InfoAt, InfoSize, Pairs);
    TBytes Timestamp(8, 0);
    for (const TqxNtlmAvPair& Pair : Pairs)
      if (Pair.Id == ntlm::cAvTimestamp && Pair.Value.size() == 8) Timestamp = Pair.Value;

    TBytes AvPairs;
    for (const TqxNtlmAvPair& Pair : Pairs) PutPair(AvPairs, Pair.Id, Pair.Value);
    if (SendMic) PutPair(AvPairs, ntlm::cAvFlags, {2, 0, 0, 0});
    PutPair(AvPairs, ntlm::cAvEol, {});

    TBytes Blob = {1, 1, 0, 0, 0, 0, 0, 0};
    Append(Blob, Timestamp);
    Append(Blob, ClientChallenge);
    Blob.insert(Blob.end(), 4, 0);
    Append(Blob, AvPairs);
    Blob.insert(Blob.end(), 4, 0);

    const TqxNtlmHash Key = NtlmResponseKeyV2(NtlmNtHash(Password), User, Domain);
    const TqxNtlmHash Proof =
        NtlmHmacMd5(Key.data(), Key.size(), ServerChallenge.data(), ServerChallenge.size(), Blob.data(), Blob.size());
    const TqxNtlmHash SessionBaseKey = NtlmHmacMd5(Key.data(), Key.size(), Proof.data(), Proof.size());
    TBytes Nt(Proof.begin(), Proof.end());
    Append(Nt, Blob);
    if (SendV1) Nt.assign(24, 0x11);

    const uint32_t AuthFlags = ChallengeFlags;
    const bool KeyExchange = (AuthFlags & ntlm::cNegotiateKeyExchange) != 0;
    TqxNtlmHash Exported = SessionBaseKey;
    TBytes EncryptedKey;
    if (KeyExchange) {
      std::memcpy(Exported.data(), RandomSessionKey.data(), 16);
      EncryptedKey = NtlmRc4(SessionBaseKey, RandomSessionKey.data(), RandomSessionKey.size());
    }
    EncryptedKey.resize(KeyExchange ? SessionKeySize : 0, 0);

    TBytes Message = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0, 3, 0, 0, 0};
    Message.resize(ntlm::cAuthenticateMicEnd, 0);
    const TBytes Parts[] = {TBytes(24, 0), Nt, Utf16(Domain), Utf16(User), Utf16(Workstation), EncryptedKey};
    for (size_t I = 0; I < 6; ++I) {
      const size_t At = 12 + 8 * I;
      Set16(Message, At, uint16_t(Parts[I].size()));
      Set16(Message, At + 2, uint16_t(Parts[I].size()));
      Set32(Message, At + 4, uint32_t(Message.size()));
      Append(Message, Parts[I]);
    }
    Set32(Message, 60, AuthFlags);
    Message[64] = 10;
    Message[71] = 15;
    if (SendMic) {
      const TqxNtlmHash Mic = NtlmComputeMic(Exported, FNegotiate, AChallenge, Message);
      std::memcpy(Message.data() + 72, Mic.data(), Mic.size());
    }
    return Message;
  }

  static uint16_t Get16(const TBytes& AIn, size_t AAt) { return uint16_t(AIn.at(AAt) | (AIn.at(AAt + 1) << 8)); }
  static uint32_t Get32(const TBytes& AIn, size_t AAt) {
    return uint32_t(Get16(AIn, AAt)) | (uint32_t(Get16(AIn, AAt + 2)) << 16);
  }
  static void Set16(TBytes& AOut, size_t AAt, uint16_t AValue) {
    AOut.at(AAt) = uint8_t(AValue);
    AOut.at(AAt + 1) = uint8_t(AValue >> 8);
  }
  static void Set32(TBytes& AOut, size_t AAt, uint32_t AValue) {
    Set16(AOut, AAt, uint16_t(AValue));
    Set16(AOut, AAt + 2, uint16_t(AValue >> 16));
  }

private:
  static void Append(TBytes& AOut, const TBytes& AMore) { AOut.insert(AOut.end(), AMore.begin(), AMore.end()); }
  static void Put32(TBytes& AOut, uint32_t AValue) {
    for (int Shift = 0; Shift < 32; Shift += 8) AOut.push_back(uint8_t(AValue >> Shift));
  }
  static void PutPair(TBytes& AOut, uint16_t AId, const TBytes& AValue) {
    AOut.push_back(uint8_t(AId));
    AOut.push_back(uint8_t(AId >> 8));
    AOut.push_back(uint8_t(AValue.size()));
    AOut.push_back(uint8_t(AValue.size() >> 8));
    Append(AOut, AValue);
  }
  static TBytes Utf16(const std::string& AText) {
    TBytes Result;
    NtlmUtf8ToUtf16Le(AText, Result);
    return Result;
  }

  TBytes FNegotiate;
};

}  // namespace qx::test
