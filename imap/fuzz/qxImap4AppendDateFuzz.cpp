#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "imap/qxImap4AppendDate.h"
#include "imap/qxImapUtils.h"

// The bytes are the date argument of APPEND. Whatever they are, the date is
// left alone or set to a finite moment; one that reads in the INTERNALDATE
// form is written back by FETCH in a form that reads as the same moment.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  const std::string_view Text(reinterpret_cast<const char*>(AData), ASize);
  constexpr qx::TDateTime cUnset = -1e9;
  qx::TDateTime Date = cUnset;
  qx::ReadAppendDate(Text, Date);
  if (Date != cUnset && !std::isfinite(Date)) abort();

  qx::TDateTime Internal = cUnset;
  if (!qx::ParseImapDateTime(Text, Internal)) return 0;
  if (!std::isfinite(Internal) || Internal != Date) abort();
  const std::string Written = qx::DateTimeToImapDate(Internal);
  qx::TDateTime Again = cUnset;
  if (!qx::ParseImapDateTime(Written, Again)) abort();
  // The offset is written in minutes; a zone's old local mean time had seconds.
  const int64_t Drift = qx::DateTimeToUnix(qx::LocalToUtc(Again)) - qx::DateTimeToUnix(qx::LocalToUtc(Internal));
  if (Drift < -59 || Drift > 59) abort();
  return 0;
}
