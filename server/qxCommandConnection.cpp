#include "common/qxTextUtils.h"
#include "server/qxTcpCommandServer.h"

namespace qx {

void TqxTcpCommandParams::Parse(const std::string& ALine) {
  FCommandLine = ALine;
  FDataLines = nullptr;
  const size_t Blank = ALine.find(' ');
  if (Blank == std::string::npos) {
    FCommand = UpperCase(ALine);
    FParams.clear();
  } else {
    FCommand = UpperCase(std::string_view(ALine).substr(0, Blank));
    FParams = ALine.substr(Blank + 1);
  }
}

void TqxTcpCommandParams::AssignLine(const TqxProcessLineContext& AContext) {
  FCommand = AContext.Info ? AContext.Info->Name() : std::string();
  FParams = AContext.Text;
  FCommandLine.clear();
  FDataLines = nullptr;
}

void TqxTcpCommandParams::AssignData(const TqxProcessMultiLineContext& AContext) {
  FCommand = AContext.Info ? AContext.Info->Name() : std::string();
  FParams.clear();
  FCommandLine.clear();
  FDataLines = AContext.Lines.get();
}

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
