#include "app/qxHostTls.h"

#include <stdexcept>

#include "security/qxCertificateFiles.h"

namespace qx {

TqxTlsFlags ParseTlsVersions(const std::string& AText) {
  TqxTlsFlags Flags;
  size_t Start = 0;
  for (;;) {
    const size_t Comma = AText.find(',', Start);
    const std::string Item = AText.substr(Start, Comma == std::string::npos ? std::string::npos : Comma - Start);
    if (Item == "1.0")
      Flags.Include(tfUseTLS);
    else if (Item == "1.1")
      Flags.Include(tfUseTLS11);
    else if (Item == "1.2")
      Flags.Include(tfUseTLS12);
    else if (Item == "1.3")
      Flags.Include(tfUseTLS13);
    else
      throw std::invalid_argument("unknown TLS version \"" + Item + "\" (use 1.0, 1.1, 1.2, 1.3)");
    if (Comma == std::string::npos) return Flags;
    Start = Comma + 1;
  }
}

void TqxHostTlsIdentity::Load(const std::string& ACertFile, const std::string& AKeyFile,
                              const std::string& AChainFile) {
  auto Certificate = LoadCertificateFile(ACertFile, AKeyFile);
  std::vector<std::unique_ptr<TqxCertificate>> Chain;
  if (!AChainFile.empty()) Chain = LoadCertificateChainFile(AChainFile);
  FCertificate = std::move(Certificate);
  FChain = std::move(Chain);
}

void TqxHostTlsIdentity::Install(TqxTcpServerTls& AServer) {
  AServer.OnGetCertificate = [this](TqxTcpServerTls&, TqxCertificate*& ACertificate, TqxCertificateList& AExtraCerts,
                                    bool& Handled) {
    if (!FCertificate) return;
    ACertificate = FCertificate.get();
    for (const auto& Extra : FChain) AExtraCerts.Add(Extra.get());
    Handled = true;
  };
}

}  // namespace qx
