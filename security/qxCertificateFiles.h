#pragma once

// Reading certificates and keys from PEM files, for hosts that answer the
// TLS server's certificate event. The library itself never loads files.

#include <memory>
#include <string>
#include <vector>

#include "security/qxCertificate.h"

namespace qx {

// This side's certificate with its private key: the first certificate of
// ACertFile and the first private key of AKeyFile, which may be the same
// file (an empty AKeyFile means ACertFile). Only unencrypted keys are read,
// never with a passphrase prompt. Raises EqxCryptError, naming the file,
// when a file cannot be read, holds no certificate or key, the key is
// encrypted, or the key does not belong to the certificate. The messages
// never quote file content. Safe from any thread.
std::unique_ptr<TqxCertificate> LoadCertificateFile(const std::string& ACertFile, const std::string& AKeyFile);

// Every certificate of a PEM file, in file order (the extra chain
// certificates, for instance), without keys. Text outside the PEM blocks and
// blocks of other kinds are skipped. Raises EqxCryptError, naming the file,
// when it cannot be read, holds no certificate or a damaged one.
std::vector<std::unique_ptr<TqxCertificate>> LoadCertificateChainFile(const std::string& AFile);

}  // namespace qx
