#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/qxComponent.h"
#include "common/qxStream.h"
#include "net/qxNetworkStream.h"
#include "net/qxSocketHandle.h"
#include "net/qxSocketUtils.h"

namespace qx {

using TqxConnectionReadyEvent = std::function<void(TqxConnection* Sender)>;

// One transport connection: its socket, its stream, the transfer settings and
// the open/closed state. Owns its TqxSocket and its TqxNetworkStream.
// Used by one thread at a time (the server's connection lock), except Abort
// and IsAborted, which any thread may call.
//
// Destruction closes the socket with this class's own Close/CloseSocket and
// never raises a socket error. By then a derived class is already gone, so a
// class that overrides Close, CloseSession or ReleaseResources must close in
// its own destructor.
class TqxConnection : public TqxComponent {
public:
  static constexpr int cDefaultBatchSize = 8192;

  TqxConnection();
  ~TqxConnection() override;
  TqxConnection(const TqxConnection&) = delete;
  TqxConnection& operator=(const TqxConnection&) = delete;

  // The stream's NeedClose.
  virtual bool ShouldClose();
  // Closes and frees the socket's descriptor and frees the stream.
  virtual void ReleaseResources();
  virtual void DoProgress(int64_t ABytesProceed, int64_t ATotalBytes);
  // Fires OnReady. A handler may clear OnReady while it runs.
  virtual void DoReady();
  virtual void SetActive(bool AValue);
  // Ends the session (CloseSession) and closes the socket, unless ANotifyPeer
  // is true and the stream still has output pending (a TLS closing message):
  // then a later Close(false), or destruction, closes it.
  virtual void Close(bool ANotifyPeer);
  virtual void CloseSession(bool ANotifyPeer);
  virtual bool ReadData(TqxStream* ADestination) = 0;
  virtual bool WriteData(TqxStream* ASource) = 0;
  virtual void DispatchNextAction();
  // Any thread: every transfer loop stops at its next check.
  virtual void Abort();

  bool IsAborted() const noexcept { return FIsAborted; }

  // The stream; -5 "NetworkStream is required" when there is none.
  TqxNetworkStream& GetNetworkStream() const;
  TqxNetworkStream* NetworkStream() const noexcept { return FNetworkStream.get(); }
  // Installs AStream (taking ownership) in place of the current stream, which
  // hands over its addresses and HasReadData and is freed. Null frees the stream.
  void SetNetworkStream(std::unique_ptr<TqxNetworkStream> AStream);

  TqxSocket& Socket() noexcept { return FSocket; }
  const TqxSocket& Socket() const noexcept { return FSocket; }
  // Clears IsAborted and gives the connection a new non-blocking,
  // close-on-exec socket.
  void CreateSocket(int AFamily, int AType, int AProtocol);
  // BeforeClose on the stream when active, then inactive and the socket closed.
  void CloseSocket();

  void UpdateProgress(int64_t ACount);
  void InitProgress(int64_t ABytesProceed, int64_t ATotalBytes);

  // Bytes per socket call.
  int BatchSize() const noexcept { return FBatchSize; }
  void SetBatchSize(int AValue) noexcept { FBatchSize = AValue; }
  // Transfer rate limit; 0 unlimited.
  int BitsPerSec() const noexcept { return FBitsPerSec; }
  void SetBitsPerSec(int AValue) noexcept { FBitsPerSec = AValue; }
  bool Active() const noexcept { return FActive; }
  int64_t BytesProceed() const noexcept { return FBytesProceed; }
  int64_t TotalBytes() const noexcept { return FTotalBytes; }
  void SetTotalBytes(int64_t AValue) noexcept { FTotalBytes = AValue; }
  // Transfer limit; -1 none.
  int64_t BytesToProceed() const noexcept { return FBytesToProceed; }
  void SetBytesToProceed(int64_t AValue) noexcept { FBytesToProceed = AValue; }
  // Most bytes one Read takes off the socket; 0 none. What is left stays in
  // the socket and is reported readable again, so one fast sender cannot
  // make a single read step buffer without bound.
  int64_t ReadLimit() const noexcept { return FReadLimit; }
  void SetReadLimit(int64_t AValue) noexcept { FReadLimit = AValue; }

  // Copied from the stream.
  const std::string& IP() const noexcept { return FIP; }
  int Port() const noexcept { return FPort; }
  const std::string& PeerIP() const noexcept { return FPeerIP; }
  int PeerPort() const noexcept { return FPeerPort; }
  void SetLocalAddress(const std::string& AIP, int APort);
  void SetPeerAddress(const std::string& AIP, int APort);

  bool UseIpV6() const noexcept { return FUseIpV6; }
  void SetUseIpV6(bool AValue) noexcept { FUseIpV6 = AValue; }
  // Has no effect: waits process no window messages on this platform.
  bool DisableGuiProcessing() const noexcept { return FDisableGuiProcessing; }
  void SetDisableGuiProcessing(bool AValue) noexcept { FDisableGuiProcessing = AValue; }

  // Called on the thread that moves the bytes.
  TqxProgressEvent OnProgress;
  // Called on the thread that completes the session set-up.
  TqxConnectionReadyEvent OnReady;

protected:
  void SetAborted(bool AValue) noexcept { FIsAborted = AValue; }

private:
  TqxSocket FSocket;
  int FBatchSize = cDefaultBatchSize;
  int FBitsPerSec = 0;
  std::atomic<bool> FIsAborted{false};
  std::unique_ptr<TqxNetworkStream> FNetworkStream;
  std::atomic<bool> FActive{false};
  int64_t FBytesProceed = 0;
  int64_t FTotalBytes = 0;
  int64_t FBytesToProceed = -1;
  int64_t FReadLimit = 0;
  std::string FIP;
  int FPort = 0;
  std::string FPeerIP;
  int FPeerPort = 0;
  bool FUseIpV6 = false;
  bool FDisableGuiProcessing = false;
};

}  // namespace qx
