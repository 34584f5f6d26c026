#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "imap/qxImap4Arguments.h"
#include "imap/qxImap4SearchContext.h"
#include "imap/qxImap4SearchKeys.h"
#include "imap/qxImap4SearchMessage.h"
#include "imap/qxImap4SearchSteps.h"
#include "imap/qxImap4Server.h"
#include "imap/qxImap4SortKeys.h"
#include "imap/qxImap4StorageError.h"

// CONTEXT=SEARCH and CONTEXT=SORT (RFC 5267 4): the search of a context is
// run again over the session's view whenever the mailbox has moved, and
// the difference to what the client was told goes out as ESEARCH ADDTO and
// REMOVEFROM (and MIN, MAX, COUNT), tagged with the command's tag. The
// updates travel with the other news of the mailbox, so an idling session
// hears them too.
namespace qx {
namespace {

bool HasSequenceKey(const TqxImap4SearchKey& AKey) {
  if (AKey.Kind == TqxImap4SearchKeyKind::skSequence) return true;
  return std::any_of(AKey.Children.begin(), AKey.Children.end(), HasSequenceKey);
}

// "*" in a set: the last message, which arrivals and expunges move.
bool HasLastInSet(const TqxImap4SearchKey& AKey) {
  if (std::any_of(AKey.Set.begin(), AKey.Set.end(), [](const TqxImap4MessageSetElement& AElement) {
        return AElement.First.IsLast || AElement.Last.IsLast;
      }))
    return true;
  return std::any_of(AKey.Children.begin(), AKey.Children.end(), HasLastInSet);
}

// Keywords listed in another order only cost a second look.
TqxImap4SearchContext::TFlags FlagsMark(const TqxImap4MessageItem& AMessage) {
  return {AMessage.Flags, AMessage.Keywords};
}

std::string NoUpdate(const std::string& ATag, const std::string& AText) {
  return "NO [NOUPDATE \"" + ATag + "\"] " + AText;
}

// The context's command, as the search reads it again.
TqxImap4CommandParams ContextParams(const TqxImap4SearchContext& AContext) {
  TqxImap4CommandParams Params;
  Params.SetTag(AContext.Tag);
  Params.SetCommand(AContext.Command);
  Params.SetParams(AContext.Arguments);
  Params.SetLiterals(AContext.Literals);
  Params.SetUtf8(AContext.Utf8);
  return Params;
}

// Takes what comes before the search criteria: RETURN (...) and, for
// SORT, the sort criteria. The command read them once already.
std::vector<TqxImap4SortKey> SkipToCriteria(const TqxImap4SearchContext& AContext, TqxImap4Tokenizer& ATokenizer) {
  TqxImap4SearchReturn Return;
  std::string Error;
  ParseImap4SearchReturn(ATokenizer, Return, Error);
  std::vector<TqxImap4SortKey> Keys;
  if (AContext.Sorted) ParseImap4SortCriteria(ATokenizer, true, Keys, Error);
  return Keys;
}

}  // namespace

void TqxImap4Server::CheckSearchContextRequest(TqxImap4CommandConnection& AConnection,
                                               const TqxImap4CommandParams& AParams,
                                               const TqxImap4SearchReturn& AReturn, bool ASort) {
  if (!AReturn.Update && !AReturn.Context) return;
  if (!HasExtension(ASort ? TqxImap4Extension::exContextSort : TqxImap4Extension::exContextSearch))
    RaiseBad(AParams, AParams.Command() + " Unknown RETURN option: " + (AReturn.Update ? "UPDATE" : "CONTEXT"));
  // Updates name their context by tag; two of one tag could not be told
  // apart.
  if (AReturn.Update && AConnection.HasSearchContexts() && AConnection.SearchContexts().Find(AParams.Tag()) != nullptr)
    RaiseBad(AParams, AParams.Command() + " Duplicate search update tag");
}

void TqxImap4Server::KeepSearchContext(TqxImap4CommandConnection& AConnection, const TqxImap4CommandParams& AParams,
                                       TqxImap4SearchContext AContext) {
  AContext.Tag = AParams.Tag();
  AContext.Command = AParams.Command();
  AContext.Arguments = AParams.Params();
  AContext.Literals = AParams.Literals();
  AContext.Utf8 = AParams.Utf8();
  TqxImap4SearchContexts& Contexts = AConnection.SearchContexts();
  if (Contexts.Full()) {
    SendUntagged(AConnection, NoUpdate(AContext.Tag, "Too many search contexts"), AParams.Command());
    return;
  }
  TqxImap4Tokenizer Tokenizer(AContext.Arguments, AContext.Literals, AContext.Utf8);
  SkipToCriteria(AContext, Tokenizer);
  if (AContext.Sorted) Tokenizer.Next();  // the charset
  TqxImap4SearchKey Key;
  std::string Error;
  const bool Parsed = ParseImap4SearchKeys(Tokenizer, Key, Error) == TqxImap4SearchParseResult::prOk;
  if (Parsed && HasSequenceKey(Key)) {
    SendUntagged(AConnection, NoUpdate(AContext.Tag, "Sequence numbers in the criteria cannot be kept up to date"),
                 AParams.Command());
    return;
  }
  TqxImap4MailBoxView& View = AConnection.MailBoxView();
  AContext.Version = View.Version();
  AContext.Count = View.Count();
  AContext.Incremental = Parsed && !HasLastInSet(Key) && !OnSearchMessage;
  if (AContext.Incremental) {
    TqxImap4MessageList& Messages = View.Messages();
    for (int I = 0; I < Messages.Count(); ++I)
      if (!View.IsExpunged(Messages.Items(I)))
        AContext.Flags.emplace(Messages.Items(I).UID, FlagsMark(Messages.Items(I)));
  }
  Contexts.Add(std::move(AContext));
}

std::vector<uint32_t> TqxImap4Server::RunSearchContext(TqxImap4CommandConnection& AConnection,
                                                       TqxImap4SearchContext& AContext) {
  TqxImap4CommandParams Params = ContextParams(AContext);
  TqxImap4Tokenizer Tokenizer(Params.Params(), Params.Literals(), Params.Utf8());
  const std::vector<TqxImap4SortKey> Keys = SkipToCriteria(AContext, Tokenizer);
  const bool BySize = std::any_of(Keys.begin(), Keys.end(),
                                  [](const TqxImap4SortKey& AKey) { return AKey.Kind == TqxImap4SortKeyKind::sqSize; });
  std::vector<uint32_t> Uids;
  std::unordered_map<uint32_t, TqxImap4SortValues> Values;
  // The sort values a known message brings along, its number renewed: the
  // tie-break is the mailbox order, which expunges renumber. Copied: a
  // search the store breaks off leaves the context as it was.
  const auto TakeSortValues = [&](const TqxImap4MessageItem& AMessage, TqxImap4SortValues AValues) {
    TqxImap4SortValues& Sort = Values[AMessage.UID] = std::move(AValues);
    Sort.SequenceNumber = AMessage.SequenceNumber;
  };
  const std::unordered_set<uint32_t> Before(AContext.Result.begin(), AContext.Result.end());
  std::unordered_map<uint32_t, TqxImap4SearchContext::TFlags> Flags;
  TqxImap4SearchSteps::TqxImap4SkipHandler Unchanged;
  if (AContext.Incremental)
    Unchanged = [&](const TqxImap4MessageItem& AMessage) {
      TqxImap4SearchContext::TFlags Mark = FlagsMark(AMessage);
      const auto Known = AContext.Flags.find(AMessage.UID);
      const bool Same = Known != AContext.Flags.end() && Known->second == Mark;
      Flags.emplace(AMessage.UID, std::move(Mark));
      if (!Same) return false;
      if (!Before.contains(AMessage.UID)) return true;
      if (AContext.Sorted) {
        const auto Sort = AContext.SortValues.find(AMessage.UID);
        if (Sort == AContext.SortValues.end()) return false;
        TakeSortValues(AMessage, Sort->second);
      }
      Uids.push_back(AMessage.UID);
      return true;
    };
  TqxImap4SearchSteps Search(*this, AConnection);
  Search.MatchMessages(
      Params, Tokenizer, AContext.Saved, AContext.Sorted, BySize,
      [&](TqxImap4MessageItem& AMessage, TqxImap4SearchMessage& ACandidate) {
        Uids.push_back(AMessage.UID);
        if (!AContext.Sorted) return;
        const auto Known = AContext.SortValues.find(AMessage.UID);
        TakeSortValues(AMessage,
                       Known != AContext.SortValues.end() ? Known->second : ReadImap4SortValues(ACandidate, Keys));
      },
      Unchanged);
  if (AContext.Incremental) AContext.Flags = std::move(Flags);
  if (AContext.Sorted) {
    std::sort(Uids.begin(), Uids.end(),
              [&](uint32_t A, uint32_t B) { return Imap4SortsBefore(Values.at(A), Values.at(B), Keys); });
    AContext.SortValues = std::move(Values);
  } else {
    std::sort(Uids.begin(), Uids.end());
  }
  return Uids;
}

void TqxImap4Server::ReportSearchContextUpdates(TqxImap4CommandConnection& AConnection,
                                                const TqxImap4CommandParams& AParams, bool ABeforeExpunges) {
  if (!AConnection.HasSearchContexts() || AConnection.State() != csSelected) return;
  TqxImap4SearchContexts& Contexts = AConnection.SearchContexts();
  TqxImap4MailBoxView& View = AConnection.MailBoxView();
  if (ABeforeExpunges) {
    // Without expunges to tell, the updates wait for the FETCH FLAGS lines
    // that explain them.
    TqxImap4MessageList& Known = View.Messages();
    bool Expunges = false;
    for (int I = 0; I < Known.Count() && !Expunges; ++I) Expunges = View.IsExpunged(Known.Items(I));
    if (!Expunges) return;
  }
  std::vector<std::string> Dropped;
  for (TqxImap4SearchContext& Context : Contexts.Items()) {
    // A store that keeps no version may have changed anything.
    if (View.Version() != 0 && Context.Version == View.Version() && Context.Count == View.Count()) continue;
    std::vector<uint32_t> Result;
    try {
      Result = RunSearchContext(AConnection, Context);
    } catch (const EqxImap4StorageError&) {
      // The store could not answer now; the next change asks again.
      return;
    } catch (const EqxImap4ServerError&) {
      Dropped.push_back(Context.Tag);
      continue;
    }
    // After the search, which may have brought the view up to date.
    TqxImap4MessageList& Messages = View.Messages();
    std::unordered_map<uint32_t, uint32_t> Numbers;
    if (!Context.Uid)
      for (int I = 0; I < Messages.Count(); ++I) Numbers[Messages.Items(I).UID] = Messages.Items(I).SequenceNumber;
    const auto NumberOf = [&](uint32_t AUid) -> uint32_t {
      if (Context.Uid) return AUid;
      const auto It = Numbers.find(AUid);
      return It == Numbers.end() ? 0 : It->second;
    };
    const std::string Update = FormatImap4ContextUpdate(Context, Context.Result, Result, NumberOf);
    if (!Update.empty()) SendUntagged(AConnection, Update, AParams.Command());
    Context.Result = std::move(Result);
    Context.Version = View.Version();
    Context.Count = View.Count();
  }
  for (const std::string& Tag : Dropped) {
    Contexts.Remove(Tag);
    SendUntagged(AConnection, NoUpdate(Tag, "The search can no longer be kept up to date"), AParams.Command());
  }
}

void TqxImap4Server::ProcessCancelUpdate(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams) {
  if (!HasExtension(TqxImap4Extension::exContextSearch) && !HasExtension(TqxImap4Extension::exContextSort))
    ProcessInvalidCommand(AConnection, AParams);
  TqxImap4Tokenizer Tokenizer(AParams.Params(), AParams.Literals(), AParams.Utf8());
  std::vector<std::string> Tags;
  for (TqxImap4Token Token = Tokenizer.Next(); Token.Kind != TqxImap4TokenKind::tkEnd; Token = Tokenizer.Next()) {
    if (!Token.IsString()) RaiseParseError(AParams);
    Tags.push_back(std::move(Token.Value));
  }
  if (Tags.empty() || Tokenizer.LiteralsTaken() != AParams.Literals().size()) RaiseParseError(AParams);
  for (const std::string& Tag : Tags)
    if (!AConnection.HasSearchContexts() || AConnection.SearchContexts().Find(Tag) == nullptr)
      RaiseNo(AParams, "Unknown search context: " + Tag);
  TqxImap4SearchContexts& Contexts = AConnection.SearchContexts();
  for (const std::string& Tag : Tags) Contexts.Remove(Tag);
  SendTagged(AConnection, AParams, "OK CANCELUPDATE completed");
}

}  // namespace qx
