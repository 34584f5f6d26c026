#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/ioctl.h>

#include <exception>
#include <utility>

#include "common/qxTickCount.h"
#include "server/qxTcpServer.h"

namespace qx {

TqxUserConnection::TqxUserConnection() : FLastActivity(GetTickCount()) {}

TqxUserConnection::~TqxUserConnection() {
  // The base destructor would reach only its own Close; ours must run while
  // this object still exists.
  try {
    Close(false);
  } catch (const EqxSocketError&) {
  }
  try {
    CloseSocket();
  } catch (const EqxSocketError&) {
  }
  ReleaseResources();
}

bool TqxUserConnection::ShouldClose() {
  std::lock_guard Guard(FLock);
  TqxNetworkStream* Stream = NetworkStream();
  // A requested close waits until the last response has left: closing with
  // output still pending would drop it. The write notice that flushes it
  // closes the connection; a peer that never reads meets the idle timeout.
  if (FCloseRequested.load()) {
    const bool OutputPending = FPendingOutput.Size() > 0 || (Stream != nullptr && Stream->NextAction() == naWrite);
    if (!Active() || !OutputPending) return true;
  }
  return Stream != nullptr && TqxConnection::ShouldClose();
}

void TqxUserConnection::ReleaseResources() {
  std::lock_guard Guard(FLock);
  UnregisterNotices();
  TqxConnection::ReleaseResources();
  FPendingOutput.Clear();
  FHeldOnly = false;
}

void TqxUserConnection::Close(bool ANotifyPeer) {
  std::lock_guard Guard(FLock);
  // Off the readiness set before the descriptor can be closed and reused.
  UnregisterNotices();
  TqxConnection::Close(ANotifyPeer);
}

void TqxUserConnection::CloseSession(bool ANotifyPeer) {
  std::lock_guard Guard(FLock);
  // Output held back was written as far as its writer knows: a peer told
  // of the close is told that first, as far as the socket takes it now.
  if (ANotifyPeer && FHeldOnly && Active()) {
    const int Holds = std::exchange(FOutputHolds, 0);
    try {
      WriteData(nullptr);
    } catch (const std::exception&) {
      // A peer gone already learns nothing more; the close goes on.
    }
    FOutputHolds = Holds;
  }
  TqxConnection::CloseSession(ANotifyPeer);
}

bool TqxUserConnection::ReadData(TqxStream* ADestination) {
  std::lock_guard Guard(FLock);
  SetLastActivity(GetTickCount());
  return GetNetworkStream().Read(ADestination);
}

bool TqxUserConnection::WriteData(TqxStream* ASource) {
  std::lock_guard Guard(FLock);
  if (!Active()) return true;
  TqxNetworkStream& Stream = GetNetworkStream();
  const bool WaitedBefore = (FPendingOutput.Size() > 0 && !FHeldOnly) || Stream.NextAction() == naWrite;
  if (ASource != nullptr && ASource->Remaining() > 0) {
    // What the socket took goes before more is queued, once it outweighs
    // what waits: a long answer written in pieces holds only the rest.
    if (FPendingOutput.Position() > 0 && FPendingOutput.Position() >= FPendingOutput.Size() / 2)
      FPendingOutput.DiscardRead();
    const int64_t Position = FPendingOutput.Position();
    const int64_t End = FPendingOutput.Seek(0, TqxSeekOrigin::soEnd);
    FPendingOutput.CopyFrom(*ASource, ASource->Remaining());
    FPendingOutput.SetPosition(Position);
    if (FOnOutput) FOnOutput(*this, FPendingOutput.View().substr(size_t(End)));
  }
  if (FOutputHolds > 0 && !WaitedBefore && FPendingOutput.Size() - FPendingOutput.Position() < cHeldOutputBatch) {
    FHeldOnly = FPendingOutput.Size() > 0;
    return true;
  }
  FHeldOnly = false;
  // Output held back counts as activity when it leaves, not per piece:
  // reading the clock for every message of a long FETCH costs.
  const uint32_t Now = GetTickCount();
  SetLastActivity(Now);
  if (FOutputHolds > 0 && FCorkLongOutput && !FCorked) FCorked = SetCork(true);
  // The stalled-output check counts from output that starts to wait, and
  // from every write the client made room for.
  const int64_t Before = FPendingOutput.Position();
  const int64_t Waiting = FPendingOutput.Size() - Before;
  const bool Sent = [&] {
    if (Stream.NextAction() == naWrite && !Stream.Write(nullptr)) return false;
    if (FPendingOutput.Size() == 0) return true;
    if (Stream.Write(&FPendingOutput)) {
      // A large answer's buffer is given back; a small one is kept for the
      // next.
      if (FPendingOutput.Capacity() > cKeptOutputCapacity)
        FPendingOutput.Release();
      else
        FPendingOutput.Clear();
      return true;
    }
    return false;
  }();
  if (Sent || !WaitedBefore || FPendingOutput.Position() > Before)
    FLastOutputProgress.store(Now, std::memory_order_relaxed);
  if (FCounters) {
    const int64_t Taken = Waiting - (FPendingOutput.Size() - FPendingOutput.Position());
    if (Taken > 0) TqxTcpServerCounterSet::Add(FCounters->BytesOut, Taken);
  }
  if (!Sent) ArmWrite();
  return Sent;
}

void TqxUserConnection::HoldOutput(bool ACorkLongOutput) {
  std::lock_guard Guard(FLock);
  if (FOutputHolds++ == 0) FCorkLongOutput = ACorkLongOutput;
}

void TqxUserConnection::ReleaseOutput() {
  std::lock_guard Guard(FLock);
  if (FOutputHolds == 0 || --FOutputHolds > 0) return;
  if (FHeldOnly) WriteData(nullptr);
  // What the socket took goes now; the rest follows at its write notices.
  if (FCorked) SetCork(false);
  FCorked = false;
}

bool TqxUserConnection::WriteDataUnheld(TqxStream* ASource) {
  std::lock_guard Guard(FLock);
  if (FOutputHolds > 0 && FCorkLongOutput && !FCorked) FCorked = SetCork(true);
  const int Holds = std::exchange(FOutputHolds, 0);
  try {
    const bool Sent = WriteData(ASource);
    FOutputHolds = Holds;
    return Sent;
  } catch (...) {
    FOutputHolds = Holds;
    throw;
  }
}

bool TqxUserConnection::SetCork(bool AValue) {
  // A connection closed meanwhile may have had its descriptor number given
  // to another socket.
  if (!Active()) return false;
  const int Value = AValue ? 1 : 0;
  return ::setsockopt(Socket().Handle(), IPPROTO_TCP, TCP_CORK, &Value, sizeof(Value)) == 0;
}

int64_t TqxUserConnection::PendingOutputSize() {
  std::lock_guard Guard(FLock);
  return FPendingOutput.Size() - FPendingOutput.Position();
}

bool TqxUserConnection::OutputPending() {
  std::lock_guard Guard(FLock);
  const TqxNetworkStream* Stream = NetworkStream();
  return FPendingOutput.Size() > FPendingOutput.Position() || (Stream != nullptr && Stream->NextAction() == naWrite);
}

bool TqxUserConnection::WriteDataAndClose(TqxStream* ASource) {
  std::lock_guard Guard(FLock);
  SetLastActivity(GetTickCount());
  SetCloseRequested(true);
  return WriteData(ASource);
}

uint32_t TqxUserConnection::NoticeMask() const {
  uint32_t Mask = EPOLLONESHOT;
  if (!FReadPending && !FReading) Mask |= EPOLLIN;
  if (FWritePending) Mask |= EPOLLOUT;
  if (!FCloseSeen) Mask |= EPOLLRDHUP;
  return Mask;
}

// Every report disables the descriptor (one-shot), so the mask is written
// back in full after each change; a hang-up or error would otherwise be
// reported again and again while it is being dealt with.
void TqxUserConnection::ApplyNoticeMask() {
  if (FEpoll < 0 || FParked) return;
  epoll_event Event{};
  Event.events = NoticeMask();
  Event.data.u64 = FNoticeId;
  ::epoll_ctl(FEpoll, EPOLL_CTL_MOD, Socket().Handle(), &Event);
}

void TqxUserConnection::RegisterNotices(int AEpoll, uint64_t AId) {
  std::lock_guard Guard(FNoticeLock);
  epoll_event Event{};
  FNoticeId = AId;
  Event.events = NoticeMask();
  Event.data.u64 = AId;
  if (::epoll_ctl(AEpoll, EPOLL_CTL_ADD, Socket().Handle(), &Event) != 0) RaiseSocketError(errno);
  FEpoll = AEpoll;
}

void TqxUserConnection::UnregisterNotices() noexcept {
  std::lock_guard Guard(FNoticeLock);
  if (FEpoll < 0) return;
  if (Socket().Handle() != TqxSocket::cInvalidHandle)
    ::epoll_ctl(FEpoll, EPOLL_CTL_DEL, Socket().Handle(), nullptr);
  FEpoll = -1;
}

TqxUserConnection::TqxNoticeAction TqxUserConnection::TakeNotice(uint32_t AEvents) {
  TqxNoticeAction Action;
  std::lock_guard Guard(FNoticeLock);
  if (FEpoll < 0) return Action;

  if ((AEvents & EPOLLOUT) && FWritePending) {
    FWritePending = false;
    Action.Write = true;
  }
  const bool ReadBusy = FReadPending || FReading;
  if ((AEvents & EPOLLIN) && !ReadBusy) Action.Read = true;

  if (AEvents & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
    FCloseSeen = true;
    // Data that came before the close must be handled first: let the read
    // step find the end of the stream (recv 0) and close from there.
    int Unread = 0;
    const bool DataWaiting =
        !(AEvents & EPOLLERR) && ::ioctl(Socket().Handle(), FIONREAD, &Unread) == 0 && Unread > 0;
    if (ReadBusy || DataWaiting) {
      if (!ReadBusy) Action.Read = true;
      // A hang-up cannot be masked; keep the descriptor quiet until the read
      // step is over.
      if (AEvents & (EPOLLHUP | EPOLLERR)) FParked = true;
    } else {
      Action.Close = true;
      Action.Read = false;
      Action.Write = false;
      return Action;
    }
  }
  if (Action.Read) FReadPending = true;
  ApplyNoticeMask();
  return Action;
}

void TqxUserConnection::BeginRead() {
  std::lock_guard Guard(FNoticeLock);
  const uint32_t Before = NoticeMask();
  FReading = true;
  if (NoticeMask() != Before) ApplyNoticeMask();
}

void TqxUserConnection::EndRead(bool AReadAgain) {
  std::lock_guard Guard(FNoticeLock);
  FReading = false;
  // After the end of the stream there is nothing more to be told about;
  // re-arming would only report the same end again.
  FReadPending = !AReadAgain;
  FParked = false;
  ApplyNoticeMask();
}

void TqxUserConnection::ArmWrite() {
  std::lock_guard Guard(FNoticeLock);
  if (FWritePending) return;
  FWritePending = true;
  ApplyNoticeMask();
}

}  // namespace qx
