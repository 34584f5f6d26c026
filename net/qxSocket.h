#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/qxComponent.h"
#include "common/qxStream.h"
#include "common/qxStringList.h"
#include "net/qxIpAddress.h"
#include "net/qxSocketUtils.h"

namespace qx {

class TqxConnection;

// The socket library needs no start-up here; the pair is kept, counted, so
// that every component pairs its calls as it does elsewhere. Any thread.
void SocketStartup();
void SocketCleanup();
// Start-ups not yet paired with a clean-up.
int SocketStartupCount() noexcept;

// gethostname; empty text when it fails. Any thread.
std::string GetLocalHostName();
// The IP text of AHost: AHost itself when it is numeric, else the first
// address found (IPv6 first when AUseIpV6). Blocks the calling thread. Any thread.
std::string ResolveHost(const std::string& AHost, bool AUseIpV6);

// Turns a host name into IP address text. Numeric text comes back unchanged
// without a lookup. One thread at a time; resolver objects are short-lived.
class TqxHostResolver {
public:
  virtual ~TqxHostResolver() = default;
  virtual std::string GetHostIP(const std::string& AHost) = 0;
  // Clears AList, then appends every address found.
  virtual void GetHostIPList(const std::string& AHost, TqxStringList& AList) = 0;
};

// IPv4 lookup with a time limit. The lookup runs on a helper thread that
// owns its own state, so a lookup that outlives the limit (-1 "Timeout error
// occured") finishes and frees itself in the background. Abort may be called
// from another thread: the waiting call returns at once with no result.
class TqxHostResolver4 : public TqxHostResolver {
public:
  static constexpr int cLookupTimeOut = 5000;

  std::string GetHostIP(const std::string& AHost) override;
  void GetHostIPList(const std::string& AHost, TqxStringList& AList) override;

  void Abort();
  bool IsAborted() const noexcept { return FAborted; }
  // Has no effect: waits process no window messages on this platform.
  bool DisableGuiProcessing() const noexcept { return FDisableGuiProcessing; }
  void SetDisableGuiProcessing(bool AValue) noexcept { FDisableGuiProcessing = AValue; }

  // How long one lookup may take, in ms. Tests shorten it.
  int TimeOut() const noexcept { return FTimeOut; }
  void SetTimeOut(int AValue) noexcept { FTimeOut = AValue; }

private:
  struct TqxLookup;
  // The IPv4 addresses of AHost in the order found; empty when aborted.
  std::vector<uint32_t> Lookup(const std::string& AHost);

  std::atomic<bool> FAborted{false};
  bool FDisableGuiProcessing = false;
  int FTimeOut = cLookupTimeOut;
  std::mutex FLock;
  std::shared_ptr<TqxLookup> FRunning;  // guarded by FLock
};

// Lookup over getaddrinfo, both families. Blocks without a time limit of its own.
class TqxHostResolver6 : public TqxHostResolver {
public:
  explicit TqxHostResolver6(bool APreferIpV6) : FPreferIpV6(APreferIpV6) {}

  std::string GetHostIP(const std::string& AHost) override;
  void GetHostIPList(const std::string& AHost, TqxStringList& AList) override;
  bool PreferIpV6() const noexcept { return FPreferIpV6; }

private:
  bool FPreferIpV6;
};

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

// Readiness kinds with their Winsock numbers, as the synchronous connections
// report them.
inline constexpr int FD_READ = 0x01;
inline constexpr int FD_WRITE = 0x02;
inline constexpr int FD_CONNECT = 0x10;
inline constexpr int FD_CLOSE = 0x20;

// Which kinds were seen in one wait, each with its errno (0 = none).
struct TqxNetworkEvents {
  int NetworkEvents = 0;
  int ReadError = 0;
  int WriteError = 0;
  int ConnectError = 0;
  int CloseError = 0;

  bool Has(int AKind) const noexcept { return (NetworkEvents & AKind) != 0; }
};

// Waits until AEvent (a descriptor) is ready for the poll() events in
// AEventMask, or AAbortEvent (an eventfd, -1 for none) is signalled, at most
// ATimeOut ms (-1: no limit). True only when AEvent became ready; a signalled
// abort event is reset and gives false. A timeout raises -1 "Timeout error
// occured", a failed wait the errno. AStartTick and ADisableGuiProcessing are
// kept for callers that pass them; no messages are pumped here. Any thread.
bool WaitForEvent(int AEvent, short AEventMask, int AAbortEvent, uint32_t AStartTick,
                  bool ADisableGuiProcessing, int ATimeOut, short* AReadyEvents = nullptr);

// A connection that waits for its socket itself (client side). Abort wakes
// a waiting call from any thread.
class TqxSyncConnection : public TqxConnection {
public:
  static constexpr int cDefaultTimeOut = 5000;

  TqxSyncConnection();
  ~TqxSyncConnection() override;

  // The abort event lives as long as the object, so that Abort from another
  // thread never meets a closed descriptor.
  void Abort() override;

  // ms each wait may take.
  int TimeOut() const noexcept { return FTimeOut; }
  void SetTimeOut(int AValue) noexcept { FTimeOut = AValue; }
  // Local address to bind before connecting; empty: none.
  const std::string& LocalBinding() const noexcept { return FLocalBinding; }
  void SetLocalBinding(std::string AValue) { FLocalBinding = std::move(AValue); }

  // The readiness kinds (FD_*) later waits report.
  void SelectEvents(int AEventMask) noexcept { FSelectedEvents = AEventMask; }
  int SelectedEvents() const noexcept { return FSelectedEvents; }
  // Waits for any of AWanted (FD_* kinds, within SelectEvents) on the socket.
  // False when aborted; AEvents then stays empty. Timeout raises -1. poll()
  // repeats a condition until it is cleared, so ask only for the kinds the
  // caller will act on now (a write waits for FD_WRITE, a read does not).
  bool WaitForNetworkEvent(int AWanted, int ATimeOut, TqxNetworkEvents& AEvents);

protected:
  // What the socket's poll() result means in FD_* terms, for the kinds in
  // AWanted. A readable socket whose next recv would return 0 (peeked) or a
  // reset counts as a close; data that arrived before a close is a read.
  TqxNetworkEvents EnumNetworkEvents(short ARevents, int AWanted);

  uint32_t FStartTick = 0;

private:
  int FTimeOut = cDefaultTimeOut;
  std::string FLocalBinding;
  int FSelectedEvents = 0;
  int FAbortEvent = -1;
};

// Synchronous TCP transfers: ReadData and WriteData wait for the socket.
class TqxTcpConnection : public TqxSyncConnection {
public:
  bool ShouldClose() override;
  void SetActive(bool AValue) override;
  // Reads what arrives within TimeOut, also serving what the stream asks for
  // next. Closes the connection when the peer has closed.
  bool ReadData(TqxStream* ADestination) override;
  // Sends all of ASource from its position, waiting while the socket is full.
  bool WriteData(TqxStream* ASource) override;
  void DispatchNextAction() override;

  bool ClosedByPeer() const noexcept { return FClosedByPeer; }

private:
  void ReadPass(TqxStream* ADestination);
  void WritePass(TqxStream* ASource);

  bool FClosedByPeer = false;
};

class TqxTcpClientConnection : public TqxTcpConnection {
public:
  // Connects to numeric AHost:APort (name resolution is the caller's) and
  // starts the session. A stream must be installed first. A failed Open
  // leaves the socket closed.
  void Open(const std::string& AHost, int APort);
  // Starts the stream's session (TLS) on an open connection; -6 when inactive.
  void OpenSession();

  // ms a connect may take; 0 uses TimeOut.
  int ConnectTimeOut() const noexcept { return FConnectTimeOut; }
  void SetConnectTimeOut(int AValue) noexcept { FConnectTimeOut = AValue; }

private:
  int FConnectTimeOut = 0;
};

// Datagrams to and from one peer set by Open.
class TqxUdpConnection : public TqxSyncConnection {
public:
  void Open(const std::string& AHost, int APort);
  // One datagram, waiting up to TimeOut for it.
  bool ReadData(TqxStream* ADestination) override;
  // ASource from its position as one datagram, waiting while the socket is full.
  bool WriteData(TqxStream* ASource) override;

private:
  std::unique_ptr<TqxIPAddress> FPeerAddress;
};

class TqxUdpClientConnection : public TqxUdpConnection {};

}  // namespace qx
