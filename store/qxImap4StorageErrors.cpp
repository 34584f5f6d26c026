#include "store/qxImap4StorageErrors.h"

#include <cerrno>
#include <system_error>

#include "common/qxError.h"

namespace qx {

int StorageErrorCode(const std::exception& AError) noexcept {
  if (const auto* E = dynamic_cast<const EqxError*>(&AError)) return E->ErrorCode();
  if (const auto* E = dynamic_cast<const std::system_error*>(&AError)) {
    const std::error_category& Category = E->code().category();
    if (Category == std::generic_category() || Category == std::system_category()) return E->code().value();
  }
  return 0;
}

bool IsUnavailableError(int ACode) noexcept {
  return ACode == ENOSPC || ACode == EDQUOT || ACode == EIO || ACode == EROFS;
}

EqxImap4StorageError ToStorageError(const std::exception& AError, bool AMailBoxGone,
                                    TqxImap4StorageFailure AMissing) {
  if (const auto* E = dynamic_cast<const EqxImap4StorageError*>(&AError)) return *E;
  switch (StorageErrorCode(AError)) {
    case ENOSPC:
    case EDQUOT: return {TqxImap4StorageFailure::sfUnavailable, "Not enough disk space"};
    case EIO:
    case EROFS: return {TqxImap4StorageFailure::sfUnavailable, "Mailbox store unavailable"};
    default: break;
  }
  if (AMailBoxGone) return {AMissing, "Mailbox does not exist"};
  return {TqxImap4StorageFailure::sfServerBug, "Internal error in the mailbox store"};
}

namespace {

std::string WithoutRoots(std::string_view AText, const std::vector<std::string>& ARoots) {
  std::string Text(AText);
  for (const std::string& Root : ARoots) {
    if (Root.empty() || Root == "/") continue;
    for (size_t At = Text.find(Root); At != std::string::npos; At = Text.find(Root, At)) Text.erase(At, Root.size());
  }
  return Text;
}

}  // namespace

std::string WithoutPaths(std::string_view AText, const std::vector<std::string>& ARoots) {
  const std::string Text = WithoutRoots(AText, ARoots);
  std::string Result;
  Result.reserve(Text.size());
  size_t I = 0;
  while (I < Text.size()) {
    const bool Quoted = I > 0 && Text[I - 1] == '"';
    const bool Starts = Text[I] == '/' && (I == 0 || Quoted || Text[I - 1] == ' ' || Text[I - 1] == '(');
    if (!Starts) {
      Result += Text[I++];
      continue;
    }
    size_t End = I;
    while (End < Text.size() && Text[End] != (Quoted ? '"' : ' ')) ++End;
    const std::string_view Path(Text.data() + I, End - I);
    Result += Path.substr(Path.find_last_of('/') + 1);
    I = End;
  }
  return Result;
}

}  // namespace qx
