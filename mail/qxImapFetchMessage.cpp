#include "mail/qxImapFetchMessage.h"

namespace qx {

const TqxHeaderIndex& TqxImap4FetchMessage::Header() {
  if (FStructure) return FStructure->Header();
  if (!FHeader) FHeader.emplace(FText.Lines(), 0, FText.LineCount());
  return *FHeader;
}

const TqxImap4BodyPart& TqxImap4FetchMessage::Structure() {
  if (!FStructure) {
    // The header an earlier item indexed is the root's: it is not read twice.
    TqxHeaderIndex Header = FHeader ? std::move(*FHeader) : TqxHeaderIndex(FText.Lines(), 0, FText.LineCount());
    FHeader.reset();
    FStructure = TqxImap4BodyPart::ParseMessage(FText, std::move(Header));
  }
  return *FStructure;
}

}  // namespace qx
