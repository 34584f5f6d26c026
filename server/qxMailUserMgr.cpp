#include "server/qxMailUserMgr.h"

namespace qx {

void TqxMailUserAccountItem::Assign(const TqxUserAccountItem& ASource) {
  TqxUserAccountItem::Assign(ASource);
  if (const auto* Mail = dynamic_cast<const TqxMailUserAccountItem*>(&ASource)) FEmail = Mail->FEmail;
}

std::unique_ptr<TqxUserAccountItem> TqxMailUserAccountList::CreateItem() const {
  return std::make_unique<TqxMailUserAccountItem>();
}

}  // namespace qx
