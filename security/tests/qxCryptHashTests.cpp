// Digests against the FIPS 180 examples, the re-initialisation rules and
// the library's errors.

#include <gtest/gtest.h>

#include <openssl/err.h>

#include <memory>
#include <string>

#include "security/qxCryptHash.h"
#include "security/tests/qxCryptTestSupport.h"

namespace qx::test {
namespace {

const std::string cMillionA(1000000, 'a');
const std::string cTwoBlocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";

std::unique_ptr<TqxCryptApiHash> MakeHash(int ABits) {
  if (ABits == 1) return std::make_unique<TqxSha1>();
  return std::make_unique<TqxSha256>();
}

std::string Digest(TqxHash& AHash, const std::string& AText) {
  const TBytes Data = Bytes(AText);
  AHash.Update(Data, 0, int(Data.size()));
  TBytes Result;
  AHash.Done(Result);
  return LowerHex(Result);
}

TEST(CryptHash, Fips180Vectors) {
  const struct {
    int Kind;  // 1: SHA-1, 256: SHA-256
    const std::string& Message;
    const char* Expected;
  } Cases[] = {
      {1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {1, cTwoBlocks, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {1, cMillionA, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      {256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {256, cTwoBlocks, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {256, cMillionA, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(std::to_string(Case.Kind) + ": " + Case.Message.substr(0, 20));
    const auto Hash = MakeHash(Case.Kind);
    Hash->Init();
    EXPECT_EQ(Hash->GetHashSize(), Case.Kind == 1 ? 20 : 32);
    EXPECT_EQ(Digest(*Hash, Case.Message), Case.Expected);

    // The same message in uneven pieces, each taken from the middle of a
    // larger buffer.
    const TBytes Padded = Bytes("xx" + Case.Message + "yyy");
    const int Size = int(Case.Message.size());
    Hash->Update(Padded, 2, Size / 3);
    Hash->Update(Padded, 2 + Size / 3, Size - Size / 3);
    TBytes Pieces;
    Hash->Done(Pieces);
    EXPECT_EQ(LowerHex(Pieces), Case.Expected);
  }
}

TEST(CryptHash, Done_ReinitialisesForTheNextDigest) {
  TqxSha1 Hash;
  Hash.Init();
  EXPECT_EQ(Digest(Hash, ""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  // Right after another Done: nothing of the previous input remains.
  EXPECT_EQ(Digest(Hash, ""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(Digest(Hash, "abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(Digest(Hash, "abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");

  // Init drops what was hashed so far.
  const TBytes Junk = Bytes("junk");
  Hash.Update(Junk, 0, 4);
  Hash.Init();
  EXPECT_EQ(Digest(Hash, "abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(CryptHash, Update_RangeIsCutToTheBytesThere) {
  TqxSha256 Hash;
  Hash.Init();
  const TBytes Data = Bytes("--abc");
  Hash.Update(Data, 2, 1000);
  Hash.Update(Data, 99, 5);
  Hash.Update(Data, -3, 0);
  TBytes Result;
  Hash.Done(Result);
  EXPECT_EQ(LowerHex(Result), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(CryptHash, UseBeforeInit_RaisesTheLibrarysError) {
  TqxSha1 Hash;
  EXPECT_EQ(Hash.GetHashSize(), 0);
  const TBytes Data = Bytes("abc");
  for (const bool Finish : {false, true}) {
    SCOPED_TRACE(Finish ? "Done" : "Update");
    try {
      TBytes Result;
      if (Finish)
        Hash.Done(Result);
      else
        Hash.Update(Data, 0, 3);
      ADD_FAILURE() << "no error";
    } catch (const EqxCryptError& E) {
      EXPECT_NE(E.ErrorCode(), 0);
      EXPECT_NE(std::string(E.what()).find("passed a null parameter"), std::string::npos) << E.what();
    }
    EXPECT_EQ(ERR_peek_error(), 0u) << "the queue is left empty";
  }
}

class TUnknownHash : public TqxCryptApiHash {
public:
  unsigned GetAlgorithm() override { return 0x1234; }
  std::string GetProviderName() override { return {}; }
  int GetProviderType() override { return 0; }
};

TEST(CryptHash, UnknownAlgorithm_InitRaisesAndLeavesTheObjectUnusable) {
  TUnknownHash Hash;
  try {
    Hash.Init();
    FAIL() << "no error";
  } catch (const EqxCryptError& E) {
    EXPECT_EQ(uint32_t(E.ErrorCode()), uint32_t(ERR_PACK(ERR_LIB_EVP, 0, ERR_R_UNSUPPORTED)));
    EXPECT_NE(std::string(E.what()).find("unsupported"), std::string::npos) << E.what();
  }
  EXPECT_EQ(ERR_peek_error(), 0u);
  EXPECT_EQ(Hash.GetHashSize(), 0);
  TBytes Result;
  EXPECT_THROW(Hash.Done(Result), EqxCryptError);
}

}  // namespace
}  // namespace qx::test
