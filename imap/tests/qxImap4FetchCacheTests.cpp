#include <gtest/gtest.h>

#include "imap/qxImap4FetchCache.h"

namespace qx::test {
namespace {

TqxImap4MessageItem Message(const std::string& AName, uint32_t AUID, uint64_t ASize = 100) {
  TqxImap4MessageItem Item(AName);
  Item.UID = AUID;
  Item.Size = ASize;
  Item.Date = 45000.5;
  return Item;
}

TEST(FetchCache, Keys_TellMessagesApart_AndRefuseWhatTheyCannotTell) {
  EXPECT_NE(TqxImap4FetchCache::KeyOf(Message("a", 1)), TqxImap4FetchCache::KeyOf(Message("a", 2)));
  EXPECT_NE(TqxImap4FetchCache::KeyOf(Message("a", 1)), TqxImap4FetchCache::KeyOf(Message("a", 1, 101)));
  EXPECT_NE(TqxImap4FetchCache::KeyOf(Message("a", 1)), TqxImap4FetchCache::KeyOf(Message("b", 1)));
  EXPECT_EQ(TqxImap4FetchCache::KeyOf(Message("a", TqxImap4MessageItem::NoUID)), "");
  EXPECT_EQ(TqxImap4FetchCache::KeyOf(Message("a", 1, 0)), "");
}

TEST(FetchCache, StaysWithinItsBound_DroppingTheLeastRecentlyUsed) {
  TqxImap4FetchCache Cache(4096);
  const TqxImap4FetchStructureTexts Texts{std::string(900, 'e'), {}, std::string(100, 's')};
  for (int I = 0; I < 3; ++I) Cache.Store("k" + std::to_string(I), Texts);
  TqxImap4FetchStructureTexts Found;
  ASSERT_TRUE(Cache.Find("k0", Found));  // k0 is now the most recent
  EXPECT_EQ(Found.Envelope, Texts.Envelope);
  // Room for three: the next two push out k1 and k2, not k0.
  for (int I = 3; I < 5; ++I) Cache.Store("k" + std::to_string(I), Texts);
  EXPECT_LE(Cache.Bytes(), 4096u);
  EXPECT_TRUE(Cache.Find("k0", Found));
  EXPECT_FALSE(Cache.Find("k1", Found));
  EXPECT_FALSE(Cache.Find("k2", Found));
  EXPECT_TRUE(Cache.Find("k4", Found));
  EXPECT_FALSE(Cache.Find("", Found));
}

}  // namespace
}  // namespace qx::test
