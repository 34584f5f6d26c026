#include "store/qxImap4FileHandler.h"

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <tuple>

#include "common/qxUtils.h"
#include "store/qxImap4FileSystem.h"
#include "store/qxImap4MailBoxFiles.h"
#include "store/qxImap4StorageErrors.h"

namespace qx {

namespace {

// The mailbox an event names, for the guard's checks and log line.
const std::string& MailBoxNameOf(const std::string& AName) noexcept { return AName; }
const std::string& MailBoxNameOf(const TqxImap4MailBoxItem& AMailBox) noexcept { return AMailBox.Name; }

}  // namespace

TqxImap4FileHandler::TqxImap4FileHandler() = default;

TqxImap4FileHandler::~TqxImap4FileHandler() {
  std::vector<TqxImap4Server*> More;
  {
    std::lock_guard Guard(FMoreServersLock);
    More.swap(FMoreServers);
  }
  for (TqxImap4Server* S : More) {
    S->RemoveFreeNotification(this);
    UnbindEvents(*S);
  }
  // A virtual call from here reaches this class's DetachServer only, which
  // clears the same events whatever a descendant added.
  if (FServer.load() != nullptr) TqxImap4FileHandler::DetachServer();
}

void TqxImap4FileHandler::SetServer(TqxImap4Server* AValue) {
  if (AValue == FServer.load()) return;
  if (FServer.load() != nullptr) DetachServer();
  FServer.store(AValue);
  if (AValue != nullptr) AttachServer();
}

void TqxImap4FileHandler::AddServer(TqxImap4Server& AServer) {
  if (&AServer == FServer.load()) return;
  {
    std::lock_guard Guard(FMoreServersLock);
    if (std::find(FMoreServers.begin(), FMoreServers.end(), &AServer) != FMoreServers.end()) return;
    FMoreServers.push_back(&AServer);
  }
  AServer.AddFreeNotification(this, [this, Server = &AServer](TqxComponent&) { RemoveServer(*Server); });
  BindEvents(AServer);
}

void TqxImap4FileHandler::RemoveServer(TqxImap4Server& AServer) {
  {
    std::lock_guard Guard(FMoreServersLock);
    const auto Found = std::find(FMoreServers.begin(), FMoreServers.end(), &AServer);
    if (Found == FMoreServers.end()) return;
    FMoreServers.erase(Found);
  }
  AServer.RemoveFreeNotification(this);
  UnbindEvents(AServer);
}

void TqxImap4FileHandler::DetachServer() {
  TqxImap4Server* S = FServer.load();
  if (S == nullptr) return;
  S->RemoveFreeNotification(this);
  UnbindEvents(*S);
}

void TqxImap4FileHandler::AttachServer() {
  TqxImap4Server* S = FServer.load();
  if (S == nullptr) return;
  // The server going away detaches us, so that we never call into it again.
  S->AddFreeNotification(this, [this](TqxComponent&) { SetServer(nullptr); });
  BindEvents(*S);
}

template <auto AHandler, size_t AMailBoxArg, TqxImap4StorageFailure AMissing>
auto TqxImap4FileHandler::Guarded() {
  return [this](TqxImap4Server& Sender, TqxImap4CommandConnection& AConnection, auto&&... AArgs) {
    try {
      (this->*AHandler)(Sender, AConnection, AArgs...);
    } catch (const std::exception& E) {
      RaiseStorageError(E, Sender, AConnection, MailBoxNameOf(std::get<AMailBoxArg>(std::tie(AArgs...))), AMissing);
    }
  };
}

void TqxImap4FileHandler::RaiseStorageError(const std::exception& E, TqxImap4Server& Sender,
                                            TqxImap4CommandConnection& AConnection, const std::string& AMailBox,
                                            TqxImap4StorageFailure AMissing) {
  if (const auto* Storage = dynamic_cast<const EqxImap4StorageError*>(&E)) throw *Storage;
  bool Gone = false;
  {
    std::lock_guard Guard(FLock);
    const auto Dir = GetMailBoxPath(AConnection.UserName(), AMailBox, Sender.MailBoxSeparator());
    Gone = Dir && !EntryIs(*Dir, TqxEntryKind::ekLinkedDirectory);
  }
  Log("Storage error in " + LogName(AConnection.UserName(), AMailBox) + ": " + WithoutStorePaths(E.what()));
  throw ToStorageError(E, Gone, AMissing);
}

void TqxImap4FileHandler::BindEvents(TqxImap4Server& S) {
  using H = TqxImap4FileHandler;
  constexpr auto TryCreate = TqxImap4StorageFailure::sfTryCreate;
  S.OnGetMailBoxes = Guarded<&H::HandleGetMailBoxes, 0>();
  S.OnUpdateMailBox = Guarded<&H::HandleUpdateMailBox, 0>();
  S.OnCreateMailBox = Guarded<&H::HandleCreateMailBox, 0>();
  S.OnDeleteMailBox = Guarded<&H::HandleDeleteMailBox, 0>();
  S.OnRenameMailBox = Guarded<&H::HandleRenameMailBox, 0>();
  S.OnGetMessages = Guarded<&H::HandleGetMessages, 1>();
  S.OnUpdateMessages = Guarded<&H::HandleUpdateMessages, 1>();
  S.OnDeleteMessage = Guarded<&H::HandleDeleteMessage, 1>();
  S.OnGetMessageSource = Guarded<&H::HandleGetMessageSource, 2>();
  S.OnGetMessageHeader = Guarded<&H::HandleGetMessageHeader, 2>();
  S.OnAppendMessage = Guarded<&H::HandleAppendMessage, 3, TryCreate>();
  S.OnAppendMessageEx = Guarded<&H::HandleAppendMessageEx, 2, TryCreate>();
  S.OnGetMailBoxVersion = Guarded<&H::HandleGetMailBoxVersion, 0>();
  S.OnClaimRecent = Guarded<&H::HandleClaimRecent, 1>();
}

void TqxImap4FileHandler::UnbindEvents(TqxImap4Server& S) {
  S.OnGetMailBoxes = nullptr;
  S.OnUpdateMailBox = nullptr;
  S.OnCreateMailBox = nullptr;
  S.OnDeleteMailBox = nullptr;
  S.OnRenameMailBox = nullptr;
  S.OnGetMessages = nullptr;
  S.OnUpdateMessages = nullptr;
  S.OnDeleteMessage = nullptr;
  S.OnGetMessageSource = nullptr;
  S.OnGetMessageHeader = nullptr;
  S.OnAppendMessage = nullptr;
  S.OnAppendMessageEx = nullptr;
  S.OnGetMailBoxVersion = nullptr;
  S.OnClaimRecent = nullptr;
}

// The getters copy under the lock: a string read while another thread
// assigns it is a data race, however short.
std::string TqxImap4FileHandler::MailBoxDir() const {
  std::lock_guard Guard(FLock);
  return FMailBoxDir;
}

void TqxImap4FileHandler::SetMailBoxDir(std::string AValue) {
  std::lock_guard Guard(FLock);
  FMailBoxDir = std::move(AValue);
}

std::string TqxImap4FileHandler::MailBoxInfoFile() const {
  std::lock_guard Guard(FLock);
  return FMailBoxInfoFile;
}

void TqxImap4FileHandler::SetMailBoxInfoFile(std::string AValue) {
  std::lock_guard Guard(FLock);
  FMailBoxInfoFile = std::move(AValue);
}

std::string TqxImap4FileHandler::MessagesInfoFile() const {
  std::lock_guard Guard(FLock);
  return FMessagesInfoFile;
}

void TqxImap4FileHandler::SetMessagesInfoFile(std::string AValue) {
  std::lock_guard Guard(FLock);
  FMessagesInfoFile = std::move(AValue);
}

std::string TqxImap4FileHandler::SharedFolders() const {
  std::lock_guard Guard(FLock);
  return FSharedFolders;
}

void TqxImap4FileHandler::SetSharedFolders(std::string AValue) {
  std::lock_guard Guard(FLock);
  FSharedFolders = std::move(AValue);
}

std::string TqxImap4FileHandler::LogName(const std::string& AUserName, const std::string& AMailBox) {
  const auto Levels = SplitMailBoxName(AMailBox, '\0');
  return AUserName + '/' + (Levels && Levels->empty() ? std::string("INBOX") : AMailBox);
}

void TqxImap4FileHandler::Log(const std::string& AText) {
  if (OnLog) OnLog(*this, AText);
}

std::string TqxImap4FileHandler::WithoutStorePaths(std::string_view AText) const {
  std::lock_guard Guard(FLock);
  return WithoutPaths(AText, {AddTrailingBackslash(FMailBoxDir), AddTrailingBackslash(FSharedFolders)});
}

TqxImap4MailBoxFiles TqxImap4FileHandler::OpenMailBox(const std::string& ADir, const std::string& ALogName) {
  return TqxImap4MailBoxFiles(ADir, MailBoxInfoFile(), MessagesInfoFile(), ALogName,
                              [this](const std::string& AText) { Log(AText); });
}

void TqxImap4FileHandler::Commit(TqxImap4MailBoxFiles& AFiles) {
  std::lock_guard Guard(FLock);
  if (!AFiles.Changed()) return;
  TouchMailBox(AFiles.Dir());
  AFiles.Save();
}

void TqxImap4FileHandler::TouchMailBox(const std::string& ADir) {
  std::lock_guard Guard(FLock);
  ++FVersions.try_emplace(ADir, 1).first->second;
  NotifyServers();
}

namespace {

// Nanoseconds; 0 when the directory cannot be looked at, which no cached
// listing carries.
int64_t DirectoryTime(const std::string& ADir) {
  struct stat Info {};
  if (::stat(ADir.c_str(), &Info) != 0) return 0;
  return int64_t(Info.st_mtim.tv_sec) * 1000000000 + Info.st_mtim.tv_nsec;
}

// Enough for the mailboxes in use at once; past it the cache starts over.
constexpr size_t cMaxCachedListings = 256;

}  // namespace

const TqxImap4FileHandler::TqxListing* TqxImap4FileHandler::CachedListing(const std::string& ADir) {
  std::lock_guard Guard(FLock);
  const auto Found = FListings.find(ADir);
  if (Found == FListings.end()) return nullptr;
  const auto Version = FVersions.find(ADir);
  const int64_t Time = DirectoryTime(ADir);
  if (Version == FVersions.end() || Version->second != Found->second.Version || Time == 0 ||
      Time != Found->second.DirTime)
    return nullptr;
  return &Found->second;
}

void TqxImap4FileHandler::CacheListing(const std::string& ADir, std::vector<TqxImap4MessageItem> AItems) {
  std::lock_guard Guard(FLock);
  if (FListings.size() >= cMaxCachedListings) FListings.clear();
  TqxListing& Listing = FListings[ADir];
  Listing.Version = FVersions.try_emplace(ADir, 1).first->second;
  Listing.DirTime = DirectoryTime(ADir);
  Listing.Items = std::move(AItems);
}

void TqxImap4FileHandler::NotifyServers() {
  // Sessions waiting in IDLE on any of our servers look for their news;
  // the servers only queue that, so the lock we hold is not waited on here.
  if (TqxImap4Server* S = FServer.load()) S->NotifyMailBoxChanged();
  std::lock_guard Guard(FMoreServersLock);
  for (TqxImap4Server* S : FMoreServers) S->NotifyMailBoxChanged();
}

void TqxImap4FileHandler::TouchMailBoxTree(const std::string& ADir) {
  std::lock_guard Guard(FLock);
  TouchMailBox(ADir);
  for (auto& [Dir, Version] : FVersions)
    if (Dir.size() > ADir.size() && Dir.starts_with(ADir)) ++Version;
}

void TqxImap4FileHandler::LoadMailBoxInfo(TqxImap4MailBoxItem& AItem, const std::string& ADir,
                                          bool ADefaultSubscribed, const std::string& ALogName) {
  std::lock_guard Guard(FLock);
  TqxImap4MailBoxFiles Files = OpenMailBox(ADir, ALogName);
  Files.LoadInfo(ADefaultSubscribed);
  Commit(Files);
  const TqxImap4MailBoxItem& Info = Files.Info();
  AItem.Subscribed = Info.Subscribed;
  AItem.SpecialUse = Info.SpecialUse;
  AItem.UIDNext = Info.UIDNext;
  AItem.UIDValidity = Info.UIDValidity;
  AItem.LastMessageNumber = Info.LastMessageNumber;
}

}  // namespace qx
