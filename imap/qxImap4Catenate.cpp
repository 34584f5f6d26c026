#include <algorithm>
#include <optional>
#include <string>

#include "common/qxStream.h"
#include "common/qxTextUtils.h"
#include "imap/qxImap4AppendReader.h"
#include "imap/qxImap4Server.h"
#include "imap/qxRegex.h"
#include "mail/qxImapFetchList.h"
#include "mail/qxImapFetchMessage.h"
#include "mail/qxImapFetchRenderer.h"
#include "mail/qxPercentEncoder.h"

// CATENATE (RFC 4469): APPEND of a message made of literal text and of
// parts of messages named by IMAP URLs (RFC 5092). Only URLs into the
// session's own mailboxes, in the relative form, are followed; anything
// else is a BADURL.
namespace qx {

namespace {

struct TImapUrl {
  std::string MailBox;
  std::string UidValidity;
  uint32_t Uid = 0;
  std::string Section;
  std::string Partial;
};

std::string PercentDecoded(std::string_view AText) {
  const TBytes Bytes = TqxPercentEncoder().DecodeBytes(AText);
  return std::string(Bytes.begin(), Bytes.end());
}

// Takes ";NAME=" (any case) from the front of AText.
bool TakeParameter(std::string_view& AText, std::string_view AName) {
  if (AText.size() < AName.size() + 2 || AText[0] != ';' || AText[AName.size() + 1] != '=' ||
      !SameText(AText.substr(1, AName.size()), AName))
    return false;
  AText.remove_prefix(AName.size() + 2);
  return true;
}

// Takes "/;NAME=" from the front of AText.
bool TakeSegment(std::string_view& AText, std::string_view AName) {
  std::string_view Rest = AText;
  if (!Rest.starts_with('/')) return false;
  Rest.remove_prefix(1);
  if (!TakeParameter(Rest, AName)) return false;
  AText = Rest;
  return true;
}

bool IsDigits(std::string_view AText) {
  return !AText.empty() && AText.size() <= 10 &&
         std::all_of(AText.begin(), AText.end(), [](char C) { return C >= '0' && C <= '9'; });
}

// "/" enc-mailbox [";UIDVALIDITY=" n] "/;UID=" n ["/;SECTION=" s]
// ["/;PARTIAL=" n ["." n]]; no server part, no URLAUTH.
std::optional<TImapUrl> ParseRelativeUrl(std::string_view AUrl) {
  if (AUrl.size() < 2 || AUrl[0] != '/' || AUrl[1] == '/') return std::nullopt;
  AUrl.remove_prefix(1);
  // The name may hold "/" itself; a ";" is escaped in it.
  const size_t Slash = AUrl.find("/;");
  if (Slash == std::string_view::npos || Slash == 0) return std::nullopt;
  std::string_view MailBox = AUrl.substr(0, Slash);
  std::string_view Rest = AUrl.substr(Slash);
  TImapUrl Url;
  const size_t Semicolon = MailBox.find(';');
  if (Semicolon != std::string_view::npos) {
    std::string_view Validity = MailBox.substr(Semicolon);
    if (!TakeParameter(Validity, "UIDVALIDITY") || !IsDigits(Validity)) return std::nullopt;
    Url.UidValidity = std::string(Validity);
    MailBox = MailBox.substr(0, Semicolon);
  }
  Url.MailBox = PercentDecoded(MailBox);
  if (Url.MailBox.empty() || !TakeSegment(Rest, "UID")) return std::nullopt;
  const std::string_view Uid = Rest.substr(0, Rest.find('/'));
  if (!IsDigits(Uid) || Uid[0] == '0' || std::stoull(std::string(Uid)) > 0xFFFFFFFFull) return std::nullopt;
  Url.Uid = uint32_t(std::stoull(std::string(Uid)));
  Rest.remove_prefix(Uid.size());
  if (TakeSegment(Rest, "SECTION")) {
    const std::string_view Section = Rest.substr(0, Rest.find('/'));
    Url.Section = PercentDecoded(Section);
    Rest.remove_prefix(Section.size());
  }
  if (TakeSegment(Rest, "PARTIAL")) {
    const size_t Dot = Rest.find('.');
    if (!IsDigits(Rest.substr(0, Dot)) || (Dot != std::string_view::npos && !IsDigits(Rest.substr(Dot + 1))))
      return std::nullopt;
    Url.Partial = std::string(Rest);
    Rest = {};
  }
  if (!Rest.empty()) return std::nullopt;
  return Url;
}

}  // namespace

bool TqxImap4AppendReader::IsCatenateList(const TqxImap4Arguments& AParts, bool AOpen) {
  if (AParts.empty() && !AOpen) return false;
  size_t I = 0;
  for (; I + 1 < AParts.size(); I += 2) {
    const TqxImap4Argument& Kind = AParts[I];
    const TqxImap4Argument& Value = AParts[I + 1];
    if (Kind.Kind != TqxImap4ArgumentKind::akAtom) return false;
    if (SameText(Kind.Text, "TEXT") ? Value.Kind != TqxImap4ArgumentKind::akLiteral
                                    : !SameText(Kind.Text, "URL") || !Value.IsAString())
      return false;
  }
  if (!AOpen) return I == AParts.size();
  // The literal on its way is the value of a TEXT.
  return I + 1 == AParts.size() && AParts[I].Kind == TqxImap4ArgumentKind::akAtom && SameText(AParts[I].Text, "TEXT");
}

std::string TqxImap4AppendReader::CatenateText(const TqxImap4CommandParams& AParams, const TqxImap4Argument& AParts) {
  std::string Text;
  for (size_t I = 0; I + 1 < AParts.Items.size(); I += 2) {
    const TqxImap4Argument& Value = AParts.Items[I + 1];
    if (SameText(AParts.Items[I].Text, "TEXT"))
      Text += Value.Text;
    else
      Text += CatenateUrlBytes(AParams, Value.Text);
  }
  return Text;
}

std::string TqxImap4AppendReader::CatenateUrlBytes(const TqxImap4CommandParams& AParams, const std::string& AUrl) {
  const auto Bad = [&](const std::string& AWhy) { TqxImap4Server::RaiseNo(AParams, "[BADURL " + AUrl + "] " + AWhy); };
  const std::optional<TImapUrl> Url = ParseRelativeUrl(AUrl);
  if (!Url) Bad("Only URLs of the form /mailbox;UIDVALIDITY=n/;UID=n[/;SECTION=x] are supported");
  // Names in URLs are UTF-8 (RFC 5092 3.2), as the store spells them.
  if (!TqxRegEx::IsValidUtf8(Url->MailBox)) Bad("Mailbox name is no UTF-8");
  TqxImap4MailBoxList MailBoxes;
  const TqxImap4MailBoxItem* MailBox = FServer.Storage(FConnection).FindMailBox(Url->MailBox, MailBoxes);
  if (MailBox == nullptr) Bad("Mailbox does not exist");
  if (!Url->UidValidity.empty() && Url->UidValidity != MailBox->UIDValidity) Bad("UIDVALIDITY has changed");
  bool Handled = false;
  const std::unique_ptr<TqxImap4MessageList> Messages =
      FServer.Storage(FConnection).GetMessageList(Url->MailBox, TqxImap4MessageFilter(), Handled);
  const TqxImap4MessageItem* Message = nullptr;
  for (int I = 0; Messages && I < Messages->Count() && Message == nullptr; ++I)
    if (Messages->Items(I).UID == Url->Uid) Message = &Messages->Items(I);
  if (Message == nullptr) Bad("No such message");
  TqxStringList Source;
  bool Success = true;
  FServer.DoGetMessageSource(FConnection, Source, Message->Name, Url->MailBox, Success);
  if (!Success) Bad("Message cannot be read");

  // The part is what BODY.PEEK[section]<partial> sends, without its label
  // and literal announcement.
  std::string Item = "BODY.PEEK[" + Url->Section + "]";
  if (!Url->Partial.empty()) {
    const size_t Dot = Url->Partial.find('.');
    Item += "<" + Url->Partial.substr(0, Dot) + "." +
            (Dot == std::string::npos ? std::string("4294967295") : Url->Partial.substr(Dot + 1)) + ">";
  }
  TqxImap4FetchList Items;
  if (!Items.Parse(Item)) Bad("Bad section");
  TqxImap4FetchMessage Fetched(Source);
  TqxMemoryStream Rendered;
  TqxImap4FetchRenderer::RenderItems(Items, Fetched, Rendered);
  const std::string_view Out = Rendered.View();
  const size_t Head = Out.find("}\r\n");
  if (Head == std::string_view::npos) Bad("No such section");
  return std::string(Out.substr(Head + 3));
}

}  // namespace qx
