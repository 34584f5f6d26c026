// The change journal's descriptor: one per open index, reused by every
// commit, let go when the journal is folded, the index dropped or its
// mailbox deleted or renamed, and bounded for the process.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/qxError.h"
#include "store/qxImap4MessageJournal.h"
#include "store/tests/qxImap4FileHandlerTestSupport.h"

namespace qx::test {
namespace {

using TqxKind = TqxImap4MessageJournal::TqxKind;

const TqxMailMessageFlags cSeen{TqxMailMessageFlag::mfSeen};

// The descriptors of this process open on APath, a file since removed
// included (its link then ends in " (deleted)").
std::vector<int> DescriptorsOn(const std::string& APath) {
  std::vector<int> Found;
  for (const auto& Entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    char Target[PATH_MAX];
    const ssize_t Length = ::readlink(Entry.path().c_str(), Target, sizeof Target - 1);
    if (Length <= 0) continue;
    const std::string Link(Target, size_t(Length));
    if (Link == APath || Link == APath + " (deleted)") Found.push_back(std::stoi(Entry.path().filename().string()));
  }
  return Found;
}

TqxImap4MessageJournal::TqxEntry FlagsLine(uint32_t AUID, uint64_t AModSeq) {
  TqxImap4MessageJournal::TqxEntry Entry;
  Entry.Kind = TqxKind::jkFlags;
  Entry.UID = AUID;
  Entry.ModSeq = AModSeq;
  Entry.Flags = "\\Seen";
  return Entry;
}

class FileStoreJournalDescriptor : public FileStoreTest {
protected:
  std::string Journal(const std::string& ADir) const { return ADir + "messages.dat.journal"; }
  bool SeeFirst(const std::string& AMailBox = "INBOX") {
    auto List = Messages(AMailBox);
    if (!List || List->Count() == 0) return false;
    TqxImap4MessageList One(true);
    TqxImap4MessageItem& Copy = One.Add(std::make_unique<TqxImap4MessageItem>(List->Items(0)));
    Copy.Flags = Copy.Flags.Contains(TqxMailMessageFlag::mfSeen) ? TqxMailMessageFlags{} : cSeen;
    return Update(One, AMailBox);
  }
};

TEST_F(FileStoreJournalDescriptor, Commits_ReuseOneDescriptor_AndTheFoldLetsItGo) {
  const int Lower = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(Lower, 0);
  // The first change writes the messages info whole; the second starts the
  // journal.
  ASSERT_NE(AppendEx({"Subject: a", "", "a"}), TqxImap4MessageItem::NoUID);
  ASSERT_NE(AppendEx({"Subject: b", "", "b"}), TqxImap4MessageItem::NoUID);
  const std::vector<int> First = DescriptorsOn(Journal(UserDir));
  ASSERT_EQ(First.size(), 1u);
  ASSERT_LT(Lower, First[0]);
  // A number below the journal's falls free: a journal opened again would
  // take it.
  ::close(Lower);
  for (int I = 0; I < 5; ++I) ASSERT_TRUE(SeeFirst());
  ASSERT_NE(AppendEx({"Subject: c", "", "c"}), TqxImap4MessageItem::NoUID);
  EXPECT_EQ(DescriptorsOn(Journal(UserDir)), First);

  // Folded into the messages info once it outgrows the mailbox: the
  // journal is removed, and no descriptor keeps it alive.
  for (int I = 0; I < 300 && PathExists(Journal(UserDir)); ++I) ASSERT_TRUE(SeeFirst());
  EXPECT_FALSE(PathExists(Journal(UserDir)));
  EXPECT_TRUE(DescriptorsOn(Journal(UserDir)).empty());
  // The next change starts a new journal, on a descriptor of its own.
  ASSERT_TRUE(SeeFirst());
  EXPECT_EQ(DescriptorsOn(Journal(UserDir)).size(), 1u);
}

TEST_F(FileStoreJournalDescriptor, DeletedOrRenamedMailBox_KeepsNoDescriptor) {
  ASSERT_TRUE(Create("Gone"));
  ASSERT_TRUE(Create("Moved"));
  for (const char* Name : {"Gone", "Moved"})
    for (int I = 0; I < 2; ++I) ASSERT_NE(AppendEx({"Subject: a", "", "a"}, Name), TqxImap4MessageItem::NoUID);
  ASSERT_EQ(DescriptorsOn(Journal(UserDir + "Gone/")).size(), 1u);
  ASSERT_EQ(DescriptorsOn(Journal(UserDir + "Moved/")).size(), 1u);

  ASSERT_TRUE(Delete("Gone"));
  EXPECT_TRUE(DescriptorsOn(Journal(UserDir + "Gone/")).empty());

  ASSERT_TRUE(Rename("Moved", "There"));
  EXPECT_TRUE(DescriptorsOn(Journal(UserDir + "Moved/")).empty());
  EXPECT_TRUE(DescriptorsOn(Journal(UserDir + "There/")).empty());
  // Under its new name the mailbox keeps its message and writes on.
  ASSERT_TRUE(SeeFirst("There"));
  EXPECT_EQ(DescriptorsOn(Journal(UserDir + "There/")).size(), 1u);
  EXPECT_EQ(Messages("There")->Items(0).Flags.Contains(TqxMailMessageFlag::mfSeen), true);
}

TEST_F(FileStoreJournalDescriptor, WhileTheWriterKeepsItsDescriptor_TheJournalOnDiskIsWhatACrashLeaves) {
  ASSERT_EQ(AppendEx({"Subject: a", "", "a"}), 1u);
  ASSERT_EQ(AppendEx({"Subject: b", "", "b"}), 2u);
  ASSERT_TRUE(SeeFirst());
  ASSERT_EQ(DescriptorsOn(Journal(UserDir)).size(), 1u);
  // A second store over the same files, the first still running and
  // never folding: it sees exactly what a process killed now would leave.
  const std::string Base = ReadFile(UserDir + "messages.dat");
  const std::string Lines = ReadFile(Journal(UserDir));
  TTestFileHandler Again;
  Again.SetMailBoxDir(Root);
  TqxImap4MessageList List(true);
  bool Success = false;
  Again.HandleGetMessages(Server, *Connection, List, "INBOX", Success);
  ASSERT_TRUE(Success);
  ASSERT_EQ(List.Count(), 2);
  EXPECT_EQ(List.Items(0).UID, 1u);
  EXPECT_TRUE(List.Items(0).Flags.Contains(TqxMailMessageFlag::mfSeen));
  EXPECT_EQ(List.Items(1).UID, 2u);
  // Replaying wrote nothing over the running store's files.
  EXPECT_EQ(ReadFile(UserDir + "messages.dat"), Base);
  EXPECT_EQ(ReadFile(Journal(UserDir)), Lines);
}

TEST(MessageJournalWriter, BeyondTheProcessBound_AppendsStillLand_OnADescriptorOpenedForEach) {
  TTempDir Temp;
  ASSERT_TRUE(Temp.Valid());
  const int Before = TqxImap4MessageJournal::KeptDescriptors();
  const int Count = TqxImap4MessageJournal::cKeptDescriptors - Before + 2;
  std::vector<std::unique_ptr<TqxImap4MessageJournal>> Writers;
  for (int I = 0; I < Count; ++I) {
    Writers.push_back(std::make_unique<TqxImap4MessageJournal>(Temp / ("j" + std::to_string(I))));
    ASSERT_GT(Writers.back()->Append({FlagsLine(1, 2)}, false, 0), 0u);
  }
  EXPECT_EQ(TqxImap4MessageJournal::KeptDescriptors(), TqxImap4MessageJournal::cKeptDescriptors);
  TqxImap4MessageJournal& Last = *Writers.back();
  EXPECT_FALSE(Last.IsOpen());
  uint64_t Size = TqxImap4MessageJournal::Read(Last.FileName()).SoundSize;
  Size += Last.Append({FlagsLine(1, 3)}, true, Size);
  Last.Sync();
  const auto Contents = TqxImap4MessageJournal::Read(Last.FileName());
  EXPECT_EQ(Contents.Entries.size(), 2u);
  EXPECT_EQ(Contents.SoundSize, Size);
  EXPECT_FALSE(Contents.Damaged());
  EXPECT_TRUE(DescriptorsOn(Last.FileName()).empty());
  Writers.clear();
  EXPECT_EQ(TqxImap4MessageJournal::KeptDescriptors(), Before);
}

TEST(MessageJournalWriter, KeptDescriptor_CutsBackALineCutShort_AndFailuresKeepNone) {
  TTempDir Temp;
  ASSERT_TRUE(Temp.Valid());
  const std::string Name = Temp / "journal";
  TqxImap4MessageJournal Writer(Name);
  const uint64_t First = Writer.Append({FlagsLine(1, 2)}, true, 0);
  ASSERT_TRUE(Writer.IsOpen());
  // Half a line behind the writer's back, then an owner that knows only
  // the sound part: the next line follows the sound one.
  {
    std::FILE* File = std::fopen(Name.c_str(), "ab");
    ASSERT_NE(File, nullptr);
    std::fputs("F\t9\t9", File);
    std::fclose(File);
  }
  Writer.Close();
  Writer.Append({FlagsLine(1, 3)}, true, First);
  const auto Contents = TqxImap4MessageJournal::Read(Name);
  EXPECT_EQ(Contents.Entries.size(), 2u);
  EXPECT_FALSE(Contents.Damaged());

  TqxImap4MessageJournal Nowhere(Temp / "missing/journal");
  const int Before = TqxImap4MessageJournal::KeptDescriptors();
  try {
    Nowhere.Append({FlagsLine(1, 2)}, true, 0);
    ADD_FAILURE() << "no error";
  } catch (const EqxFileStreamError& E) {
    EXPECT_EQ(E.ErrorCode(), ENOENT);
  }
  EXPECT_FALSE(Nowhere.IsOpen());
  EXPECT_EQ(TqxImap4MessageJournal::KeptDescriptors(), Before);
}

}  // namespace
}  // namespace qx::test
