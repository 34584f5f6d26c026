#pragma once

// Certificates and keys made on the fly for tests: nothing is read from disk
// and nothing is cached, so every call gives a fresh key. Safe to call from
// many threads at once. Not installed; test binaries link qx_security_testing.

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qx::test {

struct TqxX509Deleter {
  void operator()(X509* ACertificate) const noexcept;
};
struct TqxPkeyDeleter {
  void operator()(EVP_PKEY* AKey) const noexcept;
};
using TqxX509Ptr = std::unique_ptr<X509, TqxX509Deleter>;
using TqxPkeyPtr = std::unique_ptr<EVP_PKEY, TqxPkeyDeleter>;

enum class TqxTestKeyType { EcP256, Rsa2048 };

struct TqxTestCertificateOptions {
  std::string CommonName = "localhost";  // no CN attribute when empty
  std::string Email;                     // subject emailAddress attribute, when not empty
  std::string AltEmail;                  // subjectAltName rfc822Name, when not empty
  std::vector<std::string> DnsNames{"localhost"};     // subjectAltName DNS entries
  std::vector<std::string> IpAddresses{"127.0.0.1"};  // subjectAltName IP entries (v4 or v6 text)
  std::vector<std::string> ExtendedKeyUsages;         // OIDs in dotted form
  std::vector<uint8_t> Serial{0x01};                  // most significant byte first
  bool IsCa = false;  // basicConstraints CA:TRUE and keyUsage keyCertSign, cRLSign
  bool SubjectKeyId = true;
  TqxTestKeyType KeyType = TqxTestKeyType::EcP256;
  int64_t NotBeforeOffsetSeconds = -3600;  // relative to now
  int64_t LifetimeSeconds = 30 * 86400;
  // The version field: 2 is X.509 v3. Below 2 no extensions are written,
  // since only v3 certificates may carry them.
  int Version = 2;
  std::string Organization;  // subject O attribute, when not empty
};

struct TqxTestKeyPair {
  TqxX509Ptr Certificate;
  TqxPkeyPtr Key;
};

// A new key of AOptions.KeyType and a certificate for it. Self-signed when
// AIssuer is null; otherwise issued by AIssuer's certificate and signed with
// its key (SHA-256), with an authority key identifier when the issuer has a
// subject key identifier. Raises EqxCryptError when OpenSSL refuses a value
// (an OID or IP address that does not parse, for instance).
TqxTestKeyPair MakeTestCertificate(const TqxTestCertificateOptions& AOptions = {},
                                   const TqxTestKeyPair* AIssuer = nullptr);

std::string ToPem(X509* ACertificate);
// PKCS#8, unencrypted ("BEGIN PRIVATE KEY").
std::string ToPem(EVP_PKEY* AKey);
// Creates or truncates APath; EqxFileStreamError when it cannot be written.
void WritePemFile(const std::string& APath, const std::string& APem);

}  // namespace qx::test
