#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/qxStringList.h"
#include "imap/qxImap4ConnectionSteps.h"
#include "imap/qxImap4Records.h"

namespace qx {

class TqxImap4CommandParams;
struct TqxImap4MessageChanges;
class TqxImap4AppendFile;
class TqxImap4MessageReader;

// The storage events of TqxImap4Server as the commands of one connection
// use them: each step presets the answers, fires the event (through the
// server's Do* method, so that a subclass's override runs) and returns what
// the host decided. Made on the stack per use (TqxImap4Server::Storage); it
// holds no state of its own.
class TqxImap4StorageSteps : public TqxImap4ConnectionSteps {
public:
  using TqxImap4ConnectionSteps::TqxImap4ConnectionSteps;

  // The mailbox lookup fills AMailBoxes (emptied first) through
  // OnGetMailBoxes; the mailbox exists when exactly one item came back, and
  // that item, owned by AMailBoxes, is returned. An empty name asks for all
  // mailboxes of the user.
  TqxImap4MailBoxItem* FindMailBox(const std::string& AName, TqxImap4MailBoxList& AMailBoxes);
  // OnGetMessagesEx first, then, unless it set Handled, OnGetMessages. None
  // when the answer was Success false (the caller answers NO). With Handled
  // set the list is the host's final selection; otherwise it holds the whole
  // mailbox and the caller selects from it.
  std::unique_ptr<TqxImap4MessageList> GetMessageList(const std::string& AMailBox,
                                                      const TqxImap4MessageFilter& AFilter, bool& Handled);
  // ASource is emptied and filled with the lines of AMessage in the
  // selected mailbox; false when the host did not deliver them.
  bool GetMessageSource(const TqxImap4MessageItem& AMessage, TqxStringList& ASource);
  // The same with the header lines only, where OnGetMessageHeader is set;
  // the whole source otherwise.
  bool GetMessageHeader(const TqxImap4MessageItem& AMessage, TqxStringList& AHeader);
  // The other storage events with their answers preset; each returns
  // Success.
  bool UpdateMailBox(TqxImap4MailBoxItem& AMailBox);
  bool CreateMailBox(const std::string& AMailBox);
  bool DeleteMailBox(const std::string& AMailBox);
  bool RenameMailBox(const std::string& ACurrentName, const std::string& ANewName);
  bool UpdateMessages(TqxImap4MessageList& AMessages, const std::string& AMailBox);
  bool DeleteMessage(TqxImap4MessageItem& AMessage, const std::string& AMailBox);
  // A new message in AMailBox with AMessage's flags, keywords and date:
  // OnAppendMessageEx, which sets AMessage's UID, else OnAppendMessage.
  bool AppendMessage(TqxImap4MessageItem& AMessage, const TqxStringList& AMessageSource, const std::string& AMailBox);
  // The same for a message an APPEND wrote to AFile: OnAppendMessageFile,
  // which takes the file, else its lines through AppendMessage.
  bool AppendMessageFile(TqxImap4MessageItem& AMessage, TqxImap4AppendFile& AFile, const std::string& AMailBox);
  // What OnGetMessageFile offers to send AMessage of the selected mailbox
  // from; none when the text must come from its lines.
  std::unique_ptr<TqxImap4MessageReader> GetMessageFile(const TqxImap4MessageItem& AMessage);
  // Writes AMessage's flags and keywords back through OnUpdateMessages,
  // without the session's own \Recent. Success. AMessage takes the MODSEQ
  // the store gave the change, where it says.
  bool WriteMessageFlags(TqxImap4MessageItem& AMessage);
  // QRESYNC: OnGetExpungedSince with Known preset to false; Known.
  bool ExpungedSince(const std::string& AMailBox, uint64_t AModSeq, std::vector<uint32_t>& AUIDs);
  // \Recent for this session on those of AMessages that carry it: the
  // ones the store still had it for keep it (OnClaimRecent), the others
  // lose it.
  void ClaimRecent(const std::string& AMailBox, const std::vector<TqxImap4MessageItem*>& AMessages);
  // The store's version of AMailBox; 0 when it keeps none.
  uint64_t GetMailBoxVersion(const std::string& AMailBox);
  // What changed in AMailBox since version ASince, into AChanges (preset:
  // not known, at AVersion, empty). False when the store cannot say:
  // OnGetMessageChanges unassigned, left not known, or a changed message
  // without a UID.
  bool GetMessageChanges(const std::string& AMailBox, uint64_t ASince, uint64_t AVersion,
                         TqxImap4MessageChanges& AChanges);
  // Messages of AMessages that the store listed without a UID get one from
  // AMailBox's UIDNext (a store that hands out its own never lists any):
  // they are written back, then the mailbox item with the advanced UIDNext.
  // AMailBox is looked up when it is null and needed. NO "Access denied"
  // when the mailbox item cannot be written.
  void AssignMissingUIDs(const TqxImap4CommandParams& AParams, TqxImap4MessageList& AMessages,
                         const std::string& AName, TqxImap4MailBoxItem* AMailBox);
  // Whether the host decided (Handled); its verdict is in AMatches.
  bool SearchMessage(TqxImap4MessageItem& AMessage, const TqxStringList& AMessageSource, bool& AMatches);
};

}  // namespace qx
