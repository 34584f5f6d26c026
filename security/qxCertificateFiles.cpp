#include "security/qxCertificateFiles.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdint>
#include <system_error>

#include "security/qxCryptUtils.h"

namespace qx {

namespace {

struct TBioDeleter {
  void operator()(BIO* ABio) const noexcept { BIO_free(ABio); }
};
struct TX509Deleter {
  void operator()(X509* ACertificate) const noexcept { X509_free(ACertificate); }
};
struct TPkeyDeleter {
  void operator()(EVP_PKEY* AKey) const noexcept { EVP_PKEY_free(AKey); }
};
using TBioPtr = std::unique_ptr<BIO, TBioDeleter>;
using TX509Ptr = std::unique_ptr<X509, TX509Deleter>;
using TPkeyPtr = std::unique_ptr<EVP_PKEY, TPkeyDeleter>;

std::string Quoted(const std::string& AFile) { return "\"" + AFile + "\""; }

// AWhat and the file, then the oldest queued error's reason (never any of
// the file's content); the queue is emptied either way.
[[noreturn]] void RaiseFileError(const std::string& AWhat, const std::string& AFile) {
  const unsigned long Code = ERR_get_error();
  ERR_clear_error();
  std::string Message = AWhat + " " + Quoted(AFile);
  if (ERR_SYSTEM_ERROR(Code))
    Message += ": " + std::generic_category().message(ERR_GET_REASON(Code));
  else if (const char* Reason = Code != 0 ? ERR_reason_error_string(Code) : nullptr)
    Message += std::string(": ") + Reason;
  RaiseCryptError(Message, static_cast<int>(static_cast<uint32_t>(Code)));
}

TBioPtr OpenFile(const std::string& AFile, const char* AWhat) {
  // Whatever an earlier caller left queued is not this file's fault.
  ERR_clear_error();
  TBioPtr Bio(BIO_new_file(AFile.c_str(), "r"));
  if (!Bio) RaiseFileError(std::string("Cannot open the ") + AWhat, AFile);
  return Bio;
}

// The only answer to a passphrase request: none. Without it OpenSSL would
// prompt on the terminal of a server process.
int RefusePassphrase(char*, int, int, void*) { return -1; }

// One PEM block as read, its content wiped when done.
struct TPemBlock {
  char* Name = nullptr;
  char* Header = nullptr;
  unsigned char* Data = nullptr;
  long Length = 0;
  TPemBlock() = default;
  TPemBlock(const TPemBlock&) = delete;
  TPemBlock& operator=(const TPemBlock&) = delete;
  ~TPemBlock() {
    OPENSSL_free(Name);
    OPENSSL_free(Header);
    OPENSSL_clear_free(Data, size_t(Length));
  }
};

bool EndsWith(const std::string& AText, const std::string& AEnd) {
  return AText.size() >= AEnd.size() && AText.compare(AText.size() - AEnd.size(), AEnd.size(), AEnd) == 0;
}

// OpenSSL's key decoders report "unsupported" alike for a file without a
// key, a damaged key and an encrypted one; going through the blocks first
// tells the three apart.
TPkeyPtr ReadPrivateKey(BIO* ABio, const std::string& AFile) {
  for (;;) {
    TPemBlock Block;
    if (PEM_read_bio(ABio, &Block.Name, &Block.Header, &Block.Data, &Block.Length) != 1) {
      const unsigned long Code = ERR_peek_last_error();
      if (ERR_GET_LIB(Code) == ERR_LIB_PEM && ERR_GET_REASON(Code) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        RaiseCryptError("No private key in " + Quoted(AFile), 0);
      }
      RaiseFileError("Cannot read the private key in", AFile);
    }
    const std::string Name = Block.Name;
    if (!EndsWith(Name, "PRIVATE KEY")) continue;
    if (Name == PEM_STRING_PKCS8 || std::string(Block.Header).find("ENCRYPTED") != std::string::npos) {
      ERR_clear_error();
      RaiseCryptError("The private key in " + Quoted(AFile) + " is encrypted; only unencrypted keys can be used", 0);
    }
    // Handed back to OpenSSL as this one block, so that every key format it
    // knows is read the same way.
    std::unique_ptr<BIO, TBioDeleter> KeyBio(BIO_new(BIO_s_secmem()));
    if (!KeyBio || PEM_write_bio(KeyBio.get(), Block.Name, Block.Header, Block.Data, Block.Length) <= 0)
      RaiseFileError("Cannot read the private key in", AFile);
    TPkeyPtr Key(PEM_read_bio_PrivateKey(KeyBio.get(), nullptr, &RefusePassphrase, nullptr));
    if (!Key) {
      // The decoders say only "unsupported" here.
      const unsigned long Code = ERR_get_error();
      ERR_clear_error();
      RaiseCryptError("The private key in " + Quoted(AFile) + " is damaged or of a kind OpenSSL cannot read",
                      static_cast<int>(static_cast<uint32_t>(Code)));
    }
    return Key;
  }
}

// True when only "no more PEM blocks" is queued: the normal end of a file.
bool OnlyEndOfBlocks() {
  const unsigned long Code = ERR_peek_last_error();
  return Code == 0 || (ERR_GET_LIB(Code) == ERR_LIB_PEM && ERR_GET_REASON(Code) == PEM_R_NO_START_LINE);
}

}  // namespace

std::unique_ptr<TqxCertificate> LoadCertificateFile(const std::string& ACertFile, const std::string& AKeyFile) {
  const std::string& KeyFile = AKeyFile.empty() ? ACertFile : AKeyFile;

  TBioPtr CertBio = OpenFile(ACertFile, "certificate file");
  TX509Ptr Certificate(PEM_read_bio_X509(CertBio.get(), nullptr, nullptr, nullptr));
  if (!Certificate) {
    if (OnlyEndOfBlocks()) {
      ERR_clear_error();
      RaiseCryptError("No certificate in " + Quoted(ACertFile), 0);
    }
    RaiseFileError("Cannot read the certificate in", ACertFile);
  }

  TBioPtr KeyBio = OpenFile(KeyFile, "private key file");
  TPkeyPtr Key = ReadPrivateKey(KeyBio.get(), KeyFile);

  if (X509_check_private_key(Certificate.get(), Key.get()) != 1) {
    const unsigned long Code = ERR_get_error();
    ERR_clear_error();
    RaiseCryptError("The private key in " + Quoted(KeyFile) + " does not belong to the certificate in " +
                        Quoted(ACertFile),
                    static_cast<int>(static_cast<uint32_t>(Code)));
  }
  return std::make_unique<TqxCertificate>(Certificate.get(), Key.get());
}

std::vector<std::unique_ptr<TqxCertificate>> LoadCertificateChainFile(const std::string& AFile) {
  TBioPtr Bio = OpenFile(AFile, "certificate file");
  std::vector<std::unique_ptr<TqxCertificate>> Result;
  while (TX509Ptr Certificate{PEM_read_bio_X509(Bio.get(), nullptr, nullptr, nullptr)})
    Result.push_back(std::make_unique<TqxCertificate>(Certificate.get()));
  if (!OnlyEndOfBlocks()) RaiseFileError("Cannot read certificate " + std::to_string(Result.size() + 1) + " in", AFile);
  ERR_clear_error();
  if (Result.empty()) RaiseCryptError("No certificate in " + Quoted(AFile), 0);
  return Result;
}

}  // namespace qx
