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
                                                                         const TqxImap4FetchList& AItems) {
  if (!AItems.Contains(TqxImap4FetchKind::fkSection) && !AItems.Contains(TqxImap4FetchKind::fkBinary)) return nullptr;
  TqxImap4FetchStructureTexts Cached;
  FServer.FFetchCache.Find(TqxImap4FetchCache::KeyOf(AMessage), Cached);
  if (!TqxImap4FetchStream::Serves(AItems, Cached)) return nullptr;
  std::unique_ptr<TqxImap4MessageReader> Reader = FServer.Storage(FConnection).GetMessageFile(AMessage);
  if (!Reader) return nullptr;

  // As RenderFetchResponse: \Seen first, so that FLAGS shows it.
  bool SeenNow = false;
  if (!FConnection.ReadOnly() && !AMessage.Flags.Contains(TqxMailMessageFlag::mfSeen) && AItems.SetsSeen()) {
    AMessage.Flags.Include(TqxMailMessageFlag::mfSeen);
    SeenNow = true;
  }
  // A CONDSTORE client is owed the MODSEQ that setting \Seen gives the
  // message, known only once the store has it: such a FETCH goes through
  // the lines, which write the flag first.
  if (SeenNow && !TqxImap4ModSeqSteps::ModSeqItem(FConnection, AMessage).empty()) {
    AMessage.Flags.Exclude(TqxMailMessageFlag::mfSeen);
    return nullptr;
  }
  const bool AddFlags = SeenNow && !AItems.Contains(TqxImap4FetchKind::fkFlags);
  const bool AddUid = AUseUID && !AItems.Contains(TqxImap4FetchKind::fkUid);
  TqxImap4FetchMessageInfo Info;
  Info.SequenceNumber = AMessage.SequenceNumber;
  Info.UID = AMessage.UID;
  if (AddFlags || AItems.Contains(TqxImap4FetchKind::fkFlags))
    Info.Flags = FlagListToString(AMessage.Flags, AMessage.Keywords);
  if (AItems.Contains(TqxImap4FetchKind::fkInternalDate)) Info.InternalDate = DateTimeToImapDate(AMessage.Date);
  auto Stream = TqxImap4FetchStream::Create(AItems, std::move(Info), Cached, AMessage.Size, std::move(Reader),
                                            AddFlags, AddUid);
  if (!Stream) {
    if (SeenNow) AMessage.Flags.Exclude(TqxMailMessageFlag::mfSeen);
    return nullptr;
  }
  if (SeenNow) FServer.Storage(FConnection).WriteMessageFlags(AMessage);
  return Stream;
}

std::unique_ptr<TqxImap4MessageReader> TqxImap4StorageSteps::GetMessageFile(const TqxImap4MessageItem& AMessage) {
  std::unique_ptr<TqxImap4MessageReader> Reader;
  FServer.DoGetMessageFile(FConnection, AMessage.Name, FConnection.SelectedMailBox(), Reader);
  return Reader;
}

}  // namespace qx
