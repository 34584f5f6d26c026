#include <map>
#include <set>

#include "common/qxTextUtils.h"
#include "imap/qxImap4MailBoxLister.h"
#include "imap/qxImap4Server.h"

// LIST-EXTENDED (RFC 5258): selection options (SUBSCRIBED, REMOTE,
// RECURSIVEMATCH), several patterns, return options (SUBSCRIBED,
// CHILDREN, SPECIAL-USE); LIST-STATUS (RFC 5819): RETURN (STATUS (...)) answers a
// STATUS line after the LIST line of every selectable mailbox.
namespace qx {

namespace {

std::string Quoted(std::string_view AText) {
  std::string Result = "\"";
  for (const char C : AText) {
    if (C == '"' || C == '\\') Result += '\\';
    Result += C;
  }
  return Result + '"';
}

void AddAttribute(std::string& AAttributes, std::string_view AAttribute) {
  if (!AAttributes.empty()) AAttributes += ' ';
  AAttributes += AAttribute;
}

struct TListOptions {
  bool SelectSubscribed = false;
  bool RecursiveMatch = false;
  bool ReturnSubscribed = false;
  bool ReturnChildren = false;
  bool ReturnStatus = false;
  bool SelectSpecialUse = false;
  std::vector<std::string> StatusItems;
};

}  // namespace

void TqxImap4Server::ProcessListExtended(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams,
                                         const TqxImap4Arguments& AArgs) {
  TListOptions Options;
  size_t Next = 0;
  if (!AArgs.empty() && AArgs[0].IsList()) {
    // RECURSIVEMATCH only qualifies another option; REMOTE has nothing to
    // add, as no mailbox lives on another server.
    bool Base = false;
    for (const TqxImap4Argument& Option : AArgs[0].Items) {
      if (Option.Kind != TqxImap4ArgumentKind::akAtom) RaiseParseError(AParams);
      const std::string Name = UpperCase(Option.Text);
      if (Name == "SUBSCRIBED")
        Options.SelectSubscribed = Base = true;
      else if (Name == "SPECIAL-USE" && HasExtension(TqxImap4Extension::exSpecialUse))
        Options.SelectSpecialUse = Base = true;
      else if (Name == "RECURSIVEMATCH")
        Options.RecursiveMatch = true;
      else if (Name != "REMOTE")
        RaiseParseError(AParams);
    }
    if (Options.RecursiveMatch && !Base) RaiseParseError(AParams);
    ++Next;
  }
  if (AArgs.size() < Next + 2 || !AArgs[Next].IsAString()) RaiseParseError(AParams);
  const std::string& Reference = AArgs[Next].Text;
  std::vector<std::string> Patterns;
  if (AArgs[Next + 1].IsList()) {
    for (const TqxImap4Argument& Pattern : AArgs[Next + 1].Items) {
      if (!Pattern.IsAString()) RaiseParseError(AParams);
      Patterns.push_back(Pattern.Text);
    }
    if (Patterns.empty()) RaiseParseError(AParams);
  } else if (AArgs[Next + 1].IsAString()) {
    Patterns.push_back(AArgs[Next + 1].Text);
  } else {
    RaiseParseError(AParams);
  }
  Next += 2;
  if (Next < AArgs.size()) {
    if (AArgs.size() != Next + 2 || AArgs[Next].Kind != TqxImap4ArgumentKind::akAtom ||
        !SameText(AArgs[Next].Text, "RETURN") || !AArgs[Next + 1].IsList())
      RaiseParseError(AParams);
    const std::vector<TqxImap4Argument>& Items = AArgs[Next + 1].Items;
    for (size_t I = 0; I < Items.size(); ++I) {
      if (Items[I].Kind != TqxImap4ArgumentKind::akAtom) RaiseParseError(AParams);
      const std::string Name = UpperCase(Items[I].Text);
      if (Name == "SUBSCRIBED") {
        Options.ReturnSubscribed = true;
      } else if (Name == "CHILDREN") {
        Options.ReturnChildren = true;
      } else if (Name == "SPECIAL-USE" && HasExtension(TqxImap4Extension::exSpecialUse)) {
        // Shown in every LIST line while SPECIAL-USE is on.
      } else if (Name == "STATUS" && HasExtension(TqxImap4Extension::exListStatus) && I + 1 < Items.size() &&
                 Items[I + 1].IsList() && !Items[I + 1].Items.empty()) {
        Options.ReturnStatus = true;
        for (const TqxImap4Argument& Item : Items[++I].Items) {
          if (Item.Kind != TqxImap4ArgumentKind::akAtom) RaiseParseError(AParams);
          CheckImap4Rev2StatusItem(AConnection, AParams, Item.Text);
          Options.StatusItems.push_back(Item.Text);
        }
      } else {
        RaiseParseError(AParams);
      }
    }
  }

  auto Lines = std::make_unique<TqxStringList>();
  const char Separator = MailBoxSeparator();
  const std::string SeparatorText = Quoted(std::string_view(&Separator, 1));
  if (Patterns.size() == 1 && Patterns[0].empty()) {
    // The hierarchy delimiter query, as in the basic form.
    Lines->Add("* LIST (\\Noselect) " + SeparatorText + " \"\"");
    SendLinesAndTagged(AConnection, AParams, std::move(Lines), "OK LIST completed");
    return;
  }
  std::vector<std::function<bool(const std::string&)>> Matchers;
  for (const std::string& Pattern : Patterns)
    Matchers.push_back(TqxImap4MailBoxLister(*this, AConnection).MailBoxMatcher(AParams, Reference, Pattern));
  const auto Matches = [&](const std::string& AName) {
    for (const auto& Matcher : Matchers)
      if (Matcher(AName)) return true;
    return false;
  };
  // A level of hierarchy that is no mailbox, matched by a pattern with a
  // trailing "%", is listed as the basic LIST lists it (RFC 5258 3: no
  // selection options is the basic LIST).
  const auto MatchesLevel = [&](const std::string& AName) {
    for (size_t I = 0; I < Patterns.size(); ++I)
      if (Patterns[I].ends_with('%') && Matchers[I](AName)) return true;
    return false;
  };

  TqxImap4MailBoxList MailBoxes;
  Storage(AConnection).FindMailBox({}, MailBoxes);
  std::map<std::string, const TqxImap4MailBoxItem*> Existing;
  std::set<std::string> Subscribed, WithChildren;
  // Every name once, a parent that is no mailbox before its first child.
  std::vector<std::string> Names;
  for (int I = 0; I < MailBoxes.Count(); ++I) {
    const TqxImap4MailBoxItem& MailBox = MailBoxes.Items(I);
    Existing.emplace(MailBox.Name, &MailBox);
    if (MailBox.Subscribed) Subscribed.insert(MailBox.Name);
  }
  std::set<std::string> Seen;
  for (int I = 0; I < MailBoxes.Count(); ++I) {
    const std::string& Name = MailBoxes.Items(I).Name;
    for (size_t End = Name.find(Separator); End != std::string::npos; End = Name.find(Separator, End + 1)) {
      const std::string Parent = Name.substr(0, End);
      if (Parent.empty()) continue;
      WithChildren.insert(Parent);
      if (!Existing.contains(Parent) && Seen.insert(Parent).second) Names.push_back(Parent);
    }
    if (Seen.insert(Name).second) Names.push_back(Name);
  }
  // RECURSIVEMATCH: a mailbox with a subscribed descendant the patterns
  // leave out says so in CHILDINFO, so that the client can draw the path.
  std::set<std::string> SubscribedBelow;
  if (Options.RecursiveMatch)
    for (const std::string& Name : Subscribed) {
      if (Matches(Name)) continue;
      for (size_t End = Name.find(Separator); End != std::string::npos; End = Name.find(Separator, End + 1))
        SubscribedBelow.insert(Name.substr(0, End));
    }

  const bool Children =
      Options.ReturnChildren || HasExtension(TqxImap4Extension::exChildren) || AConnection.Imap4Rev2();
  const bool ShowSubscribed = Options.SelectSubscribed || Options.ReturnSubscribed;
  for (const std::string& Name : Names) {
    if (!Matches(Name)) continue;
    const auto Found = Existing.find(Name);
    const TqxImap4MailBoxItem* MailBox = Found == Existing.end() ? nullptr : Found->second;
    const bool IsSubscribed = Subscribed.contains(Name);
    const bool ChildInfo = SubscribedBelow.contains(Name);
    if (Options.SelectSubscribed ? !IsSubscribed && !ChildInfo
                                 : MailBox == nullptr && (Options.SelectSpecialUse || !MatchesLevel(Name)))
      continue;
    if (Options.SelectSpecialUse && (MailBox == nullptr || MailBox->SpecialUse.empty())) continue;
    std::string Attributes = MailBox ? AttributesToString(MailBox->Attributes) : std::string("\\NonExistent");
    if (MailBox && !TqxImap4MailBoxLister(*this, AConnection).SpecialUseAttributes(*MailBox).empty())
      AddAttribute(Attributes, MailBox->SpecialUse);
    if (ShowSubscribed && IsSubscribed) AddAttribute(Attributes, "\\Subscribed");
    if (Children) AddAttribute(Attributes, WithChildren.contains(Name) ? "\\HasChildren" : "\\HasNoChildren");
    const std::string Encoded = WireMailBoxName(AParams, Name);
    std::string Line = "* LIST (" + Attributes + ") " + SeparatorText + " " + Quoted(Encoded);
    if (ChildInfo) Line += " (\"CHILDINFO\" (\"SUBSCRIBED\"))";
    Lines->Add(Line);
    if (!Options.ReturnStatus || MailBox == nullptr ||
        MailBox->Attributes.Contains(TqxImap4MailBoxAttribute::maNoselect))
      continue;
    // A mailbox that went away or cannot be read meanwhile keeps its LIST
    // line and goes without STATUS.
    const char* Error = nullptr;
    if (const std::optional<std::string> Items =
            TqxImap4MailBoxLister(*this, AConnection).StatusItems(AParams, Name, Options.StatusItems, Error))
      Lines->Add("* STATUS " + Quoted(Encoded) + " (" + *Items + ")");
  }
  SendLinesAndTagged(AConnection, AParams, std::move(Lines), "OK LIST completed");
}

}  // namespace qx
