// The component without a socket: settings, the command table, session
// state changes and the storage steps with the answers their events see.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "net/qxSocket.h"
#include "testing/qxTestImapServer.h"

namespace qx::test {
namespace {

TEST(Imap4ServerSettings, Defaults) {
  TqxImap4Server Server;
  EXPECT_EQ(Server.Port(), 143);
  EXPECT_EQ(Server.ServerName(), "Trelvan Suite IMAP4 service");
  EXPECT_EQ(Server.UseAuth(), imUseBoth);
  EXPECT_EQ(Server.SaslFlags(), (TqxServerSaslFlags{ssUsePlain, ssUseCramMD5, ssUseNTLM}));
  EXPECT_TRUE(Server.CaseInsensitive());
  EXPECT_TRUE(Server.UserAccounts().CaseInsensitive());
  EXPECT_EQ(Server.UserAccounts().Count(), 0);
  EXPECT_TRUE(Server.Capabilities().Empty());
  EXPECT_EQ(Server.MailBoxSeparator(), '/');
  EXPECT_EQ(Server.HostName(), "");
  EXPECT_EQ(Server.UseTLS(), stNone);
}

TEST(Imap4ServerSettings, SettersPassThroughCopyAndIgnoreBadValues) {
  TqxImap4Server Server;
  Server.SetUseAuth(imUseSASL);
  Server.SetUseAuth(TqxImap4AuthMode(7));
  EXPECT_EQ(Server.UseAuth(), imUseSASL);

  Server.SetCaseInsensitive(false);
  EXPECT_FALSE(Server.UserAccounts().CaseInsensitive());

  TqxMailUserAccountList Accounts;
  Accounts.SetCaseInsensitive(true);
  Accounts.Add()->SetUserName("tester");
  Server.SetUserAccounts(Accounts);
  Accounts.Items(0)->SetUserName("changed");
  ASSERT_EQ(Server.UserAccounts().Count(), 1);
  EXPECT_EQ(Server.UserAccounts().Items(0)->UserName(), "tester");
  EXPECT_TRUE(Server.CaseInsensitive());

  TqxStringList Words{"IDLE"};
  Server.SetCapabilities(Words);
  Words.Add("X-MORE");
  EXPECT_EQ(Server.Capabilities(), (TqxStringList{"IDLE"}));
}

TEST(Imap4ServerSettings, GetHostName_FallsBackToTheLocalHostName) {
  TqxImap4Server Server;
  EXPECT_EQ(Server.GetHostName(), GetLocalHostName());
  Server.SetHostName("imap.example.test");
  EXPECT_EQ(Server.GetHostName(), "imap.example.test");
}

TEST(Imap4ServerCommands, Table_HoldsTheCommandsInOrder) {
  TqxImap4Server Server;
  const std::vector<std::string> Expected{
      "LOGIN",   "AUTHENTICATE", "LOGOUT",     "CAPABILITY", "LIST",     "CREATE",    "DELETE",
      "RENAME",  "LSUB",         "SUBSCRIBE",  "UNSUBSCRIBE", "SELECT",  "EXAMINE",   "STATUS",
      "NOOP",    "CHECK",        "STARTTLS",   "SEARCH",     "COPY",     "STORE",     "APPEND",
      "CLOSE",   "EXPUNGE",      "FETCH",      "UID SEARCH", "UID COPY", "UID STORE", "UID FETCH",
      "UID EXPUNGE", "IDLE", "DONE", "MOVE", "UID MOVE", "UNSELECT", "NAMESPACE", "ID", "ENABLE",
      "SORT", "UID SORT", "THREAD", "UID THREAD", "CANCELUPDATE", "NOTIFY"};
  std::vector<std::string> Names;
  for (int I = 0; I < Server.CommandList().Count(); ++I) Names.push_back(Server.CommandList()[I].Name());
  EXPECT_EQ(Names, Expected);
}

// The storage steps called directly on a connection that has no socket.
class Imap4StorageTest : public ::testing::Test {
protected:
  TTestImapServer Server;
  std::shared_ptr<TqxImap4CommandConnection> Connection = std::make_shared<TqxImap4CommandConnection>();
  TqxImap4StorageSteps Storage{Server, *Connection};
};

TEST_F(Imap4StorageTest, NewConnection_StartsNotAuthenticatedWithItsAppendInfo) {
  EXPECT_EQ(Connection->State(), csNotAuthenticated);
  EXPECT_EQ(Connection->UserName(), "");
  EXPECT_FALSE(Connection->ReadOnly());
  EXPECT_EQ(Connection->NtAuth(), nullptr);
  Connection->AppendInfo().MailBox = "INBOX";
  EXPECT_EQ(Connection->AppendInfo().MailBox, "INBOX");
}

TEST_F(Imap4StorageTest, SetConnectionState_ClearsTheSelectionAndFiresOnChangeOnly) {
  int Fired = 0;
  Server.OnStateChanged = [&](TqxImap4Server&, TqxImap4CommandConnection&) { ++Fired; };
  Connection->SetSelectedMailBox("INBOX");
  Server.SetConnectionState(*Connection, csNotAuthenticated);
  EXPECT_EQ(Fired, 0);
  EXPECT_EQ(Connection->SelectedMailBox(), "INBOX");

  Server.SetConnectionState(*Connection, csSelected);
  EXPECT_EQ(Fired, 1);
  EXPECT_EQ(Connection->State(), csSelected);
  EXPECT_EQ(Connection->SelectedMailBox(), "");
}

TEST_F(Imap4StorageTest, ResetSession_ClearsTheSessionWithoutAnEvent) {
  int Fired = 0;
  Server.OnStateChanged = [&](TqxImap4Server&, TqxImap4CommandConnection&) { ++Fired; };
  Server.SetConnectionState(*Connection, csSelected);
  Connection->SetUserName("tester");
  Connection->SetChallenge("<1.2@host>");
  Connection->SetSelectedMailBox("INBOX");
  Connection->SetReadOnly(true);
  Connection->ResetSession();
  EXPECT_EQ(Fired, 1);
  EXPECT_EQ(Connection->State(), csNotAuthenticated);
  EXPECT_EQ(Connection->UserName(), "");
  EXPECT_EQ(Connection->Challenge(), "");
  EXPECT_EQ(Connection->SelectedMailBox(), "");
  EXPECT_FALSE(Connection->ReadOnly());
}

TEST_F(Imap4StorageTest, FindMailBox_ExistsOnlyWhenExactlyOneCameBack) {
  int Answer = 0;
  std::string Asked;
  Server.OnGetMailBoxes = [&](TqxImap4Server&, TqxImap4CommandConnection&, const std::string& AName,
                              TqxImap4MailBoxList& AMailBoxes) {
    Asked = AName;
    EXPECT_EQ(AMailBoxes.Count(), 0);
    for (int I = 0; I < Answer; ++I) AMailBoxes.Add().Name = "box" + std::to_string(I);
  };
  TqxImap4MailBoxList MailBoxes;
  MailBoxes.Add().Name = "left over";
  for (Answer = 0; Answer <= 2; ++Answer) {
    SCOPED_TRACE(Answer);
    TqxImap4MailBoxItem* Found = Storage.FindMailBox("Work/Old", MailBoxes);
    EXPECT_EQ(Asked, "Work/Old");
    EXPECT_EQ(MailBoxes.Count(), Answer);
    if (Answer == 1) {
      ASSERT_NE(Found, nullptr);
      EXPECT_EQ(Found, &MailBoxes.Items(0));
    } else {
      EXPECT_EQ(Found, nullptr);
    }
  }
}

TEST_F(Imap4StorageTest, GetMessageList_AsksTheExtendedEventFirst) {
  struct {
    const char* Name;
    bool AssignEx;
    bool ExHandled;
    bool ExSuccess;
    bool GetSuccess;
    bool ExpectList;
    bool ExpectHandled;
    bool ExpectGetAsked;
  } Cases[] = {
      {"no events: an empty mailbox", false, false, true, true, true, false, true},
      {"extended answer handled", true, true, true, true, true, true, false},
      {"extended answer handled, failed", true, true, false, true, false, true, false},
      {"extended not handled: its failure is forgotten", true, false, false, true, true, false, true},
      {"plain answer failed", true, false, true, false, false, false, true},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    bool GetAsked = false;
    const TqxImap4MessageFilter Filter("", {}, true, "1:*");
    Server.OnGetMessagesEx = nullptr;
    if (Case.AssignEx)
      Server.OnGetMessagesEx = [&](TqxImap4Server&, TqxImap4CommandConnection&, TqxImap4MessageList& AMessages,
                                   const std::string& AMailBox, const TqxImap4MessageFilter& AFilter, bool& Success,
                                   bool& Handled) {
        EXPECT_TRUE(Success);
        EXPECT_FALSE(Handled);
        EXPECT_EQ(AMailBox, "INBOX");
        EXPECT_EQ(&AFilter, &Filter);
        Success = Case.ExSuccess;
        Handled = Case.ExHandled;
        if (Handled) AMessages.Add(std::make_unique<TqxImap4MessageItem>("picked")).UID = 7;
      };
    Server.OnGetMessages = [&](TqxImap4Server&, TqxImap4CommandConnection&, TqxImap4MessageList& AMessages,
                               const std::string& AMailBox, bool& Success) {
      GetAsked = true;
      EXPECT_TRUE(Success);
      EXPECT_EQ(AMailBox, "INBOX");
      Success = Case.GetSuccess;
      AMessages.Add(std::make_unique<TqxImap4MessageItem>("all"));
    };
    bool Handled = !Case.ExpectHandled;
    const auto Messages = Storage.GetMessageList("INBOX", Filter, Handled);
    EXPECT_EQ(Messages != nullptr, Case.ExpectList);
    EXPECT_EQ(Handled, Case.ExpectHandled);
    EXPECT_EQ(GetAsked, Case.ExpectGetAsked);
    if (Messages) {
      ASSERT_EQ(Messages->Count(), 1);
      EXPECT_TRUE(Messages->OwnsItems());
      EXPECT_EQ(Messages->Items(0).Name, Case.ExpectHandled ? "picked" : "all");
    }
  }
}

TEST_F(Imap4StorageTest, GetMessageSource_AsksForTheMessageInTheSelectedMailBox) {
  bool Deliver = true;
  Server.OnGetMessageSource = [&](TqxImap4Server&, TqxImap4CommandConnection&, TqxStringList& ASource,
                                  const std::string& AName, const std::string& AMailBox, bool& Success) {
    EXPECT_TRUE(Success);
    EXPECT_TRUE(ASource.Empty());
    EXPECT_EQ(AName, "/mail/MAIL00000001.MSG");
    EXPECT_EQ(AMailBox, "Work");
    ASource.Add("Subject: hello");
    Success = Deliver;
  };
  Connection->SetSelectedMailBox("Work");
  const TqxImap4MessageItem Message("/mail/MAIL00000001.MSG");
  TqxStringList Source{"stale line"};
  EXPECT_TRUE(Storage.GetMessageSource(Message, Source));
  EXPECT_EQ(Source, (TqxStringList{"Subject: hello"}));
  Deliver = false;
  EXPECT_FALSE(Storage.GetMessageSource(Message, Source));
}

TEST_F(Imap4StorageTest, UnassignedEvents_KeepThePresetAnswers) {
  TqxImap4MailBoxItem MailBox;
  TqxImap4MessageItem Message;
  TqxStringList Source;
  EXPECT_TRUE(Storage.UpdateMailBox(MailBox));
  EXPECT_TRUE(Storage.CreateMailBox("New"));
  EXPECT_TRUE(Storage.DeleteMessage(Message, "INBOX"));
  EXPECT_TRUE(Storage.AppendMessage(Message, Source, "INBOX"));
  EXPECT_TRUE(Storage.GetMessageSource(Message, Source));
  EXPECT_TRUE(Source.Empty());
  bool Matches = true;
  EXPECT_FALSE(Storage.SearchMessage(Message, Source, Matches));
  EXPECT_FALSE(Matches);
}

TEST_F(Imap4StorageTest, SearchMessage_HandledAnswerIsTheHostsVerdict) {
  Server.OnSearchMessage = [](TqxImap4Server&, TqxImap4CommandConnection&, TqxImap4MessageItem&,
                              const TqxStringList&, bool& Matches, bool& Handled) {
    EXPECT_FALSE(Matches);
    EXPECT_FALSE(Handled);
    Matches = true;
    Handled = true;
  };
  TqxImap4MessageItem Message;
  bool Matches = false;
  EXPECT_TRUE(Storage.SearchMessage(Message, {}, Matches));
  EXPECT_TRUE(Matches);
}

}  // namespace
}  // namespace qx::test
