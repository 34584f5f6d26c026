#include <algorithm>
#include <new>
#include <optional>
#include <span>
#include <unordered_set>
#include <vector>

#include "common/qxStream.h"
#include "common/qxTextUtils.h"
#include "common/qxUtils.h"
#include "imap/qxImap4MessageSet.h"
#include "imap/qxImap4Server.h"
#include "mail/qxImapFetch.h"

namespace qx {

namespace {

// FETCH: the message set, and the item list as text (without the
// parentheses of a list), for the item parser.
bool SplitFetchArguments(std::string_view AText, std::span<const std::string> ALiterals, std::string& ASet,
                         std::string& AItems) {
  TqxImap4Tokenizer Tokenizer(AText, ALiterals);
  const TqxImap4Token Set = Tokenizer.Next();
  if (Set.Kind != TqxImap4TokenKind::tkAtom) return false;
  ASet = Set.Value;
  TqxImap4Arguments Items;
  const char* Error = nullptr;
  if (!ReadImap4Arguments(Tokenizer, Items, 1, Error) || Items.size() != 1 || !Tokenizer.AtEnd()) return false;
  const TqxImap4Argument& Item = Items[0];
  if (Item.IsList()) {
    if (Item.Items.empty()) return false;
    AItems = std::string(AText.substr(Item.Start + 1, Item.End - Item.Start - 2));
  } else if (Item.Kind == TqxImap4ArgumentKind::akAtom || Item.Kind == TqxImap4ArgumentKind::akNil) {
    AItems = Item.Text;
  } else {
    return false;
  }
  return true;
}

// The messages a FETCH, STORE or COPY works on, in UID order, from the
// session's view. A set that names a message twice ("1,1", "1:3,2") still
// touches it once: a set is a set, and a second COPY of the same message
// would duplicate it.
std::unique_ptr<TqxImap4MessageList> SelectMessages(TqxImap4MailBoxView& AView, std::string_view ASet, bool AUseUID) {
  std::unique_ptr<TqxImap4MessageList> Named = AView.Messages().SelectBySet(ASet, AUseUID);
  auto Result = std::make_unique<TqxImap4MessageList>(false);
  std::unordered_set<const TqxImap4MessageItem*> Seen;
  for (int I = 0; I < Named->Count(); ++I) {
    TqxImap4MessageItem& Message = Named->Items(I);
    if (Seen.insert(&Message).second) Result->Add(&Message);
  }
  return Result;
}

// A message the client named by its sequence number but that another
// session has expunged: the client has not been told, so the command cannot
// be done as asked (RFC 5530). By UID it is simply no longer there.
const char* const kExpungeIssued = "[EXPUNGEISSUED] Some of the requested messages no longer exist";

// "FLAGS", "+FLAGS" or "-FLAGS", each optionally with ".SILENT". Anything
// else is refused: read as "replace", a misspelt item name would wipe the
// message's flags.
bool IsStoreItemName(std::string_view AName) {
  std::string Name = UpperCase(AName);
  if (!Name.empty() && (Name[0] == '+' || Name[0] == '-')) Name.erase(0, 1);
  return Name == "FLAGS" || Name == "FLAGS.SILENT";
}

void Append(TqxStream& AStream, std::string_view AText) { AStream.Write(AText.data(), int64_t(AText.size())); }

std::string FlagsItem(const TqxImap4MessageItem& AMessage) {
  return "FLAGS (" + FlagListToString(AMessage.Flags, AMessage.Keywords) + ")";
}

// The items that mark a message read when fetched; BODY.PEEK and
// RFC822.HEADER do not (a bare BODY has become BODYSTRUCTURE by now).
bool SetsSeen(const TqxImap4FetchItem& AItem) {
  return AItem.Name == "BODY" || AItem.Name == "RFC822" || AItem.Name == "RFC822.TEXT";
}

}  // namespace

void TqxImap4Server::RenderFetchResponse(TqxImap4CommandConnection& AConnection, const TqxImap4CommandParams&,
                                         bool AUseUID, const TqxStringList& ASource, TqxImap4MessageItem& AMessage,
                                         const TqxImap4FetchList& AItems) {
  TqxMemoryStream Buffer;
  Append(Buffer, "* " + std::to_string(AMessage.SequenceNumber) + " FETCH (");

  // EXAMINE promises that nothing changes (RFC 3501 6.3.2).
  bool SeenNow = false;
  if (!AConnection.ReadOnly() && !AMessage.Flags.Contains(TqxMailMessageFlag::mfSeen) &&
      std::any_of(AItems.begin(), AItems.end(), SetsSeen)) {
    AMessage.Flags.Include(TqxMailMessageFlag::mfSeen);
    WriteMessageFlags(AConnection, AMessage);
    SeenNow = true;
  }

  bool First = true;
  bool HasFlags = false;
  bool HasUID = false;
  const auto Separate = [&] {
    if (!First) Append(Buffer, " ");
    First = false;
  };
  const auto Text = [&](const std::string& AText) {
    Separate();
    Append(Buffer, AText);
  };
  // A section that names nothing (BODY[3] of a one-part message) still
  // answers the item, as NIL: a client waits for every item it asked for.
  const auto Body = [&](const std::string& AItemName, std::string_view ASection, bool APartial,
                        const TqxImap4FetchItem& AItem) {
    Separate();
    TqxImap4FetchBody Renderer;
    const bool Written = APartial ? Renderer.BuildPartial(ASource, AItemName, Buffer, AItem.PartialLength,
                                                          AItem.PartialStart, ASection)
                                  : Renderer.Build(ASource, AItemName, Buffer, ASection);
    if (!Written) Append(Buffer, AItemName + " NIL");
  };

  for (const TqxImap4FetchItem& Item : AItems) {
    const std::string& Name = Item.Name;
    if (Name == "BODY" || Name == "BODY.PEEK") {
      if (Item.PartialLength > 0)
        Body("BODY[" + Item.Section + "]<" + std::to_string(Item.PartialStart) + ">", Item.Section, true, Item);
      else
        Body("BODY[" + Item.Section + "]", Item.Section, false, Item);
    } else if (Name == "RFC822") {
      Body("RFC822", {}, false, Item);
    } else if (Name == "RFC822.HEADER") {
      Body("RFC822.HEADER", "HEADER", false, Item);
    } else if (Name == "RFC822.TEXT") {
      Body("RFC822.TEXT", "TEXT", false, Item);
    } else if (Name == "RFC822.SIZE") {
      Text("RFC822.SIZE " + std::to_string(GetStringsSize(ASource)));
    } else if (Name == "UID") {
      Text("UID " + std::to_string(AMessage.UID));
      HasUID = true;
    } else if (Name == "FLAGS") {
      Text(FlagsItem(AMessage));
      HasFlags = true;
    } else if (Name == "ENVELOPE") {
      Separate();
      TqxImap4FetchEnvelope::Build(ASource, Buffer);
    } else if (Name == "BODYSTRUCTURE") {
      Separate();
      TqxImap4FetchBodyStructure::Build(ASource, Buffer);
    } else if (Name == "INTERNALDATE") {
      Text("INTERNALDATE \"" + DateTimeToImapDate(AMessage.Date) + "\"");
    }
  }
  if (SeenNow && !HasFlags) Text(FlagsItem(AMessage));
  if (AUseUID && !HasUID) Text("UID " + std::to_string(AMessage.UID));
  Append(Buffer, ")\r\n");

  Buffer.SetPosition(0);
  AConnection.WriteData(&Buffer);
}

void TqxImap4Server::ProcessFetchMessages(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams,
                                          bool AUseUID) {
  // UID FETCH answers with the same texts as FETCH.
  std::string Set, ItemText;
  if (!SplitFetchArguments(AParams.Params(), AParams.Literals(), Set, ItemText))
    RaiseBad(AParams, "FETCH parse error");
  // Syntax first, so that a malformed command touches no storage and
  // renders nothing.
  if (!IsValidMessageSet(Set)) RaiseBad(AParams, "FETCH parse error");
  TqxImap4FetchList Items;
  if (!Items.Parse(ItemText)) RaiseBad(AParams, "FETCH parse error");

  RefreshMailBoxView(AConnection, AParams);
  const std::unique_ptr<TqxImap4MessageList> Selected =
      SelectMessages(AConnection.MailBoxView(), Set, AUseUID);
  bool Expunged = false;

  // One message's source and response at a time, however large the
  // mailbox.
  TqxStringList Source;
  for (int I = 0; I < Selected->Count(); ++I) {
    TqxImap4MessageItem& Message = Selected->Items(I);
    if (AConnection.MailBoxView().IsExpunged(Message)) {
      Expunged = true;
      continue;
    }
    if (!GetMessageSource(AConnection, Message, Source)) continue;
    try {
      RenderFetchResponse(AConnection, AParams, AUseUID, Source, Message, Items);
    } catch (const std::bad_alloc&) {
      RaiseNo(AParams, "FETCH error");
    } catch (const EqxStreamError&) {
      RaiseNo(AParams, "FETCH error");
    }
    // A client that stops reading must not make us hold the answer for the
    // whole mailbox: the next message waits until the socket took this one.
    const int TimeOut = SessionTimeOut();
    if (!AConnection.WaitForOutputRoom(cMaxPendingFetchOutput, TimeOut > 0 ? uint32_t(TimeOut) : 0,
                                       [this] { return Stopping(); })) {
      if (!AConnection.Active() || AConnection.IsAborted() || Stopping()) return;
      throw EqxSocketError(cTimeoutError, cTimeoutErrorCode);
    }
  }
  Source.Clear();
  if (Expunged && !AUseUID) RaiseNo(AParams, kExpungeIssued);
  SendTagged(AConnection, AParams, "OK FETCH completed");
}

void TqxImap4Server::ProcessStoreMessages(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams,
                                          bool AUseUID) {
  if (AConnection.ReadOnly()) RaiseNo(AParams, "Mailbox is read-only");
  TqxImap4Arguments Args;
  if (!ParseImap4Arguments(AParams.Params(), AParams.Literals(), Args) || Args.size() < 3)
    RaiseBad(AParams, "STORE parse error");
  if (Args[0].Kind != TqxImap4ArgumentKind::akAtom || Args[1].Kind != TqxImap4ArgumentKind::akAtom ||
      !IsValidMessageSet(Args[0].Text) || !IsStoreItemName(Args[1].Text))
    RaiseBad(AParams, "STORE parse error");
  const std::string& ItemName = Args[1].Text;
  const char Mode = ItemName[0];
  const bool Silent = UpperCase(ItemName).find(".SILENT") != std::string::npos;
  // A flag list, "()" included, or flags without parentheses (RFC 3501 9:
  // flag-list / 1*flag).
  const bool List = Args.size() == 3 && Args[2].IsList();
  const std::vector<TqxImap4Argument> FlagItems =
      List ? Args[2].Items : std::vector<TqxImap4Argument>(Args.begin() + 2, Args.end());
  std::string FlagText;
  for (const TqxImap4Argument& Flag : FlagItems) {
    if (Flag.Kind != TqxImap4ArgumentKind::akAtom) RaiseBad(AParams, "STORE parse error");
    FlagText += Flag.Text + ' ';
  }
  TqxMailMessageFlags Flags;
  TqxKeywordList Keywords;
  if (!ParseFlagList(FlagText, Flags, Keywords)) RaiseBad(AParams, "STORE parse error");
  // \Recent is the server's to give (RFC 3501 2.3.2), never the client's.
  Flags.Exclude(TqxMailMessageFlag::mfRecent);

  RefreshMailBoxView(AConnection, AParams);
  TqxImap4MailBoxView& View = AConnection.MailBoxView();
  const std::unique_ptr<TqxImap4MessageList> Selected = SelectMessages(View, Args[0].Text, AUseUID);
  // A client learns of a keyword before it sees a message carry it.
  if (Mode != '-' && Selected->Count() > 0 && View.AddKeywords(Keywords))
    SendUntagged(AConnection, "FLAGS (" + View.FlagsText() + ")", AParams.Command());
  bool Expunged = false;
  for (int I = 0; I < Selected->Count(); ++I) {
    TqxImap4MessageItem& Message = Selected->Items(I);
    if (View.IsExpunged(Message)) {
      Expunged = true;
      continue;
    }
    const TqxMailMessageFlags OldFlags = Message.Flags;
    const TqxKeywordList OldKeywords = Message.Keywords;
    if (Mode == '+') {
      Message.Flags |= Flags;
      for (const std::string& Keyword : Keywords) AddKeyword(Message.Keywords, Keyword);
    } else if (Mode == '-') {
      Message.Flags -= Flags;
      for (const std::string& Keyword : Keywords) RemoveKeyword(Message.Keywords, Keyword);
    } else {
      Message.Flags = Flags | (OldFlags & TqxMailMessageFlags{TqxMailMessageFlag::mfRecent});
      Message.Keywords = Keywords;
    }
    if (!WriteMessageFlags(AConnection, Message)) {
      Message.Flags = OldFlags;
      Message.Keywords = OldKeywords;
      continue;
    }
    if (Silent) continue;
    // The answer to a UID command carries the UID: that is how the client
    // knows which message the line is about.
    std::string Line = std::to_string(Message.SequenceNumber) + " FETCH (" + FlagsItem(Message);
    if (AUseUID) Line += " UID " + std::to_string(Message.UID);
    SendUntagged(AConnection, Line + ")", AParams.Command());
  }
  if (Expunged && !AUseUID) RaiseNo(AParams, kExpungeIssued);
  SendTagged(AConnection, AParams, "OK STORE completed");
}

void TqxImap4Server::ProcessCopyMessages(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams,
                                         bool AUseUID, bool AMove) {
  // UID COPY answers with the texts of COPY, UID MOVE with those of MOVE.
  const std::string Command = AMove ? "MOVE" : "COPY";
  if (AMove && AConnection.ReadOnly()) RaiseNo(AParams, "Mailbox is read-only");
  TqxImap4Arguments Args;
  if (!ParseImap4Arguments(AParams.Params(), AParams.Literals(), Args) || Args.size() != 2 ||
      Args[0].Kind != TqxImap4ArgumentKind::akAtom || !IsValidMessageSet(Args[0].Text))
    RaiseBad(AParams, Command + " parse error");
  // Nothing for "&" too: the empty name asks the store for every mailbox of
  // the user, and a user with only INBOX would get it.
  const std::optional<std::string> Name = MailBoxName(Args[1]);
  if (!Name) RaiseBad(AParams, Command + " parse error");
  const std::string& Target = *Name;

  TqxImap4MailBoxList MailBoxes;
  if (FindMailBox(AConnection, Target, MailBoxes) == nullptr) RaiseNo(AParams, "[TRYCREATE] Mailbox does not exist");
  RefreshMailBoxView(AConnection, AParams);
  TqxImap4MailBoxView& View = AConnection.MailBoxView();
  const std::unique_ptr<TqxImap4MessageList> Selected = SelectMessages(View, Args[0].Text, AUseUID);
  // Checked before anything is copied: a COPY that fails copies nothing
  // (RFC 3501 6.4.7).
  for (int I = 0; I < Selected->Count(); ++I)
    if (View.IsExpunged(Selected->Items(I)) && !AUseUID) RaiseNo(AParams, kExpungeIssued);

  TqxStringList Source;
  std::vector<uint32_t> SourceUids;
  std::vector<uint32_t> TargetUids;
  std::vector<TqxImap4MessageItem*> Copied;
  for (int I = 0; I < Selected->Count(); ++I) {
    TqxImap4MessageItem& Message = Selected->Items(I);
    if (View.IsExpunged(Message) || !GetMessageSource(AConnection, Message, Source)) continue;
    // A copy is a new message: recent for whoever sees it first.
    TqxImap4MessageItem Copy;
    Copy.Flags = Message.Flags | TqxMailMessageFlags{TqxMailMessageFlag::mfRecent};
    Copy.Keywords = Message.Keywords;
    Copy.Date = Message.Date;
    if (!AppendMessage(AConnection, Copy, Source, Target)) RaiseNo(AParams, Command + " error");
    SourceUids.push_back(Message.UID);
    TargetUids.push_back(Copy.UID);
    Copied.push_back(&Message);
  }
  const std::string Code = CopyUidCode(AConnection, Target, SourceUids, TargetUids);
  if (!AMove) {
    SendTagged(AConnection, AParams, "OK " + Code + "COPY completed");
    return;
  }
  // RFC 6851: the copies are in place; the originals go, and their EXPUNGE
  // lines follow the COPYUID with the completion.
  for (TqxImap4MessageItem* Message : Copied)
    if (DeleteMessage(AConnection, *Message, AConnection.SelectedMailBox())) View.MarkExpunged(*Message);
  if (!Code.empty()) SendUntagged(AConnection, "OK " + Code + "Moved", AParams.Command());
  SendTagged(AConnection, AParams, "OK MOVE completed");
}

void TqxImap4Server::ProcessExpungeMessages(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams,
                                            bool AClose, const std::string* AUidSet) {
  if (AConnection.ReadOnly() && !AClose) RaiseNo(AParams, "Mailbox is read-only");
  if (!AConnection.ReadOnly()) {
    RefreshMailBoxView(AConnection, AParams);
    TqxImap4MailBoxView& View = AConnection.MailBoxView();
    const std::unique_ptr<TqxImap4MessageList> Deleted = View.Messages().SelectByFlag(TqxMailMessageFlag::mfDeleted);
    std::unordered_set<const TqxImap4MessageItem*> Named;
    if (AUidSet) {
      const std::unique_ptr<TqxImap4MessageList> InSet = View.Messages().SelectBySet(*AUidSet, true);
      for (int I = 0; I < InSet->Count(); ++I) Named.insert(&InSet->Items(I));
    }
    // The EXPUNGE lines follow with the completion, together with those of
    // messages other sessions removed.
    for (int I = 0; I < Deleted->Count(); ++I) {
      TqxImap4MessageItem& Message = Deleted->Items(I);
      if (View.IsExpunged(Message) || (AUidSet && !Named.contains(&Message))) continue;
      if (DeleteMessage(AConnection, Message, AConnection.SelectedMailBox())) View.MarkExpunged(Message);
    }
  }
  if (AClose) SetConnectionState(AConnection, csAuthenticated);
  SendTagged(AConnection, AParams, "OK " + AParams.Command() + " completed");
}

void TqxImap4Server::ProcessFetch(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams) {
  ProcessFetchMessages(AConnection, AParams, false);
}

void TqxImap4Server::ProcessUidFetch(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams) {
  ProcessFetchMessages(AConnection, AParams, true);
}

void TqxImap4Server::ProcessStore(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams) {
  ProcessStoreMessages(AConnection, AParams, false);
}

void TqxImap4Server::ProcessUidStore(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams) {
  ProcessStoreMessages(AConnection, AParams, true);
}

void TqxImap4Server::ProcessCopy(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams) {
  ProcessCopyMessages(AConnection, AParams, false);
}

void TqxImap4Server::ProcessUidCopy(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams) {
  ProcessCopyMessages(AConnection, AParams, true);
}

void TqxImap4Server::ProcessExpunge(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams) {
  ProcessExpungeMessages(AConnection, AParams, false);
}

void TqxImap4Server::ProcessClose(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams) {
  ProcessExpungeMessages(AConnection, AParams, true);
}

}  // namespace qx
