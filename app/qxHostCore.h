#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/qxHostLmtp.h"
#include "app/qxHostLogLevel.h"
#include "app/qxHostReplyLog.h"
#include "app/qxHostTls.h"
#include "imap/qxImap4Server.h"
#include "security/qxNtlmAccounts.h"
#include "store/qxImap4FileHandler.h"

namespace qx {

// An account the host configures on its server: a clear Password, or a
// crypt(3) PasswordHash (then LOGIN and PLAIN only, see TqxUserAccountItem).
struct TqxHostAccount {
  std::string UserName;
  std::string Password;
  std::string DisplayName;
  std::string Email;
  std::string PasswordHash;
};

// Whether AName can be a user's directory below the mailbox root: not
// empty, not "." or "..", at most 255 bytes, and free of "/", "\\" and
// control characters. Hosts refuse other names before they create anything.
bool IsSafeUserName(std::string_view AName);

// The limits of the login guard the hosts attach by default; the daemon
// has an option for each.
struct TqxHostGuardLimits {
  // Failed logins of one user from one address that wait a second or so
  // only; after them every failure waits longer than the one before.
  int FreeFailures = 3;
  // No failed login waits longer, in ms.
  int MaxDelay = 15000;
  // Connections of one address open at once; 0: no limit.
  int MaxOpenConnections = 20;
  // At most RateCount connections of one address within RatePeriod ms.
  int RateCount = 60;
  int RatePeriod = 60000;
};

// What one peer may make an IMAP server of the hosts hold or wait for; the
// daemon has an option for each, the window keeps these defaults.
struct TqxHostServerLimits {
  // Bytes of one command, literals included; -1: no limit.
  int64_t MaxDataSize = int64_t(64) << 20;
  // Bytes of one command line after login (at least 8192) and of a whole
  // command before it.
  int64_t MaxLineLength = TqxImap4Server::cDefaultMaxLineLength;
  int64_t MaxLineLengthBeforeLogin = TqxImap4Server::cDefaultMaxLineLengthBeforeLogin;
  // Ms from a line's first byte to its end, and from the connection to
  // the login; 0: no limit.
  int LineTimeOut = 60000;
  int LoginTimeOut = 60000;
  // Connections of each server open at once; 0: no limit.
  int MaxConnections = 1000;
};

// The account a newcomer logs in with; a setting of both hosts.
inline constexpr char cDemoUserName[] = "TrelvanTester";
inline constexpr char cDemoPassword[] = "mossgardener";
inline constexpr char cDemoDisplayName[] = "TrelvanTester";
TqxHostAccount DefaultDemoAccount();

// The home directory + "TrelvanMailBox/"; "TrelvanMailBox/" below the
// current directory when no home directory can be found.
std::string DefaultRootDir();

// What replaces the password of a LOGIN before the command is logged.
inline constexpr char cPasswordMask[] = "********";
// LOGIN's argument text with everything after the user name (a quoted
// string or an atom, kept as received) replaced by the mask. Text with no
// second argument is returned as it is: it carries no password.
std::string MaskLoginParams(std::string_view AParams);

// The argument text of an AUTHENTICATE line: the mechanism name (a SASL
// name: up to 20 letters, digits, "-" and "_") and the "*" that cancels
// stay; anything else is a client's answer of the exchange, which could
// be cracked offline together with the challenge (or is the password
// itself, for PLAIN), and becomes the mask: an initial response after the
// mechanism too.
std::string MaskAuthenticateParams(std::string_view AParams);

// One IMAP server with a file store attached, the host's accounts, and the
// server's events and the store's reports ("Store: " lines) turned into
// the host's log lines. Both programs are this
// plus a way to configure it and to show the lines.
//
// Threads: configure it (accounts, root, log callback, server properties)
// and call Start and Stop from one host thread while the server is
// stopped. The log callback runs on that thread (start, stop), on the
// server's network thread and on its workers, for many connections at
// once: it must be thread-safe and must never wait for the host thread,
// which may be inside Stop waiting for the caller.
class TqxHostCore {
public:
  using TqxLogEvent = std::function<void(const std::string& AText)>;

  static constexpr char cStartBanner[] = "==================\r\nStart Server";

  TqxHostCore();
  // Stops a running server without the stopping flag.
  ~TqxHostCore();
  TqxHostCore(const TqxHostCore&) = delete;
  TqxHostCore& operator=(const TqxHostCore&) = delete;

  // The server's own properties (port, binding, limits) are set here
  // directly; its events belong to the core.
  TqxImap4Server& Server() noexcept { return FServer; }
  TqxImap4FileHandler& Store() noexcept { return FStore; }

  // A second server for an implicit-TLS port (usually 993), made on first
  // call, over the same store, accounts and log as Server(). Its port,
  // binding and limits are set on it like Server()'s; it starts and stops
  // with it. Both servers answer their storage events through the one
  // store, whose lock serialises the work of both.
  TqxImap4Server& EnableTlsServer();
  // None until EnableTlsServer.
  TqxImap4Server* TlsServer() noexcept { return FTlsServer.get(); }
  // Server(), then the TLS server when there is one: for the settings they
  // share.
  std::vector<TqxImap4Server*> Servers();
  // One more LMTP server delivering into the store for the accounts (a TCP
  // port and a Unix socket are two); each starts and stops with Server(),
  // over the same log. Its port, binding or socket are set on it.
  TqxLmtpServer& AddLmtpServer();
  // The certificate both servers present; InstallTls hands it to them.
  TqxHostTlsIdentity& TlsIdentity() noexcept { return FTlsIdentity; }
  // Every server presents TlsIdentity() with ATlsFlags; the TLS server
  // runs TLS from the first byte, Server() as APlainMode says (stNone,
  // stExplicitAllow or stExplicitRequire).
  void InstallTls(TqxServerTlsMode APlainMode, TqxTlsFlags ATlsFlags);

  // The accounts in the order the server searches them. Each gets its
  // directory below the root at Start.
  const std::vector<TqxHostAccount>& Accounts() const noexcept { return FAccounts; }
  void SetAccounts(std::vector<TqxHostAccount> AAccounts);

  // AUTHENTICATE NTLM checks logins against a database the core builds at
  // each Start: the accounts of NtlmUsers (a password file the host has
  // read; none by default), then, while NtlmFromAccounts is set (the
  // default), the password of every account of Accounts(), which wins over
  // a file entry of the same user. With neither the server has no database
  // and every NTLM login fails.
  const std::shared_ptr<const TqxNtlmMemoryAccounts>& NtlmUsers() const noexcept { return FNtlmUsers; }
  void SetNtlmUsers(std::shared_ptr<const TqxNtlmMemoryAccounts> AValue) { FNtlmUsers = std::move(AValue); }
  bool NtlmFromAccounts() const noexcept { return FNtlmFromAccounts; }
  void SetNtlmFromAccounts(bool AValue) noexcept { FNtlmFromAccounts = AValue; }

  // The guard both servers consult about connections and logins, attached
  // at Start while GuardEnabled (the default) with GuardLimits. Its lists
  // and events may be set here too; Start sets only what the limits say.
  TqxServerGuard& Guard() noexcept { return FGuard; }
  bool GuardEnabled() const noexcept { return FGuardEnabled; }
  void SetGuardEnabled(bool AValue) noexcept { FGuardEnabled = AValue; }
  const TqxHostGuardLimits& GuardLimits() const noexcept { return FGuardLimits; }
  void SetGuardLimits(const TqxHostGuardLimits& AValue) { FGuardLimits = AValue; }

  // Set on both IMAP servers at Start.
  const TqxHostServerLimits& ServerLimits() const noexcept { return FServerLimits; }
  void SetServerLimits(const TqxHostServerLimits& AValue) { FServerLimits = AValue; }

  // The SASL mechanisms the servers may offer (all three by default).
  // Start offers only those some account can use: CRAM-MD5 needs an account
  // with a clear password, NTLM a non-empty NTLM database; a mechanism that
  // can only fail would send clients that prefer it round for nothing.
  TqxServerSaslFlags Mechanisms() const noexcept { return FMechanisms; }
  void SetMechanisms(TqxServerSaslFlags AValue) noexcept { FMechanisms = AValue; }

  // Handed to the store at Start; a missing trailing "/" is added then.
  const std::string& RootDir() const noexcept { return FRootDir; }
  void SetRootDir(std::string AValue) { FRootDir = std::move(AValue); }

  // Receives every log line; a line may hold CR LF (the start banner).
  void SetOnLog(TqxLogEvent AValue) { FOnLog = std::move(AValue); }
  // How much of the traffic the log shows (llCommands, today's lines, by
  // default). Set while stopped: it sets the servers' events anew.
  TqxHostLogLevel LogLevel() const noexcept { return FLogLevel; }
  void SetLogLevel(TqxHostLogLevel AValue);

  // The LMTP servers AddLmtpServer made, in that order.
  std::vector<TqxLmtpServer*> LmtpServers();
  // Receives the server's errors, which the log lines do not show. Unset:
  // they are dropped.
  void SetOnError(TqxLogEvent AValue) { FOnError = std::move(AValue); }

  // Creates the root and the directory of every account and of every
  // NtlmUsers account (a directory that cannot be made shows up later as
  // store errors), then starts the server. Raises std::invalid_argument,
  // before anything is created, for a user name IsSafeUserName refuses, and
  // what the server's Start raises; the log gets no banner then.
  void Start();
  // Stops the server with the stopping flag set, so that the closes of the
  // connections still open are not logged. Nothing when stopped.
  void Stop();
  bool Active() const noexcept { return FServer.Active(); }
  // True only while Stop runs. Any thread.
  bool Stopping() const noexcept { return FStopping.load(); }

private:
  void Log(const std::string& AText);
  void InitServer(TqxImap4Server& AServer);
  void ApplyAccounts(TqxImap4Server& AServer);
  void WireEvents(TqxImap4Server& AServer, bool ATls);
  std::shared_ptr<const TqxNtlmAccountDatabase> BuildNtlmAccounts() const;
  void ApplyGuard();

  // Declared before the servers: destroyed after them.
  TqxServerGuard FGuard;
  TqxImap4Server FServer;
  std::unique_ptr<TqxImap4Server> FTlsServer;
  TqxHostTlsIdentity FTlsIdentity;
  // Declared after the servers: destroyed first, it leaves both.
  TqxImap4FileHandler FStore;
  // Delivers through FServer's events into FStore: goes before them.
  std::vector<std::unique_ptr<TqxHostLmtp>> FLmtps;
  std::vector<TqxHostAccount> FAccounts;
  std::shared_ptr<const TqxNtlmMemoryAccounts> FNtlmUsers;
  bool FNtlmFromAccounts = true;
  bool FGuardEnabled = true;
  TqxHostGuardLimits FGuardLimits;
  TqxHostServerLimits FServerLimits;
  TqxServerSaslFlags FMechanisms{ssUsePlain, ssUseCramMD5, ssUseNTLM};
  std::string FRootDir;
  TqxLogEvent FOnLog;
  TqxLogEvent FOnError;
  TqxHostLogLevel FLogLevel = TqxHostLogLevel::llCommands;
  // The responses being sent, at the full level.
  TqxHostReplyLog FReplyLog;
  std::atomic<bool> FStopping{false};
};

}  // namespace qx
