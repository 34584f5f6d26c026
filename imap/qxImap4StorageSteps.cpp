#include "imap/qxImap4StorageSteps.h"

#include "imap/qxImap4Server.h"
#include "imap/qxImap4StorageError.h"

namespace qx {

TqxImap4MailBoxItem* TqxImap4StorageSteps::FindMailBox(const std::string& AName, TqxImap4MailBoxList& AMailBoxes) {
  AMailBoxes.Clear();
  FServer.DoGetMailBoxes(FConnection, AName, AMailBoxes);
  return AMailBoxes.Count() == 1 ? &AMailBoxes.Items(0) : nullptr;
}

std::unique_ptr<TqxImap4MessageList> TqxImap4StorageSteps::GetMessageList(const std::string& AMailBox,
                                                                          const TqxImap4MessageFilter& AFilter,
                                                                          bool& Handled) {
  auto Messages = std::make_unique<TqxImap4MessageList>(true);
  bool Success = true;
  Handled = false;
  FServer.DoGetMessagesEx(FConnection, *Messages, AMailBox, AFilter, Success, Handled);
  if (!Handled) {
    Success = true;
    FServer.DoGetMessages(FConnection, *Messages, AMailBox, Success);
  }
  if (!Success) return nullptr;
  return Messages;
}

bool TqxImap4StorageSteps::GetMessageSource(const TqxImap4MessageItem& AMessage, TqxStringList& ASource) {
  ASource.Clear();
  bool Success = true;
  FServer.DoGetMessageSource(FConnection, ASource, AMessage.Name, FConnection.SelectedMailBox(), Success);
  return Success;
}

bool TqxImap4StorageSteps::GetMessageHeader(const TqxImap4MessageItem& AMessage, TqxStringList& AHeader) {
  if (!FServer.OnGetMessageHeader) return GetMessageSource(AMessage, AHeader);
  AHeader.Clear();
  bool Success = true;
  FServer.DoGetMessageHeader(FConnection, AHeader, AMessage.Name, FConnection.SelectedMailBox(), Success);
  return Success;
}

bool TqxImap4StorageSteps::UpdateMailBox(TqxImap4MailBoxItem& AMailBox) {
  bool Success = true;
  FServer.DoUpdateMailBox(FConnection, AMailBox, Success);
  return Success;
}

bool TqxImap4StorageSteps::CreateMailBox(const std::string& AMailBox) {
  bool Success = true;
  FServer.DoCreateMailBox(FConnection, AMailBox, Success);
  return Success;
}

bool TqxImap4StorageSteps::DeleteMailBox(const std::string& AMailBox) {
  bool Success = true;
  FServer.DoDeleteMailBox(FConnection, AMailBox, Success);
  return Success;
}

bool TqxImap4StorageSteps::RenameMailBox(const std::string& ACurrentName, const std::string& ANewName) {
  bool Success = true;
  FServer.DoRenameMailBox(FConnection, ACurrentName, ANewName, Success);
  return Success;
}

bool TqxImap4StorageSteps::UpdateMessages(TqxImap4MessageList& AMessages, const std::string& AMailBox) {
  bool Success = true;
  FServer.DoUpdateMessages(FConnection, AMessages, AMailBox, Success);
  return Success;
}

bool TqxImap4StorageSteps::DeleteMessage(TqxImap4MessageItem& AMessage, const std::string& AMailBox) {
  bool Success = true;
  FServer.DoDeleteMessage(FConnection, AMessage, AMailBox, Success);
  return Success;
}

bool TqxImap4StorageSteps::AppendMessage(TqxImap4MessageItem& AMessage, const TqxStringList& AMessageSource,
                                         const std::string& AMailBox) {
  bool Success = true;
  if (FServer.OnAppendMessageEx)
    FServer.DoAppendMessageEx(FConnection, AMessage, AMessageSource, AMailBox, Success);
  else
    FServer.DoAppendMessage(FConnection, AMessage.Flags, AMessage.Date, AMessageSource, AMailBox, Success);
  return Success;
}

bool TqxImap4StorageSteps::WriteMessageFlags(TqxImap4MessageItem& AMessage) {
  TqxImap4MessageList One(true);
  TqxImap4MessageItem& Copy = One.Add(std::make_unique<TqxImap4MessageItem>(AMessage));
  Copy.Flags.Exclude(TqxMailMessageFlag::mfRecent);
  if (!UpdateMessages(One, FConnection.SelectedMailBox())) return false;
  // The session's own change is no news to it when it next looks.
  AMessage.ModSeq = Copy.ModSeq;
  return true;
}

bool TqxImap4StorageSteps::ExpungedSince(const std::string& AMailBox, uint64_t AModSeq, std::vector<uint32_t>& AUIDs) {
  bool Known = false;
  FServer.DoGetExpungedSince(FConnection, AMailBox, AModSeq, AUIDs, Known);
  return Known;
}

void TqxImap4StorageSteps::ClaimRecent(const std::string& AMailBox,
                                       const std::vector<TqxImap4MessageItem*>& AMessages) {
  TqxImap4MessageList Recent(false);
  for (TqxImap4MessageItem* Message : AMessages)
    if (Message->Flags.Contains(TqxMailMessageFlag::mfRecent)) Recent.Add(Message);
  if (Recent.Count() == 0) return;
  bool Success = true;
  // A store that cannot write (a full disk) must not keep the mailbox from
  // opening: the messages just stay recent for the next session.
  try {
    if (FServer.OnClaimRecent) {
      FServer.DoClaimRecent(FConnection, Recent, AMailBox, Success);
      if (Success) return;
    } else {
      // Without the store's help two sessions opening the mailbox at once
      // may both count a message as recent; the store forgets it all the same.
      TqxImap4MessageList Copies(true);
      for (int I = 0; I < Recent.Count(); ++I)
        Copies.Add(std::make_unique<TqxImap4MessageItem>(Recent.Items(I))).Flags.Exclude(TqxMailMessageFlag::mfRecent);
      if (UpdateMessages(Copies, AMailBox)) return;
    }
  } catch (const EqxImap4StorageError&) {
  }
  // Not taken from the store, so not this session's either.
  for (int I = 0; I < Recent.Count(); ++I) Recent.Items(I).Flags.Exclude(TqxMailMessageFlag::mfRecent);
}

uint64_t TqxImap4StorageSteps::GetMailBoxVersion(const std::string& AMailBox) {
  uint64_t Version = 0;
  FServer.DoGetMailBoxVersion(FConnection, AMailBox, Version);
  return Version;
}

bool TqxImap4StorageSteps::GetMessageChanges(const std::string& AMailBox, uint64_t ASince, uint64_t AVersion,
                                             TqxImap4MessageChanges& AChanges) {
  if (!FServer.OnGetMessageChanges) return false;
  AChanges.Known = false;
  AChanges.Version = AVersion;
  FServer.DoGetMessageChanges(FConnection, AMailBox, ASince, AChanges);
  if (!AChanges.Known || AChanges.Version == 0) return false;
  // A message without a UID is numbered over the whole list.
  for (int I = 0; I < AChanges.Changed.Count(); ++I)
    if (!AChanges.Changed.Items(I).HasUID()) return false;
  return true;
}

bool TqxImap4StorageSteps::SearchMessage(TqxImap4MessageItem& AMessage, const TqxStringList& AMessageSource,
                                         bool& AMatches) {
  AMatches = false;
  bool Handled = false;
  FServer.DoSearchMessage(FConnection, AMessage, AMessageSource, AMatches, Handled);
  return Handled;
}

void TqxImap4StorageSteps::AssignMissingUIDs(const TqxImap4CommandParams& AParams, TqxImap4MessageList& AMessages,
                                             const std::string& AName, TqxImap4MailBoxItem* AMailBox) {
  TqxImap4MessageList Missing(false);
  for (int I = 0; I < AMessages.Count(); ++I)
    if (!AMessages.Items(I).HasUID()) Missing.Add(&AMessages.Items(I));
  if (Missing.Count() == 0) return;
  TqxImap4MailBoxList MailBoxes;
  if (AMailBox == nullptr) AMailBox = FindMailBox(AName, MailBoxes);
  if (AMailBox == nullptr) return;
  for (int I = 0; I < AMessages.Count(); ++I) {
    const TqxImap4MessageItem& Message = AMessages.Items(I);
    if (Message.HasUID() && Message.UID >= AMailBox->UIDNext) AMailBox->UIDNext = Message.UID + 1;
  }
  // Listed last, in the store's order; numbered in that order, they keep
  // the list in UID order.
  for (int I = 0; I < Missing.Count(); ++I) {
    TqxImap4MessageItem& Message = Missing.Items(I);
    Message.UID = AMailBox->UIDNext++;
    Message.Flags.Include(TqxMailMessageFlag::mfRecent);
  }
  // UIDNext first: should the messages not be written, their UIDs are
  // skipped, never handed out twice.
  if (!UpdateMailBox(*AMailBox)) TqxImap4Server::RaiseNo(AParams, "Access denied");
  UpdateMessages(Missing, AName);
}

}  // namespace qx
