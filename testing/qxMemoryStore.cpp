#include "testing/qxMemoryStore.h"

#include "common/qxTextUtils.h"

namespace qx::test {

void TMemoryStore::Attach(TqxImap4Server& AServer) {
  // The event does not see the password: it names the account, and the
  // server checks the LOGIN password against it. The account stays ours
  // and outlives the call. Leaving Account empty refuses the login.
  AServer.OnAuthenticate = [this](TqxImap4Server&, TqxImap4CommandConnection&, TqxMailUserAccountItem*& Account,
                                  const std::string& AUserName, bool&, bool&) {
    Account = nullptr;
    for (const auto& Candidate : FAccounts)
      if (Candidate->UserName() == AUserName) Account = Candidate.get();
  };

  AServer.OnGetMailBoxes = [this](TqxImap4Server&, TqxImap4CommandConnection& AConnection,
                                  const std::string& AName, TqxImap4MailBoxList& AMailBoxes) {
    std::lock_guard Guard(FLock);
    auto& Boxes = FUsers[AConnection.UserName()];
    for (auto& [Name, Box] : Boxes) {
      if (!AName.empty() && Name != Canonical(AName)) continue;
      TqxImap4MailBoxItem& Item = AMailBoxes.Add();
      Item.Name = Name;
      Item.Subscribed = Box.Subscribed;
      Item.SpecialUse = Box.SpecialUse;
      Item.UIDNext = Box.UIDNext;
      Item.UIDValidity = "1";
    }
  };
  // SELECT hands back the mailbox with UIDNext advanced past the UIDs it
  // gave to new messages.
  AServer.OnUpdateMailBox = [this](TqxImap4Server&, TqxImap4CommandConnection& AConnection,
                                   TqxImap4MailBoxItem& AMailBox, bool& Success) {
    std::lock_guard Guard(FLock);
    TMemoryMailBox* Box = FindBox(AConnection, AMailBox.Name);
    Success = Box != nullptr;
    if (!Box) return;
    Box->UIDNext = AMailBox.UIDNext;
    Box->Subscribed = AMailBox.Subscribed;
    Box->SpecialUse = AMailBox.SpecialUse;
  };
  AServer.OnCreateMailBox = [this](TqxImap4Server&, TqxImap4CommandConnection& AConnection,
                                   const std::string& AName, bool& Success) {
    std::lock_guard Guard(FLock);
    Success = FUsers[AConnection.UserName()].try_emplace(Canonical(AName)).second;
  };
  AServer.OnDeleteMailBox = [this](TqxImap4Server&, TqxImap4CommandConnection& AConnection,
                                   const std::string& AName, bool& Success) {
    std::lock_guard Guard(FLock);
    const std::string Name = Canonical(AName);
    Success = Name != "INBOX" && FUsers[AConnection.UserName()].erase(Name) == 1;
  };

  AServer.OnGetMessages = [this](TqxImap4Server&, TqxImap4CommandConnection& AConnection,
                                 TqxImap4MessageList& AMessages, const std::string& AMailBox, bool& Success) {
    std::lock_guard Guard(FLock);
    TMemoryMailBox* Box = FindBox(AConnection, AMailBox);
    Success = Box != nullptr;
    if (!Box) return;
    for (const TMemoryMessage& Message : Box->Messages) {
      TqxImap4MessageItem& Item = AMessages.Add(std::make_unique<TqxImap4MessageItem>(Message.Id));
      Item.Date = Message.Date;
      Item.UID = Message.UID;
      Item.Flags = Message.Flags;
    }
  };
  // UIDs given at SELECT and flags changed by STORE or by reading a body.
  AServer.OnUpdateMessages = [this](TqxImap4Server&, TqxImap4CommandConnection& AConnection,
                                    TqxImap4MessageList& AMessages, const std::string& AMailBox, bool& Success) {
    std::lock_guard Guard(FLock);
    TMemoryMailBox* Box = FindBox(AConnection, AMailBox);
    Success = Box != nullptr;
    if (!Box) return;
    for (int I = 0; I < AMessages.Count(); ++I) {
      const TqxImap4MessageItem& Item = AMessages.Items(I);
      if (TMemoryMessage* Message = Box->Find(Item.Name)) {
        if (Message->UID == Item.UID && Message->Flags == Item.Flags) continue;
        Message->UID = Item.UID;
        Message->Flags = Item.Flags;
        Message->Changed = Touch(*Box);
      }
    }
  };
  AServer.OnDeleteMessage = [this](TqxImap4Server&, TqxImap4CommandConnection& AConnection,
                                   TqxImap4MessageItem& AMessage, const std::string& AMailBox, bool& Success) {
    std::lock_guard Guard(FLock);
    TMemoryMailBox* Box = FindBox(AConnection, AMailBox);
    Success = false;
    if (!Box) return;
    std::erase_if(Box->Messages, [&](const TMemoryMessage& Message) {
      if (Message.Id != AMessage.Name) return false;
      Success = true;
      if (Message.UID != TqxImap4MessageItem::NoUID) Box->Expunged.emplace_back(Touch(*Box), Message.UID);
      return true;
    });
    // Sessions further behind than the changes kept list the mailbox.
    constexpr size_t cKeptExpunges = 1024;
    if (Box->Expunged.size() > cKeptExpunges) {
      Box->Floor = Box->Expunged.front().first;
      Box->Expunged.erase(Box->Expunged.begin());
    }
  };
  // The version moves with every change of a box's messages, so that a
  // session asks only when there is news, and then only for what changed.
  AServer.OnGetMailBoxVersion = [this](TqxImap4Server&, TqxImap4CommandConnection& AConnection,
                                       const std::string& AMailBox, uint64_t& Version) {
    std::lock_guard Guard(FLock);
    TMemoryMailBox* Box = FindBox(AConnection, AMailBox);
    if (!Box) return;
    if (Box->Version == 0) Box->Version = Box->Floor = ++FLastVersion;
    Version = Box->Version;
  };
  AServer.OnGetMessageChanges = [this](TqxImap4Server&, TqxImap4CommandConnection& AConnection,
                                       const std::string& AMailBox, uint64_t ASince,
                                       TqxImap4MessageChanges& AChanges) {
    std::lock_guard Guard(FLock);
    TMemoryMailBox* Box = FindBox(AConnection, AMailBox);
    // Another box of that name (deleted and made again), or too far back.
    if (!Box || Box->Version == 0 || ASince < Box->Floor || ASince > Box->Version) return;
    for (const TMemoryMessage& Message : Box->Messages) {
      if (Message.Changed <= ASince) continue;
      TqxImap4MessageItem& Item = AChanges.Changed.Add(std::make_unique<TqxImap4MessageItem>(Message.Id));
      Item.Date = Message.Date;
      Item.UID = Message.UID;
      Item.Flags = Message.Flags;
    }
    for (const auto& [Version, UID] : Box->Expunged)
      if (Version > ASince) AChanges.Expunged.push_back(UID);
    AChanges.Version = Box->Version;
    AChanges.Known = true;
  };
  AServer.OnGetMessageSource = [this](TqxImap4Server&, TqxImap4CommandConnection& AConnection,
                                      TqxStringList& ASource, const std::string& AName,
                                      const std::string& AMailBox, bool& Success) {
    std::lock_guard Guard(FLock);
    TMemoryMailBox* Box = FindBox(AConnection, AMailBox);
    TMemoryMessage* Message = Box ? Box->Find(AName) : nullptr;
    Success = Message != nullptr;
    if (Message) ASource.AddStrings(Message->Lines);
  };
  // A new message has no UID yet: the next SELECT gives it one.
  AServer.OnAppendMessage = [this](TqxImap4Server&, TqxImap4CommandConnection& AConnection,
                                   TqxMailMessageFlags AFlags, TDateTime ADate, const TqxStringList& ASource,
                                   const std::string& AMailBox, bool& Success) {
    std::lock_guard Guard(FLock);
    TMemoryMailBox* Box = FindBox(AConnection, AMailBox);
    Success = Box != nullptr;
    if (!Box) return;
    TMemoryMessage& Message = Box->Messages.emplace_back();
    Message.Id = std::to_string(++Box->LastId);
    Message.Lines = ASource;
    Message.Date = ADate;
    Message.Flags = AFlags;
    Message.Changed = Touch(*Box);
  };
}

std::string TMemoryStore::Canonical(const std::string& AName) { return SameText(AName, "INBOX") ? "INBOX" : AName; }

uint64_t TMemoryStore::Touch(TMemoryMailBox& ABox) {
  if (ABox.Version == 0) ABox.Floor = FLastVersion + 1;
  ABox.Version = ++FLastVersion;
  return ABox.Version;
}

TMemoryMailBox* TMemoryStore::FindBox(TqxImap4CommandConnection& AConnection, const std::string& AName) {
  auto User = FUsers.find(AConnection.UserName());
  if (User == FUsers.end()) return nullptr;
  auto Box = User->second.find(Canonical(AName));
  return Box == User->second.end() ? nullptr : &Box->second;
}

}  // namespace qx::test
