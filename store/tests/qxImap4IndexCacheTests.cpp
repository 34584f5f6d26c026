// Indexes kept warm after their last session left: reused while the files
// are unchanged, loaded again when they changed, dropped oldest first past
// the memory budget.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "common/qxStream.h"
#include "store/qxImap4IndexCache.h"
#include "store/tests/qxImap4FileHandlerTestSupport.h"

namespace qx::test {
namespace {

constexpr size_t cIndexBytes = 1000;
constexpr size_t cCounted = TqxImap4IndexCache::cStateBytes + cIndexBytes;

// A state let go at once, as a handler leaves it, counting cIndexBytes.
void Visit(TqxImap4IndexCache& ACache, const std::string& ADir) {
  ACache.Acquire(ADir)->Bytes = cIndexBytes;
}

TEST(IndexCache, StateLetGo_IsTheSameStateAtTheNextLook) {
  TqxImap4IndexCache Cache;
  TqxImap4MailBoxState* First = Cache.Acquire("u/").get();
  Visit(Cache, "v/");
  EXPECT_EQ(Cache.Acquire("u/").get(), First);
  EXPECT_EQ(Cache.Find("u/").get(), First);
  EXPECT_EQ(Cache.Find("w/"), nullptr);
  EXPECT_EQ(Cache.Count(), 2u);
}

TEST(IndexCache, OverBudget_DropsTheStatesAskedForLongestAgoFirst) {
  TqxImap4IndexCache Cache(3 * cCounted - 1);
  Visit(Cache, "a/");
  Visit(Cache, "b/");
  Visit(Cache, "c/");  // three counted in a budget for two: b and c were made when a, b fitted
  Visit(Cache, "a/");  // asked for again: b is now the oldest
  Visit(Cache, "d/");
  EXPECT_EQ(Cache.Dirs(), (std::vector<std::string>{"d/", "a/", "c/"}));
  // Each new state trims before it goes in.
  Visit(Cache, "e/");
  EXPECT_EQ(Cache.Dirs(), (std::vector<std::string>{"e/", "d/", "a/"}));
}

TEST(IndexCache, HeldState_IsNeverDropped) {
  TqxImap4IndexCache Cache(0);
  const std::shared_ptr<TqxImap4MailBoxState> Held = Cache.Acquire("a/");
  Held->Bytes = cIndexBytes;
  Visit(Cache, "b/");
  Visit(Cache, "c/");
  // Only b was free to go; a stays over the budget while it is held.
  EXPECT_EQ(Cache.Dirs(), (std::vector<std::string>{"c/", "a/"}));
  EXPECT_EQ(Cache.Find("a/"), Held);
}

TEST(IndexCache, ForgetBelow_DropsTheTreeHeldOrNot) {
  TqxImap4IndexCache Cache;
  const std::shared_ptr<TqxImap4MailBoxState> Held = Cache.Acquire("u/Work/");
  Visit(Cache, "u/Work/Old/");
  Visit(Cache, "u/Workshop/");
  std::vector<TqxImap4MailBoxState*> Seen;
  Cache.ForgetBelow("u/Work/", [&](TqxImap4MailBoxState& AState) { Seen.push_back(&AState); });
  EXPECT_EQ(Seen.size(), 2u);
  EXPECT_EQ(Cache.Dirs(), (std::vector<std::string>{"u/Workshop/"}));
}

using FileStoreIndexCache = FileStoreTest;

// imap.dat rewritten in place with Subscribed flipped: same inode and size.
// With AKeepTime its modification time is put back, so that only reading
// the file can tell.
void FlipSubscribedInPlace(const std::string& AInfoFile, bool AKeepTime) {
  struct stat Before {};
  ASSERT_EQ(::stat(AInfoFile.c_str(), &Before), 0);
  TqxImap4MailBoxItem Item;
  TqxImap4MailBoxStore(Item).LoadFromFile(AInfoFile);
  Item.Subscribed = !Item.Subscribed;
  TqxMemoryStream Stream;
  TqxImap4MailBoxStore(Item).SaveToStream(Stream);
  const std::string Data = Stream.ToString();
  ASSERT_EQ(Data.size(), size_t(Before.st_size));
  WriteFile(AInfoFile, Data);
  timespec Times[2] = {Before.st_atim, Before.st_mtim};
  if (!AKeepTime) Times[1].tv_sec += 10;
  ASSERT_EQ(::utimensat(AT_FDCWD, AInfoFile.c_str(), Times, 0), 0);
  struct stat After {};
  ASSERT_EQ(::stat(AInfoFile.c_str(), &After), 0);
  ASSERT_EQ(After.st_ino, Before.st_ino);
}

TEST_F(FileStoreIndexCache, IndexOfAMailBoxNobodyHasOpen_ReusedUntilItsFilesChange) {
  const struct {
    const char* Name;
    size_t Budget;
    bool KeepTime;
    bool SeesTheFile;
  } Cases[] = {
      {"kept warm, files unchanged: the index answers", TqxImap4IndexCache::cDefaultBudget, true, false},
      {"kept warm, files changed underneath: loaded again", TqxImap4IndexCache::cDefaultBudget, false, true},
      {"no budget: dropped, loaded afresh", 0, true, true},
  };
  int Row = 0;
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    const std::string Box = "Box" + std::to_string(++Row), Other = "Other" + std::to_string(Row);
    ASSERT_TRUE(Create(Box));
    ASSERT_TRUE(Create(Other));
    Store.SetIndexMemoryBudget(Case.Budget);
    ASSERT_NE(AppendEx({"Subject: a", "", "a"}, Box), TqxImap4MessageItem::NoUID);
    ASSERT_NE(Messages(Box), nullptr);
    const bool Was = MailBox(Box).Subscribed;
    // Another mailbox opened meanwhile: over a budget of 0 the first index goes.
    ASSERT_NE(Messages(Other), nullptr);
    FlipSubscribedInPlace(UserDir + Box + "/imap.dat", Case.KeepTime);
    EXPECT_EQ(MailBox(Box).Subscribed, Case.SeesTheFile ? !Was : Was);
  }
}

TEST_F(FileStoreIndexCache, DroppedIndex_KeepsTheRecentClaimsAndChanges) {
  Store.SetServer(&Server);
  Store.SetIndexMemoryBudget(0);
  ASSERT_TRUE(Create("Work"));
  ASSERT_EQ(AppendEx({"a"}, "INBOX", TqxMailMessageFlags{TqxMailMessageFlag::mfRecent}), 1u);
  ASSERT_EQ(AppendEx({"b"}, "INBOX", TqxMailMessageFlags{TqxMailMessageFlag::mfRecent}), 2u);
  auto Listed = Messages();
  ASSERT_NE(Listed, nullptr);
  bool Success = false;
  Server.OnClaimRecent(Server, *Connection, *Listed, "INBOX", Success);
  ASSERT_TRUE(Success);
  Listed->Items(0).Flags = TqxMailMessageFlags{TqxMailMessageFlag::mfSeen};
  ASSERT_TRUE(Update(*Listed));
  // INBOX's index goes when Work's is made.
  ASSERT_NE(Messages("Work"), nullptr);
  const auto Again = Messages();
  ASSERT_NE(Again, nullptr);
  ASSERT_EQ(Again->Count(), 2);
  EXPECT_EQ(Again->Items(0).Flags, TqxMailMessageFlags{TqxMailMessageFlag::mfSeen});
  EXPECT_EQ(Again->Items(1).Flags, TqxMailMessageFlags{});
}

}  // namespace
}  // namespace qx::test
