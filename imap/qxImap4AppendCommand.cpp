#include <cstring>
#include <limits>

#include "common/qxTextUtils.h"
#include "common/qxUtils.h"
#include "imap/qxImap4Server.h"
#include "imap/qxImap4StorageError.h"

namespace qx {

namespace {

// The continuation entry of one APPEND. The read step fills it, under the
// connection lock, with what the client sent after the literal.
class TqxAppendLiteralInfo : public TqxImap4CommandInfo {
public:
  using TqxImap4CommandInfo::TqxImap4CommandInfo;

  // The literal has been taken whole; every later byte is a command's.
  bool LiteralTaken = false;
  std::string Carry;
};

// The text of a group without its opening character and, when present, its
// closing one.
std::string_view Inner(std::string_view AGroup, char AClose) {
  AGroup.remove_prefix(1);
  if (!AGroup.empty() && AGroup.back() == AClose) AGroup.remove_suffix(1);
  return AGroup;
}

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

// A literal size is an IMAP number (32 bits unsigned); anything else reads
// as 0. The bound also keeps size + 2 far from overflowing.
int64_t ReadLiteralSize(std::string_view AText) {
  if (AText.empty() || AText.size() > 10) return 0;
  int64_t Size = 0;
  for (const char C : AText) {
    if (C < '0' || C > '9') return 0;
    Size = Size * 10 + (C - '0');
  }
  return Size <= int64_t(std::numeric_limits<uint32_t>::max()) ? Size : 0;
}

// What the framing step keeps of a buffer, as the read step does it.
void KeepBufferTail(TqxMemoryStream& ABuffer, int64_t AKeep) {
  const int64_t Size = ABuffer.Size();
  if (AKeep <= 0) {
    ABuffer.Clear();
  } else if (AKeep < Size) {
    std::memmove(ABuffer.Memory(), ABuffer.Memory() + (Size - AKeep), size_t(AKeep));
    ABuffer.SetSize(AKeep);
  }
  ABuffer.Seek(0, TqxSeekOrigin::soEnd);
}

}  // namespace

void TqxImap4Server::ProcessAppend(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams) {
  TqxAppendMessageInfo& Info = AConnection.AppendInfo();
  Info = TqxAppendMessageInfo();

  TqxStringList Arguments;
  SplitQuoted(AParams.Params(), Arguments, ' ', "\"({", "\")}", true);
  if (Arguments.Count() < 2 || Arguments[0].empty() || Arguments[Arguments.Count() - 1].empty())
    RaiseParseError(AParams);
  Info.MailBox = TqxImapUtf7Encoder::Decode(UnquoteText(Arguments[0]));

  int64_t Size = 0;
  for (int I = 1; I < Arguments.Count(); ++I) {
    const std::string& Argument = Arguments[I];
    if (Argument.empty()) continue;
    if (Argument.front() == '(') {
      Info.Flags = {};
      Info.Keywords.clear();
      if (!ParseFlagList(Inner(Argument, ')'), Info.Flags, Info.Keywords)) RaiseParseError(AParams);
    }
    else if (Argument.front() == '"')
      ReadAppendDate(Inner(Argument, '"'), Info.Date);
    else if (Argument.front() == '{')
      Size = ReadLiteralSize(Inner(Argument, '}'));
  }
  if (Size <= 0) RaiseParseError(AParams);

  TqxImap4MailBoxList MailBoxes;
  if (!FindMailBox(AConnection, Info.MailBox, MailBoxes)) RaiseNo(AParams, "[TRYCREATE] Mailbox does not exist");

  // Installed before the continuation goes out: the literal may follow it
  // at once.
  ReadFixedBytes(AConnection,
                 std::make_unique<TqxAppendLiteralInfo>(AParams.Command(), *this,
                                                        &TqxImap4Server::ProcessAppendLiteral, AParams.Tag()),
                 Size + 2);
  SendResponse(AConnection, AParams.Command(), "+ Ready for append literal");
}

void TqxImap4Server::ProcessAppendLiteral(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams) {
  // The block's lines belong to this command while it runs; trimming them
  // in place spares a second copy of the whole message.
  TqxStringList Empty;
  TqxStringList& Lines = AParams.DataLines() ? const_cast<TqxStringList&>(*AParams.DataLines()) : Empty;
  // The line end of the command line; a literal that ends with its own
  // line end keeps all of its lines.
  if (Lines.Count() > 0 && Lines[Lines.Count() - 1].empty()) Lines.Delete(Lines.Count() - 1);

  const TqxAppendMessageInfo& Info = AConnection.AppendInfo();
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
    // Answered like any refusal, so that the commands sent after the
    // literal still run.
    Answer = "NO " + E.ResponseText();
  } catch (...) {
    ResumeCommandReading(AConnection);
    throw;
  }
  auto Carried = ResumeCommandReading(AConnection);
  SendTagged(AConnection, AParams, Answer);
  RunCarriedCommands(AConnection, std::move(Carried));
}

void TqxImap4Server::DoReadConnection(TqxUserConnection& AConnection, TqxStream& AData) {
  TqxTcpCommandServer::DoReadConnection(AConnection, AData);
  TqxCommandConnection& Connection = CommandConnection(AConnection);
  std::lock_guard Guard(Connection.ConnectionLock());
  auto* Handler = dynamic_cast<TqxProcessFixedBytesHandler*>(Connection.DataHandler());
  if (Handler == nullptr) return;
  auto* Literal = dynamic_cast<TqxAppendLiteralInfo*>(&Handler->Info());
  if (Literal == nullptr) return;

  TqxMemoryStream& Buffer = Handler->Buffer();
  const int64_t Size = Buffer.Size();
  int64_t Needed = 0;
  if (!Literal->LiteralTaken) {
    // Over the data limit the handler keeps only the current read and
    // counts what it dropped before.
    const int64_t Counted = Handler->DataSizeExceeded() ? Handler->Received() : 0;
    Needed = Handler->Size() - Counted;
    if (Size < Needed) return;
    Literal->LiteralTaken = true;
  }
  if (Size > Needed) {
    Literal->Carry.append(Buffer.View().substr(size_t(Needed)));
    Buffer.SetSize(Needed);
    Buffer.Seek(0, TqxSeekOrigin::soEnd);
  }
}

std::unique_ptr<TqxProcessDataContext> TqxImap4Server::ResumeCommandReading(TqxImap4CommandConnection& AConnection) {
  // One hold of the lock from the switch to the framing: a read that comes
  // in meanwhile must find the carried bytes in front of its own.
  std::lock_guard Guard(AConnection.ConnectionLock());
  std::string Carry;
  if (auto* Handler = dynamic_cast<TqxProcessFixedBytesHandler*>(AConnection.DataHandler()))
    if (auto* Literal = dynamic_cast<TqxAppendLiteralInfo*>(&Handler->Info())) Carry = std::move(Literal->Carry);
  SetCommandHandler(AConnection);
  if (Carry.empty()) return nullptr;
  TqxProcessDataHandler& Commands = *AConnection.DataHandler();
  TqxMemoryStream& Buffer = Commands.Buffer();
  Buffer.WriteString(Carry);
  int64_t Keep = 0;
  auto Context = Commands.Process(AConnection, MaxDataSize(), Keep);
  KeepBufferTail(Buffer, Keep);
  if (Commands.DataSizeExceeded()) {
    Commands.SetDataSizeExceeded(false);
    bool Handled = false;
    DoMaxDataSizeError(AConnection, Handled);
    if (!Handled) {
      ReportError(&AConnection, EqxMaxDataSizeError());
      InternalCloseConnection(&AConnection, true);
    }
    return nullptr;
  }
  return Context;
}

void TqxImap4Server::RunCarriedCommands(TqxImap4CommandConnection& AConnection,
                                        std::unique_ptr<TqxProcessDataContext> AContext) {
  auto* Commands = dynamic_cast<TqxProcessCommandContext*>(AContext.get());
  if (Commands == nullptr) return;
  // Each command has answered its own failure by now; what is left is what
  // the read step does with an unexpected one. Letting it escape would make
  // the APPEND answer it a second time.
  try {
    ProcessCommands(AConnection, *Commands);
  } catch (const std::exception& E) {
    ReportError(&AConnection, E);
    InternalCloseConnection(&AConnection, true);
  }
}

}  // namespace qx
