/*
 * Turns mailbox records into the text of LIST, LSUB and STATUS answers for one connection. A
 * reference and pattern become a matching closure in MailBoxMatcher; ListMailBoxes runs it over
 * the caller's mailbox list and over the parent levels of those names, and ListLine and Quoted
 * format each hit. Names are matched in decoded form and converted by WireMailBoxName only when a
 * line is written. StatusItems and Imap4Rev2SelectListLine instead fetch what they need from the
 * storage of the connection.
 */
#include "imap/qxImap4MailBoxLister.h"

#include <algorithm>
#include <set>

#include "common/qxTextUtils.h"
#include "imap/qxImap4Server.h"
#include "imap/qxRegex.h"

namespace qx {

namespace {

// STATUS DELETED (RFC 9051): the messages marked \Deleted that the
// session could address.
uint32_t DeletedCount(const TqxImap4MessageList& AMessages) {
  uint32_t Count = 0;
  for (int I = 0; I < AMessages.Count(); ++I)
    if (AMessages.Items(I).HasUID() && AMessages.Items(I).Flags.Contains(TqxMailMessageFlag::mfDeleted)) ++Count;
  return Count;
}

}  // namespace

std::string TqxImap4MailBoxLister::Quoted(std::string_view AText) {
  std::string Result = "\"";
  for (const char C : AText) {
    // The name a"b goes out as "a\"b". Bytes other than these two are copied unchanged, so the
    // caller passes a name already in its wire form.
    if (C == '"' || C == '\\') Result += '\\';
    Result += C;
  }
  return Result + '"';
}

std::string TqxImap4MailBoxLister::ListLine(const std::string& ACommand, const std::string& AAttributes,
                                            char ASeparator, const std::string& AEncodedName) {
  // The attributes go in as given, and an empty string yields "()". The separator passes through
  // Quoted as well, because a backslash separator has to be sent as "\\". A typical result is *
  // LIST (\HasNoChildren) "/" "Work".
  return "* " + ACommand + " (" + AAttributes + ") " + Quoted(std::string_view(&ASeparator, 1)) + " " +
         Quoted(AEncodedName);
}

// The returned function owns all it needs through copies and shared pointers, so it may outlive
// this call and its arguments; copies of it share the compiled expressions.
std::function<bool(const std::string&)> TqxImap4MailBoxLister::MailBoxMatcher(const TqxImap4CommandParams& AParams,
                                                                              const std::string& AReference,
                                                                              const std::string& APattern) {
  // Reference and pattern are decoded separately and then joined without a separator: "Work/" and
  // "%" give "Work/%", while "Work" and "%" give "Work%".
  const std::string FullPattern = AParams.Utf8()
                                      ? AReference + APattern
                                      : TqxImapUtf7Encoder::Decode(AReference) + TqxImapUtf7Encoder::Decode(APattern);
  // The limit applies to the joined, decoded text and is tested before the expression is built, so
  // an overlong pattern costs no compilation. A pattern of exactly the maximum length passes.
  if (FullPattern.size() > TqxImap4Server::MaxMailBoxPatternLength) TqxImap4Server::RaiseParseError(AParams);
  auto Expression = std::make_shared<const std::string>(
      TqxImap4Server::MailBoxPatternToRegEx(FullPattern, FServer.MailBoxSeparator()));
  // Compiled once for all names; a second, bytewise form only when a name
  // turns up that is not UTF-8 (in UTF mode such a name could match
  // nothing, not even "*").
  const TqxRegExOptions Options{roIgnoreCase, roAnchored, roAutomaton};
  std::shared_ptr<TPCRE> Compiled = TqxRegEx::Compile(*Expression, Options);
  // The unique_ptr starts out null and sits inside a shared_ptr for two reasons: std::function
  // needs a copyable callable, and the lambda, whose captures are const, must still be able to
  // fill it in later.
  auto Bytewise = std::make_shared<std::unique_ptr<TPCRE>>();
  return [Expression, Options, Compiled, Bytewise](const std::string& AName) {
    TPCRE* Matcher = Compiled.get();
    if (Compiled->Options().Contains(poUtf) && !TqxRegEx::IsValidUtf8(AName)) {
      // The first name that is not UTF-8 pays for this compilation; later ones reuse the result.
      if (!*Bytewise) *Bytewise = TqxRegEx::Compile(*Expression, Options | TqxRegExOptions{roBytewise});
      Matcher = Bytewise->get();
    }
    return TqxRegEx::IsMatch(*Matcher, AName);
  };
}

// First collects the name sets, then makes one pass over the mailboxes. A mailbox that matches
// gets its own line; one that does not may still cause lines for its parent levels, which
// therefore appear at the place of the first mailbox that leads to them.
void TqxImap4MailBoxLister::ListMailBoxes(const TqxImap4CommandParams& AParams, TqxStringList& ALines, bool AAll,
                                          const std::string& APattern, const std::string& AReference,
                                          TqxImap4MailBoxList& AMailBoxes) {
  const char Separator = FServer.MailBoxSeparator();
  const auto Matches = MailBoxMatcher(AParams, AReference, APattern);
  const auto Add = [&](const std::string& AAttributes, const std::string& AName) {
    ALines.Add(ListLine(AParams.Command(), AAttributes, Separator, TqxImap4Server::WireMailBoxName(AParams, AName)));
  };
  // Subscribed is filled only for LSUB, Existing in both cases. They decide below whether a parent
  // gets a line of its own as a mailbox or has to be made up from a child.
  std::set<std::string> Subscribed, Existing;
  for (int I = 0; I < AMailBoxes.Count(); ++I) Existing.insert(AMailBoxes.Items(I).Name);
  if (!AAll)
    for (int I = 0; I < AMailBoxes.Count(); ++I)
      if (AMailBoxes.Items(I).Subscribed) Subscribed.insert(AMailBoxes.Items(I).Name);
  // CHILDREN (RFC 3348): whether a mailbox has others below it, so that a
  // client need not LIST again to draw its tree.
  std::set<std::string> WithChildren;
  // IMAP4rev2 has them in every LIST answer.
  const bool Children = AAll && (FServer.HasExtension(TqxImap4Extension::exChildren) || FConnection.Imap4Rev2());
  if (Children)
    for (int I = 0; I < AMailBoxes.Count(); ++I) {
      const std::string& Name = AMailBoxes.Items(I).Name;
      // Each separator marks one ancestor: "a/b/c" adds "a" and "a/b" but not itself.
      for (size_t End = Name.find(Separator); End != std::string::npos; End = Name.find(Separator, End + 1))
        WithChildren.insert(Name.substr(0, End));
    }
  // Parent levels already written, so that "a/b" and "a/c" give a single line for "a".
  std::set<std::string> Parents;
  for (int I = 0; I < AMailBoxes.Count(); ++I) {
    const TqxImap4MailBoxItem& MailBox = AMailBoxes.Items(I);
    // For LSUB an unsubscribed mailbox yields nothing at all, not even lines for its parents.
    if (!AAll && !MailBox.Subscribed) continue;
    if (Matches(MailBox.Name)) {
      std::string Attributes = AttributesToString(MailBox.Attributes);
      // Special uses appear in LIST lines only; an LSUB line carries just the stored attributes.
      if (const std::string Uses = SpecialUseAttributes(MailBox); AAll && !Uses.empty()) {
        if (!Attributes.empty()) Attributes += ' ';
        Attributes += Uses;
      }
      if (Children) {
        if (!Attributes.empty()) Attributes += ' ';
        Attributes += WithChildren.contains(MailBox.Name) ? "\\HasChildren" : "\\HasNoChildren";
      }
      Add(Attributes, MailBox.Name);
      // A mailbox that matched is finished: its parents are not examined on its account.
      continue;
    }
    // A trailing "%" lists the levels of hierarchy it matches too (RFC
    // 3501 6.3.8, RFC 9051 6.3.9): \Noselect, and for rev2 \NonExistent,
    // which says more and implies \Noselect (RFC 9051 7.3.1).
    if (AAll && !APattern.ends_with('%')) continue;
    // "foo/bar" subscribed, "foo" not: LSUB "" % lists foo, \Noselect
    // (RFC 3501 6.3.9).
    for (size_t End = MailBox.Name.find(Separator); End != std::string::npos;
         End = MailBox.Name.find(Separator, End + 1)) {
      // With the pattern "%" and only "a/b/c" present, the parents tried are "a", which matches
      // and is listed, and "a/b", which does not match.
      const std::string Parent = MailBox.Name.substr(0, End);
      // A name that starts with the separator has an empty first parent, which is skipped. A
      // parent in the set for this command is skipped because the outer loop handles it in its own
      // turn. For LSUB that set holds subscribed names, so a parent that exists unsubscribed is
      // still listed as \Noselect.
      if (Parent.empty() || (AAll ? Existing.contains(Parent) : Subscribed.contains(Parent)) ||
          Parents.contains(Parent) || !Matches(Parent))
        continue;
      Parents.insert(Parent);
      // \HasChildren needs no lookup here, since the mailbox being examined lies below this
      // parent.
      if (!AAll)
        Add("\\Noselect", Parent);
      else if (FConnection.Imap4Rev2())
        Add("\\NonExistent \\HasChildren", Parent);
      else
        Add(Children ? "\\Noselect \\HasChildren" : "\\Noselect", Parent);
    }
  }
}

// The mailbox is looked up before its messages are listed, so that a missing one and an unreadable
// one get different errors. AError is written only on the paths that return nullopt.
std::optional<std::string> TqxImap4MailBoxLister::StatusItems(const TqxImap4CommandParams& AParams,
                                                              const std::string& AName,
                                                              const std::vector<std::string>& AItemNames,
                                                              const char*& AError) {
  TqxImap4MailBoxList MailBoxes;
  TqxImap4MailBoxItem* MailBox = FServer.Storage(FConnection).FindMailBox(AName, MailBoxes);
  if (MailBox == nullptr) {
    AError = "[NONEXISTENT] Mailbox does not exist";
    return std::nullopt;
  }
  bool Handled = false;
  std::unique_ptr<TqxImap4MessageList> Messages =
      FServer.Storage(FConnection).GetMessageList(AName, TqxImap4MessageFilter(), Handled);
  // A null list is what counts as refusal here; an empty mailbox gives a list with no items and is
  // answered normally.
  if (!Messages) {
    AError = "Access denied";
    return std::nullopt;
  }
  const std::unique_ptr<TqxImap4ServerMailBoxInfo> Info =
      FServer.BuildMailBoxInfo(FConnection, AParams, *Messages, *MailBox, false);

  std::string Answer;
  // Items are answered in the order asked, and one asked twice is answered twice. A name whose
  // extension is off, or RECENT in a rev2 session, adds nothing, so the result can be an empty
  // string, which is not the same as nullopt.
  for (const std::string& ItemName : AItemNames) {
    const std::string Item = UpperCase(ItemName);
    if (Item == "MESSAGES")
      Answer += "MESSAGES " + std::to_string(Info->MessageCount) + ' ';
    else if (Item == "DELETED" && FServer.HasExtension(TqxImap4Extension::exImap4Rev2))
      Answer += "DELETED " + std::to_string(DeletedCount(*Messages)) + ' ';
    else if (Item == "RECENT" && !FConnection.Imap4Rev2())
      Answer += "RECENT " + std::to_string(Info->RecentCount) + ' ';
    else if (Item == "UIDNEXT")
      Answer += "UIDNEXT " + std::to_string(Info->UIDNext) + ' ';
    else if (Item == "UIDVALIDITY")
      Answer += "UIDVALIDITY " + Info->UIDValidity + ' ';
    else if (Item == "UNSEEN")
      Answer += "UNSEEN " + std::to_string(Info->UnseenCount) + ' ';
    else if (Item == "SIZE" && FServer.HasExtension(TqxImap4Extension::exStatusSize))
      Answer += "SIZE " + std::to_string(FServer.MailBoxSize(FConnection, *Messages, AName)) + ' ';
    else if (Item == "APPENDLIMIT" && FServer.HasExtension(TqxImap4Extension::exAppendLimit))
      Answer += "APPENDLIMIT " +
                (FServer.AppendLimit() > 0 ? std::to_string(FServer.AppendLimit()) : std::string("NIL")) + ' ';
    else if (Item == "HIGHESTMODSEQ" && FServer.HasExtension(TqxImap4Extension::exCondStore)) {
      // RFC 7162 3.1.8: CONDSTORE-enabling; 0 for a mailbox without MODSEQs.
      FServer.EnableCondStore(FConnection, AParams);
      // The mailbox record and the server can each know a mod-sequence, and the larger is
      // reported: 5 and 9 give 9.
      Answer += "HIGHESTMODSEQ " +
                std::to_string(std::max(MailBox->HighestModSeq, FServer.HighestModSeq(FConnection, AName))) + ' ';
    }
  }
  // Every item ends with a space, so the last one is removed: "MESSAGES 2 UNSEEN 1 " loses its
  // final blank. The test is needed because pop_back on an empty string is undefined.
  if (!Answer.empty()) Answer.pop_back();
  return Answer;
}

std::string TqxImap4MailBoxLister::Imap4Rev2SelectListLine(const TqxImap4CommandParams& AParams,
                                                           const TqxImap4MailBoxItem& AMailBox) {
  const char Separator = FServer.MailBoxSeparator();
  std::string Attributes = AttributesToString(AMailBox.Attributes);
  // Joins attributes with single spaces and ignores empty ones, so that a mailbox without special
  // uses does not leave a double blank.
  const auto Add = [&Attributes](const std::string& AAttribute) {
    if (AAttribute.empty()) return;
    if (!Attributes.empty()) Attributes += ' ';
    Attributes += AAttribute;
  };
  Add(SpecialUseAttributes(AMailBox));
  TqxImap4MailBoxList All;
  // Called for the list it fills; the returned pointer is not used. The children have to be looked
  // for there because the caller passes only the one mailbox.
  FServer.Storage(FConnection).FindMailBox({}, All);
  // With the separator appended, "Work/2024" counts as a child of "Work" but "Workshop" does not.
  const std::string Below = AMailBox.Name + Separator;
  bool HasChildren = false;
  for (int I = 0; I < All.Count() && !HasChildren; ++I) HasChildren = All.Items(I).Name.starts_with(Below);
  Add(HasChildren ? "\\HasChildren" : "\\HasNoChildren");
  return "* LIST (" + Attributes + ") " + Quoted(std::string_view(&Separator, 1)) + " " +
         Quoted(TqxImap4Server::WireMailBoxName(AParams, AMailBox.Name));
}

}  // namespace qx
