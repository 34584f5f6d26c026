#include "mail/qxImapAddressList.h"

#include "mail/qxImapString.h"

namespace qx {

namespace {

enum class TTokenKind { tkAtom, tkQuoted, tkComment, tkDomainLiteral, tkSpecial };

struct TToken {
  TTokenKind Kind;
  std::string Text;
  // Blanks or a comment stood before it.
  bool Spaced = false;
  bool Is(char C) const { return Kind == TTokenKind::tkSpecial && Text.size() == 1 && Text[0] == C; }
};

bool IsSpecial(char C) {
  switch (C) {
    case '(': case ')': case '<': case '>': case '[': case ']': case ':': case ';': case '@': case '\\':
    case ',': case '.': case '"':
      return true;
    default:
      return false;
  }
}
bool IsSpace(char C) { return C == ' ' || C == '\t' || C == '\r' || C == '\n'; }

// RFC 5322 lexical tokens; a quoted string, comment or domain literal left
// open runs to the end of the text.
std::vector<TToken> Tokenize(std::string_view AText) {
  std::vector<TToken> Tokens;
  size_t P = 0;
  const size_t N = AText.size();
  bool Spaced = false;
  const auto Push = [&](TTokenKind AKind, std::string AValue) {
    Tokens.push_back({AKind, std::move(AValue), Spaced});
    Spaced = AKind == TTokenKind::tkComment;
  };
  while (P < N) {
    const char C = AText[P];
    if (IsSpace(C)) {
      Spaced = true;
      ++P;
    } else if (C == '"') {
      std::string Text;
      for (++P; P < N && AText[P] != '"'; ++P) {
        if (AText[P] == '\\' && P + 1 < N) ++P;
        Text += AText[P];
      }
      ++P;
      Push(TTokenKind::tkQuoted, std::move(Text));
    } else if (C == '(') {
      std::string Text;
      int Depth = 1;
      for (++P; P < N; ++P) {
        char D = AText[P];
        if (D == '\\' && P + 1 < N) {
          D = AText[++P];
        } else if (D == '(') {
          ++Depth;
        } else if (D == ')' && --Depth == 0) {
          break;
        }
        Text += D;
      }
      ++P;
      Push(TTokenKind::tkComment, std::move(Text));
    } else if (C == '[') {
      const size_t Close = AText.find(']', P);
      const size_t End = Close == std::string_view::npos ? N : Close + 1;
      Push(TTokenKind::tkDomainLiteral, std::string(AText.substr(P, End - P)));
      P = End;
    } else if (IsSpecial(C)) {
      Push(TTokenKind::tkSpecial, std::string(1, C));
      ++P;
    } else {
      const size_t Start = P;
      while (P < N && !IsSpace(AText[P]) && !IsSpecial(AText[P])) ++P;
      Push(TTokenKind::tkAtom, std::string(AText.substr(Start, P - Start)));
    }
  }
  return Tokens;
}

class TParser {
public:
  explicit TParser(std::vector<TToken> ATokens) : FTokens(std::move(ATokens)) {}

  std::vector<TqxImap4Address> Run() {
    while (!AtEnd()) {
      if (Take(',')) continue;
      if (Take(';')) {
        EndGroup();
        continue;
      }
      ParseAddress();
    }
    EndGroup();
    return std::move(FResult);
  }

private:
  bool AtEnd() const { return FPos >= FTokens.size(); }
  const TToken& Current() const { return FTokens[FPos]; }
  bool At(char C) const { return !AtEnd() && Current().Is(C); }
  bool Take(char C) {
    if (!At(C)) return false;
    ++FPos;
    return true;
  }
  void EndGroup() {
    if (!FInGroup) return;
    FInGroup = false;
    FResult.push_back({TqxImap4Address::akGroupEnd, {}, {}, {}, {}});
  }

  // Words and dots up to the next special that decides what they are,
  // joined with one blank where the header had blanks between them.
  std::string Phrase() {
    std::string Text;
    for (; !AtEnd(); ++FPos) {
      const TToken& Token = Current();
      if (Token.Kind == TTokenKind::tkComment) continue;
      if (Token.Kind != TTokenKind::tkAtom && Token.Kind != TTokenKind::tkQuoted && !Token.Is('.')) break;
      if (Token.Spaced && !Text.empty()) Text += ' ';
      Text += Token.Text;
    }
    return Text;
  }

  // A local part or domain: words, dots and literals joined as written.
  // AComment takes the last comment met.
  std::string DotText(std::string* AComment) {
    std::string Text;
    for (; !AtEnd(); ++FPos) {
      const TToken& Token = Current();
      if (Token.Kind == TTokenKind::tkComment) {
        if (AComment) *AComment = Token.Text;
        continue;
      }
      if (Token.Kind == TTokenKind::tkSpecial && !Token.Is('.')) break;
      Text += Token.Text;
    }
    return Text;
  }

  void AddMailbox(std::string AName, std::string ARoute, std::string AMailbox, std::string AHost) {
    FResult.push_back({TqxImap4Address::akMailbox, std::move(AName), std::move(ARoute), std::move(AMailbox),
                       std::move(AHost)});
  }

  void ParseAddress() {
    const size_t Start = FPos;
    std::string Name = Phrase();
    if (Take(':')) {
      // A group inside a group is not RFC 5322; the inner start ends the outer.
      EndGroup();
      FResult.push_back({TqxImap4Address::akGroupStart, {}, {}, std::move(Name), {}});
      FInGroup = true;
      return;
    }
    if (Take('<')) {
      ParseAngleAddress(std::move(Name));
      return;
    }
    // A bare address (local@domain, RFC 5322): the words read were its local part.
    FPos = Start;
    std::string Comment;
    std::string Local = DotText(nullptr);
    std::string Host;
    if (Take('@')) Host = DotText(&Comment);
    if (Local.empty() && Host.empty()) {
      // Nothing an address is made of: step over the token.
      if (FPos == Start) ++FPos;
      return;
    }
    AddMailbox(std::move(Comment), {}, std::move(Local), std::move(Host));
  }

  void ParseAngleAddress(std::string AName) {
    std::string Route;
    while (At('@') || (At(',') && !Route.empty())) {
      if (Take(',')) {
        Route += ',';
        continue;
      }
      Take('@');
      Route += '@';
      Route += DotText(nullptr);
    }
    if (!Route.empty() && !Take(':')) {
      // "<@host>": a domain and no mailbox.
      std::string Host = Route.substr(Route.rfind('@') + 1);
      Take('>');
      AddMailbox(std::move(AName), {}, {}, std::move(Host));
      return;
    }
    std::string Local = DotText(nullptr);
    std::string Host;
    if (Take('@')) Host = DotText(nullptr);
    // Whatever else is inside the brackets is not part of the address.
    while (!AtEnd() && !At('>') && !At(',') && !At(';')) ++FPos;
    Take('>');
    AddMailbox(std::move(AName), std::move(Route), std::move(Local), std::move(Host));
  }

  std::vector<TToken> FTokens;
  size_t FPos = 0;
  bool FInGroup = false;
  std::vector<TqxImap4Address> FResult;
};

}  // namespace

std::vector<TqxImap4Address> TqxImap4AddressList::Parse(std::string_view AText) {
  return TParser(Tokenize(AText)).Run();
}

void TqxImap4AddressList::Append(std::string& AOut, const std::vector<TqxImap4Address>& AAddresses) {
  if (AAddresses.empty()) {
    AOut += "NIL";
    return;
  }
  AOut += '(';
  for (const TqxImap4Address& Address : AAddresses) {
    AOut += '(';
    switch (Address.Kind) {
      case TqxImap4Address::akGroupStart:
        AOut += "NIL NIL ";
        AppendImapString(AOut, Address.Mailbox);
        AOut += " NIL";
        break;
      case TqxImap4Address::akGroupEnd:
        AOut += "NIL NIL NIL NIL";
        break;
      case TqxImap4Address::akMailbox:
        AppendImapStringOrNil(AOut, Address.Name);
        AOut += ' ';
        AppendImapStringOrNil(AOut, Address.Route);
        AOut += ' ';
        AppendImapString(AOut, Address.Mailbox);
        AOut += ' ';
        AppendImapString(AOut, Address.Host);
        break;
    }
    AOut += ')';
  }
  AOut += ')';
}

}  // namespace qx
