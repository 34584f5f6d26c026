#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/qxDateTime.h"

namespace qx {

// One X.509 certificate, and for this side's certificate its private key,
// with the commonly shown facts read into plain fields when it is made, so
// that event handlers can look at them without touching OpenSSL. Immutable
// after construction; safe to read from many threads.
class TqxCertificate {
public:
  // Takes references of its own on ACertificate and AKey (X509_up_ref /
  // EVP_PKEY_up_ref); the caller keeps its own. AKey may be null (a peer's
  // certificate). Raises EqxCryptError when ACertificate is null or its
  // extended key usage extension cannot be decoded.
  explicit TqxCertificate(X509* ACertificate, EVP_PKEY* AKey = nullptr);
  ~TqxCertificate();
  TqxCertificate(const TqxCertificate&) = delete;
  TqxCertificate& operator=(const TqxCertificate&) = delete;

  X509* Context() const noexcept { return FContext; }
  // Null when the certificate came without its key.
  EVP_PKEY* PrivateKey() const noexcept { return FPrivateKey; }

  // The common name; without one the organisation, the unit or the e-mail
  // attribute, in that order; without any of these the whole name.
  const std::string& SubjectName() const noexcept { return FSubjectName; }
  // The subject's e-mail attribute, else the first e-mail alternative name.
  const std::string& EmailAddress() const noexcept { return FEmailAddress; }
  const std::string& IssuerName() const noexcept { return FIssuerName; }
  // Local time; 0 when the date cannot be converted.
  TDateTime NotAfter() const noexcept { return FNotAfter; }
  TDateTime NotBefore() const noexcept { return FNotBefore; }
  // Uppercase hexadecimal of the encoded integer, most significant byte
  // first (so with a leading 00 when the first bit is set).
  const std::string& Serial() const noexcept { return FSerial; }
  const std::string& FriendlyText() const noexcept { return FFriendlyText; }
  // 0, 1 or 2 for X.509 versions 1, 2 and 3.
  uint8_t FormatVersion() const noexcept { return FFormatVersion; }
  // What kind of private key is held ("EC P-256", "RSA 2048"); empty when
  // the certificate has no private key.
  const std::string& KeyContainer() const noexcept { return FKeyContainer; }
  // Identifiers in dotted form; the texts are OpenSSL's long names, or the
  // identifier when OpenSSL has none.
  const std::string& KeyAlgorithmOid() const noexcept { return FKeyAlgorithmOid; }
  const std::string& KeyAlgorithmText() const noexcept { return FKeyAlgorithmText; }
  const std::string& SignatureAlgorithmOid() const noexcept { return FSignatureAlgorithmOid; }
  const std::string& SignatureAlgorithmText() const noexcept { return FSignatureAlgorithmText; }
  // Enhanced key usage identifiers joined with ","; empty when the
  // extension is absent.
  const std::string& KeyUsageOids() const noexcept { return FKeyUsageOids; }
  // Uppercase hexadecimal; the key id empty when the extension is absent.
  const std::string& Sha1Hash() const noexcept { return FSha1Hash; }
  const std::string& SubjectKeyId() const noexcept { return FSubjectKeyId; }
  // Bits of the public key; 0 when OpenSSL cannot read the key.
  int KeyLength() const noexcept { return FKeyLength; }

private:
  X509* FContext = nullptr;
  EVP_PKEY* FPrivateKey = nullptr;
  std::string FSubjectName;
  std::string FEmailAddress;
  std::string FIssuerName;
  TDateTime FNotAfter = 0;
  TDateTime FNotBefore = 0;
  std::string FSerial;
  std::string FFriendlyText;
  uint8_t FFormatVersion = 0;
  std::string FKeyContainer;
  std::string FKeyAlgorithmOid;
  std::string FKeyAlgorithmText;
  std::string FSignatureAlgorithmOid;
  std::string FSignatureAlgorithmText;
  std::string FKeyUsageOids;
  std::string FSha1Hash;
  std::string FSubjectKeyId;
  int FKeyLength = 0;
};

// Several certificates: this side's certificate and the extra chain
// certificates, in order. Frees them on Clear and destruction only when
// made to own them.
class TqxCertificateList {
public:
  explicit TqxCertificateList(bool AOwnsCertificates) : FOwnsCertificates(AOwnsCertificates) {}
  ~TqxCertificateList() { Clear(); }
  TqxCertificateList(const TqxCertificateList&) = delete;
  TqxCertificateList& operator=(const TqxCertificateList&) = delete;

  bool OwnsCertificates() const noexcept { return FOwnsCertificates; }
  void Add(TqxCertificate* ACertificate) { FItems.push_back(ACertificate); }
  int Count() const noexcept { return int(FItems.size()); }
  TqxCertificate* Items(int AIndex) const { return FItems.at(size_t(AIndex)); }
  void Clear() noexcept {
    if (FOwnsCertificates)
      for (TqxCertificate* Item : FItems) delete Item;
    FItems.clear();
  }

private:
  bool FOwnsCertificates;
  std::vector<TqxCertificate*> FItems;
};

}  // namespace qx
