#include "server/qxTcpCommandParams.h"

#include "common/qxTextUtils.h"
#include "server/qxDataHandlers.h"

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

}  // namespace qx
