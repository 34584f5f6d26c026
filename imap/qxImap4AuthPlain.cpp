#include <openssl/crypto.h>

#include "common/qxEncoder.h"
#include "common/qxTextUtils.h"
#include "imap/qxImap4Server.h"

namespace qx {

namespace {

constexpr char cAuthenticationAborted[] = "Authentication aborted";

// The decoded message holds the password: gone from memory with the step.
struct TqxWipedText {
  std::string Text;
  ~TqxWipedText() { OPENSSL_cleanse(Text.data(), Text.size()); }
};

}  // namespace

void TqxImap4Server::ProcessPlainResponse(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams) {
  // The exchange takes exactly this one line, whatever comes of it.
  SetCommandHandler(AConnection);
  AuthenticatePlain(AConnection, AParams, Trim(AParams.Params()));
}

void TqxImap4Server::AuthenticatePlain(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams,
                                       const std::string& AResponse) {
  if (AResponse == "*") RaiseBad(AParams, cAuthenticationAborted);
  TqxWipedText Message;
  try {
    Message.Text = TqxEncoder::DecodeString(AResponse, TqxEncodeMethod::cmBase64);
  } catch (const EqxEncoderError&) {
    RaiseBad(AParams, cAuthenticationAborted);
  }
  // [authzid] NUL authcid NUL passwd, both of the last two non-empty.
  const std::string_view Text = Message.Text;
  const size_t First = Text.find('\0');
  const size_t Second = First == std::string_view::npos ? First : Text.find('\0', First + 1);
  if (Second == std::string_view::npos || Text.find('\0', Second + 1) != std::string_view::npos)
    RaiseBad(AParams, cAuthenticationAborted);
  const std::string AuthorizationId(Text.substr(0, First));
  const std::string UserName(Text.substr(First + 1, Second - First - 1));
  const std::string_view Password = Text.substr(Second + 1);
  if (UserName.empty() || Password.empty()) RaiseBad(AParams, cAuthenticationAborted);

  AConnection.SetUserName(UserName);
  bool Authorized = LoginSteps(AConnection).AuthenticatePassword(UserName, Password);
  // No one acts for another here: an authorization identity must be the
  // user's own (under the user names' case rule).
  if (!AuthorizationId.empty() && !FUserAccounts.SameName(AuthorizationId, UserName)) Authorized = false;
  if (!CheckLogin(AConnection, AParams, Authorized)) return;
  SetConnectionState(AConnection, csAuthenticated);
  SendTagged(AConnection, AParams, "OK AUTHENTICATE completed");
}

}  // namespace qx
