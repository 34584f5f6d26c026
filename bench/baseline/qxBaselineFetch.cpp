#include "bench/baseline/qxBaselineFetch.h"

#include <algorithm>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "common/qxTextUtils.h"
#include "common/qxUtils.h"
#include "mail/qxEmailAddress.h"
#include "mail/qxMailHeader.h"
#include "mail/qxMailMessage.h"

namespace qx::baseline {

namespace {

constexpr int64_t MaxImapNumber = 4294967295;

bool IsDigit(char C) { return C >= '0' && C <= '9'; }

// An IMAP number: digits only, below 2^32.
bool ParseImapNumber(std::string_view AText, int64_t& AValue) {
  if (AText.empty() || AText.size() > 10) return false;
  AValue = 0;
  for (const char C : AText) {
    if (!IsDigit(C)) return false;
    AValue = AValue * 10 + (C - '0');
  }
  return AValue <= MaxImapNumber;
}

std::string StripBrackets(const std::string& ASection) {
  if (ASection.size() >= 2 && ASection.front() == '[' && ASection.back() == ']')
    return ASection.substr(1, ASection.size() - 2);
  return ASection;
}

// Characters of an unquoted header field name in a HEADER.FIELDS list.
bool IsFieldNameChar(char C) {
  const auto Code = static_cast<unsigned char>(C);
  return Code > 0x20 && Code < 0x7F && std::string_view("(){\"\\%*").find(C) == std::string_view::npos;
}

// "(" names ")" with names apart by blanks; blanks are allowed before "(".
bool IsHeaderList(std::string_view AText) {
  size_t P = 0;
  const size_t N = AText.size();
  while (P < N && AText[P] == ' ') ++P;
  if (P == N || AText[P] != '(') return false;
  ++P;
  int Names = 0;
  for (;;) {
    while (P < N && AText[P] == ' ') ++P;
    if (P == N) return false;
    if (AText[P] == ')') return Names > 0 && P + 1 == N;
    if (AText[P] == '"') {
      ++P;
      while (P < N && AText[P] != '"') {
        const auto Code = static_cast<unsigned char>(AText[P]);
        if (Code < 0x20 || Code >= 0x7F || std::string_view("\\()").find(AText[P]) != std::string_view::npos)
          return false;
        ++P;
      }
      if (P == N) return false;
      ++P;
    } else {
      if (!IsFieldNameChar(AText[P])) return false;
      while (P < N && IsFieldNameChar(AText[P])) ++P;
    }
    ++Names;
    if (P < N && AText[P] != ' ' && AText[P] != ')') return false;
  }
}

void Expand(std::string_view AMacro, std::vector<TqxImap4FetchItem>& AItems) {
  auto Add = [&AItems](const char* AName) { AItems.push_back({AName, {}, 0, 0}); };
  Add("FLAGS");
  Add("INTERNALDATE");
  Add("RFC822.SIZE");
  if (AMacro == "FAST") return;
  Add("ENVELOPE");
  if (AMacro == "FULL") Add("BODYSTRUCTURE");
}

bool IsMacro(std::string_view AName) { return AName == "ALL" || AName == "FAST" || AName == "FULL"; }

void AppendLiteral(std::string& AOut, std::string_view AValue) {
  AOut += '{';
  AOut += std::to_string(AValue.size());
  AOut += "}\r\n";
  AOut += AValue;
}

// Whether a quoted string can carry AValue: 7-bit text without line breaks or NUL.
bool FitsQuoted(std::string_view AValue) {
  for (const char C : AValue)
    if (C == '\0' || C == '\r' || C == '\n' || static_cast<unsigned char>(C) >= 0x80) return false;
  return true;
}

// Values come from the sender's message: a quote or backslash in them must
// not end the string early, and anything a quoted string cannot carry goes
// out as a literal, so no message can forge the structure of the response.
void AppendQuoted(std::string& AOut, std::string_view AValue) {
  if (!FitsQuoted(AValue)) {
    AppendLiteral(AOut, AValue);
    return;
  }
  AOut += '"';
  for (const char C : AValue) {
    if (C == '"' || C == '\\') AOut += '\\';
    AOut += C;
  }
  AOut += '"';
}

void AppendQuotedOrNil(std::string& AOut, std::string_view AValue) {
  if (AValue.empty())
    AOut += "NIL";
  else
    AppendQuoted(AOut, AValue);
}


// The address list of a field value, split at the commas outside quoted
// names and comments ("Smith, John" <js@x.org> is one address), as the
// header's own address lists are. Pieces that are empty between commas are
// left out: an all-NIL address would read as the end of a group.
void AppendAddressList(std::string& AOut, std::string_view AValue) {
  std::string List;
  TqxStringList Pieces;
  SplitQuoted(AValue, Pieces, ',', "\"(", "\")", true);
  for (const std::string& Piece : Pieces) {
    if (Trim(Piece).empty()) continue;
    const TqxEmailAddressItem Address(Piece);
    const std::string& Email = Address.Email();
    const size_t At = Email.find('@');
    List += '(';
    if (Address.Name().empty())
      List += "NIL";
    else
      AppendLiteral(List, Address.Name());
    List += " NIL ";
    AppendQuotedOrNil(List, At == std::string::npos ? std::string_view() : std::string_view(Email).substr(0, At));
    List += ' ';
    if (Email.empty())
      List += "NIL";
    else
      AppendQuoted(List, At == std::string::npos ? std::string_view(Email) : std::string_view(Email).substr(At + 1));
    List += ')';
  }
  if (List.empty()) {
    AOut += "NIL";
  } else {
    AOut += '(';
    AOut += List;
    AOut += ')';
  }
}

// The two halves of a content type, quoted, NIL where one is missing.
void SplitContentType(std::string_view AContentType, std::string& AType, std::string& ASubType) {
  TqxStringList Parts;
  SplitQuoted(AContentType, Parts, '/');
  AType.clear();
  ASubType.clear();
  AppendQuotedOrNil(AType, Parts.Count() > 0 ? std::string_view(Parts[0]) : std::string_view());
  AppendQuotedOrNil(ASubType, Parts.Count() > 1 ? std::string_view(Parts[1]) : std::string_view());
}

std::string_view EncodingWord(TqxEncodeMethod AMethod) {
  switch (AMethod) {
    case TqxEncodeMethod::cmQuotedPrintable:
      return "\"quoted-printable\"";
    case TqxEncodeMethod::cmBase64:
      return "\"base64\"";
    case TqxEncodeMethod::cmUUEncode:
      return "NIL";
    case TqxEncodeMethod::cm8Bit:
      return "\"8bit\"";
    case TqxEncodeMethod::cmNone:
      break;
  }
  return "\"7bit\"";
}

// The parser bounds the nesting already; this keeps the renderer's own
// recursion bounded whatever tree it is handed.
constexpr int MaxRenderDepth = MaxMultipartDepth + 2;

void AppendBodyList(std::string& AOut, const TqxMessageBodies& ABodies, int ADepth);

void TrimFrom(std::string& AOut, size_t AStart) {
  while (AOut.size() > AStart && static_cast<unsigned char>(AOut.back()) <= 32) AOut.pop_back();
  size_t Lead = AStart;
  while (Lead < AOut.size() && static_cast<unsigned char>(AOut[Lead]) <= 32) ++Lead;
  AOut.erase(AStart, Lead - AStart);
}

void AppendMultipart(std::string& AOut, const TqxMessageBodies& ABodies, std::string_view AQuotedSubType,
                     std::string_view ATypeParameter, std::string_view ABoundary, int ADepth) {
  const size_t Start = AOut.size();
  if (ADepth < MaxRenderDepth) AppendBodyList(AOut, ABodies, ADepth + 1);
  TrimFrom(AOut, Start);
  AOut += ' ';
  AOut += AQuotedSubType;
  AOut += " (";
  if (!ATypeParameter.empty()) {
    AOut += "\"type\" ";
    AppendQuoted(AOut, ATypeParameter);
    AOut += ' ';
  }
  AOut += "\"boundary\" ";
  AppendQuoted(AOut, ABoundary);
  AOut += ") NIL NIL";
}

void AppendBody(std::string& AOut, const TqxMessageBody& ABody, int ADepth) {
  std::string Type, SubType;
  SplitContentType(ABody.ContentType(), Type, SubType);
  if (const auto* Multipart = dynamic_cast<const TqxMultipartBody*>(&ABody)) {
    AppendMultipart(AOut, Multipart->Bodies(), SubType, Multipart->ContentSubType(), Multipart->Boundary(), ADepth);
    return;
  }
  std::string Sizes = std::to_string(ABody.EncodedSize()) + ' ';
  if (SameText(Type, "\"text\"")) Sizes += std::to_string(ABody.EncodedLines()) + ' ';
  const std::string_view Encoding = EncodingWord(ABody.GetEncoding());

  AOut += Type;
  AOut += ' ';
  AOut += SubType;
  AOut += ' ';
  if (const auto* Text = dynamic_cast<const TqxTextBody*>(&ABody)) {
    const std::string CharSet = Text->GetCharSet();
    if (CharSet.empty()) {
      AOut += "NIL ";
    } else {
      AOut += "(\"charset\" ";
      AppendQuoted(AOut, CharSet);
      AOut += ") ";
    }
    AOut += "NIL NIL ";
    AOut += Encoding;
    AOut += ' ';
    AOut += Sizes;
    AOut += "NIL NIL NIL";
    return;
  }
  const auto* Attachment = dynamic_cast<const TqxAttachmentBody*>(&ABody);
  const std::string FileName = Attachment ? Attachment->FileName() : std::string();
  const std::string ContentID = Attachment ? Attachment->ContentID() : std::string();
  AOut += "(\"name\" ";
  AppendQuoted(AOut, FileName);
  AOut += ") ";
  if (!ContentID.empty()) {
    AppendQuoted(AOut, ContentID.front() == '<' ? ContentID : "<" + ContentID + ">");
    AOut += " NIL ";
    AOut += Encoding;
    AOut += ' ';
    AOut += Sizes;
    AOut += "NIL NIL NIL";
  } else {
    AOut += "NIL NIL ";
    AOut += Encoding;
    AOut += ' ';
    AOut += Sizes;
    AOut += "NIL (\"attachment\" (\"filename\" ";
    AppendQuoted(AOut, FileName);
    AOut += ")) NIL";
  }
}

void AppendBodyList(std::string& AOut, const TqxMessageBodies& ABodies, int ADepth) {
  const int Count = ABodies.Count();
  for (int I = 0; I < Count; ++I) {
    if (Count > 1) AOut += '(';
    AppendBody(AOut, *ABodies.Items(I), ADepth);
    if (Count > 1) AOut += ')';
  }
}

// Depth first, nested multiparts in order, attachments skipped.
const TqxTextBody* FirstTextBody(const TqxMessageBodies& ABodies, int ADepth) {
  for (int I = 0; I < ABodies.Count(); ++I) {
    const TqxMessageBody* Body = ABodies.Items(I);
    if (const auto* Text = dynamic_cast<const TqxTextBody*>(Body)) return Text;
    if (const auto* Multipart = dynamic_cast<const TqxMultipartBody*>(Body); Multipart && ADepth < MaxRenderDepth)
      if (const TqxTextBody* Found = FirstTextBody(Multipart->Bodies(), ADepth + 1)) return Found;
  }
  return nullptr;
}

// A part number as the section walk reads it; values too large for any
// body list saturate instead of wrapping.
bool IsPartNumber(std::string_view AWord, int64_t& AValue) {
  if (AWord.empty()) return false;
  AValue = 0;
  for (const char C : AWord) {
    if (!IsDigit(C)) return false;
    if (AValue < MaxImapNumber * 10) AValue = AValue * 10 + (C - '0');
  }
  return AValue > 0;
}

}  // namespace

TqxImap4FetchItem& TqxImap4FetchList::Add(std::string AName) {
  FItems.push_back({std::move(AName), {}, 0, 0});
  return FItems.back();
}

void TqxImap4FetchList::Delete(int AIndex) {
  if (AIndex >= 0 && AIndex < Count()) FItems.erase(FItems.begin() + AIndex);
}

bool TqxImap4FetchList::Parse(std::string_view AItems) {
  Clear();
  bool Valid = true;
  std::string Token;
  bool InBrackets = false;
  bool InRange = false;
  int Current = -1;
  int Parens = 0;
  char Previous = 0;
  auto AddToken = [&] {
    Add(UpperCase(Token));
    Token.clear();
    return Count() - 1;
  };
  for (const char C : AItems) {
    switch (C) {
      case ' ':
        if (InBrackets)
          Token += C;
        else if (!Token.empty())
          AddToken();
        break;
      case '[':
        if (InBrackets) Valid = false;
        if (!Token.empty()) {
          Current = AddToken();
        } else {
          Current = -1;
          Valid = false;
        }
        Token.assign(1, '[');
        InBrackets = true;
        Parens = 0;
        break;
      case ']':
        Token += C;
        if (InBrackets && Current >= 0) FItems[size_t(Current)].Section = Token;
        if (!InBrackets || InRange || Current < 0 || Parens != 0) Valid = false;
        Token.clear();
        InBrackets = false;
        break;
      case '<':
        if (InBrackets || Previous != ']') Valid = false;
        if (InBrackets) Token += C;
        InRange = true;
        InBrackets = true;
        break;
      case '>':
        if (InRange) {
          int64_t Start = 0, Length = 0;
          const size_t Dot = Token.find('.');
          const bool Numbers = Dot != std::string::npos &&
                               ParseImapNumber(std::string_view(Token).substr(0, Dot), Start) &&
                               ParseImapNumber(std::string_view(Token).substr(Dot + 1), Length);
          if (Numbers && Current >= 0) {
            FItems[size_t(Current)].PartialStart = Start;
            FItems[size_t(Current)].PartialLength = Length;
          }
          if (!Numbers || Length == 0 || Current < 0) Valid = false;
          Token.clear();
          InRange = false;
          InBrackets = false;
        } else if (InBrackets) {
          Token += C;
        } else {
          Valid = false;
        }
        break;
      case '(':
      case ')':
        Token += C;
        if (!InBrackets || InRange)
          Valid = false;
        else if (C == '(')
          ++Parens;
        else if (--Parens < 0)
          Valid = false;
        break;
      default:
        Token += C;
        break;
    }
    Previous = C;
  }
  if (!Token.empty() && !InBrackets) AddToken();
  if (InBrackets || InRange) Valid = false;

  for (TqxImap4FetchItem& Item : FItems) {
    const bool Body = Item.Name == "BODY";
    if (Body || Item.Name == "BODY.PEEK") {
      if (!Item.Section.empty()) {
        Item.Section = StripBrackets(Item.Section);
        if (!IsValidSection(Item.Section)) Valid = false;
      } else if (Body) {
        Item.Name = "BODYSTRUCTURE";
      }
    } else if (!Item.Section.empty()) {
      Valid = false;
    }
  }

  // Macros go to the end, the last one first; one pass instead of a
  // delete per macro keeps a list of many macros linear.
  std::vector<TqxImap4FetchItem> Items;
  std::vector<size_t> Macros;
  Items.reserve(FItems.size());
  for (size_t I = 0; I < FItems.size(); ++I) {
    if (IsMacro(FItems[I].Name))
      Macros.push_back(I);
    else
      Items.push_back(std::move(FItems[I]));
  }
  for (auto It = Macros.rbegin(); It != Macros.rend(); ++It) Expand(FItems[*It].Name, Items);
  FItems = std::move(Items);
  return Valid;
}

bool TqxImap4FetchList::IsValidSection(std::string_view ASection) {
  const std::string Upper = UpperCase(ASection);
  std::string_view Text(Upper);
  bool HasPart = false;
  size_t P = 0;
  while (P < Text.size() && IsDigit(Text[P])) {
    const size_t Start = P;
    while (P < Text.size() && IsDigit(Text[P])) ++P;
    int64_t Number = 0;
    if (Text[Start] == '0' || !ParseImapNumber(Text.substr(Start, P - Start), Number)) return false;
    HasPart = true;
    if (P == Text.size()) return true;
    if (Text[P] != '.') return false;
    ++P;
  }
  std::string_view Rest = Text.substr(P);
  if (Rest.empty()) return !HasPart;
  if (Rest == "HEADER" || Rest == "TEXT") return true;
  if (Rest == "MIME") return HasPart;
  constexpr std::string_view Fields = "HEADER.FIELDS";
  constexpr std::string_view Not = ".NOT";
  if (!Rest.starts_with(Fields)) return false;
  Rest.remove_prefix(Fields.size());
  if (Rest.starts_with(Not)) Rest.remove_prefix(Not.size());
  return IsHeaderList(Rest);
}

void TqxImap4FetchEnvelope::Build(const TqxStringList& ALines, TqxStream& AStream) {
  TqxMailHeaderFieldList Header("iso-8859-1", 76, TqxEncodeMethod::cmNone);
  Header.Parse(0, ALines);
  std::string Out = "ENVELOPE (";
  AppendQuotedOrNil(Out, Header.GetFieldValue("Date"));
  Out += ' ';
  AppendQuoted(Out, Header.GetFieldValue("Subject"));
  Out += ' ';
  std::string From;
  AppendAddressList(From, Header.GetFieldValue("From"));
  Out += From;
  Out += ' ';
  std::string Sender;
  AppendAddressList(Sender, Header.GetFieldValue("Sender"));
  Out += Sender == "NIL" ? From : Sender;
  for (const char* Name : {"Reply-To", "To", "Cc", "Bcc"}) {
    Out += ' ';
    AppendAddressList(Out, Header.GetFieldValue(Name));
  }
  Out += " NIL ";
  AppendQuotedOrNil(Out, Header.GetFieldValue("Message-ID"));
  Out += ')';
  AStream.WriteString(Out);
}

void TqxImap4FetchBodyStructure::Build(const TqxStringList& ALines, TqxStream& AStream) {
  TqxMailMessage Message;
  Message.ParseMessage(ALines);
  std::string Out = "BODYSTRUCTURE (";
  if (Message.MessageFormat() == TqxMessageFormat::mfUUencode) {
    int Blank = -1;
    for (int I = 0; I < ALines.Count() && Blank < 0; ++I)
      if (ALines[I].empty()) Blank = I;
    int64_t Size = 0;
    if (Blank >= 0)
      for (int I = Blank + 1; I < ALines.Count(); ++I) Size += int64_t(ALines[I].size()) + 2;
    const int Lines = Blank > 0 ? ALines.Count() - Blank - 1 : 0;
    Out += "\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" " + std::to_string(Size) + ' ' + std::to_string(Lines) +
           " NIL NIL NIL";
  } else if (Message.Bodies().Count() > 1 && !Message.Boundary().empty()) {
    std::string Type, SubType;
    SplitContentType(Message.ContentType(), Type, SubType);
    AppendMultipart(Out, Message.Bodies(), SubType, Message.ContentSubType(), Message.Boundary(), 0);
  } else {
    AppendBodyList(Out, Message.Bodies(), 0);
  }
  Out += ')';
  AStream.WriteString(Out);
}

bool TqxImap4FetchBody::Build(const TqxStringList& ALines, std::string_view AItemName, TqxStream& AStream,
                              std::string_view ASection) {
  FOffset = 0;
  FSize = 0;
  return Render(ALines, AItemName, AStream, ASection);
}

bool TqxImap4FetchBody::BuildPartial(const TqxStringList& ALines, std::string_view AItemName, TqxStream& AStream,
                                     int64_t ALength, int64_t AStart, std::string_view ASection) {
  FOffset = std::max<int64_t>(AStart, 0);
  FSize = std::max<int64_t>(ALength, 0);
  return Render(ALines, AItemName, AStream, ASection);
}

void TqxImap4FetchBody::WriteLines(const TqxStringList& ALines, int AFirst, int ACount, int64_t ATotal,
                                   std::string_view AItemName, TqxStream& AStream) {
  const int LineCount = ALines.Count();
  const int First = std::clamp(AFirst, 0, LineCount);
  const int Count = std::clamp(ACount, 0, LineCount - First);
  // The positions come from parsing hostile text: the literal's count must
  // never promise more bytes than the lines hold.
  int64_t Present = 0;
  for (int I = First; I < First + Count; ++I) Present += int64_t(ALines[I].size()) + 2;
  const int64_t Total = std::clamp<int64_t>(ATotal, 0, Present);
  int64_t Size = FSize > 0 ? FSize : Total;
  Size = std::max<int64_t>(std::min(Size, Total - FOffset), 0);
  FSize = Size;

  std::string Head(AItemName);
  Head += " {";
  Head += std::to_string(Size);
  Head += "}\r\n";
  AStream.WriteString(Head);

  int64_t Skip = FOffset;
  int64_t Left = Size;
  auto Emit = [&](const char* AData, int64_t ALength) {
    if (Skip >= ALength) {
      Skip -= ALength;
      return;
    }
    AData += Skip;
    ALength -= Skip;
    Skip = 0;
    const int64_t Piece = std::min(ALength, Left);
    AStream.WriteBuffer(AData, Piece);
    Left -= Piece;
  };
  for (int I = First; I < First + Count && Left > 0; ++I) {
    Emit(ALines[I].data(), int64_t(ALines[I].size()));
    if (Left > 0) Emit("\r\n", 2);
  }
}

bool TqxImap4FetchBody::Render(const TqxStringList& ALines, std::string_view AItemName, TqxStream& AStream,
                               std::string_view ASection) {
  if (ASection.empty()) {
    WriteLines(ALines, 0, ALines.Count(), GetStringsSize(ALines), AItemName, AStream);
    return true;
  }
  TqxStringList Words;
  // Parentheses count as quotes too, so that a field name holding a dot
  // stays inside its field list.
  SplitQuoted(UpperCase(ASection), Words, '.', "\"(", "\")", true);
  if (Words.Empty()) return false;

  // Only part numbers and TEXT look at the bodies; every other section reads
  // the message header alone and needs no parse.
  int64_t Number = 0;
  std::unique_ptr<TqxMailMessage> Message;
  const TqxMessageBodies* Bodies = nullptr;
  if (IsPartNumber(Words[0], Number) || Words[0] == "TEXT") {
    Message = std::make_unique<TqxMailMessage>();
    Message->ParseMessage(ALines);
    Bodies = &Message->Bodies();
  }
  const TqxMessageBody* Part = nullptr;

  auto WriteContent = [&](const TqxMessageBody* ABody) {
    if (ABody)
      WriteLines(ALines, ABody->EncodedStart(), ABody->EncodedLines(), ABody->EncodedSize(), AItemName, AStream);
    else
      WriteLines(ALines, 0, ALines.Count(), GetStringsSize(ALines), AItemName, AStream);
  };
  auto WriteHeader = [&](const TqxMessageBody* ABody) {
    const int Start = std::clamp(ABody ? ABody->HeaderStart() : 0, 0, ALines.Count());
    int End = Start;
    int64_t Total = 0;
    while (End < ALines.Count()) {
      Total += int64_t(ALines[End].size()) + 2;
      if (ALines[End++].empty()) break;
    }
    WriteLines(ALines, Start, End - Start, Total, AItemName, AStream);
  };
  auto WriteHeaderFields = [&](const TqxMessageBody* ABody, const std::string& AListWord, bool ANot) {
    std::string Text;
    TqxStringList ListWords;
    SplitQuoted(AListWord, ListWords, ' ', "(", ")", false);
    if (ListWords.Count() == 2 && !ListWords[0].empty() && !ListWords[1].empty()) {
      TqxStringList Names;
      SplitQuoted(ListWords[1], Names, ' ');
      TqxMailHeaderFieldList Header("iso-8859-1", 76, TqxEncodeMethod::cmNone);
      Header.Parse(0, ABody ? ABody->RawHeader() : ALines);
      const auto& Fields = Header.FieldList();
      auto AppendField = [&](int AIndex) {
        Text += Header.GetFieldName(AIndex);
        Text += ": ";
        Text += Header.GetFieldValue(AIndex);
        Text += "\r\n";
      };
      // Lookups by name keep a long name list over a long header linear.
      if (!ANot) {
        std::unordered_map<std::string, int> FirstOfName;
        for (int I = 0; I < int(Fields.size()); ++I) FirstOfName.try_emplace(Fields[size_t(I)].Name, I);
        for (const std::string& Name : Names)
          if (const auto It = FirstOfName.find(LowerCase(Name)); It != FirstOfName.end()) AppendField(It->second);
      } else {
        std::unordered_set<std::string> Excluded;
        for (const std::string& Name : Names) Excluded.insert(LowerCase(Name));
        for (int I = 0; I < int(Fields.size()); ++I)
          if (!Excluded.contains(Fields[size_t(I)].Name)) AppendField(I);
      }
    }
    std::string Head(AItemName);
    if (Text.empty()) {
      Head += " NIL";
      AStream.WriteString(Head);
      FSize = 0;
      return;
    }
    Text += "\r\n";
    Head += " {";
    Head += std::to_string(Text.size());
    Head += "}\r\n";
    AStream.WriteString(Head);
    AStream.WriteString(Text);
    FSize = int64_t(Text.size());
  };

  for (int I = 0; I < Words.Count(); ++I) {
    const std::string& Word = Words[I];
    const bool Last = I + 1 == Words.Count();
    if (IsPartNumber(Word, Number)) {
      if (Bodies && Number <= Bodies->Count()) {
        const TqxMessageBody* Body = Bodies->Items(int(Number) - 1);
        if (Last) {
          WriteContent(Body);
          return true;
        }
        Part = Body;
        const auto* Multipart = dynamic_cast<const TqxMultipartBody*>(Body);
        Bodies = Multipart ? &Multipart->Bodies() : nullptr;
        continue;
      }
      WriteContent(Part);
      return true;
    }
    if (Word == "HEADER") {
      if (Last || Words[I + 1].find("FIELDS") == std::string::npos) {
        WriteHeader(Part);
        return true;
      }
      const bool Not = I + 2 < Words.Count() && Words[I + 2].find("NOT") != std::string::npos;
      WriteHeaderFields(Part, Not ? Words[I + 2] : Words[I + 1], Not);
      return true;
    }
    if (Word == "MIME") {
      WriteHeader(Part);
      return true;
    }
    if (Word == "TEXT") {
      const TqxTextBody* Text = Bodies ? FirstTextBody(*Bodies, 0) : nullptr;
      WriteContent(Text ? Text : Part);
      return true;
    }
    return false;
  }
  return false;
}

}  // namespace qx::baseline
