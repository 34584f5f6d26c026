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

namespace qx::test {

class TTestFileHandler : public TqxImap4FileHandler {
public:
  using TqxImap4FileHandler::CollectMailBoxes;
  using TqxImap4FileHandler::GetDirectoryStamp;
  using TqxImap4FileHandler::GetMailBoxPath;
  using TqxImap4FileHandler::GetUserDir;
  using TqxImap4FileHandler::HandleAppendMessage;
  using TqxImap4FileHandler::HandleCreateMailBox;
  using TqxImap4FileHandler::HandleDeleteMailBox;
  using TqxImap4FileHandler::HandleDeleteMessage;
  using TqxImap4FileHandler::HandleGetMailBoxes;
  using TqxImap4FileHandler::HandleGetMessages;
  using TqxImap4FileHandler::HandleGetMessageSource;
  using TqxImap4FileHandler::HandleRenameMailBox;
  using TqxImap4FileHandler::HandleUpdateMailBox;
  using TqxImap4FileHandler::HandleUpdateMessages;
  using TqxImap4FileHandler::IsSharedPath;
  using TqxImap4FileHandler::ListFiles;
  using TqxImap4FileHandler::MailBoxNameToPath;
};

// A directory under /tmp, removed with everything in it.
class TTempDir {
public:
  TTempDir() {
    char Template[] = "/tmp/qxstore-XXXXXX";
    const char* Made = ::mkdtemp(Template);
    if (Made == nullptr) ADD_FAILURE() << "mkdtemp failed";
    FPath = std::string(Made ? Made : "/tmp") + '/';
  }
  ~TTempDir() {
    // A test that made a directory read-only must not leave it behind.
    ::chmod(FPath.c_str(), 0700);
    DeleteDirectoryTree(FPath);
  }
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;

  const std::string& Path() const { return FPath; }

private:
  std::string FPath;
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
    ASSERT_TRUE(CreateDirectoryPath(UserDir));
    Store.SetMailBoxDir(Root);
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
  TqxImap4MailBoxItem Info(const std::string& ADir) {
    TqxImap4MailBoxItem Item;
    TqxImap4MailBoxStore(Item).LoadFromFile(ADir + "imap.dat");
    return Item;
  }
  std::unique_ptr<TqxImap4MessageList> Records(const std::string& ADir) {
    auto List = std::make_unique<TqxImap4MessageList>(true);
    TqxImap4MessageStore(*List).LoadFromFile(ADir + "messages.dat");
    return List;
  }

  TTempDir Temp;
  std::string Root = Temp.Path() + "root/";
  std::string UserDir = Root + "tester/";
  // Declared before the store, which must be gone (detached) before it.
  TqxImap4Server Server;
  TTestFileHandler Store;
  std::shared_ptr<TqxImap4CommandConnection> Connection = std::make_shared<TqxImap4CommandConnection>();
};

}  // namespace qx::test
