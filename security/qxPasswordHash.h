#pragma once

#include <string>
#include <string_view>

namespace qx {

// Password hashes in the crypt(3) forms that the system's libcrypt
// (libxcrypt) verifies: yescrypt ("$y$"), SHA-512 ("$6$") and bcrypt
// ("$2b$"). The work is done by crypt_rn with a buffer of the caller's
// own, so any number of threads verify at once. Every function may be
// called from any thread.

// AText starts like one of the three forms; says nothing of the rest.
bool HasPasswordHashPrefix(std::string_view AText);
// AText is a complete hash of one of the three forms that libcrypt can
// check passwords against: its setting is accepted by crypt_checksalt and
// the hash part has the length of its method.
bool IsPasswordHash(std::string_view AText);
// Whether APassword hashes to AHash; the comparison takes the same time
// wherever the texts differ. False for a password with a NUL byte (crypt
// cannot take one) and for an AHash that IsPasswordHash refuses.
bool VerifyPasswordHash(std::string_view APassword, const std::string& AHash);
// A new hash of APassword with a fresh random salt, by default yescrypt at
// libcrypt's default cost. APrefix is "$y$", "$6$" or "$2b$". Raises
// EqxCryptError when libcrypt fails (or the password holds a NUL byte).
std::string HashPassword(std::string_view APassword, const std::string& APrefix = "$y$");

}  // namespace qx
