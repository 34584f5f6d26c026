// The server's mailbox plumbing through the store, over a real connection.
// The server has no LIST yet, so a test command runs the server's own
// storage steps (the all-mailboxes lookup and FindMailBox) the way its
// mailbox commands will.

#include <gtest/gtest.h>

#include "store/tests/qxImap4FileHandlerTestSupport.h"
#include "testing/qxClient.h"

namespace qx::test {
namespace {

// XLIST <user>: logs the connection in as <user> and answers one untagged
// line per mailbox the storage event returned, then whether INBOX exists.
class TListingServer : public TqxImap4Server {
public:
  ~TListingServer() override { Stop(); }

protected:
  void RegisterCommands(TqxTcpCommandList& ACommands) override {
    TqxImap4Server::RegisterCommands(ACommands);
    ACommands.Add(std::make_unique<TqxImap4CommandInfo>(
        "XLIST", *this, static_cast<TqxImap4CommandInfo::THandler>(&TListingServer::ProcessXList)));
  }

private:
  void ProcessXList(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams) {
    AConnection.SetUserName(AParams.Params());
    TqxImap4MailBoxList MailBoxes;
    DoGetMailBoxes(AConnection, "", MailBoxes);
    for (int I = 0; I < MailBoxes.Count(); ++I)
      SendUntagged(AConnection, "XLIST " + MailBoxes.Items(I).Name, AParams.Command());
    if (!Storage(AConnection).FindMailBox("INBOX", MailBoxes)) RaiseNo(AParams, "no INBOX");
    SendTagged(AConnection, AParams, "OK XLIST completed");
  }
};

std::string ReadLine(TClient& AClient, std::string& ABuffer) {
  for (;;) {
    const size_t End = ABuffer.find("\r\n");
    if (End != std::string::npos) {
      std::string Line = ABuffer.substr(0, End);
      ABuffer.erase(0, End + 2);
      return Line;
    }
    const std::string More = AClient.Receive(1);
    if (More.empty()) return "<eof>";
    ABuffer += More;
  }
}

TEST(FileStoreServer, ConnectionWithAUserDirectory_ListsInboxThroughTheStore) {
  TTempDir Temp;
  const std::string Root = Temp.Path() + "root/";
  ASSERT_TRUE(CreateDirectoryPath(Root + "tester/Sent"));
  TListingServer Server;
  Server.SetLocalBinding("127.0.0.1");
  Server.SetPort(0);
  Server.SetSessionTimeOut(0);
  {
    TqxImap4FileHandler Store;
    Store.SetMailBoxDir(Root);
    Store.SetServer(&Server);
    Server.Start();
    {
      TClient Client(Server.BoundPort());
      ASSERT_TRUE(Client.Connected());
      std::string Buffer;
      EXPECT_EQ(ReadLine(Client, Buffer), "* OK IMAP4rev1 Trelvan Suite IMAP4 service Ready");
      Client.Send("a1 XLIST tester\r\n");
      EXPECT_EQ(ReadLine(Client, Buffer), "* XLIST INBOX");
      EXPECT_EQ(ReadLine(Client, Buffer), "* XLIST Sent");
      EXPECT_EQ(ReadLine(Client, Buffer), "a1 OK XLIST completed");
      Client.Send("a2 XLIST stranger\r\n");
      EXPECT_EQ(ReadLine(Client, Buffer), "a2 NO no INBOX");
    }
    Server.Stop();
    EXPECT_TRUE(PathExists(Root + "tester/imap.dat"));
  }
  // The store detached itself when it went.
  EXPECT_FALSE(Server.OnGetMailBoxes);
}

}  // namespace
}  // namespace qx::test
