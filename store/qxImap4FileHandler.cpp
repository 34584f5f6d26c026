#include "store/qxImap4FileHandler.h"

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <tuple>

#include "common/qxUtils.h"
#include "store/qxImap4FileSystem.h"
#include "store/qxImap4MailBoxFiles.h"
#include "store/qxImap4StorageErrors.h"

namespace qx {

namespace {

// A client may pause within a message, never this long: its session would
// have timed out.
constexpr int64_t cAbandonedIncomingSeconds = 24 * 60 * 60;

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
  // Silently: OnLog may lean on what the host has torn down by now.
  Flush(false);
}

void TqxImap4FileHandler::Flush() { Flush(true); }

void TqxImap4FileHandler::Flush(bool ALogFailures) {
  std::shared_lock Tree(FTreeLock);
  std::vector<std::string> Dirs;
  {
    std::lock_guard Guard(FLock);
    Dirs = FIndexes.Dirs();
  }
  for (const std::string& Dir : Dirs) {
    try {
      std::shared_ptr<TqxMailBoxState> State;
      {
        std::lock_guard Guard(FLock);
        State = FIndexes.Find(Dir);
      }
      if (!State) continue;
      TqxOpenMailBox MailBox(std::move(State));
      // A mailbox moved or removed behind the store's back keeps its journal.
      if (MailBox.Loaded() && MailBox.Files().IsCurrent()) MailBox.Files().Flush();
    } catch (const std::exception& E) {
      if (ALogFailures) Log("Change journal of a mailbox could not be written whole: " + WithoutStorePaths(E.what()));
    }
  }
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
  S.OnGetMessageFile = Guarded<&H::HandleGetMessageFile, 1>();
  S.OnAppendMessage = Guarded<&H::HandleAppendMessage, 3, TryCreate>();
  S.OnAppendMessageEx = Guarded<&H::HandleAppendMessageEx, 2, TryCreate>();
  S.OnCreateMessageFile = Guarded<&H::HandleCreateMessageFile, 0, TryCreate>();
  S.OnAppendMessageFile = Guarded<&H::HandleAppendMessageFile, 2, TryCreate>();
  S.OnGetMailBoxVersion = Guarded<&H::HandleGetMailBoxVersion, 0>();
  S.OnClaimRecent = Guarded<&H::HandleClaimRecent, 1>();
  S.OnGetMessageChanges = Guarded<&H::HandleGetMessageChanges, 0>();
  S.OnGetExpungedSince = Guarded<&H::HandleGetExpungedSince, 0>();
  S.OnBeginUpdateMessages = [this](TqxImap4Server& Sender, TqxImap4CommandConnection& AConnection,
                                   const std::string& AMailBox) {
    HandleBeginUpdateMessages(Sender, AConnection, AMailBox);
  };
  S.OnEndUpdateMessages = Guarded<&H::HandleEndUpdateMessages, 0>();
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
  S.OnGetMessageFile = nullptr;
  S.OnAppendMessage = nullptr;
  S.OnAppendMessageEx = nullptr;
  S.OnCreateMessageFile = nullptr;
  S.OnAppendMessageFile = nullptr;
  S.OnGetMailBoxVersion = nullptr;
  S.OnClaimRecent = nullptr;
  S.OnGetMessageChanges = nullptr;
  S.OnGetExpungedSince = nullptr;
  S.OnBeginUpdateMessages = nullptr;
  S.OnEndUpdateMessages = nullptr;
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
  FPaths.Clear();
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
  FPaths.Clear();
}

size_t TqxImap4FileHandler::IndexMemoryBudget() const {
  std::lock_guard Guard(FLock);
  return FIndexes.Budget();
}

void TqxImap4FileHandler::SetIndexMemoryBudget(size_t AValue) {
  std::lock_guard Guard(FLock);
  FIndexes.SetBudget(AValue);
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

void TqxImap4FileHandler::Commit(TqxImap4MailBoxFiles& AFiles, bool ASync) {
  if (!AFiles.Changed()) return;
  AFiles.Changes().Stamp(TouchMailBox(AFiles.Dir()));
  AFiles.Save(ASync);
}

namespace {

// Each directory's counter starts in a range of its own, process-wide, so
// that a version one store instance gave never means anything to another
// (a store attached anew, a mailbox made again under an old name): their
// change logs cannot be asked about each other's versions.
uint64_t FirstVersion() {
  static std::atomic<uint64_t> Ranges{0};
  return (Ranges.fetch_add(1) + 1) << 32 | 1;
}

}  // namespace

uint64_t& TqxImap4FileHandler::VersionOf(const std::string& ADir) {
  const auto Found = FVersions.find(ADir);
  if (Found != FVersions.end()) return Found->second;
  return FVersions.emplace(ADir, FirstVersion()).first->second;
}

uint64_t TqxImap4FileHandler::TouchMailBox(const std::string& ADir) {
  std::lock_guard Guard(FLock);
  const uint64_t Version = ++VersionOf(ADir);
  NotifyServers();
  return Version;
}

uint64_t TqxImap4FileHandler::MailBoxVersion(const std::string& ADir) {
  std::lock_guard Guard(FLock);
  return VersionOf(ADir);
}

TqxImap4FileHandler::TqxOpenMailBox::~TqxOpenMailBox() {
  // Still under the mailbox's lock: the guard goes after this body.
  if (FState)
    FState->Bytes.store(FState->Files ? TqxImap4IndexCache::EstimateBytes(*FState->Files) : 0,
                        std::memory_order_relaxed);
}

void TqxImap4FileHandler::TqxOpenMailBox::SetFiles(std::unique_ptr<TqxImap4MailBoxFiles> AFiles) {
  FState->Files = std::move(AFiles);
}

std::unique_ptr<TqxImap4MailBoxFiles> TqxImap4FileHandler::TqxOpenMailBox::TakeFiles() {
  return std::move(FState->Files);
}

void TqxImap4FileHandler::TqxOpenMailBox::Forget() { FState->Files.reset(); }

TqxImap4FileHandler::TqxOpenMailBox TqxImap4FileHandler::LockMailBox(const std::string& ADir) {
  std::shared_ptr<TqxMailBoxState> State;
  {
    std::lock_guard Guard(FLock);
    State = FIndexes.Acquire(ADir);
  }
  return TqxOpenMailBox(std::move(State));
}

TqxImap4FileHandler::TqxOpenMailBox TqxImap4FileHandler::OpenLoadedMailBox(const std::string& ADir,
                                                                          const std::string& ALogName) {
  TqxOpenMailBox MailBox = LockMailBox(ADir);
  if (MailBox.Loaded() && MailBox.Files().IsCurrent()) return MailBox;
  const bool Reloading = MailBox.Loaded();
  const std::unique_ptr<TqxImap4MailBoxFiles> Old = MailBox.TakeFiles();
  // Every write to the directory runs under its lock, so a temporary file
  // seen now was left by a process that died writing it.
  if (const int Removed = RemoveTemporaryFiles(ADir); Removed > 0)
    Log("Removed " + std::to_string(Removed) + " temporary file(s) left by an interrupted write in " + ALogName);
  // Messages being received are written outside the lock: only one nobody
  // has written for a long while was left by a process that died.
  if (const int Removed = RemoveAbandonedIncomingFiles(ADir, cAbandonedIncomingSeconds); Removed > 0)
    Log("Removed " + std::to_string(Removed) + " abandoned incoming message file(s) in " + ALogName);
  auto Files = std::make_unique<TqxImap4MailBoxFiles>(ADir, MailBoxInfoFile(), MessagesInfoFile(), ALogName,
                                                      [this](const std::string& AText) { Log(AText); });
  Files->Load();
  // Messages sessions already saw as not recent stay so.
  if (Old && Old->Info().UIDValidity == Files->Info().UIDValidity)
    for (const TqxImap4MailBoxFiles::TqxMessageFile& File : Old->Files())
      if (File.Record != nullptr && !Old->IsRecent(File.Record->UID)) Files->ClaimRecent(File.Record->UID);
  // Changed behind our back: sessions must look again.
  if (Reloading) TouchMailBox(ADir);
  Commit(*Files);
  // Sessions that saw an earlier state than this one list the mailbox.
  Files->Changes().Restart(MailBoxVersion(ADir));
  MailBox.SetFiles(std::move(Files));
  return MailBox;
}

bool TqxImap4FileHandler::IsInBatch(const TqxImap4CommandConnection& AConnection) {
  std::lock_guard Guard(FLock);
  return FBatches.contains(&AConnection);
}

void TqxImap4FileHandler::SyncMailBox(const std::string& ADir) {
  std::shared_ptr<TqxMailBoxState> State;
  {
    std::lock_guard Guard(FLock);
    State = FIndexes.Find(ADir);
  }
  if (!State) return;
  TqxOpenMailBox MailBox(std::move(State));
  if (MailBox.Loaded()) MailBox.Files().Sync();
}

void TqxImap4FileHandler::ForgetMailBoxTree(const std::string& ADir) {
  std::lock_guard Guard(FLock);
  FIndexes.ForgetBelow(ADir, [this](TqxMailBoxState& AState) {
    // Written whole first: which messages are no longer recent goes with
    // the files to the new name. The tree lock keeps every handler out.
    if (!AState.Files) return;
    try {
      AState.Files->Flush();
    } catch (const std::exception& E) {
      Log("Change journal of a mailbox could not be written whole: " + WithoutStorePaths(E.what()));
    }
    AState.Files.reset();
  });
}

void TqxImap4FileHandler::NotifyServers() {
  // Sessions waiting in IDLE on any of our servers look for their news;
  // the servers only queue that, so the lock we hold is not waited on here.
  if (TqxImap4Server* S = FServer.load()) S->NotifyMailBoxChanged();
  std::lock_guard Guard(FMoreServersLock);
  for (TqxImap4Server* S : FMoreServers) S->NotifyMailBoxChanged();
}

void TqxImap4FileHandler::NotifyServersOfMailBox(const TqxImap4CommandConnection* AOrigin,
                                                 const std::string& AUserName, TqxImap4MailBoxChange AChange,
                                                 const std::string& AMailBox, const std::string& AOldName) {
  if (TqxImap4Server* S = FServer.load()) S->NotifyMailBoxListChanged(AOrigin, AUserName, AChange, AMailBox, AOldName);
  std::lock_guard Guard(FMoreServersLock);
  for (TqxImap4Server* S : FMoreServers) S->NotifyMailBoxListChanged(AOrigin, AUserName, AChange, AMailBox, AOldName);
}

void TqxImap4FileHandler::TouchMailBoxTree(const std::string& ADir) {
  std::lock_guard Guard(FLock);
  // The tree changes under this name: names resolve afresh.
  FPaths.Clear();
  TouchMailBox(ADir);
  for (auto& [Dir, Version] : FVersions)
    if (Dir.size() > ADir.size() && Dir.starts_with(ADir)) ++Version;
}

void TqxImap4FileHandler::LoadMailBoxInfo(TqxImap4MailBoxItem& AItem, const std::string& ADir,
                                          bool ADefaultSubscribed, const std::string& ALogName) {
  TqxOpenMailBox MailBox = LockMailBox(ADir);
  const auto Copy = [&AItem](const TqxImap4MailBoxItem& AInfo) {
    AItem.Subscribed = AInfo.Subscribed;
    AItem.SpecialUse = AInfo.SpecialUse;
    AItem.UIDNext = AInfo.UIDNext;
    AItem.UIDValidity = AInfo.UIDValidity;
    AItem.LastMessageNumber = AInfo.LastMessageNumber;
    AItem.HighestModSeq = AInfo.HighestModSeq;
  };
  // An index in memory answers without a read; a listing of many mailboxes
  // loads none.
  if (MailBox.Loaded() && MailBox.Files().IsCurrent()) {
    Copy(MailBox.Files().Info());
    return;
  }
  TqxImap4MailBoxFiles Files = OpenMailBox(ADir, ALogName);
  Files.LoadInfo(ADefaultSubscribed);
  Commit(Files);
  Copy(Files.Info());
}

}  // namespace qx
