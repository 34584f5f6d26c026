#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qx {

// What trelvan-deliver is asked to do.
struct TqxDeliverOptions {
  static constexpr char cDefaultSocket[] = "/run/trelvan-imapd/lmtp.sock";

  bool Help = false;
  std::string Socket = cDefaultSocket;
  // A TCP port instead of the socket.
  std::optional<int> Port;
  std::string Host = "127.0.0.1";
  // The envelope sender ("" is the null sender); from $SENDER when not
  // given.
  std::optional<std::string> Sender;
  std::vector<std::string> Recipients;
};

std::string DeliverUsage();
// AArgs without the program name; std::invalid_argument names what is
// wrong.
TqxDeliverOptions ParseDeliverOptions(const std::vector<std::string>& AArgs);

// The exit code, as sysexits(3), for the replies of a delivery: 0 when
// every recipient got the mail; EX_TEMPFAIL when any failure was
// temporary (the MTA tries again); EX_NOUSER when a recipient is unknown;
// EX_UNAVAILABLE for other permanent failures.
int DeliverExitCode(const std::vector<int>& ACodes);

// The whole program: the message on standard input (an mbox "From " line
// first is dropped, bare LF line ends become CR LF) to every recipient
// through the daemon's LMTP socket or port.
int RunDeliver(int AArgc, char** AArgv);

}  // namespace qx
