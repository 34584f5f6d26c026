#include <sys/socket.h>

#include <cerrno>

#include "common/qxTextUtils.h"
#include "common/qxTickCount.h"
#include "net/qxTcpConnection.h"

namespace qx {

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

}  // namespace qx
