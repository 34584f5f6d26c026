#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "imap/qxImap4Arguments.h"
#include "imap/qxImap4MessageSet.h"
#include "imap/qxImapUtils.h"

// The search keys of SEARCH and UID SEARCH (RFC 3501 6.4.4) as a tree, read
// from the command's arguments. Any thread; nothing is shared.
namespace qx {

enum class TqxImap4SearchKeyKind : uint8_t {
  skAll,
  skFlag,        // Flag set (FlagSet) or clear
  skKeyword,     // Text set (FlagSet) or clear
  skSequence,    // Set by sequence number
  skUid,         // Set by UID
  skSaved,       // "$": the session's saved result, resolved before matching
  skBefore,      // internal date, by Day
  skOn,
  skSince,
  skSentBefore,  // the Date header in its own zone, by Day
  skSentOn,
  skSentSince,
  skLarger,      // RFC822.SIZE against Number
  skSmaller,
  skAddress,     // Field (from, to, cc, bcc): parsed names and addresses
  skHeader,      // Field: decoded value; empty Text: the field is there
  skBody,        // decoded text of the body parts
  skText,        // decoded header and body
  skNot,         // Children[0]
  skAnd,         // every child
  skOr,          // Children[0] or Children[1]
  skModSeq,      // RFC 7162: MODSEQ at least ModSeq
};

struct TqxImap4SearchKey {
  TqxImap4SearchKeyKind Kind = TqxImap4SearchKeyKind::skAll;
  TqxMailMessageFlag Flag = TqxMailMessageFlag::mfSeen;
  bool FlagSet = true;
  // Keyword as given; search strings folded (FoldSearchText).
  std::string Text;
  // Header field name, lower case.
  std::string Field;
  uint32_t Number = 0;
  uint64_t ModSeq = 0;
  // Days since 1899-12-30, as TDateTime counts them.
  int32_t Day = 0;
  std::vector<TqxImap4MessageSetElement> Set;
  std::vector<TqxImap4SearchKey> Children;
};

enum class TqxImap4SearchParseResult : uint8_t { prOk, prBad, prBadCharset };

// The criteria of a SEARCH: an optional CHARSET and one or more keys, read
// whole (the tokenizer is left at the end). prBad with AError saying why
// for a malformed criterion; prBadCharset for a charset other than UTF-8
// and US-ASCII. The result is an skAnd of the top-level keys.
TqxImap4SearchParseResult ParseImap4SearchKeys(TqxImap4Tokenizer& ATokenizer, TqxImap4SearchKey& AKey,
                                               std::string& AError);

// Whether evaluating AKey may need the message text (header or body), and
// whether it may need the body.
bool SearchKeyNeedsText(const TqxImap4SearchKey& AKey) noexcept;
bool SearchKeyNeedsBody(const TqxImap4SearchKey& AKey) noexcept;
// Whether it may need more than the header: the body or the size.
bool SearchKeyNeedsWholeText(const TqxImap4SearchKey& AKey) noexcept;
// Whether it holds a MODSEQ key (RFC 7162 3.1.5).
bool SearchKeyUsesModSeq(const TqxImap4SearchKey& AKey) noexcept;

}  // namespace qx
