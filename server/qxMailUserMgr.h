#pragma once

#include <string>

#include "server/qxUserMgr.h"

namespace qx {

// An account with an e-mail address: what the IMAP server keeps.
class TqxMailUserAccountItem : public TqxUserAccountItem {
public:
  const std::string& Email() const { return FEmail; }
  void SetEmail(std::string AValue) { FEmail = std::move(AValue); }

  // Copies Email too when ASource is a mail account.
  void Assign(const TqxUserAccountItem& ASource) override;

private:
  std::string FEmail;
};

// A list whose items are mail accounts.
class TqxMailUserAccountList : public TqxUserAccountList {
public:
  TqxMailUserAccountItem* Items(int AIndex) const {
    return static_cast<TqxMailUserAccountItem*>(TqxUserAccountList::Items(AIndex));
  }
  TqxMailUserAccountItem* Add() { return static_cast<TqxMailUserAccountItem*>(TqxUserAccountList::Add()); }
  TqxMailUserAccountItem* FindAccount(std::string_view AUserName) const {
    return static_cast<TqxMailUserAccountItem*>(TqxUserAccountList::FindAccount(AUserName));
  }

protected:
  std::unique_ptr<TqxUserAccountItem> CreateItem() const override;
};

class TqxMailUserAccountWrapper : public TqxUserAccountWrapper {
public:
  using TqxUserAccountWrapper::TqxUserAccountWrapper;
  // The account as a mail account; nullptr when there is none or it is a plain account.
  TqxMailUserAccountItem* Account() const {
    return dynamic_cast<TqxMailUserAccountItem*>(TqxUserAccountWrapper::Account());
  }
};

}  // namespace qx
