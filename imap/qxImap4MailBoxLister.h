#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/qxStringList.h"
#include "imap/qxImap4Arguments.h"
#include "imap/qxImap4ConnectionSteps.h"
#include "imap/qxImap4Records.h"

namespace qx {

class TqxImap4CommandParams;

// What LIST, LSUB, STATUS and the mailbox LIST line of SELECT say of the
// mailboxes of one connection of TqxImap4Server: which names a pattern
// matches, their attributes (special uses among them) and their STATUS
// items. Refusals are raised as the server's BAD and NO answers.
class TqxImap4MailBoxLister : public TqxImap4ConnectionSteps {
public:
  using TqxImap4ConnectionSteps::TqxImap4ConnectionSteps;

  // Adds a LIST or LSUB line (the command's name) for every mailbox of
  // AMailBoxes, in their order, whose name matches reference + pattern
  // (both modified UTF-7, as received), case ignored; with AAll false only
  // the subscribed ones. The expression is compiled once and run by the
  // automaton matcher, so a pattern full of wildcards costs at most name
  // length times pattern length per name. BAD parse error when reference
  // and pattern together decode to more than MaxMailBoxPatternLength bytes.
  void ListMailBoxes(const TqxImap4CommandParams& AParams, TqxStringList& ALines, bool AAll,
                     const std::string& APattern, const std::string& AReference, TqxImap4MailBoxList& AMailBoxes);
  // Whether a decoded mailbox name matches reference + pattern (both
  // modified UTF-7, as received), case ignored; BAD parse error when they
  // decode to more than MaxMailBoxPatternLength bytes.
  std::function<bool(const std::string&)> MailBoxMatcher(const TqxImap4CommandParams& AParams,
                                                         const std::string& AReference, const std::string& APattern);
  // The items of a STATUS answer ("MESSAGES 2 UNSEEN 1") for the mailbox
  // AName; unknown item names are left out. Nullopt with AError set when
  // the mailbox is missing or cannot be read.
  std::optional<std::string> StatusItems(const TqxImap4CommandParams& AParams, const std::string& AName,
                                         const std::vector<std::string>& AItemNames, const char*& AError);
  // The LIST line SELECT and EXAMINE send for the mailbox (RFC 9051
  // 6.3.2), with its attributes as LIST gives them.
  std::string Imap4Rev2SelectListLine(const TqxImap4CommandParams& AParams, const TqxImap4MailBoxItem& AMailBox);
  // The mailbox's special-use attributes for its LIST line, empty while
  // SPECIAL-USE is off.
  std::string SpecialUseAttributes(const TqxImap4MailBoxItem& AMailBox) const;
  // The USE list of CREATE name (USE (...)) as the mailbox item keeps it;
  // BAD parse error when malformed, NO [USEATTR] for a use not known.
  std::string CreateSpecialUse(const TqxImap4CommandParams& AParams, const TqxImap4Argument& AOptions);

  // "* command (attributes) "separator" "name"", the name as the wire
  // spells it.
  static std::string ListLine(const std::string& ACommand, const std::string& AAttributes, char ASeparator,
                              const std::string& AEncodedName);
  // A quoted string; a quote or backslash in a mailbox name (or a separator
  // set to one) must not end it early. Encoded names hold printable ASCII only.
  static std::string Quoted(std::string_view AText);
};

}  // namespace qx
