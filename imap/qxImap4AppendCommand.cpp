#include <cstring>
#include <limits>

#include "common/qxTextUtils.h"
#include "common/qxUtils.h"
#include "imap/qxImap4AppendFile.h"
#include "imap/qxImap4AppendReader.h"
#include "imap/qxImap4Server.h"
#include "imap/qxImap4StorageError.h"
#include "imap/qxImap4UidPlus.h"

namespace qx {

namespace {

// Whether the bytes survive the split into lines and the CR LF joins.
bool KeepsAsLines(std::string_view AText) {
  for (size_t I = 0; I < AText.size(); ++I) {
    const char C = AText[I];
    if (C == '\0') return false;
    if (C == '\r' && (I + 1 == AText.size() || AText[I + 1] != '\n')) return false;
    if (C == '\n' && (I == 0 || AText[I - 1] != '\r')) return false;
  }
  return true;
}

}  // namespace

void TqxImap4Server::ProcessAppend(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams) {
  const TqxImap4Arguments Arguments = CommandArguments(AParams);
  TqxImap4AppendReader Reader(*this, AConnection);
  std::vector<TqxImap4AppendReader::TAppendMessage> Messages = Reader.ReadAppendArguments(AParams, Arguments);
  const std::string MailBox = Messages.front().Info.MailBox;
  TqxImap4MailBoxList MailBoxes;
  if (!Storage(AConnection).FindMailBox(MailBox, MailBoxes)) RaiseNo(AParams, "[TRYCREATE] Mailbox does not exist");
  // Every part is fetched before anything is kept: a bad URL keeps nothing.
  std::vector<std::string> Catenated(Messages.size());
  for (size_t I = 0; I < Messages.size(); ++I) {
    if (Messages[I].Data != TqxImap4AppendReader::TAppendData::adCatenate) continue;
    Catenated[I] = Reader.CatenateText(AParams, *Messages[I].Parts);
    if (Catenated[I].empty()) RaiseParseError(AParams);
    Messages[I].Text = &Catenated[I];
  }
  // A non-synchronising literal over the limit was read to its end.
  for (const TqxImap4AppendReader::TAppendMessage& Message : Messages) {
    const uint64_t Size = Message.File ? Message.File->LiteralSize() : Message.Text->size();
    if (OverAppendLimit(Size))
      RaiseNo(AParams, "[TOOBIG] Message of " + std::to_string(Size) + " bytes exceeds the size limit");
  }

  // The store keeps a message as lines: a NUL or a lone CR or LF would
  // not come back as sent, and a mailbox that cannot keep binary content
  // refuses it (RFC 3516 4.4).
  for (const TqxImap4AppendReader::TAppendMessage& Message : Messages)
    if (Message.Binary && !(Message.File ? Message.File->KeptAsSent() : KeepsAsLines(*Message.Text)))
      RaiseNo(AParams, "[UNKNOWN-CTE] The mailbox cannot store binary content");
  // A message file the disk did not take whole (full, failing).
  for (const TqxImap4AppendReader::TAppendMessage& Message : Messages)
    if (Message.File && !Message.File->Ready()) RaiseNo(AParams, "[UNAVAILABLE] Cannot save new message");

  // All or nothing (RFC 3502 6.3.11): the messages kept before one that
  // fails are deleted again.
  std::vector<TqxImap4MessageItem> Kept;
  std::vector<uint32_t> Uids;
  std::string Answer;
  try {
    for (const TqxImap4AppendReader::TAppendMessage& Message : Messages) {
      // A new message is recent, whatever the client asked for (RFC 3501 6.3.11).
      TqxImap4MessageItem Item;
      Item.Flags = Message.Info.Flags | TqxMailMessageFlags{TqxMailMessageFlag::mfRecent};
      Item.Keywords = Message.Info.Keywords;
      Item.Date = Message.Info.Date;
      bool Appended = false;
      if (Message.File) {
        Appended = Storage(AConnection).AppendMessageFile(Item, *Message.File, MailBox);
      } else {
        TqxStringList Lines;
        TqxMemoryStream Stream(*Message.Text);
        Stream.SetPosition(0);
        TqxStringsUtils(Lines, GetRequestCharSet(AConnection, Stream))
            .LoadFromStream(Stream, int64_t(Message.Text->size()));
        Appended = Storage(AConnection).AppendMessage(Item, Lines, MailBox);
      }
      if (!Appended) {
        Answer = "NO Access denied";
        break;
      }
      Uids.push_back(Item.UID);
      Kept.push_back(std::move(Item));
    }
  } catch (const EqxImap4StorageError& E) {
    // Answered like any refusal: the connection and the commands sent
    // after this one go on.
    Answer = "NO " + E.ResponseText();
  }
  if (!Answer.empty()) {
    for (TqxImap4MessageItem& Item : Kept) {
      // A store that answers only OnAppendMessage names nothing it kept.
      if (Item.Name.empty()) continue;
      try {
        Storage(AConnection).DeleteMessage(Item, MailBox);
      } catch (const EqxImap4StorageError&) {
      }
    }
    SendTagged(AConnection, AParams, Answer);
    return;
  }
  SendTagged(AConnection, AParams, "OK " + AppendUidCode(*this, AConnection, MailBox, Uids) + "APPEND completed");
}

}  // namespace qx
