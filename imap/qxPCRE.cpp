#include "imap/qxPCRE.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <vector>

namespace qx {

namespace {

std::string ErrorText(int ACode) {
  PCRE2_UCHAR Buffer[256];
  const int Length = pcre2_get_error_message(ACode, Buffer, sizeof(Buffer));
  if (Length < 0) return "error " + std::to_string(ACode);
  return std::string(reinterpret_cast<const char*>(Buffer), size_t(Length));
}

struct TCodeDeleter {
  void operator()(pcre2_code* ACode) const noexcept { pcre2_code_free(ACode); }
};
struct TMatchDataDeleter {
  void operator()(pcre2_match_data* AData) const noexcept { pcre2_match_data_free(AData); }
};
struct TMatchContextDeleter {
  void operator()(pcre2_match_context* AContext) const noexcept { pcre2_match_context_free(AContext); }
};

}  // namespace

struct TPCRE::TImpl {
  std::unique_ptr<pcre2_code, TCodeDeleter> Code;
  std::unique_ptr<pcre2_match_data, TMatchDataDeleter> MatchData;
  std::unique_ptr<pcre2_match_context, TMatchContextDeleter> MatchContext;
  // The automaton's working states: each takes three ints in each of two
  // lists, and no more states can be alive at once than the compiled
  // expression has code units, so this never runs short.
  std::vector<int> Workspace;
};

TPCRE::TPCRE() : FImpl(std::make_unique<TImpl>()) {}

TPCRE::~TPCRE() = default;

void TPCRE::Compile(std::string_view APattern, TPCREOptions AOptions) {
  FImpl->Code.reset();
  FImpl->MatchData.reset();
  FImpl->Workspace.clear();
  FStudied = false;
  FOptions = AOptions;
  uint32_t Flags = 0;
  if (AOptions.Contains(poCaseless)) Flags |= PCRE2_CASELESS;
  // The automaton refuses expressions compiled for invalid UTF-8.
  if (AOptions.Contains(poUtf)) Flags |= AOptions.Contains(poAutomaton) ? PCRE2_UTF : PCRE2_UTF | PCRE2_MATCH_INVALID_UTF;
  if (AOptions.Contains(poAnchored)) Flags |= PCRE2_ANCHORED;
  if (AOptions.Contains(poDollarEndOnly)) Flags |= PCRE2_DOLLAR_ENDONLY;
  int ErrorCode = 0;
  PCRE2_SIZE ErrorOffset = 0;
  // PCRE2_NEVER_BACKSLASH_C: \C could split a UTF-8 character and is no
  // use to anyone here.
  pcre2_code* Code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(APattern.data()), APattern.size(),
                                   Flags | PCRE2_NEVER_BACKSLASH_C, &ErrorCode, &ErrorOffset, nullptr);
  if (Code == nullptr) throw EPCRE("PCRE/compile: " + ErrorText(ErrorCode), ErrorCode);
  FImpl->Code.reset(Code);
  FImpl->MatchData.reset(pcre2_match_data_create(uint32_t(cPairCount), nullptr));
  if (!FImpl->MatchData) throw std::bad_alloc();
  if (AOptions.Contains(poAutomaton)) {
    size_t Size = 0;
    pcre2_pattern_info(Code, PCRE2_INFO_SIZE, &Size);
    FImpl->Workspace.resize(6 * (Size + 8));
  }
}

bool TPCRE::Compiled() const noexcept { return FImpl->Code != nullptr; }

void TPCRE::Study() {
  if (!FImpl->Code) throw EPCRE("PCRE/study: .Study without .Compile");
  const int Rc = pcre2_jit_compile(FImpl->Code.get(), PCRE2_JIT_COMPLETE);
  if (Rc == 0) {
    FStudied = true;
    return;
  }
  if (Rc == PCRE2_ERROR_JIT_BADOPTION) return;
  throw EPCRE("PCRE/study: " + ErrorText(Rc), Rc);
}

void TPCRE::SetSubject(std::string AValue) {
  FSubject = std::move(AValue);
  FHasSubject = true;
}

void TPCRE::ClearSubject() noexcept {
  FSubject.clear();
  FHasSubject = false;
}

void TPCRE::SetMatchLimit(uint32_t AValue) noexcept {
  if (AValue > 0) FMatchLimit = AValue;
}

bool TPCRE::Exec() {
  if (!FHasSubject) throw EPCRE("PCRE/exec: .Exec without Subject");
  if (!FImpl->Code) throw EPCRE("PCRE/exec: .Exec without .Compile");
  if (!FImpl->MatchContext) {
    FImpl->MatchContext.reset(pcre2_match_context_create(nullptr));
    if (!FImpl->MatchContext) throw std::bad_alloc();
  }
  pcre2_set_match_limit(FImpl->MatchContext.get(), FMatchLimit);
  FOffsets.fill(0);
  const auto* Subject = reinterpret_cast<PCRE2_SPTR>(FSubject.data());
  const int Rc = FOptions.Contains(poAutomaton)
                     ? pcre2_dfa_match(FImpl->Code.get(), Subject, FSubject.size(), FStartOffset, 0,
                                       FImpl->MatchData.get(), FImpl->MatchContext.get(), FImpl->Workspace.data(),
                                       FImpl->Workspace.size())
                     : pcre2_match(FImpl->Code.get(), Subject, FSubject.size(), FStartOffset, 0,
                                   FImpl->MatchData.get(), FImpl->MatchContext.get());
  FResult = Rc;
  if (Rc == PCRE2_ERROR_NOMATCH) return false;
  if (Rc < 0) throw EPCRE("PCRE/exec: " + ErrorText(Rc), Rc);
  const PCRE2_SIZE* Vector = pcre2_get_ovector_pointer(FImpl->MatchData.get());
  const uint32_t Pairs = pcre2_get_ovector_count(FImpl->MatchData.get());
  for (uint32_t I = 0; I < Pairs && I < uint32_t(cPairCount); ++I) {
    FOffsets[2 * I] = Vector[2 * I] == PCRE2_UNSET ? -1 : int(Vector[2 * I]);
    FOffsets[2 * I + 1] = Vector[2 * I + 1] == PCRE2_UNSET ? -1 : int(Vector[2 * I + 1]);
  }
  return true;
}

}  // namespace qx
