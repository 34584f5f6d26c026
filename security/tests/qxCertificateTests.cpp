// The certificate object's fields, the list's ownership, the PEM loader,
// and the generator the other tests make their certificates with.

#include <gtest/gtest.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/qxDateTime.h"
#include "security/qxCertificate.h"
#include "security/qxCertificateFiles.h"
#include "security/qxCryptUtils.h"
#include "security/testing/qxTestCertificates.h"
#include "testing/qxTempDir.h"

namespace qx::test {
namespace {

constexpr char cServerAuth[] = "1.3.6.1.5.5.7.3.1";
constexpr char cClientAuth[] = "1.3.6.1.5.5.7.3.2";

struct TBioDeleter {
  void operator()(BIO* ABio) const noexcept { BIO_free(ABio); }
};
using TBioPtr = std::unique_ptr<BIO, TBioDeleter>;

std::string UpperHex(const unsigned char* AData, size_t ASize) {
  static constexpr char cDigits[] = "0123456789ABCDEF";
  std::string Result;
  for (size_t I = 0; I < ASize; ++I) {
    Result += cDigits[AData[I] >> 4];
    Result += cDigits[AData[I] & 0x0F];
  }
  return Result;
}

TqxTestKeyPair MakeCa(const std::string& AName = "Test CA") {
  TqxTestCertificateOptions Options;
  Options.CommonName = AName;
  Options.DnsNames.clear();
  Options.IpAddresses.clear();
  Options.IsCa = true;
  return MakeTestCertificate(Options);
}

// Replaces the subject of a self-signed certificate, signing it again.
void SetSubject(TqxTestKeyPair& APair, X509_NAME* AName) {
  ASSERT_EQ(X509_set_subject_name(APair.Certificate.get(), AName), 1);
  ASSERT_EQ(X509_set_issuer_name(APair.Certificate.get(), AName), 1);
  ASSERT_GT(X509_sign(APair.Certificate.get(), APair.Key.get(), EVP_sha256()), 0);
}

// Sets TZ for one test: the local-time conversions must be seen to happen.
class TScopedTimeZone {
public:
  explicit TScopedTimeZone(const char* AZone) {
    if (const char* Old = getenv("TZ")) FOld = Old;
    setenv("TZ", AZone, 1);
    tzset();
  }
  ~TScopedTimeZone() {
    if (FOld)
      setenv("TZ", FOld->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

private:
  std::optional<std::string> FOld;
};

// ---------------------------------------------------------------- generator

TEST(TestCertificates, IssuedCertificate_VerifiesAgainstItsIssuerAndSurvivesPem) {
  const TqxTestKeyPair Ca = MakeCa();
  ASSERT_TRUE(Ca.Certificate && Ca.Key);
  const TqxTestKeyPair Leaf = MakeTestCertificate({}, &Ca);

  EXPECT_EQ(X509_verify(Ca.Certificate.get(), Ca.Key.get()), 1);
  EXPECT_EQ(X509_verify(Leaf.Certificate.get(), Ca.Key.get()), 1);
  EXPECT_EQ(X509_check_private_key(Leaf.Certificate.get(), Leaf.Key.get()), 1);
  EXPECT_EQ(X509_check_host(Leaf.Certificate.get(), "localhost", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_ip_asc(Leaf.Certificate.get(), "127.0.0.1", 0), 1);
  EXPECT_EQ(X509_cmp_current_time(X509_get0_notBefore(Leaf.Certificate.get())), -1);
  EXPECT_EQ(X509_cmp_current_time(X509_get0_notAfter(Leaf.Certificate.get())), 1);

  // The whole chain as a TLS client would check it.
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> Store(X509_STORE_new(), &X509_STORE_free);
  ASSERT_EQ(X509_STORE_add_cert(Store.get(), Ca.Certificate.get()), 1);
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> Verify(X509_STORE_CTX_new(), &X509_STORE_CTX_free);
  ASSERT_EQ(X509_STORE_CTX_init(Verify.get(), Store.get(), Leaf.Certificate.get(), nullptr), 1);
  X509_STORE_CTX_set_purpose(Verify.get(), X509_PURPOSE_SSL_SERVER);
  EXPECT_EQ(X509_verify_cert(Verify.get()), 1)
      << X509_verify_cert_error_string(X509_STORE_CTX_get_error(Verify.get()));

  const std::string CertPem = ToPem(Leaf.Certificate.get());
  const std::string KeyPem = ToPem(Leaf.Key.get());
  EXPECT_EQ(KeyPem.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
  TBioPtr CertBio(BIO_new_mem_buf(CertPem.data(), int(CertPem.size())));
  TqxX509Ptr ReadBack(PEM_read_bio_X509(CertBio.get(), nullptr, nullptr, nullptr));
  ASSERT_TRUE(ReadBack);
  EXPECT_EQ(X509_cmp(ReadBack.get(), Leaf.Certificate.get()), 0);
  TBioPtr KeyBio(BIO_new_mem_buf(KeyPem.data(), int(KeyPem.size())));
  TqxPkeyPtr KeyBack(PEM_read_bio_PrivateKey(KeyBio.get(), nullptr, nullptr, nullptr));
  ASSERT_TRUE(KeyBack);
  EXPECT_EQ(EVP_PKEY_eq(KeyBack.get(), Leaf.Key.get()), 1);
}

TEST(TestCertificates, ManyThreadsAtOnce_EachGetsItsOwnWorkingKey) {
  const TqxTestKeyPair Ca = MakeCa();
  constexpr int cThreads = 4;
  std::vector<TqxTestKeyPair> Pairs(cThreads);
  std::vector<std::thread> Threads;
  for (int I = 0; I < cThreads; ++I)
    Threads.emplace_back([&, I] { Pairs[size_t(I)] = MakeTestCertificate({}, &Ca); });
  for (std::thread& Thread : Threads) Thread.join();
  for (int I = 0; I < cThreads; ++I) {
    SCOPED_TRACE(I);
    ASSERT_TRUE(Pairs[size_t(I)].Certificate);
    EXPECT_EQ(X509_verify(Pairs[size_t(I)].Certificate.get(), Ca.Key.get()), 1);
    EXPECT_EQ(X509_check_private_key(Pairs[size_t(I)].Certificate.get(), Pairs[size_t(I)].Key.get()), 1);
    if (I > 0) {
      EXPECT_NE(EVP_PKEY_eq(Pairs[0].Key.get(), Pairs[size_t(I)].Key.get()), 1);
    }
  }
}

TEST(TestCertificates, ValueOpenSslRefuses_RaisesCryptError) {
  TqxTestCertificateOptions Options;
  Options.IpAddresses = {"not-an-address"};
  EXPECT_THROW(MakeTestCertificate(Options), EqxCryptError);
  Options.IpAddresses.clear();
  Options.ExtendedKeyUsages = {"not.an.oid"};
  EXPECT_THROW(MakeTestCertificate(Options), EqxCryptError);
}

// ---------------------------------------------------------------- fields

TEST(Certificate, IssuedCertificate_ReadsEveryField) {
  const TqxTestKeyPair Ca = MakeCa();
  TqxTestCertificateOptions Options;
  Options.CommonName = "mail.example.test";
  Options.Email = "postmaster@example.test";
  Options.AltEmail = "other@example.test";
  Options.ExtendedKeyUsages = {cServerAuth, cClientAuth};
  Options.Serial = {0x03, 0x02, 0x01};
  const TqxTestKeyPair Pair = MakeTestCertificate(Options, &Ca);

  const TqxCertificate Certificate(Pair.Certificate.get());
  EXPECT_EQ(Certificate.Context(), Pair.Certificate.get());
  EXPECT_EQ(Certificate.PrivateKey(), nullptr);
  EXPECT_EQ(Certificate.SubjectName(), "mail.example.test");
  EXPECT_EQ(Certificate.IssuerName(), "Test CA");
  // The subject's attribute comes before the alternative name.
  EXPECT_EQ(Certificate.EmailAddress(), "postmaster@example.test");
  EXPECT_EQ(Certificate.Serial(), "030201");
  EXPECT_EQ(Certificate.KeyUsageOids(), "1.3.6.1.5.5.7.3.1,1.3.6.1.5.5.7.3.2");
  EXPECT_EQ(Certificate.FormatVersion(), 2);
  EXPECT_EQ(Certificate.SignatureAlgorithmOid(), "1.2.840.10045.4.3.2");
  EXPECT_EQ(Certificate.SignatureAlgorithmText(), "ecdsa-with-SHA256");
  EXPECT_EQ(Certificate.KeyAlgorithmOid(), "1.2.840.10045.2.1");
  EXPECT_EQ(Certificate.KeyAlgorithmText(), "id-ecPublicKey");
  EXPECT_EQ(Certificate.KeyLength(), 256);
  EXPECT_EQ(Certificate.KeyContainer(), "");
  EXPECT_EQ(Certificate.FriendlyText(), "");

  // The hash of the encoded certificate, taken here the long way.
  unsigned char* Der = nullptr;
  const int DerLength = i2d_X509(Pair.Certificate.get(), &Der);
  ASSERT_GT(DerLength, 0);
  unsigned char Digest[EVP_MAX_MD_SIZE];
  unsigned int DigestLength = 0;
  ASSERT_EQ(EVP_Digest(Der, size_t(DerLength), Digest, &DigestLength, EVP_sha1(), nullptr), 1);
  OPENSSL_free(Der);
  EXPECT_EQ(Certificate.Sha1Hash(), UpperHex(Digest, DigestLength));
  EXPECT_EQ(Certificate.Sha1Hash().size(), 40u);

  const ASN1_OCTET_STRING* KeyId = X509_get0_subject_key_id(Pair.Certificate.get());
  ASSERT_NE(KeyId, nullptr);
  EXPECT_EQ(Certificate.SubjectKeyId(), UpperHex(ASN1_STRING_get0_data(KeyId), size_t(ASN1_STRING_length(KeyId))));
  EXPECT_EQ(Certificate.SubjectKeyId().size(), 40u);
}

TEST(Certificate, NothingOptional_GivesEmptyTexts) {
  TqxTestCertificateOptions Options;
  Options.SubjectKeyId = false;
  const TqxTestKeyPair Pair = MakeTestCertificate(Options);
  const TqxCertificate Certificate(Pair.Certificate.get());
  EXPECT_EQ(Certificate.EmailAddress(), "");
  EXPECT_EQ(Certificate.KeyUsageOids(), "");
  EXPECT_EQ(Certificate.SubjectKeyId(), "");
  EXPECT_EQ(Certificate.FriendlyText(), "");
  EXPECT_EQ(Certificate.KeyContainer(), "");
  // Self-signed: the issuer is the subject.
  EXPECT_EQ(Certificate.IssuerName(), "localhost");
}

TEST(Certificate, EmailOnlyInTheAlternativeName_IsFoundThere) {
  TqxTestCertificateOptions Options;
  Options.AltEmail = "alice@example.test";
  const TqxTestKeyPair Pair = MakeTestCertificate(Options);
  EXPECT_EQ(TqxCertificate(Pair.Certificate.get()).EmailAddress(), "alice@example.test");
}

TEST(Certificate, EmptySubjectEmailAttribute_FallsThroughToTheNextSource) {
  TqxTestKeyPair Pair = MakeTestCertificate({});
  std::unique_ptr<X509_NAME, decltype(&X509_NAME_free)> Name(X509_NAME_new(), &X509_NAME_free);
  ASSERT_EQ(X509_NAME_add_entry_by_NID(Name.get(), NID_commonName, MBSTRING_ASC,
                                       reinterpret_cast<const unsigned char*>("x"), -1, -1, 0), 1);
  // Typed directly: the string table would refuse an empty address.
  ASSERT_EQ(X509_NAME_add_entry_by_NID(Name.get(), NID_pkcs9_emailAddress, V_ASN1_IA5STRING,
                                       reinterpret_cast<const unsigned char*>(""), 0, -1, 0), 1);
  ASSERT_EQ(X509_NAME_add_entry_by_NID(Name.get(), NID_pkcs9_emailAddress, MBSTRING_ASC,
                                       reinterpret_cast<const unsigned char*>("second@example.test"), -1, -1, 0), 1);
  SetSubject(Pair, Name.get());
  EXPECT_EQ(TqxCertificate(Pair.Certificate.get()).EmailAddress(), "second@example.test");
}

TEST(Certificate, Serial_IsTheEncodedIntegerMostSignificantFirst) {
  const struct {
    std::vector<uint8_t> Serial;
    const char* Text;
  } Cases[] = {
      {{0x03, 0x02, 0x01}, "030201"},
      {{0xAB, 0xCD}, "00ABCD"},  // the sign byte a high first bit needs
      {{0x00, 0x00, 0x7F}, "7F"},
      {{0x00}, "00"},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Text);
    TqxTestCertificateOptions Options;
    Options.Serial = Case.Serial;
    const TqxTestKeyPair Pair = MakeTestCertificate(Options);
    EXPECT_EQ(TqxCertificate(Pair.Certificate.get()).Serial(), Case.Text);
  }
}

TEST(Certificate, FormatVersion_FollowsTheVersionFieldAndIgnoresUnknownValues) {
  for (const int Version : {0, 1, 2}) {
    SCOPED_TRACE(Version);
    TqxTestCertificateOptions Options;
    Options.Version = Version;
    const TqxTestKeyPair Pair = MakeTestCertificate(Options);
    EXPECT_EQ(TqxCertificate(Pair.Certificate.get()).FormatVersion(), Version);
  }

  // Version field 3 (no such X.509 version): patched into the encoding,
  // which leaves the signature broken but the certificate readable.
  const TqxTestKeyPair Pair = MakeTestCertificate({});
  unsigned char* Der = nullptr;
  const int Length = i2d_X509(Pair.Certificate.get(), &Der);
  ASSERT_GT(Length, 0);
  std::vector<unsigned char> Bytes(Der, Der + Length);
  OPENSSL_free(Der);
  const unsigned char VersionField[] = {0xA0, 0x03, 0x02, 0x01, 0x02};
  auto Found = std::search(Bytes.begin(), Bytes.end(), std::begin(VersionField), std::end(VersionField));
  ASSERT_NE(Found, Bytes.end());
  Found[4] = 0x03;
  const unsigned char* Cursor = Bytes.data();
  TqxX509Ptr Patched(d2i_X509(nullptr, &Cursor, long(Bytes.size())));
  if (!Patched) GTEST_SKIP() << "this OpenSSL refuses version 3 when decoding";
  EXPECT_EQ(X509_get_version(Patched.get()), 3);
  EXPECT_EQ(TqxCertificate(Patched.get()).FormatVersion(), 0);
}

TEST(Certificate, DisplayName_CommonNameElseOrganisationElseEmailElseTheWholeName) {
  const struct {
    const char* Row;
    std::vector<std::pair<int, std::string>> Entries;
    const char* Expected;
  } Cases[] = {
      {"common name wins", {{NID_organizationName, "Org"}, {NID_commonName, "Host"}}, "Host"},
      {"organisation", {{NID_organizationalUnitName, "Unit"}, {NID_organizationName, "Org"}}, "Org"},
      {"unit", {{NID_countryName, "DE"}, {NID_organizationalUnitName, "Unit"}}, "Unit"},
      {"e-mail", {{NID_countryName, "DE"}, {NID_pkcs9_emailAddress, "ca@example.test"}}, "ca@example.test"},
      {"whole name", {{NID_countryName, "DE"}, {NID_localityName, "Köln"}}, "C = DE, L = Köln"},
      {"UTF-8 kept", {{NID_commonName, "Zoë Überserver"}}, "Zoë Überserver"},
      {"empty name", {}, ""},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Row);
    TqxTestKeyPair Pair = MakeTestCertificate({});
    std::unique_ptr<X509_NAME, decltype(&X509_NAME_free)> Name(X509_NAME_new(), &X509_NAME_free);
    for (const auto& [Nid, Value] : Case.Entries)
      ASSERT_EQ(X509_NAME_add_entry_by_NID(Name.get(), Nid, MBSTRING_UTF8,
                                           reinterpret_cast<const unsigned char*>(Value.c_str()), -1, -1, 0),
                1);
    SetSubject(Pair, Name.get());
    const TqxCertificate Certificate(Pair.Certificate.get());
    EXPECT_EQ(Certificate.SubjectName(), Case.Expected);
    EXPECT_EQ(Certificate.IssuerName(), Case.Expected);
  }
}

TEST(Certificate, Validity_InLocalTime) {
  const TScopedTimeZone Zone("XST-3");  // three hours east of UTC, no summer time
  TqxTestCertificateOptions Options;
  Options.NotBeforeOffsetSeconds = -7200;
  Options.LifetimeSeconds = 10 * 86400;
  const int64_t Now = int64_t(::time(nullptr));
  const TqxTestKeyPair Pair = MakeTestCertificate(Options);
  const TqxCertificate Certificate(Pair.Certificate.get());

  const double Tolerance = 5 / SecsPerDay;
  EXPECT_NEAR(Certificate.NotBefore(), UnixToDateTime(Now - 7200 + 3 * 3600), Tolerance);
  EXPECT_NEAR(Certificate.NotAfter(), UnixToDateTime(Now - 7200 + 10 * 86400 + 3 * 3600), Tolerance);
}

TEST(Certificate, KeyTypes_LengthAlgorithmAndContainer) {
  const struct {
    TqxTestKeyType Type;
    int Bits;
    const char* KeyOid;
    const char* KeyText;
    const char* SignatureText;
    const char* Container;
  } Cases[] = {
      {TqxTestKeyType::EcP256, 256, "1.2.840.10045.2.1", "id-ecPublicKey", "ecdsa-with-SHA256", "EC P-256"},
      {TqxTestKeyType::Rsa2048, 2048, "1.2.840.113549.1.1.1", "rsaEncryption", "sha256WithRSAEncryption",
       "RSA 2048"},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Container);
    TqxTestCertificateOptions Options;
    Options.KeyType = Case.Type;
    const TqxTestKeyPair Pair = MakeTestCertificate(Options);
    const TqxCertificate Certificate(Pair.Certificate.get(), Pair.Key.get());
    EXPECT_EQ(Certificate.PrivateKey(), Pair.Key.get());
    EXPECT_EQ(Certificate.KeyLength(), Case.Bits);
    EXPECT_EQ(Certificate.KeyAlgorithmOid(), Case.KeyOid);
    EXPECT_EQ(Certificate.KeyAlgorithmText(), Case.KeyText);
    EXPECT_EQ(Certificate.SignatureAlgorithmText(), Case.SignatureText);
    EXPECT_EQ(Certificate.KeyContainer(), Case.Container);
  }
}

TEST(Certificate, UnknownExtendedKeyUsage_ShownByItsIdentifier) {
  TqxTestCertificateOptions Options;
  Options.ExtendedKeyUsages = {"1.3.6.1.4.1.99999.7", cServerAuth};
  const TqxTestKeyPair Pair = MakeTestCertificate(Options);
  EXPECT_EQ(TqxCertificate(Pair.Certificate.get()).KeyUsageOids(), "1.3.6.1.4.1.99999.7,1.3.6.1.5.5.7.3.1");
}

TEST(Certificate, ExtendedKeyUsageThatCannotBeRead_Raises) {
  const struct {
    const char* Row;
    bool Repeated;
  } Cases[] = {{"not decodable", false}, {"present twice", true}};
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Row);
    const TqxTestKeyPair Pair = MakeTestCertificate({});
    if (Case.Repeated) {
      std::unique_ptr<EXTENDED_KEY_USAGE, decltype(&EXTENDED_KEY_USAGE_free)> Usages(sk_ASN1_OBJECT_new_null(),
                                                                                      &EXTENDED_KEY_USAGE_free);
      sk_ASN1_OBJECT_push(Usages.get(), OBJ_txt2obj(cServerAuth, 1));
      for (int I = 0; I < 2; ++I)
        ASSERT_EQ(X509_add1_ext_i2d(Pair.Certificate.get(), NID_ext_key_usage, Usages.get(), 0, X509V3_ADD_APPEND), 1);
    } else {
      std::unique_ptr<ASN1_OCTET_STRING, decltype(&ASN1_OCTET_STRING_free)> Junk(ASN1_OCTET_STRING_new(),
                                                                                  &ASN1_OCTET_STRING_free);
      ASSERT_EQ(ASN1_OCTET_STRING_set(Junk.get(), reinterpret_cast<const unsigned char*>("\x04\x01"), 2), 1);
      std::unique_ptr<X509_EXTENSION, decltype(&X509_EXTENSION_free)> Extension(
          X509_EXTENSION_create_by_NID(nullptr, NID_ext_key_usage, 0, Junk.get()), &X509_EXTENSION_free);
      ASSERT_EQ(X509_add_ext(Pair.Certificate.get(), Extension.get(), -1), 1);
    }
    EXPECT_THROW(TqxCertificate(Pair.Certificate.get()), EqxCryptError);
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
}

TEST(Certificate, FriendlyText_IsTheAlias) {
  const TqxTestKeyPair Pair = MakeTestCertificate({});
  ASSERT_EQ(X509_alias_set1(Pair.Certificate.get(), reinterpret_cast<const unsigned char*>("Mail server"), -1), 1);
  EXPECT_EQ(TqxCertificate(Pair.Certificate.get()).FriendlyText(), "Mail server");
}

TEST(Certificate, NoCertificate_RaisesCryptError) { EXPECT_THROW(TqxCertificate(nullptr), EqxCryptError); }

// ---------------------------------------------------------------- ownership

// Counts X509 objects freed while carrying the marker, so that a test sees
// exactly when the last reference went.
class CertificateOwnership : public ::testing::Test {
protected:
  static int MarkerIndex() {
    static const int Index = CRYPTO_get_ex_new_index(CRYPTO_EX_INDEX_X509, 0, nullptr, nullptr, nullptr, &OnFree);
    return Index;
  }
  static void OnFree(void*, void* AData, CRYPTO_EX_DATA*, int, long, void*) {
    if (AData != nullptr) ++*static_cast<int*>(AData);
  }
  // A certificate whose only reference is the returned object's.
  TqxCertificate* MakeOwned(bool AWithKey = false) {
    TqxTestKeyPair Pair = MakeTestCertificate({});
    EXPECT_EQ(X509_set_ex_data(Pair.Certificate.get(), MarkerIndex(), &FFreed), 1);
    return new TqxCertificate(Pair.Certificate.get(), AWithKey ? Pair.Key.get() : nullptr);
  }
  int FFreed = 0;
};

TEST_F(CertificateOwnership, CertificateHoldsItsOwnReference) {
  TqxCertificate* Certificate = MakeOwned(true);
  EXPECT_EQ(FFreed, 0);
  // Still usable after the caller dropped its references.
  EXPECT_EQ(X509_check_private_key(Certificate->Context(), Certificate->PrivateKey()), 1);
  delete Certificate;
  EXPECT_EQ(FFreed, 1);
}

TEST_F(CertificateOwnership, OwningList_FreesOnClearAndDestruction) {
  {
    TqxCertificateList List(true);
    EXPECT_TRUE(List.OwnsCertificates());
    List.Add(MakeOwned());
    List.Add(MakeOwned());
    ASSERT_EQ(List.Count(), 2);
    List.Clear();
    EXPECT_EQ(List.Count(), 0);
    EXPECT_EQ(FFreed, 2);
    List.Add(MakeOwned());
  }
  EXPECT_EQ(FFreed, 3);
}

TEST_F(CertificateOwnership, NonOwningList_LeavesCertificatesToTheirOwner) {
  std::unique_ptr<TqxCertificate> First(MakeOwned());
  std::unique_ptr<TqxCertificate> Second(MakeOwned());
  {
    TqxCertificateList List(false);
    List.Add(First.get());
    List.Add(Second.get());
    EXPECT_EQ(List.Items(0), First.get());
    EXPECT_EQ(List.Items(1), Second.get());
    EXPECT_THROW(List.Items(2), std::out_of_range);
    List.Clear();
    EXPECT_EQ(List.Count(), 0);
    List.Add(First.get());
  }
  EXPECT_EQ(FFreed, 0);
  EXPECT_EQ(First->SubjectName(), "localhost");
  First.reset();
  Second.reset();
  EXPECT_EQ(FFreed, 2);
}

// ---------------------------------------------------------------- PEM files

class CertificateFiles : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_TRUE(FDir.Valid()); }
  std::string Write(const std::string& AName, const std::string& AContent) {
    const std::string Path = FDir / AName;
    WritePemFile(Path, AContent);
    return Path;
  }
  // The message of the EqxCryptError ACall raises; fails the test if none.
  template <typename TCall>
  static std::string ErrorOf(TCall ACall) {
    try {
      ACall();
    } catch (const EqxCryptError& E) {
      return E.what();
    }
    ADD_FAILURE() << "no EqxCryptError";
    return {};
  }
  TTempDir FDir;
};

TEST_F(CertificateFiles, MatchingPair_LoadsCertificateWithKey) {
  enum class TLayout { Separate, KeyFirst, CertFirst, NoKeyFileName };
  const struct {
    const char* Row;
    TqxTestKeyType Type;
    TLayout Layout;
  } Cases[] = {
      {"separate files", TqxTestKeyType::EcP256, TLayout::Separate},
      {"one file, key first", TqxTestKeyType::Rsa2048, TLayout::KeyFirst},
      {"one file, certificate first", TqxTestKeyType::EcP256, TLayout::CertFirst},
      {"key file name left empty", TqxTestKeyType::EcP256, TLayout::NoKeyFileName},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Row);
    TqxTestCertificateOptions Options;
    Options.KeyType = Case.Type;
    const TqxTestKeyPair Pair = MakeTestCertificate(Options);
    const std::string CertPem = ToPem(Pair.Certificate.get());
    const std::string KeyPem = ToPem(Pair.Key.get());
    std::string CertFile, KeyFile;
    switch (Case.Layout) {
      case TLayout::Separate:
        CertFile = Write("cert.pem", CertPem);
        KeyFile = Write("key.pem", KeyPem);
        break;
      case TLayout::KeyFirst:
        CertFile = KeyFile = Write("both.pem", KeyPem + CertPem);
        break;
      case TLayout::CertFirst:
        CertFile = KeyFile = Write("both.pem", CertPem + KeyPem);
        break;
      case TLayout::NoKeyFileName:
        CertFile = Write("both.pem", CertPem + KeyPem);
        break;
    }
    const std::unique_ptr<TqxCertificate> Loaded = LoadCertificateFile(CertFile, KeyFile);
    ASSERT_TRUE(Loaded);
    EXPECT_EQ(X509_cmp(Loaded->Context(), Pair.Certificate.get()), 0);
    ASSERT_NE(Loaded->PrivateKey(), nullptr);
    EXPECT_EQ(EVP_PKEY_eq(Loaded->PrivateKey(), Pair.Key.get()), 1);
    EXPECT_FALSE(Loaded->KeyContainer().empty());
  }
}

TEST_F(CertificateFiles, Failures_NameTheFileAndNeverTheKey) {
  const TqxTestKeyPair Pair = MakeTestCertificate({});
  const TqxTestKeyPair Other = MakeTestCertificate({});
  const std::string Cert = Write("cert.pem", ToPem(Pair.Certificate.get()));
  const std::string Key = Write("key.pem", ToPem(Pair.Key.get()));
  const std::string OtherKey = Write("other-key.pem", ToPem(Other.Key.get()));
  const std::string Garbage = Write("garbage.pem", "this is not a certificate\n\x01\x02\x03\n");
  const std::string Empty = Write("empty.pem", "");
  const std::string Damaged = Write("damaged.pem", "-----BEGIN CERTIFICATE-----\nMIIB!!!!not base64\n"
                                                   "-----END CERTIFICATE-----\n");
  const std::string Missing = FDir / "missing.pem";

  std::unique_ptr<BIO, TBioDeleter> Bio(BIO_new(BIO_s_mem()));
  ASSERT_EQ(PEM_write_bio_PKCS8PrivateKey(Bio.get(), Pair.Key.get(), EVP_aes_256_cbc(), nullptr, 0, nullptr,
                                          const_cast<char*>("secret")),
            1);
  char* Data = nullptr;
  const long Size = BIO_get_mem_data(Bio.get(), &Data);
  const std::string Encrypted = Write("encrypted.pem", std::string(Data, size_t(Size)));
  std::unique_ptr<BIO, TBioDeleter> LegacyBio(BIO_new(BIO_s_mem()));
  ASSERT_EQ(PEM_write_bio_PrivateKey_traditional(LegacyBio.get(), Pair.Key.get(), EVP_aes_128_cbc(), nullptr, 0,
                                                 nullptr, const_cast<char*>("secret")),
            1);
  const long LegacySize = BIO_get_mem_data(LegacyBio.get(), &Data);
  const std::string LegacyEncrypted = Write("legacy-encrypted.pem", std::string(Data, size_t(LegacySize)));
  const std::string DamagedKey = Write("damaged-key.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");

  const struct {
    const char* Row;
    std::string CertFile, KeyFile;
    std::vector<std::string> Fragments;
  } Cases[] = {
      {"key of another certificate", Cert, OtherKey, {"does not belong", OtherKey, Cert}},
      {"missing certificate file", Missing, Key, {"Cannot open", Missing, "No such file"}},
      {"missing key file", Cert, Missing, {"Cannot open", Missing}},
      {"garbage certificate file", Garbage, Key, {"No certificate", Garbage}},
      {"empty certificate file", Empty, Key, {"No certificate", Empty}},
      {"damaged certificate", Damaged, Key, {"Cannot read", Damaged}},
      {"certificate but no key", Cert, Cert, {"No private key", Cert}},
      {"encrypted key", Cert, Encrypted, {"encrypted", Encrypted}},
      {"encrypted key, traditional form", Cert, LegacyEncrypted, {"encrypted", LegacyEncrypted}},
      {"damaged key", Cert, DamagedKey, {"damaged", DamagedKey}},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Row);
    const std::string Message = ErrorOf([&] { LoadCertificateFile(Case.CertFile, Case.KeyFile); });
    for (const std::string& Fragment : Case.Fragments) EXPECT_NE(Message.find(Fragment), std::string::npos) << Message;
    EXPECT_EQ(Message.find("PRIVATE KEY"), std::string::npos) << Message;
    EXPECT_EQ(ERR_peek_error(), 0u) << "error queue left filled";
  }
}

TEST_F(CertificateFiles, ChainFile_GivesEveryCertificateInOrder) {
  const TqxTestKeyPair Root = MakeCa("Root");
  const TqxTestKeyPair Intermediate = MakeTestCertificate(
      [] {
        TqxTestCertificateOptions Options;
        Options.CommonName = "Intermediate";
        Options.IsCa = true;
        return Options;
      }(),
      &Root);
  const TqxTestKeyPair Leaf = MakeTestCertificate({}, &Intermediate);
  // Text between the blocks and a key block are passed over.
  const std::string File = Write("chain.pem", "leaf:\n" + ToPem(Leaf.Certificate.get()) + ToPem(Leaf.Key.get()) +
                                                  "intermediate:\n" + ToPem(Intermediate.Certificate.get()) +
                                                  ToPem(Root.Certificate.get()));
  const auto Chain = LoadCertificateChainFile(File);
  ASSERT_EQ(Chain.size(), 3u);
  const char* Names[] = {"localhost", "Intermediate", "Root"};
  const char* Issuers[] = {"Intermediate", "Root", "Root"};
  for (size_t I = 0; I < Chain.size(); ++I) {
    EXPECT_EQ(Chain[I]->SubjectName(), Names[I]);
    EXPECT_EQ(Chain[I]->IssuerName(), Issuers[I]);
    EXPECT_EQ(Chain[I]->PrivateKey(), nullptr);
  }
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(CertificateFiles, ChainFile_EmptyMissingOrDamaged_Raises) {
  const std::string Good = ToPem(MakeTestCertificate({}).Certificate.get());
  const std::string Empty = Write("empty.pem", "");
  const std::string KeyOnly = Write("key.pem", ToPem(MakeTestCertificate({}).Key.get()));
  const std::string SecondDamaged =
      Write("damaged.pem", Good + "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  const std::string Missing = FDir / "missing.pem";
  const struct {
    const char* Row;
    std::string File;
    const char* Fragment;
  } Cases[] = {
      {"empty", Empty, "No certificate"},
      {"only a key", KeyOnly, "No certificate"},
      {"second damaged", SecondDamaged, "certificate 2"},
      {"missing", Missing, "Cannot open"},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Row);
    const std::string Message = ErrorOf([&] { LoadCertificateChainFile(Case.File); });
    EXPECT_NE(Message.find(Case.Fragment), std::string::npos) << Message;
    EXPECT_NE(Message.find(Case.File), std::string::npos) << Message;
  }
}

}  // namespace
}  // namespace qx::test
