#include <string>
#include <vector>

#include "common/qxTextUtils.h"
#include "imap/qxImap4BaseSubject.h"
#include "imap/qxImap4MessageIds.h"
#include "imap/qxImap4SearchMessage.h"
#include "imap/qxImap4SearchSteps.h"
#include "imap/qxImap4Server.h"
#include "imap/qxImap4Thread.h"

// THREAD (RFC 5256): the messages a search finds, as threads.
namespace qx {
namespace {

TqxImap4ThreadMessage ReadThreadMessage(TqxImap4SearchMessage& AMessage, uint32_t ANumber, bool AReferences) {
  TqxImap4ThreadMessage Result;
  Result.Number = ANumber;
  Result.SequenceNumber = AMessage.Item().SequenceNumber;
  Result.Sent = AMessage.SentMoment();
  const TqxImap4BaseSubject Base = Imap4BaseSubject(DecodeImap4Subject(AMessage.RawHeaderValue("subject")));
  Result.SubjectKey = Imap4SubjectKey(Base.Text);
  Result.ReplyOrForward = Base.ReplyOrForward;
  if (!AReferences) return Result;
  std::vector<std::string> Own = ParseImap4MessageIds(AMessage.RawHeaderValue("message-id"));
  if (!Own.empty()) Result.MessageId = std::move(Own.front());
  Result.References = ParseImap4MessageIds(AMessage.RawHeaderValue("references"));
  if (Result.References.empty()) {
    std::vector<std::string> InReplyTo = ParseImap4MessageIds(AMessage.RawHeaderValue("in-reply-to"));
    if (!InReplyTo.empty()) Result.References.push_back(std::move(InReplyTo.front()));
  }
  return Result;
}

}  // namespace

void TqxImap4Server::ProcessThread(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams) {
  ProcessThreadMessages(AConnection, AParams, false);
}

void TqxImap4Server::ProcessUidThread(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams) {
  ProcessThreadMessages(AConnection, AParams, true);
}

void TqxImap4Server::ProcessThreadMessages(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams,
                                           bool AUseUID) {
  if (!HasExtension(TqxImap4Extension::exThread)) ProcessInvalidCommand(AConnection, AParams);
  TqxImap4Tokenizer Tokenizer(AParams.Params(), AParams.Literals(), AParams.Utf8());
  const TqxImap4Token Algorithm = Tokenizer.Next();
  if (Algorithm.Kind != TqxImap4TokenKind::tkAtom) RaiseBad(AParams, AParams.Command() + " Missing algorithm");
  const bool References = SameText(Algorithm.Value, "REFERENCES");
  if (!References && !SameText(Algorithm.Value, "ORDEREDSUBJECT"))
    RaiseBad(AParams, AParams.Command() + " Unknown threading algorithm: " + Algorithm.Value);

  std::vector<TqxImap4ThreadMessage> Found;
  TqxImap4SearchSteps(*this, AConnection)
      .MatchMessages(AParams, Tokenizer, AConnection.MailBoxView().SearchResult(), true, false,
                     [&](TqxImap4MessageItem& AMessage, TqxImap4SearchMessage& ACandidate) {
                       Found.push_back(
                           ReadThreadMessage(ACandidate, AUseUID ? AMessage.UID : AMessage.SequenceNumber, References));
                     });
  const std::vector<TqxImap4ThreadNode> Threads =
      References ? ThreadByReferences(Found) : ThreadByOrderedSubject(Found);
  SendUntagged(AConnection, FormatImap4Thread(Threads, Found), AParams.Command());
  SendTagged(AConnection, AParams, "OK THREAD completed");
}

}  // namespace qx
