#include "app/qxImapDaemon.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <termios.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string_view>
#include <utility>

#include <openssl/crypto.h>

#include "common/qxTextUtils.h"
#include "common/qxUtils.h"
#include "security/qxCryptUtils.h"
#include "security/qxPasswordHash.h"

namespace qx {

namespace {

constexpr char cProgram[] = "trelvan-imapd";

int ParseInt(const std::string& AOption, const std::string& AText, int AMin, int AMax) {
  int Value = 0;
  const char* End = AText.data() + AText.size();
  const auto [Ptr, Error] = std::from_chars(AText.data(), End, Value);
  if (AText.empty() || Error != std::errc() || Ptr != End)
    throw EqxDaemonOptionError(AOption + ": '" + AText + "' is not a number");
  if (Value < AMin || Value > AMax)
    throw EqxDaemonOptionError(AOption + ": " + AText + " is outside " + std::to_string(AMin) + ".." +
                               std::to_string(AMax));
  return Value;
}

// Bytes, with an optional K, M or G (binary multiples).
int64_t ParseSize(const std::string& AOption, const std::string& AText) {
  int64_t Value = 0;
  const char* End = AText.data() + AText.size();
  const auto [Ptr, Error] = std::from_chars(AText.data(), End, Value);
  if (AText.empty() || Error != std::errc() || Value < 0)
    throw EqxDaemonOptionError(AOption + ": '" + AText + "' is not a size in bytes");
  const std::string_view Suffix(Ptr, size_t(End - Ptr));
  int Shift = 0;
  if (Suffix == "K" || Suffix == "k")
    Shift = 10;
  else if (Suffix == "M" || Suffix == "m")
    Shift = 20;
  else if (Suffix == "G" || Suffix == "g")
    Shift = 30;
  else if (!Suffix.empty())
    throw EqxDaemonOptionError(AOption + ": '" + AText + "' is not a size in bytes (suffixes: K, M, G)");
  if (Value > (INT64_MAX >> Shift)) throw EqxDaemonOptionError(AOption + ": " + AText + " is too large");
  return Value << Shift;
}

// Opens AFileName for reading after checking that only its owner can get
// at it; the check is made on the opened file, so a swap after it changes
// nothing.
std::string ReadSecretFile(const std::string& AWhat, const std::string& AFileName) {
  const int Fd = ::open(AFileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (Fd < 0) throw EqxDaemonOptionError("cannot read the " + AWhat + " " + AFileName + ": " + SysErrorText(errno));
  struct stat Info {};
  if (::fstat(Fd, &Info) != 0 || !S_ISREG(Info.st_mode)) {
    ::close(Fd);
    throw EqxDaemonOptionError("the " + AWhat + " " + AFileName + " is not a regular file");
  }
  if ((Info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    ::close(Fd);
    char Mode[8];
    std::snprintf(Mode, sizeof(Mode), "%04o", unsigned(Info.st_mode & 07777));
    throw EqxDaemonOptionError("refusing the " + AWhat + " " + AFileName + ": its mode " + Mode +
                               " lets group or others read or change the secrets in it; run chmod 600 on it");
  }
  std::string Text;
  char Buffer[4096];
  for (;;) {
    const ssize_t Got = ::read(Fd, Buffer, sizeof(Buffer));
    if (Got < 0 && errno == EINTR) continue;
    if (Got < 0) {
      const int Error = errno;
      ::close(Fd);
      throw EqxDaemonOptionError("cannot read the " + AWhat + " " + AFileName + ": " + SysErrorText(Error));
    }
    if (Got == 0) break;
    Text.append(Buffer, size_t(Got));
  }
  ::close(Fd);
  return Text;
}

std::string Timestamp() {
  const auto Now = std::chrono::system_clock::now();
  const std::time_t Seconds = std::chrono::system_clock::to_time_t(Now);
  const int Millis =
      int(std::chrono::duration_cast<std::chrono::milliseconds>(Now.time_since_epoch()).count() % 1000);
  std::tm Local{};
  ::localtime_r(&Seconds, &Local);
  char Buffer[40];
  const size_t Length = std::strftime(Buffer, sizeof(Buffer), "%Y-%m-%d %H:%M:%S", &Local);
  std::snprintf(Buffer + Length, sizeof(Buffer) - Length, ".%03d", Millis);
  return Buffer;
}

// Every line of AText on its own line behind the time.
std::string Stamped(const std::string& AText) {
  const std::string Stamp = Timestamp();
  std::string Out;
  size_t Start = 0;
  while (Start <= AText.size()) {
    size_t End = AText.find_first_of("\r\n", Start);
    if (End == std::string::npos) End = AText.size();
    Out += Stamp + " " + AText.substr(Start, End - Start) + "\n";
    if (End < AText.size() && AText[End] == '\r' && End + 1 < AText.size() && AText[End + 1] == '\n') ++End;
    Start = End + 1;
  }
  return Out;
}

// Standard error, one write per log call so that lines from different
// threads do not interleave. While held (as the servers start) the lines
// wait, so that the serving line, which can name the ports only once the
// servers listen, is still the first line of the log.
class TqxDaemonLog {
public:
  void Write(const std::string& AText) {
    const std::string Out = Stamped(AText);
    std::lock_guard Guard(FLock);
    if (FHolding)
      FHeld += Out;
    else
      Put(Out);
  }
  void Hold() {
    std::lock_guard Guard(FLock);
    FHolding = true;
  }
  // AFirst, then the lines held back.
  void Release(const std::string& AFirst) {
    const std::string Out = Stamped(AFirst);
    std::lock_guard Guard(FLock);
    Put(Out + FHeld);
    FHeld.clear();
    FHolding = false;
  }

private:
  static void Put(const std::string& AOut) {
    std::fwrite(AOut.data(), 1, AOut.size(), stderr);
    std::fflush(stderr);
  }

  std::mutex FLock;
  bool FHolding = false;  // guarded by FLock
  std::string FHeld;      // guarded by FLock
};

TqxDaemonLog& DaemonLog() {
  static TqxDaemonLog Log;
  return Log;
}

void WriteLog(const std::string& AText) { DaemonLog().Write(AText); }

int Fail(const std::string& AMessage) {
  std::fprintf(stderr, "%s: %s\n", cProgram, AMessage.c_str());
  return 1;
}

// One line of AFile without its line end; false at its end.
bool ReadSecretLine(std::FILE* AFile, std::string& ALine) {
  ALine.clear();
  for (int C; (C = std::fgetc(AFile)) != EOF;) {
    if (C == '\n') break;
    ALine += char(C);
  }
  if (!ALine.empty() && ALine.back() == '\r') ALine.pop_back();
  return !ALine.empty() || !std::feof(AFile);
}

// At a terminal: asked twice without echo. Otherwise the first line of
// standard input, so that scripts can pipe the password in.
int PrintPasswordHash(const std::string& APrefix) {
  std::string Password;
  if (::isatty(STDIN_FILENO)) {
    termios Saved{};
    const bool Echoing = ::tcgetattr(STDIN_FILENO, &Saved) == 0;
    termios Quiet = Saved;
    Quiet.c_lflag &= ~tcflag_t(ECHO);
    if (Echoing) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &Quiet);
    std::string Again;
    std::fputs("Password: ", stderr);
    ReadSecretLine(stdin, Password);
    std::fputs("\nAgain: ", stderr);
    ReadSecretLine(stdin, Again);
    std::fputs("\n", stderr);
    if (Echoing) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &Saved);
    const bool Same = Again == Password;
    OPENSSL_cleanse(Again.data(), Again.size());
    if (!Same) {
      OPENSSL_cleanse(Password.data(), Password.size());
      return Fail("the passwords differ");
    }
  } else {
    ReadSecretLine(stdin, Password);
  }
  if (Password.empty()) return Fail("no password given");
  std::string Hash;
  try {
    Hash = HashPassword(Password, APrefix);
  } catch (const EqxCryptError& E) {
    OPENSSL_cleanse(Password.data(), Password.size());
    return Fail(E.what());
  }
  OPENSSL_cleanse(Password.data(), Password.size());
  std::printf("%s\n", Hash.c_str());
  return 0;
}

}  // namespace

std::string DaemonUsage() {
  return std::string("Usage: ") + cProgram + R"( [options]
Serves IMAP4rev1 from a mailbox tree on disk until SIGINT or SIGTERM.
Log lines go to standard error.

  --port N              TCP port to listen on (default 143); 0 takes a free
                        port, which the first log line names (as it does for
                        --tls-port 0 and --lmtp-port 0)
  --root DIR            mailbox root directory (default ~/TrelvanMailBox/)
  --bind ADDRESS        local address to listen on (default: all addresses)
  --ipv6                listen on IPv6 instead of IPv4
  --user NAME           user name of the demo account (default TrelvanTester)
  --password TEXT       password of the demo account (default mossgardener);
                        visible in the process list, prefer --password-file
  --password-file FILE  read the demo account's password from the first line
                        of FILE, which only its owner may read
  --accounts FILE       one user:password[:display name[:email]] a line, which
                        only its owner may read; replaces the demo account
                        unless --user, --password or --password-file is given.
                        The password may be a hash ($y$, $6$ or $2b$, see
                        --hash-password): such an account logs in with LOGIN
                        and AUTHENTICATE PLAIN only
  --ntlm-users FILE     NTLM logins (AUTHENTICATE NTLM) for the accounts of a
                        Samba password file (user:uid:LM hash:NT hash:
                        [flags]:LCT-...), which only its owner may read;
                        disabled accounts and those without an NT hash are
                        left out
  --ntlm-from-accounts  NTLM logins also for the demo account and the
                        accounts of --accounts, with their passwords; without
                        this option or --ntlm-users, AUTH=NTLM is not offered
  --max-data-size BYTES most one client may make the server buffer before a
                        line or literal is complete; K, M, G suffixes;
                        0 for no limit (default 64M)
  --session-timeout S   close connections idle for S seconds; 0 never,
                        else at least 5 (default 600)
  --max-line BYTES      longest command line after login, literals not
                        counted; at least 8K (default 64K)
  --max-line-before-login BYTES
                        longest command before login, literals included;
                        at least 1K (default 4K)
  --line-timeout S      close a connection whose command line has not ended
                        S seconds after its first byte; 0 never (default 60)
  --login-timeout S     close a connection not logged in after S seconds;
                        0 never (default 60)
  --max-connections N   connections open at once on each IMAP port; 0 for
                        no limit (default 1000)
  --output-ceiling BYTES
                        output one client may leave unread before its
                        commands wait for it to read; K, M, G suffixes
                        (default 4M)
  --stalled-output S    close a client that takes none of its waiting output
                        for S seconds, whatever --session-timeout says
                        (default 60)
  --threads MIN:MAX     worker threads (MIN 1..64, MAX 2..64; default MAX
                        twice the cores, within 4..64)
  --tls-cert FILE       the server's certificate (PEM), for --tls and
                        --tls-port
  --tls-key FILE        its private key (PEM, unencrypted), which only its
                        owner may read (default: in the --tls-cert file)
  --tls-chain FILE      extra certificates sent with it (PEM), issuer first
  --tls starttls|require
                        offer STARTTLS on --port; with require, nothing but
                        CAPABILITY, NOOP, CHECK, LOGOUT and STARTTLS works
                        before it
  --tls-port N          also serve TLS from the first byte on port N
                        (usually 993), same mailboxes and accounts
  --tls-versions LIST   TLS versions offered, of 1.0,1.1,1.2,1.3 (default
                        1.2,1.3; 1.0 and 1.1 only where OpenSSL's system
                        policy allows them)
  --guard-failures N    failed logins of one user from one address that wait
                        about a second only; after them each failure waits
                        longer than the one before (default 3)
  --guard-max-delay S   no failed login waits longer than S seconds; the wait
                        holds back the answer, not a thread (default 15)
  --guard-connections N connections of one address open at once; 0 for no
                        limit (default 20)
  --guard-rate N/S      at most N connections of one address within S seconds
                        (default 60/60)
  --no-guard            no login guard: no waits after failed logins, no
                        connection limits
  --hash-password       read a password from the terminal (or the first line
                        of standard input), print its hash for the accounts
                        file and exit
  --hash-method M       the hash --hash-password makes: yescrypt (default),
                        sha512 or bcrypt
  --lmtp-port N         take mail for the accounts over LMTP on TCP port N
  --lmtp-bind ADDRESS   local address of --lmtp-port (default 127.0.0.1:
                        LMTP has no login, so anyone who reaches the port
                        can deliver mail)
  --lmtp-socket PATH    take mail over LMTP on a Unix socket at PATH (mode
                        0660: the owner and the group, e.g. the MTA's);
                        instead of --lmtp-port
  --log-level LEVEL     errors: start, stop and errors; connections: also
                        connections opened, closed and logged in; commands
                        (default): also every command, passwords masked,
                        and every answer line; full: also the size of each
                        literal a command carried, and everything sent,
                        FETCH's answers too, with each literal by its size
                        (never its bytes)
  --help                show this text

SIGUSR1 logs one line of counters for each server: connections open, total
and refused, work queued, busy workers, bytes in and out.
)";
}

TqxDaemonOptions ParseDaemonOptions(const std::vector<std::string>& AArgs) {
  TqxDaemonOptions Options;
  for (size_t Index = 0; Index < AArgs.size(); ++Index) {
    std::string Name = AArgs[Index];
    std::optional<std::string> Inline;
    if (const size_t Equals = Name.find('='); Name.rfind("--", 0) == 0 && Equals != std::string::npos) {
      Inline = Name.substr(Equals + 1);
      Name.resize(Equals);
    }
    const auto Value = [&]() -> std::string {
      if (Inline) return *Inline;
      if (Index + 1 >= AArgs.size()) throw EqxDaemonOptionError(Name + " needs a value");
      return AArgs[++Index];
    };
    const auto NoValue = [&] {
      if (Inline) throw EqxDaemonOptionError(Name + " takes no value");
    };

    if (Name == "--help" || Name == "-h") {
      NoValue();
      Options.Help = true;
    } else if (Name == "--port") {
      Options.Port = ParseInt(Name, Value(), 0, 65535);
    } else if (Name == "--root") {
      Options.Root = Value();
      if (Options.Root.empty()) throw EqxDaemonOptionError("--root needs a directory");
    } else if (Name == "--bind") {
      Options.Bind = Value();
    } else if (Name == "--ipv6") {
      NoValue();
      Options.IpV6 = true;
    } else if (Name == "--user") {
      Options.User = Value();
      if (Options.User->empty()) throw EqxDaemonOptionError("--user needs a name");
      if (!IsSafeUserName(*Options.User))
        throw EqxDaemonOptionError("--user: '" + *Options.User + "' is not a safe directory name");
    } else if (Name == "--password") {
      Options.Password = Value();
    } else if (Name == "--password-file") {
      Options.PasswordFile = Value();
    } else if (Name == "--accounts") {
      Options.AccountsFile = Value();
    } else if (Name == "--ntlm-users") {
      Options.NtlmUsersFile = Value();
    } else if (Name == "--ntlm-from-accounts") {
      NoValue();
      Options.NtlmFromAccounts = true;
    } else if (Name == "--max-data-size") {
      Options.MaxDataSize = ParseSize(Name, Value());
    } else if (Name == "--session-timeout") {
      const int Seconds = ParseInt(Name, Value(), 0, INT32_MAX / 1000);
      // The server ignores 1..4999 ms; saying so beats silently keeping 600.
      if (Seconds > 0 && Seconds < TqxTcpServer::cMinSessionTimeOut / 1000)
        throw EqxDaemonOptionError("--session-timeout: " + std::to_string(Seconds) +
                                   " is below the minimum of 5 seconds (0 turns the timeout off)");
      Options.SessionTimeOut = Seconds;
    } else if (Name == "--output-ceiling") {
      Options.OutputCeiling = ParseSize(Name, Value());
      if (Options.OutputCeiling < 1) throw EqxDaemonOptionError("--output-ceiling must be at least 1 byte");
    } else if (Name == "--stalled-output") {
      Options.StalledOutputTimeOut = ParseInt(Name, Value(), 1, INT32_MAX / 1000);
    } else if (Name == "--max-line") {
      Options.Limits.MaxLineLength = ParseSize(Name, Value());
      if (Options.Limits.MaxLineLength < TqxImap4Server::cMinLineLength)
        throw EqxDaemonOptionError("--max-line: below the minimum of 8K");
    } else if (Name == "--max-line-before-login") {
      Options.Limits.MaxLineLengthBeforeLogin = ParseSize(Name, Value());
      if (Options.Limits.MaxLineLengthBeforeLogin < TqxImap4Server::cMinLineLengthBeforeLogin)
        throw EqxDaemonOptionError("--max-line-before-login: below the minimum of 1K");
    } else if (Name == "--line-timeout") {
      Options.Limits.LineTimeOut = ParseInt(Name, Value(), 0, INT32_MAX / 1000) * 1000;
    } else if (Name == "--login-timeout") {
      Options.Limits.LoginTimeOut = ParseInt(Name, Value(), 0, INT32_MAX / 1000) * 1000;
    } else if (Name == "--max-connections") {
      Options.Limits.MaxConnections = ParseInt(Name, Value(), 0, 10000000);
    } else if (Name == "--threads") {
      const std::string Text = Value();
      const size_t Colon = Text.find(':');
      if (Colon == std::string::npos) throw EqxDaemonOptionError("--threads: '" + Text + "' is not MIN:MAX");
      Options.MinThreads = ParseInt("--threads MIN", Text.substr(0, Colon), 1, 64);
      Options.MaxThreads = ParseInt("--threads MAX", Text.substr(Colon + 1), 2, 64);
      if (*Options.MinThreads > *Options.MaxThreads)
        throw EqxDaemonOptionError("--threads: MIN " + std::to_string(*Options.MinThreads) + " is above MAX " +
                                   std::to_string(*Options.MaxThreads));
    } else if (Name == "--tls-cert") {
      Options.TlsCertFile = Value();
    } else if (Name == "--tls-key") {
      Options.TlsKeyFile = Value();
    } else if (Name == "--tls-chain") {
      Options.TlsChainFile = Value();
    } else if (Name == "--tls") {
      const std::string Mode = Value();
      if (Mode == "starttls")
        Options.PlainTls = stExplicitAllow;
      else if (Mode == "require")
        Options.PlainTls = stExplicitRequire;
      else
        throw EqxDaemonOptionError("--tls: '" + Mode + "' is neither starttls nor require");
    } else if (Name == "--tls-port") {
      Options.TlsPort = ParseInt(Name, Value(), 0, 65535);
    } else if (Name == "--no-guard") {
      NoValue();
      Options.Guard = false;
    } else if (Name == "--guard-failures") {
      Options.GuardLimits.FreeFailures = ParseInt(Name, Value(), 0, 1000);
    } else if (Name == "--guard-max-delay") {
      Options.GuardLimits.MaxDelay = ParseInt(Name, Value(), 0, 3600) * 1000;
    } else if (Name == "--guard-connections") {
      Options.GuardLimits.MaxOpenConnections = ParseInt(Name, Value(), 0, 100000);
    } else if (Name == "--guard-rate") {
      const std::string Text = Value();
      const size_t Slash = Text.find('/');
      if (Slash == std::string::npos) throw EqxDaemonOptionError("--guard-rate: '" + Text + "' is not N/SECONDS");
      Options.GuardLimits.RateCount = ParseInt("--guard-rate N", Text.substr(0, Slash), 1, 1000000);
      Options.GuardLimits.RatePeriod = ParseInt("--guard-rate SECONDS", Text.substr(Slash + 1), 1, 86400) * 1000;
    } else if (Name == "--hash-password") {
      NoValue();
      Options.HashPassword = true;
    } else if (Name == "--hash-method") {
      const std::string Method = Value();
      if (Method == "yescrypt")
        Options.HashPrefix = "$y$";
      else if (Method == "sha512")
        Options.HashPrefix = "$6$";
      else if (Method == "bcrypt")
        Options.HashPrefix = "$2b$";
      else
        throw EqxDaemonOptionError("--hash-method: '" + Method + "' is none of yescrypt, sha512, bcrypt");
    } else if (Name == "--tls-versions") {
      try {
        Options.TlsVersions = ParseTlsVersions(Value());
      } catch (const std::invalid_argument& E) {
        throw EqxDaemonOptionError(std::string("--tls-versions: ") + E.what());
      }
    } else if (Name == "--lmtp-port") {
      Options.LmtpPort = ParseInt(Name, Value(), 0, 65535);
    } else if (Name == "--lmtp-bind") {
      Options.LmtpBind = Value();
    } else if (Name == "--log-level") {
      const std::string Text = Value();
      const std::optional<TqxHostLogLevel> Level = ParseHostLogLevel(Text);
      if (!Level) throw EqxDaemonOptionError("--log-level: '" + Text + "' is not errors, connections, commands or full");
      Options.LogLevel = *Level;
    } else if (Name == "--lmtp-socket") {
      Options.LmtpSocket = Value();
      if (Options.LmtpSocket->empty()) throw EqxDaemonOptionError("--lmtp-socket needs a path");
    } else {
      throw EqxDaemonOptionError("unknown option '" + AArgs[Index] + "'");
    }
  }
  if (Options.Password && Options.PasswordFile)
    throw EqxDaemonOptionError("--password and --password-file exclude each other");
  if (Options.HashPrefix != "$y$" && !Options.HashPassword)
    throw EqxDaemonOptionError("--hash-method needs --hash-password");
  const bool TlsWanted = Options.PlainTls != stNone || Options.TlsPort;
  if (TlsWanted && !Options.TlsCertFile) throw EqxDaemonOptionError("--tls and --tls-port need --tls-cert");
  if (!TlsWanted && (Options.TlsCertFile || Options.TlsKeyFile || Options.TlsChainFile))
    throw EqxDaemonOptionError("--tls-cert, --tls-key and --tls-chain need --tls or --tls-port");
  // Port 0 twice is two free ports.
  if (Options.TlsPort && *Options.TlsPort != 0 && *Options.TlsPort == Options.Port)
    throw EqxDaemonOptionError("--tls-port must differ from --port");
  if (Options.LmtpPort && *Options.LmtpPort != 0 &&
      (*Options.LmtpPort == Options.Port || *Options.LmtpPort == Options.TlsPort))
    throw EqxDaemonOptionError("--lmtp-port must differ from --port and --tls-port");
  return Options;
}

std::string LoadPasswordFile(const std::string& AFileName) {
  const std::string Text = ReadSecretFile("password file", AFileName);
  std::string Password = Text.substr(0, Text.find_first_of("\r\n"));
  if (Password.empty()) throw EqxDaemonOptionError("the password file " + AFileName + " holds no password");
  return Password;
}

std::vector<TqxHostAccount> LoadAccountsFile(const std::string& AFileName) {
  const std::string Text = ReadSecretFile("accounts file", AFileName);
  std::vector<TqxHostAccount> Accounts;
  size_t Start = 0;
  for (int LineNumber = 1; Start < Text.size(); ++LineNumber) {
    size_t End = Text.find('\n', Start);
    if (End == std::string::npos) End = Text.size();
    std::string Line = Text.substr(Start, End - Start);
    Start = End + 1;
    if (!Line.empty() && Line.back() == '\r') Line.pop_back();
    if (Trim(Line).empty() || Line[0] == '#') continue;

    std::vector<std::string> Fields;
    size_t From = 0;
    while (Fields.size() < 3) {
      const size_t Colon = Line.find(':', From);
      if (Colon == std::string::npos) break;
      Fields.push_back(Line.substr(From, Colon - From));
      From = Colon + 1;
    }
    Fields.push_back(Line.substr(From));
    // The line itself holds a password: the message names its number only.
    if (Fields.size() < 2 || Fields[0].empty() || Fields[1].empty())
      throw EqxDaemonOptionError("the accounts file " + AFileName + ", line " + std::to_string(LineNumber) +
                                 ", is not user:password[:display name[:email]]");
    const std::string Where = "the accounts file " + AFileName + ", line " + std::to_string(LineNumber);
    if (!IsSafeUserName(Fields[0]))
      throw EqxDaemonOptionError(Where + ": the user name '" + Fields[0] + "' is not a safe directory name");
    TqxHostAccount Account{Fields[0], Fields[1], Fields.size() > 2 ? Fields[2] : std::string(),
                           Fields.size() > 3 ? Fields[3] : std::string(), {}};
    // A field in one of the hash forms is a hash, and must be one libcrypt
    // can check: a mistyped hash would otherwise lock its user out unseen.
    if (HasPasswordHashPrefix(Account.Password)) {
      if (!IsPasswordHash(Account.Password))
        throw EqxDaemonOptionError(Where + ", holds a password hash that libcrypt cannot check");
      Account.PasswordHash = std::exchange(Account.Password, {});
    }
    if (Account.DisplayName.empty()) Account.DisplayName = Account.UserName;
    Accounts.push_back(std::move(Account));
  }
  if (Accounts.empty()) throw EqxDaemonOptionError("the accounts file " + AFileName + " holds no account");
  return Accounts;
}

std::shared_ptr<TqxNtlmMemoryAccounts> LoadNtlmUsersFile(const std::string& AFileName) {
  std::string Text = ReadSecretFile("NTLM password file", AFileName);
  // Its users get mailbox directories too: their names are checked as the
  // accounts file's are, by line.
  size_t Start = 0;
  for (int LineNumber = 1; Start < Text.size(); ++LineNumber) {
    const size_t End = std::min(Text.find('\n', Start), Text.size());
    const std::string_view Line(Text.data() + Start, End - Start);
    Start = End + 1;
    const size_t Colon = Line.find(':');
    if (Colon == std::string_view::npos || Line.empty() || Line[0] == '#') continue;
    if (const std::string_view Name = Line.substr(0, Colon); !IsSafeUserName(Name)) {
      const std::string Message = "the NTLM password file " + AFileName + ", line " + std::to_string(LineNumber) +
                                  ": the user name '" + std::string(Name) + "' is not a safe directory name";
      OPENSSL_cleanse(Text.data(), Text.size());
      throw EqxDaemonOptionError(Message);
    }
  }
  auto Accounts = std::make_shared<TqxNtlmMemoryAccounts>();
  try {
    Accounts->LoadSmbPasswdText(Text, AFileName);
  } catch (const EqxNtlmAccountsError& E) {
    OPENSSL_cleanse(Text.data(), Text.size());
    throw EqxDaemonOptionError(E.what());
  }
  OPENSSL_cleanse(Text.data(), Text.size());
  return Accounts;
}

std::vector<TqxHostAccount> DaemonAccounts(const TqxDaemonOptions& AOptions) {
  std::vector<TqxHostAccount> Accounts;
  if (AOptions.AccountsFile) Accounts = LoadAccountsFile(*AOptions.AccountsFile);
  const bool DemoNamed = AOptions.User || AOptions.Password || AOptions.PasswordFile;
  if (!AOptions.AccountsFile || DemoNamed) {
    TqxHostAccount Demo = DefaultDemoAccount();
    if (AOptions.User) Demo.UserName = Demo.DisplayName = *AOptions.User;
    if (AOptions.Password) Demo.Password = *AOptions.Password;
    if (AOptions.PasswordFile) Demo.Password = LoadPasswordFile(*AOptions.PasswordFile);
    if (Demo.Password.empty()) throw EqxDaemonOptionError("--password: the password is empty");
    Accounts.insert(Accounts.begin(), std::move(Demo));
  }
  return Accounts;
}

std::string DaemonServingLine(const TqxDaemonOptions& AOptions, TqxHostCore& ACore) {
  // What a listening server got (the system's choice for port 0), else
  // what it was given.
  const auto Port = [](const TqxTcpServer* AServer, int AConfigured) {
    const int Bound = AServer != nullptr && AServer->Active() ? AServer->BoundPort() : 0;
    return std::to_string(Bound > 0 ? Bound : AConfigured);
  };
  const std::string Address = AOptions.Bind.empty() ? std::string(AOptions.IpV6 ? "[::]" : "0.0.0.0") : AOptions.Bind;
  std::string Line = std::string(cProgram) + " serving IMAP on " + Address + ":" + Port(&ACore.Server(), AOptions.Port);
  if (AOptions.TlsCertFile || AOptions.TlsPort) {
    Line += AOptions.PlainTls == stExplicitRequire ? ", STARTTLS required"
            : AOptions.PlainTls == stExplicitAllow ? ", STARTTLS offered"
                                                   : ", no STARTTLS";
    Line += AOptions.TlsPort ? ", TLS port " + Port(ACore.TlsServer(), *AOptions.TlsPort) : std::string(", no TLS port");
  } else {
    Line += ", no TLS";
  }
  // The TCP one is the first LMTP server the daemon adds.
  if (AOptions.LmtpPort) {
    const std::vector<TqxLmtpServer*> Lmtps = ACore.LmtpServers();
    Line += ", LMTP on " + AOptions.LmtpBind + ":" + Port(Lmtps.empty() ? nullptr : Lmtps.front(), *AOptions.LmtpPort);
  }
  if (AOptions.LmtpSocket) Line += ", LMTP on " + *AOptions.LmtpSocket;
  Line += ", root " + AOptions.Root;
  Line += ", " + std::to_string(ACore.Accounts().size()) + " account(s)";
  Line += AOptions.Guard ? ", guard on" : ", guard off";
  std::string Extensions;
  const TqxImap4Extensions Offered = ACore.Server().Extensions();
  for (size_t I = 0; I < std::size(Imap4ExtensionNames); ++I)
    if (Offered.Contains(TqxImap4Extension(I))) {
      Extensions += Extensions.empty() ? "" : " ";
      Extensions += Imap4ExtensionNames[I];
    }
  Line += ", extensions " + (Extensions.empty() ? std::string("none") : Extensions);
  return Line;
}

std::string DaemonCountersLine(const std::string& AName, const TqxTcpServer& AServer) {
  const TqxTcpServerCounters Counters = AServer.Counters();
  return "Counters " + AName + ": connections " + std::to_string(Counters.CurrentConnections) + " open, " +
         std::to_string(Counters.TotalConnections) + " total, " + std::to_string(Counters.RefusedConnections) +
         " refused; work " + std::to_string(Counters.QueuedWorkItems) + " queued, " +
         std::to_string(Counters.BusyWorkers) + " busy; bytes " + std::to_string(Counters.BytesIn) + " in, " +
         std::to_string(Counters.BytesOut) + " out";
}

int RunImapDaemon(int AArgc, char** AArgv) {
  TqxDaemonOptions Options;
  std::vector<TqxHostAccount> Accounts;
  std::shared_ptr<TqxNtlmMemoryAccounts> NtlmUsers;
  try {
    Options = ParseDaemonOptions(std::vector<std::string>(AArgv + std::min(AArgc, 1), AArgv + AArgc));
    if (Options.Help) {
      std::fputs(DaemonUsage().c_str(), stdout);
      return 0;
    }
    if (Options.HashPassword) return PrintPasswordHash(Options.HashPrefix);
    Accounts = DaemonAccounts(Options);
    if (Options.NtlmUsersFile) NtlmUsers = LoadNtlmUsersFile(*Options.NtlmUsersFile);
    // The key is a secret like the passwords: refused when others can read it.
    if (Options.TlsCertFile) {
      std::string Key = ReadSecretFile("TLS key file", Options.TlsKeyFile.value_or(*Options.TlsCertFile));
      OPENSSL_cleanse(Key.data(), Key.size());
    }
  } catch (const EqxDaemonOptionError& E) {
    Fail(E.what());
    std::fprintf(stderr, "Try '%s --help'.\n", cProgram);
    return 1;
  }

  // Blocked before the server makes its threads, which inherit the mask:
  // the signals then reach only the signalfd below.
  sigset_t Signals;
  sigemptyset(&Signals);
  sigaddset(&Signals, SIGINT);
  sigaddset(&Signals, SIGTERM);
  sigaddset(&Signals, SIGUSR1);
  if (pthread_sigmask(SIG_BLOCK, &Signals, nullptr) != 0) return Fail("cannot block SIGINT, SIGTERM and SIGUSR1");
  const int SignalFd = ::signalfd(-1, &Signals, SFD_CLOEXEC);
  if (SignalFd < 0) return Fail("signalfd: " + SysErrorText(errno));
  ::signal(SIGPIPE, SIG_IGN);

  TqxHostCore Core;
  Core.SetAccounts(std::move(Accounts));
  Core.SetRootDir(Options.Root);
  Core.SetNtlmUsers(NtlmUsers);
  Core.SetNtlmFromAccounts(Options.NtlmFromAccounts);
  Core.SetGuardEnabled(Options.Guard);
  Core.SetGuardLimits(Options.GuardLimits);
  TqxHostServerLimits Limits = Options.Limits;
  Limits.MaxDataSize = Options.MaxDataSize == 0 ? -1 : Options.MaxDataSize;
  Core.SetServerLimits(Limits);
  Core.SetOnLog(WriteLog);
  Core.SetLogLevel(Options.LogLevel);
  Core.SetOnError([](const std::string& AText) { WriteLog("Error: " + AText); });
  if (Options.TlsPort) Core.EnableTlsServer().SetPort(*Options.TlsPort);
  Core.Server().SetPort(Options.Port);
  for (TqxImap4Server* Server : Core.Servers()) {
    Server->SetLocalBinding(Options.Bind);
    Server->SetUseIpV6(Options.IpV6);
    if (Options.SessionTimeOut) Server->SetSessionTimeOut(*Options.SessionTimeOut * 1000);
    Server->SetOutputCeiling(Options.OutputCeiling);
    Server->SetStalledOutputTimeOut(Options.StalledOutputTimeOut * 1000);
    if (Options.MaxThreads) {
      // The pool refuses a minimum above its current maximum.
      Server->SetMaxThreadCount(*Options.MaxThreads);
      Server->SetMinThreadCount(*Options.MinThreads);
    }
  }
  const auto ConfigureLmtp = [&](TqxLmtpServer& ALmtp) {
    ALmtp.SetMaxMessageSize(Options.MaxDataSize);
    if (Options.SessionTimeOut) ALmtp.SetSessionTimeOut(*Options.SessionTimeOut * 1000);
  };
  if (Options.LmtpPort) {
    TqxLmtpServer& Lmtp = Core.AddLmtpServer();
    Lmtp.SetPort(*Options.LmtpPort);
    Lmtp.SetLocalBinding(Options.LmtpBind);
    Lmtp.SetUseIpV6(Options.IpV6 && Options.LmtpBind != "127.0.0.1");
    ConfigureLmtp(Lmtp);
  }
  if (Options.LmtpSocket) {
    TqxLmtpServer& Lmtp = Core.AddLmtpServer();
    Lmtp.SetUnixSocketPath(*Options.LmtpSocket);
    ConfigureLmtp(Lmtp);
  }
  if (Options.TlsCertFile) {
    try {
      Core.TlsIdentity().Load(*Options.TlsCertFile, Options.TlsKeyFile.value_or(std::string()),
                              Options.TlsChainFile.value_or(std::string()));
    } catch (const std::exception& E) {
      ::close(SignalFd);
      return Fail(E.what());
    }
    Core.InstallTls(Options.PlainTls, Options.TlsVersions);
  }

  DaemonLog().Hold();
  try {
    Core.Start();
  } catch (const std::exception& E) {
    DaemonLog().Release(DaemonServingLine(Options, Core));
    ::close(SignalFd);
    std::string Ports = std::to_string(Options.Port);
    if (Options.TlsPort) Ports += " or " + std::to_string(*Options.TlsPort);
    std::string Where = "port " + Ports + (Options.Bind.empty() ? std::string() : " of " + Options.Bind);
    if (Options.LmtpPort) Where += " or the LMTP port " + std::to_string(*Options.LmtpPort) + " of " + Options.LmtpBind;
    if (Options.LmtpSocket) Where += " or the LMTP socket " + *Options.LmtpSocket;
    return Fail("cannot listen on " + Where + ": " + E.what());
  }
  DaemonLog().Release(DaemonServingLine(Options, Core));

  // The signals arrive here as data, so the counters are printed from this
  // thread and no handler runs in signal context.
  signalfd_siginfo Info{};
  for (;;) {
    const ssize_t Got = ::read(SignalFd, &Info, sizeof(Info));
    if (Got == ssize_t(sizeof(Info)) && Info.ssi_signo == SIGUSR1) {
      WriteLog(DaemonCountersLine("IMAP", Core.Server()));
      if (TqxImap4Server* Tls = Core.TlsServer()) WriteLog(DaemonCountersLine("TLS port", *Tls));
      for (TqxLmtpServer* Lmtp : Core.LmtpServers()) WriteLog(DaemonCountersLine("LMTP", *Lmtp));
      continue;
    }
    if (Got == ssize_t(sizeof(Info))) break;
    if (Got < 0 && errno != EINTR) break;
  }
  ::close(SignalFd);
  Core.Stop();
  return 0;
}

}  // namespace qx
