/*
 * Answers SEARCH and UID SEARCH, which share one path and differ only in whether a match is told
 * by sequence number or by UID. The RETURN options are read and checked first, then MatchMessages
 * reads the criteria from the same tokenizer and reports the matches. From those come the result
 * saved for "$", the live context of RETURN (UPDATE) and the untagged answer, in that order,
 * before the tagged OK.
 */
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "common/qxTextUtils.h"
#include "imap/qxImap4Arguments.h"
#include "imap/qxImap4ESearch.h"
#include "imap/qxImap4SearchContext.h"
#include "imap/qxImap4SearchKeys.h"
#include "imap/qxImap4SearchMatcher.h"
#include "imap/qxImap4SearchMessage.h"
#include "imap/qxImap4SearchRes.h"
#include "imap/qxImap4SearchSteps.h"
#include "imap/qxImap4Server.h"

namespace qx {
void TqxImap4Server::ProcessSearch(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams) {
  ProcessSearchMessages(AConnection, AParams, false);
}

void TqxImap4Server::ProcessUidSearch(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams) {
  ProcessSearchMessages(AConnection, AParams, true);
}

void TqxImap4Server::ProcessSearchMessages(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams,
                                           bool AUseUID) {
  TqxImap4Tokenizer Tokenizer(AParams.Params(), AParams.Literals(), AParams.Utf8());
  std::string Error;
  TqxImap4SearchReturn Return;
  // Without one of these extensions RETURN stays in the tokenizer, and the criteria parser knows
  // no key of that name.
  const bool SearchRes = HasExtension(TqxImap4Extension::exSearchRes);
  if ((HasExtension(TqxImap4Extension::exESearch) || SearchRes || HasExtension(TqxImap4Extension::exPartial)) &&
      !ParseImap4SearchReturn(Tokenizer, Return, Error))
    RaiseBad(AParams, AParams.Command() + " " + Error);
  // The option parser runs if one of three extensions is on, so an option of another that is off
  // is refused here.
  if (Return.Save && !SearchRes) RaiseBad(AParams, AParams.Command() + " Unknown RETURN option: SAVE");
  if (Return.Partial && !HasExtension(TqxImap4Extension::exPartial))
    RaiseBad(AParams, AParams.Command() + " Unknown RETURN option: PARTIAL");
  CheckSearchContextRequest(AConnection, AParams, Return, false);
  // RFC 6855 3: after ENABLE UTF8=ACCEPT every string is UTF-8 already.
  // IMAP4rev2 keeps CHARSET in its grammar.
  if (AConnection.Utf8Enabled()) {
    // Only a peek: the criteria parser must still find this token, and it accepts CHARSET in first
    // place alone.
    const TqxImap4Token Next = Tokenizer.Peek();
    if (Next.Kind == TqxImap4TokenKind::tkAtom && SameText(Next.Value, "CHARSET"))
      RaiseBad(AParams, AParams.Command() + " CHARSET is not allowed after ENABLE UTF8=ACCEPT");
  }
  // RFC 9051 6.4.4: a rev2 SEARCH always answers ESEARCH, ALL unless told.
  if (AConnection.Imap4Rev2() && !Return.Given) {
    Return.Given = true;
    Return.All = true;
  }
  // "$" is the result before this command; a SAVE that fails leaves none.
  const std::vector<uint32_t> Saved = AConnection.MailBoxView().SearchResult();
  // Cleared only after the copy above, so RETURN (SAVE) $ UNSEEN still narrows the old result.
  if (Return.Save) AConnection.MailBoxView().SetSearchResult({});

  // Number and UID of each match.
  std::vector<std::pair<uint32_t, uint32_t>> Found;
  // RFC 7162 3.1.5: with a MODSEQ key the answer names the highest MODSEQ
  // among the matches.
  bool UsesModSeq = false;
  uint64_t HighestMatch = 0;
  TqxImap4SearchSteps Search(*this, AConnection);
  // No sorting is asked for, and the empty handler, which a context run uses to skip unchanged
  // messages, has each message judged afresh.
  Search.MatchMessages(
      AParams, Tokenizer, Saved, false, false,
      [&](TqxImap4MessageItem& AMessage, TqxImap4SearchMessage&) {
        // The number to answer with comes first, as the sort below goes by it: message 3 with UID
        // 105 is (3, 105) for SEARCH and (105, 105) for UID SEARCH.
        Found.emplace_back(AUseUID ? AMessage.UID : AMessage.SequenceNumber, AMessage.UID);
        HighestMatch = std::max(HighestMatch, AMessage.ModSeq);
      },
      {}, &UsesModSeq);
  const std::string ModSeq = UsesModSeq && !Found.empty() ? std::to_string(HighestMatch) : std::string();
  // The view's UIDs ascend but for arrivals a host numbered late.
  std::sort(Found.begin(), Found.end());
  std::vector<uint32_t> Numbers, Uids;
  for (const auto& [Number, Uid] : Found) {
    Numbers.push_back(Number);
    Uids.push_back(Uid);
  }
  // Kept by UID, which an expunge does not renumber.
  if (Return.Save) AConnection.MailBoxView().SetSearchResult(SavedSearchResult(Return, Uids));
  if (Return.Update) {
    // Result starts as what this answer tells the client, since later updates are differences from
    // it.
    TqxImap4SearchContext Context;
    Context.Uid = AUseUID;
    Context.Return = Return;
    Context.Saved = Saved;
    Context.Result = Uids;
    KeepSearchContext(AConnection, AParams, std::move(Context));
  }
  const std::string Answer = FormatImap4SearchAnswer("SEARCH", AParams.Tag(), AUseUID, Return, Numbers, ModSeq);
  if (!Answer.empty()) SendUntagged(AConnection, Answer, AParams.Command());
  SendTagged(AConnection, AParams, "OK SEARCH completed");
}

}  // namespace qx
