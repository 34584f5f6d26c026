#include "security/testing/qxTestCertificates.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdio>

#include "common/qxError.h"
#include "security/qxCryptUtils.h"

namespace qx::test {

void TqxX509Deleter::operator()(X509* ACertificate) const noexcept { X509_free(ACertificate); }

void TqxPkeyDeleter::operator()(EVP_PKEY* AKey) const noexcept { EVP_PKEY_free(AKey); }

namespace {

struct TBioDeleter {
  void operator()(BIO* ABio) const noexcept { BIO_free(ABio); }
};
struct TBnDeleter {
  void operator()(BIGNUM* ANumber) const noexcept { BN_free(ANumber); }
};
struct TGeneralNamesDeleter {
  void operator()(GENERAL_NAMES* ANames) const noexcept { GENERAL_NAMES_free(ANames); }
};
struct TEkuDeleter {
  void operator()(EXTENDED_KEY_USAGE* AUsages) const noexcept { EXTENDED_KEY_USAGE_free(AUsages); }
};
struct TExtensionDeleter {
  void operator()(X509_EXTENSION* AExtension) const noexcept { X509_EXTENSION_free(AExtension); }
};

void Check(bool AOk, const char* AOperation) {
  if (!AOk) RaiseCryptError(AOperation);
}

TqxPkeyPtr MakeKey(TqxTestKeyType AType) {
  EVP_PKEY* Key = AType == TqxTestKeyType::Rsa2048 ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048))
                                                   : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  Check(Key != nullptr, "EVP_PKEY_Q_keygen");
  return TqxPkeyPtr(Key);
}

void AddNameEntry(X509_NAME* AName, int ANid, int AType, const std::string& AValue) {
  if (AValue.empty()) return;
  Check(X509_NAME_add_entry_by_NID(AName, ANid, AType, reinterpret_cast<const unsigned char*>(AValue.data()),
                                   int(AValue.size()), -1, 0) == 1,
        "X509_NAME_add_entry_by_NID");
}

void AddGeneralName(GENERAL_NAMES* ANames, int AType, const std::string& AValue) {
  GENERAL_NAME* Name = GENERAL_NAME_new();
  Check(Name != nullptr, "GENERAL_NAME_new");
  ASN1_IA5STRING* Text = ASN1_IA5STRING_new();
  if (Text == nullptr || ASN1_STRING_set(Text, AValue.data(), int(AValue.size())) != 1) {
    ASN1_IA5STRING_free(Text);
    GENERAL_NAME_free(Name);
    RaiseCryptError("ASN1_STRING_set");
  }
  GENERAL_NAME_set0_value(Name, AType, Text);
  if (sk_GENERAL_NAME_push(ANames, Name) <= 0) {
    GENERAL_NAME_free(Name);
    RaiseCryptError("sk_GENERAL_NAME_push");
  }
}

void AddIpAddress(GENERAL_NAMES* ANames, const std::string& AAddress) {
  ASN1_OCTET_STRING* Octets = a2i_IPADDRESS(AAddress.c_str());
  Check(Octets != nullptr, "a2i_IPADDRESS");
  GENERAL_NAME* Name = GENERAL_NAME_new();
  if (Name == nullptr) {
    ASN1_OCTET_STRING_free(Octets);
    RaiseCryptError("GENERAL_NAME_new");
  }
  GENERAL_NAME_set0_value(Name, GEN_IPADD, Octets);
  if (sk_GENERAL_NAME_push(ANames, Name) <= 0) {
    GENERAL_NAME_free(Name);
    RaiseCryptError("sk_GENERAL_NAME_push");
  }
}

void AddConfExtension(X509* ACertificate, X509V3_CTX* AContext, int ANid, const char* AValue) {
  std::unique_ptr<X509_EXTENSION, TExtensionDeleter> Extension(
      X509V3_EXT_conf_nid(nullptr, AContext, ANid, AValue));
  Check(Extension != nullptr, "X509V3_EXT_conf_nid");
  Check(X509_add_ext(ACertificate, Extension.get(), -1) == 1, "X509_add_ext");
}

void AddExtensions(X509* ACertificate, X509* AIssuer, const TqxTestCertificateOptions& AOptions) {
  X509V3_CTX Context;
  X509V3_set_ctx(&Context, AIssuer, ACertificate, nullptr, nullptr, 0);

  if (AOptions.IsCa) {
    AddConfExtension(ACertificate, &Context, NID_basic_constraints, "critical,CA:TRUE");
    AddConfExtension(ACertificate, &Context, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
  } else {
    AddConfExtension(ACertificate, &Context, NID_basic_constraints, "CA:FALSE");
  }

  std::unique_ptr<GENERAL_NAMES, TGeneralNamesDeleter> AltNames(GENERAL_NAMES_new());
  Check(AltNames != nullptr, "GENERAL_NAMES_new");
  for (const std::string& Dns : AOptions.DnsNames) AddGeneralName(AltNames.get(), GEN_DNS, Dns);
  for (const std::string& Ip : AOptions.IpAddresses) AddIpAddress(AltNames.get(), Ip);
  if (!AOptions.AltEmail.empty()) AddGeneralName(AltNames.get(), GEN_EMAIL, AOptions.AltEmail);
  if (sk_GENERAL_NAME_num(AltNames.get()) > 0)
    Check(X509_add1_ext_i2d(ACertificate, NID_subject_alt_name, AltNames.get(), 0, X509V3_ADD_DEFAULT) == 1,
          "X509_add1_ext_i2d");

  if (!AOptions.ExtendedKeyUsages.empty()) {
    std::unique_ptr<EXTENDED_KEY_USAGE, TEkuDeleter> Usages(sk_ASN1_OBJECT_new_null());
    Check(Usages != nullptr, "sk_ASN1_OBJECT_new_null");
    for (const std::string& Oid : AOptions.ExtendedKeyUsages) {
      ASN1_OBJECT* Object = OBJ_txt2obj(Oid.c_str(), 1);
      Check(Object != nullptr, "OBJ_txt2obj");
      if (sk_ASN1_OBJECT_push(Usages.get(), Object) <= 0) {
        ASN1_OBJECT_free(Object);
        RaiseCryptError("sk_ASN1_OBJECT_push");
      }
    }
    Check(X509_add1_ext_i2d(ACertificate, NID_ext_key_usage, Usages.get(), 0, X509V3_ADD_DEFAULT) == 1,
          "X509_add1_ext_i2d");
  }

  if (AOptions.SubjectKeyId) AddConfExtension(ACertificate, &Context, NID_subject_key_identifier, "hash");
  // Lets a verifier pick the issuer by key, when the issuer has a key id.
  if (AIssuer != ACertificate && X509_get0_subject_key_id(AIssuer) != nullptr)
    AddConfExtension(ACertificate, &Context, NID_authority_key_identifier, "keyid:always");
}

}  // namespace

TqxTestKeyPair MakeTestCertificate(const TqxTestCertificateOptions& AOptions, const TqxTestKeyPair* AIssuer) {
  TqxTestKeyPair Result;
  Result.Key = MakeKey(AOptions.KeyType);
  Result.Certificate.reset(X509_new());
  X509* Certificate = Result.Certificate.get();
  Check(Certificate != nullptr, "X509_new");

  Check(X509_set_version(Certificate, AOptions.Version) == 1, "X509_set_version");

  std::unique_ptr<BIGNUM, TBnDeleter> Serial(
      BN_bin2bn(AOptions.Serial.data(), int(AOptions.Serial.size()), nullptr));
  Check(Serial != nullptr, "BN_bin2bn");
  Check(BN_to_ASN1_INTEGER(Serial.get(), X509_get_serialNumber(Certificate)) != nullptr, "BN_to_ASN1_INTEGER");

  Check(X509_gmtime_adj(X509_getm_notBefore(Certificate), long(AOptions.NotBeforeOffsetSeconds)) != nullptr,
        "X509_gmtime_adj");
  Check(X509_gmtime_adj(X509_getm_notAfter(Certificate),
                        long(AOptions.NotBeforeOffsetSeconds + AOptions.LifetimeSeconds)) != nullptr,
        "X509_gmtime_adj");

  X509_NAME* Subject = X509_get_subject_name(Certificate);
  AddNameEntry(Subject, NID_organizationName, MBSTRING_UTF8, AOptions.Organization);
  AddNameEntry(Subject, NID_commonName, MBSTRING_UTF8, AOptions.CommonName);
  AddNameEntry(Subject, NID_pkcs9_emailAddress, MBSTRING_ASC, AOptions.Email);

  X509* IssuerCertificate = AIssuer != nullptr ? AIssuer->Certificate.get() : Certificate;
  EVP_PKEY* SigningKey = AIssuer != nullptr ? AIssuer->Key.get() : Result.Key.get();
  Check(IssuerCertificate != nullptr && SigningKey != nullptr, "MakeTestCertificate issuer");
  Check(X509_set_issuer_name(Certificate, X509_get_subject_name(IssuerCertificate)) == 1, "X509_set_issuer_name");
  Check(X509_set_pubkey(Certificate, Result.Key.get()) == 1, "X509_set_pubkey");

  if (AOptions.Version >= 2) AddExtensions(Certificate, IssuerCertificate, AOptions);

  Check(X509_sign(Certificate, SigningKey, EVP_sha256()) > 0, "X509_sign");
  return Result;
}

namespace {

std::string BioText(BIO* ABio) {
  char* Data = nullptr;
  const long Size = BIO_get_mem_data(ABio, &Data);
  return Size > 0 ? std::string(Data, size_t(Size)) : std::string();
}

}  // namespace

std::string ToPem(X509* ACertificate) {
  std::unique_ptr<BIO, TBioDeleter> Bio(BIO_new(BIO_s_mem()));
  Check(Bio != nullptr, "BIO_new");
  Check(PEM_write_bio_X509(Bio.get(), ACertificate) == 1, "PEM_write_bio_X509");
  return BioText(Bio.get());
}

std::string ToPem(EVP_PKEY* AKey) {
  std::unique_ptr<BIO, TBioDeleter> Bio(BIO_new(BIO_s_mem()));
  Check(Bio != nullptr, "BIO_new");
  Check(PEM_write_bio_PrivateKey(Bio.get(), AKey, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "PEM_write_bio_PrivateKey");
  return BioText(Bio.get());
}

void WritePemFile(const std::string& APath, const std::string& APem) {
  std::FILE* File = std::fopen(APath.c_str(), "wb");
  if (File == nullptr) throw EqxFileStreamError("Cannot create file \"" + APath + "\"", errno);
  const bool Written = std::fwrite(APem.data(), 1, APem.size(), File) == APem.size();
  const int WriteErrno = errno;
  if (std::fclose(File) != 0 || !Written)
    throw EqxFileStreamError("Cannot write file \"" + APath + "\"", Written ? errno : WriteErrno);
}

}  // namespace qx::test
