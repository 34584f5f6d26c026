#include <dirent.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/qxUtils.h"
#include "lmtp/qxLmtpServer.h"
#include "lmtp/qxLmtpStoreDelivery.h"
#include "store/qxImap4FileHandler.h"
#include "testing/qxClient.h"
#include "testing/qxPatience.h"
#include "testing/qxTempDir.h"

namespace qx::test {
namespace {

using test::TClient;

// A store with the users alice (with a folder Archive) and bob (also
// robert@example.org), an LMTP server delivering into it on loopback, and a
// message limit of 1 KiB.
class LmtpServerTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(FTemp.Valid());
    ::mkdir((FRoot + "alice").c_str(), 0700);
    ::mkdir((FRoot + "alice/Archive").c_str(), 0700);
    ::mkdir((FRoot + "bob").c_str(), 0700);
    FStore.SetMailBoxDir(FRoot);
    FStore.SetServer(&FImap);
    FDelivery.SetUsers({{"alice", {}}, {"bob", {"robert@example.org"}}});
    FLmtp.SetHostName("lmtp.test");
    FLmtp.SetMaxMessageSize(1024);
    FLmtp.SetLocalBinding("127.0.0.1");
    FLmtp.SetPort(0);
    FLmtp.Start();
  }
  void TearDown() override { FLmtp.Stop(); }

  // The message files of a mailbox, in name order.
  std::vector<std::string> Messages(const std::string& AMailBox) {
    std::vector<std::string> Names;
    if (DIR* Dir = ::opendir((FRoot + AMailBox).c_str())) {
      while (dirent* Entry = ::readdir(Dir))
        if (std::string Name = Entry->d_name; Name.starts_with("MAIL")) Names.push_back(Name);
      ::closedir(Dir);
    }
    std::sort(Names.begin(), Names.end());
    std::vector<std::string> Texts;
    for (const std::string& Name : Names) {
      std::ifstream In(FRoot + AMailBox + "/" + Name, std::ios::binary);
      std::stringstream Text;
      Text << In.rdbuf();
      Texts.push_back(Text.str());
    }
    return Texts;
  }

  TTempDir FTemp;  // before the store and servers: removed after they are gone
  std::string FRoot = FTemp.Path();
  TqxImap4Server FImap;
  TqxImap4FileHandler FStore;
  TqxLmtpServer FLmtp;
  TqxLmtpStoreDelivery FDelivery{FLmtp, FImap};
};

// Reads until ACount replies (their last lines) have come; what came.
std::string ReadReplies(TClient& AClient, int ACount) {
  std::string Text;
  auto Complete = [&] {
    int Count = 0;
    size_t Start = 0;
    for (size_t End; (End = Text.find("\r\n", Start)) != std::string::npos; Start = End + 2)
      if (End - Start >= 4 && Text[Start + 3] == ' ') ++Count;
    return Count >= ACount;
  };
  while (!Complete()) {
    const std::string More = AClient.ReceiveSome();
    if (More.empty()) break;
    Text += More;
  }
  return Text;
}

const char cLhloReply[] =
    "250-lmtp.test\r\n250-PIPELINING\r\n250-ENHANCEDSTATUSCODES\r\n250-8BITMIME\r\n250-SIZE 1024\r\n"
    "250 SMTPUTF8\r\n";

struct TStep {
  std::string Send;
  int Replies;
  std::string Expect;
};

struct TExchange {
  const char* Name;
  std::vector<TStep> Steps;
  // Message files expected afterwards, by mailbox directory.
  std::vector<std::pair<std::string, std::vector<std::string>>> Stored;
};

std::string Headers(const std::string& ASender, const std::string& ARecipient) {
  return "Return-Path: <" + ASender + ">\r\nDelivered-To: " + ARecipient + "\r\n";
}

TEST_F(LmtpServerTest, Exchanges_RepliesAndStoredMail) {
  const std::string Body = "Subject: hi\r\n\r\nHello\r\n";
  const std::string Big(1100, 'x');
  const TExchange Cases[] = {
      {"one recipient into INBOX",
       {{"LHLO mta\r\n", 1, cLhloReply},
        {"MAIL FROM:<s@x.org>\r\n", 1, "250 2.1.0 Sender OK\r\n"},
        {"RCPT TO:<alice@example.org>\r\n", 1, "250 2.1.5 <alice@example.org> Recipient OK\r\n"},
        {"DATA\r\n", 1, "354 Start mail input; end with <CRLF>.<CRLF>\r\n"},
        {Body + ".\r\n", 1, "250 2.0.0 <alice@example.org> Delivered as UID 1\r\n"},
        {"QUIT\r\n", 1, "221 2.0.0 lmtp.test closing connection\r\n"}},
       {{"alice", {Headers("s@x.org", "alice@example.org") + Body}}, {"bob", {}}}},
      {"pipelined, several recipients with one unknown",
       {{"LHLO mta\r\nMAIL FROM:<s@x.org> BODY=8BITMIME SIZE=50\r\nRCPT TO:<ALICE@x.org>\r\n"
         "RCPT TO:<nobody@x.org>\r\nRCPT TO:<robert@example.org>\r\nDATA\r\n",
         6,
         std::string(cLhloReply) +
             "250 2.1.0 Sender OK\r\n250 2.1.5 <ALICE@x.org> Recipient OK\r\n"
             "550 5.1.1 <nobody@x.org> User unknown\r\n250 2.1.5 <robert@example.org> Recipient OK\r\n"
             "354 Start mail input; end with <CRLF>.<CRLF>\r\n"},
        {Body + ".\r\nNOOP\r\n", 3,
         "250 2.0.0 <ALICE@x.org> Delivered as UID 1\r\n250 2.0.0 <robert@example.org> Delivered as UID 1\r\n"
         "250 2.0.0 OK\r\n"}},
       {{"alice", {Headers("s@x.org", "ALICE@x.org") + Body}},
        {"bob", {Headers("s@x.org", "robert@example.org") + Body}}}},
      {"folder addresses: an existing folder, else INBOX",
       {{"LHLO mta\r\nMAIL FROM:<>\r\nRCPT TO:<alice+archive@x.org>\r\nRCPT TO:<alice+nosuch@x.org>\r\nDATA\r\n",
         5,
         std::string(cLhloReply) +
             "250 2.1.0 Sender OK\r\n250 2.1.5 <alice+archive@x.org> Recipient OK\r\n"
             "250 2.1.5 <alice+nosuch@x.org> Recipient OK\r\n354 Start mail input; end with <CRLF>.<CRLF>\r\n"},
        {Body + ".\r\n", 2,
         "250 2.0.0 <alice+archive@x.org> Delivered as UID 1 to archive\r\n"
         "250 2.0.0 <alice+nosuch@x.org> Delivered as UID 1\r\n"}},
       {{"alice/Archive", {Headers("", "alice+archive@x.org") + Body}},
        {"alice", {Headers("", "alice+nosuch@x.org") + Body}}}},
      {"oversized: refused at MAIL by SIZE, after the dot without it; the session goes on",
       {{"LHLO mta\r\nMAIL FROM:<s@x.org> SIZE=2000\r\nMAIL FROM:<s@x.org>\r\nRCPT TO:<alice@x.org>\r\n"
         "RCPT TO:<bob@x.org>\r\nDATA\r\n",
         6,
         std::string(cLhloReply) +
             "552 5.3.4 Message size exceeds fixed limit\r\n250 2.1.0 Sender OK\r\n"
             "250 2.1.5 <alice@x.org> Recipient OK\r\n250 2.1.5 <bob@x.org> Recipient OK\r\n"
             "354 Start mail input; end with <CRLF>.<CRLF>\r\n"},
        {Big + "\r\n.\r\nNOOP\r\n", 3,
         "552 5.3.4 <alice@x.org> Message size exceeds fixed limit\r\n"
         "552 5.3.4 <bob@x.org> Message size exceeds fixed limit\r\n250 2.0.0 OK\r\n"}},
       {{"alice", {}}, {"bob", {}}}},
      {"bad syntax and bad order",
       {{"MAIL FROM:<s@x.org>\r\nHELO mta\r\nLHLO\r\n", 3,
         "503 5.5.1 Send LHLO first\r\n500 5.5.1 This is LMTP: use LHLO\r\n501 5.5.4 Syntax: LHLO hostname\r\n"},
        {"LHLO mta\r\nRCPT TO:<alice@x.org>\r\nDATA\r\nMAIL FROM:s@x.org\r\nMAIL FROM:<s@x.org> AUTH=x\r\n"
         "MAIL FROM:<s@x.org>\r\nMAIL FROM:<t@x.org>\r\nRCPT TO:<>\r\nRCPT TO:alice\r\nDATA\r\nBDAT 10\r\n"
         "RSET\r\nDATA\r\n",
         13,
         std::string(cLhloReply) +
             "503 5.5.1 Send MAIL first\r\n503 5.5.1 Send MAIL first\r\n"
             "501 5.5.4 Syntax: MAIL FROM:<address> [parameters]\r\n555 5.5.4 Unsupported parameter AUTH\r\n"
             "250 2.1.0 Sender OK\r\n503 5.5.1 Sender already given\r\n501 5.1.3 Syntax: RCPT TO:<address>\r\n"
             "501 5.1.3 Syntax: RCPT TO:<address>\r\n554 5.5.1 No valid recipients\r\n"
             "500 5.5.2 Unknown command\r\n250 2.0.0 OK\r\n503 5.5.1 Send MAIL first\r\n"}},
       {{"alice", {}}}},
      {"dot-stuffing undone, other bytes kept",
       {{"LHLO mta\r\nMAIL FROM:<s@x.org>\r\nRCPT TO:<bob@x.org>\r\nDATA\r\n", 4, ""},
        {"A: b\r\n\r\n..\r\n..leading\r\n.\tx\r\nbare\nlf and\rcr\r\n\xc3\xa9\r\n.\r\n", 1,
         "250 2.0.0 <bob@x.org> Delivered as UID 1\r\n"}},
       {{"bob",
         {Headers("s@x.org", "bob@x.org") + "A: b\r\n\r\n.\r\n.leading\r\n\tx\r\nbare\nlf and\rcr\r\n\xc3\xa9\r\n"}}}},
      {"an empty message",
       {{"LHLO mta\r\nMAIL FROM:<s@x.org>\r\nRCPT TO:<bob@x.org>\r\nDATA\r\n", 4, ""},
        {".\r\n", 1, "250 2.0.0 <bob@x.org> Delivered as UID 1\r\n"}},
       {{"bob", {Headers("s@x.org", "bob@x.org")}}}},
      {"8-bit addresses need SMTPUTF8",
       {{"LHLO mta\r\nMAIL FROM:<j\xc3\xb6" "rg@x.org>\r\nMAIL FROM:<s@x.org>\r\nRCPT TO:<b\xc3\xb6" "b@x.org>\r\n", 4,
         std::string(cLhloReply) +
             "553 5.6.7 An address with 8-bit characters needs SMTPUTF8\r\n250 2.1.0 Sender OK\r\n"
             "553 5.6.7 <b\xc3\xb6" "b@x.org> needs SMTPUTF8\r\n"},
        {"RSET\r\nMAIL FROM:<j\xc3\xb6" "rg@x.org> SMTPUTF8\r\nRCPT TO:<b\xc3\xb6" "b@x.org>\r\n", 3,
         "250 2.0.0 OK\r\n250 2.1.0 Sender OK\r\n550 5.1.1 <b\xc3\xb6" "b@x.org> User unknown\r\n"}},
       {}},
  };
  for (const TExchange& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    for (const char* Dir : {"alice", "alice/Archive", "bob"})
      for (const char* Name : {"imap.dat", "messages.dat"}) ::unlink((FRoot + Dir + "/" + Name).c_str());
    for (const char* Dir : {"alice", "alice/Archive", "bob"}) {
      if (DIR* D = ::opendir((FRoot + Dir).c_str())) {
        while (dirent* Entry = ::readdir(D))
          if (std::string Name = Entry->d_name; Name.starts_with("MAIL")) ::unlink((FRoot + Dir + "/" + Name).c_str());
        ::closedir(D);
      }
    }
    TClient Client(FLmtp.BoundPort());
    ASSERT_TRUE(Client.Connected());
    EXPECT_EQ(ReadReplies(Client, 1), "220 lmtp.test LMTP ready\r\n");
    for (const TStep& Step : Case.Steps) {
      Client.Send(Step.Send);
      const std::string Got = ReadReplies(Client, Step.Replies);
      if (!Step.Expect.empty()) {
        EXPECT_EQ(Got, Step.Expect) << "after sending " << Step.Send;
      }
    }
    for (const auto& [MailBox, Texts] : Case.Stored) {
      EXPECT_EQ(Messages(MailBox), Texts) << MailBox;
    }
  }
}

TEST_F(LmtpServerTest, MessageTrickledByteByByte_StoredWhole) {
  TClient Client(FLmtp.BoundPort());
  ReadReplies(Client, 1);
  Client.Send("LHLO mta\r\nMAIL FROM:<s@x.org>\r\nRCPT TO:<bob@x.org>\r\nDATA\r\n");
  ReadReplies(Client, 4);
  const std::string Data = "S: t\r\n\r\n..x\r\n.\r\n";
  for (const char C : Data) Client.Send(std::string_view(&C, 1));
  EXPECT_EQ(ReadReplies(Client, 1), "250 2.0.0 <bob@x.org> Delivered as UID 1\r\n");
  EXPECT_EQ(Messages("bob"), std::vector<std::string>{Headers("s@x.org", "bob@x.org") + "S: t\r\n\r\n.x\r\n"});
}

TEST_F(LmtpServerTest, ConnectionDroppedDuringData_LeavesNothing) {
  {
    TClient Client(FLmtp.BoundPort());
    ReadReplies(Client, 1);
    Client.Send("LHLO mta\r\nMAIL FROM:<s@x.org>\r\nRCPT TO:<bob@x.org>\r\nDATA\r\n");
    ReadReplies(Client, 4);
    Client.Send("Subject: half\r\n\r\nnot all of it\r\n");
  }
  const auto Deadline = std::chrono::steady_clock::now() + test::cPatience;
  while (FLmtp.ConnectionCount() > 0 && std::chrono::steady_clock::now() < Deadline)
    std::this_thread::yield();
  EXPECT_EQ(FLmtp.ConnectionCount(), 0);
  EXPECT_EQ(FLmtp.MessagesReceived(), 0u);
  DIR* Dir = ::opendir((FRoot + "bob").c_str());
  ASSERT_NE(Dir, nullptr);
  std::vector<std::string> Left;
  while (dirent* Entry = ::readdir(Dir))
    if (Entry->d_name[0] != '.') Left.push_back(Entry->d_name);
  ::closedir(Dir);
  EXPECT_TRUE(Left.empty()) << Left.front();
}

TEST_F(LmtpServerTest, LineBeyondTheLimit_RefusedAndClosed) {
  TClient Client(FLmtp.BoundPort());
  ReadReplies(Client, 1);
  Client.Send(std::string(TqxLmtpServer::cMaxLineLength + 10, 'a'));
  std::string Rest;
  EXPECT_TRUE(Client.WaitForEnd(&Rest));
  EXPECT_EQ(Rest, "500 5.5.2 Line too long\r\n");
}

TEST_F(LmtpServerTest, StoreFailure_AnsweredPerRecipient) {
  // bob's directory gone: his delivery fails, alice's still goes through.
  DeleteDirectoryTree(FRoot + "bob");
  TClient Client(FLmtp.BoundPort());
  ReadReplies(Client, 1);
  Client.Send("LHLO mta\r\nMAIL FROM:<s@x.org>\r\nRCPT TO:<bob@x.org>\r\nRCPT TO:<alice@x.org>\r\nDATA\r\n");
  ReadReplies(Client, 5);
  Client.Send("S: x\r\n\r\n.\r\n");
  const std::string Replies = ReadReplies(Client, 2);
  EXPECT_TRUE(Replies.starts_with("450 4.2.0 <bob@x.org>")) << Replies;
  EXPECT_NE(Replies.find("250 2.0.0 <alice@x.org>"), std::string::npos) << Replies;
}

}  // namespace
}  // namespace qx::test
