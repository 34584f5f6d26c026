#pragma once

// A server with the file store in a fresh directory tree and a user to log
// in as; the tests look at what the store wrote.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "store/qxImap4FileHandler.h"
#include "store/qxImap4MailBoxFiles.h"
#include "testing/qxImapServerTest.h"
#include "testing/qxTempDir.h"

namespace qx::test {

class FileStoreImapTest : public ImapServerTest {
protected:
  using TLines = std::vector<std::string>;

  void SetUp() override {
    ImapServerTest::SetUp();
    ASSERT_TRUE(Temp.Valid());
    ASSERT_TRUE(std::filesystem::create_directories(UserDir));
    TqxMailUserAccountItem* Account = Server.UserAccounts().Add();
    Account->SetUserName("tester");
    Account->SetPassword("secret");
    Store.SetMailBoxDir(Root);
    Store.SetServer(&Server);
  }
  void TearDown() override {
    Server.Stop();
    Store.SetServer(nullptr);
  }

  std::unique_ptr<TImapClient> Login() {
    auto Client = Connect();
    Client->Send("L1 LOGIN tester secret\r\n");
    EXPECT_EQ(Client->ReadLine(), "L1 OK LOGIN completed");
    return Client;
  }

  // The messages info records of a mailbox directory, in file order, each
  // named by the full path of its file.
  std::unique_ptr<TqxImap4MessageList> StoredRecords(const std::string& ADir) {
    auto Records = std::make_unique<TqxImap4MessageList>(true);
    const std::string InfoFile = ADir + TqxImap4FileHandler::cDefaultMessagesInfoFile;
    if (std::filesystem::exists(InfoFile)) TqxImap4MailBoxFiles::ReadStoredRecords(ADir, *Records);
    for (int I = 0; I < Records->Count(); ++I) {
      std::string& Name = Records->Items(I).Name;
      if (Name.find('/') == std::string::npos) Name = ADir + Name;
    }
    return Records;
  }
  // The UIDs and flags the store keeps for a mailbox directory.
  static std::vector<std::pair<uint32_t, std::string>> StoredMessages(const std::string& ADir) {
    TqxImap4MessageList Records(true);
    TqxImap4MailBoxFiles::ReadStoredRecords(ADir, Records);
    std::vector<std::pair<uint32_t, std::string>> Result;
    for (int I = 0; I < Records.Count(); ++I)
      Result.emplace_back(Records.Items(I).UID, FlagsToString(Records.Items(I).Flags));
    return Result;
  }
  // The same without \Recent, which the store keeps in memory: the info
  // files carry it only as it stood when they were last written.
  static std::vector<std::pair<uint32_t, std::string>> StoredMessagesWithoutRecent(const std::string& ADir) {
    TqxImap4MessageList Records(true);
    TqxImap4MailBoxFiles::ReadStoredRecords(ADir, Records);
    std::vector<std::pair<uint32_t, std::string>> Result;
    for (int I = 0; I < Records.Count(); ++I) {
      TqxMailMessageFlags Flags = Records.Items(I).Flags;
      Flags.Exclude(TqxMailMessageFlag::mfRecent);
      Result.emplace_back(Records.Items(I).UID, FlagsToString(Flags));
    }
    return Result;
  }
  static std::string FileText(const std::string& AFileName) {
    std::ifstream File(AFileName, std::ios::binary);
    std::ostringstream Text;
    Text << File.rdbuf();
    return Text.str();
  }

  TTempDir Temp;
  std::string Root = Temp.Path() + "root";
  std::string UserDir = Root + "/tester/";
  // After the server (in the base), so it detaches before the server goes.
  TqxImap4FileHandler Store;
};

}  // namespace qx::test
