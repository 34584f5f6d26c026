#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "common/qxTextUtils.h"
#include "common/qxTickCount.h"
#include "net/qxSyncConnection.h"

namespace qx {

bool WaitForEvent(int AEvent, short AEventMask, int AAbortEvent, uint32_t, bool, int ATimeOut,
                  short* AReadyEvents) {
  pollfd Fds[2] = {{AEvent, AEventMask, 0}, {AAbortEvent, POLLIN, 0}};
  const nfds_t Count = AAbortEvent >= 0 ? 2 : 1;
  const uint32_t Start = GetTickCount();
  for (;;) {
    int Wait = -1;
    if (ATimeOut >= 0) {
      const uint32_t Elapsed = GetTickCount() - Start;
      Wait = Elapsed >= uint32_t(ATimeOut) ? 0 : int(uint32_t(ATimeOut) - Elapsed);
    }
    const int Ready = ::poll(Fds, Count, Wait);
    if (Ready < 0) {
      if (errno == EINTR) continue;
      RaiseSocketError(errno);
    }
    if (Ready == 0) RaiseSocketError(cTimeoutError, cTimeoutErrorCode);
    // The socket wins when both are ready, as the lower index of a Windows wait does.
    if (Fds[0].revents != 0) {
      if (AReadyEvents) *AReadyEvents = Fds[0].revents;
      return true;
    }
    if (Count == 2 && Fds[1].revents != 0) {
      uint64_t Value = 0;
      // Auto-reset: one abort wakes one wait.
      [[maybe_unused]] const ssize_t Ignored = ::read(AAbortEvent, &Value, sizeof(Value));
      return false;
    }
  }
}

TqxSyncConnection::TqxSyncConnection() {
  FAbortEvent = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (FAbortEvent < 0) RaiseSocketError(errno);
}

TqxSyncConnection::~TqxSyncConnection() {
  if (FAbortEvent >= 0) ::close(FAbortEvent);
}

void TqxSyncConnection::Abort() {
  TqxConnection::Abort();
  const uint64_t One = 1;
  [[maybe_unused]] const ssize_t Ignored = ::write(FAbortEvent, &One, sizeof(One));
}

bool TqxSyncConnection::WaitForNetworkEvent(int AWanted, int ATimeOut, TqxNetworkEvents& AEvents) {
  const int Kinds = AWanted & FSelectedEvents;
  short Mask = 0;
  if (Kinds & FD_READ) Mask |= POLLIN;
  if (Kinds & FD_CLOSE) Mask |= POLLIN | POLLRDHUP;
  if (Kinds & (FD_WRITE | FD_CONNECT)) Mask |= POLLOUT;
  short Ready = 0;
  AEvents = {};
  if (!WaitForEvent(Socket().Handle(), Mask, FAbortEvent, FStartTick, DisableGuiProcessing(), ATimeOut, &Ready))
    return false;
  AEvents = EnumNetworkEvents(Ready, Kinds);
  return true;
}

TqxNetworkEvents TqxSyncConnection::EnumNetworkEvents(short ARevents, int AWanted) {
  TqxNetworkEvents Result;
  const int Handle = Socket().Handle();
  if (ARevents & POLLNVAL) RaiseSocketError(ENOTSOCK);
  int PendingError = 0;
  if (ARevents & POLLERR) {
    socklen_t Length = sizeof(PendingError);
    if (::getsockopt(Handle, SOL_SOCKET, SO_ERROR, &PendingError, &Length) != 0) PendingError = errno;
  }
  auto Report = [&Result](int AKind, int& AErrorField, int AError) {
    Result.NetworkEvents |= AKind;
    AErrorField = AError;
  };

  if (AWanted & FD_CONNECT) {
    // A finished connect shows as writable; a refused one as an error or hang-up.
    if (ARevents & (POLLOUT | POLLERR | POLLHUP)) {
      int ConnectError = PendingError;
      if (!(ARevents & POLLERR)) {
        socklen_t Length = sizeof(ConnectError);
        if (::getsockopt(Handle, SOL_SOCKET, SO_ERROR, &ConnectError, &Length) != 0) ConnectError = errno;
      }
      Report(FD_CONNECT, Result.ConnectError, ConnectError);
    }
    return Result;
  }

  const bool Readable = ARevents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR);
  if (Readable && (AWanted & FD_CLOSE)) {
    // Only a recv tells a close from data; data that came before the close is
    // reported first, and the read that takes it finds the close itself.
    char Byte;
    const ssize_t Peeked = ::recv(Handle, &Byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (Peeked > 0) {
      if (AWanted & FD_READ) Report(FD_READ, Result.ReadError, 0);
    } else if (Peeked == 0) {
      Report(FD_CLOSE, Result.CloseError, 0);
    } else if (!IsWouldBlockError(errno) && errno != EINTR) {
      Report(FD_CLOSE, Result.CloseError, errno);
    }
  } else if (Readable && (AWanted & FD_READ)) {
    Report(FD_READ, Result.ReadError, PendingError);
  }
  if ((ARevents & (POLLOUT | POLLERR)) && (AWanted & FD_WRITE)) Report(FD_WRITE, Result.WriteError, PendingError);
  return Result;
}

}  // namespace qx
