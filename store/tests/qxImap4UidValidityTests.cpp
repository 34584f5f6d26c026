#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "store/qxImap4UidValidity.h"

namespace qx::test {
namespace {

TEST(UIDValidity, NewValues_AreDistinctAscending32BitNumbersNotBelowTheClock) {
  const auto Seconds = uint64_t(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  std::vector<std::vector<uint64_t>> Given(4);
  std::vector<std::thread> Threads;
  for (auto& Mine : Given)
    Threads.emplace_back([&Mine] {
      for (int I = 0; I < 200; ++I) Mine.push_back(std::stoull(NewUIDValidity()));
    });
  for (auto& Thread : Threads) Thread.join();
  std::set<uint64_t> All;
  for (const auto& Mine : Given) {
    for (size_t I = 0; I < Mine.size(); ++I) {
      EXPECT_GE(Mine[I], Seconds);
      EXPECT_LE(Mine[I], 0xFFFFFFFFu);
      if (I > 0) {
        EXPECT_GT(Mine[I], Mine[I - 1]);
      }
      EXPECT_TRUE(IsUIDValidity(std::to_string(Mine[I])));
    }
    All.insert(Mine.begin(), Mine.end());
  }
  EXPECT_EQ(All.size(), 800u);
}

TEST(UIDValidity, OnlyNonZero32BitDecimalsWithoutLeadingZerosAreKept) {
  struct {
    const char* Text;
    bool Valid;
  } Cases[] = {
      {"1", true},          {"4294967295", true}, {"1734567890", true}, {"0", false},
      {"", false},          {"4294967296", false}, {"01", false},        {"282290483231167683", false},
      {"12a", false},       {"-5", false},        {" 5", false},
  };
  for (const auto& Case : Cases) EXPECT_EQ(IsUIDValidity(Case.Text), Case.Valid) << Case.Text;
}

TEST(UIDValidity, OldStamps_BecomeStableValidNumbers) {
  const char* Stamps[] = {"282290483231167683", "0", "", "01", "99999999999"};
  std::set<std::string> Seen;
  for (const char* Stamp : Stamps) {
    SCOPED_TRACE(Stamp);
    const std::string Value = UIDValidityFromText(Stamp);
    EXPECT_TRUE(IsUIDValidity(Value)) << Value;
    EXPECT_EQ(UIDValidityFromText(Stamp), Value);
    Seen.insert(Value);
  }
  EXPECT_EQ(Seen.size(), std::size(Stamps));
  // FNV-1a of the text, as earlier conversions wrote it.
  EXPECT_EQ(UIDValidityFromText(""), "2166136261");
  EXPECT_EQ(UIDValidityFromText("a"), "3826002220");
}

}  // namespace
}  // namespace qx::test
