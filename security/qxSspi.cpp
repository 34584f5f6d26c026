#include "security/qxSspi.h"

#include <openssl/err.h>

#include <cstdio>

namespace qx {

namespace {

struct TqxSspiText {
  int Code;
  const char* Text;
};

constexpr TqxSspiText cFrameworkTexts[] = {
    {sspi::cLibraryNotLoaded, "Could not load the dll (schannel.dll, security.dll or secur32.dll)"},
    {sspi::cNoInitRoutine, "Could not get security initialization routine"},
    {sspi::cCannotInitialize, "Could not initialize the security package"},
    {sspi::cAcquireCredentialsFailed, "AcquireCredentials failed"},
    {sspi::cNoSecurityPackage, "None of needed security package was found"},
    {sspi::cCannotQueryPackage, "Could not query package information"},
    {sspi::cNoLocalCertificate, "Error querying local certificate"},
    {sspi::cServerCredentialsFailed, "Error occured when authenticating server credentials"},
    {sspi::cNotSupported, "Not supported"},
    {sspi::cOutOfMemory, "Out of memory"},
};

// The system's message texts for the statuses the packages raise.
constexpr TqxSspiText cStatusTexts[] = {
    {sspi::SEC_E_INSUFFICIENT_MEMORY, "Not enough memory is available to complete this request"},
    {sspi::SEC_E_INVALID_HANDLE, "The handle specified is invalid"},
    {sspi::SEC_E_UNSUPPORTED_FUNCTION, "The function requested is not supported"},
    {sspi::SEC_E_INTERNAL_ERROR, "The Local Security Authority cannot be contacted"},
    {sspi::SEC_E_SECPKG_NOT_FOUND, "The requested security package does not exist"},
    {sspi::SEC_E_INVALID_TOKEN, "The token supplied to the function is invalid"},
    {sspi::SEC_E_LOGON_DENIED, "The logon attempt failed"},
    {sspi::SEC_E_NO_CREDENTIALS, "No credentials are available in the security package"},
    {sspi::SEC_E_MESSAGE_ALTERED, "The message or signature supplied for verification has been altered"},
    {sspi::SEC_E_OUT_OF_SEQUENCE, "The message supplied for verification is out of sequence"},
    {sspi::SEC_E_INCOMPLETE_MESSAGE, "The supplied message is incomplete. The signature was not verified"},
    {sspi::SEC_E_ALGORITHM_MISMATCH,
     "The client and server cannot communicate, because they do not possess a common algorithm"},
    {sspi::SEC_E_DECRYPT_FAILURE, "The specified data could not be decrypted"},
    {sspi::SEC_E_CERT_UNKNOWN, "An unknown error occurred while processing the certificate"},
    {sspi::SEC_E_UNTRUSTED_ROOT, "The certificate chain was issued by an authority that is not trusted"},
    {sspi::SEC_E_ILLEGAL_MESSAGE, "The message received was unexpected or badly formatted"},
};

const char* FindText(const TqxSspiText* ABegin, const TqxSspiText* AEnd, int ACode) {
  for (const TqxSspiText* Entry = ABegin; Entry != AEnd; ++Entry)
    if (Entry->Code == ACode) return Entry->Text;
  return nullptr;
}

}  // namespace

std::string TqxSspi::SspiErrorText(int ACode, bool* AKnown) {
  if (AKnown) *AKnown = true;
  if (const char* Text = FindText(std::begin(cFrameworkTexts), std::end(cFrameworkTexts), ACode)) return Text;
  if (const char* Text = FindText(std::begin(cStatusTexts), std::end(cStatusTexts), ACode)) return Text;
  // Codes from OpenSSL's error queue carry a library number; statuses and
  // framework codes never look like one OpenSSL has a reason for.
  if (ACode > 0)
    if (const char* Reason = ERR_reason_error_string(static_cast<unsigned long>(ACode))) return Reason;
  if (AKnown) *AKnown = false;
  char Buffer[64];
  std::snprintf(Buffer, sizeof(Buffer), "The unknown error was occured: %x", static_cast<unsigned>(ACode));
  return Buffer;
}

void TqxSspi::RaiseSspiError(int ACode) { throw EqxSSPIError(SspiErrorText(ACode), ACode); }

void TqxSspi::RaiseSspiError(int ACode, int ASecondCode) {
  bool Known = false;
  std::string Text = SspiErrorText(ACode, &Known);
  if (!Known) Text = SspiErrorText(ASecondCode);
  throw EqxSSPIError(Text, ACode);
}

}  // namespace qx
