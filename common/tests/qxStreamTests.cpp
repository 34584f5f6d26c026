/*
 * Checks the memory and file streams through their shared position, size and read calls, including
 * what happens at the end of data and when a file cannot be opened.
 */
#include "common/qxStream.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "common/qxError.h"

using namespace qx;

// Writing in the middle overwrites and extends. At the end Read returns 0 while ReadBuffer throws,
// and shrinking pulls the position back from 12 to 5.
TEST(MemoryStream, ReadWriteSeekKeepPositionAndSize) {
  TqxMemoryStream Stream;
  Stream.WriteString("hello world");
  EXPECT_EQ(Stream.Position(), 11);
  Stream.SetPosition(6);
  Stream.WriteString("there!");
  EXPECT_EQ(Stream.ToString(), "hello there!");
  EXPECT_EQ(Stream.Seek(-6, TqxSeekOrigin::soEnd), 6);
  EXPECT_EQ(Stream.ReadRest(), "there!");
  char Byte = 0;
  EXPECT_EQ(Stream.Read(&Byte, 1), 0);
  EXPECT_THROW(Stream.ReadBuffer(&Byte, 1), EqxStreamError);
  Stream.SetSize(5);
  EXPECT_EQ(Stream.Position(), 5);
  EXPECT_EQ(Stream.ToString(), "hello");
}

// A count of 0 ignores the source position; any other count starts there. The last call asks for
// 10 with only 2 bytes left.
TEST(MemoryStream, CopyFrom_ZeroCopiesWholeSourceFromStart) {
  TqxMemoryStream Source("abcdef");
  Source.SetPosition(4);
  TqxMemoryStream Target;
  EXPECT_EQ(Target.CopyFrom(Source, 0), 6);
  EXPECT_EQ(Target.ToString(), "abcdef");
  Source.SetPosition(1);
  TqxMemoryStream Part;
  EXPECT_EQ(Part.CopyFrom(Source, 3), 3);
  EXPECT_EQ(Part.ToString(), "bcd");
  EXPECT_THROW(Part.CopyFrom(Source, 10), EqxStreamError);
}

TEST(FileStream, CreateWriteReopenRead) {
  char Dir[] = "/tmp/qxstreamXXXXXX";
  ASSERT_NE(mkdtemp(Dir), nullptr);
  const std::string Name = std::string(Dir) + "/f.txt";
  {
    // The inner block closes the file before it is opened again for reading.
    TqxFileStream File(Name, TqxFileMode::fmCreate);
    File.WriteString("line1\r\nline2");
  }
  {
    TqxFileStream File(Name, TqxFileMode::fmOpenRead);
    EXPECT_EQ(File.Size(), 12);
    File.SetPosition(7);
    EXPECT_EQ(File.ReadRest(), "line2");
  }
  ::unlink(Name.c_str());
  ::rmdir(Dir);
}

TEST(FileStream, OpenFailureCarriesNameAndReason) {
  try {
    TqxFileStream File("/nonexistent-dir/x.msg", TqxFileMode::fmOpenRead);
    FAIL() << "opened a missing file";
  } catch (const EqxFileStreamError& E) {
    EXPECT_EQ(std::string(E.what()), "Cannot open file \"/nonexistent-dir/x.msg\". No such file or directory");
    // The system error number is kept beside the text.
    EXPECT_EQ(E.ErrorCode(), ENOENT);
  }
  EXPECT_THROW(TqxFileStream("/nonexistent-dir/x.msg", TqxFileMode::fmCreate), EqxFileStreamError);
}
