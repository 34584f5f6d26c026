#pragma once

// The in-memory store of the embedding example (examples/embedded-server),
// for tests that run the server's storage events without the file store.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "imap/qxImap4Server.h"

namespace qx::test {

struct TMemoryMessage {
  std::string Id;  // the message's Name in the server's records
  TqxStringList Lines;
  TDateTime Date;
  uint32_t UID = TqxImap4MessageItem::NoUID;
  TqxMailMessageFlags Flags;
  uint64_t ModSeq = 0;  // RFC 7162: raised by every change
  uint64_t Changed = 0;  // the mailbox version that brought the message or its flags
};

struct TMemoryMailBox {
  uint32_t UIDNext = 1;
  bool Subscribed = false;
  std::string SpecialUse;  // "\\Sent" and the like, from CREATE name (USE (...))
  uint64_t LastId = 0;
  std::vector<TMemoryMessage> Messages;  // in arrival order, so UIDs ascend
  uint64_t HighestModSeq = 1;
  // UID and MODSEQ of every expunge, for QRESYNC: all of them, so the store
  // always knows.
  std::vector<std::pair<uint32_t, uint64_t>> Expunged;
  // The version sessions see (OnGetMailBoxVersion), taken from the store's
  // one counter so that a mailbox made again under an old name never
  // repeats one; 0 until first asked. Changes before Floor are not known.
  uint64_t Version = 0;
  uint64_t Floor = 0;
  std::vector<std::pair<uint64_t, uint32_t>> Gone;  // version, UID; the latest few expunges

  TMemoryMessage* Find(const std::string& AId) {
    for (TMemoryMessage& Message : Messages)
      if (Message.Id == AId) return &Message;
    return nullptr;
  }
};

// Every user's mailboxes, each user starting with an empty INBOX. The events
// fire on the server's workers for many connections at once, so one lock
// covers the whole store. Every change is reported to the server
// (NotifyMailBoxChanged, NotifyMailBoxListChanged), so that sessions in IDLE
// or with NOTIFY set hear of it.
class TMemoryStore {
public:
  void AddAccount(const std::string& AUserName, const std::string& APassword) {
    auto& Account = FAccounts.emplace_back(std::make_unique<TqxMailUserAccountItem>());
    Account->SetUserName(AUserName);
    Account->SetPassword(APassword);
    FUsers[AUserName]["INBOX"];
  }

  // Sets the server's login and storage handlers. The store must outlive
  // the server's run.
  void Attach(TqxImap4Server& AServer);

private:
  // INBOX is one mailbox whatever case the client writes it in.
  static std::string Canonical(const std::string& AName);
  // Under FLock.
  TMemoryMailBox* FindBox(TqxImap4CommandConnection& AConnection, const std::string& AName);
  // A change of the box's messages: a new version. Under FLock.
  uint64_t Touch(TMemoryMailBox& ABox);

  // Written before the server starts, read-only while it runs.
  std::vector<std::unique_ptr<TqxMailUserAccountItem>> FAccounts;
  std::mutex FLock;
  std::map<std::string, std::map<std::string, TMemoryMailBox>> FUsers;  // guarded by FLock
  uint64_t FLastVersion = 0;                                            // guarded by FLock
};

}  // namespace qx::test
