#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "imap/qxImap4ConnectionSteps.h"
#include "imap/qxImap4NotifySession.h"

namespace qx {

class TqxImap4CommandParams;

// What a NOTIFY session (RFC 5465) of one connection of TqxImap4Server is
// told: the STATUS and LIST news of the other mailboxes and the arrivals
// in the selected one. Starting, stopping and waking sessions stay with the
// server, which keeps the sessions set. Defined in
// imap/qxImap4NotifyReports.cpp and imap/qxImap4NotifyCommand.cpp.
class TqxImap4NotifySteps : public TqxImap4ConnectionSteps {
public:
  using TqxImap4ConnectionSteps::TqxImap4ConnectionSteps;

  // The NOTIFY news of the other mailboxes (STATUS, LIST) for a session
  // that has NOTIFY set, and what is to be told of its selected mailbox.
  // Called first by TqxImap4Server::ReportMailBoxChanges. Under the
  // command lock.
  TqxImap4NotifyScope ReportNotifyEvents(const TqxImap4CommandParams& AParams);
  // The FETCH of MessageNew's attributes for the last ACount messages of
  // the view, which were just announced.
  void ReportNotifyArrivals(const TqxImap4CommandParams& AParams, size_t ACount);
  // The STATUS items NOTIFY reports for a mailbox; nullopt when it cannot
  // be read.
  std::optional<std::string> NotifyStatusItems(const TqxImap4CommandParams& AParams, const std::string& AName);
  void ReportWatchedMailBoxes(const TqxImap4CommandParams& AParams, TqxImap4NotifySession& ASession);
  void ReportMailBoxListChange(const TqxImap4CommandParams& AParams, TqxImap4NotifySession& ASession,
                               const TqxImap4MailBoxChangeNote& ANote);
  // Starts or stops watching AName for message events, as the session's
  // filters now say.
  void UpdateNotifyWatch(const TqxImap4CommandParams& AParams, TqxImap4NotifySession& ASession,
                         const std::string& AName);
};

}  // namespace qx
