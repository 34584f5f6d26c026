#include "net/qxConnection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace qx {

TqxConnection::TqxConnection() = default;

TqxConnection::~TqxConnection() {
  // Virtual calls made from here reach this class's own operations only.
  // Nothing may escape a destructor, whatever its kind.
  try {
    Close(false);
  } catch (...) {
  }
  try {
    CloseSocket();
  } catch (...) {
  }
  try {
    ReleaseResources();
  } catch (...) {
  }
}

bool TqxConnection::ShouldClose() { return GetNetworkStream().NeedClose(); }

void TqxConnection::ReleaseResources() {
  FSocket.Close();
  SetNetworkStream(nullptr);
}

void TqxConnection::DoProgress(int64_t ABytesProceed, int64_t ATotalBytes) {
  if (OnProgress) OnProgress(this, ABytesProceed, ATotalBytes);
}

void TqxConnection::DoReady() {
  // A copy, so that a handler that clears OnReady does not destroy itself mid-call.
  const TqxConnectionReadyEvent Handler = OnReady;
  if (Handler) Handler(this);
}

void TqxConnection::SetActive(bool AValue) { FActive = AValue; }

void TqxConnection::Close(bool ANotifyPeer) {
  bool ActionPending = false;
  try {
    CloseSession(ANotifyPeer);
    if (Active() && FNetworkStream) ActionPending = FNetworkStream->NextAction() != naNone;
  } catch (...) {
    if (!ANotifyPeer || !ActionPending) CloseSocket();
    throw;
  }
  if (!ANotifyPeer || !ActionPending) CloseSocket();
}

void TqxConnection::CloseSession(bool ANotifyPeer) {
  if (!Active()) return;
  GetNetworkStream().Close(ANotifyPeer);
  if (ANotifyPeer) DispatchNextAction();
}

void TqxConnection::DispatchNextAction() {}

void TqxConnection::Abort() { FIsAborted = true; }

TqxNetworkStream& TqxConnection::GetNetworkStream() const {
  if (!FNetworkStream) RaiseSocketError(cNetworkStreamRequired, cNetworkStreamRequiredErrorCode);
  return *FNetworkStream;
}

void TqxConnection::SetNetworkStream(std::unique_ptr<TqxNetworkStream> AStream) {
  if (AStream && AStream.get() == FNetworkStream.get()) {
    (void)AStream.release();
    return;
  }
  if (AStream && FNetworkStream) AStream->Assign(*FNetworkStream);
  FNetworkStream = std::move(AStream);
  if (FNetworkStream) FNetworkStream->SetConnection(this);
}

void TqxConnection::CreateSocket(int AFamily, int AType, int AProtocol) {
  FIsAborted = false;
  // A reconnect on the same object must not leak the previous descriptor.
  FSocket.Close();
  const int Handle = ::socket(AFamily, AType | SOCK_NONBLOCK | SOCK_CLOEXEC, AProtocol);
  const int Error = errno;
  FSocket.SetHandle(Handle, AFamily);
  if (Handle == TqxSocket::cInvalidHandle) RaiseSocketError(Error);
}

void TqxConnection::CloseSocket() {
  if (Active() && FNetworkStream) FNetworkStream->BeforeClose();
  SetActive(false);
  FSocket.Close();
}

void TqxConnection::UpdateProgress(int64_t ACount) {
  FBytesProceed += ACount;
  DoProgress(FBytesProceed, FTotalBytes);
}

void TqxConnection::InitProgress(int64_t ABytesProceed, int64_t ATotalBytes) {
  FBytesProceed = ABytesProceed;
  if (FNetworkStream) FNetworkStream->ResetProgress();
  FTotalBytes = ATotalBytes;
}

void TqxConnection::SetLocalAddress(const std::string& AIP, int APort) {
  FIP = AIP;
  FPort = APort;
}

void TqxConnection::SetPeerAddress(const std::string& AIP, int APort) {
  FPeerIP = AIP;
  FPeerPort = APort;
}

}  // namespace qx
