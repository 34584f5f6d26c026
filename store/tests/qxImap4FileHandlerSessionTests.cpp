// What sessions on one mailbox rely on: \Recent for one of them, the
// mailbox version, keywords.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <thread>

#include "store/tests/qxImap4FileHandlerTestSupport.h"

namespace qx::test {
namespace {

using FileStoreSessions = FileStoreTest;

const TqxMailMessageFlags cSeen{TqxMailMessageFlag::mfSeen};
const TqxMailMessageFlags cRecent{TqxMailMessageFlag::mfRecent};

// Through the bound event, as the server claims.
bool Claim(TqxImap4Server& AServer, TqxImap4CommandConnection& AConnection, TqxImap4MessageList& AMessages,
           const std::string& AMailBox = "INBOX") {
  bool Success = false;
  AServer.OnClaimRecent(AServer, AConnection, AMessages, AMailBox, Success);
  return Success;
}

std::vector<bool> RecentOf(const TqxImap4MessageList& AMessages) {
  std::vector<bool> Result;
  for (int I = 0; I < AMessages.Count(); ++I) Result.push_back(AMessages.Items(I).Flags.Contains(TqxMailMessageFlag::mfRecent));
  return Result;
}

TEST_F(FileStoreSessions, ClaimRecent_GivesRecentToTheFirstClaimerOnly) {
  Store.SetServer(&Server);
  ASSERT_EQ(AppendEx({"a"}, "INBOX", cRecent), 1u);
  ASSERT_EQ(AppendEx({"b"}, "INBOX", cRecent | cSeen), 2u);
  ASSERT_EQ(AppendEx({"c"}), 3u);
  // Two sessions list the mailbox before either claims.
  auto First = Messages();
  auto Second = Messages();
  EXPECT_EQ(RecentOf(*First), (std::vector<bool>{true, true, false}));
  // An item may come without \Recent: whether it gets it is the record's word.
  First->Items(1).Flags.Exclude(TqxMailMessageFlag::mfRecent);
  const uint64_t Before = Version();
  ASSERT_TRUE(Claim(Server, *Connection, *First));
  EXPECT_EQ(RecentOf(*First), (std::vector<bool>{true, true, false}));
  EXPECT_EQ(First->Items(1).Flags, cRecent | cSeen);
  ASSERT_TRUE(Claim(Server, *Connection, *Second));
  EXPECT_EQ(RecentOf(*Second), (std::vector<bool>{false, false, false}));
  EXPECT_EQ(Second->Items(1).Flags, cSeen);
  // \Recent moving to one session is no change the others must look for.
  EXPECT_EQ(Version(), Before);
  EXPECT_EQ(RecentOf(*Messages()), (std::vector<bool>{false, false, false}));

  // A new message is recent for the next claimer; a stale item (its UID no
  // longer its file's) and a missing file never are.
  ASSERT_EQ(AppendEx({"d"}, "INBOX", cRecent), 4u);
  auto Third = Messages();
  TqxImap4MessageItem& Stale = Third->Add(std::make_unique<TqxImap4MessageItem>(UserDir + "MAIL00000004.MSG"));
  Stale.UID = 1;
  Stale.Flags = cRecent;
  Third->Add(std::make_unique<TqxImap4MessageItem>(UserDir + "MAIL00000099.MSG")).Flags = cRecent;
  ASSERT_TRUE(Claim(Server, *Connection, *Third));
  EXPECT_EQ(RecentOf(*Third), (std::vector<bool>{false, false, false, true, false, false}));
}

TEST_F(FileStoreSessions, ClaimRecent_ThreadsClaimingAtOnce_ExactlyOneWinsEachMessage) {
  Store.SetServer(&Server);
  constexpr int cMessages = 12;
  constexpr int cThreads = 6;
  for (int I = 0; I < cMessages; ++I) ASSERT_NE(AppendEx({"m"}, "INBOX", cRecent), TqxImap4MessageItem::NoUID);
  std::vector<std::unique_ptr<TqxImap4MessageList>> Lists;
  for (int T = 0; T < cThreads; ++T) Lists.push_back(Messages());
  std::atomic<int> Ready{0};
  std::vector<std::thread> Threads;
  for (int T = 0; T < cThreads; ++T)
    Threads.emplace_back([&, T] {
      TqxImap4CommandConnection Own;
      Own.SetUserName("tester");
      // Start together, so that the claims really overlap.
      ++Ready;
      while (Ready.load() < cThreads) std::this_thread::yield();
      // Each claims the messages one at a time, from its own end.
      TqxImap4MessageList& Mine = *Lists[size_t(T)];
      for (int K = 0; K < Mine.Count(); ++K) {
        TqxImap4MessageList One(false);
        One.Add(&Mine.Items(T % 2 == 0 ? K : Mine.Count() - 1 - K));
        EXPECT_TRUE(Claim(Server, Own, One));
      }
    });
  for (auto& Thread : Threads) Thread.join();
  std::map<uint32_t, int> Winners;
  for (const auto& List : Lists)
    for (int I = 0; I < List->Count(); ++I)
      if (List->Items(I).Flags.Contains(TqxMailMessageFlag::mfRecent)) ++Winners[List->Items(I).UID];
  ASSERT_EQ(Winners.size(), size_t(cMessages));
  for (const auto& [UID, Count] : Winners) EXPECT_EQ(Count, 1) << "UID " << UID;
}

TEST_F(FileStoreSessions, Version_ChangesWithEveryChangeAndNeverOnReads) {
  ASSERT_TRUE(Create("Work"));
  ASSERT_EQ(AppendEx({"a"}), 1u);
  ASSERT_EQ(AppendEx({"b"}), 2u);
  const auto Flag = [this](uint32_t AUID, TqxMailMessageFlags AFlags, TqxKeywordList AKeywords = {}) {
    auto List = Messages();
    for (int I = 0; I < List->Count(); ++I)
      if (List->Items(I).UID == AUID) {
        List->Items(I).Flags = AFlags;
        List->Items(I).Keywords = std::move(AKeywords);
      }
    ASSERT_TRUE(Update(*List));
  };
  struct {
    const char* Name;
    std::function<void()> Step;
    bool Changes;
  } Cases[] = {
      {"listing", [this] { Messages(); }, false},
      {"listing by name", [this] { ListNames("INBOX"); }, false},
      {"full listing", [this] { ListNames(); }, false},
      {"message text", [this] {
         TqxStringList Source;
         bool Success = false;
         Store.HandleGetMessageSource(Server, *Connection, Source, UserDir + "MAIL00000001.MSG", "INBOX", Success);
       }, false},
      {"append", [this] { AppendEx({"c"}); }, true},
      {"flags as they are", [&] { Flag(1, {}); }, false},
      {"new flags", [&] { Flag(1, cSeen); }, true},
      {"new keyword", [&] { Flag(1, cSeen, {"$Label1"}); }, true},
      {"only \\Recent in a write-back", [&] { Flag(1, cSeen | cRecent, {"$Label1"}); }, false},
      {"claim", [this] {
         auto List = Messages();
         bool Success = false;
         Store.HandleClaimRecent(Server, *Connection, *List, "INBOX", Success);
       }, false},
      {"file dropped in, then listed", [this] {
         WriteFile(UserDir + "MAIL00000050.MSG", "x\r\n");
         Messages();
       }, true},
      {"expunge", [this] {
         auto List = Messages();
         bool Success = false;
         Store.HandleDeleteMessage(Server, *Connection, List->Items(0), "INBOX", Success);
       }, true},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    const uint64_t Before = Version();
    EXPECT_NE(Before, 0u);
    Case.Step();
    EXPECT_EQ(Version() != Before, Case.Changes);
  }
}

TEST_F(FileStoreSessions, Version_OfMailBoxesCreatedRenamedAndDeleted) {
  ASSERT_TRUE(CreateDirectoryPath(UserDir + "Box/Child"));
  const uint64_t Box = Version("Box"), Child = Version("Box/Child"), Inbox = Version();
  EXPECT_NE(Box, 0u);
  ASSERT_TRUE(Rename("Box", "Moved"));
  // Sessions on the old names, a child's included, and on the new one must look again.
  EXPECT_NE(Version("Box"), Box);
  EXPECT_NE(Version("Box/Child"), Child);
  const uint64_t Moved = Version("Moved/Child");
  EXPECT_NE(Moved, 0u);
  ASSERT_TRUE(Delete("Moved/Child"));
  EXPECT_NE(Version("Moved/Child"), Moved);
  const uint64_t Gone = Version("Moved/Child");
  ASSERT_TRUE(Create("Moved/Child"));
  EXPECT_NE(Version("Moved/Child"), Gone);
  EXPECT_EQ(Version(), Inbox);
  // A name that names no directory has no version.
  EXPECT_EQ(Version("a/../b"), 0u);
  Connection->SetUserName("..");
  EXPECT_EQ(Version(), 0u);
}

TEST_F(FileStoreSessions, Keywords_RoundTripAndOlderReadersStillFindTheFlags) {
  ASSERT_EQ(AppendEx({"a"}, "INBOX", cSeen, {"$Forwarded", "NonJunk", "nonjunk", "two words", "\\Bogus", ""}), 1u);
  auto List = Messages();
  EXPECT_EQ(List->Items(0).Keywords, (TqxKeywordList{"$Forwarded", "NonJunk"}));
  EXPECT_EQ(List->Items(0).Flags, cSeen);

  List->Items(0).Keywords = {"$Junk"};
  List->Items(0).Flags = {TqxMailMessageFlag::mfAnswered, TqxMailMessageFlag::mfDraft};
  ASSERT_TRUE(Update(*List));
  List = Messages();
  EXPECT_EQ(List->Items(0).Keywords, TqxKeywordList{"$Junk"});

  // The flags text as written: what a reader knowing only the six names sees
  // once the store has folded its journal in.
  Store.Flush();
  TqxMemoryStream Data(ReadFile(UserDir + "messages.dat"));
  TqxInfoReader Reader(Data);
  ASSERT_EQ(Reader.ReadInteger(), 2);
  ASSERT_EQ(Reader.ReadInteger(), 1);
  EXPECT_EQ(Reader.ReadString(), "MAIL00000001.MSG");
  EXPECT_EQ(Reader.ReadInteger(), 1);
  const std::string FlagsText = Reader.ReadString();
  EXPECT_EQ(FlagsText, "\\Answered \\Draft $Junk");
  EXPECT_EQ(StringToFlags(FlagsText), List->Items(0).Flags);
}

}  // namespace
}  // namespace qx::test
