#include "imap/qxImap4Server.h"

// APPENDLIMIT (RFC 7889): the largest message the server takes, told before
// the client uploads it. One limit holds for every mailbox.
namespace qx {
namespace {

// Room for the APPEND's own text (tag, mailbox, flags, date) beside the
// message within the data limit.
constexpr int64_t cAppendTextRoom = 1024;

}  // namespace

uint64_t TqxImap4Server::AppendLimit() const noexcept {
  const int64_t Data = MaxDataSize();
  if (Data <= 0) return 0;
  return uint64_t(Data > 2 * cAppendTextRoom ? Data - cAppendTextRoom : Data / 2);
}

bool TqxImap4Server::OverAppendLimit(uint64_t ASize) const noexcept {
  const uint64_t Limit = AppendLimit();
  return HasExtension(TqxImap4Extension::exAppendLimit) && Limit > 0 && ASize > Limit;
}

}  // namespace qx
