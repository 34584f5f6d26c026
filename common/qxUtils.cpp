#include "common/qxUtils.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "common/qxTextUtils.h"

namespace qx {

void SplitQuoted(std::string_view AText, TqxStringList& AList, char ASeparator, std::string_view AOpenQuotes,
                 std::string_view ACloseQuotes, bool AKeepQuotes) {
  AList.Clear();
  std::string Piece;
  bool InQuotes = false;
  size_t QuoteIndex = 0;
  int Depth = 0;
  // Set by a quoted part until the next separator, so that "" still makes a piece.
  bool QuoteSeen = false;
  for (const char C : AText) {
    if (InQuotes) {
      const char Open = AOpenQuotes[QuoteIndex];
      const char Close = QuoteIndex < ACloseQuotes.size() ? ACloseQuotes[QuoteIndex] : Open;
      if (Close != Open && C == Open)
        ++Depth;
      else if (C == Close)
        --Depth;
      if (Depth == 0) {
        if (AKeepQuotes) Piece += C;
        InQuotes = false;
      } else {
        Piece += C;
      }
      continue;
    }
    const size_t Index = AOpenQuotes.find(C);
    if (Index != std::string_view::npos) {
      ++Depth;
      if (QuoteSeen && !Piece.empty()) {
        AList.Add(std::move(Piece));
        Piece.clear();
      }
      if (AKeepQuotes) Piece += C;
      InQuotes = true;
      QuoteIndex = Index;
      QuoteSeen = true;
    } else if (C == ASeparator) {
      if (QuoteSeen || !Piece.empty()) {
        AList.Add(std::move(Piece));
        Piece.clear();
      }
      QuoteSeen = false;
    } else {
      Piece += C;
    }
  }
  if (QuoteSeen || !Piece.empty()) AList.Add(std::move(Piece));
}

void SplitQuoted(std::string_view AText, TqxStringList& AList, char ASeparator) {
  SplitQuoted(AText, AList, ASeparator, "\"", "\"", false);
}

namespace {
bool IsSplitControl(char C) {
  const auto Code = static_cast<unsigned char>(C);
  return Code >= 1 && Code <= 31 && Code != 9;
}
}  // namespace

void SplitText(std::string_view AText, TqxStringList& AStrings, char ASeparator) {
  AStrings.Clear();
  const size_t Len = AText.size();
  size_t Pos = 0;
  auto SkipControls = [&] {
    while (Pos < Len && IsSplitControl(AText[Pos])) ++Pos;
  };
  SkipControls();
  while (Pos < Len) {
    const size_t Start = Pos;
    while (Pos < Len && !IsSplitControl(AText[Pos]) && AText[Pos] != ASeparator) ++Pos;
    AStrings.Add(std::string(AText.substr(Start, Pos - Start)));
    SkipControls();
    if (Pos < Len && AText[Pos] == ASeparator) {
      if (Pos == Len - 1) AStrings.Add(std::string());
      ++Pos;
      SkipControls();
    }
  }
}

namespace {
bool IsDelimiter(char C, std::string_view ADelimiters) { return ADelimiters.find(C) != std::string_view::npos; }
}  // namespace

int WordCount(std::string_view AText, std::string_view ADelimiters) {
  int Result = 0;
  bool InWord = false;
  for (const char C : AText) {
    const bool Delim = IsDelimiter(C, ADelimiters);
    if (!Delim && !InWord) ++Result;
    InWord = !Delim;
  }
  return Result;
}

int WordPosition(int N, std::string_view AText, std::string_view ADelimiters) {
  int Count = 0;
  bool InWord = false;
  for (size_t I = 0; I < AText.size(); ++I) {
    const bool Delim = IsDelimiter(AText[I], ADelimiters);
    if (!Delim && !InWord && ++Count == N) return int(I) + 1;
    InWord = !Delim;
  }
  return 0;
}

std::string ExtractWord(int N, std::string_view AText, std::string_view ADelimiters) {
  const int Pos = WordPosition(N, AText, ADelimiters);
  if (Pos == 0) return {};
  size_t End = size_t(Pos) - 1;
  while (End < AText.size() && !IsDelimiter(AText[End], ADelimiters)) ++End;
  return std::string(AText.substr(size_t(Pos) - 1, End - (size_t(Pos) - 1)));
}

int TextPos(std::string_view ASub, std::string_view AText, int AStart) {
  if (ASub.empty() || AStart < 1 || size_t(AStart) > AText.size()) return 0;
  const size_t Found = AText.find(ASub, size_t(AStart) - 1);
  return Found == std::string_view::npos ? 0 : int(Found) + 1;
}

int TextRPos(std::string_view ASub, std::string_view AText, int AStart) {
  if (ASub.empty() || ASub.size() > AText.size()) return 0;
  const int Highest = int(AText.size() - ASub.size()) + 1;
  if (AStart == -1 || AStart > Highest) AStart = Highest;
  for (int I = AStart; I >= 1; --I)
    if (SameText(AText.substr(size_t(I) - 1, ASub.size()), ASub)) return I;
  return 0;
}

std::string TrimRightChars(std::string_view AText, std::string_view ASet) {
  size_t End = AText.size();
  while (End > 0 && ASet.find(AText[End - 1]) != std::string_view::npos) --End;
  return std::string(AText.substr(0, End));
}

std::string QuoteText(std::string_view AText, char AOpen, char AClose) {
  if (AText.empty() || (AText.front() != AOpen && AText.back() != AClose))
    return AOpen + std::string(AText) + AClose;
  return std::string(AText);
}

std::string UnquoteText(std::string_view AText, char AOpen, char AClose) {
  if (AText.size() >= 2 && AText.front() == AOpen && AText.back() == AClose)
    return std::string(AText.substr(1, AText.size() - 2));
  return std::string(AText);
}

namespace {
template <typename T>
int IndexOfTextIn(std::string_view AText, const T& AArray) {
  int Index = 0;
  for (const auto& Item : AArray) {
    if (SameText(Item, AText)) return Index;
    ++Index;
  }
  return -1;
}
}  // namespace

int IndexOfText(std::string_view AText, std::span<const std::string_view> AArray) {
  return IndexOfTextIn(AText, AArray);
}

int IndexOfText(std::string_view AText, std::span<const std::string> AArray) { return IndexOfTextIn(AText, AArray); }

int IndexOfText(std::string_view AText, std::initializer_list<std::string_view> AArray) {
  return IndexOfTextIn(AText, AArray);
}

std::string BytesToHex(const TBytes& ABytes, std::string_view ASeparator) {
  static constexpr char Digits[] = "0123456789ABCDEF";
  std::string Result;
  Result.reserve(ABytes.size() * (2 + ASeparator.size()));
  for (size_t I = 0; I < ABytes.size(); ++I) {
    if (I > 0) Result += ASeparator;
    Result += Digits[ABytes[I] >> 4];
    Result += Digits[ABytes[I] & 0x0F];
  }
  return Result;
}

std::string BytesToHex(const void* APointer, size_t ACount) {
  const auto* Bytes = static_cast<const uint8_t*>(APointer);
  return BytesToHex(TBytes(Bytes, Bytes + ACount));
}

int GetLastSystemError() { return errno; }

namespace {
// strerror_r comes in two shapes; glibc's GNU form may return a static text
// instead of filling the buffer.
[[maybe_unused]] const char* ErrorTextOf(int AResult, const char* ABuffer) { return AResult == 0 ? ABuffer : ""; }
[[maybe_unused]] const char* ErrorTextOf(const char* AResult, const char*) { return AResult ? AResult : ""; }
}  // namespace

std::string SysErrorText(int ACode) {
  char Buffer[256] = {};
  const char* Text = ErrorTextOf(strerror_r(ACode, Buffer, sizeof(Buffer)), Buffer);
  return Trim(std::string_view(Text, strnlen(Text, sizeof(Buffer))));
}

namespace {
// The account the thread runs for, when it impersonates one.
thread_local std::optional<std::string> GThreadUserName;
}  // namespace

void ImpersonateThreadUser(std::string AUserName) { GThreadUserName = std::move(AUserName); }

void RevertThreadUser() noexcept { GThreadUserName.reset(); }

std::string GetCurrentUserName() {
  if (GThreadUserName) return *GThreadUserName;
  long Hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> Buffer(size_t(Hint > 0 ? Hint : 1024));
  struct passwd Entry {};
  struct passwd* Found = nullptr;
  for (;;) {
    const int Rc = getpwuid_r(geteuid(), &Entry, Buffer.data(), Buffer.size(), &Found);
    if (Rc == ERANGE && Buffer.size() < 1024 * 1024) {
      Buffer.resize(Buffer.size() * 2);
      continue;
    }
    if (Rc != 0 || Found == nullptr || Found->pw_name == nullptr) return {};
    return Found->pw_name;
  }
}

}  // namespace qx
