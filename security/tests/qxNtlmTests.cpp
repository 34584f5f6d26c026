// The NTLM acceptor's codec and NTLMv2 check: the MS-NLMP section 4.2.4
// worked example, hostile AUTHENTICATE and NEGOTIATE messages, the refusal
// of NTLMv1, and the CHALLENGE we send read back field by field.

#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "security/qxCryptUtils.h"
#include "security/qxNtlmCrypto.h"
#include "security/qxNtlmMessages.h"
#include "security/tests/qxCryptTestSupport.h"

namespace qx::test {
namespace {

template <size_t N>
std::string Hex(const std::array<uint8_t, N>& AValue) {
  return LowerHex(TBytes(AValue.begin(), AValue.end()));
}

// Writes in place, low byte first whatever the host's byte order, as NTLM messages require. The
// caller must have sized AOut to hold AAt + 1, since operator[] does not check.
void Put16(TBytes& AOut, size_t AAt, uint16_t AValue) {
  AOut[AAt] = uint8_t(AValue);
  AOut[AAt + 1] = uint8_t(AValue >> 8);
}
void Put32(TBytes& AOut, size_t AAt, uint32_t AValue) {
  for (size_t I = 0; I < 4; ++I) AOut[AAt + I] = uint8_t(AValue >> (8 * I));
}
// Reading goes through at(), so a message that came out too short throws and fails the test
// instead of being read past its end.
uint16_t Get16(const TBytes& AIn, size_t AAt) { return uint16_t(AIn.at(AAt) | (AIn.at(AAt + 1) << 8)); }
uint32_t Get32(const TBytes& AIn, size_t AAt) { return uint32_t(Get16(AIn, AAt)) | (uint32_t(Get16(AIn, AAt + 2)) << 16); }

// ---------------------------------------------------------------------------
// The worked example of MS-NLMP section 4.2.4.

const TqxNtlmChallenge cServerChallenge = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
const TBytes cClientChallenge(8, 0xaa);
// MsvAvNbDomainName "Domain", MsvAvNbComputerName "Server", MsvAvEOL.
const TBytes cExampleAvPairs = FromHex(
    "02000c0044006f006d00610069006e00"
    "01000c0053006500720076006500720000000000");

// The blob that follows NTProofStr: RespType, HiRespType, reserved, time 0,
// the client challenge, reserved, the AV pairs, four zero bytes.
TBytes ExampleTemp() {
  // The parts are 8 + 8 + 8 + 4 + 36 + 4 = 68 bytes, with the AV pairs starting at 28. In a
  // response the 16 bytes of NTProofStr come first, so there RespType is at 16, HiRespType at 17
  // and the AV pairs at 44, for 84 bytes in all. Tests below patch responses at these offsets.
  TBytes Temp = {1, 1, 0, 0, 0, 0, 0, 0};
  Temp.insert(Temp.end(), 8, 0);
  Append(Temp, cClientChallenge);
  Temp.insert(Temp.end(), 4, 0);
  Append(Temp, cExampleAvPairs);
  Temp.insert(Temp.end(), 4, 0);
  return Temp;
}

// The same formulas again, step by step with OpenSSL alone and a library
// context of the test's own, so that the code under test is checked
// against something it does not share.
class IndependentNtlm {
public:
  // MD4 and RC4 live in the legacy provider, MD5 and HMAC in the default one. Both are loaded by
  // name, because OpenSSL's automatic loading of the default provider stops once another provider
  // has been loaded into a context. A failed load leaves a null pointer for Ready to report.
  IndependentNtlm() {
    FContext = OSSL_LIB_CTX_new();
    FDefault = OSSL_PROVIDER_load(FContext, "default");
    FLegacy = OSSL_PROVIDER_load(FContext, "legacy");
  }
  // The providers belong to the context, so they are unloaded before it is freed.
  ~IndependentNtlm() {
    if (FLegacy) OSSL_PROVIDER_unload(FLegacy);
    if (FDefault) OSSL_PROVIDER_unload(FDefault);
    OSSL_LIB_CTX_free(FContext);
  }
  // Tests assert this first, so that a machine without the legacy provider is reported as such and
  // not as a wrong hash.
  bool Ready() const { return FContext && FDefault && FLegacy; }

  // Any failure gives an empty result, which cannot equal a 16-byte hash, so the comparison in the
  // calling test fails. The fetch names FContext, since the default context need not offer MD4.
  TBytes Md4(const TBytes& AData) {
    EVP_MD* Md = EVP_MD_fetch(FContext, "MD4", nullptr);
    TBytes Result(16);
    unsigned Length = 0;
    const int Ok = Md ? EVP_Digest(AData.data(), AData.size(), Result.data(), &Length, Md, nullptr) : 0;
    EVP_MD_free(Md);
    return Ok == 1 && Length == 16 ? Result : TBytes{};
  }
  TBytes HmacMd5(const TBytes& AKey, const TBytes& AData) {
    // A writable array, because the OSSL_PARAM constructor takes a non-const char pointer. The
    // size 0 passed with it tells OpenSSL to measure the string itself.
    char Digest[] = "MD5";
    const OSSL_PARAM Params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, Digest, 0),
                                 OSSL_PARAM_construct_end()};
    EVP_MAC* Mac = EVP_MAC_fetch(FContext, "HMAC", nullptr);
    EVP_MAC_CTX* Ctx = Mac ? EVP_MAC_CTX_new(Mac) : nullptr;
    TBytes Result(16);
    size_t Length = 0;
    // The chain stops at the first step that fails, so no step runs on a context that was not set
    // up. The length test at the end makes sure a full MD5-sized code was written.
    const bool Ok = Ctx && EVP_MAC_init(Ctx, AKey.data(), AKey.size(), Params) == 1 &&
                    EVP_MAC_update(Ctx, AData.data(), AData.size()) == 1 &&
                    EVP_MAC_final(Ctx, Result.data(), &Length, Result.size()) == 1 && Length == 16;
    EVP_MAC_CTX_free(Ctx);
    EVP_MAC_free(Mac);
    return Ok ? Result : TBytes{};
  }

  TBytes Rc4(const TBytes& AKey, const TBytes& AData) {
    EVP_CIPHER* Cipher = EVP_CIPHER_fetch(FContext, "RC4", nullptr);
    EVP_CIPHER_CTX* Ctx = Cipher ? EVP_CIPHER_CTX_new() : nullptr;
    TBytes Result(AData.size());
    int Length = 0;
    // OpenSSL gets the key as a bare pointer and reads RC4's default 16 bytes from it, hence the
    // size test before the call. RC4 is a stream cipher: the output is as long as the input, and
    // no final block has to be fetched.
    const bool Ok = Ctx && AKey.size() == 16 && EVP_EncryptInit_ex2(Ctx, Cipher, AKey.data(), nullptr, nullptr) == 1 &&
                    EVP_EncryptUpdate(Ctx, Result.data(), &Length, AData.data(), int(AData.size())) == 1 &&
                    size_t(Length) == AData.size();
    EVP_CIPHER_CTX_free(Ctx);
    EVP_CIPHER_free(Cipher);
    return Ok ? Result : TBytes{};
  }

private:
  OSSL_LIB_CTX* FContext = nullptr;
  OSSL_PROVIDER* FDefault = nullptr;
  OSSL_PROVIDER* FLegacy = nullptr;
};

TEST(Ntlm, WorkedExample_DocumentValues) {
  const TqxNtlmHash NtHash = NtlmNtHash("Password");
  EXPECT_EQ(Hex(NtHash), "a46ecfd7d3e5be03630ec990b6f5164d");
  const TqxNtlmHash Key = NtlmResponseKeyV2(NtHash, "User", "Domain");
  EXPECT_EQ(Hex(Key), "0c868a403bfd7a93a3001ef22ef02e3f");

  // Sixteen bytes are kept free at the front for the proof, which is copied over them once it is
  // known.
  TBytes Response(16);
  Append(Response, ExampleTemp());
  // NTProofStr goes in front of the blob; first compute it.
  TBytes Input(cServerChallenge.begin(), cServerChallenge.end());
  // The proof is an HMAC-MD5 over the 8 bytes of the server challenge and the 68 of the blob,
  // keyed with the response key. The challenge comes first; in the other order the document's
  // value would not come out.
  Append(Input, ExampleTemp());
  const TqxNtlmHash Proof = NtlmHmacMd5(Key.data(), Key.size(), Input.data(), Input.size());
  EXPECT_EQ(Hex(Proof), "68cd0ab851e51c96aabc927bebef6a1c");
  std::memcpy(Response.data(), Proof.data(), Proof.size());

  const TqxNtlmV2Result Result = NtlmVerifyV2(NtHash, "User", "Domain", cServerChallenge, Response.data(), Response.size());
  // ASSERT, because the session base key is worth comparing only after an accepted response.
  ASSERT_EQ(Result.Verdict, TqxNtlmVerdict::Accepted);
  EXPECT_EQ(Hex(Result.SessionBaseKey), "8de40ccadbc14a82f15cb0ad0de95ca3");
}

TEST(Ntlm, WorkedExample_IndependentDerivation) {
  IndependentNtlm Ref;
  ASSERT_TRUE(Ref.Ready()) << "the legacy provider is needed for MD4";
  // The NT hash is MD4 over the password in UTF-16LE, without a terminator and without any change
  // of case.
  const TBytes NtHash = Ref.Md4(Utf16Of("Password"));
  // The user name is upper-cased and the domain is joined to it as it stands, hence "USERDomain"
  // here, while the code under test is given "User" and "Domain" and has to do the folding itself.
  const TBytes Key = Ref.HmacMd5(NtHash, Utf16Of("USERDomain"));
  TBytes Input(cServerChallenge.begin(), cServerChallenge.end());
  Append(Input, ExampleTemp());
  const TBytes Proof = Ref.HmacMd5(Key, Input);
  // The session base key is a second HMAC under the same response key, this time over the proof
  // alone.
  const TBytes SessionBaseKey = Ref.HmacMd5(Key, Proof);
  // An empty proof would mean that the reference itself had failed, and the comparisons below
  // would then say nothing about the code under test.
  ASSERT_EQ(Proof.size(), 16u);

  const TqxNtlmHash OurHash = NtlmNtHash("Password");
  EXPECT_EQ(Hex(OurHash), LowerHex(NtHash));
  EXPECT_EQ(Hex(NtlmResponseKeyV2(OurHash, "User", "Domain")), LowerHex(Key));
  TBytes Response = Proof;
  Append(Response, ExampleTemp());
  const TqxNtlmV2Result Result = NtlmVerifyV2(OurHash, "User", "Domain", cServerChallenge, Response.data(), Response.size());
  ASSERT_EQ(Result.Verdict, TqxNtlmVerdict::Accepted);
  EXPECT_EQ(Hex(Result.SessionBaseKey), LowerHex(SessionBaseKey));
}

TEST(Ntlm, WorkedExample_KeyExchange) {
  // The example's random session key is sixteen 0x55 bytes, sent RC4-encrypted
  // under the key exchange key (the session base key for NTLMv2).
  IndependentNtlm Ref;
  ASSERT_TRUE(Ref.Ready());
  const TBytes SessionBaseKey = FromHex("8de40ccadbc14a82f15cb0ad0de95ca3");
  const TBytes Encrypted = FromHex("c5dad2544fc9799094ce1ce90bc9d03e");
  // First the reference has to agree with the document's bytes; only then is the same input given
  // to NtlmRc4.
  EXPECT_EQ(Ref.Rc4(SessionBaseKey, TBytes(16, 0x55)), Encrypted);

  TqxNtlmHash BaseKey{};
  std::memcpy(BaseKey.data(), SessionBaseKey.data(), 16);
  EXPECT_EQ(LowerHex(NtlmRc4(BaseKey, TBytes(16, 0x55).data(), 16)), LowerHex(Encrypted));

  // With key exchange the encrypted field must be exactly 16 bytes, and 15 or 17 are refused.
  // Without it the base key is the result and the field is not looked at, even when it is filled.
  // The 32 characters '5' are the hex form of sixteen 0x55 bytes.
  const struct {
    const char* Name;
    bool KeyExchange;
    TBytes EncryptedKey;
    bool Ok;
    std::string Expected;
  } Cases[] = {
      {"key exchange", true, Encrypted, true, std::string(32, '5')},
      {"no key exchange: base key", false, TBytes{}, true, LowerHex(SessionBaseKey)},
      {"no key exchange ignores the field", false, Encrypted, true, LowerHex(SessionBaseKey)},
      {"key exchange, no key", true, TBytes{}, false, std::string(32, '0')},
      {"key exchange, 15 bytes", true, TBytes(Encrypted.begin(), Encrypted.end() - 1), false, std::string(32, '0')},
      {"key exchange, 17 bytes", true, [&] { TBytes K = Encrypted; K.push_back(0); return K; }(), false,
       std::string(32, '0')},
  };
  for (const auto& Case : Cases) {
    TqxNtlmHash Exported{};
    EXPECT_EQ(NtlmExportedSessionKey(BaseKey, Case.KeyExchange, Case.EncryptedKey, Exported), Case.Ok) << Case.Name;
    // The output is checked after refusals too: it must hold zeros there, not a key decrypted in
    // part from a field of the wrong length.
    EXPECT_EQ(Hex(Exported), Case.Expected) << Case.Name;
  }
}

TEST(Ntlm, PrivateContextLeavesTheDefaultAlone) {
  // Whatever the process's own configuration made available stays as it
  // was: MD4 and the legacy provider in the default context.
  auto HasMd4 = [] {
    // A null first argument means the default library context, the one the rest of the process
    // uses.
    EVP_MD* Md = EVP_MD_fetch(nullptr, "MD4", nullptr);
    EVP_MD_free(Md);
    return Md != nullptr;
  };
  // The state is recorded first and compared later, not tested against a fixed answer, because a
  // system's OpenSSL configuration may have enabled the legacy provider for all programs.
  const bool HadMd4 = HasMd4();
  const int HadLegacy = OSSL_PROVIDER_available(nullptr, "legacy");
  // Hashing a password needs MD4, so this call makes the code reach for the legacy algorithms
  // between the two looks at the default context.
  EXPECT_EQ(Hex(NtlmNtHash("Password")), "a46ecfd7d3e5be03630ec990b6f5164d");
  EXPECT_EQ(HasMd4(), HadMd4);
  EXPECT_EQ(OSSL_PROVIDER_available(nullptr, "legacy"), HadLegacy);
}

TEST(Ntlm, Md4Vectors) {
  // RFC 1320 appendix A.5.
  const struct {
    const char* Data;
    const char* Expected;
  } Cases[] = {{"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
               {"a", "bde52cb31de33e46245e05fbdbd6fb24"},
               {"abc", "a448017aaf21d8525fc10ae87aa6729d"},
               {"message digest", "d9130a8164549fe818874806e1c7014b"}};
  for (const auto& Case : Cases) {
    // For the first case the buffer is empty and data() may be null, so NtlmMd4 has to cope with a
    // length of 0.
    const TBytes Data = Bytes(Case.Data);
    EXPECT_EQ(Hex(NtlmMd4(Data.data(), Data.size())), Case.Expected) << Case.Data;
  }
}

// ---------------------------------------------------------------------------
// Verdicts on NT responses other than the good one.

TBytes GoodResponse() {
  // Built with the functions under test, so a fault shared by making and checking a response would
  // not show here. The worked example tests cover that, since they compare the same steps with
  // published values and with the independent reference.
  const TqxNtlmHash Key = NtlmResponseKeyV2(NtlmNtHash("Password"), "User", "Domain");
  TBytes Input(cServerChallenge.begin(), cServerChallenge.end());
  Append(Input, ExampleTemp());
  const TqxNtlmHash Proof = NtlmHmacMd5(Key.data(), Key.size(), Input.data(), Input.size());
  TBytes Response(Proof.begin(), Proof.end());
  Append(Response, ExampleTemp());
  return Response;
}

TEST(Ntlm, VerifyV2_Verdicts) {
  const TBytes Good = GoodResponse();
  TBytes BadType = Good;
  // Byte 16 is the first one after the proof, RespType, and byte 17 is HiRespType. Both must be 1.
  BadType[16] = 2;
  TBytes BadHiType = Good;
  BadHiType[17] = 0;
  TBytes ChangedBlob = Good;
  ChangedBlob[30] ^= 1;  // inside the client challenge
  // A response of 24 bytes is taken as NTLMv1 whatever it holds, and an empty one as LM only.
  // Other lengths below the minimum are malformed; 25 bytes shows that the NTLMv1 rule is an exact
  // match and not a range. The user name is folded before it is hashed, but the domain is not, so
  // "DOMAIN" gives another key and a wrong proof.
  const struct {
    const char* Name;
    std::string Password;
    std::string User;
    std::string Domain;
    TBytes Response;
    TqxNtlmVerdict Expected;
  } Cases[] = {
      {"good", "Password", "User", "Domain", Good, TqxNtlmVerdict::Accepted},
      {"user in any case", "Password", "uSeR", "Domain", Good, TqxNtlmVerdict::Accepted},
      {"domain case matters", "Password", "User", "DOMAIN", Good, TqxNtlmVerdict::WrongProof},
      {"wrong password", "password", "User", "Domain", Good, TqxNtlmVerdict::WrongProof},
      {"wrong user", "Password", "Usr", "Domain", Good, TqxNtlmVerdict::WrongProof},
      {"changed blob", "Password", "User", "Domain", ChangedBlob, TqxNtlmVerdict::WrongProof},
      {"NTLMv1 (24 bytes)", "Password", "User", "Domain", TBytes(24, 0x11), TqxNtlmVerdict::RefusedV1},
      {"no NT response", "Password", "User", "Domain", TBytes{}, TqxNtlmVerdict::RefusedLmOnly},
      {"16 bytes", "Password", "User", "Domain", TBytes(Good.begin(), Good.begin() + 16), TqxNtlmVerdict::Malformed},
      {"25 bytes", "Password", "User", "Domain", TBytes(Good.begin(), Good.begin() + 25), TqxNtlmVerdict::Malformed},
      {"one short of minimum", "Password", "User", "Domain",
       TBytes(Good.begin(), Good.begin() + cNtlmV2MinResponse - 1), TqxNtlmVerdict::Malformed},
      {"RespType 2", "Password", "User", "Domain", BadType, TqxNtlmVerdict::Malformed},
      {"HiRespType 0", "Password", "User", "Domain", BadHiType, TqxNtlmVerdict::Malformed},
  };
  for (const auto& Case : Cases) {
    // The hash is made anew from each case's password, so "password" differs from the right one
    // only by the case of a letter and must still fail.
    const TqxNtlmV2Result Result = NtlmVerifyV2(NtlmNtHash(Case.Password), Case.User, Case.Domain, cServerChallenge,
                                                Case.Response.data(), Case.Response.size());
    EXPECT_EQ(Result.Verdict, Case.Expected) << Case.Name;
    // A caller that forgets to look at the verdict must not find a usable key in the result, so
    // each refusal has to leave it zero.
    if (Result.Verdict != TqxNtlmVerdict::Accepted) {
      EXPECT_EQ(Hex(Result.SessionBaseKey), std::string(32, '0')) << Case.Name;
    }
  }
}

TEST(Ntlm, VerifyV2_EveryProofByteMatters) {
  const TBytes Good = GoodResponse();
  const TqxNtlmHash NtHash = NtlmNtHash("Password");
  // One bit is flipped in each of the 16 proof bytes in turn. A comparison that stopped early or
  // skipped a byte would accept one of these responses.
  for (size_t I = 0; I < 16; ++I) {
    TBytes Response = Good;
    Response[I] ^= 0x80;
    EXPECT_EQ(NtlmVerifyV2(NtHash, "User", "Domain", cServerChallenge, Response.data(), Response.size()).Verdict,
              TqxNtlmVerdict::WrongProof)
        << "byte " << I;
  }
  // The response is untouched here and the server challenge differs in one bit. Because the proof
  // covers the challenge, a response recorded in one logon does not fit another.
  TqxNtlmChallenge Other = cServerChallenge;
  Other[7] ^= 1;
  EXPECT_EQ(NtlmVerifyV2(NtHash, "User", "Domain", Other, Good.data(), Good.size()).Verdict, TqxNtlmVerdict::WrongProof);
}

TEST(Ntlm, EqualConstTime) {
  const uint8_t A[4] = {1, 2, 3, 4};
  const uint8_t B[4] = {1, 2, 3, 5};
  EXPECT_TRUE(NtlmEqualConstTime(A, A, 4));
  EXPECT_FALSE(NtlmEqualConstTime(A, B, 4));
  // The arrays differ only in their fourth byte, so over three bytes they are equal. This shows
  // that the length given is respected and that nothing after it is compared.
  EXPECT_TRUE(NtlmEqualConstTime(A, B, 3));
}

// ---------------------------------------------------------------------------
// Text conversions.

TEST(Ntlm, Utf8ToUtf16) {
  // The astral case is U+1F600. Less 0x10000 that is 0xF600, whose upper ten bits 0x3D give D83D
  // and whose lower ten bits 0x200 give DE00, stored as 3d d8 00 de. Among the bad ones, C0 AF is
  // a two-byte form of '/', ED A0 80 would be the surrogate D800, and F4 90 80 80 would be
  // U+110000, one past the last code point.
  const struct {
    const char* Name;
    std::string Text;
    bool Ok;
    const char* Hex;
  } Cases[] = {
      {"ascii", "Ab", true, "41006200"},
      {"latin-1", "\xc3\xa9", true, "e900"},
      {"bmp", "\xe2\x82\xac", true, "ac20"},
      {"astral", "\xf0\x9f\x98\x80", true, "3dd800de"},
      {"lone continuation", "\x80", false, ""},
      {"truncated", "\xe2\x82", false, ""},
      {"overlong", "\xc0\xaf", false, ""},
      {"surrogate", "\xed\xa0\x80", false, ""},
      {"past U+10FFFF", "\xf4\x90\x80\x80", false, ""},
      {"bad lead", "\xff", false, ""},
  };
  for (const auto& Case : Cases) {
    TBytes Out;
    EXPECT_EQ(NtlmUtf8ToUtf16Le(Case.Text, Out), Case.Ok) << Case.Name;
    // After a refusal the content of Out is not checked, so callers should go by the return value.
    if (Case.Ok) {
      EXPECT_EQ(LowerHex(Out), Case.Hex) << Case.Name;
    }
  }
}

TEST(Ntlm, Utf16ToUtf8) {
  // The reverse direction has its own ways to fail: half a code unit at the end, a high surrogate
  // followed by nothing or by something other than a low one, and a low surrogate that comes
  // first.
  const struct {
    const char* Name;
    const char* Hex;
    bool Ok;
    std::string Text;
  } Cases[] = {
      {"ascii", "41006200", true, "Ab"},
      {"astral", "3dd800de", true, "\xf0\x9f\x98\x80"},
      {"odd length", "410062", false, ""},
      {"lone high", "3dd8", false, ""},
      {"high then ascii", "3dd84100", false, ""},
      {"lone low", "00de", false, ""},
  };
  for (const auto& Case : Cases) {
    const TBytes In = FromHex(Case.Hex);
    std::string Out;
    EXPECT_EQ(NtlmUtf16LeToUtf8(In.data(), In.size(), Out), Case.Ok) << Case.Name;
    if (Case.Ok) {
      EXPECT_EQ(Out, Case.Text) << Case.Name;
    }
  }
}

TEST(Ntlm, UpperCase) {
  EXPECT_EQ(NtlmUpperCase("user"), "USER");
  EXPECT_EQ(NtlmUpperCase("j\xc3\xa9r\xc3\xb4me"), "J\xc3\x89R\xc3\x94ME");
  // It sits at F7 among the lower-case Latin-1 letters. A fold that subtracts 0x20 from the whole
  // range would turn it into D7, the multiplication sign.
  EXPECT_EQ(NtlmUpperCase("\xc3\xb7"), "\xc3\xb7");  // the division sign has no case
}

// ---------------------------------------------------------------------------
// AUTHENTICATE.

// An AUTHENTICATE message laid out as clients do: the 88-byte fixed part
// (with version and MIC), then LM, NT, domain, user, workstation, key.
struct AuthenticateBuilder {
  // The defaults make a message that parses and verifies. A test replaces just the part it is
  // about, and Build works out the lengths and offsets again.
  TBytes Lm = TBytes(24, 0);
  TBytes Nt = GoodResponse();
  TBytes Domain = Utf16Of("Domain");
  TBytes User = Utf16Of("User");
  TBytes Workstation = Utf16Of("COMPUTER");
  TBytes Key = TBytes(16, 0x55);
  // The Unicode flag has to agree with the names above, which are UTF-16. A test that clears it
  // must also replace the names it wants to read back.
  uint32_t Flags = ntlm::cNegotiateUnicode | ntlm::cNegotiateNtlm | ntlm::cNegotiateVersion |
                   ntlm::cExtendedSessionSecurity | ntlm::cNegotiateKeyExchange;

  TBytes Build() const {
    TBytes Message = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0, 3, 0, 0, 0};
    // The fixed part gets its full size first, so that Message.size() is the offset of the first
    // payload part in the loop below.
    Message.resize(ntlm::cAuthenticateMicEnd, 0);
    const TBytes* Parts[] = {&Lm, &Nt, &Domain, &User, &Workstation, &Key};
    for (size_t I = 0; I < 6; ++I) {
      // Each descriptor takes 8 bytes: length, maximum length, offset. The order of Parts is thus
      // the order of the descriptors, with NT at 20 and the user at 36. The offset is taken before
      // the part is appended. With the defaults LM goes to 88, NT to 112, domain to 196, user to
      // 208, workstation to 216 and key to 232, and the message ends at 248.
      const size_t At = 12 + 8 * I;
      Put16(Message, At, uint16_t(Parts[I]->size()));
      Put16(Message, At + 2, uint16_t(Parts[I]->size()));
      Put32(Message, At + 4, uint32_t(Message.size()));
      Append(Message, *Parts[I]);
    }
    Put32(Message, 60, Flags);
    // The version takes bytes 64 to 71: major, minor, a 16-bit build, three zero bytes and the
    // revision. It is written whatever Flags says, so that a test can show the parser going by the
    // flag.
    Message[64] = 10;
    Message[65] = 0;
    Put16(Message, 66, 19041);
    Message[71] = 15;
    // A rising pattern from C0 to CF in place of a real MIC, so that a field read from a shifted
    // position is noticed.
    for (size_t I = 0; I < 16; ++I) Message[72 + I] = uint8_t(0xC0 + I);
    return Message;
  }
};

TBytes NegotiateWithoutNames() {
  TBytes Message = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0, 1, 0, 0, 0};
  // The bytes after the flags stay zero, which gives both name descriptors a length of 0 and an
  // offset of 0.
  Message.resize(32, 0);
  Put32(Message, 12, ntlm::cNegotiateUnicode | ntlm::cNegotiateNtlm | ntlm::cNegotiateKeyExchange);
  return Message;
}

TqxNtlmChallengeParams ExampleParamsForMic() {
  TqxNtlmChallengeParams Params;
  Params.ClientFlags = ntlm::cNegotiateUnicode | ntlm::cNegotiateNtlm | ntlm::cNegotiateKeyExchange;
  Params.TargetName = "Server";
  Params.NbComputerName = "Server";
  Params.NbDomainName = "Domain";
  Params.ServerChallenge = cServerChallenge;
  return Params;
}

constexpr size_t cNtFieldAt = 20;
constexpr size_t cUserFieldAt = 36;

TEST(Ntlm, Authenticate_ParsesAndVerifies) {
  const TBytes Message = AuthenticateBuilder{}.Build();
  TqxNtlmAuthenticate Auth;
  ASSERT_EQ(NtlmParseAuthenticate(Message.data(), Message.size(), Auth), TqxNtlmParseError::None);
  EXPECT_EQ(Auth.User, "User");
  EXPECT_EQ(Auth.Domain, "Domain");
  EXPECT_EQ(Auth.Workstation, "COMPUTER");
  EXPECT_EQ(Auth.LmResponse, TBytes(24, 0));
  EXPECT_EQ(Auth.NtResponse, GoodResponse());
  EXPECT_EQ(Auth.EncryptedRandomSessionKey, TBytes(16, 0x55));
  ASSERT_TRUE(Auth.Version.has_value());
  EXPECT_EQ(Auth.Version->Major, 10);
  EXPECT_EQ(Auth.Version->Build, 19041);
  ASSERT_TRUE(Auth.Mic.has_value());
  EXPECT_EQ((*Auth.Mic)[0], 0xC0);
  EXPECT_EQ((*Auth.Mic)[15], 0xCF);
  // The two pairs of the example; the closing MsvAvEOL ends the list and is not reported as a
  // pair.
  ASSERT_EQ(Auth.ResponseAvPairs.size(), 2u);
  EXPECT_EQ(Auth.ResponseAvPairs[0].Id, ntlm::cAvNbDomainName);
  EXPECT_EQ(Auth.ResponseAvPairs[1].Value, Utf16Of("Server"));
  // The message does have a MIC, but its AV pairs do not announce one. The two facts are reported
  // separately, one from the message layout and the other from the NT response.
  EXPECT_FALSE(Auth.MicPresentFlag);

  // The names and the response are taken from the parsed message and not from the builder, so this
  // joins parser and verifier: a name decoded wrongly would change the key and end in WrongProof.
  const TqxNtlmV2Result Result = NtlmVerifyV2(NtlmNtHash("Password"), Auth.User, Auth.Domain, cServerChallenge,
                                              Auth.NtResponse.data(), Auth.NtResponse.size());
  EXPECT_EQ(Result.Verdict, TqxNtlmVerdict::Accepted);
}

TEST(Ntlm, Authenticate_OemNamesAndShortHeader) {
  AuthenticateBuilder Builder;
  // Without the Unicode flag names are one byte per character, and the parser still has to hand
  // them out as UTF-8: the byte E9 comes back as C3 A9. The version flag is cleared too, although
  // the builder writes the version bytes.
  Builder.Flags = ntlm::cNegotiateOem | ntlm::cNegotiateNtlm;
  Builder.User = Bytes("User");
  Builder.Domain = Bytes("D\xe9");  // Latin-1 e-acute
  TBytes Message = Builder.Build();
  TqxNtlmAuthenticate Auth;
  ASSERT_EQ(NtlmParseAuthenticate(Message.data(), Message.size(), Auth), TqxNtlmParseError::None);
  EXPECT_EQ(Auth.User, "User");
  EXPECT_EQ(Auth.Domain, "D\xc3\xa9");
  EXPECT_FALSE(Auth.Version.has_value());  // flag not set

  // A client without version or MIC: payload right after the 64 bytes.
  TBytes Short(Message.begin(), Message.begin() + ntlm::cAuthenticateMinSize);
  Short.insert(Short.end(), Message.begin() + ntlm::cAuthenticateMicEnd, Message.end());
  // Each offset drops by the 24 bytes removed, so LM for example goes from 88 to 64. The payload
  // then begins before the place where a MIC would end, and the message must be read as having
  // none.
  for (size_t I = 0; I < 6; ++I) Put32(Short, 12 + 8 * I + 4, Get32(Short, 12 + 8 * I + 4) - 24);
  ASSERT_EQ(NtlmParseAuthenticate(Short.data(), Short.size(), Auth), TqxNtlmParseError::None);
  EXPECT_EQ(Auth.User, "User");
  EXPECT_FALSE(Auth.Mic.has_value());
  EXPECT_FALSE(Auth.Version.has_value());
}

TEST(Ntlm, Authenticate_MicFlagInResponse) {
  // MsvAvFlags with the MIC bit among the AV pairs of the NT response.
  TBytes Blob = {1, 1, 0, 0, 0, 0, 0, 0};
  Blob.insert(Blob.end(), 8, 0);
  Append(Blob, cClientChallenge);
  Blob.insert(Blob.end(), 4, 0);
  // One pair in little-endian order: id 6, length 4, value 2.
  Append(Blob, FromHex("0600040002000000"));
  Append(Blob, cExampleAvPairs);
  Blob.insert(Blob.end(), 4, 0);
  AuthenticateBuilder Builder;
  // The proof is left zero, because the parser only reads the structure; checking it is the job of
  // NtlmVerifyV2.
  Builder.Nt = TBytes(16, 0);
  Append(Builder.Nt, Blob);
  const TBytes Message = Builder.Build();
  TqxNtlmAuthenticate Auth;
  ASSERT_EQ(NtlmParseAuthenticate(Message.data(), Message.size(), Auth), TqxNtlmParseError::None);
  EXPECT_TRUE(Auth.MicPresentFlag);
  EXPECT_TRUE(Auth.Mic.has_value());
}

TEST(Ntlm, Mic_CoversAllThreeMessages) {
  IndependentNtlm Ref;
  ASSERT_TRUE(Ref.Ready());
  const TBytes Negotiate = NegotiateWithoutNames();
  const TBytes Challenge = NtlmBuildChallenge(ExampleParamsForMic());
  TBytes Authenticate = AuthenticateBuilder{}.Build();
  const TBytes Key(16, 0x55);
  TqxNtlmHash ExportedKey{};
  std::memcpy(ExportedKey.data(), Key.data(), 16);

  // The MIC as the client computes it: its own bytes zero while it is made.
  std::fill(Authenticate.begin() + 72, Authenticate.begin() + 88, 0);
  // The order is that of the conversation: NEGOTIATE, CHALLENGE, AUTHENTICATE, joined without
  // separators.
  TBytes All = Negotiate;
  Append(All, Challenge);
  Append(All, Authenticate);
  const TBytes Mic = Ref.HmacMd5(Key, All);
  std::copy(Mic.begin(), Mic.end(), Authenticate.begin() + 72);
  // The message passed here already holds its MIC. To arrive at the same value, NtlmComputeMic has
  // to treat those 16 bytes as zero itself.
  EXPECT_EQ(Hex(NtlmComputeMic(ExportedKey, Negotiate, Challenge, Authenticate)), LowerHex(Mic));

  // Takes its message by value, so each case gets a changed copy and the good one stays as it is.
  auto Flip = [](TBytes AMessage, size_t AAt) {
    AMessage.at(AAt) ^= 0x01;
    return AMessage;
  };
  TqxNtlmHash OtherKey = ExportedKey;
  OtherKey[0] ^= 1;
  // The flips fall on the flags of NEGOTIATE (12), the server challenge (24), the flags of
  // AUTHENTICATE (60) and both ends of the MIC (72 and 87). Changing any of the three messages
  // must be noticed, above all the flags, which no proof in the NT response covers. The last case
  // is 87 bytes long, one short of a whole MIC, and must be refused without reading byte 87.
  const struct {
    const char* Name;
    TqxNtlmHash Key;
    TBytes Negotiate, Challenge, Authenticate;
    bool Ok;
  } Cases[] = {
      {"good", ExportedKey, Negotiate, Challenge, Authenticate, true},
      {"other key", OtherKey, Negotiate, Challenge, Authenticate, false},
      {"NEGOTIATE changed", ExportedKey, Flip(Negotiate, 12), Challenge, Authenticate, false},
      {"CHALLENGE changed", ExportedKey, Negotiate, Flip(Challenge, 24), Authenticate, false},
      {"AUTHENTICATE changed", ExportedKey, Negotiate, Challenge, Flip(Authenticate, 60), false},
      {"MIC first byte", ExportedKey, Negotiate, Challenge, Flip(Authenticate, 72), false},
      {"MIC last byte", ExportedKey, Negotiate, Challenge, Flip(Authenticate, 87), false},
      {"too short for a MIC", ExportedKey, Negotiate, Challenge, TBytes(Authenticate.begin(), Authenticate.begin() + 87),
       false},
  };
  for (const auto& Case : Cases)
    EXPECT_EQ(NtlmVerifyMic(Case.Key, Case.Negotiate, Case.Challenge, Case.Authenticate), Case.Ok) << Case.Name;
}

TEST(Ntlm, Authenticate_HostileMessagesRejected) {
  const TBytes Good = AuthenticateBuilder{}.Build();
  // Rewrites one descriptor in a copy of the good message, with length and maximum length alike so
  // that only the range is in question.
  auto Field = [&Good](size_t AAt, uint16_t ALength, uint32_t AOffset) {
    TBytes Message = Good;
    Put16(Message, AAt, ALength);
    Put16(Message, AAt + 2, ALength);
    Put32(Message, AAt + 4, AOffset);
    return Message;
  };
  auto Edit = [&Good](size_t AAt, uint8_t AValue) {
    TBytes Message = Good;
    Message[AAt] = AValue;
    return Message;
  };
  const uint32_t End = uint32_t(Good.size());
  // For the default message End is 248 and the user name starts at 208.
  const uint32_t UserAt = Get32(Good, cUserFieldAt + 4);
  AuthenticateBuilder OddUser;
  // Five bytes: two whole UTF-16 units and half of a third.
  OddUser.User = FromHex("5500730065");
  AuthenticateBuilder LoneSurrogate;
  LoneSurrogate.User = FromHex("00d8");
  AuthenticateBuilder PairPastEnd;
  PairPastEnd.Nt = GoodResponse();
  // 44 is where the AV pairs begin, after 16 bytes of proof and 28 of blob; the pair's length
  // follows its 2-byte id.
  Put16(PairPastEnd.Nt, 44 + 2, 0x0100);  // the first AV pair claims 256 bytes
  // Longer than what follows it in the response, shorter than the whole:
  // a check against the wrong end would read past the response.
  AuthenticateBuilder PairJustPastEnd;
  PairJustPastEnd.Nt = GoodResponse();
  // After the first pair's 4-byte header the response has 84 - 44 - 4 = 36 bytes left, and the
  // pair claims 37. The message itself goes on with the domain, so the byte exists but belongs to
  // another field.
  Put16(PairJustPastEnd.Nt, 44 + 2, uint16_t(PairJustPastEnd.Nt.size() - 44 - 4 + 1));
  AuthenticateBuilder NoEol;
  const TBytes Response = GoodResponse();
  // The first pair is kept whole. The four 0x01 bytes then read as a pair with id 0x0101 and a
  // length of 257, of which nothing is there.
  NoEol.Nt = TBytes(Response.begin(), Response.begin() + 44 + 16);  // one pair, then garbage
  NoEol.Nt.insert(NoEol.Nt.end(), 4, 0x01);
  TBytes Huge = Good;
  // One byte above the limit, so the size has to be refused although the start of the message is
  // good.
  Huge.resize(ntlm::cMaxMessageSize + 1, 0);

  // Offsets and lengths have to be added in more than 32 bits. With offset 2^32 - 1 and length 1 a
  // 32-bit sum would be 0, which is below the end and would pass. Several cases miss by a single
  // byte: LM at 225 with 24 bytes ends at 249, one past 248. A field pointing into the header is
  // in range but still refused, as it would give header bytes out as a name.
  const struct {
    const char* Name;
    TBytes Message;
    TqxNtlmParseError Expected;
  } Cases[] = {
      {"empty", TBytes{}, TqxNtlmParseError::TooShort},
      {"signature only", TBytes(Good.begin(), Good.begin() + 8), TqxNtlmParseError::TooShort},
      {"header cut at 63", TBytes(Good.begin(), Good.begin() + 63), TqxNtlmParseError::TooShort},
      {"too long", Huge, TqxNtlmParseError::TooLong},
      {"bad signature", Edit(0, 'n'), TqxNtlmParseError::BadSignature},
      {"no NUL after NTLMSSP", Edit(7, 'X'), TqxNtlmParseError::BadSignature},
      {"type 1", Edit(8, 1), TqxNtlmParseError::WrongType},
      {"type 2", Edit(8, 2), TqxNtlmParseError::WrongType},
      {"type with high byte", Edit(11, 1), TqxNtlmParseError::WrongType},
      {"NT offset past end", Field(cNtFieldAt, 10, End + 1), TqxNtlmParseError::FieldOutOfRange},
      {"NT offset at end", Field(cNtFieldAt, 1, End), TqxNtlmParseError::FieldOutOfRange},
      {"NT one byte over", Field(cNtFieldAt, uint16_t(End - 88 + 1), 88), TqxNtlmParseError::FieldOutOfRange},
      {"offset + length wraps 32 bits", Field(cNtFieldAt, 0xFFFF, 0xFFFFFFF0u), TqxNtlmParseError::FieldOutOfRange},
      {"offset 2^32-1", Field(cNtFieldAt, 1, 0xFFFFFFFFu), TqxNtlmParseError::FieldOutOfRange},
      {"user length 0xFFFF", Field(cUserFieldAt, 0xFFFF, UserAt), TqxNtlmParseError::FieldOutOfRange},
      {"LM past end", Field(12, 24, End - 23), TqxNtlmParseError::FieldOutOfRange},
      {"key past end", Field(52, 16, End - 15), TqxNtlmParseError::FieldOutOfRange},
      {"workstation past end", Field(44, 200, UserAt), TqxNtlmParseError::FieldOutOfRange},
      {"domain past end", Field(28, 0x8000, 100), TqxNtlmParseError::FieldOutOfRange},
      {"user points at the signature", Field(cUserFieldAt, 8, 0), TqxNtlmParseError::FieldInHeader},
      {"user inside the header", Field(cUserFieldAt, 4, 60), TqxNtlmParseError::FieldInHeader},
      {"user of odd length", OddUser.Build(), TqxNtlmParseError::BadString},
      {"user with a lone surrogate", LoneSurrogate.Build(), TqxNtlmParseError::BadString},
      {"AV pair past the response", PairPastEnd.Build(), TqxNtlmParseError::BadAvPairs},
      {"AV pair one byte past the response", PairJustPastEnd.Build(), TqxNtlmParseError::BadAvPairs},
      {"AV pairs without EOL", NoEol.Build(), TqxNtlmParseError::BadAvPairs},
  };
  for (const auto& Case : Cases) {
    TqxNtlmAuthenticate Auth;
    // The exact reason is compared, not just the failure, so that each case is known to be stopped
    // by the check it was made for and not by an earlier one.
    EXPECT_EQ(NtlmParseAuthenticate(Case.Message.data(), Case.Message.size(), Auth), Case.Expected) << Case.Name;
  }
}

TEST(Ntlm, Authenticate_EveryTruncationRejected) {
  // The last field ends at the message's end, so every shorter prefix cuts
  // off a field or the header. Run under the address sanitizer this also
  // shows that nothing past the prefix is read.
  const TBytes Good = AuthenticateBuilder{}.Build();
  for (size_t Size = 0; Size < Good.size(); ++Size) {
    const std::vector<uint8_t> Prefix(Good.begin(), Good.begin() + Size);  // exactly Size bytes on the heap
    TqxNtlmAuthenticate Auth;
    // Which error comes out depends on where the cut falls, so only success is ruled out. The
    // longest prefix, 247 bytes, lacks just the last byte of the key.
    EXPECT_NE(NtlmParseAuthenticate(Prefix.data(), Prefix.size(), Auth), TqxNtlmParseError::None) << Size;
  }
}

TEST(Ntlm, Authenticate_V1ResponseParsesButIsRefused) {
  AuthenticateBuilder Builder;
  Builder.Nt = TBytes(24, 0x42);
  const TBytes Message = Builder.Build();
  TqxNtlmAuthenticate Auth;
  ASSERT_EQ(NtlmParseAuthenticate(Message.data(), Message.size(), Auth), TqxNtlmParseError::None);
  // A 24-byte response has no blob, so the parser reports no pairs and no error. Turning NTLMv1
  // down is left to NtlmVerifyV2, which gives the caller a precise verdict instead of a parse
  // error.
  EXPECT_TRUE(Auth.ResponseAvPairs.empty());
  EXPECT_EQ(NtlmVerifyV2(NtlmNtHash("Password"), Auth.User, Auth.Domain, cServerChallenge, Auth.NtResponse.data(),
                         Auth.NtResponse.size())
                .Verdict,
            TqxNtlmVerdict::RefusedV1);

  // The descriptor now has length 0, while the 24 bytes of LM response are still in the message.
  // They must not be used in place of the missing NT response.
  Builder.Nt.clear();  // LM only
  const TBytes LmOnly = Builder.Build();
  ASSERT_EQ(NtlmParseAuthenticate(LmOnly.data(), LmOnly.size(), Auth), TqxNtlmParseError::None);
  EXPECT_EQ(NtlmVerifyV2(NtlmNtHash("Password"), Auth.User, Auth.Domain, cServerChallenge, Auth.NtResponse.data(),
                         Auth.NtResponse.size())
                .Verdict,
            TqxNtlmVerdict::RefusedLmOnly);
}

// ---------------------------------------------------------------------------
// AV pairs and NEGOTIATE.

TEST(Ntlm, AvPairs) {
  // A list is good only if it ends with an EOL pair of length 0. What follows the EOL is ignored,
  // which the blob needs, as four more bytes stand behind its list. For "0100050041000000" the
  // value claims 5 bytes and 4 are left; for "0100000000" an empty pair is read and one byte
  // remains, too few for another header.
  const struct {
    const char* Name;
    const char* Hex;
    bool Ok;
    size_t Count;
  } Cases[] = {
      {"example", "02000c0044006f006d00610069006e0001000c0053006500720076006500720000000000", true, 2},
      {"EOL only", "00000000", true, 0},
      {"trailing bytes after EOL", "0000000011223344", true, 0},
      {"empty", "", false, 0},
      {"three bytes", "000000", false, 0},
      {"EOL with a length", "00000100ff", false, 0},
      {"value exactly to the end, no EOL", "0100040041004200", false, 0},
      {"value past end", "010006004100", false, 0},
      {"value past end by one", "0100050041000000", false, 0},
      {"header cut", "0100000000", false, 0},
      {"no EOL", "010002004100", false, 0},
  };
  for (const auto& Case : Cases) {
    const TBytes In = FromHex(Case.Hex);
    std::vector<TqxNtlmAvPair> Pairs;
    EXPECT_EQ(NtlmParseAvPairs(In.data(), In.size(), Pairs), Case.Ok) << Case.Name;
    if (Case.Ok) {
      EXPECT_EQ(Pairs.size(), Case.Count) << Case.Name;
    }
  }
}

TBytes NegotiateWith(uint32_t AFlags, const std::string& ADomain, const std::string& AWorkstation) {
  TBytes Message = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0, 1, 0, 0, 0};
  // The header here is 40 bytes: the domain descriptor at 16, the workstation descriptor at 24 and
  // the version at 32. The domain follows at 40 and the workstation right after it. Names are
  // written one byte per character, and they are written whatever AFlags says.
  Message.resize(40, 0);
  Put32(Message, 12, AFlags);
  Put16(Message, 16, uint16_t(ADomain.size()));
  Put16(Message, 18, uint16_t(ADomain.size()));
  Put32(Message, 20, 40);
  Put16(Message, 24, uint16_t(AWorkstation.size()));
  Put16(Message, 26, uint16_t(AWorkstation.size()));
  Put32(Message, 28, uint32_t(40 + ADomain.size()));
  Message[32] = 10;
  Message[39] = 15;
  Append(Message, Bytes(ADomain));
  Append(Message, Bytes(AWorkstation));
  return Message;
}

TEST(Ntlm, Negotiate_Parses) {
  const uint32_t Flags = ntlm::cNegotiateUnicode | ntlm::cNegotiateNtlm | ntlm::cOemDomainSupplied |
                         ntlm::cOemWorkstationSupplied | ntlm::cNegotiateVersion;
  const TBytes Message = NegotiateWith(Flags, "DOMAIN", "WS");
  TqxNtlmNegotiate Negotiate;
  ASSERT_EQ(NtlmParseNegotiate(Message.data(), Message.size(), Negotiate), TqxNtlmParseError::None);
  EXPECT_EQ(Negotiate.Flags, Flags);
  EXPECT_EQ(Negotiate.Domain, "DOMAIN");
  EXPECT_EQ(Negotiate.Workstation, "WS");
  ASSERT_TRUE(Negotiate.Version.has_value());
  EXPECT_EQ(Negotiate.Version->Major, 10);

  // The sixteen bytes old clients send.
  const TBytes Minimal(Message.begin(), Message.begin() + 16);
  ASSERT_EQ(NtlmParseNegotiate(Minimal.data(), Minimal.size(), Negotiate), TqxNtlmParseError::None);
  EXPECT_EQ(Negotiate.Flags, Flags);
  // Negotiate still held "DOMAIN" from the first call, so the parser has to clear what a shorter
  // message does not bring.
  EXPECT_TRUE(Negotiate.Domain.empty());
}

TEST(Ntlm, Negotiate_HostileMessagesRejected) {
  // The flags that announce a domain and a workstation are not set here, and the bad descriptors
  // below must be refused all the same.
  const TBytes Good = NegotiateWith(ntlm::cNegotiateUnicode, "DOMAIN", "WS");
  auto Edit32 = [&Good](size_t AAt, uint32_t AValue) {
    TBytes Message = Good;
    Put32(Message, AAt, AValue);
    return Message;
  };
  auto Edit16 = [&Good](size_t AAt, uint16_t AValue) {
    TBytes Message = Good;
    Put16(Message, AAt, AValue);
    return Message;
  };
  // The good message is 48 bytes: 40 of header, 6 of domain and 2 of workstation. A domain at
  // 0xFFFFFFFF with 6 bytes would end at 5 in 32-bit arithmetic and look harmless. A workstation
  // of 3 bytes starts at 46 and ends at 49, one too far.
  const struct {
    const char* Name;
    TBytes Message;
    TqxNtlmParseError Expected;
  } Cases[] = {
      {"empty", TBytes{}, TqxNtlmParseError::TooShort},
      {"15 bytes", TBytes(Good.begin(), Good.begin() + 15), TqxNtlmParseError::TooShort},
      {"type 3", Edit32(8, 3), TqxNtlmParseError::WrongType},
      {"bad signature", Edit32(0, 0), TqxNtlmParseError::BadSignature},
      {"domain past end", Edit32(20, uint32_t(Good.size())), TqxNtlmParseError::FieldOutOfRange},
      {"domain wraps", Edit32(20, 0xFFFFFFFFu), TqxNtlmParseError::FieldOutOfRange},
      {"workstation too long", Edit16(24, 3), TqxNtlmParseError::FieldOutOfRange},
      {"domain in header", Edit32(20, 8), TqxNtlmParseError::FieldInHeader},
      {"cut inside workstation", TBytes(Good.begin(), Good.end() - 1), TqxNtlmParseError::FieldOutOfRange},
  };
  for (const auto& Case : Cases) {
    TqxNtlmNegotiate Negotiate;
    EXPECT_EQ(NtlmParseNegotiate(Case.Message.data(), Case.Message.size(), Negotiate), Case.Expected) << Case.Name;
  }
}

// ---------------------------------------------------------------------------
// CHALLENGE.

TqxNtlmChallengeParams ExampleParams(uint32_t AClientFlags) {
  TqxNtlmChallengeParams Params;
  Params.ClientFlags = AClientFlags;
  Params.TargetName = "Server";
  Params.NbComputerName = "SERVER";
  Params.NbDomainName = "DOMAIN";
  Params.DnsComputerName = "server.example.org";
  Params.DnsDomainName = "example.org";
  // Each byte of the value is different, so a wrong byte order in the timestamp pair cannot go
  // unnoticed.
  Params.Timestamp = 0x01D9A1B2C3D4E5F6ULL;
  Params.ServerChallenge = cServerChallenge;
  return Params;
}

TEST(Ntlm, Challenge_Layout) {
  // The client offers both Unicode and OEM and also the LM key, but neither signing nor sealing.
  // The table below thus shows three rules: Unicode wins over OEM, the LM key is never agreed to,
  // and what was not asked for is not offered.
  const uint32_t ClientFlags = ntlm::cNegotiateUnicode | ntlm::cNegotiateOem | ntlm::cRequestTarget |
                               ntlm::cNegotiateNtlm | ntlm::cNegotiateAlwaysSign | ntlm::cExtendedSessionSecurity |
                               ntlm::cNegotiate128 | ntlm::cNegotiateKeyExchange | ntlm::cNegotiate56 |
                               ntlm::cNegotiateLmKey;
  const TBytes Message = NtlmBuildChallenge(ExampleParams(ClientFlags));
  // Everything below reads at fixed offsets in the header, so the size is asserted first.
  ASSERT_GE(Message.size(), ntlm::cChallengeHeaderSize);
  // The explicit length of 8 keeps the NUL, which belongs to the signature; without it the view
  // would end after "NTLMSSP".
  EXPECT_EQ(TBytes(Message.begin(), Message.begin() + 8), Bytes(std::string_view("NTLMSSP\0", 8)));
  EXPECT_EQ(Get32(Message, 8), 2u);

  const uint32_t Flags = Get32(Message, 20);
  const struct {
    const char* Name;
    uint32_t Flag;
    bool Set;
  } FlagCases[] = {
      {"unicode", ntlm::cNegotiateUnicode, true},
      {"oem", ntlm::cNegotiateOem, false},
      {"ntlm", ntlm::cNegotiateNtlm, true},
      {"request target", ntlm::cRequestTarget, true},
      {"target info", ntlm::cNegotiateTargetInfo, true},
      {"target type server", ntlm::cTargetTypeServer, true},
      {"target type domain", ntlm::cTargetTypeDomain, false},
      {"extended session security", ntlm::cExtendedSessionSecurity, true},
      {"lm key never", ntlm::cNegotiateLmKey, false},
      {"128", ntlm::cNegotiate128, true},
      {"key exchange", ntlm::cNegotiateKeyExchange, true},
      {"seal not asked", ntlm::cNegotiateSeal, false},
      {"version", ntlm::cNegotiateVersion, true},
  };
  for (const auto& Case : FlagCases) EXPECT_EQ((Flags & Case.Flag) != 0, Case.Set) << Case.Name;

  EXPECT_EQ(TBytes(Message.begin() + 24, Message.begin() + 32), TBytes(cServerChallenge.begin(), cServerChallenge.end()));
  // The eight bytes after the server challenge are reserved and have to be zero.
  EXPECT_EQ(TBytes(Message.begin() + 32, Message.begin() + 40), TBytes(8, 0));

  const uint16_t NameLength = Get16(Message, 12);
  const uint32_t NameOffset = Get32(Message, 16);
  // The ranges below are built from these numbers with plain iterator arithmetic, so a wrong
  // offset has to stop the test here.
  ASSERT_LE(NameOffset + NameLength, Message.size());
  EXPECT_GE(NameOffset, ntlm::cChallengeHeaderSize);
  EXPECT_EQ(TBytes(Message.begin() + NameOffset, Message.begin() + NameOffset + NameLength), Utf16Of("Server"));

  const uint16_t InfoLength = Get16(Message, 40);
  const uint32_t InfoOffset = Get32(Message, 44);
  // Equality and not just a bound: the target info is the last part of the message and nothing may
  // follow it.
  ASSERT_EQ(InfoOffset + InfoLength, Message.size());
  std::vector<TqxNtlmAvPair> Pairs;
  ASSERT_TRUE(NtlmParseAvPairs(Message.data() + InfoOffset, InfoLength, Pairs));
  // The MsvAvEOL is not among the five. The count is asserted because the loop below indexes Pairs
  // without a check.
  ASSERT_EQ(Pairs.size(), 5u);
  const struct {
    uint16_t Id;
    TBytes Value;
  } Expected[] = {{ntlm::cAvNbDomainName, Utf16Of("DOMAIN")},
                  {ntlm::cAvNbComputerName, Utf16Of("SERVER")},
                  {ntlm::cAvDnsDomainName, Utf16Of("example.org")},
                  {ntlm::cAvDnsComputerName, Utf16Of("server.example.org")},
                  {ntlm::cAvTimestamp, FromHex("f6e5d4c3b2a1d901")}};
  // The order is checked along with the content. The timestamp 0x01D9A1B2C3D4E5F6 has to appear
  // with its low byte F6 first.
  for (size_t I = 0; I < 5; ++I) {
    EXPECT_EQ(Pairs[I].Id, Expected[I].Id) << I;
    EXPECT_EQ(Pairs[I].Value, Expected[I].Value) << I;
  }
  EXPECT_EQ(TBytes(Message.end() - 4, Message.end()), TBytes(4, 0));  // MsvAvEOL
}

TEST(Ntlm, Challenge_OemClientAndDomainTarget) {
  // OEM is the only character set offered, so the target name has to be sent in it. Signing is
  // asked for here and must be echoed, unlike in the test above.
  TqxNtlmChallengeParams Params = ExampleParams(ntlm::cNegotiateOem | ntlm::cNegotiateSign);
  Params.TargetName = "DOM\xc3\xa9";
  Params.TargetIsDomain = true;
  Params.DnsDomainName.clear();
  const TBytes Message = NtlmBuildChallenge(Params);
  const uint32_t Flags = Get32(Message, 20);
  // Masked to the two character set bits, so this says both that OEM is set and that Unicode is
  // not.
  EXPECT_EQ(Flags & (ntlm::cNegotiateUnicode | ntlm::cNegotiateOem), ntlm::cNegotiateOem);
  EXPECT_TRUE(Flags & ntlm::cTargetTypeDomain);
  EXPECT_FALSE(Flags & ntlm::cTargetTypeServer);
  EXPECT_TRUE(Flags & ntlm::cNegotiateSign);
  EXPECT_FALSE(Flags & ntlm::cExtendedSessionSecurity);
  const uint16_t NameLength = Get16(Message, 12);
  const uint32_t NameOffset = Get32(Message, 16);
  // The accented letter takes two bytes in UTF-8 but becomes a single '?', so the replacement is
  // made per character and not per byte.
  EXPECT_EQ(TBytes(Message.begin() + NameOffset, Message.begin() + NameOffset + NameLength), Bytes("DOM?"));
  std::vector<TqxNtlmAvPair> Pairs;
  ASSERT_TRUE(NtlmParseAvPairs(Message.data() + Get32(Message, 44), Get16(Message, 40), Pairs));
  EXPECT_EQ(Pairs.size(), 4u);  // the empty DNS domain is left out
}

TEST(Ntlm, Challenge_RejectsNamesThatAreNotUtf8) {
  TqxNtlmChallengeParams Params = ExampleParams(ntlm::cNegotiateUnicode);
  // The byte FF cannot occur in UTF-8. The builder has to throw and not send a name the client
  // could not decode.
  Params.NbComputerName = "\xff";
  EXPECT_THROW(NtlmBuildChallenge(Params), EqxCryptError);
}

TEST(Ntlm, RandomChallengeAndClock) {
  // Two draws of 64 random bits agree with probability 2^-64.
  EXPECT_NE(NtlmRandomChallenge(), NtlmRandomChallenge());
  // 2020-01-01 as a FILETIME: anything earlier means a wrong epoch or unit.
  EXPECT_GT(NtlmFileTimeNow(), 132223104000000000ULL);
  // A FILETIME counts steps of 100 ns, so 10'000'000 make a second and the limit lies 100 years of
  // 365 days after the lower one. A clock counting nanoseconds would be far above it. The ULL on
  // the first factor keeps the whole product in 64 bits.
  EXPECT_LT(NtlmFileTimeNow(), 132223104000000000ULL + 10'000'000ULL * 86400 * 365 * 100);
}

}  // namespace
}  // namespace qx::test
