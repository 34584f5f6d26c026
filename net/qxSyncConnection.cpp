#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "common/qxTextUtils.h"
#include "common/qxTickCount.h"
#include "net/qxSocket.h"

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

bool TqxTcpConnection::ShouldClose() { return FClosedByPeer || TqxSyncConnection::ShouldClose(); }

void TqxTcpConnection::SetActive(bool AValue) {
  TqxSyncConnection::SetActive(AValue);
  if (AValue) FClosedByPeer = false;
}

bool TqxTcpConnection::ReadData(TqxStream* ADestination) {
  ReadPass(ADestination);
  for (;;) {
    switch (GetNetworkStream().NextAction()) {
      case naRead:
        ReadPass(ADestination);
        break;
      case naWrite:
        WriteData(nullptr);
        break;
      default:
        return true;
    }
  }
}

void TqxTcpConnection::ReadPass(TqxStream* ADestination) {
  TqxNetworkStream& Stream = GetNetworkStream();
  FStartTick = GetTickCount();
  try {
    if (Stream.HasReadData()) {
      Stream.SetHasReadData(false);
      Stream.Read(ADestination);
    } else {
      do {
        if (!Active()) RaiseSocketError(ENOTSOCK);
        if (Stream.NeedClose()) break;
        TqxNetworkEvents Events;
        if (WaitForNetworkEvent(FD_READ | FD_CLOSE, TimeOut(), Events)) {
          if (Events.Has(FD_CLOSE)) {
            if (Events.CloseError != 0) RaiseSocketError(Events.CloseError);
            FClosedByPeer = true;
          }
          if (Events.Has(FD_READ)) {
            if (Events.ReadError != 0) RaiseSocketError(Events.ReadError);
            Stream.Read(ADestination);
            break;
          }
          if (FClosedByPeer) break;
        }
      } while (!Stream.IsStopRequested());
    }
  } catch (...) {
    if (ShouldClose()) {
      try {
        Close(false);
      } catch (...) {
      }
    }
    throw;
  }
  if (ShouldClose()) Close(false);
}

bool TqxTcpConnection::WriteData(TqxStream* ASource) {
  WritePass(ASource);
  for (;;) {
    switch (GetNetworkStream().NextAction()) {
      case naRead:
        ReadData(nullptr);
        break;
      case naWrite:
        WritePass(nullptr);
        break;
      default:
        return true;
    }
  }
}

void TqxTcpConnection::WritePass(TqxStream* ASource) {
  TqxNetworkStream& Stream = GetNetworkStream();
  FStartTick = GetTickCount();
  try {
    if (!Active()) RaiseSocketError(ENOTSOCK);
    if (Stream.NeedClose()) {
      Close(false);
      return;
    }
    if (Stream.Write(ASource)) return;
    // poll() keeps reporting unread data; once noticed, only the read that
    // follows this write can clear it, so stop asking until then.
    bool ReadNoticed = false;
    do {
      TqxNetworkEvents Events;
      const int Wanted = ReadNoticed ? FD_WRITE : FD_READ | FD_WRITE | FD_CLOSE;
      if (WaitForNetworkEvent(Wanted, TimeOut(), Events)) {
        if (Events.Has(FD_READ)) {
          if (Events.ReadError != 0) RaiseSocketError(Events.ReadError);
          Stream.SetHasReadData(true);
          ReadNoticed = true;
        }
        if (Events.Has(FD_WRITE)) {
          if (Events.WriteError != 0) RaiseSocketError(Events.WriteError);
          FStartTick = GetTickCount();
          if (Stream.Write(ASource)) return;
        }
        if (Events.Has(FD_CLOSE)) {
          if (Events.CloseError != 0) RaiseSocketError(Events.CloseError);
          Close(false);
          return;
        }
      }
      if (Stream.NeedClose()) {
        Close(false);
        return;
      }
    } while (!Stream.IsStopRequested());
  } catch (...) {
    if (Stream.NeedClose()) {
      try {
        Close(false);
      } catch (...) {
      }
    }
    throw;
  }
}

void TqxTcpConnection::DispatchNextAction() {
  switch (GetNetworkStream().NextAction()) {
    case naRead:
      ReadData(nullptr);
      break;
    case naWrite:
      WriteData(nullptr);
      break;
    default:
      break;
  }
}

void TqxTcpClientConnection::Open(const std::string& AHost, int APort) {
  try {
    auto Address = TqxIPAddress::CreateFromHost(AHost);
    CreateSocket(Address->Family(), SOCK_STREAM, IPPROTO_TCP);
    SelectEvents(FD_CONNECT);
    TqxNetworkStream& Stream = GetNetworkStream();
    const std::string Binding = Trim(LocalBinding());
    if (!Binding.empty()) Stream.Bind(*TqxIPAddress::CreateBinding(Binding, Address->Family()), 0);
    if (!Stream.Connect(*Address, APort)) {
      FStartTick = GetTickCount();
      const int Limit = ConnectTimeOut() != 0 ? ConnectTimeOut() : TimeOut();
      for (;;) {
        TqxNetworkEvents Events;
        if (WaitForNetworkEvent(FD_CONNECT, Limit, Events) && Events.Has(FD_CONNECT)) {
          if (Events.ConnectError != 0) RaiseSocketError(Events.ConnectError);
          break;
        }
        if (IsAborted()) break;
      }
    }
    SelectEvents(FD_READ | FD_WRITE | FD_CLOSE);
    if (IsAborted()) {
      Close(false);
      return;
    }
    SetActive(true);
    DispatchNextAction();
    if (!Active()) RaiseSocketError(cConnectionInactive, cConnectionInactiveErrorCode);
    Stream.AfterConnect();
    Stream.NotifyReady();
  } catch (...) {
    try {
      CloseSocket();
    } catch (...) {
    }
    throw;
  }
}

void TqxTcpClientConnection::OpenSession() {
  if (!Active()) RaiseSocketError(cConnectionInactive, cConnectionInactiveErrorCode);
  TqxNetworkStream& Stream = GetNetworkStream();
  Stream.BeforeConnect();
  if (IsAborted()) {
    Close(false);
    return;
  }
  DispatchNextAction();
  Stream.NotifyReady();
}

void TqxUdpConnection::Open(const std::string& AHost, int APort) {
  auto Address = TqxIPAddress::CreateFromHost(AHost);
  CreateSocket(Address->Family(), SOCK_DGRAM, IPPROTO_UDP);
  TqxNetworkStream& Stream = GetNetworkStream();
  const std::string Binding = Trim(LocalBinding());
  if (!Binding.empty()) Stream.Bind(*TqxIPAddress::CreateBinding(Binding, Address->Family()), 0);
  Address->SetPort(APort);
  Stream.SetPeer(*Address);
  FPeerAddress = std::move(Address);
  SelectEvents(FD_READ | FD_WRITE);
  SetActive(true);
  Stream.NotifyReady();
}

bool TqxUdpConnection::ReadData(TqxStream* ADestination) {
  if (!Active()) RaiseSocketError(ENOTSOCK);
  TqxNetworkStream& Stream = GetNetworkStream();
  FStartTick = GetTickCount();
  auto Sender = TqxIPAddress::CreateForFamily(Socket().Family());
  int SenderPort = 0;
  for (;;) {
    if (Stream.ReadFrom(ADestination, *Sender, SenderPort)) return true;
    TqxNetworkEvents Events;
    if (WaitForNetworkEvent(FD_READ, TimeOut(), Events) && Events.Has(FD_READ) && Events.ReadError != 0)
      RaiseSocketError(Events.ReadError);
    if (Stream.IsStopRequested()) return false;
  }
}

bool TqxUdpConnection::WriteData(TqxStream* ASource) {
  if (!Active() || !FPeerAddress) RaiseSocketError(ENOTSOCK);
  TqxNetworkStream& Stream = GetNetworkStream();
  FStartTick = GetTickCount();
  for (;;) {
    if (Stream.WriteTo(ASource, *FPeerAddress, FPeerAddress->Port())) return true;
    TqxNetworkEvents Events;
    if (WaitForNetworkEvent(FD_WRITE, TimeOut(), Events) && Events.Has(FD_WRITE) && Events.WriteError != 0)
      RaiseSocketError(Events.WriteError);
    if (Stream.IsStopRequested()) return false;
  }
}

}  // namespace qx
