#pragma once

#include <memory>
#include <string>
#include <vector>

#include "imap/qxImap4ConnectionSteps.h"
#include "mail/qxImapFetchMessage.h"

namespace qx {

class TqxImap4CommandParams;
class TqxImap4FetchList;
class TqxImap4FetchStream;
class TqxImap4MessageItem;
class TqxImap4MessageList;
class TqxStringList;

// Where a message's \Seen stands when its answer is rendered: still to be
// settled (a lone message), set by this FETCH beforehand, or left as it was.
enum class TqxImap4SeenState { ssToSettle, ssSetNow, ssUnchanged };

// One message of a FETCH for one connection of TqxImap4Server: its text
// read when the items need it, \Seen settled, and its untagged response
// written to the connection, from lines in memory or from the file the
// store offers. Defined in imap/qxImap4MessageCommands.cpp and
// imap/qxImap4FetchStreaming.cpp, beside the FETCH loop.
class TqxImap4FetchSteps : public TqxImap4ConnectionSteps {
public:
  using TqxImap4ConnectionSteps::TqxImap4ConnectionSteps;

  // Its source and its response. False when another session has expunged
  // it meanwhile.
  bool FetchMessage(const TqxImap4CommandParams& AParams, bool AUseUID, TqxImap4MessageItem& AMessage,
                    const TqxImap4FetchList& AItems, TqxImap4SeenState ASeen = TqxImap4SeenState::ssToSettle);
  // The response sent from the reader the store offers (OnGetMessageFile),
  // \Seen settled beforehand (ASeenNow: by this FETCH); none when the items
  // need the text in memory or the store offers no reader.
  std::unique_ptr<TqxImap4FetchStream> OpenFetchStream(bool AUseUID, TqxImap4MessageItem& AMessage,
                                                       const TqxImap4FetchList& AItems, bool ASeenNow);
  // The response built in memory and written to the connection in one
  // piece (no OnSendResponse). ASeenNow: this FETCH set \Seen, which the
  // answer reports (a response that fails leaves taking it back to the
  // caller). ACached:
  // the structure values the fetch cache holds for the message.
  void RenderFetchResponse(const TqxImap4CommandParams& AParams, bool AUseUID, const TqxStringList& ASource,
                           TqxImap4MessageItem& AMessage, const TqxImap4FetchList& AItems, bool ASeenNow,
                           TqxImap4FetchStructureTexts ACached);
  // Whether rendering AItems for AMessage needs its text: not for FLAGS,
  // UID, INTERNALDATE, a known RFC822.SIZE, nor for ENVELOPE, BODY and
  // BODYSTRUCTURE among ACached (what the fetch cache holds).
  static bool FetchNeedsSource(const TqxImap4FetchList& AItems, const TqxImap4MessageItem& AMessage,
                               const TqxImap4FetchStructureTexts& ACached);
  // What the fetch cache holds for AMessage when AItems render a structure
  // value (or a stream may send them); empty values otherwise.
  TqxImap4FetchStructureTexts CachedStructure(const TqxImap4FetchList& AItems, const TqxImap4MessageItem& AMessage);

  // \Seen set on every message of AMessages that AItems mark read and that
  // lacks it, in one store update (one write and sync for the whole
  // FETCH), before anything is rendered. Which ones it set, by position;
  // none on EXAMINE, for items that read nothing, or when the store refuses.
  std::vector<bool> SettleSeen(TqxImap4MessageList& AMessages, const TqxImap4FetchList& AItems);
  // Takes \Seen back from messages this FETCH marked but never sent, in one
  // store update.
  void UnsettleSeen(const std::vector<TqxImap4MessageItem*>& AMessages);
};

}  // namespace qx
