#include "lmtp/qxLmtpStoreDelivery.h"

#include <cctype>

#include "imap/qxImap4StorageError.h"
#include "lmtp/qxLmtpPath.h"

namespace qx {

namespace {

std::string Lower(std::string_view AText) {
  std::string Result(AText);
  for (char& C : Result) C = char(std::tolower(static_cast<unsigned char>(C)));
  return Result;
}

}  // namespace

TqxLmtpStoreDelivery::TqxLmtpStoreDelivery(TqxLmtpServer& ALmtp, TqxImap4Server& AMailServer)
    : FLmtp(ALmtp), FMailServer(AMailServer) {
  FLmtp.OnResolveRecipient = [this](TqxLmtpServer&, TqxLmtpConnection&, TqxLmtpRecipient& ARecipient, bool& Found) {
    std::string Folder;
    Found = Resolve(ARecipient.Address, ARecipient.UserName, Folder);
    ARecipient.MailBox = Folder;
  };
  FLmtp.OnDeliverMessage = [this](TqxLmtpServer&, TqxLmtpConnection& AConnection, const TqxLmtpRecipient& ARecipient,
                                  const TqxStringList& AMessage, TDateTime AArrival, TqxLmtpDeliveryStatus& AStatus) {
    Deliver(AConnection, ARecipient, AMessage, AArrival, AStatus);
  };
}

TqxLmtpStoreDelivery::~TqxLmtpStoreDelivery() {
  FLmtp.OnResolveRecipient = nullptr;
  FLmtp.OnDeliverMessage = nullptr;
}

void TqxLmtpStoreDelivery::SetUsers(const std::vector<TqxUser>& AUsers) {
  FUsers.clear();
  FAddresses.clear();
  for (const TqxUser& User : AUsers) {
    FUsers.emplace(Lower(User.UserName), User.UserName);
    for (const std::string& Address : User.Addresses)
      if (!Address.empty()) FAddresses.emplace(Lower(Address), User.UserName);
  }
}

bool TqxLmtpStoreDelivery::Resolve(const std::string& AAddress, std::string& AUserName, std::string& AFolder) const {
  AFolder.clear();
  const auto [Local, Domain] = SplitLmtpAddress(AAddress);
  const auto Find = [&](const std::string& ALocal) -> const std::string* {
    if (!Domain.empty())
      if (const auto Found = FAddresses.find(Lower(ALocal + "@" + Domain)); Found != FAddresses.end())
        return &Found->second;
    const auto Found = FUsers.find(Lower(ALocal));
    return Found == FUsers.end() ? nullptr : &Found->second;
  };
  // A user whose own name holds the separator wins over a folder address.
  if (const std::string* User = Find(Local)) {
    AUserName = *User;
    return true;
  }
  if (FDetailSeparator == 0) return false;
  const size_t Separator = Local.find(FDetailSeparator);
  if (Separator == std::string::npos || Separator == 0) return false;
  if (const std::string* User = Find(Local.substr(0, Separator))) {
    AUserName = *User;
    AFolder = Local.substr(Separator + 1);
    return true;
  }
  return false;
}

std::string TqxLmtpStoreDelivery::TargetMailBox(TqxImap4CommandConnection& ASession, const std::string& AFolder) {
  if (AFolder.empty() || !FMailServer.OnGetMailBoxes) return "INBOX";
  TqxImap4MailBoxList MailBoxes;
  try {
    FMailServer.OnGetMailBoxes(FMailServer, ASession, AFolder, MailBoxes);
  } catch (const EqxImap4StorageError&) {
    return "INBOX";
  }
  return MailBoxes.Count() == 1 ? AFolder : "INBOX";
}

void TqxLmtpStoreDelivery::Deliver(TqxLmtpConnection&, const TqxLmtpRecipient& ARecipient,
                                   const TqxStringList& AMessage, TDateTime AArrival,
                                   TqxLmtpDeliveryStatus& AStatus) {
  // The store finds a user's mailboxes through the session's user name; a
  // session of our own stands for the recipient.
  TqxImap4CommandConnection Session;
  Session.SetUserName(ARecipient.UserName);
  const std::string MailBox = TargetMailBox(Session, ARecipient.MailBox);

  TqxImap4MessageItem Message;
  Message.Date = AArrival;
  Message.Flags = TqxMailMessageFlags{TqxMailMessageFlag::mfRecent};
  bool Success = false;
  try {
    if (FMailServer.OnAppendMessageEx) {
      FMailServer.OnAppendMessageEx(FMailServer, Session, Message, AMessage, MailBox, Success);
    } else if (FMailServer.OnAppendMessage) {
      FMailServer.OnAppendMessage(FMailServer, Session, Message.Flags, Message.Date, AMessage, MailBox, Success);
    }
  } catch (const EqxImap4StorageError& E) {
    if (E.Failure() == TqxImap4StorageFailure::sfUnavailable) {
      AStatus = {452, "4.2.2", "Mailbox unavailable for now, try again later"};
    } else if (E.Failure() == TqxImap4StorageFailure::sfTryCreate ||
               E.Failure() == TqxImap4StorageFailure::sfNonExistent) {
      AStatus = {450, "4.2.0", "Mailbox not found, try again later"};
    }
    return;
  }
  if (!Success) return;
  AStatus = {250, "2.0.0", "Delivered"};
  if (Message.HasUID()) AStatus.Text += " as UID " + std::to_string(Message.UID);
  if (MailBox != "INBOX") AStatus.Text += " to " + MailBox;
}

}  // namespace qx
