#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/qxStream.h"
#include "common/qxStringList.h"

namespace qx {

// A message source as the bytes the protocol sends: every line of the list
// followed by CR LF. Byte offsets are found from line starts computed on
// first use, so a caller that only reads the header never walks the body.
// The line list must outlive the text and stay unchanged. Not thread-safe.
class TqxMessageText {
public:
  explicit TqxMessageText(const TqxStringList& ALines) : FLines(ALines) {}

  const TqxStringList& Lines() const { return FLines; }
  int LineCount() const { return FLines.Count(); }
  // Total bytes.
  int64_t Size() const;
  // Offset of line AIndex's first byte; LineCount() gives Size().
  int64_t LineStart(int AIndex) const;
  // Appends bytes [ABegin, AEnd) to AStream; the range is clipped to the text.
  void Write(TqxStream& AStream, int64_t ABegin, int64_t AEnd) const;
  // The same bytes as a string.
  std::string Slice(int64_t ABegin, int64_t AEnd) const;

private:
  void Index() const;
  // The line that holds byte AOffset (LineCount() for the end).
  int LineAt(int64_t AOffset) const;
  template <class TSink>
  void Emit(int64_t ABegin, int64_t AEnd, TSink&& ASink) const;

  const TqxStringList& FLines;
  mutable std::vector<int64_t> FStarts;
};

}  // namespace qx
