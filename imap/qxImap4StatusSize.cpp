#include "common/qxUtils.h"
#include "imap/qxImap4Server.h"

// STATUS=SIZE (RFC 8438): how much a mailbox holds, so that a client can
// show it without fetching every RFC822.SIZE.
namespace qx {

uint64_t TqxImap4Server::MailBoxSize(TqxImap4CommandConnection& AConnection, const TqxImap4MessageList& AMessages,
                                     const std::string& AMailBox) {
  uint64_t Total = 0;
  TqxStringList Source;
  for (int I = 0; I < AMessages.Count(); ++I) {
    const TqxImap4MessageItem& Message = AMessages.Items(I);
    if (Message.Size > 0) {
      Total += Message.Size;
      continue;
    }
    Source.Clear();
    bool Success = true;
    DoGetMessageSource(AConnection, Source, Message.Name, AMailBox, Success);
    if (Success) Total += uint64_t(GetStringsSize(Source));
  }
  return Total;
}

}  // namespace qx
