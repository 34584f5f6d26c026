#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qx {

class TqxUserAccountList;

// One configured account. The password is held as the host configured it:
// in clear, or as a crypt(3) hash that only LOGIN-style checks can use.
class TqxUserAccountItem {
public:
  TqxUserAccountItem() = default;
  virtual ~TqxUserAccountItem() = default;
  TqxUserAccountItem(const TqxUserAccountItem&) = delete;
  TqxUserAccountItem& operator=(const TqxUserAccountItem&) = delete;

  const std::string& UserName() const { return FUserName; }
  void SetUserName(std::string AValue) { FUserName = std::move(AValue); }
  const std::string& Password() const { return FPassword; }
  void SetPassword(std::string AValue) { FPassword = std::move(AValue); }
  // A crypt(3) hash ("$y$", "$6$", "$2b$"; see qxPasswordHash.h). When
  // set, CheckPassword verifies against it and Password is not used; the
  // mechanisms that need the secret itself (CRAM-MD5, NTLM) then find an
  // empty Password and fail as for a wrong one.
  const std::string& PasswordHash() const { return FPasswordHash; }
  void SetPasswordHash(std::string AValue) { FPasswordHash = std::move(AValue); }
  const std::string& DisplayName() const { return FDisplayName; }
  void SetDisplayName(std::string AValue) { FDisplayName = std::move(AValue); }

  // The list that owns this item, or none for an account made on the fly.
  TqxUserAccountList* Collection() const { return FCollection; }

  // Copies UserName, Password, PasswordHash and DisplayName (and what a
  // descendant adds).
  virtual void Assign(const TqxUserAccountItem& ASource);

  // Whether APassword is this account's password, compared exactly (the
  // list's CaseInsensitive rule applies to user names only): against
  // PasswordHash when there is one, which costs what its method costs and
  // may run on many threads at once, else against Password, in a time
  // that does not depend on where the texts differ.
  bool CheckPassword(std::string_view APassword) const;

private:
  friend class TqxUserAccountList;
  std::string FUserName;
  std::string FPassword;
  std::string FPasswordHash;
  std::string FDisplayName;
  TqxUserAccountList* FCollection = nullptr;
};

// An owned list of accounts in insertion order. Items are created by the list
// (Add) and destroyed with it or when deleted. Not thread-safe: configure it
// before the server starts.
class TqxUserAccountList {
public:
  TqxUserAccountList() = default;
  virtual ~TqxUserAccountList() = default;
  TqxUserAccountList(const TqxUserAccountList&) = delete;
  TqxUserAccountList& operator=(const TqxUserAccountList&) = delete;

  bool CaseInsensitive() const { return FCaseInsensitive; }
  void SetCaseInsensitive(bool AValue) { FCaseInsensitive = AValue; }

  int Count() const { return int(FItems.size()); }
  TqxUserAccountItem* Items(int AIndex) const { return FItems.at(size_t(AIndex)).get(); }
  TqxUserAccountItem* Add();
  void Delete(int AIndex);
  void Clear() { FItems.clear(); }

  // The first account, in list order, whose UserName equals AUserName under
  // the CaseInsensitive rule; nullptr when none.
  TqxUserAccountItem* FindAccount(std::string_view AUserName) const;

  // Replaces the items with copies of ASource's and takes its CaseInsensitive switch.
  void Assign(const TqxUserAccountList& ASource);

  // Compares under this list's CaseInsensitive rule.
  bool SameName(std::string_view A, std::string_view B) const;

protected:
  virtual std::unique_ptr<TqxUserAccountItem> CreateItem() const;

private:
  std::vector<std::unique_ptr<TqxUserAccountItem>> FItems;
  bool FCaseInsensitive = false;
};

// Carries one account through one authentication, whether it came from the
// list (not owned) or was made by a host event (owned, destroyed with it).
class TqxUserAccountWrapper {
public:
  TqxUserAccountWrapper(TqxUserAccountItem* AAccount, bool AOwnsAccount)
      : FAccount(AAccount), FOwnsAccount(AOwnsAccount) {}
  virtual ~TqxUserAccountWrapper() {
    if (FOwnsAccount) delete FAccount;
  }
  TqxUserAccountWrapper(const TqxUserAccountWrapper&) = delete;
  TqxUserAccountWrapper& operator=(const TqxUserAccountWrapper&) = delete;

  TqxUserAccountItem* Account() const { return FAccount; }
  bool OwnsAccount() const { return FOwnsAccount; }

private:
  TqxUserAccountItem* FAccount;
  bool FOwnsAccount;
};

}  // namespace qx
