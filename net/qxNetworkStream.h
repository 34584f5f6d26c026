#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "common/qxStream.h"
#include "net/qxIpAddress.h"
#include "net/qxSocketUtils.h"

namespace qx {

class TqxConnection;

// What a stream needs its connection to do next.
enum : uint8_t { naNone = 0, naRead = 1, naWrite = 2 };

// Performs the socket operations of one connection and moves bytes between
// the socket and memory streams. Derived streams (TLS) override the hooks and
// are installed under a live connection with SetNetworkStream. The connection
// owns its stream; the stream refers back to it without owning it. Used by
// one thread at a time: the owner of the connection (the server serialises
// this with the connection's lock).
class TqxNetworkStream {
public:
  TqxNetworkStream() = default;
  virtual ~TqxNetworkStream() = default;
  TqxNetworkStream(const TqxNetworkStream&) = delete;
  TqxNetworkStream& operator=(const TqxNetworkStream&) = delete;

  // The connection's BatchSize, cut to what its transfer limit leaves;
  // below 1 raises -4 "Invalid Batch Size".
  virtual int GetBatchSize();
  virtual void SetConnection(TqxConnection* AConnection);
  // Takes over the addresses and HasReadData of the stream this one replaces.
  virtual void Assign(const TqxNetworkStream& APrevious);
  // Starts connecting the connection's socket; true when connected at once,
  // false when the connection is in progress.
  virtual bool Connect(TqxIPAddress& AAddress, int APort);
  virtual void AfterConnect();
  virtual void Bind(TqxIPAddress& AAddress, int APort);
  // Binds to the first free port of AFirstPort..ALastPort; a busy port
  // (EADDRINUSE, EACCES) moves on, except on the last port, which raises.
  virtual void BindRange(TqxIPAddress& AAddress, int AFirstPort, int ALastPort);
  // IPv4 only; -7 on an IPv6 socket.
  virtual void SetBroadcast();
  // Makes the connection's socket a non-blocking listener and records its port.
  // Servers pass their MaxConnectionQueue. Overrides repeat the default.
  virtual void Listen(int ABacklog = 1);
  // The connection's socket holds the listening descriptor (lent, not owned);
  // afterwards it holds the accepted one, or none when accepting failed. The
  // peer's address is recorded.
  virtual void Accept();
  virtual void AfterAccept();
  // Ends the session on the stream (a TLS stream queues its closing message
  // here and leaves NextAction set while it is unsent). The socket itself is
  // closed by the connection.
  virtual void Close(bool ANotifyPeer);
  // Called just before the connection closes the socket.
  virtual void BeforeClose();
  // The session is usable: calls the connection's DoReady (a TLS stream waits
  // for its handshake).
  virtual void NotifyReady();
  // Appends everything available now to ADestination. False when the socket
  // has no more data (would block); true at the peer's orderly close (then
  // NeedClose is set) or at a stop request. No destination: true.
  virtual bool Read(TqxStream* ADestination);
  // Sends from ASource's position to its end. False when the socket would
  // block; the position is then left at the first unsent byte.
  virtual bool Write(TqxStream* ASource);
  // Sends ACount bytes from ASource's position (negative: all that is left).
  virtual bool WriteBytes(TqxStream* ASource, int64_t ACount);
  // One datagram into ADestination; its sender into AAddress and APort.
  // False when none is waiting.
  virtual bool ReadFrom(TqxStream* ADestination, TqxIPAddress& AAddress, int& APort);
  // ASource from its position as one datagram to AAddress:APort. False when
  // the socket would block; the position is then unchanged.
  virtual bool WriteTo(TqxStream* ASource, TqxIPAddress& AAddress, int APort);
  // recv/send on the connection's socket (-1 and errno on failure), then Throttle.
  virtual int ReceiveBuffer(void* ABuffer, int ASize);
  virtual int SendBuffer(const void* ABuffer, int ASize);
  virtual int GetReadBatchSize();
  virtual int GetWriteBatchSize();
  virtual bool IsLimitReached();
  virtual void ResetProgress();
  virtual void UpdateProgress(int64_t ACount);
  virtual void BeforeConnect();
  virtual void BeforeAccept();

  TqxConnection* Connection() const noexcept { return FConnection; }

  // naNone, naRead or naWrite. Set only when nothing else is pending.
  uint8_t NextAction() const noexcept { return FNextAction; }
  void SetNextAction(uint8_t AAction) noexcept;
  void ClearNextAction() noexcept { FNextAction = naNone; }

  // Decoded data already waits inside the stream: serve a read without
  // waiting for the socket.
  bool HasReadData() const noexcept { return FHasReadData; }
  void SetHasReadData(bool AValue) noexcept { FHasReadData = AValue; }

  // The peer closed, or a send found the connection lost: close it.
  bool NeedClose() const noexcept { return FNeedClose; }
  void SetNeedClose(bool AValue) noexcept { FNeedClose = AValue; }

  int64_t BytesProceed() const noexcept { return FBytesProceed; }

  const std::string& IP() const noexcept { return FIP; }
  int Port() const noexcept { return FPort; }
  const std::string& PeerIP() const noexcept { return FPeerIP; }
  int PeerPort() const noexcept { return FPeerPort; }

  // Stores the peer's address here and in the connection.
  void SetPeerAddress(const std::string& AIP, int APort);
  void SetPeer(TqxIPAddress& AAddress);
  // Reads the socket's local address (when the connection is active) into
  // IP/Port here and in the connection.
  void UpdateLocalAddress();
  // The connection was aborted or its transfer limit is reached.
  bool IsStopRequested();
  // Sleeps as long as sending or receiving AByteCount bytes takes at the
  // connection's BitsPerSec. errno survives the call.
  void Throttle(int64_t AByteCount);
  // The delay Throttle waits, in ms: 0 when unlimited.
  static int64_t ThrottleDelay(int64_t AByteCount, int ABitsPerSec) noexcept;

protected:
  // The owning connection; -6 when the stream is not installed in one.
  TqxConnection& GetConnection() const;
  int SocketHandle() const;

private:
  TqxConnection* FConnection = nullptr;
  uint8_t FNextAction = naNone;
  std::string FIP;
  int FPort = 0;
  std::string FPeerIP;
  int FPeerPort = 0;
  bool FHasReadData = false;
  int64_t FBytesProceed = 0;
  bool FNeedClose = false;
  std::vector<uint8_t> FReadBuffer;
  // Throttle's wait object; nothing signals it.
  std::mutex FSleepLock;
  std::condition_variable FSleepEvent;
};

}  // namespace qx
