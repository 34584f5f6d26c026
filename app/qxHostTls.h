#pragma once

#include <memory>
#include <string>
#include <vector>

#include "security/qxCertificate.h"
#include "server/qxTcpServerTls.h"

namespace qx {

// "1.2,1.3" as TLS flags; each item one of 1.0, 1.1, 1.2, 1.3. Raises
// std::invalid_argument naming the item it cannot read.
TqxTlsFlags ParseTlsVersions(const std::string& AText);

// What a host presents in its TLS handshakes: this side's certificate with
// its key, and the extra chain certificates that go with it, read from PEM
// files once, before the servers start.
class TqxHostTlsIdentity {
public:
  // AKeyFile empty: the key is in ACertFile. AChainFile empty: no extra
  // certificates. Raises EqxCryptError naming the file that failed.
  void Load(const std::string& ACertFile, const std::string& AKeyFile, const std::string& AChainFile);
  bool Loaded() const noexcept { return FCertificate != nullptr; }
  const TqxCertificate* Certificate() const noexcept { return FCertificate.get(); }

  // Makes AServer present this identity. The identity must outlive the
  // server's running time and must not be loaded again meanwhile.
  void Install(TqxTcpServerTls& AServer);

private:
  std::unique_ptr<TqxCertificate> FCertificate;
  std::vector<std::unique_ptr<TqxCertificate>> FChain;
};

}  // namespace qx
