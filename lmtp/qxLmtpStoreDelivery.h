#pragma once

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "imap/qxImap4Server.h"
#include "lmtp/qxLmtpServer.h"

namespace qx {

// Delivers an LMTP server's mail into the mail store behind an IMAP
// server: recipients are the users it knows, by user name or by an e-mail
// address mapped to a user ("local@domain"; the domain is the MTA's
// business, so a bare user name matches at any domain), and
// "user+folder@domain" goes to that folder when it exists, to INBOX
// otherwise. The message goes through the IMAP server's own storage events
// (OnGetMailBoxes, OnAppendMessageEx), answered by its store, with \Recent
// and the arrival time as its internal date: the store writes the file
// whole before it records it, and tells the IMAP sessions, IDLE ones
// included, at once.
//
// Ownership: binds the LMTP server's OnResolveRecipient and
// OnDeliverMessage while it lives; owns neither server. Create, configure
// and destroy it while the LMTP server is stopped.
class TqxLmtpStoreDelivery {
public:
  TqxLmtpStoreDelivery(TqxLmtpServer& ALmtp, TqxImap4Server& AMailServer);
  ~TqxLmtpStoreDelivery();
  TqxLmtpStoreDelivery(const TqxLmtpStoreDelivery&) = delete;
  TqxLmtpStoreDelivery& operator=(const TqxLmtpStoreDelivery&) = delete;

  // The users mail is taken for, matched ignoring case, each with its
  // e-mail addresses (any may be empty). Replaces the previous ones.
  struct TqxUser {
    std::string UserName;
    std::vector<std::string> Addresses;
  };
  void SetUsers(const std::vector<TqxUser>& AUsers);

  // The character between a local part and its folder; 0 turns folder
  // addresses off.
  char DetailSeparator() const noexcept { return FDetailSeparator; }
  void SetDetailSeparator(char AValue) noexcept { FDetailSeparator = AValue; }

  // The user of AAddress and the folder its detail names (empty: none);
  // false when no user takes it.
  bool Resolve(const std::string& AAddress, std::string& AUserName, std::string& AFolder) const;

private:
  void Deliver(TqxLmtpConnection& AConnection, const TqxLmtpRecipient& ARecipient, const TqxStringList& AMessage,
               TDateTime AArrival, TqxLmtpDeliveryStatus& AStatus);
  // AFolder when the user has a mailbox of that name, else INBOX.
  std::string TargetMailBox(TqxImap4CommandConnection& ASession, const std::string& AFolder);

  TqxLmtpServer& FLmtp;
  TqxImap4Server& FMailServer;
  char FDetailSeparator = '+';
  // Lower-cased user names and addresses to the user name.
  std::unordered_map<std::string, std::string> FUsers;
  std::unordered_map<std::string, std::string> FAddresses;
};

}  // namespace qx
