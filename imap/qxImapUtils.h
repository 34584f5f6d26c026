#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "common/qxDateTime.h"

// Flags, mailbox attributes, the selected-mailbox summary, the wire form of
// mailbox names and the INTERNALDATE text: what the IMAP server and every
// store behind its events share. All functions are safe from any thread.
namespace qx {

// A set of the first ACount members of an enumeration, member n in bit n of
// one byte, as the records keep flags.
template <typename TEnum, int ACount>
class TqxByteSet {
  static_assert(ACount > 0 && ACount <= 8);

public:
  static constexpr uint8_t ValidBits = uint8_t((1u << ACount) - 1);

  constexpr TqxByteSet() noexcept = default;
  constexpr TqxByteSet(std::initializer_list<TEnum> AMembers) noexcept {
    for (TEnum M : AMembers) Include(M);
  }

  // Bits above the last member are dropped.
  static constexpr TqxByteSet FromBits(uint8_t ABits) noexcept {
    TqxByteSet Result;
    Result.FBits = uint8_t(ABits & ValidBits);
    return Result;
  }
  static constexpr TqxByteSet All() noexcept { return FromBits(ValidBits); }

  constexpr uint8_t Bits() const noexcept { return FBits; }
  constexpr bool Empty() const noexcept { return FBits == 0; }
  constexpr bool Contains(TEnum AMember) const noexcept { return (FBits & Bit(AMember)) != 0; }
  constexpr void Include(TEnum AMember) noexcept { FBits = uint8_t(FBits | Bit(AMember)); }
  constexpr void Exclude(TEnum AMember) noexcept { FBits = uint8_t(FBits & ~Bit(AMember)); }

  constexpr TqxByteSet& operator|=(TqxByteSet A) noexcept { FBits = uint8_t(FBits | A.FBits); return *this; }
  constexpr TqxByteSet& operator&=(TqxByteSet A) noexcept { FBits = uint8_t(FBits & A.FBits); return *this; }
  // Set difference.
  constexpr TqxByteSet& operator-=(TqxByteSet A) noexcept { FBits = uint8_t(FBits & ~A.FBits); return *this; }
  friend constexpr TqxByteSet operator|(TqxByteSet A, TqxByteSet B) noexcept { return A |= B; }
  friend constexpr TqxByteSet operator&(TqxByteSet A, TqxByteSet B) noexcept { return A &= B; }
  friend constexpr TqxByteSet operator-(TqxByteSet A, TqxByteSet B) noexcept { return A -= B; }
  friend constexpr bool operator==(TqxByteSet, TqxByteSet) noexcept = default;

private:
  // A value outside the members names no bit rather than shifting out of range.
  static constexpr uint8_t Bit(TEnum AMember) noexcept {
    const unsigned N = unsigned(AMember);
    return N < unsigned(ACount) ? uint8_t(1u << N) : uint8_t(0);
  }

  uint8_t FBits = 0;
};

enum class TqxMailMessageFlag : uint8_t { mfAnswered, mfFlagged, mfDeleted, mfSeen, mfDraft, mfRecent };
using TqxMailMessageFlags = TqxByteSet<TqxMailMessageFlag, 6>;
static_assert(sizeof(TqxMailMessageFlags) == 1);

enum class TqxImap4MailBoxAttribute : uint8_t { maNoinferiors, maNoselect, maMarked, maUnmarked };
using TqxImap4MailBoxAttributes = TqxByteSet<TqxImap4MailBoxAttribute, 4>;
static_assert(sizeof(TqxImap4MailBoxAttributes) == 1);

// Indexed by member. The file store writes these letters into its messages
// info file, so they are part of that format.
inline constexpr std::string_view MailMessageFlagNames[6] = {"\\Answered", "\\Flagged", "\\Deleted",
                                                             "\\Seen",     "\\Draft",   "\\Recent"};
inline constexpr std::string_view MailBoxAttributeNames[4] = {"\\Noinferiors", "\\Noselect", "\\Marked",
                                                              "\\Unmarked"};

// The names of the members present, in bit order, one blank between them.
std::string FlagsToString(TqxMailMessageFlags AFlags);
// Every flag whose name occurs anywhere in AText, ignoring ASCII case; the
// rest of the text is not looked at, so "(\SEEN \Deleted)" and "\Seen\Draft"
// both work and unknown keywords are ignored.
TqxMailMessageFlags StringToFlags(std::string_view AText);
std::string AttributesToString(TqxImap4MailBoxAttributes AAttributes);

// The keywords of a message ("$Forwarded", "NonJunk"): atoms that are no
// system flag, in the order they were first set, each once. Keywords
// compare ignoring ASCII case, as clients spell them either way.
using TqxKeywordList = std::vector<std::string>;

bool HasKeyword(const TqxKeywordList& AKeywords, std::string_view AKeyword) noexcept;
// Nothing when the list has it already (in any case).
void AddKeyword(TqxKeywordList& AKeywords, std::string_view AKeyword);
void RemoveKeyword(TqxKeywordList& AKeywords, std::string_view AKeyword);
// Whether AWord may be a keyword: a non-empty atom (RFC 3501 9) that does
// not start with a backslash.
bool IsKeyword(std::string_view AWord) noexcept;

// The flag names in bit order, then the keywords, one blank between them:
// the FLAGS item of FETCH, and the flags text of the file store's messages
// info file (a reader that knows only the six names still finds them).
std::string FlagListToString(TqxMailMessageFlags AFlags, const TqxKeywordList& AKeywords);
// The words of a flag list, with or without its parentheses: the six names
// (any case) into AFlags, keywords into AKeywords (added to what they
// hold); a backslash word that is no system flag is passed over. False
// when a word is no atom; the words that could be read are kept.
bool ParseFlagList(std::string_view AText, TqxMailMessageFlags& AFlags, TqxKeywordList& AKeywords);

// "dd-Mmm-yyyy hh:nn:ss +hhmm" for a local date-time. The offset is the
// one in force at ADate itself (a summer date carries the summer offset),
// so the text names the same instant whenever it is made; "+0000" when
// the zone cannot be told.
std::string DateTimeToImapDate(TDateTime ADate);

// Modified UTF-7 (RFC 3501 5.1.3), the wire form of mailbox names; native
// names are UTF-8.
class TqxImapUtf7Encoder {
public:
  // Printable ASCII stays, "&" becomes "&-", every other run of characters
  // becomes "&" + its UTF-16BE code units in base64 ("," for "/", no
  // padding) + "-". Malformed UTF-8 is encoded as U+FFFD.
  static std::string Encode(std::string_view AName);
  // Never fails. Inside a run: characters outside the base64 alphabet are
  // skipped, bits that make no whole code unit are dropped, an unpaired
  // surrogate and U+0000 become "?" (a NUL would cut the name short in
  // every file-system call), and a run without "-" ends with the text. A
  // final lone "&" is dropped.
  static std::string Decode(std::string_view AText);
};

// The summary of an opened mailbox that SELECT, EXAMINE and STATUS report.
class TqxImap4MailBoxInfo {
public:
  TqxImap4MailBoxInfo() = default;
  virtual ~TqxImap4MailBoxInfo() = default;
  TqxImap4MailBoxInfo(const TqxImap4MailBoxInfo&) = default;
  TqxImap4MailBoxInfo& operator=(const TqxImap4MailBoxInfo&) = default;

  // Empty strings, zero numbers, empty sets.
  virtual void Clear();
  virtual void Assign(const TqxImap4MailBoxInfo& ASource);

  std::string Name;
  uint32_t RecentCount = 0;
  // Sequence number of the first message without \Seen; 0 when all are seen.
  uint32_t FirstUnseen = 0;
  uint32_t MessageCount = 0;
  TqxMailMessageFlags Flags;
  TqxMailMessageFlags PermanentFlags;
  std::string UIDValidity;
  uint32_t UIDNext = 0;
};

}  // namespace qx
