#include <algorithm>
#include <new>
#include <optional>
#include <span>
#include <unordered_set>
#include <vector>

#include "common/qxStream.h"
#include "common/qxTextUtils.h"
#include "common/qxUtils.h"
#include "imap/qxImap4ESearch.h"
#include "imap/qxImap4FetchSteps.h"
#include "imap/qxImap4FetchStream.h"
#include "imap/qxImap4MessageSet.h"
#include "imap/qxImap4ModSeqSteps.h"
#include "imap/qxImap4SearchRes.h"
#include "imap/qxImap4StorageError.h"
#include "imap/qxImap4Server.h"
#include "imap/qxImap4UidPlus.h"
#include "server/qxHeldOutput.h"
#include "mail/qxContentTransferDecoder.h"
#include "mail/qxImapFetchList.h"
#include "mail/qxImapFetchMessage.h"
#include "mail/qxImapFetchRenderer.h"

namespace qx {

namespace {

// The messages a FETCH, STORE or COPY works on, in UID order, from the
// session's view. A set that names a message twice ("1,1", "1:3,2") still
// touches it once: a set is a set, and a second COPY of the same message
// would duplicate it. "$" (the saved search result) names messages by UID,
// the expunged ones no longer among them.
std::unique_ptr<TqxImap4MessageList> SelectMessages(TqxImap4MailBoxView& AView, std::string_view ASet, bool AUseUID) {
  const bool Saved = ASet == "$";
  const std::string SavedSet = Saved ? SavedResultSet(AView.SearchResult()) : std::string();
  std::unique_ptr<TqxImap4MessageList> Named =
      Saved ? AView.Messages().SelectBySet(SavedSet, true) : AView.Messages().SelectBySet(ASet, AUseUID);
  auto Result = std::make_unique<TqxImap4MessageList>(false);
  // Only a set of several elements can name a message twice.
  const bool MayRepeat = (Saved ? SavedSet : ASet).find(',') != std::string_view::npos;
  std::unordered_set<const TqxImap4MessageItem*> Seen;
  for (int I = 0; I < Named->Count(); ++I) {
    TqxImap4MessageItem& Message = Named->Items(I);
    if (Saved && AView.IsExpunged(Message)) continue;
    if (!MayRepeat || Seen.insert(&Message).second) Result->Add(&Message);
  }
  return Result;
}

// ENVELOPE, BODY or BODYSTRUCTURE: what the fetch cache keeps.
bool IsStructureKind(TqxImap4FetchKind AKind) {
  return AKind == TqxImap4FetchKind::fkEnvelope || AKind == TqxImap4FetchKind::fkBody ||
         AKind == TqxImap4FetchKind::fkBodyStructure;
}

bool WantsStructure(const TqxImap4FetchList& AItems) {
  return std::any_of(AItems.begin(), AItems.end(),
                     [](const TqxImap4FetchItem& AItem) { return IsStructureKind(AItem.Kind); });
}

// A render buffer larger than this is given back after its answer.
constexpr int64_t cKeptRenderCapacity = 64 * 1024;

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

std::string FlagsItem(const TqxImap4MessageItem& AMessage) {
  return "FLAGS (" + FlagListToString(AMessage.Flags, AMessage.Keywords) + ")";
}

// Runs its action when the scope ends, unless it already ran.
template <typename TAction>
class TqxAtScopeEnd {
public:
  explicit TqxAtScopeEnd(TAction AAction) : FAction(std::move(AAction)) {}
  ~TqxAtScopeEnd() {
    if (!FDone) try {
        FAction();
      } catch (...) {
        // Unwinding already: the first failure is the one to report.
      }
  }
  TqxAtScopeEnd(const TqxAtScopeEnd&) = delete;
  TqxAtScopeEnd& operator=(const TqxAtScopeEnd&) = delete;
  void Run() {
    FDone = true;
    FAction();
  }

private:
  TAction FAction;
  bool FDone = false;
};

}  // namespace

// Where a FETCH stands between the parts of its answer.
struct TqxImap4FetchProgress {
  std::unique_ptr<TqxImap4MessageList> Selected;
  TqxImap4FetchList Items;
  bool UseUID = false;
  bool Expunged = false;
  int Next = 0;
  // The response of the message being sent from its file, while it lasts.
  std::unique_ptr<TqxImap4FetchStream> Stream;
  // By position in Selected: \Seen set by this FETCH (empty: none).
  std::vector<bool> SeenNow;

  bool SetSeen(int AIndex) const { return size_t(AIndex) < SeenNow.size() && SeenNow[size_t(AIndex)]; }
  // The messages from AFirst on whose \Seen this FETCH set but that were
  // not sent.
  std::vector<TqxImap4MessageItem*> SeenButNotSent(int AFirst) const {
    std::vector<TqxImap4MessageItem*> Result;
    for (int I = std::max(AFirst, 0); I < Selected->Count(); ++I)
      if (SetSeen(I) && Selected->Items(I).Flags.Contains(TqxMailMessageFlag::mfSeen))
        Result.push_back(&Selected->Items(I));
    return Result;
  }
};

bool TqxImap4FetchSteps::FetchNeedsSource(const TqxImap4FetchList& AItems, const TqxImap4MessageItem& AMessage,
                                          const TqxImap4FetchStructureTexts& ACached) {
  if (AItems.Contains(TqxImap4FetchKind::fkRfc822Size) && AMessage.Size == 0) return true;
  if (!AItems.NeedsText()) return false;
  // Sections and decoded parts are the text itself.
  if (AItems.Contains(TqxImap4FetchKind::fkSection) || AItems.ContainsBinary()) return true;
  return (AItems.Contains(TqxImap4FetchKind::fkEnvelope) && ACached.Envelope.empty()) ||
         (AItems.Contains(TqxImap4FetchKind::fkBody) && ACached.Body.empty()) ||
         (AItems.Contains(TqxImap4FetchKind::fkBodyStructure) && ACached.BodyStructure.empty());
}

TqxImap4FetchStructureTexts TqxImap4FetchSteps::CachedStructure(const TqxImap4FetchList& AItems,
                                                                const TqxImap4MessageItem& AMessage) {
  TqxImap4FetchStructureTexts Texts;
  const bool Structure = WantsStructure(AItems);
  if (Structure && TqxImap4FetchCache::Keeps(AMessage)) FServer.FFetchCache.Find(FConnection.SelectedMailBoxKey(), AMessage, Texts);
  return Texts;
}

std::vector<bool> TqxImap4FetchSteps::SettleSeen(TqxImap4MessageList& AMessages, const TqxImap4FetchList& AItems) {
  // EXAMINE promises that nothing changes (RFC 3501 6.3.2).
  if (FConnection.ReadOnly() || !AItems.SetsSeen()) return {};
  TqxImap4MessageList Changes(true);
  std::vector<int> Positions;
  for (int I = 0; I < AMessages.Count(); ++I) {
    const TqxImap4MessageItem& Message = AMessages.Items(I);
    if (Message.Flags.Contains(TqxMailMessageFlag::mfSeen) || FConnection.MailBoxView().IsExpunged(Message)) continue;
    TqxImap4MessageItem& Change = Changes.Add(std::make_unique<TqxImap4MessageItem>(Message));
    Change.Flags.Include(TqxMailMessageFlag::mfSeen);
    // \Recent is the session's own, never written back.
    Change.Flags.Exclude(TqxMailMessageFlag::mfRecent);
    Positions.push_back(I);
  }
  std::vector<bool> SeenNow;
  if (Changes.Count() == 0) return SeenNow;
  // Not taken by the store: the messages are sent as they are, unmarked.
  if (!FServer.Storage(FConnection).UpdateMessages(Changes, FConnection.SelectedMailBox())) return SeenNow;
  SeenNow.resize(size_t(AMessages.Count()));
  for (int I = 0; I < Changes.Count(); ++I) {
    TqxImap4MessageItem& Message = AMessages.Items(Positions[size_t(I)]);
    Message.Flags.Include(TqxMailMessageFlag::mfSeen);
    // The session's own change is no news to it when it next looks.
    Message.ModSeq = Changes.Items(I).ModSeq;
    SeenNow[size_t(Positions[size_t(I)])] = true;
  }
  return SeenNow;
}

void TqxImap4FetchSteps::UnsettleSeen(const std::vector<TqxImap4MessageItem*>& AMessages) {
  TqxImap4MessageList Changes(true);
  for (TqxImap4MessageItem* Message : AMessages) {
    Message->Flags.Exclude(TqxMailMessageFlag::mfSeen);
    Changes.Add(std::make_unique<TqxImap4MessageItem>(*Message)).Flags.Exclude(TqxMailMessageFlag::mfRecent);
  }
  if (Changes.Count() == 0 || !FServer.Storage(FConnection).UpdateMessages(Changes, FConnection.SelectedMailBox()))
    return;
  for (size_t I = 0; I < AMessages.size(); ++I) AMessages[I]->ModSeq = Changes.Items(int(I)).ModSeq;
}

void TqxImap4FetchSteps::RenderFetchResponse(const TqxImap4CommandParams& AParams, bool AUseUID,
                                             const TqxStringList& ASource, TqxImap4MessageItem& AMessage,
                                             const TqxImap4FetchList& AItems, bool ASeenNow,
                                             TqxImap4FetchStructureTexts ACached) {
  // \Seen was settled before anything was rendered, so that FLAGS shows the
  // flags the store now holds.
  const bool AddFlags = ASeenNow && !AItems.Contains(TqxImap4FetchKind::fkFlags);
  const bool AddUid = AUseUID && !AItems.Contains(TqxImap4FetchKind::fkUid);
  // A CONDSTORE client learns the MODSEQ of every change it sees.
  const bool AddModSeq = ASeenNow && !AItems.Contains(TqxImap4FetchKind::fkModSeq) &&
                         !TqxImap4ModSeqSteps::ModSeqItem(FConnection, AMessage).empty();

  TqxImap4FetchMessageInfo Info;
  Info.SequenceNumber = AMessage.SequenceNumber;
  Info.UID = AMessage.UID;
  Info.ModSeq = AMessage.ModSeq;
  if (AddFlags || AItems.Contains(TqxImap4FetchKind::fkFlags))
    Info.Flags = FlagListToString(AMessage.Flags, AMessage.Keywords);
  if (AItems.Contains(TqxImap4FetchKind::fkInternalDate)) Info.InternalDate = DateTimeToImapDate(AMessage.Date);
  TqxImap4FetchMessage Message(ASource, std::move(Info));
  if (AMessage.Size > 0) Message.SetKnownSize(AMessage.Size);
  const bool Structure = WantsStructure(AItems);
  const bool Keep = Structure && TqxImap4FetchCache::Keeps(AMessage);
  TqxImap4FetchStructureTexts& Texts = Message.StructureTexts();
  if (Keep) Texts = std::move(ACached);
  const size_t KnownBefore = Texts.Envelope.size() + Texts.Body.size() + Texts.BodyStructure.size();

  // One buffer per worker, kept from message to message: a FETCH of many
  // small answers would otherwise allocate and free one for each.
  thread_local TqxMemoryStream Buffer;
  Buffer.Clear();
  try {
    TqxImap4FetchRenderer::Render(AItems, Message, Buffer, AddFlags, AddUid, AddModSeq);
  } catch (const EqxUnknownTransferEncoding&) {
    // Nothing of this message goes out (the ones before it have), so it
    // was not read either: the caller takes \Seen back.
    TqxImap4Server::RaiseNo(AParams, "[UNKNOWN-CTE] Can't decode the part's content transfer encoding");
  }
  // Kept once rendered; a value rendered later for a cached message (BODY
  // after ENVELOPE) is added.
  if (Keep && Texts.Envelope.size() + Texts.Body.size() + Texts.BodyStructure.size() != KnownBefore)
    FServer.FFetchCache.Store(FConnection.SelectedMailBoxKey(), AMessage, Texts);
  Buffer.SetPosition(0);
  FConnection.WriteData(&Buffer);
  // A large answer's memory goes back at once.
  if (Buffer.Capacity() > cKeptRenderCapacity) Buffer.Release();
}

void TqxImap4Server::ProcessFetchMessages(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams,
                                          bool AUseUID) {
  // UID FETCH answers with the same texts as FETCH. The items follow the
  // set as one argument: a macro, a single attribute (BODY.PEEK[HEADER.FIELDS
  // (FROM)] holds blanks of its own) or a list.
  const std::string_view Params = AParams.Params();
  const size_t Blank = Params.find(' ');
  if (Blank == std::string_view::npos) RaiseBad(AParams, "FETCH parse error");
  std::string_view ItemText = Params.substr(Blank + 1);
  while (!ItemText.empty() && ItemText.front() == ' ') ItemText.remove_prefix(1);
  const std::string Set(Params.substr(0, Blank));
  // Syntax first, so that a malformed command touches no storage and
  // renders nothing.
  if (!IsMessageSetArgument(Set)) RaiseBad(AParams, "FETCH parse error");
  TqxImap4ModSeqSteps ModSeq(*this, AConnection);
  const TqxImap4FetchModifiers Modifiers = ModSeq.ReadFetchModifiers(AParams, ItemText, AUseUID);
  TqxImap4FetchList Items;
  if (!Items.Parse(ItemText) || (Items.ContainsBinary() && !HasExtension(TqxImap4Extension::exBinary)))
    RaiseBad(AParams, "FETCH parse error");
  if (Items.Contains(TqxImap4FetchKind::fkModSeq)) ModSeq.RequireModSeq(AParams);
  // RFC 7162 3.1.4.1: CHANGEDSINCE answers carry MODSEQ unasked.
  if (Modifiers.ChangedSince && !Items.Contains(TqxImap4FetchKind::fkModSeq) && !Items.Add("MODSEQ"))
    RaiseBad(AParams, "FETCH parse error");

  RefreshMailBoxView(AConnection, AParams);
  if (Modifiers.Vanished)
    ModSeq.SendVanishedEarlier(AParams, Set == "$" ? SavedResultSet(AConnection.MailBoxView().SearchResult()) : Set,
                               *Modifiers.ChangedSince);
  auto Progress = std::make_shared<TqxImap4FetchProgress>();
  Progress->Selected = SelectMessages(AConnection.MailBoxView(), Set, AUseUID);
  if (Modifiers.ChangedSince) {
    auto Changed = std::make_unique<TqxImap4MessageList>(false);
    for (int I = 0; I < Progress->Selected->Count(); ++I)
      if (Progress->Selected->Items(I).ModSeq > *Modifiers.ChangedSince) Changed->Add(&Progress->Selected->Items(I));
    Progress->Selected = std::move(Changed);
  }
  Progress->Items = std::move(Items);
  Progress->UseUID = AUseUID;
  // One durable write for every \Seen the FETCH sets, before the first
  // answer: the client never sees a flag the store might still lose.
  Progress->SeenNow = TqxImap4FetchSteps(*this, AConnection).SettleSeen(*Progress->Selected, Progress->Items);
  ContinueFetch(AConnection, AParams, std::move(Progress));
}

void TqxImap4Server::ContinueFetch(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams,
                                   std::shared_ptr<TqxImap4FetchProgress> AProgress) {
  TqxImap4FetchProgress& Progress = *AProgress;
  const auto Full = [&] { return OutputCeilingReached(AConnection); };
  // One send per batch of answers, not one per message.
  TqxHeldOutput Held(AConnection);
  for (;;) {
    // A client that stops reading must not make us hold the answer for the
    // whole mailbox, nor a worker while it waits: the rest goes on once it
    // has read. The view stays as it is meanwhile, since the session runs
    // no other command. A message sent from its file goes the same way.
    if (Progress.Stream && Progress.Stream->Pump(AConnection, Full)) Progress.Stream.reset();
    if (!Progress.Stream && Progress.Next >= Progress.Selected->Count()) break;
    if (Progress.Stream || Full()) {
      Held.Release();
      auto Continuation = std::make_unique<TqxCommandContinuation>();
      Continuation->Params = std::make_unique<TqxImap4CommandParams>(AParams);
      Continuation->Resume = [this, AProgress](TqxCommandConnection& AResumed, TqxTcpCommandParams& AResumedParams) {
        auto& Connection = static_cast<TqxImap4CommandConnection&>(AResumed);
        auto& Params = static_cast<TqxImap4CommandParams&>(AResumedParams);
        try {
          ContinueFetch(Connection, Params, AProgress);
        } catch (const EqxImap4StorageError& E) {
          RaiseNo(Params, E.ResponseText());
        }
      };
      SuspendCommand(AConnection, std::move(Continuation));
      return;
    }
    const int Index = Progress.Next++;
    TqxImap4MessageItem& Message = Progress.Selected->Items(Index);
    TqxImap4FetchSteps Fetch(*this, AConnection);
    const bool SeenNow = Progress.SetSeen(Index);
    try {
      if (!AConnection.MailBoxView().IsExpunged(Message))
        Progress.Stream = Fetch.OpenFetchStream(Progress.UseUID, Message, Progress.Items, SeenNow);
      if (!Progress.Stream &&
          !Fetch.FetchMessage(AParams, Progress.UseUID, Message, Progress.Items,
                              SeenNow ? TqxImap4SeenState::ssSetNow : TqxImap4SeenState::ssUnchanged))
        Progress.Expunged = true;
    } catch (...) {
      // The FETCH ends here: the messages it marked but never sent were
      // not read.
      try {
        Fetch.UnsettleSeen(Progress.SeenButNotSent(Index));
      } catch (...) {
        // The first failure is the one to report.
      }
      throw;
    }
  }
  if (Progress.Expunged && !Progress.UseUID) RaiseNo(AParams, kExpungeIssued);
  SendTagged(AConnection, AParams, "OK FETCH completed");
}

bool TqxImap4FetchSteps::FetchMessage(const TqxImap4CommandParams& AParams, bool AUseUID,
                                      TqxImap4MessageItem& AMessage, const TqxImap4FetchList& AItems,
                                      TqxImap4SeenState ASeen) {
  if (FConnection.MailBoxView().IsExpunged(AMessage)) return false;
  // One message's source and response at a time, however large the
  // mailbox.
  TqxStringList Source;
  // FLAGS, UID, INTERNALDATE, a known RFC822.SIZE and cached structure
  // values come from memory: the message file is not read for them.
  TqxImap4FetchStructureTexts Cached = CachedStructure(AItems, AMessage);
  if (FetchNeedsSource(AItems, AMessage, Cached) && !FServer.Storage(FConnection).GetMessageSource(AMessage, Source)) {
    // Not sent, so not read.
    if (ASeen == TqxImap4SeenState::ssSetNow) UnsettleSeen({&AMessage});
    return true;
  }
  bool SeenNow = ASeen == TqxImap4SeenState::ssSetNow;
  const bool Settling = ASeen == TqxImap4SeenState::ssToSettle;
  if (Settling) {
    TqxImap4MessageList One(false);
    One.Add(&AMessage);
    SeenNow = !SettleSeen(One, AItems).empty();
  }
  try {
    try {
      RenderFetchResponse(AParams, AUseUID, Source, AMessage, AItems, SeenNow, std::move(Cached));
    } catch (const std::bad_alloc&) {
      TqxImap4Server::RaiseNo(AParams, "FETCH error");
    } catch (const EqxStreamError&) {
      TqxImap4Server::RaiseNo(AParams, "FETCH error");
    }
  } catch (...) {
    // Not sent, so not read; a FETCH that settled \Seen beforehand takes it
    // back itself, together with the rest it did not send.
    if (Settling && SeenNow) try {
        UnsettleSeen({&AMessage});
      } catch (...) {
        // The first failure is the one to report.
      }
    throw;
  }
  return true;
}

void TqxImap4Server::ProcessStoreMessages(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams,
                                          bool AUseUID) {
  if (AConnection.ReadOnly()) RaiseNo(AParams, "Mailbox is read-only");
  TqxImap4Arguments Args;
  if (!ParseImap4Arguments(AParams.Params(), AParams.Literals(), Args, AParams.Utf8()) || Args.size() < 3)
    RaiseBad(AParams, "STORE parse error");
  // RFC 7162 3.1.3: STORE set (UNCHANGEDSINCE n) item flags.
  std::optional<uint64_t> UnchangedSince;
  if (Args.size() >= 4 && Args[1].IsList()) {
    UnchangedSince = TqxImap4ModSeqSteps(*this, AConnection).ReadStoreModifiers(AParams, Args[1]);
    Args.erase(Args.begin() + 1);
  }
  if (Args[0].Kind != TqxImap4ArgumentKind::akAtom || Args[1].Kind != TqxImap4ArgumentKind::akAtom ||
      !IsMessageSetArgument(Args[0].Text) || !IsStoreItemName(Args[1].Text))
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
  // UNCHANGEDSINCE: the messages changed since, left as they are.
  std::vector<uint32_t> Modified;
  // One durable write for the whole command, before it is acknowledged.
  const std::string MailBox = AConnection.SelectedMailBox();
  bool Written = true;
  DoBeginUpdateMessages(AConnection, MailBox);
  TqxAtScopeEnd EndUpdates([&] { DoEndUpdateMessages(AConnection, MailBox, Written); });
  for (int I = 0; I < Selected->Count(); ++I) {
    TqxImap4MessageItem& Message = Selected->Items(I);
    if (View.IsExpunged(Message)) {
      Expunged = true;
      continue;
    }
    if (UnchangedSince && Message.ModSeq > *UnchangedSince) {
      Modified.push_back(AUseUID ? Message.UID : Message.SequenceNumber);
      continue;
    }
    const uint64_t OldModSeq = Message.ModSeq;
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
    if (!Storage(AConnection).WriteMessageFlags(Message)) {
      Message.Flags = OldFlags;
      Message.Keywords = OldKeywords;
      continue;
    }
    // A CONDSTORE client hears of its own change's MODSEQ even when silent
    // (RFC 7162 3.1.3).
    const std::string ModSeq = TqxImap4ModSeqSteps::ModSeqItem(AConnection, Message);
    if (Silent && (ModSeq.empty() || Message.ModSeq == OldModSeq)) continue;
    // The answer to a UID command carries the UID: that is how the client
    // knows which message the line is about.
    std::string Items = Silent ? std::string() : FlagsItem(Message);
    if (AUseUID) Items += " UID " + std::to_string(Message.UID);
    Items += ModSeq;
    if (Items.starts_with(' ')) Items.erase(0, 1);
    SendUntagged(AConnection, std::to_string(Message.SequenceNumber) + " FETCH (" + Items + ")", AParams.Command());
  }
  EndUpdates.Run();
  if (!Written) RaiseNo(AParams, "STORE error");
  if (Expunged && !AUseUID) RaiseNo(AParams, kExpungeIssued);
  if (!Modified.empty())
    SendTagged(AConnection, AParams, "OK [MODIFIED " + FormatImap4SequenceSet(Modified) + "] Conditional STORE failed");
  else
    SendTagged(AConnection, AParams, "OK STORE completed");
}

void TqxImap4Server::ProcessCopyMessages(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams,
                                         bool AUseUID, bool AMove) {
  // UID COPY answers with the texts of COPY, UID MOVE with those of MOVE.
  const std::string Command = AMove ? "MOVE" : "COPY";
  if (AMove && AConnection.ReadOnly()) RaiseNo(AParams, "Mailbox is read-only");
  TqxImap4Arguments Args;
  if (!ParseImap4Arguments(AParams.Params(), AParams.Literals(), Args, AParams.Utf8()) || Args.size() != 2 ||
      Args[0].Kind != TqxImap4ArgumentKind::akAtom || !IsMessageSetArgument(Args[0].Text))
    RaiseBad(AParams, Command + " parse error");
  // Nothing for "&" too: the empty name asks the store for every mailbox of
  // the user, and a user with only INBOX would get it.
  const std::optional<std::string> Name = MailBoxName(Args[1], false, AParams.Utf8());
  if (!Name) RaiseBad(AParams, Command + " parse error");
  const std::string& Target = *Name;

  TqxImap4MailBoxList MailBoxes;
  if (Storage(AConnection).FindMailBox(Target, MailBoxes) == nullptr)
    RaiseNo(AParams, "[TRYCREATE] Mailbox does not exist");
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
    if (View.IsExpunged(Message) || !Storage(AConnection).GetMessageSource(Message, Source)) continue;
    // A copy is a new message: recent for whoever sees it first.
    TqxImap4MessageItem Copy;
    Copy.Flags = Message.Flags | TqxMailMessageFlags{TqxMailMessageFlag::mfRecent};
    Copy.Keywords = Message.Keywords;
    Copy.Date = Message.Date;
    if (!Storage(AConnection).AppendMessage(Copy, Source, Target)) RaiseNo(AParams, Command + " error");
    SourceUids.push_back(Message.UID);
    TargetUids.push_back(Copy.UID);
    Copied.push_back(&Message);
  }
  const std::string Code = CopyUidCode(*this, AConnection, Target, SourceUids, TargetUids);
  if (!AMove) {
    SendTagged(AConnection, AParams, "OK " + Code + "COPY completed");
    return;
  }
  // RFC 6851: the copies are in place; the originals go, and their EXPUNGE
  // lines follow the COPYUID with the completion.
  for (TqxImap4MessageItem* Message : Copied)
    if (Storage(AConnection).DeleteMessage(*Message, AConnection.SelectedMailBox())) View.MarkExpunged(*Message);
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
    const std::string MailBox = AConnection.SelectedMailBox();
    bool Written = true;
    DoBeginUpdateMessages(AConnection, MailBox);
    TqxAtScopeEnd EndUpdates([&] { DoEndUpdateMessages(AConnection, MailBox, Written); });
    for (int I = 0; I < Deleted->Count(); ++I) {
      TqxImap4MessageItem& Message = Deleted->Items(I);
      if (View.IsExpunged(Message) || (AUidSet && !Named.contains(&Message))) continue;
      if (Storage(AConnection).DeleteMessage(Message, MailBox)) View.MarkExpunged(Message);
    }
    EndUpdates.Run();
    if (!Written) RaiseNo(AParams, AParams.Command() + " error");
  }
  if (AClose) SetConnectionState(AConnection, csAuthenticated);
  // A QRESYNC client learns the HIGHESTMODSEQ its expunges led to, for its
  // next SELECT (QRESYNC ...).
  std::string Code;
  if (!AClose && AConnection.QresyncEnabled() && AConnection.SelectedHasModSeq())
    Code = "[HIGHESTMODSEQ " +
           std::to_string(TqxImap4ModSeqSteps(*this, AConnection).HighestModSeq(AConnection.SelectedMailBox())) +
           "] ";
  SendTagged(AConnection, AParams, "OK " + Code + AParams.Command() + " completed");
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
