#pragma once

#include <memory>

#include "imap/qxImap4ConnectionSteps.h"

namespace qx {

class TqxImap4CommandParams;
class TqxImap4FetchList;
class TqxImap4FetchStream;
class TqxImap4MessageItem;
class TqxStringList;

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
                    const TqxImap4FetchList& AItems);
  // The response sent from the reader the store offers (OnGetMessageFile),
  // \Seen settled as RenderFetchResponse does; none when the items need
  // the text in memory or the store offers no reader.
  std::unique_ptr<TqxImap4FetchStream> OpenFetchStream(bool AUseUID, TqxImap4MessageItem& AMessage,
                                                       const TqxImap4FetchList& AItems);
  // The response built in memory and written to the connection in one
  // piece (no OnSendResponse). A body item that marks the message read sets
  // \Seen and writes it back first.
  void RenderFetchResponse(const TqxImap4CommandParams& AParams, bool AUseUID, const TqxStringList& ASource,
                           TqxImap4MessageItem& AMessage, const TqxImap4FetchList& AItems);
  // Whether rendering AItems for AMessage needs its text: not for FLAGS,
  // UID, INTERNALDATE, a known RFC822.SIZE, nor for ENVELOPE, BODY and
  // BODYSTRUCTURE the fetch cache holds.
  bool FetchNeedsSource(const TqxImap4FetchList& AItems, const TqxImap4MessageItem& AMessage);
};

}  // namespace qx
