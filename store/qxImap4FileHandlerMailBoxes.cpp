// The mailbox events: listing, info, create, delete, rename, versions.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/qxUtils.h"
#include "store/qxImap4FileHandler.h"
#include "store/qxImap4FileSystem.h"
#include "store/qxImap4MailBoxFiles.h"

namespace qx {

namespace {

// Drops one trailing slash, so "/m/u/a/" becomes "/m/u/a", and leaves a lone "/" as it is.
std::string WithoutTrailingSlash(const std::string& APath) {
  return APath.size() > 1 && APath.back() == '/' ? APath.substr(0, APath.size() - 1) : APath;
}

}  // namespace

// Holds the tree lock shared, so listings can run side by side while create, delete and rename
// wait. A name that does not resolve to a directory adds nothing to the list; an empty name lists
// INBOX, the user's folders and then the shared ones.
void TqxImap4FileHandler::HandleGetMailBoxes(TqxImap4Server& Sender, TqxImap4CommandConnection& AConnection,
                                             const std::string& ASelectedMailBox, TqxImap4MailBoxList& AMailBoxes) {
  std::shared_lock Tree(FTreeLock);
  const char Separator = Sender.MailBoxSeparator();
  const std::string& User = AConnection.UserName();
  if (!ASelectedMailBox.empty()) {
    const auto Dir = GetMailBoxPath(User, ASelectedMailBox, Separator);
    if (!Dir || !EntryIs(*Dir, TqxEntryKind::ekLinkedDirectory)) return;
    TqxImap4MailBoxItem& Item = AMailBoxes.Add();
    Item.Name = ASelectedMailBox;
    LoadMailBoxInfo(Item, *Dir, false, LogName(User, ASelectedMailBox));
    // HIGHESTMODSEQ lives with the message records, which the mailbox info
    // alone does not hold: one mailbox asked for by name is loaded for it.
    if (Item.HighestModSeq == 0)
      Item.HighestModSeq = OpenLoadedMailBox(*Dir, LogName(User, ASelectedMailBox)).Files().Info().HighestModSeq;
    return;
  }
  const auto UserDir = GetUserDir(User);
  if (!UserDir) return;
  // Only the user's own part depends on this directory being there; shared folders are listed
  // regardless.
  if (EntryIs(*UserDir, TqxEntryKind::ekLinkedDirectory)) {
    TqxImap4MailBoxItem& Inbox = AMailBoxes.Add();
    Inbox.Name = "INBOX";
    LoadMailBoxInfo(Inbox, *UserDir, true, LogName(User, Inbox.Name));
    CollectMailBoxes(AMailBoxes, *UserDir, {}, Separator, User);
  }
  if (HasSharedFolders()) CollectMailBoxes(AMailBoxes, AddTrailingBackslash(SharedFolders()), {}, Separator, User);
}

// Walks the tree depth first, so a mailbox comes before the ones below it. The prefix carries the
// full name so far: with '/' as separator, prefix "Work/" and entry "Old" give "Work/Old", and the
// next level down gets "Work/Old/". The recursion ends at a directory without subdirectories.
void TqxImap4FileHandler::CollectMailBoxes(TqxImap4MailBoxList& AList, const std::string& ADir,
                                           const std::string& APrefix, char ASeparator,
                                           const std::string& AUserName) {
  for (const TqxDirEntry& Entry : ReadDirectory(ADir)) {
    if (!Entry.IsDirectory) continue;
    TqxImap4MailBoxItem& Item = AList.Add();
    Item.Name = APrefix + Entry.Name;
    // A copy, so that the log text and the prefix for the next level do not depend on the list
    // item after it has been handed out to be filled.
    const std::string Name = Item.Name;
    const std::string Dir = ADir + Entry.Name + '/';
    // One mailbox the store cannot read or write must not hide the others.
    try {
      LoadMailBoxInfo(Item, Dir, false, LogName(AUserName, Name));
    } catch (const std::exception& E) {
      // The item was added before the load, so the mailbox stays in the list under its name, and
      // the folders below it are still visited.
      Log("Mailbox info of " + LogName(AUserName, Name) + " cannot be read or written: " + WithoutStorePaths(E.what()));
    }
    CollectMailBoxes(AList, Dir, Name + ASeparator, ASeparator, AUserName);
  }
}

// Merges a session's view of the mailbox into the stored info and then copies the result back into
// the session's item. Subscription and special use are taken from the session, while the counters
// can only rise.
void TqxImap4FileHandler::HandleUpdateMailBox(TqxImap4Server& Sender, TqxImap4CommandConnection& AConnection,
                                              TqxImap4MailBoxItem& AMailBox, bool&) {
  std::shared_lock Tree(FTreeLock);
  const auto Dir = GetMailBoxPath(AConnection.UserName(), AMailBox.Name, Sender.MailBoxSeparator());
  // A mailbox without an info file is left alone; no file is created for it here.
  if (!Dir || !FindEntry(*Dir, MailBoxInfoFile(), TqxEntryKind::ekFile)) return;
  const std::string Name = LogName(AConnection.UserName(), AMailBox.Name);
  // Held until the method returns, so reading, merging and committing happen under one lock on
  // this mailbox. The tree lock is only shared and would not keep a second update out.
  TqxOpenMailBox MailBox = LockMailBox(*Dir);
  // The index in memory when there is one, so that it stays current.
  std::optional<TqxImap4MailBoxFiles> Own;
  // The index in memory is used only if it is loaded and still current. Otherwise the info is read
  // afresh into Own, so that the merge does not start from stale counters.
  if (!MailBox.Loaded() || !MailBox.Files().IsCurrent()) {
    Own.emplace(*Dir, MailBoxInfoFile(), MessagesInfoFile(), Name, [this](const std::string& AText) { Log(AText); });
    Own->LoadInfo(false);
  }
  TqxImap4MailBoxFiles& Files = Own ? *Own : MailBox.Files();
  TqxImap4MailBoxItem& Info = Files.Info();
  // A session's item may be older than the file: what other sessions
  // appended since must not be handed out again.
  const uint32_t UIDNext = std::min<uint32_t>(AMailBox.UIDNext, uint32_t(std::numeric_limits<int32_t>::max()));
  // Has to be taken before the merge, which makes the two values equal.
  const bool SubscriptionChanged = Info.Subscribed != AMailBox.Subscribed;
  // The info is marked as changed only when there is a difference to store. A lower counter in the
  // session's item is no difference.
  if (Info.Subscribed != AMailBox.Subscribed || Info.SpecialUse != AMailBox.SpecialUse ||
      UIDNext > Info.UIDNext || AMailBox.LastMessageNumber > Info.LastMessageNumber) {
    Info.Subscribed = AMailBox.Subscribed;
    Info.SpecialUse = AMailBox.SpecialUse;
    // With 120 stored, a session that still holds 100 leaves 120, and one that holds 130 raises it
    // to 130.
    Info.UIDNext = std::max(Info.UIDNext, UIDNext);
    Info.LastMessageNumber = std::max(Info.LastMessageNumber, AMailBox.LastMessageNumber);
    Files.InfoChanged();
  }
  Commit(Files);
  // Brings the session's item up to the stored state, including what other sessions added, so its
  // next update starts from current numbers.
  AMailBox.UIDNext = Info.UIDNext;
  AMailBox.UIDValidity = Info.UIDValidity;
  AMailBox.LastMessageNumber = Info.LastMessageNumber;
  AMailBox.HighestModSeq = Info.HighestModSeq;
  // Sent only after the commit, and only for a changed subscription; changes to the counters or
  // the special use notify no one from here.
  if (SubscriptionChanged)
    NotifyServersOfMailBox(&AConnection, AConnection.UserName(),
                           AMailBox.Subscribed ? TqxImap4MailBoxChange::mcSubscribed
                                               : TqxImap4MailBoxChange::mcUnsubscribed,
                           AMailBox.Name);
}

void TqxImap4FileHandler::HandleCreateMailBox(TqxImap4Server& Sender, TqxImap4CommandConnection& AConnection,
                                              const std::string& AMailBox, bool& Success) {
  // FTreeLock is taken before FLock, here and wherever this code holds both. Taking them the other
  // way round could deadlock.
  std::unique_lock Tree(FTreeLock);
  std::lock_guard Guard(FLock);
  Success = false;
  const char Separator = Sender.MailBoxSeparator();
  const auto Levels = SplitMailBoxName(AMailBox, Separator);
  // INBOX, and the empty name that maps to the same directory.
  if (!Levels || Levels->empty()) return;
  const auto Dir = GetMailBoxPath(AConnection.UserName(), AMailBox, Separator);
  if (!Dir || EntryExists(*Dir) || IsSharedPath(*Dir)) return;
  // The host makes the user directories; a login that has none gets none
  // from CREATE either.
  const auto UserDir = GetUserDir(AConnection.UserName());
  if (!UserDir || !EntryIs(*UserDir, TqxEntryKind::ekLinkedDirectory)) return;
  // The levels above it that do not exist yet are made too, and become
  // mailboxes of their own: NOTIFY sessions hear of each.
  std::vector<std::string> Made;
  std::string Above;
  // Stops before the last level, which is the mailbox itself. For "a/b/c" with only "a" on disk it
  // tests "a" and "a/b", and Made ends up as "a/b", "a/b/c". This must run before the directories
  // are created, since afterwards none of them would look new.
  for (size_t I = 0; I + 1 < Levels->size(); ++I) {
    Above += (I == 0 ? "" : std::string(1, Separator)) + (*Levels)[I];
    const auto AboveDir = GetMailBoxPath(AConnection.UserName(), Above, Separator);
    if (AboveDir && !EntryExists(*AboveDir)) Made.push_back(Above);
  }
  Made.push_back(AMailBox);
  // Done before the outcome is known, so it also happens when the create fails. The exclusive tree
  // lock keeps HandleGetMailBoxVersion out until both steps are over.
  TouchMailBoxTree(*Dir);
  Success = CreateDirectoryPath(*Dir);
  if (Success)
    for (const std::string& Name : Made)
      NotifyServersOfMailBox(&AConnection, AConnection.UserName(), TqxImap4MailBoxChange::mcCreated, Name);
}

// Creates a mailbox and stores its special use in one step under the exclusive tree lock. It
// returns false without changing anything if the name is INBOX, cannot be resolved, is already
// taken or lies in the shared folders, so an existing mailbox keeps the use it has.
bool TqxImap4FileHandler::CreateSpecialMailBox(const std::string& AUserName, const std::string& AName,
                                               const std::string& ASpecialUse, char ASeparator) {
  std::unique_lock Tree(FTreeLock);
  const auto Levels = SplitMailBoxName(AName, ASeparator);
  if (!Levels || Levels->empty()) return false;
  const auto Dir = GetMailBoxPath(AUserName, AName, ASeparator);
  if (!Dir || EntryExists(*Dir) || IsSharedPath(*Dir)) return false;
  TouchMailBoxTree(*Dir);
  if (!CreateDirectoryPath(*Dir)) return false;
  TqxImap4MailBoxFiles Files = OpenMailBox(*Dir, LogName(AUserName, AName));
  Files.LoadInfo(true);
  Files.Info().SpecialUse = ASpecialUse;
  // The info must be marked after the assignment and before Commit, the same order as in
  // HandleUpdateMailBox.
  Files.InfoChanged();
  Commit(Files);
  // No connection asked for this mailbox, so null is passed where the other handlers name the one
  // that made the change.
  NotifyServersOfMailBox(nullptr, AUserName, TqxImap4MailBoxChange::mcCreated, AName);
  return true;
}

void TqxImap4FileHandler::HandleDeleteMailBox(TqxImap4Server& Sender, TqxImap4CommandConnection& AConnection,
                                              const std::string& AMailBox, bool& Success) {
  std::unique_lock Tree(FTreeLock);
  std::lock_guard Guard(FLock);
  Success = false;
  const char Separator = Sender.MailBoxSeparator();
  const auto Levels = SplitMailBoxName(AMailBox, Separator);
  if (!Levels || Levels->empty()) return;
  const auto Dir = GetMailBoxPath(AConnection.UserName(), AMailBox, Separator);
  // Refuses a mailbox that still has folders below it, and anything in the shared folders.
  if (!Dir || !EntryIs(*Dir, TqxEntryKind::ekDirectory) || IsSharedPath(*Dir) || HasSubfolders(*Dir)) return;
  TouchMailBoxTree(*Dir);
  // Comes before the first unlink, while the directory and its info files are still in place.
  ForgetMailBoxTree(*Dir);
  for (const TqxDirEntry& Entry : ReadDirectory(*Dir)) ::unlink((*Dir + Entry.Name).c_str());
  // rmdir succeeds only on an empty directory, so this one result also covers an entry that the
  // loop could not remove.
  Success = ::rmdir(WithoutTrailingSlash(*Dir).c_str()) == 0;
  if (Success)
    NotifyServersOfMailBox(&AConnection, AConnection.UserName(), TqxImap4MailBoxChange::mcDeleted, AMailBox);
}

void TqxImap4FileHandler::HandleRenameMailBox(TqxImap4Server& Sender, TqxImap4CommandConnection& AConnection,
                                              const std::string& ACurrentName, const std::string& ANewName,
                                              bool& Success) {
  std::unique_lock Tree(FTreeLock);
  std::lock_guard Guard(FLock);
  Success = false;
  const char Separator = Sender.MailBoxSeparator();
  const auto CurrentLevels = SplitMailBoxName(ACurrentName, Separator);
  const auto NewLevels = SplitMailBoxName(ANewName, Separator);
  // An empty list of levels means INBOX, which is the user directory itself and can be neither
  // source nor target.
  if (!CurrentLevels || CurrentLevels->empty() || !NewLevels || NewLevels->empty()) return;
  const std::string& User = AConnection.UserName();
  const auto Current = GetMailBoxPath(User, ACurrentName, Separator);
  const auto New = GetMailBoxPath(User, ANewName, Separator);
  if (!Current || !New) return;
  if (!EntryIs(*Current, TqxEntryKind::ekDirectory) || IsSharedPath(*Current)) return;
  // Also guards the plain rename below, which on its own would replace an empty directory.
  if (EntryExists(*New) || IsSharedPath(*New)) return;
  // Sessions on either name, or on a mailbox below it, must look again.
  TouchMailBoxTree(*Current);
  TouchMailBoxTree(*New);
  ForgetMailBoxTree(*Current);
  ForgetMailBoxTree(*New);
  const std::string From = WithoutTrailingSlash(*Current);
  const std::string To = WithoutTrailingSlash(*New);
  // A plain rename would replace an empty directory made in the meantime.
  if (::renameat2(AT_FDCWD, From.c_str(), AT_FDCWD, To.c_str(), RENAME_NOREPLACE) == 0)
    Success = true;
  else if (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP)
    Success = ::rename(From.c_str(), To.c_str()) == 0;
  // The new name is passed first and the old one last. Only the renamed mailbox is announced, not
  // the folders that moved along with it.
  if (Success)
    NotifyServersOfMailBox(&AConnection, User, TqxImap4MailBoxChange::mcRenamed, ANewName, ACurrentName);
}

void TqxImap4FileHandler::HandleGetMailBoxVersion(TqxImap4Server& Sender, TqxImap4CommandConnection& AConnection,
                                                  const std::string& AMailBox, uint64_t& Version) {
  // The tree lock keeps CREATE, DELETE and RENAME out while the path is
  // resolved; the store-wide lock is held only for the counter, so that
  // sessions do not queue behind each other's file look-ups.
  std::shared_lock Tree(FTreeLock);
  const auto Dir = GetMailBoxPath(AConnection.UserName(), AMailBox, Sender.MailBoxSeparator());
  // Version keeps the caller's value when the name does not resolve to a path.
  if (!Dir) return;
  std::lock_guard Guard(FLock);
  Version = VersionOf(*Dir);
}

}  // namespace qx
