#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "net/qxNetworkStream.h"
#include "net/qxConnection.h"

namespace qx {

int TqxNetworkStream::GetBatchSize() {
  TqxConnection& Owner = GetConnection();
  int Result = Owner.BatchSize();
  if (Result < 1) RaiseSocketError(cInvalidBatchSize, cInvalidBatchSizeErrorCode);
  if (Owner.BytesToProceed() >= 0) {
    const int64_t Left = std::max<int64_t>(Owner.BytesToProceed() - FBytesProceed, 0);
    if (Left < Result) Result = int(Left);
  }
  return Result;
}

void TqxNetworkStream::SetConnection(TqxConnection* AConnection) { FConnection = AConnection; }

void TqxNetworkStream::Assign(const TqxNetworkStream& APrevious) {
  FPeerIP = APrevious.FPeerIP;
  FPeerPort = APrevious.FPeerPort;
  FIP = APrevious.FIP;
  FPort = APrevious.FPort;
  FHasReadData = APrevious.FHasReadData;
}

bool TqxNetworkStream::Connect(TqxIPAddress& AAddress, int APort) {
  FNeedClose = false;
  ClearNextAction();
  BeforeConnect();
  AAddress.SetPort(APort);
  const int Result = ::connect(SocketHandle(), AAddress.Address(), AAddress.AddressLength());
  if (Result != 0 && errno != EINPROGRESS && !IsWouldBlockError(errno)) RaiseSocketError(errno);
  SetPeer(AAddress);
  return Result == 0;
}

void TqxNetworkStream::AfterConnect() { UpdateLocalAddress(); }

void TqxNetworkStream::Bind(TqxIPAddress& AAddress, int APort) {
  AAddress.SetPort(APort);
  if (::bind(SocketHandle(), AAddress.Address(), AAddress.AddressLength()) != 0) RaiseSocketError(errno);
}

void TqxNetworkStream::BindRange(TqxIPAddress& AAddress, int AFirstPort, int ALastPort) {
  if (AFirstPort < 1 || ALastPort < AFirstPort) RaiseSocketError(cInvalidPort, cInvalidPortErrorCode);
  for (int Port = AFirstPort; Port <= ALastPort; ++Port) {
    AAddress.SetPort(Port);
    if (::bind(SocketHandle(), AAddress.Address(), AAddress.AddressLength()) == 0) return;
    const int Error = errno;
    const bool Busy = Error == EADDRINUSE || Error == EACCES;
    if (!Busy || Port == ALastPort) RaiseSocketError(Error);
  }
}

void TqxNetworkStream::SetBroadcast() {
  if (GetConnection().Socket().Family() == AF_INET6)
    RaiseSocketError(cInvalidAddressFamily, cInvalidAddressFamilyErrorCode);
  const int On = 1;
  if (::setsockopt(SocketHandle(), SOL_SOCKET, SO_BROADCAST, &On, sizeof(On)) != 0) RaiseSocketError(errno);
}

void TqxNetworkStream::Listen(int ABacklog) {
  FNeedClose = false;
  ClearNextAction();
  const int Handle = SocketHandle();
  const int Flags = ::fcntl(Handle, F_GETFL);
  if (Flags < 0 || ::fcntl(Handle, F_SETFL, Flags | O_NONBLOCK) != 0) RaiseSocketError(errno);
  if (::listen(Handle, ABacklog) != 0) RaiseSocketError(errno);
  auto Local = TqxIPAddress::CreateForFamily(GetConnection().Socket().Family());
  socklen_t Length = Local->AddressLength();
  if (::getsockname(Handle, Local->Address(), &Length) != 0) RaiseSocketError(errno);
  FPort = Local->Port();
}

void TqxNetworkStream::Accept() {
  FNeedClose = false;
  ClearNextAction();
  TqxSocket& Socket = GetConnection().Socket();
  const int Listener = Socket.Handle();
  const int Family = Socket.Family();
  // The listening descriptor is only lent: whatever fails below, the
  // connection must not go on holding it, or closing the connection would
  // close the server's listener.
  struct TqxGiveBack {
    TqxSocket& Socket;
    int Listener;
    ~TqxGiveBack() {
      if (Socket.Handle() == Listener) Socket.SetHandle(TqxSocket::cInvalidHandle, 0);
    }
  } GiveBack{Socket, Listener};

  BeforeAccept();
  if (Family == AF_UNIX) {
    const int Handle = ::accept4(Listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    const int Error = errno;
    Socket.SetHandle(Handle, Family);
    if (Handle == TqxSocket::cInvalidHandle) RaiseSocketError(Error);
    SetPeerAddress("unix", 0);
    return;
  }
  auto Peer = TqxIPAddress::CreateForFamily(Family);
  socklen_t Length = Peer->AddressLength();
  const int Handle = ::accept4(Listener, Peer->Address(), &Length, SOCK_NONBLOCK | SOCK_CLOEXEC);
  const int Error = errno;
  Socket.SetHandle(Handle, Family);
  if (Handle == TqxSocket::cInvalidHandle) RaiseSocketError(Error);
  SetPeer(*Peer);
}

void TqxNetworkStream::AfterAccept() { UpdateLocalAddress(); }

void TqxNetworkStream::Close(bool) { ClearNextAction(); }

void TqxNetworkStream::BeforeClose() {}

void TqxNetworkStream::NotifyReady() { GetConnection().DoReady(); }

bool TqxNetworkStream::Read(TqxStream* ADestination) {
  ClearNextAction();
  bool Result = true;
  if (!ADestination) return true;
  const int64_t Limit = Connection() ? Connection()->ReadLimit() : 0;
  int64_t Taken = 0;
  for (;;) {
    const int Size = GetReadBatchSize();
    if (Size <= 0) break;
    if (size_t(Size) > FReadBuffer.size()) FReadBuffer.resize(size_t(Size));
    const int Received = ReceiveBuffer(FReadBuffer.data(), Size);
    if (Received < 0) {
      const int Error = errno;
      if (Error == EINTR) continue;
      Result = false;
      if (!IsWouldBlockError(Error)) RaiseSocketError(Error);
      break;
    }
    if (Received == 0) {
      FNeedClose = true;
      break;
    }
    ADestination->WriteBuffer(FReadBuffer.data(), Received);
    UpdateProgress(Received);
    Taken += Received;
    if (IsStopRequested() || (Limit > 0 && Taken >= Limit)) break;
  }
  return Result;
}

bool TqxNetworkStream::Write(TqxStream* ASource) {
  ClearNextAction();
  if (!ASource) return true;
  if (ASource->Remaining() > 0) return WriteBytes(ASource, -1);
  return true;
}

bool TqxNetworkStream::WriteBytes(TqxStream* ASource, int64_t ACount) {
  ClearNextAction();
  if (ACount == 0 || !ASource) return true;
  const int64_t Left = ASource->Remaining();
  if (Left <= 0) return true;
  if (ACount < 0 || ACount > Left) ACount = Left;
  const int Chunk = GetWriteBatchSize();
  if (Chunk <= 0) return true;
  std::vector<uint8_t> Buffer(static_cast<size_t>(Chunk));
  bool Result = true;
  int64_t Sent = 0;
  do {
    const int Length = int(std::min<int64_t>(Chunk, ACount - Sent));
    ASource->ReadBuffer(Buffer.data(), Length);
    const int Written = SendBuffer(Buffer.data(), Length);
    if (Written < 0) {
      const int Error = errno;
      ASource->Seek(-Length, TqxSeekOrigin::soCurrent);
      if (Error == EINTR) continue;
      if (IsWouldBlockError(Error)) {
        Result = false;
        break;
      }
      if (IsConnectionLostError(Error)) FNeedClose = true;
      RaiseSocketError(Error);
    }
    if (Written < Length) ASource->Seek(-(Length - Written), TqxSeekOrigin::soCurrent);
    UpdateProgress(Written);
    Sent += Written;
  } while (Result && Sent < ACount && !IsStopRequested());
  return Result;
}

bool TqxNetworkStream::ReadFrom(TqxStream* ADestination, TqxIPAddress& AAddress, int& APort) {
  ClearNextAction();
  const int Size = GetReadBatchSize();
  if (Size <= 0) return false;
  if (size_t(Size) > FReadBuffer.size()) FReadBuffer.resize(size_t(Size));
  int Received;
  do {
    socklen_t Length = AAddress.AddressLength();
    Received = int(::recvfrom(SocketHandle(), FReadBuffer.data(), size_t(Size), 0, AAddress.Address(), &Length));
    Throttle(Size);
  } while (Received < 0 && errno == EINTR);
  if (Received < 0) {
    if (IsWouldBlockError(errno)) return false;
    RaiseSocketError(errno);
  }
  if (ADestination) ADestination->WriteBuffer(FReadBuffer.data(), Received);
  UpdateProgress(Received);
  APort = AAddress.Port();
  return true;
}

bool TqxNetworkStream::WriteTo(TqxStream* ASource, TqxIPAddress& AAddress, int APort) {
  ClearNextAction();
  if (!ASource) return true;
  const int64_t Left = ASource->Remaining();
  if (Left <= 0) return true;
  const int Chunk = GetWriteBatchSize();
  if (Chunk <= 0) return true;
  AAddress.SetPort(APort);
  const int Length = int(std::min<int64_t>(Chunk, Left));
  std::vector<uint8_t> Buffer(static_cast<size_t>(Length));
  ASource->ReadBuffer(Buffer.data(), Length);
  int Written;
  do {
    Written = int(::sendto(SocketHandle(), Buffer.data(), size_t(Length), MSG_NOSIGNAL, AAddress.Address(),
                           AAddress.AddressLength()));
    Throttle(Length);
  } while (Written < 0 && errno == EINTR);
  if (Written < 0) {
    const int Error = errno;
    ASource->Seek(-Length, TqxSeekOrigin::soCurrent);
    if (IsWouldBlockError(Error)) return false;
    RaiseSocketError(Error);
  }
  UpdateProgress(Written);
  return true;
}

int TqxNetworkStream::ReceiveBuffer(void* ABuffer, int ASize) {
  const int Result = int(::recv(SocketHandle(), ABuffer, size_t(ASize), 0));
  Throttle(ASize);
  return Result;
}

int TqxNetworkStream::SendBuffer(const void* ABuffer, int ASize) {
  const int Result = int(::send(SocketHandle(), ABuffer, size_t(ASize), MSG_NOSIGNAL));
  Throttle(ASize);
  return Result;
}

int TqxNetworkStream::GetReadBatchSize() { return GetBatchSize(); }

int TqxNetworkStream::GetWriteBatchSize() { return GetBatchSize(); }

bool TqxNetworkStream::IsLimitReached() {
  const int64_t Limit = GetConnection().BytesToProceed();
  return Limit >= 0 && FBytesProceed >= Limit;
}

void TqxNetworkStream::ResetProgress() { FBytesProceed = 0; }

void TqxNetworkStream::UpdateProgress(int64_t ACount) {
  FBytesProceed += ACount;
  GetConnection().UpdateProgress(ACount);
}

void TqxNetworkStream::BeforeConnect() {}

void TqxNetworkStream::BeforeAccept() {}

void TqxNetworkStream::SetNextAction(uint8_t AAction) noexcept {
  if (FNextAction == naNone) FNextAction = AAction;
}

void TqxNetworkStream::SetPeerAddress(const std::string& AIP, int APort) {
  FPeerIP = AIP;
  FPeerPort = APort;
  GetConnection().SetPeerAddress(AIP, APort);
}

void TqxNetworkStream::SetPeer(TqxIPAddress& AAddress) { SetPeerAddress(PeerAddressText(AAddress), AAddress.Port()); }

void TqxNetworkStream::UpdateLocalAddress() {
  TqxConnection& Owner = GetConnection();
  // A Unix socket has no address to report.
  if (!Owner.Active() || Owner.Socket().Family() == AF_UNIX) return;
  auto Local = TqxIPAddress::CreateForFamily(Owner.Socket().Family());
  socklen_t Length = Local->AddressLength();
  if (::getsockname(Owner.Socket().Handle(), Local->Address(), &Length) != 0) RaiseSocketError(errno);
  FIP = Local->ToString();
  FPort = Local->Port();
  Owner.SetLocalAddress(FIP, FPort);
}

bool TqxNetworkStream::IsStopRequested() { return GetConnection().IsAborted() || IsLimitReached(); }

int64_t TqxNetworkStream::ThrottleDelay(int64_t AByteCount, int ABitsPerSec) noexcept {
  if (ABitsPerSec <= 0 || AByteCount <= 0) return 0;
  return AByteCount * 8 * 1000 / ABitsPerSec;
}

void TqxNetworkStream::Throttle(int64_t AByteCount) {
  const int64_t Delay = ThrottleDelay(AByteCount, FConnection ? FConnection->BitsPerSec() : 0);
  if (Delay <= 0) return;
  // The caller reads errno of its own socket call after this returns.
  const int SavedError = errno;
  std::unique_lock<std::mutex> Guard(FSleepLock);
  FSleepEvent.wait_for(Guard, std::chrono::milliseconds(Delay), [] { return false; });
  errno = SavedError;
}

TqxConnection& TqxNetworkStream::GetConnection() const {
  if (!FConnection) RaiseSocketError(cConnectionInactive, cConnectionInactiveErrorCode);
  return *FConnection;
}

int TqxNetworkStream::SocketHandle() const { return GetConnection().Socket().Handle(); }

}  // namespace qx
