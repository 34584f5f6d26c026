#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "imap/qxImap4MessageFile.h"
#include "mail/qxImapFetchList.h"
#include "mail/qxImapFetchMessage.h"

namespace qx {

class TqxMemoryStream;
class TqxUserConnection;

// One message's untagged FETCH response whose message text comes from a
// TqxImap4MessageReader instead of memory: the rendered pieces and the
// ranges of text between them, written to the connection a chunk at a
// time, as the client takes them. The bytes are those
// TqxImap4FetchRenderer::Render gives for the same items and message.
class TqxImap4FetchStream {
public:
  // Bytes read from the reader and handed to the connection per write.
  static constexpr int64_t cChunkSize = 256 * 1024;

  // Whether AItems can be answered from a reader: some item is the whole
  // message, its header or its text (BODY[], BODY[HEADER], BODY[TEXT],
  // RFC822..., BINARY[] of the message, each with or without a range),
  // and every other one needs no text: FLAGS, UID, INTERNALDATE,
  // RFC822.SIZE, BINARY.SIZE[], and ENVELOPE, BODY, BODYSTRUCTURE when
  // ACached holds them.
  static bool Serves(const TqxImap4FetchList& AItems, const TqxImap4FetchStructureTexts& ACached);

  // The response for AItems (which Serves) of the message AInfo describes.
  // AKnownSize is its RFC822.SIZE, 0 for the reader's. Null when it still
  // cannot be sent from the reader (BINARY of a text holding NUL).
  static std::unique_ptr<TqxImap4FetchStream> Create(const TqxImap4FetchList& AItems, TqxImap4FetchMessageInfo AInfo,
                                                     const TqxImap4FetchStructureTexts& ACached, uint64_t AKnownSize,
                                                     std::unique_ptr<TqxImap4MessageReader> AReader, bool AAddFlags,
                                                     bool AAddUid);

  // Writes chunks until the response has gone (true) or AFull says the
  // connection holds enough unread output (false: call again once the
  // client has read). A read error of the reader raises EqxStreamError
  // with part of the response sent.
  bool Pump(TqxUserConnection& AConnection, const std::function<bool()>& AFull);

  // The whole response in memory, for tests that compare it.
  std::string ToString();

private:
  // Text, then the reader's bytes [Begin, End).
  struct TSegment {
    std::string Text;
    int64_t Begin = 0;
    int64_t End = 0;
  };

  explicit TqxImap4FetchStream(std::unique_ptr<TqxImap4MessageReader> AReader) : FReader(std::move(AReader)) {}
  // Up to cChunkSize bytes of what remains, in ABuffer (its position at
  // the start); false when none.
  bool NextChunk(TqxMemoryStream& ABuffer);

  std::unique_ptr<TqxImap4MessageReader> FReader;
  std::vector<TSegment> FSegments;
  size_t FSegment = 0;
  // Within the current segment: bytes of its text sent, then the next
  // offset of its range.
  size_t FTextSent = 0;
  int64_t FOffset = 0;
};

}  // namespace qx
