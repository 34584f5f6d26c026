// The expunge records of a mailbox: what they answer, the file they keep,
// and how little they promise when that file is missing, damaged or of
// another writing of the messages info file.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "store/qxImap4ExpungeRecords.h"
#include "testing/qxTempDir.h"

namespace qx {
namespace {

using TUids = std::vector<uint32_t>;

// Expunge records are filled, saved and loaded, then asked which UIDs went after a given MODSEQ.
// The answer has two parts: the UIDs, and whether they are complete. It is complete only from the
// floor upwards, and the floor rises when records are dropped or their file cannot be used.
TUids Since(const TqxImap4ExpungeRecords& ARecords, uint64_t AModSeq, bool& AKnown) {
  TUids Uids;
  AKnown = ARecords.Since(AModSeq, Uids);
  return Uids;
}

class ExpungeRecordsTest : public ::testing::Test {
protected:
  void Write(const std::string& AText) { std::ofstream(File, std::ios::binary) << AText; }

  test::TTempDir Temp;
  // Built from Temp, so it must stay declared after it.
  std::string File = Temp.Path() + "messages.dat.expunged";
};

TEST_F(ExpungeRecordsTest, Saved_LoadForTheSameGeneration) {
  TqxImap4ExpungeRecords Records;
  Records.Add(3, 10);
  Records.Add(4, 11);
  Records.Save(File, 7);
  TqxImap4ExpungeRecords Loaded;
  Loaded.Load(File, 7, 50, false);
  bool Known = false;
  EXPECT_EQ(Since(Loaded, 9, Known), (TUids{3, 4}));
  EXPECT_TRUE(Known);
  // The value asked for is excluded: 9 gives both UIDs, 10 only the one expunged at 11, and 11
  // none.
  EXPECT_EQ(Since(Loaded, 10, Known), (TUids{4}));
  EXPECT_EQ(Since(Loaded, 11, Known), TUids{});
  EXPECT_TRUE(Known);
}

TEST_F(ExpungeRecordsTest, AnythingButTheirOwnFile_PromisesNothingBelowTheInfoFilesModSeq) {
  TqxImap4ExpungeRecords Written;
  Written.Add(3, 10);
  Written.Save(File, 7);
  // After the marker comes the generation, 7; each further line holds a UID and its MODSEQ.
  const std::string Whole = "QXEXPUNGED1 7 0\n3 10\n";
  const struct {
    const char* Name;
    std::string Text;  // empty: no file
    uint64_t Generation;
    bool New;
    uint64_t Floor;
  } Cases[] = {
      {"another generation", Whole, 8, false, 50},
      {"no file, records of an earlier build", "", 7, false, 50},
      {"no file, a new mailbox", "", 0, true, 0},
      {"a line cut short", "QXEXPUNGED1 7 0\n3 10\n4", 7, false, 50},
      {"a line of three", "QXEXPUNGED1 7 0\n3 10 1\n", 7, false, 50},
      {"UID 0", "QXEXPUNGED1 7 0\n0 10\n", 7, false, 50},
      {"another marker", "QXEXPUNGED2 7 0\n3 10\n", 7, false, 50},
      {"its own, whole", Whole, 7, false, 0},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    std::filesystem::remove(File);
    if (!Case.Text.empty()) Write(Case.Text);
    TqxImap4ExpungeRecords Records;
    Records.Load(File, Case.Generation, 50, Case.New);
    EXPECT_EQ(Records.Floor(), Case.Floor);
    bool Known = true;
    const TUids Uids = Since(Records, 5, Known);
    // With floor 50, asking from 5 is not known and gives no UIDs. With floor 0 it is known, and
    // UID 3 at 10 is found unless the mailbox is new.
    EXPECT_EQ(Known, Case.Floor <= 5);
    EXPECT_EQ(Uids, Case.Floor == 0 && !Case.New ? TUids{3} : TUids{});
  }
  // One that cannot be read at all counts as missing.
  std::filesystem::remove(File);
  // A directory under the file's name makes opening or reading it fail.
  ASSERT_TRUE(std::filesystem::create_directory(File));
  TqxImap4ExpungeRecords Unreadable;
  Unreadable.Load(File, 7, 50, false);
  EXPECT_EQ(Unreadable.Floor(), 50u);
}

TEST_F(ExpungeRecordsTest, ManyExpunges_DropTheOldestAndRaiseTheFloor) {
  TqxImap4ExpungeRecords Records;
  const size_t Count = TqxImap4ExpungeRecords::cMaxRecords + 1;
  for (size_t I = 1; I <= Count; ++I) Records.Add(uint32_t(I), 100 + I);
  // Half are kept: the newest.
  const uint64_t Dropped = Count - TqxImap4ExpungeRecords::cMaxRecords / 2;
  EXPECT_EQ(Records.Floor(), 100 + Dropped);
  bool Known = true;
  EXPECT_EQ(Since(Records, 100 + Dropped - 1, Known).size(), Count - Dropped);
  EXPECT_FALSE(Known);
  const TUids Newest = Since(Records, 100 + Count - 1, Known);
  EXPECT_TRUE(Known);
  EXPECT_EQ(Newest, (TUids{uint32_t(Count)}));
}

}  // namespace
}  // namespace qx
