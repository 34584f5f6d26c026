#include "app/qxDeliverProgram.h"

#include <sysexits.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "lmtp/qxLmtpClient.h"

namespace qx {

namespace {

constexpr char cProgram[] = "trelvan-deliver";

std::string ReadStandardInput() {
  std::string Text;
  char Buffer[65536];
  for (;;) {
    const ssize_t Got = ::read(STDIN_FILENO, Buffer, sizeof(Buffer));
    if (Got < 0 && errno == EINTR) continue;
    if (Got < 0) throw std::runtime_error("cannot read the message from standard input");
    if (Got == 0) return Text;
    Text.append(Buffer, size_t(Got));
  }
}

std::string LocalHostName() {
  char Name[256] = {};
  if (::gethostname(Name, sizeof(Name) - 1) != 0 || Name[0] == '\0') return "localhost";
  return Name;
}

}  // namespace

std::string DeliverUsage() {
  return std::string("Usage: ") + cProgram + R"( [options] RECIPIENT...
Delivers the message on standard input to each RECIPIENT through the LMTP
service of trelvan-imapd (--lmtp-socket or --lmtp-port there). Exit codes
are those of sysexits(3): 0 delivered, 67 unknown recipient, 75 try again
later (the daemon is not running, or a temporary failure), 69 refused.

  -f, --from ADDRESS    envelope sender (default $SENDER, else empty)
  --socket PATH         the daemon's LMTP socket (default )" +
         TqxDeliverOptions::cDefaultSocket + R"()
  --port N              the daemon's LMTP TCP port instead of the socket
  --host ADDRESS        the host of --port (default 127.0.0.1)
  --help                show this text
)";
}

TqxDeliverOptions ParseDeliverOptions(const std::vector<std::string>& AArgs) {
  TqxDeliverOptions Options;
  if (const char* Sender = std::getenv("SENDER")) Options.Sender = Sender;
  for (size_t Index = 0; Index < AArgs.size(); ++Index) {
    const std::string& Arg = AArgs[Index];
    const auto Value = [&]() -> std::string {
      if (Index + 1 >= AArgs.size()) throw std::invalid_argument(Arg + " needs a value");
      return AArgs[++Index];
    };
    if (Arg == "--help" || Arg == "-h") {
      Options.Help = true;
    } else if (Arg == "-f" || Arg == "--from") {
      Options.Sender = Value();
    } else if (Arg == "--socket") {
      Options.Socket = Value();
    } else if (Arg == "--host") {
      Options.Host = Value();
    } else if (Arg == "--port") {
      const std::string Text = Value();
      int Port = 0;
      const auto [Ptr, Error] = std::from_chars(Text.data(), Text.data() + Text.size(), Port);
      if (Error != std::errc() || Ptr != Text.data() + Text.size() || Port < 1 || Port > 65535)
        throw std::invalid_argument("--port: '" + Text + "' is not a port");
      Options.Port = Port;
    } else if (Arg == "--") {
      Options.Recipients.insert(Options.Recipients.end(), AArgs.begin() + long(Index) + 1, AArgs.end());
      break;
    } else if (Arg.starts_with("-")) {
      throw std::invalid_argument("unknown option '" + Arg + "'");
    } else {
      Options.Recipients.push_back(Arg);
    }
  }
  if (!Options.Help && Options.Recipients.empty()) throw std::invalid_argument("no recipient given");
  return Options;
}

int DeliverExitCode(const std::vector<int>& ACodes) {
  int Result = EX_OK;
  for (const int Code : ACodes) {
    if (Code / 100 == 4) return EX_TEMPFAIL;
    if (Code == 550) Result = EX_NOUSER;
    else if (Code / 100 == 5 && Result == EX_OK) Result = EX_UNAVAILABLE;
  }
  return Result;
}

int RunDeliver(int AArgc, char** AArgv) {
  TqxDeliverOptions Options;
  try {
    Options = ParseDeliverOptions(std::vector<std::string>(AArgv + std::min(AArgc, 1), AArgv + AArgc));
  } catch (const std::invalid_argument& E) {
    std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", cProgram, E.what(), cProgram);
    return EX_USAGE;
  }
  if (Options.Help) {
    std::fputs(DeliverUsage().c_str(), stdout);
    return EX_OK;
  }
  std::string Message;
  try {
    Message = ReadStandardInput();
  } catch (const std::exception& E) {
    std::fprintf(stderr, "%s: %s\n", cProgram, E.what());
    return EX_IOERR;
  }
  // An mbox envelope line is the MTA's, not the message's.
  if (Message.starts_with("From ")) Message.erase(0, std::min(Message.find('\n'), Message.size() - 1) + 1);

  try {
    TqxLmtpClient Client;
    if (Options.Port)
      Client.ConnectTcp(Options.Host, *Options.Port);
    else
      Client.ConnectUnix(Options.Socket);
    const auto Results = Client.Deliver(LocalHostName(), Options.Sender.value_or(std::string()), Options.Recipients,
                                        TqxLmtpClient::ToCrLf(Message));
    std::vector<int> Codes;
    for (const TqxLmtpRecipientResult& Result : Results) {
      Codes.push_back(Result.Reply.Code);
      if (Result.Reply.Code != 250)
        std::fprintf(stderr, "%s: <%s>: %s\n", cProgram, Result.Address.c_str(), Result.Reply.Text.c_str());
    }
    return DeliverExitCode(Codes);
  } catch (const EqxLmtpClientError& E) {
    std::fprintf(stderr, "%s: %s\n", cProgram, E.what());
    // A daemon that is down or slow comes back; the mail must wait, not bounce.
    return EX_TEMPFAIL;
  }
}

}  // namespace qx
