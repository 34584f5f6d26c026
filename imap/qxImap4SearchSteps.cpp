#include "imap/qxImap4SearchSteps.h"

#include <optional>

#include "common/qxTextUtils.h"
#include "imap/qxImap4SearchKeys.h"
#include "imap/qxImap4SearchMatcher.h"
#include "imap/qxImap4SearchMessage.h"
#include "imap/qxImap4SearchRes.h"
#include "imap/qxImap4Server.h"

namespace qx {
namespace {

constexpr const char* cBadCharset = "[BADCHARSET (UTF-8 US-ASCII)] Unsupported charset";

}  // namespace

void TqxImap4SearchSteps::MatchMessages(TqxImap4CommandParams& AParams, TqxImap4Tokenizer& ATokenizer,
                                        const std::vector<uint32_t>& ASaved, bool ACharsetFirst, bool ANeedsSize,
                                        const TqxImap4MatchHandler& AOnMatch, const TqxImap4SkipHandler& ASkip,
                                        bool* AUsesModSeq) {
  if (ACharsetFirst) {
    const TqxImap4Token Charset = ATokenizer.Next();
    if (!Charset.IsAString()) TqxImap4Server::RaiseBad(AParams, AParams.Command() + " Missing charset");
    if (!SameText(Charset.Value, "UTF-8") && !SameText(Charset.Value, "US-ASCII"))
      TqxImap4Server::RaiseNo(AParams, cBadCharset);
  }
  TqxImap4SearchKey Key;
  std::string Error;
  const bool SearchRes = FServer.HasExtension(TqxImap4Extension::exSearchRes);
  const TqxImap4SearchParseResult Parsed = ParseImap4SearchKeys(ATokenizer, Key, Error);
  if (Parsed == TqxImap4SearchParseResult::prOk && ResolveSavedSearchKeys(Key, ASaved) && !SearchRes)
    TqxImap4Server::RaiseBad(AParams, AParams.Command() + " Invalid sequence set: $");
  if (Parsed == TqxImap4SearchParseResult::prOk && ATokenizer.LiteralsTaken() != AParams.Literals().size()) {
    // Literals the criteria never announced.
    TqxImap4Server::RaiseParseError(AParams);
  }
  if (Parsed == TqxImap4SearchParseResult::prOk && FConnection.Imap4Rev2()) CheckImap4Rev2SearchKey(AParams, Key);
  if (Parsed == TqxImap4SearchParseResult::prOk && SearchKeyUsesModSeq(Key)) {
    FServer.RequireModSeq(FConnection, AParams);
    if (AUsesModSeq) *AUsesModSeq = true;
  }
  // A host may know criteria of its own: refuse them only when it leaves a
  // message undecided.
  const bool HostDecides = bool(FServer.OnSearchMessage);
  const auto Refuse = [&] {
    if (Parsed == TqxImap4SearchParseResult::prBadCharset) TqxImap4Server::RaiseNo(AParams, cBadCharset);
    TqxImap4Server::RaiseBad(AParams, AParams.Command() + " " + Error);
  };
  if (Parsed != TqxImap4SearchParseResult::prOk && !HostDecides) Refuse();

  FServer.RefreshMailBoxView(FConnection, AParams);
  TqxImap4MailBoxView& View = FConnection.MailBoxView();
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
      if (!FServer.Storage(FConnection).GetMessageSource(Message, Source)) continue;
      TqxImap4SearchMessage Candidate(Message, Source, nullptr, true);
      bool Matches = false;
      if (!FServer.Storage(FConnection).SearchMessage(Message, Source, Matches)) {
        if (!Matcher) Refuse();
        Matches = Matcher->Matches(Candidate);
      }
      if (Matches) AOnMatch(Message, Candidate);
    } else {
      TqxImap4SearchMessage::TqxSourceLoader HeaderLoader;
      if (HeaderAlone && !(ANeedsSize && Message.Size == 0))
        HeaderLoader = [&](TqxStringList& ALines) {
          return FServer.Storage(FConnection).GetMessageHeader(Message, ALines);
        };
      TqxImap4SearchMessage Candidate(
          Message, Source,
          [&](TqxStringList& ALines) { return FServer.Storage(FConnection).GetMessageSource(Message, ALines); }, false,
          std::move(HeaderLoader));
      if (Matcher->Matches(Candidate) && !Candidate.SourceMissing()) AOnMatch(Message, Candidate);
    }
  }
}

}  // namespace qx
