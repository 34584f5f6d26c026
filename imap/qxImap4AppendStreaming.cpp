// A large APPEND message written to a file of the store's as it arrives,
// and handed to the store as that file.

#include <mutex>

#include "common/qxError.h"
#include "common/qxStream.h"
#include "common/qxTextUtils.h"
#include "common/qxUtils.h"
#include "imap/qxImap4AppendFile.h"
#include "imap/qxImap4Server.h"
#include "imap/qxImap4StorageError.h"
#include "imap/qxImap4StorageSteps.h"

namespace qx {

void TqxImap4Server::DoCreateMessageFile(TqxImap4CommandConnection& AConnection, const std::string& AMailBox,
                                         std::string& AFileName) {
  if (OnCreateMessageFile) OnCreateMessageFile(*this, AConnection, AMailBox, AFileName);
}

void TqxImap4Server::DoAppendMessageFile(TqxImap4CommandConnection& AConnection, TqxImap4MessageItem& AMessage,
                                         const std::string& AFileName, const std::string& AMailBox, bool& Success,
                                         bool& Handled) {
  if (OnAppendMessageFile) OnAppendMessageFile(*this, AConnection, AMessage, AFileName, AMailBox, Success, Handled);
}

std::shared_ptr<TqxLiteralSink> TqxImap4Server::CreateLiteralSink(TqxCommandConnection& AConnection,
                                                                  std::string_view ACommandText,
                                                                  std::span<const std::string> AEarlierLiterals,
                                                                  int64_t ASize) {
  const int64_t Threshold = AppendFileThreshold();
  if (Threshold <= 0 || ASize < Threshold || OverAppendLimit(uint64_t(ASize))) return nullptr;
  auto* Connection = dynamic_cast<TqxImap4CommandConnection*>(&AConnection);
  if (Connection == nullptr) return nullptr;
  // The session is the commands' to change: with one running (a LOGIN or
  // SELECT pipelined before this APPEND) the literal stays in memory.
  std::unique_lock Session(Connection->CommandLock(), std::try_to_lock);
  if (!Session.owns_lock() || Connection->State() == csNotAuthenticated) return nullptr;
  try {
    // Lines in another character set are translated: only bytes taken as
    // they are can be written as they come.
    TqxMemoryStream None;
    if (!GetRequestCharSet(AConnection, None).empty()) return nullptr;
    TqxImap4CommandParams Params;
    Params.Parse(Trim(std::string(ACommandText)));
    if (Params.Command() != "APPEND") return nullptr;
    // The message literal at the top level: mailbox [flags] [date] {n}, or
    // one more message of a MULTIAPPEND.
    const std::string_view Text = Params.Params();
    size_t Open = Text.rfind('{');
    if (Open == std::string_view::npos) return nullptr;
    if (Open > 0 && Text[Open - 1] == '~') --Open;
    TqxImap4Arguments Arguments;
    if (!ParseImap4Arguments(Text.substr(0, Open), AEarlierLiterals, Arguments, Connection->Utf8Strings()) ||
        Arguments.empty())
      return nullptr;
    const std::optional<std::string> MailBox = MailBoxName(Arguments[0], false, Connection->Utf8Strings());
    if (!MailBox) return nullptr;
    std::string FileName;
    DoCreateMessageFile(*Connection, *MailBox, FileName);
    if (FileName.empty()) return nullptr;
    return std::make_shared<TqxImap4AppendFile>(std::move(FileName));
  } catch (const std::exception&) {
    // Whatever is wrong with the command, the command itself will say.
    return nullptr;
  }
}

bool TqxImap4StorageSteps::AppendMessageFile(TqxImap4MessageItem& AMessage, TqxImap4AppendFile& AFile,
                                             const std::string& AMailBox) {
  bool Success = true;
  bool Handled = false;
  FServer.DoAppendMessageFile(FConnection, AMessage, AFile.FileName(), AMailBox, Success, Handled);
  if (Handled) {
    if (Success) AFile.Release();
    return Success;
  }
  TqxStringList Lines;
  try {
    LoadStringsFromFile(AFile.FileName(), Lines);
  } catch (const EqxStreamError&) {
    throw EqxImap4StorageError(TqxImap4StorageFailure::sfUnavailable, "Cannot save new message");
  }
  return AppendMessage(AMessage, Lines, AMailBox);
}

}  // namespace qx
