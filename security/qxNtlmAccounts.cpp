#include "security/qxNtlmAccounts.h"

#include <openssl/crypto.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "common/qxUtils.h"

namespace qx {

namespace {

// Samba writes 32 X's for "no hash" and "NO PASSWORD" padded with X's to 32
// for an account that needs none.
enum class THashField { Hash, None, Malformed };

THashField ReadHash(std::string_view AField, TqxNtlmHash& AHash) {
  if (AField.size() != 32) return THashField::Malformed;
  if (AField == std::string(32, 'X') || AField.substr(0, 11) == "NO PASSWORD") return THashField::None;
  auto Digit = [](char C) -> int {
    if (C >= '0' && C <= '9') return C - '0';
    if (C >= 'a' && C <= 'f') return C - 'a' + 10;
    if (C >= 'A' && C <= 'F') return C - 'A' + 10;
    return -1;
  };
  for (size_t I = 0; I < AHash.size(); ++I) {
    const int High = Digit(AField[2 * I]);
    const int Low = Digit(AField[2 * I + 1]);
    if (High < 0 || Low < 0) return THashField::Malformed;
    AHash[I] = uint8_t(High * 16 + Low);
  }
  return THashField::Hash;
}

std::vector<std::string_view> SplitColons(std::string_view ALine) {
  std::vector<std::string_view> Fields;
  size_t From = 0;
  for (;;) {
    const size_t Colon = ALine.find(':', From);
    Fields.push_back(ALine.substr(From, Colon == std::string_view::npos ? std::string_view::npos : Colon - From));
    if (Colon == std::string_view::npos) break;
    From = Colon + 1;
  }
  return Fields;
}

[[noreturn]] void RaiseLineError(const std::string& AFileName, int ALine, const std::string& AWhat) {
  throw EqxNtlmAccountsError("the password file " + AFileName + ", line " + std::to_string(ALine) + ": " + AWhat);
}

}  // namespace

std::optional<TqxNtlmAccount> TqxNtlmMemoryAccounts::Find(std::string_view AUserName) const {
  const std::string Key = NtlmUpperCase(AUserName);
  std::shared_lock Guard(FLock);
  const auto Found = FAccounts.find(Key);
  if (Found == FAccounts.end()) return std::nullopt;
  return Found->second;
}

void TqxNtlmMemoryAccounts::AddPassword(std::string_view AUserName, std::string_view APassword) {
  TqxNtlmHash Hash = NtlmNtHash(APassword);
  AddHash(AUserName, Hash);
  OPENSSL_cleanse(Hash.data(), Hash.size());
}

void TqxNtlmMemoryAccounts::AddHash(std::string_view AUserName, const TqxNtlmHash& ANtHash) {
  if (AUserName.empty()) throw EqxNtlmAccountsError("an NTLM account needs a user name");
  std::unique_lock Guard(FLock);
  FAccounts[NtlmUpperCase(AUserName)] = {std::string(AUserName), ANtHash};
}

size_t TqxNtlmMemoryAccounts::LoadSmbPasswdFile(const std::string& AFileName) {
  std::FILE* File = std::fopen(AFileName.c_str(), "rb");
  if (!File) throw EqxNtlmAccountsError("cannot read the password file " + AFileName + ": " + SysErrorText(errno), errno);
  std::string Text;
  char Buffer[4096];
  size_t Got = 0;
  while ((Got = std::fread(Buffer, 1, sizeof(Buffer), File)) > 0) Text.append(Buffer, Got);
  const bool Failed = std::ferror(File) != 0;
  std::fclose(File);
  if (Failed) throw EqxNtlmAccountsError("cannot read the password file " + AFileName);
  const size_t Result = LoadSmbPasswdText(Text, AFileName);
  OPENSSL_cleanse(Text.data(), Text.size());
  return Result;
}

size_t TqxNtlmMemoryAccounts::LoadSmbPasswdText(std::string_view AText, const std::string& AFileName) {
  std::vector<TqxNtlmAccount> Found;
  size_t Start = 0;
  for (int LineNumber = 1; Start < AText.size(); ++LineNumber) {
    size_t End = AText.find('\n', Start);
    if (End == std::string_view::npos) End = AText.size();
    std::string_view Line = AText.substr(Start, End - Start);
    Start = End + 1;
    if (!Line.empty() && Line.back() == '\r') Line.remove_suffix(1);
    const size_t First = Line.find_first_not_of(" \t");
    if (First == std::string_view::npos || Line[First] == '#') continue;

    // user:uid:LM:NT:[flags]:LCT-xxxxxxxx: (older files stop after NT).
    const std::vector<std::string_view> Fields = SplitColons(Line);
    if (Fields.size() < 4) RaiseLineError(AFileName, LineNumber, "not user:uid:LM hash:NT hash:[flags]:LCT");
    if (Fields[0].empty()) RaiseLineError(AFileName, LineNumber, "no user name");
    // Hosts make a mailbox directory of the name.
    if (Fields[0].find('/') != std::string_view::npos || Fields[0] == "." || Fields[0] == "..")
      RaiseLineError(AFileName, LineNumber, "the user name is not a plain name");
    if (Fields[1].empty() || Fields[1].find_first_not_of("0123456789") != std::string_view::npos)
      RaiseLineError(AFileName, LineNumber, "the uid is not a number");
    TqxNtlmHash Ignored{}, NtHash{};
    if (ReadHash(Fields[2], Ignored) == THashField::Malformed)
      RaiseLineError(AFileName, LineNumber, "the LM hash field is not 32 hexadecimal digits or X's");
    OPENSSL_cleanse(Ignored.data(), Ignored.size());
    const THashField Nt = ReadHash(Fields[3], NtHash);
    if (Nt == THashField::Malformed)
      RaiseLineError(AFileName, LineNumber, "the NT hash field is not 32 hexadecimal digits or X's");
    std::string_view Flags;
    if (Fields.size() > 4 && !Fields[4].empty()) {
      Flags = Fields[4];
      if (Flags.size() < 2 || Flags.front() != '[' || Flags.back() != ']')
        RaiseLineError(AFileName, LineNumber, "the account flags are not in brackets");
    }
    // Disabled and locked accounts, and the trust accounts of machines and
    // domains, never log in to mail.
    if (Nt == THashField::None || Flags.find_first_of("DLWSI") != std::string_view::npos) continue;
    Found.push_back({std::string(Fields[0]), NtHash});
    OPENSSL_cleanse(NtHash.data(), NtHash.size());
  }
  for (TqxNtlmAccount& Account : Found) {
    AddHash(Account.UserName, Account.NtHash);
    OPENSSL_cleanse(Account.NtHash.data(), Account.NtHash.size());
  }
  return Found.size();
}

size_t TqxNtlmMemoryAccounts::Count() const {
  std::shared_lock Guard(FLock);
  return FAccounts.size();
}

std::vector<TqxNtlmAccount> TqxNtlmMemoryAccounts::Accounts() const {
  std::shared_lock Guard(FLock);
  std::vector<TqxNtlmAccount> Result;
  Result.reserve(FAccounts.size());
  for (const auto& [Key, Account] : FAccounts) Result.push_back(Account);
  return Result;
}

}  // namespace qx
