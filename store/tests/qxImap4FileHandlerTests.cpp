// The ten handlers against a temporary tree.

#include <memory>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "common/qxError.h"
#include "store/tests/qxImap4FileHandlerTestSupport.h"

namespace qx::test {
namespace {

using FileStoreHandlers = FileStoreTest;

const TqxMailMessageFlags kSeen{TqxMailMessageFlag::mfSeen};

TEST_F(FileStoreHandlers, CreateMailBox_MakesTheDirectoryWithItsParentsOnly) {
  struct {
    const char* Name;
    bool Expected;
  } Cases[] = {
      {"Work", true},  {"Work", false},  {"work", false}, {"INBOX", false},
      {"inbox", false}, {"", false},     {"A/B/C", true}, {"A/B", false},
  };
  for (const auto& Case : Cases) EXPECT_EQ(Create(Case.Name), Case.Expected) << Case.Name;
  EXPECT_TRUE(PathExists(UserDir + "A/B/C"));
  EXPECT_TRUE(DirectoryNames(UserDir + "Work").empty());

  // The host makes user directories; CREATE does not.
  Connection->SetUserName("newcomer");
  EXPECT_FALSE(Create("Work"));
  EXPECT_FALSE(PathExists(Root + "newcomer"));
}

TEST_F(FileStoreHandlers, DeleteMailBox_OnlyAChildlessOneWithItsFiles) {
  ASSERT_TRUE(Create("Parent/Child"));
  ASSERT_TRUE(Append({"x"}, "Parent/Child"));
  EXPECT_FALSE(Delete("Parent"));
  EXPECT_TRUE(PathExists(UserDir + "Parent/Child/MAIL00000001.MSG"));
  EXPECT_TRUE(Delete("parent/child"));
  EXPECT_FALSE(PathExists(UserDir + "Parent/Child"));
  EXPECT_TRUE(Delete("Parent"));
  for (const char* Name : {"Parent", "INBOX", "Inbox", ""}) EXPECT_FALSE(Delete(Name)) << Name;
  EXPECT_TRUE(PathExists(UserDir));
}

TEST_F(FileStoreHandlers, RenameMailBox_MovesTheDirectoryButCreatesNoParents) {
  ASSERT_TRUE(Create("Old"));
  ASSERT_TRUE(Create("Taken"));
  struct {
    const char* From;
    const char* To;
    bool Expected;
  } Cases[] = {
      {"Old", "Taken", false},  {"Old", "TAKEN", false}, {"INBOX", "Mail", false}, {"Old", "inbox", false},
      {"Missing", "New", false}, {"Old", "No/Parent", false}, {"Old", "Old/Inside", false}, {"old", "New", true},
  };
  for (const auto& Case : Cases)
    EXPECT_EQ(Rename(Case.From, Case.To), Case.Expected) << Case.From << " -> " << Case.To;
  EXPECT_EQ(DirectoryNames(UserDir), (std::vector<std::string>{"New", "Taken"}));
}

TEST_F(FileStoreHandlers, GetMessages_ListsMessageFilesInNameOrderWithTheirRecords) {
  WriteFile(UserDir + "MAIL00000002.MSG", "b\r\n");
  WriteFile(UserDir + "mail00000001.msg", "a\r\n");
  WriteFile(UserDir + "notes.txt", "");
  ASSERT_EQ(::mkdir((UserDir + "DIR.MSG").c_str(), 0700), 0);
  TqxImap4MessageList Records(true);
  TqxImap4MessageItem& Record = Records.Add(std::make_unique<TqxImap4MessageItem>(UserDir + "MAIL00000002.MSG"));
  Record.UID = 4;
  Record.Flags = kSeen;
  // A record whose path differs only in case belongs to no file.
  Records.Add(std::make_unique<TqxImap4MessageItem>(UserDir + "MAIL00000001.MSG")).UID = 9;
  TqxImap4MessageStore(Records).SaveToFile(UserDir + "messages.dat");
  SetFileDate(UserDir + "mail00000001.msg", 45000.25);

  const auto List = Messages("inbox");
  ASSERT_NE(List, nullptr);
  ASSERT_EQ(List->Count(), 2);
  // Items with a UID first, as the list keeps them.
  EXPECT_EQ(List->Items(0).Name, UserDir + "MAIL00000002.MSG");
  EXPECT_EQ(List->Items(0).UID, 4u);
  EXPECT_EQ(List->Items(0).Flags, kSeen);
  EXPECT_EQ(List->Items(1).Name, UserDir + "mail00000001.msg");
  EXPECT_EQ(List->Items(1).UID, TqxImap4MessageItem::NoUID);
  EXPECT_NEAR(List->Items(1).Date, 45000.25, 1e-6);

  EXPECT_EQ(Messages("Missing"), nullptr);
}

TEST_F(FileStoreHandlers, UpdateMessages_GivesUIDsOnceSetsFlagsAndDates) {
  ASSERT_TRUE(Append({"one"}));
  ASSERT_TRUE(Append({"two"}));
  auto List = Messages();
  ASSERT_EQ(List->Count(), 2);
  for (int I = 0; I < 2; ++I) {
    List->Items(I).UID = uint32_t(10 + I);
    List->Items(I).Flags = kSeen;
    List->Items(I).Date = 45100 + I;
  }
  ASSERT_TRUE(Update(*List));
  List = Messages();
  EXPECT_EQ(List->Items(0).UID, 10u);
  EXPECT_EQ(List->Items(1).UID, 11u);
  EXPECT_EQ(List->Items(1).Flags, kSeen);
  EXPECT_NEAR(List->Items(1).Date, 45101, 1e-6);

  // A record that has a UID keeps it; flags follow the message.
  List->Items(0).UID = 99;
  List->Items(0).Flags = {};
  ASSERT_TRUE(Update(*List));
  List = Messages();
  EXPECT_EQ(List->Items(0).UID, 10u);
  EXPECT_TRUE(List->Items(0).Flags.Empty());

  // A message outside the user's tree is never touched.
  const std::string Outside = Temp.Path() + "MAIL00000001.MSG";
  WriteFile(Outside, "x");
  TqxImap4MessageList Stray(true);
  Stray.Add(std::make_unique<TqxImap4MessageItem>(Outside)).Date = 1000;
  ASSERT_TRUE(Update(Stray));
  EXPECT_EQ(Records(UserDir)->Count(), 2);
}

TEST_F(FileStoreHandlers, AppendMessage_SkipsNumbersWhoseFilesExist) {
  TqxImap4MailBoxItem Item;
  Item.UIDNext = 3;
  Item.UIDValidity = "1";
  Item.LastMessageNumber = 7;
  TqxImap4MailBoxStore(Item).SaveToFile(UserDir + "imap.dat");
  WriteFile(UserDir + "MAIL00000008.MSG", "raced\r\n");
  WriteFile(UserDir + "mail00000010.msg", "any case counts\r\n");

  const TDateTime Date = 45730 + 9.5 / 24;
  ASSERT_TRUE(Append({"Subject: hi", "", "body \xFF"}, "INBOX", kSeen, Date));
  EXPECT_EQ(ReadFile(UserDir + "MAIL00000009.MSG"), "Subject: hi\r\n\r\nbody \xFF\r\n");
  EXPECT_EQ(Info(UserDir).LastMessageNumber, 9);
  EXPECT_EQ(Info(UserDir).UIDNext, 3u);
  const auto Recorded = Records(UserDir);
  ASSERT_EQ(Recorded->Count(), 1);
  EXPECT_EQ(Recorded->Items(0).Name, UserDir + "MAIL00000009.MSG");
  EXPECT_EQ(Recorded->Items(0).UID, TqxImap4MessageItem::NoUID);
  EXPECT_EQ(Recorded->Items(0).Flags, kSeen);
  EXPECT_NEAR(GetFileDate(UserDir + "MAIL00000009.MSG"), Date, 1e-6);

  ASSERT_TRUE(Append({"next"}));
  EXPECT_TRUE(PathExists(UserDir + "MAIL00000011.MSG"));
}

TEST_F(FileStoreHandlers, AppendMessage_After1001TakenNumbersFails) {
  for (int K = 1; K <= 1001; ++K) {
    char Name[32];
    std::snprintf(Name, sizeof(Name), "MAIL%.8d.MSG", K);
    WriteFile(UserDir + Name, "");
  }
  try {
    Append({"x"});
    ADD_FAILURE() << "no error";
  } catch (const EqxError& E) {
    EXPECT_STREQ(E.what(), "Cannot save new message");
  }
  EXPECT_FALSE(PathExists(UserDir + "MAIL00001002.MSG"));
}

TEST_F(FileStoreHandlers, AppendMessage_ToAMissingDirectoryRaisesTheCreateText) {
  try {
    Append({"x"}, "Missing");
    ADD_FAILURE() << "no error";
  } catch (const EqxFileStreamError& E) {
    EXPECT_EQ(std::string(E.what()),
              "Cannot create file \"" + UserDir + "Missing/imap.dat\". No such file or directory");
  }
}

TEST_F(FileStoreHandlers, FailedWrite_FailsTheAppendAndLeavesNoFileBehind) {
  ASSERT_TRUE(Append({"first"}));
  const auto Before = DirectoryNames(UserDir);
  const std::string InfoBefore = ReadFile(UserDir + "imap.dat");
  // A file-size limit cuts every write short the way a full disk does, and
  // holds for root as well.
  struct rlimit Old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &Old), 0);
  const auto OldHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit Small = Old;
  Small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &Small), 0);
  std::string Error;
  try {
    Append({std::string(10000, 'x')});
  } catch (const EqxError& E) {
    Error = E.what();
  }
  ::setrlimit(RLIMIT_FSIZE, &Old);
  ::signal(SIGXFSZ, OldHandler);
  EXPECT_EQ(Error, "Cannot save new message");
  EXPECT_EQ(DirectoryNames(UserDir), Before);
  EXPECT_EQ(ReadFile(UserDir + "imap.dat"), InfoBefore);
  EXPECT_EQ(Messages()->Count(), 1);
}

TEST_F(FileStoreHandlers, Records_OutliveTheirFilesAndMatchAgain) {
  ASSERT_TRUE(Append({"x"}));
  auto List = Messages();
  List->Items(0).UID = 5;
  ASSERT_TRUE(Update(*List));
  bool Success = false;
  Store.HandleDeleteMessage(Server, *Connection, List->Items(0), "INBOX", Success);
  EXPECT_TRUE(Success);
  EXPECT_FALSE(PathExists(UserDir + "MAIL00000001.MSG"));
  EXPECT_EQ(Records(UserDir)->Count(), 1);
  EXPECT_EQ(Messages()->Count(), 0);

  // An older mailbox item written back resets the number, and the same
  // path comes again.
  TqxImap4MailBoxItem Stale = Info(UserDir);
  Stale.LastMessageNumber = 0;
  Stale.Name = "INBOX";
  Success = false;
  Store.HandleUpdateMailBox(Server, *Connection, Stale, Success);
  EXPECT_FALSE(Success);
  ASSERT_TRUE(Append({"y"}, "INBOX", {TqxMailMessageFlag::mfDraft}));
  List = Messages();
  ASSERT_EQ(List->Count(), 1);
  EXPECT_EQ(List->Items(0).UID, 5u);
  EXPECT_EQ(List->Items(0).Flags, TqxMailMessageFlags{TqxMailMessageFlag::mfDraft});
}

TEST_F(FileStoreHandlers, RenamedMailBox_LosesTheRecordMatch) {
  ASSERT_TRUE(Create("Old"));
  ASSERT_TRUE(Append({"x"}, "Old", kSeen));
  auto List = Messages("Old");
  List->Items(0).UID = 1;
  ASSERT_TRUE(Update(*List, "Old"));
  ASSERT_TRUE(Rename("Old", "New"));
  List = Messages("New");
  ASSERT_EQ(List->Count(), 1);
  EXPECT_EQ(List->Items(0).Name, UserDir + "New/MAIL00000001.MSG");
  EXPECT_EQ(List->Items(0).UID, TqxImap4MessageItem::NoUID);
  EXPECT_TRUE(List->Items(0).Flags.Empty());
  EXPECT_EQ(Info(UserDir + "New/").LastMessageNumber, 1);
}

TEST_F(FileStoreHandlers, MessageHandlers_TouchNoFileOutsideTheTree) {
  const std::string Outside = Temp.Path() + "secret.MSG";
  WriteFile(Outside, "secret\r\n");
  TqxImap4MessageItem Message(Outside);
  for (const std::string& Name : {Outside, UserDir + "../../secret.MSG", UserDir + "MAIL00000001.MSG"}) {
    SCOPED_TRACE(Name);
    Message.Name = Name;
    bool Success = true;
    Store.HandleDeleteMessage(Server, *Connection, Message, "INBOX", Success);
    EXPECT_FALSE(Success);
    TqxStringList Source;
    Success = true;
    Store.HandleGetMessageSource(Server, *Connection, Source, Name, "INBOX", Success);
    EXPECT_FALSE(Success);
    EXPECT_TRUE(Source.Empty());
  }
  EXPECT_TRUE(PathExists(Outside));
}

TEST_F(FileStoreHandlers, GetMessageSource_SplitsLinesAndKeepsBytes) {
  WriteFile(UserDir + "MAIL00000001.MSG", "a\r\nb\nc\rd\xE4\r\n");
  TqxStringList Source;
  bool Success = false;
  // Found ignoring case, as every existence test.
  Store.HandleGetMessageSource(Server, *Connection, Source, UserDir + "mail00000001.msg", "", Success);
  EXPECT_TRUE(Success);
  EXPECT_EQ(Source, (TqxStringList{"a", "b", "c", "d\xE4"}));
}

TEST_F(FileStoreHandlers, UpdateMailBox_RewritesOnlyAnExistingInfoFileAndKeepsSuccess) {
  ASSERT_TRUE(Create("Work"));
  TqxImap4MailBoxItem Item;
  Item.Name = "Work";
  Item.Subscribed = true;
  Item.UIDNext = 42;
  bool Success = true;
  Store.HandleUpdateMailBox(Server, *Connection, Item, Success);
  EXPECT_TRUE(Success);
  EXPECT_FALSE(PathExists(UserDir + "Work/imap.dat"));
  ASSERT_EQ(ListNames("Work").size(), 1u);
  Store.HandleUpdateMailBox(Server, *Connection, Item, Success);
  EXPECT_EQ(Info(UserDir + "Work/").UIDNext, 42u);
  EXPECT_TRUE(Info(UserDir + "Work/").Subscribed);
}

TEST_F(FileStoreHandlers, CorruptInfoFiles_RaiseTheirTextsFromTheHandlers) {
  WriteFile(UserDir + "imap.dat", Bytes({2, 2}));
  try {
    ListNames();
    ADD_FAILURE() << "no error";
  } catch (const EqxStreamError& E) {
    EXPECT_STREQ(E.what(), "Cannot load mailbox settings");
  }
  WriteFile(UserDir + "MESSAGES.DAT", Bytes({2, 3, 2, 0}));
  try {
    Messages();
    ADD_FAILURE() << "no error";
  } catch (const EqxStreamError& E) {
    EXPECT_STREQ(E.what(), "Cannot load messages");
  }
  WriteFile(UserDir + "MESSAGES.DAT", Bytes({2, 2, 2, 1, 12, 0xFF, 0xFF, 0xFF, 0xFF}));
  try {
    Messages();
    ADD_FAILURE() << "no error";
  } catch (const EqxStreamError& E) {
    EXPECT_STREQ(E.what(), "Stream read error");
  }
}

TEST_F(FileStoreHandlers, ConcurrentAppends_GiveDistinctFilesAndOneConsistentRecordFile) {
  Store.SetServer(&Server);
  constexpr int kThreads = 6;
  constexpr int kEach = 15;
  std::vector<std::thread> Threads;
  for (int T = 0; T < kThreads; ++T)
    Threads.emplace_back([&, T] {
      TqxImap4CommandConnection Own;
      Own.SetUserName("tester");
      for (int I = 0; I < kEach; ++I) {
        bool Success = true;
        Server.OnAppendMessage(Server, Own, {}, 45000, TqxStringList{"thread " + std::to_string(T)}, "INBOX",
                               Success);
        EXPECT_TRUE(Success);
      }
    });
  for (auto& Thread : Threads) Thread.join();
  const auto List = Messages();
  ASSERT_EQ(List->Count(), kThreads * kEach);
  const auto Recorded = Records(UserDir);
  ASSERT_EQ(Recorded->Count(), kThreads * kEach);
  std::set<std::string> Names;
  for (int I = 0; I < Recorded->Count(); ++I) Names.insert(Recorded->Items(I).Name);
  EXPECT_EQ(Names.size(), size_t(kThreads * kEach));
  EXPECT_EQ(Info(UserDir).LastMessageNumber, kThreads * kEach);
}

TEST(FileStoreAttach, InstallsTheTenHandlersAndClearsThemOnDetachAndDestruction) {
  TqxImap4Server First, Second;
  First.OnGetMessagesEx = [](auto&&...) {};
  First.OnCreateMailBox = [](auto&&...) {};
  const auto Installed = [](const TqxImap4Server& S) {
    return int(bool(S.OnGetMailBoxes)) + bool(S.OnUpdateMailBox) + bool(S.OnCreateMailBox) +
           bool(S.OnDeleteMailBox) + bool(S.OnRenameMailBox) + bool(S.OnGetMessages) + bool(S.OnUpdateMessages) +
           bool(S.OnDeleteMessage) + bool(S.OnGetMessageSource) + bool(S.OnAppendMessage);
  };
  {
    TqxImap4FileHandler Store;
    Store.SetServer(&First);
    EXPECT_EQ(Store.Server(), &First);
    EXPECT_EQ(Installed(First), 10);
    Store.SetServer(&Second);
    EXPECT_EQ(Installed(First), 0);
    EXPECT_EQ(Installed(Second), 10);
  }
  EXPECT_EQ(Installed(Second), 0);
  EXPECT_TRUE(First.OnGetMessagesEx);
}

TEST(FileStoreAttach, MoreServers_ShareTheHandlersUntilRemovedOrDestroyed) {
  TqxImap4Server Primary, Gone, Kept;
  auto Extra = std::make_unique<TqxImap4Server>();
  {
    TqxImap4FileHandler Store;
    Store.SetServer(&Primary);
    Store.AddServer(*Extra);
    Store.AddServer(Gone);
    Store.AddServer(Kept);
    EXPECT_EQ(Store.Server(), &Primary);
    EXPECT_TRUE(Extra->OnAppendMessage && Gone.OnGetMessages && Kept.OnGetMailBoxes);
    Store.RemoveServer(Gone);
    EXPECT_FALSE(Gone.OnGetMessages);
    // A destroyed server leaves the store, which must not reach it again.
    Extra.reset();
    EXPECT_TRUE(Primary.OnGetMailBoxes);
  }
  EXPECT_FALSE(Primary.OnGetMailBoxes);
  EXPECT_FALSE(Kept.OnGetMailBoxes);
}

TEST(FileStoreAttach, DestroyingTheServerDetachesTheStore) {
  TqxImap4FileHandler Store;
  auto Server = std::make_unique<TqxImap4Server>();
  Store.SetServer(Server.get());
  Server.reset();
  EXPECT_EQ(Store.Server(), nullptr);
  // Attaching again must not reach the old server's notice list.
  TqxImap4Server Next;
  Store.SetServer(&Next);
  EXPECT_TRUE(Next.OnGetMailBoxes);
}

}  // namespace
}  // namespace qx::test
