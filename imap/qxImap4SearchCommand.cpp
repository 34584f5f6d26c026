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
#include "imap/qxImap4Server.h"

namespace qx {
namespace {

constexpr const char* cBadCharset = "[BADCHARSET (UTF-8 US-ASCII)] Unsupported charset";

}  // namespace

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
  const bool SearchRes = HasExtension(TqxImap4Extension::exSearchRes);
  if ((HasExtension(TqxImap4Extension::exESearch) || SearchRes || HasExtension(TqxImap4Extension::exPartial)) &&
      !ParseImap4SearchReturn(Tokenizer, Return, Error))
    RaiseBad(AParams, AParams.Command() + " " + Error);
  if (Return.Save && !SearchRes) RaiseBad(AParams, AParams.Command() + " Unknown RETURN option: SAVE");
  if (Return.Partial && !HasExtension(TqxImap4Extension::exPartial))
    RaiseBad(AParams, AParams.Command() + " Unknown RETURN option: PARTIAL");
  CheckSearchContextRequest(AConnection, AParams, Return, false);
  // RFC 6855 3: after ENABLE UTF8=ACCEPT every string is UTF-8 already.
  // IMAP4rev2 keeps CHARSET in its grammar.
  if (AConnection.Utf8Enabled()) {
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
  if (Return.Save) AConnection.MailBoxView().SetSearchResult({});

  // Number and UID of each match.
  std::vector<std::pair<uint32_t, uint32_t>> Found;
  // RFC 7162 3.1.5: with a MODSEQ key the answer names the highest MODSEQ
  // among the matches.
  bool UsesModSeq = false;
  uint64_t HighestMatch = 0;
  MatchMessages(
      AConnection, AParams, Tokenizer, Saved, false, false,
      [&](TqxImap4MessageItem& AMessage, TqxImap4SearchMessage&) {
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
  if (Return.Save) AConnection.MailBoxView().SetSearchResult(SavedSearchResult(Return, Uids));
  if (Return.Update) {
    TqxImap4SearchContext Context;
    Context.Uid = AUseUID;
    Context.Return = Return;
    Context.Saved = Saved;
    Context.Result = Uids;
    KeepSearchContext(AConnection, AParams, std::move(Context));
  }
  if (Return.Answers()) {
    SendUntagged(AConnection,
                 FormatImap4ESearch(AParams.Tag(), AUseUID, Return, Numbers) + (ModSeq.empty() ? "" : " MODSEQ " + ModSeq),
                 AParams.Command());
  } else if (!Return.Given) {
    std::string Answer = "SEARCH";
    for (const uint32_t Number : Numbers) Answer += ' ' + std::to_string(Number);
    if (!ModSeq.empty()) Answer += " (MODSEQ " + ModSeq + ")";
    SendUntagged(AConnection, Answer, AParams.Command());
  }
  SendTagged(AConnection, AParams, "OK SEARCH completed");
}

void TqxImap4Server::MatchMessages(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams,
                                   TqxImap4Tokenizer& ATokenizer, const std::vector<uint32_t>& ASaved,
                                   bool ACharsetFirst, bool ANeedsSize, const TqxImap4MatchHandler& AOnMatch,
                                   const TqxImap4SkipHandler& ASkip, bool* AUsesModSeq) {
  if (ACharsetFirst) {
    const TqxImap4Token Charset = ATokenizer.Next();
    if (!Charset.IsAString()) RaiseBad(AParams, AParams.Command() + " Missing charset");
    if (!SameText(Charset.Value, "UTF-8") && !SameText(Charset.Value, "US-ASCII")) RaiseNo(AParams, cBadCharset);
  }
  TqxImap4SearchKey Key;
  std::string Error;
  const bool SearchRes = HasExtension(TqxImap4Extension::exSearchRes);
  const TqxImap4SearchParseResult Parsed = ParseImap4SearchKeys(ATokenizer, Key, Error);
  if (Parsed == TqxImap4SearchParseResult::prOk && ResolveSavedSearchKeys(Key, ASaved) && !SearchRes)
    RaiseBad(AParams, AParams.Command() + " Invalid sequence set: $");
  if (Parsed == TqxImap4SearchParseResult::prOk && ATokenizer.LiteralsTaken() != AParams.Literals().size()) {
    // Literals the criteria never announced.
    RaiseParseError(AParams);
  }
  if (Parsed == TqxImap4SearchParseResult::prOk && AConnection.Imap4Rev2()) CheckImap4Rev2SearchKey(AParams, Key);
  if (Parsed == TqxImap4SearchParseResult::prOk && SearchKeyUsesModSeq(Key)) {
    RequireModSeq(AConnection, AParams);
    if (AUsesModSeq) *AUsesModSeq = true;
  }
  // A host may know criteria of its own: refuse them only when it leaves a
  // message undecided.
  const bool HostDecides = bool(OnSearchMessage);
  const auto Refuse = [&] {
    if (Parsed == TqxImap4SearchParseResult::prBadCharset) RaiseNo(AParams, cBadCharset);
    RaiseBad(AParams, AParams.Command() + " " + Error);
  };
  if (Parsed != TqxImap4SearchParseResult::prOk && !HostDecides) Refuse();

  RefreshMailBoxView(AConnection, AParams);
  TqxImap4MailBoxView& View = AConnection.MailBoxView();
  TqxImap4MessageList& Messages = View.Messages();
  const uint32_t LastUID = Messages.Count() > 0 ? Messages.Items(Messages.Count() - 1).UID : 0;
  // Criteria that may read the whole text read it once, not the header first.
  const bool HeaderAlone = Parsed == TqxImap4SearchParseResult::prOk && !SearchKeyNeedsWholeText(Key);
  std::optional<TqxImap4SearchMatcher> Matcher;
  if (Parsed == TqxImap4SearchParseResult::prOk) Matcher.emplace(std::move(Key), uint32_t(Messages.Count()), LastUID);

  TqxStringList Source;
  for (int I = 0; I < Messages.Count(); ++I) {
    TqxImap4MessageItem& Message = Messages.Items(I);
    if (View.IsExpunged(Message) || (ASkip && ASkip(Message))) continue;
    if (HostDecides) {
      // The event hands the host the text, so it is read for every message.
      if (!Storage(AConnection).GetMessageSource(Message, Source)) continue;
      TqxImap4SearchMessage Candidate(Message, Source, nullptr, true);
      bool Matches = false;
      if (!Storage(AConnection).SearchMessage(Message, Source, Matches)) {
        if (!Matcher) Refuse();
        Matches = Matcher->Matches(Candidate);
      }
      if (Matches) AOnMatch(Message, Candidate);
    } else {
      TqxImap4SearchMessage::TqxSourceLoader HeaderLoader;
      if (HeaderAlone && !(ANeedsSize && Message.Size == 0))
        HeaderLoader = [&](TqxStringList& ALines) { return Storage(AConnection).GetMessageHeader(Message, ALines); };
      TqxImap4SearchMessage Candidate(
          Message, Source,
          [&](TqxStringList& ALines) { return Storage(AConnection).GetMessageSource(Message, ALines); }, false,
          std::move(HeaderLoader));
      if (Matcher->Matches(Candidate) && !Candidate.SourceMissing()) AOnMatch(Message, Candidate);
    }
  }
}

}  // namespace qx
