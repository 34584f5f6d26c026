#include "mail/qxImapFetchList.h"

#include <algorithm>

#include "common/qxTextUtils.h"
#include "mail/qxImapFetchRenderer.h"

namespace qx {

namespace {

constexpr uint64_t MaxImapNumber = 4294967295;

bool IsDigit(char C) { return C >= '0' && C <= '9'; }

// An IMAP number at AText[APos]: digits below 2^32. ANonZero refuses 0 and
// leading zeros (nz-number).
bool ReadNumber(std::string_view AText, size_t& APos, bool ANonZero, uint32_t& AValue) {
  const size_t Start = APos;
  uint64_t Value = 0;
  while (APos < AText.size() && IsDigit(AText[APos])) {
    Value = Value * 10 + uint64_t(AText[APos++] - '0');
    if (Value > MaxImapNumber) return false;
  }
  if (APos == Start) return false;
  if (ANonZero && AText[Start] == '0') return false;
  AValue = uint32_t(Value);
  return true;
}

// ASTRING-CHAR of RFC 3501 9, less "]", which ends the section.
bool IsFieldNameChar(char C) {
  const auto Code = static_cast<unsigned char>(C);
  return Code > 0x20 && Code < 0x7F && std::string_view("(){%*\"\\]").find(C) == std::string_view::npos;
}

// header-list: "(" astring *(SP astring) ")", the whole of AText. Literals
// cannot stand inside a section here.
bool ParseHeaderList(std::string_view AText, std::vector<std::string>& ANames) {
  size_t P = 0;
  if (P >= AText.size() || AText[P] != '(') return false;
  ++P;
  for (;;) {
    if (P >= AText.size()) return false;
    std::string Name;
    if (AText[P] == '"') {
      for (++P; P < AText.size() && AText[P] != '"'; ++P) {
        if (AText[P] == '\\' && P + 1 < AText.size() && (AText[P + 1] == '"' || AText[P + 1] == '\\')) ++P;
        const auto Code = static_cast<unsigned char>(AText[P]);
        if (Code < 0x20 || Code >= 0x7F) return false;
        Name += AText[P];
      }
      if (P >= AText.size()) return false;
      ++P;
    } else {
      while (P < AText.size() && IsFieldNameChar(AText[P])) Name += AText[P++];
    }
    if (Name.empty()) return false;
    ANames.push_back(std::move(Name));
    if (P >= AText.size()) return false;
    if (AText[P] == ')') return P + 1 == AText.size();
    if (AText[P] != ' ') return false;
    while (P < AText.size() && AText[P] == ' ') ++P;
  }
}

// The section of a body item (RFC 3501 9) into the item's part path, text and fields.
bool ParseSection(std::string_view ASection, TqxImap4FetchItem& AItem) {
  size_t P = 0;
  while (P < ASection.size() && IsDigit(ASection[P])) {
    uint32_t Number = 0;
    if (!ReadNumber(ASection, P, true, Number)) return false;
    AItem.Part.push_back(Number);
    if (P == ASection.size()) return true;
    if (ASection[P] != '.' || ++P == ASection.size()) return false;
  }
  const std::string Rest = UpperCase(ASection.substr(P));
  using enum TqxImap4SectionText;
  if (Rest.empty()) return true;
  if (Rest == "HEADER") {
    AItem.Text = stHeader;
  } else if (Rest == "TEXT") {
    AItem.Text = stText;
  } else if (Rest == "MIME") {
    AItem.Text = stMime;
    return !AItem.Part.empty();
  } else {
    constexpr std::string_view Fields = "HEADER.FIELDS";
    constexpr std::string_view Not = ".NOT";
    std::string_view Tail(Rest);
    if (!Tail.starts_with(Fields)) return false;
    Tail.remove_prefix(Fields.size());
    AItem.Text = stHeaderFields;
    if (Tail.starts_with(Not)) {
      Tail.remove_prefix(Not.size());
      AItem.Text = stHeaderFieldsNot;
    }
    // The list in the client's own letter case, and no space before it
    // needed: some clients leave it out.
    size_t ListStart = ASection.size() - Tail.size();
    while (ListStart < ASection.size() && ASection[ListStart] == ' ') ++ListStart;
    return ParseHeaderList(ASection.substr(ListStart), AItem.Fields);
  }
  return true;
}

// The end of a section that opens at AText[AOpen] == '[': its "]" outside
// quoted strings, or npos.
size_t SectionEnd(std::string_view AText, size_t AOpen) {
  bool Quoted = false;
  for (size_t P = AOpen + 1; P < AText.size(); ++P) {
    const char C = AText[P];
    if (Quoted) {
      if (C == '\\')
        ++P;
      else if (C == '"')
        Quoted = false;
    } else if (C == '"') {
      Quoted = true;
    } else if (C == ']') {
      return P;
    }
  }
  return std::string_view::npos;
}

bool IsNameChar(char C) { return C != ' ' && C != '[' && C != '(' && C != ')' && C != '<' && C != ']'; }

// One fetch-att at AText[APos]; APos moves past it.
bool ParseAttribute(std::string_view AText, size_t& APos, TqxImap4FetchItem& AItem) {
  const size_t Start = APos;
  while (APos < AText.size() && IsNameChar(AText[APos])) ++APos;
  AItem.Name = UpperCase(AText.substr(Start, APos - Start));
  const bool HasSection = APos < AText.size() && AText[APos] == '[';
  const TqxImap4FetchAttribute* Attribute =
      TqxImap4FetchRenderer::Find(HasSection ? AItem.Name + "[" : AItem.Name);
  if (!Attribute) return false;
  AItem.Attribute = Attribute;
  AItem.Kind = Attribute->Kind;
  AItem.Text = Attribute->Text;
  AItem.SetsSeen = Attribute->SetsSeen;
  if (!HasSection) {
    AItem.Label = AItem.Name;
    return true;
  }
  const size_t Close = SectionEnd(AText, APos);
  if (Close == std::string_view::npos) return false;
  AItem.Section = std::string(AText.substr(APos + 1, Close - APos - 1));
  if (!ParseSection(AItem.Section, AItem)) return false;
  APos = Close + 1;
  const bool Binary = AItem.Kind == TqxImap4FetchKind::fkBinary || AItem.Kind == TqxImap4FetchKind::fkBinarySize;
  // A binary section is a part path alone (RFC 3516 9: section-binary).
  if (Binary && AItem.Text != TqxImap4SectionText::stNone) return false;
  AItem.Label = AItem.Kind == TqxImap4FetchKind::fkBinary       ? "BINARY["
                : AItem.Kind == TqxImap4FetchKind::fkBinarySize ? "BINARY.SIZE["
                                                                : "BODY[";
  AItem.Label += AItem.Section + "]";
  if (AItem.Kind == TqxImap4FetchKind::fkBinarySize) return true;
  if (APos < AText.size() && AText[APos] == '<') {
    ++APos;
    if (!ReadNumber(AText, APos, false, AItem.PartialStart) || APos >= AText.size() || AText[APos] != '.') return false;
    ++APos;
    if (!ReadNumber(AText, APos, true, AItem.PartialLength) || APos >= AText.size() || AText[APos] != '>') return false;
    ++APos;
    AItem.Label += "<" + std::to_string(AItem.PartialStart) + ">";
  }
  return true;
}

}  // namespace

bool TqxImap4FetchList::Contains(TqxImap4FetchKind AKind) const {
  return std::any_of(FItems.begin(), FItems.end(), [AKind](const TqxImap4FetchItem& AItem) { return AItem.Kind == AKind; });
}

bool TqxImap4FetchList::SetsSeen() const {
  return std::any_of(FItems.begin(), FItems.end(), [](const TqxImap4FetchItem& AItem) { return AItem.SetsSeen; });
}

bool TqxImap4FetchList::NeedsText() const {
  return std::any_of(FItems.begin(), FItems.end(), [](const TqxImap4FetchItem& AItem) {
    return AItem.Kind == TqxImap4FetchKind::fkEnvelope || AItem.Kind == TqxImap4FetchKind::fkBody ||
           AItem.Kind == TqxImap4FetchKind::fkBodyStructure || AItem.Kind == TqxImap4FetchKind::fkSection ||
           AItem.Kind == TqxImap4FetchKind::fkBinary || AItem.Kind == TqxImap4FetchKind::fkBinarySize;
  });
}

bool TqxImap4FetchList::Add(std::string_view AName) {
  TqxImap4FetchItem Item;
  size_t Pos = 0;
  if (!ParseAttribute(AName, Pos, Item) || Pos != AName.size()) return false;
  FItems.push_back(std::move(Item));
  return true;
}

bool TqxImap4FetchList::Parse(std::string_view AText) {
  Clear();
  // The macros stand alone (RFC 3501 6.4.5), never inside a list.
  static constexpr std::pair<std::string_view, std::string_view> Macros[] = {
      {"ALL", "FLAGS INTERNALDATE RFC822.SIZE ENVELOPE"},
      {"FAST", "FLAGS INTERNALDATE RFC822.SIZE"},
      {"FULL", "FLAGS INTERNALDATE RFC822.SIZE ENVELOPE BODY"},
  };
  for (const auto& [Name, Items] : Macros)
    if (SameText(AText, Name)) return Parse("(" + std::string(Items) + ")");

  bool Valid = true;
  size_t Pos = 0;
  if (!AText.empty() && AText[0] == '(') {
    ++Pos;
    for (;;) {
      while (Pos < AText.size() && AText[Pos] == ' ') ++Pos;
      if (Pos < AText.size() && AText[Pos] == ')' && !FItems.empty()) {
        ++Pos;
        break;
      }
      TqxImap4FetchItem Item;
      if (!ParseAttribute(AText, Pos, Item) || Pos >= AText.size() || (AText[Pos] != ' ' && AText[Pos] != ')')) {
        Valid = false;
        break;
      }
      FItems.push_back(std::move(Item));
    }
  } else {
    TqxImap4FetchItem Item;
    Valid = ParseAttribute(AText, Pos, Item);
    if (Valid) FItems.push_back(std::move(Item));
  }
  if (!Valid || Pos != AText.size()) {
    Clear();
    return false;
  }
  return true;
}

}  // namespace qx
