#pragma once

#include <cstdint>
#include <string>

#include "common/qxError.h"

namespace qx {

// A failure of a security package: a TLS handshake or record the engine
// refused, an NTLM token that does not authenticate, or a package that
// cannot be set up. ErrorCode is a security status (SEC_E_* and friends,
// as a signed 32-bit number), an OpenSSL error code where the TLS library
// refused something, or one of the framework codes below.
class EqxSSPIError : public EqxError {
public:
  using EqxError::EqxError;
};

namespace sspi {
// Framework codes.
inline constexpr int cLibraryNotLoaded = -1;
inline constexpr int cNoInitRoutine = -2;
inline constexpr int cCannotInitialize = -3;
inline constexpr int cAcquireCredentialsFailed = -4;
inline constexpr int cNoSecurityPackage = -5;
inline constexpr int cCannotQueryPackage = -6;
inline constexpr int cNoLocalCertificate = -9;
inline constexpr int cServerCredentialsFailed = -11;
inline constexpr int cNotSupported = -12;
inline constexpr int cOutOfMemory = 20;

// Security statuses the packages here report.
inline constexpr int32_t SEC_E_OK = 0;
inline constexpr int32_t SEC_I_CONTINUE_NEEDED = 0x00090312;
inline constexpr int32_t SEC_I_COMPLETE_NEEDED = 0x00090313;
inline constexpr int32_t SEC_I_COMPLETE_AND_CONTINUE = 0x00090314;
inline constexpr int32_t SEC_I_CONTEXT_EXPIRED = 0x00090317;
inline constexpr int32_t SEC_I_RENEGOTIATE = 0x00090321;
inline constexpr int32_t SEC_E_INSUFFICIENT_MEMORY = int32_t(0x80090300u);
inline constexpr int32_t SEC_E_INVALID_HANDLE = int32_t(0x80090301u);
inline constexpr int32_t SEC_E_UNSUPPORTED_FUNCTION = int32_t(0x80090302u);
inline constexpr int32_t SEC_E_INTERNAL_ERROR = int32_t(0x80090304u);
inline constexpr int32_t SEC_E_SECPKG_NOT_FOUND = int32_t(0x80090305u);
inline constexpr int32_t SEC_E_INVALID_TOKEN = int32_t(0x80090308u);
inline constexpr int32_t SEC_E_LOGON_DENIED = int32_t(0x8009030Cu);
inline constexpr int32_t SEC_E_NO_CREDENTIALS = int32_t(0x8009030Eu);
inline constexpr int32_t SEC_E_MESSAGE_ALTERED = int32_t(0x8009030Fu);
inline constexpr int32_t SEC_E_OUT_OF_SEQUENCE = int32_t(0x80090310u);
inline constexpr int32_t SEC_E_INCOMPLETE_MESSAGE = int32_t(0x80090318u);
inline constexpr int32_t SEC_E_ALGORITHM_MISMATCH = int32_t(0x80090331u);
inline constexpr int32_t SEC_E_DECRYPT_FAILURE = int32_t(0x80090330u);
inline constexpr int32_t SEC_E_CERT_UNKNOWN = int32_t(0x80090327u);
inline constexpr int32_t SEC_E_UNTRUSTED_ROOT = int32_t(0x80090325u);
inline constexpr int32_t SEC_E_ILLEGAL_MESSAGE = int32_t(0x80090326u);
}  // namespace sspi

// The common base of the security packages: the error texts and the way
// their failures are raised. The packages themselves are built on OpenSSL
// here, so there is no security library to load.
class TqxSspi {
public:
  TqxSspi() = default;
  virtual ~TqxSspi() = default;
  TqxSspi(const TqxSspi&) = delete;
  TqxSspi& operator=(const TqxSspi&) = delete;

  // The text for ACode: the framework codes' own texts, the texts of the
  // security statuses above, OpenSSL's reason text for a code from its
  // error queue; else "The unknown error was occured: <hex>" with
  // AKnown false.
  static std::string SspiErrorText(int ACode, bool* AKnown = nullptr);
  [[noreturn]] static void RaiseSspiError(int ACode);
  // As above, but when ACode has no text of its own the message is that of
  // ASecondCode; the error code stays ACode.
  [[noreturn]] static void RaiseSspiError(int ACode, int ASecondCode);
};

}  // namespace qx
