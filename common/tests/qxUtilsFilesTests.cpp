#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "common/qxUtils.h"
#include "common/tests/qxUtilsTestHelpers.h"

using namespace qx;

namespace {

bool IsDir(const std::string& APath) {
  struct stat Info {};
  return ::stat(APath.c_str(), &Info) == 0 && S_ISDIR(Info.st_mode);
}

bool Exists(const std::string& APath) {
  struct stat Info {};
  return ::lstat(APath.c_str(), &Info) == 0;
}

void WriteFile(const std::string& APath, const std::string& AText) { std::ofstream(APath) << AText; }

std::string ReadFile(const std::string& APath) {
  std::ifstream In(APath);
  return std::string(std::istreambuf_iterator<char>(In), {});
}

class FilesTest : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_TRUE(FTemp.Valid()); }
  qx::test::TTempDir FTemp;
};

}  // namespace

TEST(AddTrailingBackslash, AppendsTheSeparatorOnce) {
  EXPECT_EQ(AddTrailingBackslash(""), "");
  EXPECT_EQ(AddTrailingBackslash("a"), "a/");
  EXPECT_EQ(AddTrailingBackslash("/var/mail/"), "/var/mail/");
  EXPECT_EQ(AddTrailingBackslash("/"), "/");
}

TEST_F(FilesTest, SetFileDate_MissingFile_CreatedEmptyWithBothTimes) {
  auto Zone = qx::test::NewYork();
  const std::string File = FTemp / "new.msg";
  const TDateTime Summer = EncodeDate(2024, 7, 1) + EncodeTime(12, 34, 56, 789);
  SetFileDate(File, Summer);

  struct stat Info {};
  ASSERT_EQ(::stat(File.c_str(), &Info), 0);
  EXPECT_EQ(Info.st_size, 0);
  // 12:34:56.789 EDT is 16:34:56.789 UTC.
  const int64_t Expected = DateTimeToUnix(EncodeDate(2024, 7, 1) + EncodeTime(16, 34, 56, 0));
  EXPECT_EQ(Info.st_mtim.tv_sec, Expected);
  EXPECT_EQ(Info.st_mtim.tv_nsec, 789000000);
  EXPECT_EQ(Info.st_atim.tv_sec, Expected);
  EXPECT_EQ(DateTimeToUnixMs(GetFileDate(File)), DateTimeToUnixMs(Summer));
}

TEST_F(FilesTest, SetFileDate_ExistingFile_KeepsItsContent) {
  auto Zone = qx::test::Kolkata();
  const std::string File = FTemp / "old.msg";
  WriteFile(File, "Subject: x\r\n");
  const TDateTime When = EncodeDate(1999, 12, 31) + EncodeTime(23, 59, 59, 0);
  SetFileDate(File, When);
  EXPECT_EQ(ReadFile(File), "Subject: x\r\n");
  EXPECT_EQ(DateTimeToUnixMs(GetFileDate(File)), DateTimeToUnixMs(When));
}

TEST_F(FilesTest, SetFileDate_CannotOpen_IsIgnored) {
  SetFileDate(FTemp / "no/such/file", 45000);
  SetFileDate(FTemp.Path(), 45000);
  EXPECT_FALSE(Exists(FTemp / "no"));
}

TEST_F(FilesTest, GetFileDate_MissingFile_GivesNow) {
  const TDateTime Before = Now();
  const TDateTime Got = GetFileDate(FTemp / "missing");
  const TDateTime After = Now();
  EXPECT_GE(DateTimeToUnixMs(Got), DateTimeToUnixMs(Before));
  EXPECT_LE(DateTimeToUnixMs(Got), DateTimeToUnixMs(After));
}

TEST_F(FilesTest, CreateDirectoryPath_CreatesEveryMissingLevel) {
  const struct {
    const char* Name;
    std::string Path;
    std::string Check;
  } Cases[] = {
      {"nested", FTemp / "a/b/c", FTemp / "a/b/c"},
      {"trailing separator", FTemp / "d/e/", FTemp / "d/e"},
      {"doubled separators", FTemp / "f//g", FTemp / "f/g"},
      {"existing", FTemp / "a/b", FTemp / "a/b"},
      {"root", "/", "/"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    EXPECT_TRUE(CreateDirectoryPath(C.Path));
    EXPECT_TRUE(IsDir(C.Check));
  }
  EXPECT_TRUE(CreateDirectoryPath(""));
}

TEST_F(FilesTest, CreateDirectoryPath_RelativeSingleName_CreatedInTheWorkingDirectory) {
  char Old[4096];
  ASSERT_NE(getcwd(Old, sizeof(Old)), nullptr);
  ASSERT_EQ(chdir(FTemp.Path().c_str()), 0);
  const bool Single = CreateDirectoryPath("x");
  const bool Nested = CreateDirectoryPath("y/z");
  ASSERT_EQ(chdir(Old), 0);
  EXPECT_TRUE(Single);
  EXPECT_TRUE(Nested);
  EXPECT_TRUE(IsDir(FTemp / "x"));
  EXPECT_TRUE(IsDir(FTemp / "y/z"));
}

TEST_F(FilesTest, CreateDirectoryPath_ParentIsAFile_Fails) {
  WriteFile(FTemp / "file", "x");
  EXPECT_FALSE(CreateDirectoryPath(FTemp / "file/sub/dir"));
  EXPECT_FALSE(CreateDirectoryPath(FTemp / "file"));
}

TEST_F(FilesTest, CreateFileDirectories_CreatesOnlyTheDirectoryPart) {
  EXPECT_TRUE(CreateFileDirectories(FTemp / "user/INBOX/MAIL00000001.MSG"));
  EXPECT_TRUE(IsDir(FTemp / "user/INBOX"));
  EXPECT_FALSE(Exists(FTemp / "user/INBOX/MAIL00000001.MSG"));
  EXPECT_TRUE(CreateFileDirectories("plain.msg"));
  EXPECT_FALSE(Exists("plain.msg"));
}

TEST_F(FilesTest, DeleteDirectoryTree_RemovesEverythingBelowAndItself) {
  const std::string Root = FTemp / "tree";
  ASSERT_TRUE(CreateDirectoryPath(Root + "/a/b/c"));
  ASSERT_TRUE(CreateDirectoryPath(Root + "/.hidden"));
  WriteFile(Root + "/top.msg", "1");
  WriteFile(Root + "/a/b/c/deep.msg", "2");
  WriteFile(Root + "/.hidden/.dot", "3");
  EXPECT_TRUE(DeleteDirectoryTree(Root + "/"));
  EXPECT_FALSE(Exists(Root));
  EXPECT_FALSE(DeleteDirectoryTree(Root));
}

// A link inside the tree must go, but what it points at lies outside the
// tree and must survive.
TEST_F(FilesTest, DeleteDirectoryTree_SymbolicLinks_RemovedNeverFollowed) {
  const std::string Outside = FTemp / "outside";
  ASSERT_TRUE(CreateDirectoryPath(Outside + "/sub"));
  WriteFile(Outside + "/keep.msg", "keep");
  WriteFile(Outside + "/sub/keep2.msg", "keep");
  const std::string Root = FTemp / "tree";
  ASSERT_TRUE(CreateDirectoryPath(Root + "/inner"));
  ASSERT_EQ(symlink(Outside.c_str(), (Root + "/dirlink").c_str()), 0);
  ASSERT_EQ(symlink((Outside + "/keep.msg").c_str(), (Root + "/inner/filelink").c_str()), 0);
  ASSERT_EQ(symlink("/nonexistent/target", (Root + "/dangling").c_str()), 0);

  EXPECT_TRUE(DeleteDirectoryTree(Root));
  EXPECT_FALSE(Exists(Root));
  EXPECT_EQ(ReadFile(Outside + "/keep.msg"), "keep");
  EXPECT_EQ(ReadFile(Outside + "/sub/keep2.msg"), "keep");
}

TEST_F(FilesTest, DeleteDirectoryTree_LinkGivenAsThePath_LeftAlone) {
  const std::string Target = FTemp / "target";
  ASSERT_TRUE(CreateDirectoryPath(Target));
  WriteFile(Target + "/keep.msg", "keep");
  const std::string Link = FTemp / "link";
  ASSERT_EQ(symlink(Target.c_str(), Link.c_str()), 0);

  EXPECT_FALSE(DeleteDirectoryTree(Link));
  EXPECT_FALSE(DeleteDirectoryTree(Link + "/"));
  EXPECT_TRUE(Exists(Link));
  EXPECT_EQ(ReadFile(Target + "/keep.msg"), "keep");
}
