#include "app/qxHostCore.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <stdexcept>

#include "common/qxTextUtils.h"
#include "common/qxUtils.h"
#include "server/qxLiteralSink.h"

namespace qx {

TqxHostAccount DefaultDemoAccount() { return {cDemoUserName, cDemoPassword, cDemoDisplayName, {}, {}}; }

bool IsSafeUserName(std::string_view AName) {
  if (AName.empty() || AName.size() > 255 || AName == "." || AName == "..") return false;
  return std::none_of(AName.begin(), AName.end(), [](char C) {
    return C == '/' || C == '\\' || static_cast<unsigned char>(C) < 0x20 || C == 0x7F;
  });
}

std::string DefaultRootDir() {
  std::string Home;
  if (const char* Env = std::getenv("HOME"); Env != nullptr && *Env != '\0')
    Home = Env;
  else if (const passwd* Entry = ::getpwuid(::geteuid()); Entry != nullptr && Entry->pw_dir != nullptr)
    Home = Entry->pw_dir;
  if (Home.empty()) return "TrelvanMailBox/";
  return AddTrailingBackslash(Home) + "TrelvanMailBox/";
}

std::optional<TqxHostLogLevel> ParseHostLogLevel(std::string_view AText) {
  if (AText == "errors") return TqxHostLogLevel::llErrors;
  if (AText == "connections") return TqxHostLogLevel::llConnections;
  if (AText == "commands") return TqxHostLogLevel::llCommands;
  if (AText == "full") return TqxHostLogLevel::llFull;
  return std::nullopt;
}

std::string MaskLoginParams(std::string_view AParams) {
  // The user name ends where the server's own split of the arguments ends
  // it: a double-quoted string (backslash escapes the next character) or a
  // run of non-blanks.
  size_t Position = 0;
  while (Position < AParams.size() && AParams[Position] == ' ') ++Position;
  if (Position < AParams.size() && AParams[Position] == '"') {
    ++Position;
    while (Position < AParams.size() && AParams[Position] != '"') {
      if (AParams[Position] == '\\') ++Position;
      ++Position;
    }
    if (Position < AParams.size()) ++Position;
  } else {
    while (Position < AParams.size() && AParams[Position] != ' ') ++Position;
  }
  const size_t UserEnd = std::min(Position, AParams.size());
  size_t Rest = UserEnd;
  while (Rest < AParams.size() && AParams[Rest] == ' ') ++Rest;
  if (Rest >= AParams.size()) return std::string(AParams);
  return std::string(AParams.substr(0, UserEnd)) + " " + cPasswordMask;
}

std::string MaskAuthenticateParams(std::string_view AParams) {
  const std::string Text = Trim(AParams);
  if (Text.empty() || Text == "*") return std::string(AParams);
  const auto IsMechanism = [](std::string_view AWord) {
    return !AWord.empty() && AWord.size() <= 20 && std::all_of(AWord.begin(), AWord.end(), [](char C) {
      return (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z') || (C >= '0' && C <= '9') || C == '-' || C == '_';
    });
  };
  const size_t Blank = Text.find(' ');
  if (Blank == std::string::npos) return IsMechanism(Text) ? std::string(AParams) : std::string(cPasswordMask);
  // The mechanism with an initial response (SASL-IR): the name stays, the
  // response goes.
  const std::string_view Mechanism = std::string_view(Text).substr(0, Blank);
  return IsMechanism(Mechanism) ? std::string(Mechanism) + " " + cPasswordMask : std::string(cPasswordMask);
}

TqxHostCore::TqxHostCore() {
  InitServer(FServer);
  FStore.SetMailBoxInfoFile(TqxImap4FileHandler::cDefaultMailBoxInfoFile);
  FStore.SetMessagesInfoFile(TqxImap4FileHandler::cDefaultMessagesInfoFile);
  FStore.SetServer(&FServer);
  // Repairs and storage failures are for the operator, whose log this is.
  FStore.OnLog = [this](TqxImap4FileHandler&, const std::string& AText) { Log("Store: " + AText); };
  FRootDir = DefaultRootDir();
  SetAccounts({DefaultDemoAccount()});
  WireEvents(FServer, false);
}

TqxHostCore::~TqxHostCore() {
  // The handlers reach into this object; no worker may still run one once
  // its members start to go.
  for (const auto& Lmtp : FLmtps) Lmtp->Server().Stop();
  if (FTlsServer) FTlsServer->Stop();
  FServer.Stop();
}

void TqxHostCore::InitServer(TqxImap4Server& AServer) {
  AServer.SetServerName(TqxImap4Server::cDefaultServerName);
  AServer.SetMaxDataSize(-1);
  AServer.SetExtensions(TqxImap4Extensions::All());
}

TqxImap4Server& TqxHostCore::EnableTlsServer() {
  if (FTlsServer) return *FTlsServer;
  FTlsServer = std::make_unique<TqxImap4Server>();
  InitServer(*FTlsServer);
  ApplyAccounts(*FTlsServer);
  FTlsServer->SetUseTLS(stImplicit);
  FStore.AddServer(*FTlsServer);
  WireEvents(*FTlsServer, true);
  return *FTlsServer;
}

TqxLmtpServer& TqxHostCore::AddLmtpServer() {
  FLmtps.push_back(std::make_unique<TqxHostLmtp>(FServer, FOnLog, FOnError, FStopping));
  FLmtps.back()->SetLogLevel(FLogLevel);
  FLmtps.back()->SetAccounts(FAccounts);
  return FLmtps.back()->Server();
}

void TqxHostCore::SetLogLevel(TqxHostLogLevel AValue) {
  FLogLevel = AValue;
  for (TqxImap4Server* Server : Servers()) WireEvents(*Server, Server != &FServer);
  for (const auto& Lmtp : FLmtps) Lmtp->SetLogLevel(AValue);
}

std::vector<TqxLmtpServer*> TqxHostCore::LmtpServers() {
  std::vector<TqxLmtpServer*> Result;
  for (const auto& Lmtp : FLmtps) Result.push_back(&Lmtp->Server());
  return Result;
}

std::vector<TqxImap4Server*> TqxHostCore::Servers() {
  std::vector<TqxImap4Server*> Result{&FServer};
  if (FTlsServer) Result.push_back(FTlsServer.get());
  return Result;
}

void TqxHostCore::InstallTls(TqxServerTlsMode APlainMode, TqxTlsFlags ATlsFlags) {
  FServer.SetUseTLS(APlainMode);
  for (TqxImap4Server* Server : Servers()) {
    Server->SetTLSFlags(ATlsFlags);
    FTlsIdentity.Install(*Server);
  }
}

void TqxHostCore::SetAccounts(std::vector<TqxHostAccount> AAccounts) {
  FAccounts = std::move(AAccounts);
  for (TqxImap4Server* Server : Servers()) ApplyAccounts(*Server);
  for (const auto& Lmtp : FLmtps) Lmtp->SetAccounts(FAccounts);
}

void TqxHostCore::ApplyAccounts(TqxImap4Server& AServer) {
  TqxMailUserAccountList& List = AServer.UserAccounts();
  List.Clear();
  for (const TqxHostAccount& Account : FAccounts) {
    TqxMailUserAccountItem* Item = List.Add();
    Item->SetUserName(Account.UserName);
    Item->SetPassword(Account.Password);
    Item->SetPasswordHash(Account.PasswordHash);
    Item->SetDisplayName(Account.DisplayName);
    Item->SetEmail(Account.Email);
  }
}

void TqxHostCore::Start() {
  // Every name is checked before the first directory is made: a bad one
  // must leave nothing behind, least of all outside the root.
  const auto Refuse = [](const std::string& AName) {
    throw std::invalid_argument("the user name '" + AName + "' is not a safe directory name");
  };
  for (const TqxHostAccount& Account : FAccounts)
    if (!IsSafeUserName(Account.UserName)) Refuse(Account.UserName);
  if (FNtlmUsers)
    for (const TqxNtlmAccount& Account : FNtlmUsers->Accounts())
      if (!IsSafeUserName(Account.UserName)) Refuse(Account.UserName);
  FStore.SetMailBoxDir(FRootDir);
  const std::string Root = AddTrailingBackslash(FStore.MailBoxDir());
  CreateDirectoryPath(Root);
  // A new account starts with the mailboxes clients look for by their
  // special use (RFC 6154); an existing one is left as its user made it.
  const auto MakeUser = [&](const std::string& AUserName) {
    const std::string UserDir = AddTrailingBackslash(Root + AUserName);
    std::error_code Ignored;
    const bool IsNew = !std::filesystem::exists(UserDir, Ignored);
    CreateDirectoryPath(UserDir);
    if (!IsNew) return;
    for (const char* Use : {"Drafts", "Sent", "Trash", "Junk", "Archive"})
      FStore.CreateSpecialMailBox(AUserName, Use, std::string("\\") + Use, FServer.MailBoxSeparator());
  };
  for (const TqxHostAccount& Account : FAccounts) MakeUser(Account.UserName);
  // A user of the NTLM password file logs in without an entry in Accounts
  // and needs a mailbox directory all the same.
  if (FNtlmUsers)
    for (const TqxNtlmAccount& Account : FNtlmUsers->Accounts()) MakeUser(Account.UserName);
  const auto NtlmAccounts = BuildNtlmAccounts();
  TqxServerSaslFlags Offered = FMechanisms;
  if (std::none_of(FAccounts.begin(), FAccounts.end(), [](const TqxHostAccount& A) { return !A.Password.empty(); }))
    Offered.Exclude(ssUseCramMD5);
  if (!NtlmAccounts) Offered.Exclude(ssUseNTLM);
  for (TqxImap4Server* Server : Servers()) {
    Server->SetNtlmAccounts(NtlmAccounts);
    Server->SetSaslFlags(Offered);
    Server->SetMaxDataSize(FServerLimits.MaxDataSize);
    Server->SetMaxLineLength(FServerLimits.MaxLineLength);
    Server->SetMaxLineLengthBeforeLogin(FServerLimits.MaxLineLengthBeforeLogin);
    Server->SetLineTimeOut(FServerLimits.LineTimeOut);
    Server->SetLoginTimeOut(FServerLimits.LoginTimeOut);
    Server->SetMaxConnections(FServerLimits.MaxConnections);
  }
  ApplyGuard();
  FServer.Start();
  try {
    if (FTlsServer) FTlsServer->Start();
    for (const auto& Lmtp : FLmtps) Lmtp->Server().Start();
  } catch (...) {
    for (const auto& Lmtp : FLmtps) Lmtp->Server().Stop();
    if (FTlsServer) FTlsServer->Stop();
    FServer.Stop();
    throw;
  }
}

std::shared_ptr<const TqxNtlmAccountDatabase> TqxHostCore::BuildNtlmAccounts() const {
  if (!FNtlmUsers && !FNtlmFromAccounts) return nullptr;
  auto Result = std::make_shared<TqxNtlmMemoryAccounts>();
  if (FNtlmUsers)
    for (const TqxNtlmAccount& Account : FNtlmUsers->Accounts()) Result->AddHash(Account.UserName, Account.NtHash);
  // An account kept as a hash has no password to give: NTLM does not know it.
  if (FNtlmFromAccounts)
    for (const TqxHostAccount& Account : FAccounts)
      if (!Account.UserName.empty() && !Account.Password.empty()) Result->AddPassword(Account.UserName, Account.Password);
  if (Result->Count() == 0) return nullptr;
  return Result;
}

void TqxHostCore::ApplyGuard() {
  if (FGuardEnabled) {
    TqxGuardConnectionLimit Connections;
    Connections.SetMax(FGuardLimits.RateCount);
    Connections.SetPeriod(FGuardLimits.RatePeriod);
    Connections.SetMaxOpen(FGuardLimits.MaxOpenConnections);
    FGuard.SetConnectionLimit(Connections);
    // A typo costs a second or so; a guesser pays more with every try, up
    // to the ceiling.
    TqxGuardLoginDelay Delay;
    Delay.SetMin(500);
    Delay.SetMax(1500);
    Delay.SetIncrement(2000);
    Delay.SetFreeFailures(FGuardLimits.FreeFailures);
    Delay.SetCeiling(FGuardLimits.MaxDelay);
    FGuard.SetLoginDelay(Delay);
  }
  for (TqxImap4Server* Server : Servers()) Server->SetGuard(FGuardEnabled ? &FGuard : nullptr);
}

void TqxHostCore::Stop() {
  FStopping.store(true);
  try {
    for (const auto& Lmtp : FLmtps) Lmtp->Server().Stop();
    if (FTlsServer) FTlsServer->Stop();
    FServer.Stop();
  } catch (...) {
    FStopping.store(false);
    throw;
  }
  FReplyLog.Clear();
  FStopping.store(false);
}

void TqxHostCore::Log(const std::string& AText) {
  if (FOnLog) FOnLog(AText);
}

void TqxHostCore::WireEvents(TqxImap4Server& AServer, bool ATls) {
  AServer.OnStart = [this, ATls](TqxTcpServer&) { Log(ATls ? "Start TLS Server" : cStartBanner); };
  AServer.OnStop = [this, ATls](TqxTcpServer&) { Log(ATls ? "Stop TLS Server" : "Stop Server"); };
  // Events below the level are left unset: the server then does no work for them.
  const bool Connections = FLogLevel >= TqxHostLogLevel::llConnections;
  const bool Commands = FLogLevel >= TqxHostLogLevel::llCommands;
  const bool Full = FLogLevel >= TqxHostLogLevel::llFull;
  AServer.OnAcceptConnection = nullptr;
  AServer.OnCloseConnection = nullptr;
  AServer.OnReceiveCommand = nullptr;
  AServer.OnSendResponse = nullptr;
  AServer.OnSendData = nullptr;
  AServer.OnAuthenticate = nullptr;
  if (Connections) {
    AServer.OnAcceptConnection = [this](TqxTcpServer&, TqxUserConnection& AConnection, bool&) {
      Log("Accept Connection. Host: " + AConnection.PeerIP());
    };
    AServer.OnCloseConnection = [this, Full](TqxTcpServer&, TqxUserConnection& AConnection) {
      if (Full) FReplyLog.Forget(&AConnection);
      if (!FStopping.load()) Log("Close Connection. Host: " + AConnection.PeerIP());
    };
    AServer.OnAuthenticate = [this](TqxImap4Server&, TqxImap4CommandConnection&, TqxMailUserAccountItem*& Account,
                                    const std::string&, bool&, bool&) {
      if (Account != nullptr) Log("Authenticate user: " + Account->UserName());
    };
  }
  if (Commands) {
    AServer.OnReceiveCommand = [this, Full](TqxTcpCommandServer&, TqxCommandConnection&,
                                            TqxTcpCommandParams& AParams) {
      const std::string Params = AParams.Command() == "LOGIN"          ? MaskLoginParams(AParams.Params())
                                 : AParams.Command() == "AUTHENTICATE" ? MaskAuthenticateParams(AParams.Params())
                                                                       : AParams.Params();
      Log("Command: " + AParams.Command() + " " + Params);
      if (!Full) return;
      // By size only: a literal is a message or a password as often as not.
      for (size_t I = 0; I < AParams.Literals().size(); ++I) {
        // A large APPEND message went to a file as it came.
        const TqxLiteralSink* Sink = AParams.LiteralSink(I);
        const uint64_t Size = Sink ? Sink->LiteralSize() : AParams.Literals()[I].size();
        Log("Literal: " + std::to_string(Size) + " bytes");
      }
    };
    if (Full) {
      // Everything sent, FETCH's output too, of which SendResponse carries
      // only a part: its replies would show twice.
      AServer.OnSendData = [this](TqxTcpServer&, TqxUserConnection& AConnection, std::string_view AData) {
        for (const std::string& Line : FReplyLog.Add(&AConnection, AData)) Log(Line);
      };
    } else {
      AServer.OnSendResponse = [this](TqxTcpCommandServer&, TqxCommandConnection&, const std::string&,
                                      const std::string& AResponse) { Log("Reply: " + AResponse); };
    }
  }
  AServer.OnServerError = [this](TqxTcpServer&, TqxUserConnection*, const std::exception& E) {
    if (FOnError) FOnError(E.what());
  };
}

}  // namespace qx
