// The handlers against a temporary tree.

#include <memory>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <thread>

#include "common/qxError.h"
#include "store/tests/qxImap4FileHandlerTestSupport.h"

namespace qx::test {
namespace {

using FileStoreHandlers = FileStoreTest;

const TqxMailMessageFlags cSeen{TqxMailMessageFlag::mfSeen};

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

TEST_F(FileStoreHandlers, GetMessages_ListsMessageFilesInUIDOrderWithTheirRecords) {
  WriteFile(UserDir + "MAIL00000002.MSG", "b\r\n");
  WriteFile(UserDir + "mail00000001.msg", "a\r\n");
  WriteFile(UserDir + "notes.txt", "");
  ASSERT_EQ(::mkdir((UserDir + "DIR.MSG").c_str(), 0700), 0);
  SaveInfo(UserDir, 10, "7");
  TqxImap4MessageList Stored(true);
  AddRecord(Stored, "MAIL00000002.MSG", 4, cSeen).Keywords = {"$Forwarded"};
  // Matched ignoring case when no record has the exact name.
  AddRecord(Stored, "MAIL00000001.MSG", 9);
  SaveRecords(UserDir, Stored);
  SetFileDate(UserDir + "mail00000001.msg", 45000.25);

  const auto List = Messages("inbox");
  ASSERT_NE(List, nullptr);
  ASSERT_EQ(List->Count(), 2);
  EXPECT_EQ(List->Items(0).Name, UserDir + "MAIL00000002.MSG");
  EXPECT_EQ(List->Items(0).UID, 4u);
  EXPECT_EQ(List->Items(0).Flags, cSeen);
  EXPECT_EQ(List->Items(0).Keywords, TqxKeywordList{"$Forwarded"});
  EXPECT_EQ(List->Items(1).Name, UserDir + "mail00000001.msg");
  EXPECT_EQ(List->Items(1).UID, 9u);
  EXPECT_NEAR(List->Items(1).Date, 45000.25, 1e-6);
  EXPECT_EQ(Records(UserDir)->Items(1).Name, "mail00000001.msg");
  EXPECT_TRUE(LogLines.empty());

  // Listed again, nothing changes and nothing is written.
  const std::string RecordsBefore = ReadFile(UserDir + "messages.dat");
  EXPECT_EQ(Messages()->Count(), 2);
  EXPECT_EQ(ReadFile(UserDir + "messages.dat"), RecordsBefore);

  EXPECT_EQ(Messages("Missing"), nullptr);
}

TEST_F(FileStoreHandlers, UpdateMessages_StoresFlagsKeywordsAndDatesButNeitherUIDsNorRecent) {
  const TqxMailMessageFlags Recent{TqxMailMessageFlag::mfRecent};
  ASSERT_EQ(AppendEx({"one"}, "INBOX", Recent), 1u);
  ASSERT_EQ(AppendEx({"two"}), 2u);
  auto List = Messages();
  ASSERT_EQ(List->Count(), 2);
  for (int I = 0; I < 2; ++I) {
    // A session's write-back carries its own idea of \Recent.
    List->Items(I).Flags = I == 0 ? cSeen : cSeen | Recent;
    List->Items(I).Keywords = {"NonJunk", "bad word", "nonjunk"};
    List->Items(I).Date = 45100 + I;
  }
  ASSERT_TRUE(Update(*List));
  List = Messages();
  EXPECT_EQ(List->Items(0).UID, 1u);
  EXPECT_EQ(List->Items(0).Flags, cSeen | Recent);
  EXPECT_EQ(List->Items(1).UID, 2u);
  EXPECT_EQ(List->Items(1).Flags, cSeen);
  EXPECT_EQ(List->Items(1).Keywords, TqxKeywordList{"NonJunk"});
  EXPECT_NEAR(List->Items(1).Date, 45101, 1e-6);

  // An item whose UID is no longer its file's is an older message: skipped.
  List->Items(0).UID = 99;
  List->Items(0).Flags = {};
  ASSERT_TRUE(Update(*List));
  List = Messages();
  EXPECT_EQ(List->Items(0).UID, 1u);
  EXPECT_EQ(List->Items(0).Flags, cSeen | Recent);

  // Files that are gone or lie elsewhere are never recorded.
  const std::string Outside = Temp.Path() + "MAIL00000001.MSG";
  WriteFile(Outside, "x");
  TqxImap4MessageList Stray(true);
  Stray.Add(std::make_unique<TqxImap4MessageItem>(Outside)).Date = 1000;
  Stray.Add(std::make_unique<TqxImap4MessageItem>(UserDir + "MAIL00000077.MSG"));
  ASSERT_TRUE(Create("Work"));
  WriteFile(UserDir + "Work/MAIL00000001.MSG", "elsewhere");
  Stray.Add(std::make_unique<TqxImap4MessageItem>(UserDir + "Work/MAIL00000001.MSG"));
  ASSERT_TRUE(Update(Stray));
  EXPECT_EQ(Records(UserDir)->Count(), 2);
  EXPECT_FALSE(PathExists(UserDir + "MAIL00000077.MSG"));
  EXPECT_FALSE(PathExists(UserDir + "Work/messages.dat"));
}

TEST_F(FileStoreHandlers, AppendMessage_SkipsNumbersWhoseFilesExist) {
  SaveInfo(UserDir, 3, "1", 7);
  WriteFile(UserDir + "MAIL00000008.MSG", "raced\r\n");
  WriteFile(UserDir + "mail00000010.msg", "any case counts\r\n");

  const TDateTime Date = 45730 + 9.5 / 24;
  ASSERT_TRUE(Append({"Subject: hi", "", "body \xFF"}, "INBOX", cSeen, Date));
  EXPECT_EQ(ReadFile(UserDir + "MAIL00000009.MSG"), "Subject: hi\r\n\r\nbody \xFF\r\n");
  EXPECT_NEAR(GetFileDate(UserDir + "MAIL00000009.MSG"), Date, 1e-6);
  // The files found first took the UIDs before the new one.
  EXPECT_EQ(Info(UserDir).LastMessageNumber, 9);
  EXPECT_EQ(Info(UserDir).UIDNext, 6u);
  const auto Recorded = Records(UserDir);
  ASSERT_EQ(Recorded->Count(), 3);
  EXPECT_EQ(Recorded->Items(2).Name, "MAIL00000009.MSG");
  EXPECT_EQ(Recorded->Items(2).UID, 5u);
  // This older form of APPEND never says \Recent; every new message is.
  EXPECT_EQ(Recorded->Items(2).Flags, cSeen | TqxMailMessageFlags{TqxMailMessageFlag::mfRecent});

  ASSERT_TRUE(Append({"next"}));
  EXPECT_TRUE(PathExists(UserDir + "MAIL00000011.MSG"));
}

TEST_F(FileStoreHandlers, AppendMessage_After1001TakenNumbersFails) {
  // An info file older than the files: every number tried is taken.
  SaveInfo(UserDir, 1, "1", 0);
  for (int K = 1; K <= 1001; ++K) {
    char Name[32];
    std::snprintf(Name, sizeof(Name), "MAIL%.8d.MSG", K);
    WriteFile(UserDir + Name, "");
  }
  try {
    Append({"x"});
    ADD_FAILURE() << "no error";
  } catch (const EqxImap4StorageError& E) {
    EXPECT_STREQ(E.what(), "Cannot save new message");
    EXPECT_EQ(E.Failure(), TqxImap4StorageFailure::sfUnavailable);
  }
  EXPECT_FALSE(PathExists(UserDir + "MAIL00001002.MSG"));
}

TEST_F(FileStoreHandlers, AppendMessage_ToAMissingMailBoxAsksForCreate) {
  try {
    Append({"x"}, "Missing");
    ADD_FAILURE() << "no error";
  } catch (const EqxImap4StorageError& E) {
    EXPECT_STREQ(E.what(), "Mailbox does not exist");
    EXPECT_EQ(E.Failure(), TqxImap4StorageFailure::sfTryCreate);
  }
  EXPECT_FALSE(PathExists(UserDir + "Missing"));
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

TEST_F(FileStoreHandlers, DeleteMessage_TakesTheRecordAlongAndNoUIDComesAgain) {
  ASSERT_EQ(AppendEx({"x"}, "INBOX", cSeen), 1u);
  const TqxImap4MailBoxItem Stale = MailBox();
  auto List = Messages();
  bool Success = false;
  Store.HandleDeleteMessage(Server, *Connection, List->Items(0), "INBOX", Success);
  EXPECT_TRUE(Success);
  EXPECT_FALSE(PathExists(UserDir + "MAIL00000001.MSG"));
  EXPECT_EQ(Records(UserDir)->Count(), 0);
  EXPECT_EQ(Messages()->Count(), 0);
  // Gone already: nothing to delete.
  Store.HandleDeleteMessage(Server, *Connection, List->Items(0), "INBOX", Success);
  EXPECT_FALSE(Success);

  // An item read before the append, written back, lowers nothing.
  TqxImap4MailBoxItem Item = Stale;
  Item.UIDNext = 1;
  Item.LastMessageNumber = 0;
  Item.UIDValidity = "99";
  Store.HandleUpdateMailBox(Server, *Connection, Item, Success);
  EXPECT_EQ(Info(UserDir).UIDValidity, Stale.UIDValidity);
  ASSERT_EQ(AppendEx({"y"}, "INBOX", {TqxMailMessageFlag::mfDraft}), 2u);
  List = Messages();
  ASSERT_EQ(List->Count(), 1);
  EXPECT_EQ(List->Items(0).Name, UserDir + "MAIL00000002.MSG");
  EXPECT_EQ(List->Items(0).Flags, TqxMailMessageFlags{TqxMailMessageFlag::mfDraft});

  // A file name that came again belongs to a later message: an item of the
  // earlier one deletes nothing.
  TqxImap4MessageItem Earlier(UserDir + "MAIL00000002.MSG");
  Earlier.UID = 1;
  Store.HandleDeleteMessage(Server, *Connection, Earlier, "INBOX", Success);
  EXPECT_FALSE(Success);
  EXPECT_TRUE(PathExists(UserDir + "MAIL00000002.MSG"));
}

TEST_F(FileStoreHandlers, RenamedMailBox_KeepsUIDsFlagsAndUIDValidity) {
  ASSERT_TRUE(Create("Old"));
  ASSERT_EQ(AppendEx({"x"}, "Old", cSeen, {"$Label1"}), 1u);
  const std::string Validity = MailBox("Old").UIDValidity;
  ASSERT_TRUE(Rename("Old", "New"));
  const auto List = Messages("New");
  ASSERT_EQ(List->Count(), 1);
  EXPECT_EQ(List->Items(0).Name, UserDir + "New/MAIL00000001.MSG");
  EXPECT_EQ(List->Items(0).UID, 1u);
  EXPECT_EQ(List->Items(0).Flags, cSeen);
  EXPECT_EQ(List->Items(0).Keywords, TqxKeywordList{"$Label1"});
  EXPECT_EQ(MailBox("New").UIDValidity, Validity);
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
    Success = true;
    Store.HandleGetMessageHeader(Server, *Connection, Source, Name, "INBOX", Success);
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

// The header alone is the whole source's lines up to and including the
// first empty one, whatever the line breaks and wherever the reads end.
TEST_F(FileStoreHandlers, GetMessageHeader_IsTheSourceUpToTheFirstEmptyLine) {
  const std::string Long = "X-Long: " + std::string(9000, 'x') + "\r\n";
  const struct {
    const char* Name;
    std::string Text;
  } Cases[] = {
      {"CR LF", "A: 1\r\nB: 2\r\n\r\nbody\r\n\r\nmore\r\n"},
      {"LF", "A: 1\nB: 2\n\nbody\n"},
      {"lone CR", "A: 1\rB: 2\r\rbody\r"},
      {"mixed", "A: 1\r\nB: 2\n\r\nbody\n"},
      {"empty header", "\r\nbody\r\n"},
      {"no body", "A: 1\r\nB: 2\r\n"},
      {"no line break", "A: 1"},
      {"beyond one read", Long + Long + "\r\nbody\r\n"},
      {"break at a read's end", std::string(8190, 'y') + "\r\n\r\nbody\r\n"},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    WriteFile(UserDir + "MAIL00000001.MSG", Case.Text);
    TqxStringList Source, Header;
    bool Success = false;
    Store.HandleGetMessageSource(Server, *Connection, Source, UserDir + "MAIL00000001.MSG", "", Success);
    ASSERT_TRUE(Success);
    Success = false;
    Store.HandleGetMessageHeader(Server, *Connection, Header, UserDir + "MAIL00000001.MSG", "", Success);
    ASSERT_TRUE(Success);
    int End = 0;
    while (End < Source.Count() && !Source[End].empty()) ++End;
    TqxStringList Expected;
    for (int I = 0; I < std::min(End + 1, Source.Count()); ++I) Expected.Add(Source[I]);
    EXPECT_EQ(Header, Expected);
  }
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

  // The file's UIDNEXT and UIDVALIDITY win over an older item's.
  const std::string Validity = Info(UserDir + "Work/").UIDValidity;
  Item.Subscribed = false;
  Item.UIDNext = 5;
  Item.UIDValidity = "1";
  Store.HandleUpdateMailBox(Server, *Connection, Item, Success);
  EXPECT_FALSE(Info(UserDir + "Work/").Subscribed);
  EXPECT_EQ(Info(UserDir + "Work/").UIDNext, 42u);
  EXPECT_EQ(Info(UserDir + "Work/").UIDValidity, Validity);
  EXPECT_EQ(Item.UIDNext, 42u);
  EXPECT_EQ(Item.UIDValidity, Validity);
}

TEST_F(FileStoreHandlers, ConcurrentAppendsAndStaleWriteBacks_GiveDistinctFilesAndAscendingUIDs) {
  Store.SetServer(&Server);
  constexpr int cThreads = 6;
  constexpr int cEach = 15;
  // Each thread's own UIDs must ascend, and all must be distinct.
  std::vector<std::vector<uint32_t>> Given(cThreads);
  TqxImap4MailBoxItem Stale = MailBox();
  std::vector<std::thread> Threads;
  for (int T = 0; T < cThreads; ++T)
    Threads.emplace_back([&, T] {
      TqxImap4CommandConnection Own;
      Own.SetUserName("tester");
      TqxImap4MailBoxItem WriteBack = Stale;
      for (int I = 0; I < cEach; ++I) {
        TqxImap4MessageItem Message;
        bool Success = false;
        Server.OnAppendMessageEx(Server, Own, Message, TqxStringList{"thread " + std::to_string(T)}, "INBOX",
                                 Success);
        EXPECT_TRUE(Success);
        Given[size_t(T)].push_back(Message.UID);
        // What an older session writes back between the appends.
        bool Ignored = true;
        Server.OnUpdateMailBox(Server, Own, WriteBack, Ignored);
        WriteBack = Stale;
      }
    });
  for (auto& Thread : Threads) Thread.join();
  std::set<uint32_t> All;
  for (const auto& UIDs : Given) {
    EXPECT_TRUE(std::is_sorted(UIDs.begin(), UIDs.end()));
    All.insert(UIDs.begin(), UIDs.end());
  }
  ASSERT_EQ(All.size(), size_t(cThreads * cEach));
  EXPECT_EQ(*All.begin(), 1u);
  EXPECT_EQ(*All.rbegin(), uint32_t(cThreads * cEach));
  const auto List = Messages();
  ASSERT_EQ(List->Count(), cThreads * cEach);
  const auto Recorded = Records(UserDir);
  ASSERT_EQ(Recorded->Count(), cThreads * cEach);
  std::set<std::string> Names;
  for (int I = 0; I < Recorded->Count(); ++I) Names.insert(Recorded->Items(I).Name);
  EXPECT_EQ(Names.size(), size_t(cThreads * cEach));
  EXPECT_EQ(Info(UserDir).LastMessageNumber, cThreads * cEach);
  EXPECT_EQ(Info(UserDir).UIDNext, uint32_t(cThreads * cEach + 1));
}

TEST(FileStoreAttach, InstallsItsHandlersAndClearsThemOnDetachAndDestruction) {
  TqxImap4Server First, Second;
  First.OnGetMessagesEx = [](auto&&...) {};
  First.OnCreateMailBox = [](auto&&...) {};
  const auto Installed = [](const TqxImap4Server& S) {
    return int(bool(S.OnGetMailBoxes)) + bool(S.OnUpdateMailBox) + bool(S.OnCreateMailBox) +
           bool(S.OnDeleteMailBox) + bool(S.OnRenameMailBox) + bool(S.OnGetMessages) + bool(S.OnUpdateMessages) +
           bool(S.OnDeleteMessage) + bool(S.OnGetMessageSource) + bool(S.OnGetMessageHeader) +
           bool(S.OnAppendMessage) +
           bool(S.OnAppendMessageEx) + bool(S.OnGetMailBoxVersion) + bool(S.OnClaimRecent);
  };
  {
    TqxImap4FileHandler Store;
    Store.SetServer(&First);
    EXPECT_EQ(Store.Server(), &First);
    EXPECT_EQ(Installed(First), 14);
    Store.SetServer(&Second);
    EXPECT_EQ(Installed(First), 0);
    EXPECT_EQ(Installed(Second), 14);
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
