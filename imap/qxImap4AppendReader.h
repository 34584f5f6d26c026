#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "imap/qxImap4Arguments.h"
#include "imap/qxImap4ConnectionSteps.h"
#include "imap/qxImap4Records.h"

namespace qx {

class TqxImap4CommandParams;
class TqxImap4AppendFile;

// What APPEND reads of its arguments for one connection of TqxImap4Server:
// the messages with their flags and dates, the kinds of data they come in,
// the literals it may take before they arrive, and the text CATENATE puts
// together. Refusals are raised as the server's BAD and NO answers.
class TqxImap4AppendReader : public TqxImap4ConnectionSteps {
public:
  using TqxImap4ConnectionSteps::TqxImap4ConnectionSteps;

  // What carries an APPEND message: a literal, a literal8 (BINARY),
  // UTF8 (literal) (UTF8=ACCEPT) or CATENATE (...).
  enum class TAppendData : uint8_t { adNone, adLiteral, adLiteral8, adUtf8, adCatenate };
  struct TAppendMessage {
    TqxAppendMessageInfo Info;
    TAppendData Data = TAppendData::adNone;
    // The message's bytes, in the arguments it was read from; none for
    // the pending message, nor for CATENATE until they are put together.
    const std::string* Text = nullptr;
    // The parts of CATENATE.
    const TqxImap4Argument* Parts = nullptr;
    // It came in a literal8.
    bool Binary = false;
    // The literal went to a file (CreateLiteralSink); Text is empty then.
    TqxImap4AppendFile* File = nullptr;
  };

  // The messages of APPEND (several with MULTIAPPEND), each with its
  // flags and date; the last one's options also go into the connection's
  // AppendInfo. BAD when malformed or when a kind of data is used that is
  // off. With APending, the arguments stop before the data of one more
  // message, which comes as that.
  std::vector<TAppendMessage> ReadAppendArguments(const TqxImap4CommandParams& AParams,
                                                  const TqxImap4Arguments& AArguments,
                                                  TAppendData APending = TAppendData::adNone);
  void CheckAppendData(const TqxImap4CommandParams& AParams, TAppendData AData) const;
  // CATENATE (RFC 4469): whether AParts is a well-formed part list (the
  // last TEXT waiting for its literal with AOpen), and the message it puts
  // together; NO [BADURL url] for a part that cannot be had.
  static bool IsCatenateList(const TqxImap4Arguments& AParts, bool AOpen);
  std::string CatenateText(const TqxImap4CommandParams& AParams, const TqxImap4Argument& AParts);
  // The bytes an IMAP URL of the session's user names (RFC 5092, the
  // relative form "/mailbox;UIDVALIDITY=v/;UID=u/;SECTION=s/;PARTIAL=p").
  std::string CatenateUrlBytes(const TqxImap4CommandParams& AParams, const std::string& AUrl);
  // Whether the synchronising literal APPEND announces after ABefore (its
  // argument text so far, ADepth lists open) is a message, checked as far
  // as it goes; BAD or NO when it cannot be taken.
  bool AcceptAppendLiteral(TqxImap4CommandParams& AParams, std::string_view ABefore, int ADepth, bool ABinary,
                           int64_t ASize);
  // BAD [TOOBIG] for a non-synchronising literal over 4096 octets while
  // LITERAL- is offered instead of LITERAL+.
  void CheckLiteralMinus(const TqxImap4CommandParams& AParams) const;
};

}  // namespace qx
