#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "imap/qxImap4FetchCache.h"

namespace qx::test {
namespace {

const std::string cInbox = std::string("ann\0INBOX\0" "7", 11);

TqxImap4MessageItem Message(const std::string& AName, uint32_t AUID, uint64_t ASize = 100) {
  TqxImap4MessageItem Item(AName);
  Item.UID = AUID;
  Item.Size = ASize;
  Item.Date = 45000.5;
  return Item;
}

const TqxImap4FetchStructureTexts cTexts{"(NIL \"Hello\")", "(\"TEXT\" \"PLAIN\" NIL)", "(\"TEXT\" \"PLAIN\" NIL NIL)"};

// An entry counts only for the message it was rendered for: another UID,
// size, date, handle or mailbox (another UIDVALIDITY among them) finds
// nothing, and a stale entry goes.
TEST(FetchCache, Entries_CountOnlyForTheMessageTheyWereRenderedFor) {
  const TqxImap4MessageItem Kept = Message("/m/INBOX/MAIL00000001.MSG", 1);
  const auto Changed = [&](auto AChange) {
    TqxImap4MessageItem Item = Kept;
    AChange(Item);
    return Item;
  };
  const struct {
    const char* What;
    std::string MailBox;
    TqxImap4MessageItem Asked;
    bool Found;
  } Cases[] = {
      {"the same message", cInbox, Kept, true},
      {"another UID", cInbox, Changed([](TqxImap4MessageItem& M) { M.UID = 2; }), false},
      {"another size", cInbox, Changed([](TqxImap4MessageItem& M) { M.Size = 101; }), false},
      {"another date", cInbox, Changed([](TqxImap4MessageItem& M) { M.Date += 1.0 / 86400; }), false},
      {"another handle", cInbox, Changed([](TqxImap4MessageItem& M) { M.Name = "/m/INBOX/MAIL00000002.MSG"; }), false},
      {"another mailbox", std::string("ann\0Sent\0" "7", 10), Kept, false},
      {"another user", std::string("bob\0INBOX\0" "7", 11), Kept, false},
      {"another UIDVALIDITY", std::string("ann\0INBOX\0" "8", 11), Kept, false},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.What);
    TqxImap4FetchCache Cache;
    Cache.Store(cInbox, Kept, cTexts);
    TqxImap4FetchStructureTexts Found;
    EXPECT_EQ(Cache.Find(Case.MailBox, Case.Asked, Found), Case.Found);
    if (Case.Found) {
      EXPECT_EQ(Found.Envelope, cTexts.Envelope);
      EXPECT_EQ(Found.Body, cTexts.Body);
      EXPECT_EQ(Found.BodyStructure, cTexts.BodyStructure);
    }
    // A stale entry is dropped; another mailbox's is left alone.
    const bool SameSlot = Case.MailBox == cInbox && Case.Asked.UID == Kept.UID;
    EXPECT_EQ(Cache.Count(), Case.Found || !SameSlot ? 1u : 0u);
    EXPECT_EQ(Cache.Bytes() == 0, Cache.Count() == 0);
  }
}

TEST(FetchCache, KeepsWhatWasRendered_ValuesApart_AndNothingForMessagesItCannotTell) {
  TqxImap4FetchCache Cache;
  // Values not rendered yet stay empty, whatever their neighbours hold.
  const TqxImap4FetchStructureTexts Parts[] = {{"E", "", ""}, {"", "B", ""}, {"", "", "S"}, {"E", "", "S"}};
  for (uint32_t UID = 1; UID <= 4; ++UID) Cache.Store(cInbox, Message("m", UID), Parts[UID - 1]);
  for (uint32_t UID = 1; UID <= 4; ++UID) {
    TqxImap4FetchStructureTexts Found{"x", "y", "z"};
    ASSERT_TRUE(Cache.Find(cInbox, Message("m", UID), Found));
    EXPECT_EQ(Found.Envelope, Parts[UID - 1].Envelope);
    EXPECT_EQ(Found.Body, Parts[UID - 1].Body);
    EXPECT_EQ(Found.BodyStructure, Parts[UID - 1].BodyStructure);
  }
  // Stored again: replaced, not added.
  Cache.Store(cInbox, Message("m", 1), cTexts);
  EXPECT_EQ(Cache.Count(), 4u);
  TqxImap4FetchStructureTexts Found;
  ASSERT_TRUE(Cache.Find(cInbox, Message("m", 1), Found));
  EXPECT_EQ(Found.BodyStructure, cTexts.BodyStructure);

  EXPECT_FALSE(TqxImap4FetchCache::Keeps(Message("m", TqxImap4MessageItem::NoUID)));
  EXPECT_FALSE(TqxImap4FetchCache::Keeps(Message("m", 9, 0)));
  Cache.Store(cInbox, Message("m", TqxImap4MessageItem::NoUID), cTexts);
  Cache.Store(cInbox, Message("m", 9, 0), cTexts);
  EXPECT_EQ(Cache.Count(), 4u);
}

TEST(FetchCache, StaysWithinItsBound_DroppingTheLeastRecentlyUsed) {
  // One shard, so that the order of use is the whole cache's.
  TqxImap4FetchCache Cache(4096, 1);
  const TqxImap4FetchStructureTexts Texts{std::string(900, 'e'), {}, std::string(100, 's')};
  for (uint32_t I = 0; I < 3; ++I) Cache.Store(cInbox, Message("m", I + 1), Texts);
  TqxImap4FetchStructureTexts Found;
  ASSERT_TRUE(Cache.Find(cInbox, Message("m", 1), Found));  // 1 is now the most recent
  EXPECT_EQ(Found.Envelope, Texts.Envelope);
  // Room for three: the next two push out 2 and 3, not 1.
  for (uint32_t I = 3; I < 5; ++I) Cache.Store(cInbox, Message("m", I + 1), Texts);
  EXPECT_LE(Cache.Bytes(), 4096u);
  EXPECT_EQ(Cache.Count(), 3u);
  EXPECT_TRUE(Cache.Find(cInbox, Message("m", 1), Found));
  EXPECT_FALSE(Cache.Find(cInbox, Message("m", 2), Found));
  EXPECT_FALSE(Cache.Find(cInbox, Message("m", 3), Found));
  EXPECT_TRUE(Cache.Find(cInbox, Message("m", 5), Found));

  // A lower budget drops the oldest at once; 0 keeps nothing, not even
  // what comes next.
  Cache.SetMaxBytes(2500);
  EXPECT_EQ(Cache.MaxBytes(), 2500u);
  EXPECT_LE(Cache.Bytes(), 2500u);
  EXPECT_TRUE(Cache.Find(cInbox, Message("m", 5), Found));
  EXPECT_FALSE(Cache.Find(cInbox, Message("m", 4), Found));
  Cache.SetMaxBytes(0);
  Cache.Store(cInbox, Message("m", 6), Texts);
  EXPECT_EQ(Cache.Count(), 0u);
  EXPECT_EQ(Cache.Bytes(), 0u);
}

// Sessions of many mailboxes fill and read the cache at once: each finds
// what it kept, the budget holds over all shards, and a large mailbox
// spreads over them rather than fitting one shard's part.
TEST(FetchCache, ManySessionsAtOnce_FindWhatTheyKept_WithinTheWholeBudget) {
  constexpr uint32_t cMessages = 2000;
  constexpr size_t cSessions = 6;
  TqxImap4FetchCache Cache(cMessages * cSessions * 400);
  std::vector<std::thread> Sessions;
  std::vector<uint32_t> Found(cSessions, 0);
  for (size_t S = 0; S < cSessions; ++S)
    Sessions.emplace_back([&, S] {
      const std::string MailBox = "user" + std::to_string(S) + std::string(1, '\0') + "INBOX";
      for (uint32_t Uid = 1; Uid <= cMessages; ++Uid) Cache.Store(MailBox, Message("m", Uid), cTexts);
      TqxImap4FetchStructureTexts Texts;
      for (uint32_t Uid = 1; Uid <= cMessages; ++Uid)
        if (Cache.Find(MailBox, Message("m", Uid), Texts) && Texts.BodyStructure == cTexts.BodyStructure) ++Found[S];
    });
  for (auto& Session : Sessions) Session.join();
  for (size_t S = 0; S < cSessions; ++S) EXPECT_EQ(Found[S], cMessages) << S;
  EXPECT_EQ(Cache.Count(), cMessages * cSessions);
  EXPECT_LE(Cache.Bytes(), Cache.MaxBytes());
}

}  // namespace
}  // namespace qx::test
