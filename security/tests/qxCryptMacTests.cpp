// HMAC-MD5 against RFC 2202, the keying and re-initialisation rules, and
// the hex form CRAM-MD5 compares.

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/evp.h>

#include <string>

#include "security/qxCryptMac.h"
#include "security/tests/qxCryptTestSupport.h"

namespace qx::test {
namespace {

std::string Repeat(int ACount, char AByte) { return std::string(size_t(ACount), AByte); }

std::string Mac(TqxMac& AMac, const std::string& AData) {
  const TBytes Data = Bytes(AData);
  AMac.Update(Data, 0, int(Data.size()));
  TBytes Result;
  AMac.Done(Result);
  return LowerHex(Result);
}

TEST(CryptMac, HmacMd5Hex_Rfc2202Vectors) {
  std::string Counting;
  for (int I = 1; I <= 25; ++I) Counting += char(I);
  const struct {
    const char* Name;
    std::string Key;
    std::string Data;
    const char* Expected;
  } Cases[] = {
      {"1", Repeat(16, '\x0b'), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
      {"2", "Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
      {"3", Repeat(16, '\xaa'), Repeat(50, '\xdd'), "56be34521d144c88dbb8c733f0e8b3f6"},
      {"4", Counting, Repeat(50, '\xcd'), "697eaf0aca3a3aea3a75164746ffaa79"},
      {"5", Repeat(16, '\x0c'), "Test With Truncation", "56461ef2342edc00f9bab995690efd4c"},
      {"6", Repeat(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
      {"7", Repeat(80, '\xaa'), "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
       "6f630fad67cda0ee1fb1f562db3aa53e"},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    EXPECT_EQ(HmacMd5Hex(Case.Data, Case.Key), Case.Expected);
  }
}

TEST(CryptMac, HmacMd5Hex_KeyOfExactlyOneBlockIsUsedAsItIs) {
  // 64 bytes are the last length copied into the block; 65 are hashed.
  for (const int Length : {64, 65}) {
    SCOPED_TRACE(Length);
    const std::string Key = Repeat(Length, 'k');
    unsigned char Expected[EVP_MAX_MD_SIZE];
    size_t ExpectedLength = 0;
    ASSERT_NE(EVP_Q_mac(nullptr, "HMAC", nullptr, "MD5", nullptr, Key.data(), Key.size(),
                        reinterpret_cast<const unsigned char*>("msg"), 3, Expected, sizeof(Expected),
                        &ExpectedLength),
              nullptr);
    EXPECT_EQ(HmacMd5Hex("msg", Key), LowerHex(TBytes(Expected, Expected + ExpectedLength)));
  }
}

TEST(CryptMac, HmacMd5Hex_LongKeyActsAsItsMd5Digest) {
  const std::string Key = Repeat(100, 'K');
  unsigned char KeyDigest[16];
  ASSERT_EQ(EVP_Digest(Key.data(), Key.size(), KeyDigest, nullptr, EVP_md5(), nullptr), 1);
  EXPECT_EQ(HmacMd5Hex("challenge", Key), HmacMd5Hex("challenge", std::string(KeyDigest, KeyDigest + 16)));
}

TEST(CryptMac, HmacMd5Hex_EmptyKeyOrMessageGivesEmptyText) {
  EXPECT_EQ(HmacMd5Hex("", "secret"), "");
  EXPECT_EQ(HmacMd5Hex("<1.2@host>", ""), "");
  EXPECT_EQ(HmacMd5Hex("", ""), "");
}

TEST(CryptMac, UpdateDonePairs_ReuseTheKey) {
  TqxHmacMd5 Hmac;
  EXPECT_EQ(Hmac.GetMacSize(), 16);
  Hmac.Init(Bytes("Jefe"));
  EXPECT_EQ(Mac(Hmac, "what do ya want for nothing?"), "750c783e6ab0b503eaa86e310a5db738");
  EXPECT_EQ(Mac(Hmac, "what do ya want for nothing?"), "750c783e6ab0b503eaa86e310a5db738");

  // Pieces, and a range of the key in a larger buffer.
  const TBytes Key = Bytes("..Jefe!!");
  Hmac.Init(Key, 2, 4);
  const TBytes Data = Bytes("what do ya want for nothing?");
  Hmac.Update(Data, 0, 4);
  Hmac.Update(Data, 4, 1000);
  TBytes Result;
  Hmac.Done(Result);
  EXPECT_EQ(LowerHex(Result), "750c783e6ab0b503eaa86e310a5db738");

  // A new key replaces the old one, pads and all.
  Hmac.Init(Key, 2, 1000);
  EXPECT_EQ(Mac(Hmac, "x"), HmacMd5Hex("x", "Jefe!!"));
}

TEST(CryptMac, UpdateInteger_FeedsItsBytesMostSignificantFirst) {
  TqxHmacMd5 Hmac;
  Hmac.Init(Bytes("key"));
  Hmac.Update(int32_t(0x01020384));
  Hmac.Update(int32_t(-2));
  TBytes ByInteger;
  Hmac.Done(ByInteger);
  EXPECT_EQ(LowerHex(ByInteger), HmacMd5Hex(std::string("\x01\x02\x03\x84\xff\xff\xff\xfe", 8), "key"));
}

TEST(CryptMac, DoneWithoutUpdate_FailsInTheLibrary) {
  TqxHmacMd5 Hmac;
  TBytes Result;
  const TBytes Data = Bytes("abc");
  EXPECT_THROW(Hmac.Update(Data, 0, 3), EqxCryptError) << "never keyed";
  EXPECT_EQ(ERR_peek_error(), 0u);

  Hmac.Init(Bytes("key"));
  try {
    Hmac.Done(Result);
    FAIL() << "no error right after Init";
  } catch (const EqxCryptError& E) {
    EXPECT_NE(E.ErrorCode(), 0);
    EXPECT_NE(std::string(E.what()).find("passed a null parameter"), std::string::npos) << E.what();
  }
  EXPECT_EQ(Mac(Hmac, "abc"), HmacMd5Hex("abc", "key"));
  EXPECT_THROW(Hmac.Done(Result), EqxCryptError) << "right after another Done";
  EXPECT_EQ(ERR_peek_error(), 0u);
}

}  // namespace
}  // namespace qx::test
