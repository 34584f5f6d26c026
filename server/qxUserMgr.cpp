#include "server/qxUserMgr.h"

#include "common/qxTextUtils.h"
#include "security/qxPasswordHash.h"

namespace qx {

void TqxUserAccountItem::Assign(const TqxUserAccountItem& ASource) {
  FPassword = ASource.FPassword;
  FPasswordHash = ASource.FPasswordHash;
  FUserName = ASource.FUserName;
  FDisplayName = ASource.FDisplayName;
}

bool TqxUserAccountItem::CheckPassword(std::string_view APassword) const {
  if (!FPasswordHash.empty()) return VerifyPasswordHash(APassword, FPasswordHash);
  // The list's case rule is for user names only: a password that ignored
  // case would let a guesser off most of its letters.
  if (APassword.size() != FPassword.size()) return false;
  // No early exit: the time taken must not tell how much of a guess was right.
  unsigned char Difference = 0;
  for (size_t I = 0; I < APassword.size(); ++I) Difference |= static_cast<unsigned char>(APassword[I] ^ FPassword[I]);
  return Difference == 0;
}

std::unique_ptr<TqxUserAccountItem> TqxUserAccountList::CreateItem() const {
  return std::make_unique<TqxUserAccountItem>();
}

TqxUserAccountItem* TqxUserAccountList::Add() {
  FItems.push_back(CreateItem());
  FItems.back()->FCollection = this;
  return FItems.back().get();
}

void TqxUserAccountList::Delete(int AIndex) { FItems.erase(FItems.begin() + AIndex); }

bool TqxUserAccountList::SameName(std::string_view A, std::string_view B) const {
  return FCaseInsensitive ? SameText(A, B) : A == B;
}

TqxUserAccountItem* TqxUserAccountList::FindAccount(std::string_view AUserName) const {
  for (const auto& Item : FItems)
    if (SameName(Item->UserName(), AUserName)) return Item.get();
  return nullptr;
}

void TqxUserAccountList::Assign(const TqxUserAccountList& ASource) {
  if (&ASource == this) return;
  Clear();
  for (const auto& Item : ASource.FItems) Add()->Assign(*Item);
  FCaseInsensitive = ASource.FCaseInsensitive;
}

}  // namespace qx
