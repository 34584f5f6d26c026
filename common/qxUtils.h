#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/qxDateTime.h"
#include "common/qxStream.h"
#include "common/qxStringList.h"

// Helpers the framework, the IMAP service, the store and the message model
// share. All of them are safe to call from any thread on distinct data.
namespace qx {

using TBytes = std::vector<uint8_t>;

// Index 1 to 12; the mail-date parser and the IMAP date text read it.
inline constexpr std::string_view MonthNames[13] = {"",    "Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Bytes done so far (before the piece about to be added) and the total.
using TqxStringsProgressEvent = std::function<void(int64_t ABytesDone, int64_t ATotalBytes)>;

// Line splitting and loading over a list it does not own; the list must
// outlive this object. CharSet empty maps bytes to characters one to one.
class TqxStringsUtils {
public:
  explicit TqxStringsUtils(TqxStringList& AStrings) : FStrings(AStrings) {}
  TqxStringsUtils(TqxStringList& AStrings, std::string_view ACharSet) : FStrings(AStrings), FCharSet(ACharSet) {}

  TqxStringList& Strings() const { return FStrings; }
  // 0 reads a stream in one piece.
  int BatchSize() const { return FBatchSize; }
  void SetBatchSize(int AValue) { FBatchSize = AValue; }
  const std::string& CharSet() const { return FCharSet; }
  void SetCharSet(std::string_view AValue) { FCharSet = AValue; }

  TqxStringsProgressEvent OnProgress;

  // Appends the lines of AText; CR LF, LF and a lone CR each end a line and
  // a NUL ends the text. Returns the length of the unfinished last line
  // (so that the next piece can be appended to it), 0 when AText ends with
  // a line break. A text counts as ending with one when its last character
  // is LF or its second-to-last is CR, so "a" CR "b" gives 0 while "abc" CR
  // gives 4.
  int AddTextStr(std::string_view AText, bool AAppendToLast);
  // Decodes the stream from its position (at most ALimit bytes when above 0)
  // piece by piece and adds its lines, a NUL read as a blank; returns the
  // AddTextStr result of the last piece.
  int LoadFromStream(TqxStream& AStream, int64_t ALimit = 0);
  // Replaces the whole list with the decoded rest of the stream.
  void LoadTextFromStream(TqxStream& AStream);
  // Every line followed by CR LF, encoded; nothing for an empty list.
  void SaveTextToStream(TqxStream& AStream);
  // AExact: first line equal ignoring case; otherwise first line containing
  // AText ignoring case (an empty AText is contained nowhere). -1 when none.
  int IndexOf(std::string_view AText, bool AExact) const;
  // Sum of (length + 2) over the lines: the size of the text with CR LF.
  int64_t GetTextSize() const;

private:
  TqxStringList& FStrings;
  int FBatchSize = 0;
  std::string FCharSet;
};

int AddTextToList(TqxStringList& AList, std::string_view AText, bool AAppendToLast);
int LoadLinesFromStream(TqxStringList& AList, TqxStream& AStream);
int64_t GetStringsSize(const TqxStringList& AStrings);
int IndexOfLine(const TqxStringList& AList, std::string_view AText, bool AExact);
// Both raise EqxFileStreamError when the file cannot be opened or created.
void LoadStringsFromFile(const std::string& AFileName, TqxStringList& AStrings, std::string_view ACharSet = {});
void SaveStringsToFile(const TqxStringList& AStrings, const std::string& AFileName, std::string_view ACharSet = {});

// Splits AText at ASeparator outside quotes into AList (cleared first).
// AOpenQuotes[i] pairs with ACloseQuotes[i]; a pair of distinct characters
// nests. There is no escape character. A quoted part directly followed by
// more text joins it ("x y"z gives x yz); runs of separators give no empty
// pieces, but an empty pair of quotes gives one.
void SplitQuoted(std::string_view AText, TqxStringList& AList, char ASeparator, std::string_view AOpenQuotes,
                 std::string_view ACloseQuotes, bool AKeepQuotes);
// Double quotes only, not kept; the separator is a blank unless given.
void SplitQuoted(std::string_view AText, TqxStringList& AList, char ASeparator = ' ');
// Splits at ASeparator into AStrings (cleared first), dropping control
// characters (codes 1-8 and 10-31) around the items; a separator that is the
// last character adds an empty item.
void SplitText(std::string_view AText, TqxStringList& AStrings, char ASeparator);

// Words are the maximal runs of characters not in ADelimiters; N is 1-based.
int WordCount(std::string_view AText, std::string_view ADelimiters);
int WordPosition(int N, std::string_view AText, std::string_view ADelimiters);
std::string ExtractWord(int N, std::string_view AText, std::string_view ADelimiters);

// 1-based; 0 when ASub is empty, AStart < 1 or ASub is not found at or after AStart.
int TextPos(std::string_view ASub, std::string_view AText, int AStart = 1);
// Last position at or before AStart (-1: the end) where ASub occurs, ignoring
// ASCII case; 0 when there is none or ASub is empty.
int TextRPos(std::string_view ASub, std::string_view AText, int AStart = -1);
std::string TrimRightChars(std::string_view AText, std::string_view ASet);
// Quotes AText unless it already starts with AOpen or ends with AClose.
std::string QuoteText(std::string_view AText, char AOpen = '"', char AClose = '"');
std::string UnquoteText(std::string_view AText, char AOpen, char AClose);
inline std::string UnquoteText(std::string_view AText, char AOpen = '"') { return UnquoteText(AText, AOpen, AOpen); }
// Index of the first entry equal to AText ignoring ASCII case, -1 when none.
int IndexOfText(std::string_view AText, std::span<const std::string_view> AArray);
int IndexOfText(std::string_view AText, std::span<const std::string> AArray);
int IndexOfText(std::string_view AText, std::initializer_list<std::string_view> AArray);

// The local zone offset now as sign, hours and minutes: "+0530", "-0500";
// "+" at UTC and east of it.
std::string GetTimeZoneText();
// "+hhmm" / "-hhmm" as a fraction of a day (east positive); 0 for zone
// names and anything malformed or out of range.
TDateTime TimeZoneToDateTime(std::string_view AText);
// Mail-header dates ("Tue, 15 Nov 1994 08:12:31 +0200"). ADateTime is the
// moment in local time, AZone the numeric zone as a fraction of a day; both
// stay 0 when day, month or year is missing. A date without a zone loses its
// time of day (the time token is read as the zone). Raises EqxConvertError
// for a non-numeric day or year, an unknown month name followed by more text
// and impossible dates or times.
void ParseMailDateTime(std::string_view AText, TDateTime& ADateTime, TDateTime& AZone);
TDateTime ParseMailDate(std::string_view AText);
// "h:m:s" with optional AM/PM; missing or non-numeric parts are 0; raises
// EqxConvertError for out-of-range parts.
TDateTime ParseTimeText(std::string_view AText);
TDateTime UtcToLocalTime(TDateTime ADateTime);

// File times are 100-ns units since 1601-01-01 UTC.
// 0 when the file time cannot be converted.
TDateTime FileTimeToLocalDateTime(int64_t AFileTime);
int64_t LocalDateTimeToFileTime(TDateTime ADateTime);
// Last-write time as local time; the current local time when the file cannot be read.
TDateTime GetFileDate(const std::string& AFileName);
// Sets last-access and last-write time, creating an empty file when missing;
// a file that cannot be opened for writing is left alone.
void SetFileDate(const std::string& AFileName, TDateTime ADateTime);
// Appends the platform separator "/" despite its name, which callers share.
std::string AddTrailingBackslash(std::string_view APath);
// Creates APath and every missing parent; true when it exists afterwards.
bool CreateDirectoryPath(std::string_view APath);
// CreateDirectoryPath of the part of AFileName up to and including the last "/".
bool CreateFileDirectories(std::string_view AFileName);
// Deletes everything below APath, then APath; returns whether APath itself
// was removed. Symbolic links are removed, never followed, and a link given
// as APath is left alone (false).
bool DeleteDirectoryTree(std::string_view APath);

// Two upper-case hex digits per byte, ASeparator between bytes.
std::string BytesToHex(const TBytes& ABytes, std::string_view ASeparator = {});
std::string BytesToHex(const void* APointer, size_t ACount);
// errno of the calling thread.
int GetLastSystemError();
// The system's message for an errno value, trimmed.
std::string SysErrorText(int ACode);
// Login name of the effective user; empty when it cannot be found. While
// the calling thread impersonates an account (below), that account's name.
std::string GetCurrentUserName();
// The impersonation of an authenticated client: from ImpersonateThreadUser
// until RevertThreadUser, GetCurrentUserName on the calling thread answers
// AUserName. Only the calling thread is affected; the process keeps its
// own user, so nothing changes for files or other threads. Setting again
// replaces the name; reverting when nothing is set does nothing.
void ImpersonateThreadUser(std::string AUserName);
void RevertThreadUser() noexcept;

// A plain byte buffer. Memory comes and goes only through AllocateMemory and
// FreeMemory so that a descendant can use another allocator; such a
// descendant must call FreeMemory from its own destructor (and allocate in
// its own constructor), since the base can reach only its own versions there.
class TqxBinaryData {
public:
  TqxBinaryData() = default;
  explicit TqxBinaryData(int64_t ASize);
  virtual ~TqxBinaryData();
  TqxBinaryData(const TqxBinaryData&) = delete;
  TqxBinaryData& operator=(const TqxBinaryData&) = delete;

  uint8_t* Data() const { return FData; }
  int64_t DataSize() const { return FDataSize; }

  // Frees the old bytes and allocates ASize (nothing when ASize <= 0).
  void Allocate(int64_t ASize);
  // From the stream's position to its end.
  void LoadFromStream(TqxStream& AStream);
  void SaveToStream(TqxStream& AStream) const;
  // Lowers DataSize, keeping the allocation.
  void Reduce(int64_t ASize);
  TBytes ToBytes() const;
  // At most ACount bytes from AStart (ACount < 0: all of the rest); nothing
  // there gives an empty buffer.
  void FromBytes(const TBytes& ABytes, int64_t AStart = 0, int64_t ACount = -1);
  // The bytes as UTF-16LE, DataSize / 2 units, one trailing NUL dropped.
  std::u16string ToWideString() const;

protected:
  // Set FData to ASize new bytes; FDataSize is the caller's business.
  virtual void AllocateMemory(int64_t ASize);
  // Release FData and set it to null.
  virtual void FreeMemory();

  uint8_t* FData = nullptr;
  int64_t FDataSize = 0;
};

}  // namespace qx
