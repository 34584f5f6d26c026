// "What changed since version v": the change log beside a mailbox's index,
// and the file store's answer from it, which must agree with a listing and
// must say "not known" whenever it cannot vouch for every change.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store/qxImap4ChangeLog.h"
#include "store/tests/qxImap4FileHandlerTestSupport.h"

namespace qx::test {
namespace {

using TUids = std::vector<uint32_t>;

const TqxMailMessageFlags cSeen{TqxMailMessageFlag::mfSeen};

TUids Sorted(TUids AUids) {
  std::sort(AUids.begin(), AUids.end());
  return AUids;
}

TEST(ChangeLog, Since_NamesEachUidOnceByItsLastChange) {
  TqxImap4ChangeLog Log;
  Log.Restart(10);
  Log.Note(1, false);
  Log.Note(2, false);
  Log.Stamp(11);
  Log.Note(2, true);
  Log.Note(3, false);
  Log.Stamp(12);
  Log.Note(3, true);  // not stamped yet: newer than any version
  const struct {
    uint64_t Since;
    std::optional<std::pair<TUids, TUids>> Expected;  // changed, expunged
  } Cases[] = {
      {9, std::nullopt},
      {10, std::pair<TUids, TUids>{{1}, {2, 3}}},
      {11, std::pair<TUids, TUids>{{}, {2, 3}}},
      {12, std::pair<TUids, TUids>{{}, {3}}},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Since);
    const auto Changes = Log.Since(Case.Since);
    ASSERT_EQ(Changes.has_value(), Case.Expected.has_value());
    if (!Changes) continue;
    EXPECT_EQ(Sorted(Changes->Changed), Case.Expected->first);
    EXPECT_EQ(Sorted(Changes->Expunged), Case.Expected->second);
  }
}

TEST(ChangeLog, DroppingOldChanges_MakesTheirVersionsTooOld) {
  TqxImap4ChangeLog Log(3);
  Log.Restart(1);
  for (uint32_t UID = 1; UID <= 4; ++UID) {
    Log.Note(UID, false);
    Log.Stamp(UID + 1);
  }
  // The change of version 2 is gone: a session at 1 missed it, one at 2 knew it.
  EXPECT_EQ(Log.Floor(), 2u);
  EXPECT_FALSE(Log.Since(1));
  ASSERT_TRUE(Log.Since(2));
  EXPECT_EQ(Sorted(Log.Since(2)->Changed), (TUids{2, 3, 4}));

  // One command changing more than the log holds: nobody before it is
  // answered, from the moment the change is noted.
  for (uint32_t UID = 10; UID < 15; ++UID) Log.Note(UID, false);
  EXPECT_FALSE(Log.Since(5));
  Log.Stamp(6);
  EXPECT_FALSE(Log.Since(5));
  ASSERT_TRUE(Log.Since(6));
  EXPECT_TRUE(Log.Since(6)->Changed.empty());
}

// Only a UID's last change is kept: changing the same messages over and
// over never pushes the log past them, so every version since it began is
// still answered.
TEST(ChangeLog, RepeatedChangesOfTheSameMessages_KeepOneEntryEach_AndEveryVersionAnswered) {
  TqxImap4ChangeLog Log(3);
  Log.Restart(100);
  uint64_t Version = 100;
  for (int Round = 0; Round < 1000; ++Round) {
    for (uint32_t UID = 1; UID <= 3; ++UID) Log.Note(UID, false);
    Log.Stamp(++Version);
  }
  Log.Note(2, true);
  Log.Stamp(++Version);
  EXPECT_EQ(Log.Size(), 3u);
  EXPECT_EQ(Log.Floor(), 100u);
  const struct {
    uint64_t Since;
    TUids Changed, Expunged;
  } Cases[] = {
      {100, {1, 3}, {2}},
      {Version - 2, {1, 3}, {2}},
      {Version - 1, {}, {2}},
      {Version, {}, {}},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Since);
    const auto Changes = Log.Since(Case.Since);
    ASSERT_TRUE(Changes);
    EXPECT_EQ(Sorted(Changes->Changed), Case.Changed);
    EXPECT_EQ(Sorted(Changes->Expunged), Case.Expunged);
  }
  // A message that went and came back under its UID is changed, not gone.
  Log.Note(2, false);
  EXPECT_EQ(Sorted(Log.Since(Version)->Changed), TUids{2});
  EXPECT_TRUE(Log.Since(Version)->Expunged.empty());
}

class FileStoreChanges : public FileStoreTest {
protected:
  void FillInbox(int ACount) {
    for (int I = 1; I <= ACount; ++I) {
      char Name[32];
      std::snprintf(Name, sizeof Name, "MAIL%.8d.MSG", I);
      WriteFile(UserDir + Name, "Subject: " + std::to_string(I) + "\r\n\r\nbody\r\n");
    }
    ASSERT_EQ(Messages()->Count(), ACount);
  }
  std::unique_ptr<TqxImap4MessageChanges> Changes(uint64_t ASince, TTestFileHandler& AStore) {
    auto Result = std::make_unique<TqxImap4MessageChanges>();
    AStore.HandleGetMessageChanges(Server, *Connection, "INBOX", ASince, *Result);
    return Result;
  }
  std::unique_ptr<TqxImap4MessageChanges> Changes(uint64_t ASince) { return Changes(ASince, Store); }
  void SetFlags(uint32_t AUID, TqxMailMessageFlags AFlags) {
    auto List = Messages();
    TqxImap4MessageList One(true);
    for (int I = 0; I < List->Count(); ++I)
      if (List->Items(I).UID == AUID) One.Add(std::make_unique<TqxImap4MessageItem>(List->Items(I))).Flags = AFlags;
    ASSERT_EQ(One.Count(), 1);
    ASSERT_TRUE(Update(One));
  }
  void Expunge(uint32_t AUID) {
    auto List = Messages();
    for (int I = 0; I < List->Count(); ++I)
      if (List->Items(I).UID == AUID) {
        bool Success = false;
        Store.HandleDeleteMessage(Server, *Connection, List->Items(I), "INBOX", Success);
        ASSERT_TRUE(Success);
      }
  }
  static TUids UidsOf(const TqxImap4MessageList& AList) {
    TUids Result;
    for (int I = 0; I < AList.Count(); ++I) Result.push_back(AList.Items(I).UID);
    return Sorted(Result);
  }
};

TEST_F(FileStoreChanges, Since_NamesNewChangedAndExpunged_AsTheListingHasThem) {
  FillInbox(5);
  const uint64_t Start = Version();
  SetFlags(2, cSeen);
  Expunge(3);
  const uint32_t Appended = AppendEx({"Subject: new", "", "text"});
  Expunge(5);
  const auto All = Changes(Start);
  ASSERT_TRUE(All->Known);
  EXPECT_EQ(All->Version, Version());
  EXPECT_EQ(UidsOf(All->Changed), (TUids{2, Appended}));
  EXPECT_EQ(Sorted(All->Expunged), (TUids{3, 5}));
  // Each item is what the listing says of it, \Recent and size included.
  const auto Listed = Messages();
  for (int I = 0; I < All->Changed.Count(); ++I) {
    const TqxImap4MessageItem& Item = All->Changed.Items(I);
    const TqxImap4MessageItem* Same = nullptr;
    for (int J = 0; J < Listed->Count(); ++J)
      if (Listed->Items(J).UID == Item.UID) Same = &Listed->Items(J);
    ASSERT_NE(Same, nullptr);
    EXPECT_EQ(Item.Name, Same->Name);
    EXPECT_EQ(Item.Flags, Same->Flags);
    EXPECT_EQ(Item.Size, Same->Size);
    EXPECT_EQ(Item.ModSeq, Same->ModSeq);
  }
  // Up to date: known, and nothing.
  const auto None = Changes(Version());
  ASSERT_TRUE(None->Known);
  EXPECT_EQ(None->Changed.Count(), 0);
  EXPECT_TRUE(None->Expunged.empty());
}

TEST_F(FileStoreChanges, AfterARestartOrAChangeBehindTheStoresBack_NotKnown_ThenKnownAgain) {
  FillInbox(3);
  const uint64_t Start = Version();
  SetFlags(1, cSeen);
  Expunge(2);
  {
    // A new store over the same files (a restart) replays the journal: the
    // changes are there, but it cannot say since when.
    TTestFileHandler Again;
    Again.SetMailBoxDir(Root);
    EXPECT_FALSE(Changes(Start, Again)->Known);
    TqxImap4MessageList List(true);
    bool Success = false;
    Again.HandleGetMessages(Server, *Connection, List, "INBOX", Success);
    ASSERT_TRUE(Success);
    EXPECT_EQ(UidsOf(List), (TUids{1, 3}));
    EXPECT_EQ(List.Items(0).Flags - TqxMailMessageFlags{TqxMailMessageFlag::mfRecent}, cSeen);
    uint64_t Now = 0;
    Again.HandleGetMailBoxVersion(Server, *Connection, "INBOX", Now);
    ASSERT_TRUE(Changes(Now, Again)->Known);
    TqxImap4MessageList One(true);
    One.Add(std::make_unique<TqxImap4MessageItem>(List.Items(1))).Flags = cSeen;
    Again.HandleUpdateMessages(Server, *Connection, One, "INBOX", Success);
    const auto Later = Changes(Now, Again);
    ASSERT_TRUE(Later->Known);
    EXPECT_EQ(UidsOf(Later->Changed), (TUids{3}));
  }
  // The first store sees the second one's writes as changes behind its
  // back: it loads the index again and cannot answer for before.
  EXPECT_FALSE(Changes(Start)->Known);
  EXPECT_EQ(UidsOf(*Messages()), (TUids{1, 3}));
  const uint64_t BeforeHand = Version();
  ASSERT_TRUE(Changes(BeforeHand)->Known);
  // A message file dropped in by hand: the index is loaded again.
  WriteFile(UserDir + "MAIL00000099.MSG", "Subject: by hand\r\n\r\nx\r\n");
  EXPECT_FALSE(Changes(BeforeHand)->Known);
  EXPECT_GT(Version(), BeforeHand);
  ASSERT_TRUE(Changes(Version())->Known);
}

TEST_F(FileStoreChanges, AMailBoxThatIsGone_IsNotKnown) {
  ASSERT_TRUE(Create("Work"));
  uint64_t Start = 0;
  Store.HandleGetMailBoxVersion(Server, *Connection, "Work", Start);
  ASSERT_TRUE(Delete("Work"));
  TqxImap4MessageChanges Result;
  Store.HandleGetMessageChanges(Server, *Connection, "Work", Start, Result);
  EXPECT_FALSE(Result.Known);
}

}  // namespace
}  // namespace qx::test
