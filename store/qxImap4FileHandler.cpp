#include "store/qxImap4FileHandler.h"

#include <algorithm>
#include <functional>

#include "store/qxImap4FileSystem.h"

namespace qx {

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
  // clears the same ten events whatever a descendant added.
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

void TqxImap4FileHandler::BindEvents(TqxImap4Server& S) {
  S.OnGetMailBoxes = std::bind_front(&TqxImap4FileHandler::HandleGetMailBoxes, this);
  S.OnUpdateMailBox = std::bind_front(&TqxImap4FileHandler::HandleUpdateMailBox, this);
  S.OnCreateMailBox = std::bind_front(&TqxImap4FileHandler::HandleCreateMailBox, this);
  S.OnDeleteMailBox = std::bind_front(&TqxImap4FileHandler::HandleDeleteMailBox, this);
  S.OnRenameMailBox = std::bind_front(&TqxImap4FileHandler::HandleRenameMailBox, this);
  S.OnGetMessages = std::bind_front(&TqxImap4FileHandler::HandleGetMessages, this);
  S.OnUpdateMessages = std::bind_front(&TqxImap4FileHandler::HandleUpdateMessages, this);
  S.OnDeleteMessage = std::bind_front(&TqxImap4FileHandler::HandleDeleteMessage, this);
  S.OnGetMessageSource = std::bind_front(&TqxImap4FileHandler::HandleGetMessageSource, this);
  S.OnAppendMessage = std::bind_front(&TqxImap4FileHandler::HandleAppendMessage, this);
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
  S.OnAppendMessage = nullptr;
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

void TqxImap4FileHandler::LoadMailBoxInfo(TqxImap4MailBoxItem& AItem, const std::string& ADir,
                                          bool ADefaultSubscribed) {
  std::lock_guard Guard(FLock);
  const std::string FileName = MailBoxInfoFile();
  if (const auto Found = FindEntry(ADir, FileName, TqxEntryKind::ekFile)) {
    TqxImap4MailBoxStore(AItem).LoadFromFile(ADir + *Found);
    return;
  }
  AItem.Subscribed = ADefaultSubscribed;
  AItem.UIDNext = 1;
  AItem.UIDValidity = GetDirectoryStamp(ADir);
  AItem.LastMessageNumber = 0;
  SaveMailBoxInfo(ADir + FileName, AItem);
}

void TqxImap4FileHandler::SaveMailBoxInfo(const std::string& AFileName, TqxImap4MailBoxItem& AItem) {
  std::lock_guard Guard(FLock);
  TqxImap4MailBoxStore(AItem).SaveToFile(AFileName);
}

}  // namespace qx
