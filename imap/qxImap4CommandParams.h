#pragma once

#include <string>

#include "server/qxTcpCommandParams.h"

namespace qx {

// One IMAP command: tag, command name ("UID FETCH" for the UID forms),
// argument text and the literals it announced (Literals). Made per command by the server and freed after it ran.
class TqxImap4CommandParams : public TqxTcpCommandParams {
public:
  // From a trimmed, non-empty command line. Words are separated by runs of
  // blanks: one word is an untagged command; otherwise the first word is
  // the tag (as received), the second the command (upper-cased) and the
  // rest, from its first non-blank, the arguments. When the second word is
  // UID, the third word joins the command and the rest after it are the
  // arguments.
  void Parse(const std::string& ALine) override;
  // A continuation line or data block: the tag is the one of the command
  // that asked for it when the entry is a TqxImap4CommandInfo, empty
  // otherwise; then the inherited assignment.
  void AssignLine(const TqxProcessLineContext& AContext) override;
  void AssignData(const TqxProcessMultiLineContext& AContext) override;

  // Empty for an untagged command.
  const std::string& Tag() const noexcept { return FTag; }
  void SetTag(std::string AValue) { FTag = std::move(AValue); }
  // The session had enabled UTF8=ACCEPT when the command started: its
  // quoted strings may hold UTF-8 and its mailbox names are UTF-8.
  bool Utf8() const noexcept { return FUtf8; }
  void SetUtf8(bool AValue) noexcept { FUtf8 = AValue; }

private:
  std::string FTag;
  bool FUtf8 = false;
};

}  // namespace qx
