#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "app/qxHostLogLevel.h"
#include "lmtp/qxLmtpServer.h"
#include "lmtp/qxLmtpStoreDelivery.h"

namespace qx {

struct TqxHostAccount;

// The host's LMTP side: an LMTP server delivering into the store behind
// the host's IMAP server, for the host's accounts (by user name and by
// their e-mail addresses), its events turned into "LMTP ..." log lines.
//
// Threads: as TqxHostCore; ALog runs on the LMTP server's workers and
// network thread too.
class TqxHostLmtp {
public:
  using TqxLogEvent = std::function<void(const std::string& AText)>;

  // AMailServer's storage events (answered by the host's store) take the
  // mail; ALog gets the lines, AError the server's errors. Both must
  // outlive this object.
  TqxHostLmtp(TqxImap4Server& AMailServer, const TqxLogEvent& ALog, const TqxLogEvent& AError,
              const std::atomic<bool>& AStopping);
  ~TqxHostLmtp();
  TqxHostLmtp(const TqxHostLmtp&) = delete;
  TqxHostLmtp& operator=(const TqxHostLmtp&) = delete;

  TqxLmtpServer& Server() noexcept { return FServer; }
  // Sets the log events for ALevel (as TqxHostCore::SetLogLevel). Set while stopped.
  void SetLogLevel(TqxHostLogLevel ALevel);
  void SetAccounts(const std::vector<TqxHostAccount>& AAccounts);

private:
  void Log(const std::string& AText) const {
    if (FLog) FLog(AText);
  }

  const TqxLogEvent& FLog;
  const std::atomic<bool>& FStopping;
  TqxLmtpServer FServer;
  TqxLmtpStoreDelivery FDelivery;
};

}  // namespace qx
