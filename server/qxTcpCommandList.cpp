#include "server/qxTcpCommandList.h"

#include "server/qxTcpCommandServer.h"

namespace qx {

void TqxTcpCustomCommandInfo::Execute(TqxCommandConnection& AConnection, TqxTcpCommandParams& AParams) {
  if (TqxTcpCommandServer* Server = this->Server()) Server->DoCustomCommand(AConnection, AParams);
}

TqxTcpCommandInfo& TqxTcpCommandList::Add(std::unique_ptr<TqxTcpCommandInfo> AInfo) {
  AInfo->SetServer(&FServer);
  FItems.push_back(std::move(AInfo));
  return *FItems.back();
}

TqxTcpCommandInfo* TqxTcpCommandList::Find(std::string_view AName) const {
  for (const auto& Item : FItems)
    if (Item->Name() == AName) return Item.get();
  return nullptr;
}

}  // namespace qx
