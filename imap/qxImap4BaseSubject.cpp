#include "imap/qxImap4BaseSubject.h"

#include "common/qxTextUtils.h"
#include "imap/qxImap4SearchText.h"
#include "mail/qxMailHeader.h"

namespace qx {
namespace {

bool IsBlank(char C) noexcept { return C == ' ' || C == '\t' || C == '\r' || C == '\n'; }

// Step 1: every run of blanks and folds becomes one space.
std::string CollapseBlanks(std::string_view AText) {
  std::string Result;
  Result.reserve(AText.size());
  bool InBlank = false;
  for (const char C : AText) {
    if (IsBlank(C)) {
      InBlank = true;
      continue;
    }
    if (InBlank) Result += ' ';
    InBlank = false;
    Result += C;
  }
  if (InBlank) Result += ' ';
  return Result;
}

bool StartsWithText(std::string_view AText, size_t APos, std::string_view AWord) noexcept {
  return AText.size() - APos >= AWord.size() && SameText(AText.substr(APos, AWord.size()), AWord);
}

size_t SkipSpaces(std::string_view AText, size_t APos) noexcept {
  while (APos < AText.size() && AText[APos] == ' ') ++APos;
  return APos;
}

// subj-blob = "[" *BLOBCHAR "]" *WSP: where it ends, or npos.
size_t BlobEnd(std::string_view AText, size_t APos) noexcept {
  if (APos >= AText.size() || AText[APos] != '[') return std::string_view::npos;
  for (size_t I = APos + 1; I < AText.size(); ++I) {
    if (AText[I] == '[') return std::string_view::npos;
    if (AText[I] == ']') return SkipSpaces(AText, I + 1);
  }
  return std::string_view::npos;
}

// subj-refwd = ("re" / ("fw" ["d"])) *WSP [subj-blob] ":": where it ends, or npos.
size_t RefwdEnd(std::string_view AText, size_t APos) noexcept {
  size_t I;
  if (StartsWithText(AText, APos, "re")) {
    I = APos + 2;
  } else if (StartsWithText(AText, APos, "fw")) {
    I = APos + 2;
    if (I < AText.size() && (AText[I] == 'd' || AText[I] == 'D')) ++I;
  } else {
    return std::string_view::npos;
  }
  I = SkipSpaces(AText, I);
  if (const size_t Blob = BlobEnd(AText, I); Blob != std::string_view::npos) I = Blob;
  return I < AText.size() && AText[I] == ':' ? I + 1 : std::string_view::npos;
}

// subj-leader = (*subj-blob subj-refwd) / WSP: where it ends, or npos.
size_t LeaderEnd(std::string_view AText, bool& ARefwd) noexcept {
  if (!AText.empty() && AText[0] == ' ') {
    ARefwd = false;
    return 1;
  }
  size_t I = 0;
  for (;;) {
    if (const size_t Refwd = RefwdEnd(AText, I); Refwd != std::string_view::npos) {
      ARefwd = true;
      return Refwd;
    }
    const size_t Blob = BlobEnd(AText, I);
    if (Blob == std::string_view::npos) return std::string_view::npos;
    I = Blob;
  }
}

}  // namespace

TqxImap4BaseSubject Imap4BaseSubject(std::string_view ADecodedSubject) {
  TqxImap4BaseSubject Result;
  std::string Text = CollapseBlanks(ADecodedSubject);
  for (;;) {
    // Step 2: subj-trailer = "(fwd)" / WSP, from the end.
    for (;;) {
      if (!Text.empty() && Text.back() == ' ') {
        Text.pop_back();
      } else if (Text.size() >= 5 && SameText(std::string_view(Text).substr(Text.size() - 5), "(fwd)")) {
        Text.resize(Text.size() - 5);
        Result.ReplyOrForward = true;
      } else {
        break;
      }
    }
    // Steps 3 to 5.
    for (bool Changed = true; Changed;) {
      Changed = false;
      bool Refwd = false;
      for (size_t End; (End = LeaderEnd(Text, Refwd)) != std::string_view::npos;) {
        Text.erase(0, End);
        Result.ReplyOrForward = Result.ReplyOrForward || Refwd;
        Changed = true;
      }
      const size_t Blob = BlobEnd(Text, 0);
      if (Blob != std::string_view::npos && Blob < Text.size()) {
        Text.erase(0, Blob);
        Changed = true;
      }
    }
    // Step 6: "[fwd: subject]".
    if (Text.size() >= 6 && StartsWithText(Text, 0, "[fwd:") && Text.back() == ']') {
      Text = Text.substr(5, Text.size() - 6);
      Result.ReplyOrForward = true;
      continue;
    }
    break;
  }
  Result.Text = std::move(Text);
  return Result;
}

std::string DecodeImap4Subject(std::string_view ARawValue) {
  return SearchTextToUtf8(TqxMailHeaderFieldList::DecodeEncodedWords(ARawValue, "utf-8"),
                          EncodedWordsCharset(ARawValue));
}

std::string Imap4SubjectKey(std::string_view ABaseSubject) { return UpperCase(ABaseSubject); }

}  // namespace qx
