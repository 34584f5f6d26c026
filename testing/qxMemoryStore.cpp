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
      Item.HighestModSeq = Box.HighestModSeq;
    }
  };
  // SELECT hands back the mailbox with UIDNext advanced past the UIDs it
  // gave to new messages.
  AServer.OnUpdateMailBox = [this](TqxImap4Server& Sender, TqxImap4CommandConnection& AConnection,
                                   TqxImap4MailBoxItem& AMailBox, bool& Success) {
    bool SubscriptionChanged = false;
    {
      std::lock_guard Guard(FLock);
      TMemoryMailBox* Box = FindBox(AConnection, AMailBox.Name);
      Success = Box != nullptr;
      if (!Box) return;
      SubscriptionChanged = Box->Subscribed != AMailBox.Subscribed;
      Box->UIDNext = AMailBox.UIDNext;
      Box->Subscribed = AMailBox.Subscribed;
      Box->SpecialUse = AMailBox.SpecialUse;
    }
    if (SubscriptionChanged)
      Sender.NotifyMailBoxListChanged(&AConnection, AConnection.UserName(),
                                      AMailBox.Subscribed ? TqxImap4MailBoxChange::mcSubscribed
                                                          : TqxImap4MailBoxChange::mcUnsubscribed,
                                      Canonical(AMailBox.Name));
  };
  AServer.OnCreateMailBox = [this](TqxImap4Server& Sender, TqxImap4CommandConnection& AConnection,
                                   const std::string& AName, bool& Success) {
    {
      std::lock_guard Guard(FLock);
      Success = FUsers[AConnection.UserName()].try_emplace(Canonical(AName)).second;
    }
    if (Success)
      Sender.NotifyMailBoxListChanged(&AConnection, AConnection.UserName(), TqxImap4MailBoxChange::mcCreated,
                                      Canonical(AName));
  };
  AServer.OnDeleteMailBox = [this](TqxImap4Server& Sender, TqxImap4CommandConnection& AConnection,
                                   const std::string& AName, bool& Success) {
    const std::string Name = Canonical(AName);
    {
      std::lock_guard Guard(FLock);
      Success = Name != "INBOX" && FUsers[AConnection.UserName()].erase(Name) == 1;
    }
    if (Success)
      Sender.NotifyMailBoxListChanged(&AConnection, AConnection.UserName(), TqxImap4MailBoxChange::mcDeleted, Name);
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
      Item.ModSeq = Message.ModSeq;
    }
  };
  // UIDs given at SELECT and flags changed by STORE or by reading a body.
  AServer.OnUpdateMessages = [this](TqxImap4Server& Sender, TqxImap4CommandConnection& AConnection,
                                    TqxImap4MessageList& AMessages, const std::string& AMailBox, bool& Success) {
    bool Changed = false;
    {
      std::lock_guard Guard(FLock);
      TMemoryMailBox* Box = FindBox(AConnection, AMailBox);
      Success = Box != nullptr;
      if (!Box) return;
      for (int I = 0; I < AMessages.Count(); ++I) {
        TqxImap4MessageItem& Item = AMessages.Items(I);
        if (TMemoryMessage* Message = Box->Find(Item.Name)) {
          Changed = Changed || Message->UID != Item.UID || Message->Flags != Item.Flags;
          // A change takes the next MODSEQ, which the server hears back.
          const TqxMailMessageFlags Recent{TqxMailMessageFlag::mfRecent};
          if (Message->UID != Item.UID || Message->Flags - Recent != Item.Flags - Recent)
            Message->ModSeq = ++Box->HighestModSeq;
          Item.ModSeq = Message->ModSeq;
          // Sessions look again for flags they can see. A UID given to a
          // message the version already announced (it came without one, and
          // every session lists it to number it) is no news, nor is
          // \Recent: sessions keep their own.
          if (Message->Flags - Recent != Item.Flags - Recent) Message->Changed = Touch(*Box);
          Message->UID = Item.UID;
          Message->Flags = Item.Flags;
        }
      }
    }
    if (Changed) Sender.NotifyMailBoxChanged();
  };
  AServer.OnDeleteMessage = [this](TqxImap4Server& Sender, TqxImap4CommandConnection& AConnection,
                                   TqxImap4MessageItem& AMessage, const std::string& AMailBox, bool& Success) {
    {
      std::lock_guard Guard(FLock);
      TMemoryMailBox* Box = FindBox(AConnection, AMailBox);
      Success = false;
      if (!Box) return;
      std::erase_if(Box->Messages, [&](const TMemoryMessage& Message) {
        if (Message.Id != AMessage.Name) return false;
        Success = true;
        Box->Expunged.emplace_back(Message.UID, ++Box->HighestModSeq);
        if (Message.UID != TqxImap4MessageItem::NoUID) Box->Gone.emplace_back(Touch(*Box), Message.UID);
        return true;
      });
      // Sessions further behind than the changes kept list the mailbox.
      constexpr size_t cKeptExpunges = 1024;
      if (Box->Gone.size() > cKeptExpunges) {
        Box->Floor = Box->Gone.front().first;
        Box->Gone.erase(Box->Gone.begin());
      }
    }
    if (Success) Sender.NotifyMailBoxChanged();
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
      Item.ModSeq = Message.ModSeq;
    }
    for (const auto& [Version, UID] : Box->Gone)
      if (Version > ASince) AChanges.Expunged.push_back(UID);
    AChanges.Version = Box->Version;
    AChanges.Known = true;
  };
  AServer.OnGetExpungedSince = [this](TqxImap4Server&, TqxImap4CommandConnection& AConnection,
                                      const std::string& AMailBox, uint64_t AModSeq, std::vector<uint32_t>& AUIDs,
                                      bool& Known) {
    std::lock_guard Guard(FLock);
    TMemoryMailBox* Box = FindBox(AConnection, AMailBox);
    if (!Box) return;
    Known = true;
    for (const auto& [UID, ModSeq] : Box->Expunged)
      if (ModSeq > AModSeq) AUIDs.push_back(UID);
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
  AServer.OnAppendMessage = [this](TqxImap4Server& Sender, TqxImap4CommandConnection& AConnection,
                                   TqxMailMessageFlags AFlags, TDateTime ADate, const TqxStringList& ASource,
                                   const std::string& AMailBox, bool& Success) {
    {
      std::lock_guard Guard(FLock);
      TMemoryMailBox* Box = FindBox(AConnection, AMailBox);
      Success = Box != nullptr;
      if (!Box) return;
      TMemoryMessage& Message = Box->Messages.emplace_back();
      Message.Id = std::to_string(++Box->LastId);
      Message.Lines = ASource;
      Message.Date = ADate;
      Message.Flags = AFlags;
      Message.ModSeq = ++Box->HighestModSeq;
      Message.Changed = Touch(*Box);
    }
    Sender.NotifyMailBoxChanged();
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
