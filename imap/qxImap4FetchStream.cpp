/*
 * Answers a FETCH from a reader without holding the whole message text in memory. Serves tells
 * whether the items allow it, Create turns them into segments, each a rendered piece followed by a
 * byte range of the reader, and Pump sends them through NextChunk. FSegment, FTextSent and FOffset
 * form one cursor kept between calls, so a response that stops at a full connection resumes at the
 * same byte. The cursor moves forward only, so a stream yields its response once.
 */
#include "imap/qxImap4FetchStream.h"

#include <algorithm>

#include "common/qxError.h"
#include "common/qxStream.h"
#include "common/qxStringList.h"
#include "mail/qxImapFetchRenderer.h"
#include "server/qxUserConnection.h"

namespace qx {

namespace {

using enum TqxImap4FetchKind;

// A section of the message itself that is a plain range of its text.
bool IsTextRange(const TqxImap4FetchItem& AItem) {
  // A section of a body part would need the message parsed to find its range.
  if (!AItem.Part.empty()) return false;
  if (AItem.Kind == fkBinary) return true;
  return AItem.Kind == fkSection && (AItem.Text == TqxImap4SectionText::stNone ||
                                     AItem.Text == TqxImap4SectionText::stHeader ||
                                     AItem.Text == TqxImap4SectionText::stText);
}

// An empty cached value means it was not rendered, so it cannot stand in for the text.
bool IsCached(const TqxImap4FetchItem& AItem, const TqxImap4FetchStructureTexts& ACached) {
  switch (AItem.Kind) {
    case fkEnvelope: return !ACached.Envelope.empty();
    case fkBody: return !ACached.Body.empty();
    case fkBodyStructure: return !ACached.BodyStructure.empty();
    default: return false;
  }
}

}  // namespace

bool TqxImap4FetchStream::Serves(const TqxImap4FetchList& AItems, const TqxImap4FetchStructureTexts& ACached) {
  bool Text = false;
  for (const TqxImap4FetchItem& Item : AItems) {
    if (IsTextRange(Item)) {
      Text = true;
      continue;
    }
    switch (Item.Kind) {
      case fkFlags:
      case fkUid:
      case fkInternalDate:
      case fkRfc822Size: break;
      case fkBinarySize:
        // For the whole message the reader's size answers this; for a part it does not.
        if (!Item.Part.empty()) return false;
        break;
      default:
        if (!IsCached(Item, ACached)) return false;
    }
  }
  // A list such as FLAGS and UID alone gives false, as there is no text to stream.
  return Text;
}

std::unique_ptr<TqxImap4FetchStream> TqxImap4FetchStream::Create(const TqxImap4FetchList& AItems,
                                                                 TqxImap4FetchMessageInfo AInfo,
                                                                 const TqxImap4FetchStructureTexts& ACached,
                                                                 uint64_t AKnownSize,
                                                                 std::unique_ptr<TqxImap4MessageReader> AReader,
                                                                 bool AAddFlags, bool AAddUid) {
  // BINARY sends a text with NUL as a literal8 when its window holds one;
  // where that is the lines decide.
  if (AReader->HoldsNul() && AItems.Contains(fkBinary)) return nullptr;
  // Both values are taken before the reader is moved into the stream, which leaves AReader null.
  const int64_t Size = AReader->Size();
  const int64_t BodyBegin = AReader->BodyBegin();
  std::unique_ptr<TqxImap4FetchStream> Stream(new TqxImap4FetchStream(std::move(AReader)));

  // The items that need no text render as always, over no lines.
  const TqxStringList NoLines;
  TqxImap4FetchMessage Message(NoLines, std::move(AInfo));
  Message.SetKnownSize(AKnownSize > 0 ? AKnownSize : uint64_t(Size));
  Message.StructureTexts() = ACached;
  TqxMemoryStream Rendered;
  std::string Text = "* " + std::to_string(Message.Info().SequenceNumber) + " FETCH (";
  const auto TakeRendered = [&] {
    Text.append(Rendered.View());
    Rendered.Clear();
  };
  bool First = true;
  for (const TqxImap4FetchItem& Item : AItems) {
    if (!First) Text += ' ';
    First = false;
    if (Item.Kind == fkBinarySize) {
      Text += Item.Label + " " + std::to_string(Size);
      continue;
    }
    if (!IsTextRange(Item)) {
      Item.Attribute->Render(Item, Message, Rendered);
      TakeRendered();
      continue;
    }
    int64_t Begin = 0;
    int64_t End = Size;
    if (Item.Kind == fkSection && Item.Text == TqxImap4SectionText::stHeader) End = BodyBegin;
    if (Item.Kind == fkSection && Item.Text == TqxImap4SectionText::stText) Begin = BodyBegin;
    // The range is clipped to the section. In a section of 1000 bytes from 0, start 900 and length
    // 200 give 900 to 1000 and a literal of 100; start 2000 gives an empty literal at the end.
    if (Item.PartialLength != 0) {
      Begin = std::min<int64_t>(Begin + Item.PartialStart, End);
      End = std::min<int64_t>(Begin + Item.PartialLength, End);
    }
    // The announced count must equal the bytes the segment later sends, or the client would take
    // the rest of the response for message text.
    Text += Item.Label + " {" + std::to_string(End - Begin) + "}\r\n";
    Stream->FSegments.push_back({std::move(Text), Begin, End});
    Text.clear();
  }
  // What an answer owes without being asked, as the renderer adds it.
  const TqxImap4FetchItem None;
  bool Separate = AItems.Count() > 0;
  // Adds FLAGS or UID after the requested items, with a space only when something stands before
  // it.
  const auto Owed = [&](bool AOwed, TqxImap4FetchKind AKind) {
    if (!AOwed) return;
    if (Separate) Text += ' ';
    Separate = true;
    TqxImap4FetchItem Item;
    Item.Kind = AKind;
    Item.Attribute = TqxImap4FetchRenderer::Find(AKind == fkFlags ? "FLAGS" : "UID");
    Item.Attribute->Render(Item, Message, Rendered);
    TakeRendered();
  };
  Owed(AAddFlags, fkFlags);
  Owed(AAddUid, fkUid);
  Text += ")\r\n";
  // The closing piece has an empty range. It also means there is at least one segment, which
  // front() below relies on.
  Stream->FSegments.push_back({std::move(Text), 0, 0});
  // NextChunk sets FOffset only on moving to a next segment, so the first one needs it here.
  Stream->FOffset = Stream->FSegments.front().Begin;
  return Stream;
}

// Fills one chunk across segment borders. With 40 bytes of text and a range of 300000, the first
// chunk holds the text and 262104 message bytes; the second starts with the remaining 37896 and
// goes on to the next segment.
bool TqxImap4FetchStream::NextChunk(TqxMemoryStream& ABuffer) {
  ABuffer.Clear();
  while (FSegment < FSegments.size() && ABuffer.Size() < cChunkSize) {
    TSegment& Segment = FSegments[FSegment];
    if (FTextSent < Segment.Text.size()) {
      const size_t Take = std::min(Segment.Text.size() - FTextSent, size_t(cChunkSize - ABuffer.Size()));
      ABuffer.Write(Segment.Text.data() + FTextSent, int64_t(Take));
      FTextSent += Take;
      // The chunk is full inside the text, so the range must wait for the next call.
      if (FTextSent < Segment.Text.size()) break;
    }
    if (FOffset < Segment.End) {
      // Read straight into the chunk: no copy between file and queue.
      const int64_t Take = std::min<int64_t>(Segment.End - FOffset, cChunkSize - ABuffer.Size());
      const int64_t At = ABuffer.Size();
      ABuffer.SetSize(At + Take);
      // The literal's length has been promised already, so a short read cannot be made good and
      // ends the response with an exception.
      if (FReader->ReadAt(FOffset, ABuffer.Memory() + At, Take) != Take)
        throw EqxStreamError("Message text ended early");
      // ReadAt filled the memory directly; the next Write has to append behind those bytes.
      ABuffer.Seek(0, TqxSeekOrigin::soEnd);
      FOffset += Take;
      if (FOffset < Segment.End) break;
    }
    // The segment is done; its text is no longer needed.
    std::string().swap(Segment.Text);
    ++FSegment;
    FTextSent = 0;
    if (FSegment < FSegments.size()) FOffset = FSegments[FSegment].Begin;
  }
  ABuffer.SetPosition(0);
  return ABuffer.Size() > 0;
}

bool TqxImap4FetchStream::Pump(TqxUserConnection& AConnection, const std::function<bool()>& AFull) {
  TqxMemoryStream Chunk;
  // AFull is asked before each chunk, so output can pass the limit by up to one chunk.
  while (!AFull()) {
    if (!NextChunk(Chunk)) return true;
    AConnection.WriteData(&Chunk);
  }
  // The last chunk may have gone just as the connection filled up; this reports the end without
  // another call.
  return FSegment >= FSegments.size();
}

// Uses up the same cursor as Pump, so it gives what is left, and a second call gives an empty
// string.
std::string TqxImap4FetchStream::ToString() {
  std::string Result;
  TqxMemoryStream Chunk;
  while (NextChunk(Chunk)) Result += Chunk.View();
  return Result;
}

}  // namespace qx
