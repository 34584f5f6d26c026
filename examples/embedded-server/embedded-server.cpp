// An IMAP server whose mail lives in memory: the host answers the server's
// storage events itself. Usage: embedded-server PORT [USER PASSWORD]
// It listens on 127.0.0.1 and runs until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/qxTextUtils.h"
#include "imap/qxImap4Server.h"

namespace {

using namespace qx;

struct TStoredMessage {
  std::string Id;  // the message's Name in the server's records
  TqxStringList Lines;
  TDateTime Date;
  uint32_t UID = TqxImap4MessageItem::NoUID;
  TqxMailMessageFlags Flags;
  uint64_t ModSeq = 0;  // RFC 7162: raised by every change
};

struct TMailBox {
  uint32_t UIDNext = 1;
  bool Subscribed = false;
  std::string SpecialUse;  // "\\Sent" and the like, from CREATE name (USE (...))
  uint64_t LastId = 0;
  std::vector<TStoredMessage> Messages;  // in arrival order, so UIDs ascend
  uint64_t HighestModSeq = 1;
  // UID and MODSEQ of every expunge, for QRESYNC: all of them, so the store
  // always knows.
  std::vector<std::pair<uint32_t, uint64_t>> Expunged;

  TStoredMessage* Find(const std::string& AId) {
    for (TStoredMessage& Message : Messages)
      if (Message.Id == AId) return &Message;
    return nullptr;
  }
};

// Every user's mailboxes, each user starting with an empty INBOX. The events
// fire on the server's workers for many connections at once, so one lock
// covers the whole store. Every change is reported to the server, so that
// sessions in IDLE or with NOTIFY set hear of it once those are switched on.
class TMemoryStore {
public:
  void AddAccount(const std::string& AUserName, const std::string& APassword) {
    auto& Account = FAccounts.emplace_back(std::make_unique<TqxMailUserAccountItem>());
    Account->SetUserName(AUserName);
    Account->SetPassword(APassword);
    FUsers[AUserName]["INBOX"];
  }

  void Attach(TqxImap4Server& AServer) {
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
        TMailBox* Box = FindBox(AConnection, AMailBox.Name);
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
      TMailBox* Box = FindBox(AConnection, AMailBox);
      Success = Box != nullptr;
      if (!Box) return;
      for (const TStoredMessage& Message : Box->Messages) {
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
        TMailBox* Box = FindBox(AConnection, AMailBox);
        Success = Box != nullptr;
        if (!Box) return;
        for (int I = 0; I < AMessages.Count(); ++I) {
          TqxImap4MessageItem& Item = AMessages.Items(I);
          if (TStoredMessage* Message = Box->Find(Item.Name)) {
            Changed = Changed || Message->UID != Item.UID || Message->Flags != Item.Flags;
            // A change takes the next MODSEQ, which the server hears back.
            const TqxMailMessageFlags Recent{TqxMailMessageFlag::mfRecent};
            if (Message->UID != Item.UID || Message->Flags - Recent != Item.Flags - Recent)
              Message->ModSeq = ++Box->HighestModSeq;
            Item.ModSeq = Message->ModSeq;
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
        TMailBox* Box = FindBox(AConnection, AMailBox);
        Success = false;
        if (!Box) return;
        std::erase_if(Box->Messages, [&](const TStoredMessage& Message) {
          if (Message.Id != AMessage.Name) return false;
          Success = true;
          Box->Expunged.emplace_back(Message.UID, ++Box->HighestModSeq);
          return true;
        });
      }
      if (Success) Sender.NotifyMailBoxChanged();
    };
    // QRESYNC asks which messages went since a MODSEQ; this store knows.
    AServer.OnGetExpungedSince = [this](TqxImap4Server&, TqxImap4CommandConnection& AConnection,
                                        const std::string& AMailBox, uint64_t AModSeq, std::vector<uint32_t>& AUIDs,
                                        bool& Known) {
      std::lock_guard Guard(FLock);
      TMailBox* Box = FindBox(AConnection, AMailBox);
      if (!Box) return;
      Known = true;
      for (const auto& [UID, ModSeq] : Box->Expunged)
        if (ModSeq > AModSeq) AUIDs.push_back(UID);
    };
    AServer.OnGetMessageSource = [this](TqxImap4Server&, TqxImap4CommandConnection& AConnection,
                                        TqxStringList& ASource, const std::string& AName,
                                        const std::string& AMailBox, bool& Success) {
      std::lock_guard Guard(FLock);
      TMailBox* Box = FindBox(AConnection, AMailBox);
      TStoredMessage* Message = Box ? Box->Find(AName) : nullptr;
      Success = Message != nullptr;
      if (Message) ASource.AddStrings(Message->Lines);
    };
    // A new message has no UID yet: the next SELECT gives it one.
    AServer.OnAppendMessage = [this](TqxImap4Server& Sender, TqxImap4CommandConnection& AConnection,
                                     TqxMailMessageFlags AFlags, TDateTime ADate, const TqxStringList& ASource,
                                     const std::string& AMailBox, bool& Success) {
      {
        std::lock_guard Guard(FLock);
        TMailBox* Box = FindBox(AConnection, AMailBox);
        Success = Box != nullptr;
        if (!Box) return;
        TStoredMessage& Message = Box->Messages.emplace_back();
        Message.Id = std::to_string(++Box->LastId);
        Message.Lines = ASource;
        Message.Date = ADate;
        Message.Flags = AFlags;
        Message.ModSeq = ++Box->HighestModSeq;
      }
      Sender.NotifyMailBoxChanged();
    };
  }

private:
  // INBOX is one mailbox whatever case the client writes it in.
  static std::string Canonical(const std::string& AName) { return SameText(AName, "INBOX") ? "INBOX" : AName; }

  // Under FLock.
  TMailBox* FindBox(TqxImap4CommandConnection& AConnection, const std::string& AName) {
    auto User = FUsers.find(AConnection.UserName());
    if (User == FUsers.end()) return nullptr;
    auto Box = User->second.find(Canonical(AName));
    return Box == User->second.end() ? nullptr : &Box->second;
  }

  // Written before the server starts, read-only while it runs.
  std::vector<std::unique_ptr<TqxMailUserAccountItem>> FAccounts;
  std::mutex FLock;
  std::map<std::string, std::map<std::string, TMailBox>> FUsers;  // guarded by FLock
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 4) {
    std::fprintf(stderr, "usage: %s PORT [USER PASSWORD]\n", argv[0]);
    return 2;
  }
  const int Port = std::atoi(argv[1]);
  if (Port <= 0 || Port > 65535) {
    std::fprintf(stderr, "%s: bad port %s\n", argv[0], argv[1]);
    return 2;
  }

  // Blocked before the server makes its threads, so that they inherit the
  // mask and the signals reach only sigwait below.
  sigset_t Signals;
  sigemptyset(&Signals);
  sigaddset(&Signals, SIGINT);
  sigaddset(&Signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &Signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  TMemoryStore Store;
  Store.AddAccount(argc == 4 ? argv[2] : "demo", argc == 4 ? argv[3] : "demo-password");

  qx::TqxImap4Server Server;
  Server.SetPort(Port);
  Server.SetLocalBinding("127.0.0.1");
  Store.Attach(Server);
  Server.OnServerError = [](qx::TqxTcpServer&, qx::TqxUserConnection*, const std::exception& E) {
    std::fprintf(stderr, "server error: %s\n", E.what());
  };

  try {
    Server.Start();
  } catch (const std::exception& E) {
    std::fprintf(stderr, "cannot start: %s\n", E.what());
    return 1;
  }
  std::printf("listening on 127.0.0.1:%d\n", Port);
  std::fflush(stdout);

  int Signal = 0;
  sigwait(&Signals, &Signal);
  Server.Stop();
  return 0;
}
