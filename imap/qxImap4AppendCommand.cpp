#include <cstring>
#include <limits>

#include "common/qxTextUtils.h"
#include "common/qxUtils.h"
#include "imap/qxImap4Server.h"
#include "imap/qxImap4StorageError.h"

namespace qx {

namespace {

bool TakeDigits(std::string_view& AText, size_t ACount, int& AValue) {
  if (AText.size() < ACount) return false;
  AValue = 0;
  for (size_t I = 0; I < ACount; ++I) {
    if (AText[I] < '0' || AText[I] > '9') return false;
    AValue = AValue * 10 + (AText[I] - '0');
  }
  AText.remove_prefix(ACount);
  return true;
}

bool TakeChar(std::string_view& AText, char AChar) {
  if (AText.empty() || AText.front() != AChar) return false;
  AText.remove_prefix(1);
  return true;
}

// "d-Mmm-yyyy hh:mm:ss +hhmm", the INTERNALDATE form; a one-digit day may
// carry a leading blank. The moment in local time.
bool ParseImapDateTime(std::string_view AText, TDateTime& ADate) {
  static constexpr const char* Months[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                           "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
  std::string_view Rest = AText;
  int Day = 0, Month = 0, Year = 0, Hour = 0, Minute = 0, Second = 0, ZoneHours = 0, ZoneMinutes = 0;
  if (TakeChar(Rest, ' ')) {
    if (!TakeDigits(Rest, 1, Day)) return false;
  } else if (!TakeDigits(Rest, 2, Day) && !TakeDigits(Rest, 1, Day)) {
    return false;
  }
  if (!TakeChar(Rest, '-') || Rest.size() < 3) return false;
  const std::string Name = UpperCase(Rest.substr(0, 3));
  for (int I = 0; I < 12; ++I)
    if (Name == Months[I]) Month = I + 1;
  Rest.remove_prefix(3);
  if (Month == 0 || !TakeChar(Rest, '-') || !TakeDigits(Rest, 4, Year) || !TakeChar(Rest, ' ') ||
      !TakeDigits(Rest, 2, Hour) || !TakeChar(Rest, ':') || !TakeDigits(Rest, 2, Minute) || !TakeChar(Rest, ':') ||
      !TakeDigits(Rest, 2, Second) || !TakeChar(Rest, ' ') || Rest.empty())
    return false;
  const char Sign = Rest.front();
  Rest.remove_prefix(1);
  if ((Sign != '+' && Sign != '-') || !TakeDigits(Rest, 2, ZoneHours) || !TakeDigits(Rest, 2, ZoneMinutes) ||
      !Rest.empty() || ZoneMinutes >= 60)
    return false;
  TDateTime Date = 0, Time = 0;
  if (!TryEncodeDate(Year, Month, Day, Date) || !TryEncodeTime(Hour, Minute, Second, 0, Time)) return false;
  const TDateTime Zone = (Sign == '-' ? -1 : 1) * (ZoneHours * 60 + ZoneMinutes) / (24.0 * 60);
  ADate = UtcToLocal(Date + Time - Zone);
  return true;
}

// A text in neither form leaves ADate alone.
void ReadAppendDate(std::string_view AText, TDateTime& ADate) {
  if (ParseImapDateTime(AText, ADate)) return;
  try {
    const TDateTime Parsed = ParseMailDate(AText);
    if (Parsed != 0) ADate = Parsed;
  } catch (const std::exception&) {
  }
}

}  // namespace

void TqxImap4Server::ReadAppendArguments(TqxImap4CommandConnection& AConnection, const TqxImap4CommandParams& AParams,
                                         const TqxImap4Arguments& AArguments, bool AMessage) {
  TqxAppendMessageInfo& Info = AConnection.AppendInfo();
  Info = TqxAppendMessageInfo();
  size_t Count = AArguments.size();
  if (AMessage) {
    // An empty message is no message.
    if (Count < 2 || AArguments.back().Kind != TqxImap4ArgumentKind::akLiteral || AArguments.back().Text.empty())
      RaiseParseError(AParams);
    --Count;
  }
  if (Count == 0) RaiseParseError(AParams);
  Info.MailBox = MailBoxName(AParams, AArguments[0]);
  // The flags and the date, once each; clients have sent them either way
  // round.
  bool HasFlags = false, HasDate = false;
  for (size_t I = 1; I < Count; ++I) {
    const TqxImap4Argument& Argument = AArguments[I];
    if (Argument.IsList() && !HasFlags) {
      std::string Flags;
      for (const TqxImap4Argument& Flag : Argument.Items) {
        if (Flag.Kind != TqxImap4ArgumentKind::akAtom) RaiseParseError(AParams);
        Flags += Flag.Text + ' ';
      }
      if (!ParseFlagList(Flags, Info.Flags, Info.Keywords)) RaiseParseError(AParams);
      HasFlags = true;
    } else if (Argument.Kind == TqxImap4ArgumentKind::akQuoted && !HasDate) {
      ReadAppendDate(Argument.Text, Info.Date);
      HasDate = true;
    } else {
      RaiseParseError(AParams);
    }
  }
}

void TqxImap4Server::ProcessAppend(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams) {
  const TqxImap4Arguments Arguments = CommandArguments(AParams);
  ReadAppendArguments(AConnection, AParams, Arguments, true);
  const TqxAppendMessageInfo& Info = AConnection.AppendInfo();
  TqxImap4MailBoxList MailBoxes;
  if (!FindMailBox(AConnection, Info.MailBox, MailBoxes)) RaiseNo(AParams, "[TRYCREATE] Mailbox does not exist");

  TqxStringList Lines;
  const std::string& Literal = Arguments.back().Text;
  // A non-synchronising literal over the limit was read to its end.
  if (OverAppendLimit(Literal.size()))
    RaiseNo(AParams, "[TOOBIG] Message of " + std::to_string(Literal.size()) + " bytes exceeds the size limit");
  if (!Literal.empty()) {
    TqxMemoryStream Stream(Literal);
    Stream.SetPosition(0);
    TqxStringsUtils(Lines, GetRequestCharSet(AConnection, Stream)).LoadFromStream(Stream, int64_t(Literal.size()));
  }
  std::string Answer = "NO Access denied";
  try {
    // A new message is recent, whatever the client asked for (RFC 3501 6.3.11).
    TqxImap4MessageItem Message;
    Message.Flags = Info.Flags | TqxMailMessageFlags{TqxMailMessageFlag::mfRecent};
    Message.Keywords = Info.Keywords;
    Message.Date = Info.Date;
    if (AppendMessage(AConnection, Message, Lines, Info.MailBox))
      Answer = "OK " + AppendUidCode(AConnection, Info.MailBox, {Message.UID}) + "APPEND completed";
  } catch (const EqxImap4StorageError& E) {
    // Answered like any refusal: the connection and the commands sent
    // after this one go on.
    Answer = "NO " + E.ResponseText();
  }
  SendTagged(AConnection, AParams, Answer);
}

}  // namespace qx
