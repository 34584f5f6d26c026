#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>

namespace qx {

// The protocol extensions the server can offer beyond IMAP4rev1, each
// advertised in CAPABILITY while it is switched on.
enum class TqxImap4Extension : uint8_t {
  exUidPlus,  // RFC 4315: APPENDUID, COPYUID, UID EXPUNGE
  exIdle,       // RFC 2177: news of the selected mailbox as it happens
  exMove,       // RFC 6851: MOVE, UID MOVE
  exUnselect,   // RFC 3691: UNSELECT
  exNamespace,  // RFC 2342: NAMESPACE
  exId,         // RFC 2971: ID
  exEnable,     // RFC 5161: ENABLE
  // RFC 7888: literals the client sends without waiting for "+". The
  // framing takes them whatever is advertised; the data limit bounds them.
  exLiteralPlus,
  exChildren,          // RFC 3348: \HasChildren and \HasNoChildren in LIST
  exListExtended,      // RFC 5258: LIST selection and return options, several patterns
  exListStatus,        // RFC 5819: LIST ... RETURN (STATUS (...))
  exSpecialUse,        // RFC 6154: \Drafts, \Sent, ... in LIST
  exCreateSpecialUse,  // RFC 6154 5.2: CREATE name (USE (...))
  exESearch,           // RFC 4731: SEARCH RETURN (MIN MAX COUNT ALL)
  exSearchRes,         // RFC 5182: SEARCH RETURN (SAVE) and "$" for the result
  exStatusSize,        // RFC 8438: STATUS (SIZE)
  // RFC 7889: the largest APPEND, "APPENDLIMIT=n" when there is one, and
  // STATUS (APPENDLIMIT).
  exAppendLimit,
  exSort,         // RFC 5256: SORT, UID SORT
  exThread,       // RFC 5256: THREAD (ORDEREDSUBJECT, REFERENCES), UID THREAD
  exESort,        // RFC 5267 3: SORT RETURN (MIN MAX COUNT ALL)
  exPartial,      // RFC 9394: SEARCH and SORT RETURN (PARTIAL first:last)
  exSortDisplay,  // RFC 5957: SORT (DISPLAYFROM DISPLAYTO)
  // RFC 3516: FETCH BINARY[...], BINARY.SIZE and APPEND of a literal8.
  exBinary,
  // RFC 6855: ENABLE UTF8=ACCEPT, then UTF-8 mailbox names and strings.
  exUtf8Accept,
  // RFC 7888: non-synchronising literals of up to 4096 octets. Advertised
  // only while LITERAL+, which allows more, is off.
  exLiteralMinus,
  exMultiAppend,  // RFC 3502: several messages in one APPEND, all or none
  // RFC 4469: APPEND of a message put together from text and parts of
  // messages the user has already.
  exCatenate,
  // RFC 9051: offered next to IMAP4rev1; a session that enables it gets
  // the rev2 answers (no \Recent, ESEARCH for SEARCH, STATUS DELETED).
  exImap4Rev2,
  // RFC 5267 4: SEARCH RETURN (UPDATE), a result kept up to date with
  // ADDTO and REMOVEFROM; CANCELUPDATE. It rides on ESEARCH, which must be
  // on too.
  exContextSearch,
  // RFC 5267 4: the same for SORT, with positions in the sort order. It
  // rides on SORT and ESORT, which must be on too.
  exContextSort,
  // RFC 5465: NOTIFY, news of other mailboxes (STATUS, LIST) and of the
  // selected one at any time.
  exNotify,
  // RFC 7162: MODSEQ, CHANGEDSINCE, UNCHANGEDSINCE, HIGHESTMODSEQ.
  exCondStore,
  // RFC 7162 3.2: SELECT (QRESYNC ...), VANISHED. Offered only with
  // CONDSTORE and ENABLE, which it builds on.
  exQresync,
};

inline constexpr std::string_view Imap4ExtensionNames[] = {
    "UIDPLUS",       "IDLE",        "MOVE",        "UNSELECT",           "NAMESPACE", "ID",        "ENABLE",
    "LITERAL+",      "CHILDREN",    "LIST-EXTENDED", "LIST-STATUS",      "SPECIAL-USE", "CREATE-SPECIAL-USE",
    "ESEARCH",       "SEARCHRES",   "STATUS=SIZE", "APPENDLIMIT",
    // THREAD is one switch that offers both algorithms.
    "SORT", "THREAD=ORDEREDSUBJECT THREAD=REFERENCES", "ESORT", "PARTIAL", "SORT=DISPLAY",
    "BINARY", "UTF8=ACCEPT", "LITERAL-", "MULTIAPPEND", "CATENATE", "IMAP4rev2",
    "CONTEXT=SEARCH", "CONTEXT=SORT", "NOTIFY", "CONDSTORE", "QRESYNC"};

class TqxImap4Extensions {
public:
  constexpr TqxImap4Extensions() noexcept = default;
  constexpr TqxImap4Extensions(std::initializer_list<TqxImap4Extension> AMembers) noexcept {
    for (TqxImap4Extension M : AMembers) FBits |= Bit(M);
  }
  static constexpr TqxImap4Extensions FromBits(uint64_t ABits) noexcept {
    TqxImap4Extensions Result;
    Result.FBits = ABits & All().FBits;
    return Result;
  }
  static constexpr TqxImap4Extensions All() noexcept {
    TqxImap4Extensions Result;
    Result.FBits = (uint64_t(1) << std::size(Imap4ExtensionNames)) - 1;
    return Result;
  }

  constexpr bool Contains(TqxImap4Extension AMember) const noexcept { return (FBits & Bit(AMember)) != 0; }
  constexpr uint64_t Bits() const noexcept { return FBits; }
  friend constexpr bool operator==(TqxImap4Extensions, TqxImap4Extensions) noexcept = default;

private:
  static constexpr uint64_t Bit(TqxImap4Extension AMember) noexcept { return uint64_t(1) << unsigned(AMember); }

  uint64_t FBits = 0;
};

}  // namespace qx
