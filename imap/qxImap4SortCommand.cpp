#include <algorithm>
#include <string>
#include <vector>

#include "imap/qxImap4ESearch.h"
#include "imap/qxImap4SearchContext.h"
#include "imap/qxImap4SearchMessage.h"
#include "imap/qxImap4SearchRes.h"
#include "imap/qxImap4SearchSteps.h"
#include "imap/qxImap4Server.h"
#include "imap/qxImap4SortKeys.h"

// SORT (RFC 5256): the messages a search finds, in the order of the sort
// keys; with ESORT (RFC 5267) and PARTIAL (RFC 9394) the ESEARCH answer in
// that order.
namespace qx {

void TqxImap4Server::ProcessSort(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams) {
  ProcessSortMessages(AConnection, AParams, false);
}

void TqxImap4Server::ProcessUidSort(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams) {
  ProcessSortMessages(AConnection, AParams, true);
}

void TqxImap4Server::ProcessSortMessages(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams,
                                         bool AUseUID) {
  if (!HasExtension(TqxImap4Extension::exSort)) ProcessInvalidCommand(AConnection, AParams);
  TqxImap4Tokenizer Tokenizer(AParams.Params(), AParams.Literals(), AParams.Utf8());
  std::string Error;
  TqxImap4SearchReturn Return;
  const bool ESort = HasExtension(TqxImap4Extension::exESort);
  if ((ESort || HasExtension(TqxImap4Extension::exPartial)) && !ParseImap4SearchReturn(Tokenizer, Return, Error))
    RaiseBad(AParams, AParams.Command() + " " + Error);
  if (Return.Save && !HasExtension(TqxImap4Extension::exSearchRes))
    RaiseBad(AParams, AParams.Command() + " Unknown RETURN option: SAVE");
  if (Return.Partial && !HasExtension(TqxImap4Extension::exPartial))
    RaiseBad(AParams, AParams.Command() + " Unknown RETURN option: PARTIAL");
  if (!ESort && (Return.Min || Return.Max || Return.Count || Return.All))
    RaiseBad(AParams, AParams.Command() + " RETURN needs ESORT");
  CheckSearchContextRequest(AConnection, AParams, Return, true);
  std::vector<TqxImap4SortKey> Keys;
  if (!ParseImap4SortCriteria(Tokenizer, HasExtension(TqxImap4Extension::exSortDisplay), Keys, Error)) RaiseBad(AParams, AParams.Command() + " " + Error);
  const std::vector<uint32_t> Saved = AConnection.MailBoxView().SearchResult();
  if (Return.Save) AConnection.MailBoxView().SetSearchResult({});

  struct TMatch {
    TqxImap4SortValues Values;
    uint32_t Number = 0;
    uint32_t Uid = 0;
  };
  std::vector<TMatch> Found;
  const bool BySize = std::any_of(Keys.begin(), Keys.end(),
                                  [](const TqxImap4SortKey& AKey) { return AKey.Kind == TqxImap4SortKeyKind::sqSize; });
  // RFC 7162 3.1.5: a MODSEQ key adds the highest MODSEQ of the matches.
  bool UsesModSeq = false;
  uint64_t HighestMatch = 0;
  TqxImap4SearchSteps Search(*this, AConnection);
  Search.MatchMessages(
      AParams, Tokenizer, Saved, true, BySize,
      [&](TqxImap4MessageItem& AMessage, TqxImap4SearchMessage& ACandidate) {
        Found.push_back(
            {ReadImap4SortValues(ACandidate, Keys), AUseUID ? AMessage.UID : AMessage.SequenceNumber, AMessage.UID});
        HighestMatch = std::max(HighestMatch, AMessage.ModSeq);
      },
      {}, &UsesModSeq);
  const std::string ModSeq = UsesModSeq && !Found.empty() ? std::to_string(HighestMatch) : std::string();
  std::sort(Found.begin(), Found.end(),
            [&](const TMatch& A, const TMatch& B) { return Imap4SortsBefore(A.Values, B.Values, Keys); });
  std::vector<uint32_t> Numbers, Uids;
  for (const TMatch& Match : Found) {
    Numbers.push_back(Match.Number);
    Uids.push_back(Match.Uid);
  }
  if (Return.Save) AConnection.MailBoxView().SetSearchResult(SavedSearchResult(Return, Uids));
  if (Return.Update) {
    TqxImap4SearchContext Context;
    Context.Uid = AUseUID;
    Context.Sorted = true;
    Context.Return = Return;
    Context.Saved = Saved;
    Context.Result = Uids;
    for (TMatch& Match : Found) Context.SortValues.emplace(Match.Uid, std::move(Match.Values));
    KeepSearchContext(AConnection, AParams, std::move(Context));
  }
  const std::string Answer = FormatImap4SearchAnswer("SORT", AParams.Tag(), AUseUID, Return, Numbers, ModSeq);
  if (!Answer.empty()) SendUntagged(AConnection, Answer, AParams.Command());
  SendTagged(AConnection, AParams, "OK SORT completed");
}

}  // namespace qx
