#pragma once

#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/qxError.h"
#include "security/qxNtlmCrypto.h"

namespace qx {

// What the NTLM acceptor knows of an account: its name as the database
// spells it (the name a login ends with) and the NT hash of its password.
struct TqxNtlmAccount {
  std::string UserName;
  TqxNtlmHash NtHash{};
};

// The accounts NTLM logins are checked against, supplied by the host in
// place of the system's accounts. Find matches user names without regard
// to case, folding them the way NTOWFv2 does (ASCII and Latin-1 letters),
// so that a name the client's key was made with finds its account. Find
// may be called from many threads at once.
class TqxNtlmAccountDatabase {
public:
  virtual ~TqxNtlmAccountDatabase() = default;
  virtual std::optional<TqxNtlmAccount> Find(std::string_view AUserName) const = 0;
};

// A password or accounts file that cannot be read or has a line that is
// not understood. The message names the file and the line, never what the
// line holds.
class EqxNtlmAccountsError : public EqxError {
public:
  using EqxError::EqxError;
};

// The accounts in memory. Adding a user that is already there (in any
// case) replaces it. Reads and changes may come from any thread; a change
// made while logins run is seen by the logins that look the user up after it.
class TqxNtlmMemoryAccounts : public TqxNtlmAccountDatabase {
public:
  std::optional<TqxNtlmAccount> Find(std::string_view AUserName) const override;

  // Raises EqxNtlmAccountsError for an empty user name.
  void AddPassword(std::string_view AUserName, std::string_view APassword);
  void AddHash(std::string_view AUserName, const TqxNtlmHash& ANtHash);
  // Adds the accounts of a Samba password file: one
  // "user:uid:LM hash:NT hash:[flags]:LCT-time:" a line, the hashes 32
  // hexadecimal digits (or X's, or "NO PASSWORD" padded with X's). Blank
  // lines and lines starting with "#" are skipped, and so are accounts that
  // are disabled or locked (flags D, L), trust accounts of machines and domains (flags W,
  // S, I) and accounts without an NT hash. All or nothing: a line that is
  // not understood raises EqxNtlmAccountsError naming the file and the line
  // number, and then no account of the file has been added. Returns the
  // number of accounts added.
  size_t LoadSmbPasswdFile(const std::string& AFileName);
  // As LoadSmbPasswdFile, with the file's text given; AFileName only
  // names it in messages.
  size_t LoadSmbPasswdText(std::string_view AText, const std::string& AFileName);

  size_t Count() const;
  // A copy of every account, in the order of their folded names.
  std::vector<TqxNtlmAccount> Accounts() const;

private:
  mutable std::shared_mutex FLock;
  std::map<std::string, TqxNtlmAccount> FAccounts;  // by folded name; guarded by FLock
};

}  // namespace qx
