#include "security/qxPasswordHash.h"

#include <gtest/gtest.h>

#include <string>

#include "security/qxCryptUtils.h"

using namespace qx;

namespace {

// Made by mkpasswd (whois) and openssl passwd, not by the code under test.
constexpr char cYescrypt[] = "$y$j9T$e/QPj.ewmJgqe/m72VrfH0$8YJp7bqccuQDD1mljxy8UmiEfBrL1Hh0AlFsbiM84q7";
constexpr char cBcrypt[] = "$2b$05$BT4l9uHgaC6OBybBAlNnpey3H1uBWAAli2v977eXfyorKdteLgsgW";
constexpr char cSha512[] =
    "$6$SmSMylLISrCjEuw7$vtRu3YRLn.xXdbTALifiMu9E1pfOU60e7aRqfWnaXYuQCVops7hCwzjVT/J.dfLl4cvUzsYsNSqkPSP/1Q4tV.";
constexpr char cSha512Rounds[] =
    "$6$rounds=10000$aF4j/0DJdARmN0aU$o1iSKHKgl3lyaFBnGyldsbDcPPVCiScD2udLcgqirIWsQKDcTwp0kR8l6uDeUSW8sB7M8ejYzQg6/"
    "KiurXGTd.";
constexpr char cPassword[] = "Correct Horse";

}  // namespace

TEST(PasswordHash, Verify_PeerToolHashes_AcceptOnlyTheExactPassword) {
  for (const char* Hash : {cYescrypt, cBcrypt, cSha512, cSha512Rounds}) {
    SCOPED_TRACE(Hash);
    EXPECT_TRUE(IsPasswordHash(Hash));
    EXPECT_TRUE(VerifyPasswordHash(cPassword, Hash));
    for (const std::string& Wrong : {std::string("correct horse"), std::string("Correct Horse "),
                                     std::string("Correct Hors"), std::string(), std::string("Correct Horse\0x", 15)})
      EXPECT_FALSE(VerifyPasswordHash(Wrong, Hash)) << Wrong;
  }
}

TEST(PasswordHash, MalformedOrUnsupportedHashes_AreNoHashesAndVerifyNothing) {
  const std::string Yes = cYescrypt;
  const struct {
    const char* Name;
    std::string Text;
    bool Prefix;
  } Cases[] = {
      {"clear text", "Correct Horse", false},
      {"md5crypt is not taken", "$1$vmDJ79Nq$/jG5y7z.0SosDcWvd8n1w1", false},
      {"$2y$ is not one of the forms", "$2y$05$BT4l9uHgaC6OBybBAlNnpey3H1uBWAAli2v977eXfyorKdteLgsgW", false},
      {"prefix only", "$y$", true},
      {"truncated hash part", Yes.substr(0, Yes.size() - 1), true},
      {"hash part too long", Yes + "A", true},
      {"character outside the alphabet", Yes.substr(0, Yes.size() - 1) + "!", true},
      {"bad yescrypt parameters", "$y$!!!$e/QPj.ewmJgqe/m72VrfH0$8YJp7bqccuQDD1mljxy8UmiEfBrL1Hh0AlFsbiM84q7", true},
      {"bcrypt cost out of range", "$2b$99$BT4l9uHgaC6OBybBAlNnpey3H1uBWAAli2v977eXfyorKdteLgsgW", true},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    EXPECT_EQ(HasPasswordHashPrefix(Case.Text), Case.Prefix);
    EXPECT_FALSE(IsPasswordHash(Case.Text));
    EXPECT_FALSE(VerifyPasswordHash(cPassword, Case.Text));
  }
}

TEST(PasswordHash, HashPassword_EachFormVerifiesWithAFreshSalt) {
  for (const char* Prefix : {"$y$", "$6$", "$2b$"}) {
    SCOPED_TRACE(Prefix);
    const std::string First = HashPassword("pa:ss word", Prefix);
    const std::string Second = HashPassword("pa:ss word", Prefix);
    EXPECT_TRUE(First.starts_with(Prefix)) << First;
    EXPECT_TRUE(IsPasswordHash(First)) << First;
    EXPECT_NE(First, Second);
    EXPECT_TRUE(VerifyPasswordHash("pa:ss word", First));
    EXPECT_FALSE(VerifyPasswordHash("pa:ss Word", First));
  }
  EXPECT_TRUE(HashPassword("x").starts_with("$y$"));
  EXPECT_THROW(HashPassword("x", "$1$"), EqxCryptError);
  EXPECT_THROW(HashPassword(std::string("a\0b", 3)), EqxCryptError);
}
