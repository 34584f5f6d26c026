// FETCH of a whole message, its header or its text sent from the store's
// reader, a chunk at a time, instead of from its lines in memory.

#include "common/qxUtils.h"
#include "imap/qxImap4FetchSteps.h"
#include "imap/qxImap4FetchStream.h"
#include "imap/qxImap4ModSeqSteps.h"
#include "imap/qxImap4Server.h"
#include "imap/qxImap4StorageSteps.h"

namespace qx {

void TqxImap4Server::DoGetMessageFile(TqxImap4CommandConnection& AConnection, const std::string& AMessageName,
                                      const std::string& AMailBox, std::unique_ptr<TqxImap4MessageReader>& AReader) {
  if (OnGetMessageFile) OnGetMessageFile(*this, AConnection, AMessageName, AMailBox, AReader);
}

std::unique_ptr<TqxImap4FetchStream> TqxImap4FetchSteps::OpenFetchStream(bool AUseUID, TqxImap4MessageItem& AMessage,
                                                                         const TqxImap4FetchList& AItems,
                                                                         bool ASeenNow) {
  if (!AItems.Contains(TqxImap4FetchKind::fkSection) && !AItems.Contains(TqxImap4FetchKind::fkBinary)) return nullptr;
  // A CONDSTORE client is owed the MODSEQ that setting \Seen gave the
  // message, which only the answer from the lines carries.
  if (ASeenNow && !TqxImap4ModSeqSteps::ModSeqItem(FConnection, AMessage).empty()) return nullptr;
  const TqxImap4FetchStructureTexts Cached = CachedStructure(AItems, AMessage);
  if (!TqxImap4FetchStream::Serves(AItems, Cached)) return nullptr;
  std::unique_ptr<TqxImap4MessageReader> Reader = FServer.Storage(FConnection).GetMessageFile(AMessage);
  if (!Reader) return nullptr;

  // \Seen was settled before, so that FLAGS shows it.
  const bool AddFlags = ASeenNow && !AItems.Contains(TqxImap4FetchKind::fkFlags);
  const bool AddUid = AUseUID && !AItems.Contains(TqxImap4FetchKind::fkUid);
  TqxImap4FetchMessageInfo Info;
  Info.SequenceNumber = AMessage.SequenceNumber;
  Info.UID = AMessage.UID;
  if (AddFlags || AItems.Contains(TqxImap4FetchKind::fkFlags))
    Info.Flags = FlagListToString(AMessage.Flags, AMessage.Keywords);
  if (AItems.Contains(TqxImap4FetchKind::fkInternalDate)) Info.InternalDate = DateTimeToImapDate(AMessage.Date);
  return TqxImap4FetchStream::Create(AItems, std::move(Info), Cached, AMessage.Size, std::move(Reader), AddFlags,
                                     AddUid);
}

std::unique_ptr<TqxImap4MessageReader> TqxImap4StorageSteps::GetMessageFile(const TqxImap4MessageItem& AMessage) {
  std::unique_ptr<TqxImap4MessageReader> Reader;
  FServer.DoGetMessageFile(FConnection, AMessage.Name, FConnection.SelectedMailBox(), Reader);
  return Reader;
}

}  // namespace qx
