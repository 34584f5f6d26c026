// Error texts, the result buffer and the class registry.

#include <gtest/gtest.h>

#include <openssl/err.h>

#include <string>

#include "common/qxTextUtils.h"
#include "security/qxConfig.h"
#include "security/qxCryptHash.h"
#include "security/qxCryptMac.h"
#include "security/qxCryptUtils.h"

namespace qx::test {
namespace {

TEST(CryptUtils, CryptErrorText_LibraryTextOrOperationAndCode) {
  const unsigned long Unsupported = ERR_PACK(ERR_LIB_EVP, 0, ERR_R_UNSUPPORTED);
  const std::string Text = CryptErrorText(Unsupported, "EVP_MD_fetch");
  EXPECT_NE(Text.find("unsupported"), std::string::npos) << Text;
  EXPECT_EQ(Text, qx::Trim(Text));
  EXPECT_NE(Text.back(), '.');

  EXPECT_EQ(CryptErrorText(0, "EVP_DigestUpdate"), "EVP_DigestUpdate error - 0");
  // A reason the library has no text for.
  const unsigned long NoText = ERR_PACK(ERR_LIB_EVP, 0, 4000);
  EXPECT_EQ(CryptErrorText(NoText, "EVP_DigestInit_ex"),
            "EVP_DigestInit_ex error - " + std::to_string(int(uint32_t(NoText))));
}

TEST(CryptUtils, RaiseCryptError_TakesTheOldestQueuedErrorAndEmptiesTheQueue) {
  ERR_raise(ERR_LIB_EVP, ERR_R_UNSUPPORTED);
  ERR_raise(ERR_LIB_EVP, ERR_R_PASSED_NULL_PARAMETER);
  try {
    RaiseCryptError("EVP_MD_fetch");
  } catch (const EqxCryptError& E) {
    EXPECT_EQ(uint32_t(E.ErrorCode()), uint32_t(ERR_PACK(ERR_LIB_EVP, 0, ERR_R_UNSUPPORTED)));
  }
  EXPECT_EQ(ERR_peek_error(), 0u);
  try {
    RaiseCryptError("EVP_MD_fetch");
  } catch (const EqxCryptError& E) {
    EXPECT_EQ(E.ErrorCode(), 0);
    EXPECT_STREQ(E.what(), "EVP_MD_fetch error - 0");
  }
}

TEST(CryptUtils, CryptData_LengthStaysWithinTheCapacity) {
  TqxCryptData Data(16);
  EXPECT_EQ(Data.Capacity(), 16);
  EXPECT_EQ(Data.DataSize(), 16);
  Data.SetDataSize(5);
  EXPECT_EQ(Data.DataSize(), 5);
  Data.SetDataSize(17);
  Data.SetDataSize(-1);
  EXPECT_EQ(Data.DataSize(), 5);
  Data.Allocate(40);
  EXPECT_EQ(Data.Capacity(), 40);
  Data.SetDataSize(40);
  EXPECT_EQ(Data.DataSize(), 40);
  Data.Allocate(0);
  EXPECT_EQ(Data.Capacity(), 0);
}

TEST(CryptUtils, Config_SettingsAndTypeRegistry) {
  TqxConfig Config;
  Config.Settings().SetValue("Hash", "sha256");
  EXPECT_EQ(Config.GetConfig("hash"), "sha256");
  EXPECT_EQ(Config.GetConfig("Missing"), "");

  EXPECT_EQ(Config.CreateInstance("sha256"), nullptr);
  Config.RegisterType("sha256", ConfigClassOf<TqxSha1>());
  Config.RegisterType("hmac-md5", ConfigClassOf<TqxHmacMd5>());
  Config.RegisterType("SHA256", ConfigClassOf<TqxSha256>());  // rebinds, ignoring case
  EXPECT_EQ(Config.Types(), (TqxStringList{"sha256", "hmac-md5"}));

  const auto Made = Config.CreateInstance(Config.GetConfig("Hash"));
  ASSERT_NE(dynamic_cast<TqxSha256*>(Made.get()), nullptr);
  EXPECT_NE(dynamic_cast<TqxHmacMd5*>(Config.CreateInstance("HMAC-MD5").get()), nullptr);
  EXPECT_NE(Config.CreateInstance("sha256").get(), Made.get()) << "a new object every time";

  Config.RegisterType("Sha256", nullptr);
  Config.RegisterType("never-bound", nullptr);
  EXPECT_EQ(Config.CreateInstance("sha256"), nullptr);
  EXPECT_EQ(Config.Types(), (TqxStringList{"hmac-md5"}));
}

}  // namespace
}  // namespace qx::test
