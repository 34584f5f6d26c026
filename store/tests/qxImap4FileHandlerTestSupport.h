#pragma once

// A temporary storage tree and a store whose handlers and steps a test can
// call directly.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/qxUtils.h"
#include "store/qxImap4FileHandler.h"
#include "store/qxImap4MailBoxFiles.h"
#include "testing/qxTempDir.h"

namespace qx::test {

class TTestFileHandler : public TqxImap4FileHandler {
public:
  using TqxImap4FileHandler::CollectMailBoxes;
  using TqxImap4FileHandler::GetMailBoxPath;
  using TqxImap4FileHandler::GetUserDir;
  using TqxImap4FileHandler::HandleAppendMessage;
  using TqxImap4FileHandler::HandleAppendMessageEx;
  using TqxImap4FileHandler::HandleClaimRecent;
  using TqxImap4FileHandler::HandleCreateMailBox;
  using TqxImap4FileHandler::HandleDeleteMailBox;
  using TqxImap4FileHandler::HandleDeleteMessage;
  using TqxImap4FileHandler::HandleGetMailBoxes;
  using TqxImap4FileHandler::HandleGetMailBoxVersion;
  using TqxImap4FileHandler::HandleGetMessageChanges;
  using TqxImap4FileHandler::HandleGetMessages;
  using TqxImap4FileHandler::HandleGetMessageSource;
  using TqxImap4FileHandler::HandleGetMessageHeader;
  using TqxImap4FileHandler::HandleRenameMailBox;
  using TqxImap4FileHandler::HandleUpdateMailBox;
  using TqxImap4FileHandler::HandleUpdateMessages;
  using TqxImap4FileHandler::IsSharedPath;
  using TqxImap4FileHandler::ListFiles;
  using TqxImap4FileHandler::MailBoxNameToPath;
};

inline void WriteFile(const std::string& APath, std::string_view AData) {
  std::ofstream(APath, std::ios::binary).write(AData.data(), std::streamsize(AData.size()));
}

inline std::string ReadFile(const std::string& APath) {
  std::ifstream In(APath, std::ios::binary);
  std::stringstream Data;
  Data << In.rdbuf();
  return Data.str();
}

inline std::string Bytes(std::initializer_list<int> AValues) {
  std::string Result;
  for (int V : AValues) Result += char(V);
  return Result;
}

inline bool PathExists(const std::string& APath) {
  struct stat Info {};
  return ::lstat(APath.c_str(), &Info) == 0;
}

// Names in the directory, sorted; "." and ".." left out.
std::vector<std::string> DirectoryNames(const std::string& ADir);

// A storage root with the directory of user "tester", a server the store
// answers for, and a connection logged in as tester.
class FileStoreTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(Temp.Valid());
    ASSERT_TRUE(CreateDirectoryPath(UserDir));
    Store.SetMailBoxDir(Root);
    Store.OnLog = [this](TqxImap4FileHandler&, const std::string& AText) { LogLines.push_back(AText); };
    Connection->SetUserName("tester");
  }

  bool Create(const std::string& AName) {
    bool Success = true;
    Store.HandleCreateMailBox(Server, *Connection, AName, Success);
    return Success;
  }
  bool Delete(const std::string& AName) {
    bool Success = true;
    Store.HandleDeleteMailBox(Server, *Connection, AName, Success);
    return Success;
  }
  bool Rename(const std::string& AFrom, const std::string& ATo) {
    bool Success = true;
    Store.HandleRenameMailBox(Server, *Connection, AFrom, ATo, Success);
    return Success;
  }
  std::vector<std::string> ListNames(const std::string& AName = {}) {
    TqxImap4MailBoxList List;
    Store.HandleGetMailBoxes(Server, *Connection, AName, List);
    std::vector<std::string> Names;
    for (int I = 0; I < List.Count(); ++I) Names.push_back(List.Items(I).Name);
    return Names;
  }
  // Null when the store answered Success false.
  std::unique_ptr<TqxImap4MessageList> Messages(const std::string& AMailBox = "INBOX") {
    auto List = std::make_unique<TqxImap4MessageList>(true);
    bool Success = true;
    Store.HandleGetMessages(Server, *Connection, *List, AMailBox, Success);
    return Success ? std::move(List) : nullptr;
  }
  bool Update(TqxImap4MessageList& AList, const std::string& AMailBox = "INBOX") {
    bool Success = true;
    Store.HandleUpdateMessages(Server, *Connection, AList, AMailBox, Success);
    return Success;
  }
  bool Append(const TqxStringList& ALines, const std::string& AMailBox = "INBOX", TqxMailMessageFlags AFlags = {},
              TDateTime ADate = 45730.5) {
    bool Success = true;
    Store.HandleAppendMessage(Server, *Connection, AFlags, ADate, ALines, AMailBox, Success);
    return Success;
  }
  // The new message's UID; NoUID when the store answered Success false.
  uint32_t AppendEx(const TqxStringList& ALines, const std::string& AMailBox = "INBOX",
                    TqxMailMessageFlags AFlags = {}, TqxKeywordList AKeywords = {}) {
    TqxImap4MessageItem Message;
    Message.Flags = AFlags;
    Message.Keywords = std::move(AKeywords);
    Message.Date = 45730.5;
    bool Success = false;
    Store.HandleAppendMessageEx(Server, *Connection, Message, ALines, AMailBox, Success);
    return Success ? Message.UID : TqxImap4MessageItem::NoUID;
  }
  // The UIDs of a listing, in list order.
  std::vector<uint32_t> UIDs(const std::string& AMailBox = "INBOX") {
    std::vector<uint32_t> Result;
    if (const auto List = Messages(AMailBox))
      for (int I = 0; I < List->Count(); ++I) Result.push_back(List->Items(I).UID);
    return Result;
  }
  uint64_t Version(const std::string& AMailBox = "INBOX") {
    uint64_t Result = 0;
    Store.HandleGetMailBoxVersion(Server, *Connection, AMailBox, Result);
    return Result;
  }
  // The mailbox item a listing by name gives.
  TqxImap4MailBoxItem MailBox(const std::string& AName = "INBOX") {
    TqxImap4MailBoxList List;
    Store.HandleGetMailBoxes(Server, *Connection, AName, List);
    if (List.Count() != 1) {
      ADD_FAILURE() << "no mailbox " << AName;
      return {};
    }
    return List.Items(0);
  }
  TqxImap4MailBoxItem Info(const std::string& ADir) {
    TqxImap4MailBoxItem Item;
    TqxImap4MailBoxStore(Item).LoadFromFile(ADir + "imap.dat");
    return Item;
  }
  std::unique_ptr<TqxImap4MessageList> Records(const std::string& ADir) {
    auto List = std::make_unique<TqxImap4MessageList>(true);
    TqxImap4MailBoxFiles::ReadStoredRecords(ADir, *List);
    return List;
  }

  void SaveRecords(const std::string& ADir, TqxImap4MessageList& ARecords) {
    TqxImap4MessageStore(ARecords).SaveToFile(ADir + "messages.dat");
  }
  void SaveInfo(const std::string& ADir, uint32_t AUIDNext, const std::string& AUIDValidity,
                int32_t ALastMessageNumber = 0) {
    TqxImap4MailBoxItem Item;
    Item.UIDNext = AUIDNext;
    Item.UIDValidity = AUIDValidity;
    Item.LastMessageNumber = ALastMessageNumber;
    TqxImap4MailBoxStore(Item).SaveToFile(ADir + "imap.dat");
  }

  TTempDir Temp;
  std::string Root = Temp.Path() + "root/";
  std::string UserDir = Root + "tester/";
  // Declared before the store, which must be gone (detached) before it.
  TqxImap4Server Server;
  TTestFileHandler Store;
  std::shared_ptr<TqxImap4CommandConnection> Connection = std::make_shared<TqxImap4CommandConnection>();
  // What the store sent to OnLog.
  std::vector<std::string> LogLines;
};

// A record as an info file of any version may hold it.
inline TqxImap4MessageItem& AddRecord(TqxImap4MessageList& ARecords, const std::string& AName, uint32_t AUID,
                                      TqxMailMessageFlags AFlags = {}) {
  TqxImap4MessageItem& Record = ARecords.Add(std::make_unique<TqxImap4MessageItem>(AName));
  Record.UID = AUID;
  Record.Flags = AFlags;
  return Record;
}

}  // namespace qx::test
