#pragma once

#include <string>

namespace qx {

// The socket library needs no start-up here; the pair is kept, counted, so
// that every component pairs its calls as it does elsewhere. Any thread.
void SocketStartup();
void SocketCleanup();
// Start-ups not yet paired with a clean-up.
int SocketStartupCount() noexcept;

// gethostname; empty text when it fails. Any thread.
std::string GetLocalHostName();

// Owns one socket descriptor (closed by Close and on destruction). One
// thread at a time: its connection's.
// SetHandle adopts a descriptor without closing the one held before: the
// server lends its listening descriptor to a connection this way, and the
// connection's Accept replaces it with the accepted one.
class TqxSocket {
public:
  static constexpr int cInvalidHandle = -1;

  TqxSocket() = default;
  virtual ~TqxSocket();
  TqxSocket(const TqxSocket&) = delete;
  TqxSocket& operator=(const TqxSocket&) = delete;

  // shutdown(SHUT_RDWR) and close; the handle is -1 afterwards even when close fails.
  virtual void Close();
  virtual void SetHandle(int AHandle, int AFamily);

  int Handle() const noexcept { return FHandle; }
  int Family() const noexcept { return FFamily; }

private:
  void CloseHandle() noexcept;

  int FHandle = cInvalidHandle;
  int FFamily = 0;
};

}  // namespace qx
