#include "security/qxPasswordHash.h"

#include <crypt.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "common/qxUtils.h"
#include "security/qxCryptUtils.h"

namespace qx {

namespace {

struct TqxHashForm {
  std::string_view Prefix;
  size_t HashLength;  // of the part after the last "$"
};

// bcrypt's last part is the 22-character salt and the 31-character hash.
constexpr TqxHashForm cForms[] = {{"$y$", 43}, {"$6$", 86}, {"$2b$", 53}};

const TqxHashForm* FormOf(std::string_view AText) {
  for (const TqxHashForm& Form : cForms)
    if (AText.starts_with(Form.Prefix)) return &Form;
  return nullptr;
}

bool IsCryptChar(char C) {
  return (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9') || C == '.' || C == '/';
}

// crypt_data is 32 KB: too large for a worker's stack to carry lightly,
// and wiped afterwards, since it held the password's derived state.
struct TqxCryptBuffer {
  std::unique_ptr<crypt_data> Data = std::make_unique<crypt_data>();
  ~TqxCryptBuffer() { OPENSSL_cleanse(Data.get(), sizeof(crypt_data)); }
};

}  // namespace

bool HasPasswordHashPrefix(std::string_view AText) { return FormOf(AText) != nullptr; }

bool IsPasswordHash(std::string_view AText) {
  const TqxHashForm* Form = FormOf(AText);
  if (Form == nullptr || AText.size() >= CRYPT_OUTPUT_SIZE) return false;
  const size_t LastDollar = AText.rfind('$');
  if (LastDollar < Form->Prefix.size()) return false;
  const std::string_view Hash = AText.substr(LastDollar + 1);
  if (Hash.size() != Form->HashLength || !std::all_of(Hash.begin(), Hash.end(), IsCryptChar)) return false;
  // crypt_checksalt lets any two-digit bcrypt cost through; crypt itself
  // takes 04 to 31 only.
  if (Form->Prefix == "$2b$") {
    if (LastDollar != 6 || AText[4] < '0' || AText[4] > '9' || AText[5] < '0' || AText[5] > '9') return false;
    const int Cost = (AText[4] - '0') * 10 + (AText[5] - '0');
    if (Cost < 4 || Cost > 31) return false;
  }
  return crypt_checksalt(std::string(AText).c_str()) == CRYPT_SALT_OK;
}

bool VerifyPasswordHash(std::string_view APassword, const std::string& AHash) {
  if (APassword.find('\0') != std::string_view::npos || !IsPasswordHash(AHash)) return false;
  const std::string Phrase(APassword);
  TqxCryptBuffer Buffer;
  const char* Result = crypt_rn(Phrase.c_str(), AHash.c_str(), Buffer.Data.get(), int(sizeof(crypt_data)));
  if (Result == nullptr) return false;
  const size_t Length = std::strlen(Result);
  return Length == AHash.size() && EqualConstTime(Result, AHash.data(), Length);
}

std::string HashPassword(std::string_view APassword, const std::string& APrefix) {
  if (FormOf(APrefix) == nullptr || FormOf(APrefix)->Prefix != APrefix)
    throw EqxCryptError("unknown password hash method " + APrefix, 0);
  if (APassword.find('\0') != std::string_view::npos)
    throw EqxCryptError("a password for crypt cannot hold a NUL byte", 0);
  char Setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // No random bytes given: libcrypt takes them from the kernel itself.
  if (crypt_gensalt_rn(APrefix.c_str(), 0, nullptr, 0, Setting, int(sizeof(Setting))) == nullptr)
    throw EqxCryptError("crypt_gensalt: " + SysErrorText(errno), errno);
  const std::string Phrase(APassword);
  TqxCryptBuffer Buffer;
  const char* Result = crypt_rn(Phrase.c_str(), Setting, Buffer.Data.get(), int(sizeof(crypt_data)));
  if (Result == nullptr) throw EqxCryptError("crypt: " + SysErrorText(errno), errno);
  return Result;
}

}  // namespace qx
