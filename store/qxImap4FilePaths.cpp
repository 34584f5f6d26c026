#include "common/qxTextUtils.h"
#include "common/qxUtils.h"
#include "store/qxImap4FileHandler.h"
#include "store/qxImap4FileSystem.h"

namespace qx {

namespace {

bool IsUnsafeLevel(std::string_view ALevel) {
  return ALevel.empty() || ALevel == "." || ALevel == ".." || ALevel.find(':') != std::string_view::npos ||
         ALevel.find('\0') != std::string_view::npos;
}

// Whatever the levels hold, the result must stay inside ABase; checked once
// more on the finished path so that no later change to the resolution can
// let a name out.
bool StaysBelow(const std::string& APath, const std::string& ABase) {
  if (APath.size() < ABase.size() || APath.compare(0, ABase.size(), ABase) != 0) return false;
  if (APath.find('\0') != std::string::npos) return false;
  size_t Start = ABase.size();
  while (Start < APath.size()) {
    size_t End = APath.find('/', Start);
    if (End == std::string::npos) End = APath.size();
    const std::string_view Level(APath.data() + Start, End - Start);
    if (Level.empty() || Level == "." || Level == "..") return false;
    Start = End + 1;
  }
  return true;
}

// ABase + the levels, each existing one under the spelling found on disk
// and each with a trailing "/". AExists tells whether all of them exist.
// nullopt when the first missing level is taken by something other than a
// directory (a file, a link): creating below it would fail or leave the tree.
std::optional<std::string> ResolveLevels(const std::string& ABase, const std::vector<std::string>& ALevels,
                                         bool& AExists) {
  std::string Path = ABase;
  AExists = true;
  for (const std::string& Level : ALevels) {
    if (AExists) {
      if (const auto Found = FindEntry(Path, Level, TqxEntryKind::ekDirectory)) {
        Path += *Found + '/';
        continue;
      }
      AExists = false;
      if (EntryExists(Path + Level)) return std::nullopt;
    }
    Path += Level + '/';
  }
  if (!StaysBelow(Path, ABase)) return std::nullopt;
  return Path;
}

}  // namespace

std::optional<std::vector<std::string>> TqxImap4FileHandler::SplitMailBoxName(std::string_view AName,
                                                                              char ASeparator) {
  std::vector<std::string> Levels;
  if (AName.empty() || SameText(AName, "INBOX")) return Levels;
  std::string Level;
  for (const char C : AName) {
    if (C == '/' || (C == ASeparator && C != '\0')) {
      Levels.push_back(std::move(Level));
      Level.clear();
    } else {
      Level += C;
    }
  }
  Levels.push_back(std::move(Level));
  // An empty level ("/a", "a//b", "a/") would fold into its neighbour on
  // the file system, and a name made only of separators would name INBOX.
  for (const std::string& L : Levels)
    if (IsUnsafeLevel(L)) return std::nullopt;
  return Levels;
}

std::optional<std::string> TqxImap4FileHandler::MailBoxNameToPath(std::string_view AName, char ASeparator) {
  const auto Levels = SplitMailBoxName(AName, ASeparator);
  if (!Levels) return std::nullopt;
  std::string Path;
  for (const std::string& Level : *Levels) {
    if (!Path.empty()) Path += '/';
    Path += Level;
  }
  return Path;
}

std::optional<std::string> TqxImap4FileHandler::GetUserDir(const std::string& AUserName, bool* AIsDirectory) const {
  if (AIsDirectory != nullptr) *AIsDirectory = false;
  // Login names come from clients and from whatever account source the
  // host trusts; none of them may name the root or a place beside it.
  if (AUserName.empty() || AUserName == "." || AUserName == ".." || AUserName.find('/') != std::string::npos ||
      AUserName.find('\0') != std::string::npos)
    return std::nullopt;
  const std::string Key = AUserName + '\n';
  if (auto Cached = FPaths.Find(Key)) {
    if (AIsDirectory != nullptr) *AIsDirectory = true;
    return Cached;
  }
  const std::string Root = AddTrailingBackslash(MailBoxDir());
  const auto Found = FindEntry(Root, AUserName, TqxEntryKind::ekLinkedDirectory);
  std::string Dir = Root + Found.value_or(AUserName) + '/';
  if (Found) FPaths.Store(Key, Dir);
  if (AIsDirectory != nullptr) *AIsDirectory = Found.has_value();
  return Dir;
}

std::optional<std::string> TqxImap4FileHandler::GetMailBoxPath(const std::string& AUserName, const std::string& AName,
                                                               char ASeparator, bool* AIsDirectory) const {
  if (AIsDirectory != nullptr) *AIsDirectory = false;
  const auto Levels = SplitMailBoxName(AName, ASeparator);
  if (!Levels) return std::nullopt;
  // The shared root itself is no mailbox, so INBOX stays the user's even
  // when the user directory is missing.
  if (Levels->empty()) return GetUserDir(AUserName, AIsDirectory);
  const auto UserDir = GetUserDir(AUserName);
  if (!UserDir) return std::nullopt;
  const std::string Key = AUserName + '\n' + ASeparator + AName;
  if (auto Cached = FPaths.Find(Key)) {
    if (AIsDirectory != nullptr) *AIsDirectory = true;
    return Cached;
  }
  // Every level found is a real directory.
  bool Exists = false;
  auto Candidate = ResolveLevels(*UserDir, *Levels, Exists);
  if (Candidate && Exists) {
    FPaths.Store(Key, *Candidate);
    if (AIsDirectory != nullptr) *AIsDirectory = true;
    return Candidate;
  }
  if (HasSharedFolders()) {
    bool SharedExists = false;
    auto Shared = ResolveLevels(AddTrailingBackslash(SharedFolders()), *Levels, SharedExists);
    if (Shared && SharedExists) FPaths.Store(Key, *Shared);
    if (AIsDirectory != nullptr) *AIsDirectory = Shared && SharedExists;
    return Shared;
  }
  return Candidate;
}

bool TqxImap4FileHandler::HasSharedFolders() const {
  const std::string Shared = SharedFolders();
  return !Shared.empty() && EntryIs(Shared, TqxEntryKind::ekLinkedDirectory);
}

bool TqxImap4FileHandler::IsSharedPath(const std::string& APath) const {
  // With the separator, a shared root "/srv/shared" does not claim
  // "/srv/shared-users/...".
  return HasSharedFolders() && StartsText(AddTrailingBackslash(SharedFolders()), APath);
}

std::vector<std::string> TqxImap4FileHandler::ListFiles(const std::string& ADir, std::string_view AMask) {
  std::vector<std::string> Files;
  for (const TqxDirEntry& Entry : ReadDirectory(ADir))
    if (Entry.IsFile && MatchesMask(Entry.Name, AMask)) Files.push_back(ADir + Entry.Name);
  return Files;
}

bool TqxImap4FileHandler::HasSubfolders(const std::string& ADir) {
  for (const TqxDirEntry& Entry : ReadDirectory(ADir))
    if (Entry.IsDirectory) return true;
  return false;
}

bool TqxImap4FileHandler::IsMessagePath(const std::string& AUserName, const std::string& APath) const {
  const auto Inside = [&APath](const std::string& ABase) {
    return APath.size() > ABase.size() && StaysBelow(APath, ABase);
  };
  // Asked for every message read: the user directory as last resolved
  // will do, since the file is opened next and a moved one is not found.
  auto UserDir = FPaths.Peek(AUserName + '\n');
  if (!UserDir) UserDir = GetUserDir(AUserName);
  if (!UserDir) return false;
  return Inside(*UserDir) || (HasSharedFolders() && Inside(AddTrailingBackslash(SharedFolders())));
}

}  // namespace qx
