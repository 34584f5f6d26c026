#include <string>

#include "common/qxTextUtils.h"
#include "common/qxUtils.h"
#include "imap/qxImap4Server.h"
#include "mail/qxMailHeader.h"

namespace qx {

void TqxImap4Server::ProcessSearch(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams) {
  ProcessSearchMessages(AConnection, AParams, false);
}

void TqxImap4Server::ProcessUidSearch(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams) {
  ProcessSearchMessages(AConnection, AParams, true);
}

void TqxImap4Server::ProcessSearchMessages(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams,
                                           bool AUseUID) {
  RefreshMailBoxView(AConnection, AParams);
  TqxImap4MailBoxView& View = AConnection.MailBoxView();
  TqxImap4MessageList& Messages = View.Messages();
  std::string Answer = "SEARCH";
  TqxStringList Source;
  for (int I = 0; I < Messages.Count(); ++I) {
    TqxImap4MessageItem& Message = Messages.Items(I);
    if (View.IsExpunged(Message)) continue;
    if (!GetMessageSource(AConnection, Message, Source)) continue;
    bool Matches = false;
    if (!SearchMessage(AConnection, Message, Source, Matches)) Matches = MatchMessage(AParams.Params(), Source);
    if (Matches) {
      Answer += ' ';
      Answer += std::to_string(AUseUID ? Message.UID : Message.SequenceNumber);
    }
  }
  Source.Clear();
  SendUntagged(AConnection, Answer, AParams.Command());
  SendTagged(AConnection, AParams, "OK SEARCH completed");
}

bool TqxImap4Server::MatchMessage(std::string_view ACriteria, TqxStringList& ASource) {
  TqxStringList Words;
  SplitQuoted(ACriteria, Words);
  if (Words.Count() == 0) return false;
  const std::string Key = UpperCase(Words[0]);
  if (Key == "ALL") return true;
  if ((Key != "FROM" && Key != "TO" && Key != "SUBJECT") || Words.Count() < 2) return false;
  TqxMailHeaderFieldList Header("iso-8859-1", 76, TqxEncodeMethod::cmNone);
  Header.Parse(0, ASource);
  return UpperCase(Header.GetFieldValue(Key)).find(UpperCase(Words[1])) != std::string::npos;
}

}  // namespace qx
