#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/qxStringList.h"
#include "imap/qxImap4Records.h"

namespace qx {

class TqxMailHeaderFieldList;

// What SEARCH looks at in one message, read when a key first asks for it:
// the text is loaded once, the header parsed once and the body decoded once
// and only for BODY and TEXT. Needles are folded (FoldSearchText). One
// message per instance, on the command's thread.
class TqxImap4SearchMessage {
public:
  // Fills the list (empty when called) with the message's lines; false
  // when the store has none.
  using TqxSourceLoader = std::function<bool(TqxStringList& ASource)>;

  // ASource is the caller's buffer, reused from message to message; with
  // ALoaded it already holds this message's lines. AHeaderLoader, when
  // given, fills it with the header lines alone, for the keys that need no
  // more.
  TqxImap4SearchMessage(const TqxImap4MessageItem& AItem, TqxStringList& ASource, TqxSourceLoader ALoader,
                        bool ALoaded = false, TqxSourceLoader AHeaderLoader = nullptr);
  ~TqxImap4SearchMessage();
  TqxImap4SearchMessage(const TqxImap4SearchMessage&) = delete;
  TqxImap4SearchMessage& operator=(const TqxImap4SearchMessage&) = delete;

  const TqxImap4MessageItem& Item() const noexcept { return FItem; }
  // A key needed the text and the store could not give it.
  bool SourceMissing() const noexcept { return FMissing; }

  // The internal date's day in the server's zone.
  int32_t InternalDay() const noexcept;
  // The Date header's day in its own zone; the internal date's day when
  // there is no readable Date header, the sent date RFC 5256 sorts by
  // (Dovecot takes 1970 instead, so every such message is SENTBEFORE any day).
  int32_t SentDay();
  // The sent date as a moment, in the server's local time like
  // TqxImap4MessageItem::Date: the Date header's, else the internal date.
  TDateTime SentMoment();
  // RFC822.SIZE.
  int64_t Size();
  // The first field AField (lower case) unfolded, encoded words left as
  // they are; empty when there is none.
  std::string RawHeaderValue(std::string_view AField);
  // The addr-mailbox (local part) of the first address in the first field
  // AField, for the address keys of SORT (RFC 5256); empty when none.
  std::string FirstMailbox(std::string_view AField);
  // The decoded display name of the first address in the first field
  // AField, or its address when it has none (SORT=DISPLAY, RFC 5957).
  std::string FirstDisplayName(std::string_view AField);
  // Some field AField (lower case) whose decoded value holds ANeedle; an
  // empty needle: the field is there.
  bool HeaderContains(std::string_view AField, std::string_view ANeedle);
  // Some address of the fields AField whose decoded name or address holds ANeedle.
  bool AddressContains(std::string_view AField, std::string_view ANeedle);
  // The decoded text parts.
  bool BodyContains(std::string_view ANeedle);
  // The decoded header fields or text parts.
  bool TextContains(std::string_view ANeedle);

private:
  bool LoadSource();
  bool LoadHeader();
  // The Date header read: false when there is none or it cannot be read.
  bool ReadDate(TDateTime& ALocal, TDateTime& AZone);
  TqxMailHeaderFieldList* Header();

  const TqxImap4MessageItem& FItem;
  TqxStringList& FSource;
  TqxSourceLoader FLoader;
  TqxSourceLoader FHeaderLoader;
  bool FLoaded = false;
  bool FHeaderLoaded = false;
  bool FMissing = false;
  std::unique_ptr<TqxMailHeaderFieldList> FHeader;
  std::optional<std::string> FFoldedHeader;
  std::optional<std::string> FFoldedBody;
};

}  // namespace qx
