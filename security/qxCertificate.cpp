#include "security/qxCertificate.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>

#include "common/qxTranslator.h"
#include "security/qxCryptUtils.h"

namespace qx {

namespace {

constexpr char cEmailOid[] = "1.2.840.113549.1.9.1";

struct TOpenSslFree {
  void operator()(unsigned char* AData) const noexcept { OPENSSL_free(AData); }
};

std::string UpperHex(const unsigned char* AData, size_t ASize) {
  static constexpr char cDigits[] = "0123456789ABCDEF";
  std::string Result;
  Result.reserve(ASize * 2);
  for (size_t I = 0; I < ASize; ++I) {
    Result += cDigits[AData[I] >> 4];
    Result += cDigits[AData[I] & 0x0F];
  }
  return Result;
}

std::string OidText(const ASN1_OBJECT* AObject) {
  if (AObject == nullptr) return {};
  // A first call for the length: an identifier has no upper bound.
  const int Length = OBJ_obj2txt(nullptr, 0, AObject, 1);
  if (Length <= 0) return {};
  std::string Result(size_t(Length) + 1, '\0');
  OBJ_obj2txt(Result.data(), Length + 1, AObject, 1);
  Result.resize(size_t(Length));
  return Result;
}

// OpenSSL's long name for identifiers it knows, else the identifier.
std::string OidToText(const ASN1_OBJECT* AObject) {
  const int Nid = OBJ_obj2nid(AObject);
  if (Nid != NID_undef)
    if (const char* Name = OBJ_nid2ln(Nid)) return Name;
  return OidText(AObject);
}

std::string Utf8Text(const ASN1_STRING* AValue) {
  unsigned char* Text = nullptr;
  const int Length = ASN1_STRING_to_UTF8(&Text, AValue);
  if (Length < 0) return {};
  std::string Result(reinterpret_cast<const char*>(Text), size_t(Length));
  OPENSSL_free(Text);
  return Result;
}

std::string FirstEntry(const X509_NAME* AName, int ANid) {
  const int Index = X509_NAME_get_index_by_NID(AName, ANid, -1);
  if (Index < 0) return {};
  return Utf8Text(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(AName, Index)));
}

std::string OneLineName(const X509_NAME* AName) {
  std::unique_ptr<BIO, decltype(&BIO_free)> Bio(BIO_new(BIO_s_mem()), &BIO_free);
  if (!Bio) RaiseCryptError("BIO_new");
  // UTF-8 as it is rather than escaped to \UXXXX.
  const unsigned long Flags = (XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB) | ASN1_STRFLGS_UTF8_CONVERT;
  if (X509_NAME_print_ex(Bio.get(), AName, 0, Flags) < 0) RaiseCryptError("X509_NAME_print_ex");
  char* Data = nullptr;
  const long Size = BIO_get_mem_data(Bio.get(), &Data);
  return Size > 0 ? std::string(Data, size_t(Size)) : std::string();
}

// The name a person would recognise the certificate by. Almost every
// certificate names itself by its common name; one without (some CA and
// client certificates) is best known by its organisation, unit or e-mail
// address, and a name with none of these is shown whole so that no
// certificate reads as blank.
std::string DisplayName(const X509_NAME* AName) {
  if (AName == nullptr) return {};
  for (const int Nid : {NID_commonName, NID_organizationName, NID_organizationalUnitName, NID_pkcs9_emailAddress}) {
    std::string Text = FirstEntry(AName, Nid);
    if (!Text.empty()) return Text;
  }
  return OneLineName(AName);
}

std::string ReadEmailAddress(X509* ACertificate) {
  const X509_NAME* Subject = X509_get_subject_name(ACertificate);
  // By identifier rather than by NID, the way the attribute is defined; an
  // empty value does not end the search.
  for (int I = 0; I < X509_NAME_entry_count(Subject); ++I) {
    const X509_NAME_ENTRY* Entry = X509_NAME_get_entry(Subject, I);
    if (OidText(X509_NAME_ENTRY_get_object(Entry)) != cEmailOid) continue;
    const ASN1_STRING* Value = X509_NAME_ENTRY_get_data(Entry);
    const int Length = ASN1_STRING_length(Value);
    if (Length <= 0) continue;
    std::string Text = TqxTranslator::GetString(ASN1_STRING_get0_data(Value), size_t(Length), "us-ascii");
    if (!Text.empty()) return Text;
  }

  std::unique_ptr<GENERAL_NAMES, decltype(&GENERAL_NAMES_free)> AltNames(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(ACertificate, NID_subject_alt_name, nullptr, nullptr)),
      &GENERAL_NAMES_free);
  for (int I = 0; I < sk_GENERAL_NAME_num(AltNames.get()); ++I) {
    const GENERAL_NAME* Name = sk_GENERAL_NAME_value(AltNames.get(), I);
    if (Name->type != GEN_EMAIL) continue;
    const ASN1_IA5STRING* Value = Name->d.rfc822Name;
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(Value)), size_t(ASN1_STRING_length(Value)));
  }
  return {};
}

// The content octets of the encoded INTEGER, sign byte included: a serial
// whose top bit is set reads with a leading 00, as the encoded certificate
// carries it.
std::string ReadSerial(X509* ACertificate) {
  const ASN1_INTEGER* Serial = X509_get0_serialNumber(ACertificate);
  unsigned char* Encoded = nullptr;
  const int Length = i2d_ASN1_INTEGER(Serial, &Encoded);
  if (Length <= 0) RaiseCryptError("i2d_ASN1_INTEGER");
  std::unique_ptr<unsigned char, TOpenSslFree> Owner(Encoded);
  const unsigned char* Content = Encoded;
  long ContentLength = 0;
  int Tag = 0, Class = 0;
  if (ASN1_get_object(&Content, &ContentLength, &Tag, &Class, Length) & 0x80) RaiseCryptError("ASN1_get_object");
  return UpperHex(Content, size_t(ContentLength));
}

TDateTime LocalDateTime(const ASN1_TIME* ATime) {
  if (ATime == nullptr) return 0;
  // The distance from the epoch: no time_t or struct tm limits on the way,
  // and a malformed time fails here.
  std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> Epoch(ASN1_TIME_set(nullptr, 0), &ASN1_TIME_free);
  int Days = 0, Seconds = 0;
  if (!Epoch || ASN1_TIME_diff(&Days, &Seconds, Epoch.get(), ATime) != 1) return 0;
  return UtcToLocal(UnixToDateTime(int64_t(Days) * 86400 + Seconds));
}

std::string ReadKeyUsageOids(X509* ACertificate) {
  int Critical = 0;
  std::unique_ptr<EXTENDED_KEY_USAGE, decltype(&EXTENDED_KEY_USAGE_free)> Usages(
      static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(ACertificate, NID_ext_key_usage, &Critical, nullptr)),
      &EXTENDED_KEY_USAGE_free);
  if (!Usages) {
    // -1: no such extension. Otherwise it is there twice (-2) or does not
    // decode.
    if (Critical == -1) return {};
    RaiseCryptError("X509_get_ext_d2i");
  }
  std::string Result;
  for (int I = 0; I < sk_ASN1_OBJECT_num(Usages.get()); ++I) {
    const std::string Oid = OidText(sk_ASN1_OBJECT_value(Usages.get(), I));
    if (Oid.empty()) continue;
    if (!Result.empty()) Result += ',';
    Result += Oid;
  }
  return Result;
}

// The key lives in memory beside the certificate, not in a named container,
// so the field says what kind of key is held ("EC P-256", "RSA 2048"): enough
// for a log line, and empty exactly when there is no private key.
std::string KeyDescription(EVP_PKEY* AKey) {
  if (AKey == nullptr) return {};
  const char* TypeName = EVP_PKEY_get0_type_name(AKey);
  const std::string Type = TypeName != nullptr ? TypeName : "key";
  if (EVP_PKEY_is_a(AKey, "EC")) {
    char Group[80] = {};
    size_t GroupLength = 0;
    if (EVP_PKEY_get_group_name(AKey, Group, sizeof(Group), &GroupLength) == 1) {
      const char* Nist = EC_curve_nid2nist(OBJ_txt2nid(Group));
      return Type + " " + (Nist != nullptr ? Nist : Group);
    }
    return Type;
  }
  if (EVP_PKEY_is_a(AKey, "RSA") || EVP_PKEY_is_a(AKey, "RSA-PSS") || EVP_PKEY_is_a(AKey, "DSA")) {
    const int Bits = EVP_PKEY_get_bits(AKey);
    if (Bits > 0) return Type + " " + std::to_string(Bits);
  }
  return Type;
}

}  // namespace

TqxCertificate::TqxCertificate(X509* ACertificate, EVP_PKEY* AKey) {
  if (ACertificate == nullptr)
    RaiseCryptError("No certificate given", int(ERR_PACK(ERR_LIB_X509, 0, ERR_R_PASSED_NULL_PARAMETER)));
  if (X509_up_ref(ACertificate) != 1) RaiseCryptError("X509_up_ref");
  FContext = ACertificate;
  if (AKey != nullptr) {
    if (EVP_PKEY_up_ref(AKey) != 1) {
      X509_free(FContext);
      RaiseCryptError("EVP_PKEY_up_ref");
    }
    FPrivateKey = AKey;
  }

  try {
    FSubjectName = DisplayName(X509_get_subject_name(FContext));
    FIssuerName = DisplayName(X509_get_issuer_name(FContext));
    FEmailAddress = ReadEmailAddress(FContext);
    FSerial = ReadSerial(FContext);
    FNotBefore = LocalDateTime(X509_get0_notBefore(FContext));
    FNotAfter = LocalDateTime(X509_get0_notAfter(FContext));
    int AliasLength = 0;
    if (const unsigned char* Alias = X509_alias_get0(FContext, &AliasLength))
      FFriendlyText.assign(reinterpret_cast<const char*>(Alias), size_t(AliasLength));
    FKeyUsageOids = ReadKeyUsageOids(FContext);
    const long Version = X509_get_version(FContext);
    FFormatVersion = Version >= 0 && Version <= 2 ? uint8_t(Version) : 0;

    const ASN1_OBJECT* Object = nullptr;
    X509_ALGOR_get0(&Object, nullptr, nullptr, X509_get0_tbs_sigalg(FContext));
    FSignatureAlgorithmOid = OidText(Object);
    FSignatureAlgorithmText = OidToText(Object);

    ASN1_OBJECT* KeyObject = nullptr;
    if (X509_PUBKEY_get0_param(&KeyObject, nullptr, nullptr, nullptr, X509_get_X509_PUBKEY(FContext)) == 1) {
      FKeyAlgorithmOid = OidText(KeyObject);
      FKeyAlgorithmText = OidToText(KeyObject);
    }
    // Null for a key type this OpenSSL cannot decode: length 0.
    if (EVP_PKEY* PublicKey = X509_get0_pubkey(FContext)) FKeyLength = EVP_PKEY_get_bits(PublicKey);
    FKeyContainer = KeyDescription(FPrivateKey);

    unsigned char Digest[EVP_MAX_MD_SIZE];
    unsigned int DigestLength = 0;
    if (X509_digest(FContext, EVP_sha1(), Digest, &DigestLength) != 1) RaiseCryptError("X509_digest");
    FSha1Hash = UpperHex(Digest, DigestLength);

    if (const ASN1_OCTET_STRING* KeyId = X509_get0_subject_key_id(FContext))
      FSubjectKeyId = UpperHex(ASN1_STRING_get0_data(KeyId), size_t(ASN1_STRING_length(KeyId)));
  } catch (...) {
    EVP_PKEY_free(FPrivateKey);
    X509_free(FContext);
    throw;
  }
}

TqxCertificate::~TqxCertificate() {
  EVP_PKEY_free(FPrivateKey);
  X509_free(FContext);
}

}  // namespace qx
