#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/qxHostCore.h"

namespace qx {

// A command line the daemon cannot run with; the message says what is
// wrong with which option.
class EqxDaemonOptionError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

struct TqxDaemonOptions {
  static constexpr int64_t cDefaultMaxDataSize = int64_t(64) << 20;

  bool Help = false;
  int Port = TqxImap4Server::cDefaultPort;
  std::string Root = DefaultRootDir();
  std::string Bind;
  bool IpV6 = false;
  std::optional<std::string> User;
  std::optional<std::string> Password;
  std::optional<std::string> PasswordFile;
  std::optional<std::string> AccountsFile;
  // A Samba password file for NTLM logins, and whether the accounts'
  // passwords serve NTLM logins too.
  std::optional<std::string> NtlmUsersFile;
  bool NtlmFromAccounts = false;
  // One client must not be able to make a server on a network hold
  // unbounded input; 0 lifts the limit.
  int64_t MaxDataSize = cDefaultMaxDataSize;
  // Seconds; unset keeps the server's default.
  std::optional<int> SessionTimeOut;
  // What one client may leave unread, and the seconds after which a client
  // that takes none of it is closed.
  int64_t OutputCeiling = TqxTcpServer::cDefaultOutputCeiling;
  int StalledOutputTimeOut = TqxTcpServer::cDefaultStalledOutputTimeOut / 1000;
  std::optional<int> MinThreads;
  std::optional<int> MaxThreads;
  // This side's certificate and key (PEM; the key may be in the
  // certificate file) and extra chain certificates.
  std::optional<std::string> TlsCertFile;
  std::optional<std::string> TlsKeyFile;
  std::optional<std::string> TlsChainFile;
  // STARTTLS on the plain port: stNone, stExplicitAllow or
  // stExplicitRequire.
  TqxServerTlsMode PlainTls = stNone;
  // A second port that runs TLS from the first byte.
  std::optional<int> TlsPort;
  TqxTlsFlags TlsVersions{tfUseTLS12, tfUseTLS13};
  // The login guard and its limits; on by default.
  bool Guard = true;
  TqxHostGuardLimits GuardLimits;
  // Print the hash of a password read from the terminal or standard input
  // instead of serving, in the form HashPrefix names.
  bool HashPassword = false;
  std::string HashPrefix = "$y$";
  // Mail delivery over LMTP, on a TCP port (loopback unless LmtpBind says
  // otherwise: LMTP has no login) or on a Unix socket.
  std::optional<int> LmtpPort;
  std::string LmtpBind = "127.0.0.1";
  std::optional<std::string> LmtpSocket;
  TqxHostLogLevel LogLevel = TqxHostLogLevel::llCommands;
  // What one peer may make the IMAP servers hold or wait for; MaxDataSize
  // above sets its data limit.
  TqxHostServerLimits Limits;
};

// The daemon's first log line: what it serves, as AOptions say and ACore
// is set up (accounts, extensions). The ports are those the servers listen
// on once started (what the system chose for port 0), else those of
// AOptions.
std::string DaemonServingLine(const TqxDaemonOptions& AOptions, TqxHostCore& ACore);
// One log line of AServer's counters, named AName (SIGUSR1).
std::string DaemonCountersLine(const std::string& AName, const TqxTcpServer& AServer);

// AArgs without the program name. Raises EqxDaemonOptionError.
TqxDaemonOptions ParseDaemonOptions(const std::vector<std::string>& AArgs);
std::string DaemonUsage();

// A secret file must be readable by its owner alone: refused (with the
// reason in an EqxDaemonOptionError) when group or others have any access
// to it, or when it cannot be read.
std::string LoadPasswordFile(const std::string& AFileName);
// One "user:password[:display name[:email]]" a line; blank lines and lines
// starting with "#" are skipped. The password cannot hold a colon; the
// display name defaults to the user name. A password that starts with "$y$",
// "$6$" or "$2b$" is a crypt(3) hash (and must be one libcrypt can check);
// a user name must be a safe directory name. Errors name the line.
std::vector<TqxHostAccount> LoadAccountsFile(const std::string& AFileName);

// The accounts of a Samba password file ("user:uid:LM hash:NT hash:
// [flags]:LCT-..." a line), which only its owner may read: its hashes log
// in as well as passwords do. Raises EqxDaemonOptionError naming the file
// and the line that is wrong.
std::shared_ptr<TqxNtlmMemoryAccounts> LoadNtlmUsersFile(const std::string& AFileName);

// The accounts the options name: those of the accounts file, plus the demo
// account when there is no file or --user or a password option was given.
std::vector<TqxHostAccount> DaemonAccounts(const TqxDaemonOptions& AOptions);

// The whole program: runs until SIGINT or SIGTERM. 0 after a clean stop,
// 1 when an option is wrong or the server cannot start.
int RunImapDaemon(int AArgc, char** AArgv);

}  // namespace qx
