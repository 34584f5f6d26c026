#include <atomic>
#include <cstdio>
#include <random>

#include "common/qxEncoder.h"
#include "common/qxTextUtils.h"
#include "common/qxUtils.h"
#include "imap/qxImap4Server.h"
#include "security/qxCryptMac.h"
#include "security/qxCryptUtils.h"

namespace qx {

namespace {

constexpr char cAuthenticationAborted[] = "Authentication aborted";

// Unique for the life of the process, and from a random start: a challenge
// one connection got never comes again for another, and the next one
// cannot be guessed from it.
uint64_t NextChallengeNumber() {
  static std::atomic<uint64_t> GNext{[] {
    std::random_device Source;
    return (uint64_t(Source()) << 32) ^ uint64_t(Source());
  }()};
  return GNext.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

std::string GenerateMessageId(const std::string& AHost, TDateTime ALocalTime, uint64_t ANumber) {
  int Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0, MilliSecond = 0;
  DecodeDate(ALocalTime, Year, Month, Day);
  DecodeTime(ALocalTime, Hour, Minute, Second, MilliSecond);
  char Buffer[96];
  std::snprintf(Buffer, sizeof(Buffer), "<NEXORVA-F%d%d%d%d%d.%.3X%.3X%.3X%.5llX@", Year, Month, Day, Hour, Minute,
                unsigned(Minute), unsigned(Second), unsigned(MilliSecond), static_cast<unsigned long long>(ANumber));
  return Buffer + AHost + ">";
}

std::string GenerateMessageId(const std::string& AHost) {
  return GenerateMessageId(AHost, Now(), NextChallengeNumber());
}

void TqxImap4Server::StartCramMD5(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams) {
  AConnection.SetChallenge(GenerateChallenge());
  // Installed before the challenge goes out, so that a quick answer
  // cannot reach the command parser.
  ReadLine(AConnection, std::make_unique<TqxImap4CommandInfo>(AParams.Command(), *this,
                                                              &TqxImap4Server::ProcessCramMD5Response, AParams.Tag()));
  SendResponse(AConnection, AParams.Command(),
               "+ " + TqxEncoder::EncodeString(AConnection.Challenge(), TqxEncodeMethod::cmBase64));
}

void TqxImap4Server::ProcessCramMD5Response(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams) {
  // First of all, so that whatever happens below, the exchange has taken
  // exactly this one line and the next one is a command again; and the
  // challenge is used up, so that this answer is its only one.
  SetCommandHandler(AConnection);
  const std::string Challenge = AConnection.Challenge();
  AConnection.SetChallenge({});

  const std::string Line = Trim(AParams.Params());
  if (Line == "*") RaiseBad(AParams, cAuthenticationAborted);
  std::string Answer;
  try {
    Answer = TqxEncoder::DecodeString(Line, TqxEncodeMethod::cmBase64);
  } catch (const EqxEncoderError&) {
    RaiseBad(AParams, cAuthenticationAborted);
  }
  if (Answer.empty() || WordCount(Answer, " ") != 2) RaiseBad(AParams, cAuthenticationAborted);
  const std::string UserName = ExtractWord(1, Answer, " ");
  const std::string Digest = ExtractWord(2, Answer, " ");
  AConnection.SetUserName(UserName);
  // Lower-case hex only: an upper-case digest is a different text and
  // fails. An account kept as a hash has no Password to key the digest
  // with, and fails the same way.
  const bool Authorized =
      LoginSteps(AConnection).AuthenticateUser(UserName, false, [&](const TqxMailUserAccountItem& AAccount) {
        return SameSecret(HmacMd5Hex(Challenge, AAccount.Password()), Digest);
      });
  if (!CheckLogin(AConnection, AParams, Authorized)) return;
  SetConnectionState(AConnection, csAuthenticated);
  SendTagged(AConnection, AParams, "OK AUTHENTICATE completed");
}

}  // namespace qx
