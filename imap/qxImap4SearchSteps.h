#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "imap/qxImap4ConnectionSteps.h"

namespace qx {

class TqxImap4CommandParams;
class TqxImap4Tokenizer;
class TqxImap4MessageItem;
class TqxImap4SearchMessage;
struct TqxImap4SearchKey;

// The search SEARCH, SORT, THREAD and the search contexts share, for one
// connection of TqxImap4Server: their criteria read and checked, then
// matched over the session's view. Refusals are raised as the server's BAD
// and NO answers.
class TqxImap4SearchSteps : public TqxImap4ConnectionSteps {
public:
  using TqxImap4ConnectionSteps::TqxImap4ConnectionSteps;

  // Called for each message that matches, in the view's order, with what
  // the search read of it (the header parsed at most once).
  using TqxImap4MatchHandler = std::function<void(TqxImap4MessageItem&, TqxImap4SearchMessage&)>;
  // Asked first, when set, for each message: one it answers true for is
  // not matched (a search context that knows the answer already).
  using TqxImap4SkipHandler = std::function<bool(const TqxImap4MessageItem&)>;
  // The search of SEARCH, SORT and THREAD: the criteria read from
  // ATokenizer to its end, "$" standing for ASaved, matched over the
  // session's view as TqxImap4Server::ProcessSearchMessages says. With
  // ACharsetFirst the criteria start with a charset of their own (SORT,
  // THREAD): BAD when it is missing, NO [BADCHARSET] when it is not UTF-8
  // or US-ASCII. With ANeedsSize the handler reads RFC822.SIZE (SORT by
  // SIZE): a message whose size the store does not know is read whole once
  // rather than its header first.
  // AUsesModSeq, when given, learns whether the criteria hold a MODSEQ key
  // (which needs CONDSTORE and a mailbox that keeps MODSEQs, else BAD).
  void MatchMessages(TqxImap4CommandParams& AParams, TqxImap4Tokenizer& ATokenizer, const std::vector<uint32_t>& ASaved,
                     bool ACharsetFirst, bool ANeedsSize, const TqxImap4MatchHandler& AOnMatch,
                     const TqxImap4SkipHandler& ASkip = {}, bool* AUsesModSeq = nullptr);
  // IMAP4rev2 (RFC 9051): BAD when the criteria hold RECENT, NEW or OLD,
  // which rev2 removed.
  static void CheckImap4Rev2SearchKey(const TqxImap4CommandParams& AParams, const TqxImap4SearchKey& AKey);
};

}  // namespace qx
