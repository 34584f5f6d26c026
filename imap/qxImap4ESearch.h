#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "imap/qxImap4Arguments.h"
#include "imap/qxImap4Partial.h"

// ESEARCH (RFC 4731): the RETURN options of SEARCH and the ESEARCH answer
// that replaces the SEARCH one when they are given. Any thread.
namespace qx {

struct TqxImap4SearchReturn {
  // RETURN was given: answer ESEARCH, not SEARCH.
  bool Given = false;
  bool Min = false;
  bool Max = false;
  bool Count = false;
  bool All = false;
  bool Save = false;  // SEARCHRES: keep the result as "$"
  bool Partial = false;  // PARTIAL (RFC 9394): the page PartialRange
  TqxImap4PartialRange PartialRange;
  // CONTEXT=SEARCH, CONTEXT=SORT (RFC 5267 4): keep the result up to date.
  // Given alone it asks for no result now, only for the changes to come.
  bool Update = false;
  // RFC 5267 4.2: a hint that more pages of the result will be asked for;
  // it changes no answer.
  bool Context = false;
  // Whether an ESEARCH line answers: SAVE alone asks for none.
  bool Answers() const noexcept { return Given && (Min || Max || Count || All || Partial || Update); }
};

// Reads "RETURN (options)" when it is the next token, and leaves the
// tokenizer at the criteria; nothing is taken otherwise. "RETURN ()" is
// ALL, and so is a list that holds only the CONTEXT hint. False with
// AError set for a malformed list, an unknown option or PARTIAL with ALL.
bool ParseImap4SearchReturn(TqxImap4Tokenizer& ATokenizer, TqxImap4SearchReturn& AReturn, std::string& AError);

// "ESEARCH (TAG "t") [UID] MIN .. MAX .. COUNT .. PARTIAL (..) ALL .." for
// AMatches in the result's order: ascending for SEARCH, the sort order for
// SORT (RFC 5267 3), whose MIN and MAX are its first and last. MIN, MAX
// and ALL are left out when nothing matched.
std::string FormatImap4ESearch(std::string_view ATag, bool AUid, const TqxImap4SearchReturn& AReturn,
                               const std::vector<uint32_t>& AMatches);

// The untagged answer of SEARCH or SORT (ACommand) for AMatches: ESEARCH
// when RETURN asks for answers, the plain "SEARCH 2 5" form without
// RETURN, nothing for RETURN options that answer nothing (SAVE, UPDATE
// alone). A non-empty AModSeq is the highest MODSEQ of the matches
// (RFC 7162 3.1.5).
std::string FormatImap4SearchAnswer(std::string_view ACommand, std::string_view ATag, bool AUid,
                                    const TqxImap4SearchReturn& AReturn, const std::vector<uint32_t>& AMatches,
                                    const std::string& AModSeq);

// Ascending numbers as a sequence set with runs joined: "2,10:11".
std::string FormatImap4SequenceSet(const std::vector<uint32_t>& ANumbers);

}  // namespace qx
