#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/qxStream.h"
#include "net/qxSocket.h"
#include "security/qxCertificate.h"
#include "security/qxSspiTls.h"

namespace qx {

class TqxTlsNetworkStream;

// ACertificate comes preset to none and Handled to false. A certificate
// given is added first to ACertificates, which the handler may extend with
// chain certificates; the handler keeps ownership of all of them, and they
// must outlive the handshake step that asked.
using TqxTlsGetCertificateEvent = std::function<void(TqxTlsNetworkStream& Sender, TqxCertificate*& ACertificate,
                                                     bool& Handled, TqxCertificateList& ACertificates)>;
// AVerified comes preset with the engine's verdict; false rejects the peer.
using TqxTlsVerifyPeerEvent =
    std::function<void(TqxTlsNetworkStream& Sender, TqxCertificate* ACertificate, bool& AVerified,
                       int AStatusCode, const std::string& AStatusText)>;

// A network stream that speaks TLS: bytes read from the socket go through
// the TLS engine and only decrypted data reaches the connection; data the
// connection writes leaves as TLS records. Install it with SetNetworkStream;
// BeforeAccept (through Accept, or called directly on a running connection)
// starts the server side of a handshake, BeforeConnect the client side.
//
// Driven by one thread at a time under the connection's lock; only the
// engine reference is also guarded by its own lock, so that GetSspi and
// FreeSspi may be called from another thread.
//
// Writes: Write returns false when the socket took only part of a record;
// the source position is then unchanged and the caller must offer the same
// source, from the same position, again. The record is finished before
// anything more is encrypted, and the source advances only once the record
// carrying its bytes has gone out completely. A Write(nullptr) that finishes
// such a record remembers the bytes it carried, and the next Write with a
// source first advances past them.
class TqxTlsNetworkStream : public TqxNetworkStream {
public:
  TqxTlsNetworkStream();
  ~TqxTlsNetworkStream() override;

  void Assign(const TqxNetworkStream& APrevious) override;
  // Builds the closing message and, when the peer is to be told, sends it;
  // what the socket does not take leaves NextAction at naWrite. Errors of
  // either step are ignored.
  void Close(bool ANotifyPeer) override;
  // Nothing: the connection is told when the handshake has completed.
  void NotifyReady() override;
  bool Read(TqxStream* ADestination) override;
  bool Write(TqxStream* ASource) override;
  int GetReadBatchSize() override;
  int GetWriteBatchSize() override;
  bool IsLimitReached() override;
  void ResetProgress() override;
  void UpdateProgress(int64_t ACount) override;
  void BeforeConnect() override;
  void BeforeAccept() override;

  // The engine of the current conversation; none before BeforeAccept or
  // BeforeConnect. Any thread.
  TqxTlsSspi* GetSspi();
  // Frees the engine and clears Verified. Any thread, but not while the
  // connection's thread drives the stream.
  void FreeSspi();

  uint8_t State() const noexcept { return FState; }
  // Close(false) came while a handshake was in progress and nothing had
  // been raised about it: the peer went away mid-handshake (or the owner
  // closed without notice, as a server does when it stops).
  bool ClosedInHandshake() const noexcept { return FClosedInHandshake; }
  bool Verified() const noexcept { return FVerified; }
  bool HandshakeOwed() const noexcept { return FHandshakeOwed; }
  // The handshake of the current conversation has completed: data may go
  // through it.
  bool SessionReady() const noexcept { return FReadyNotified; }
  int64_t RawBytesProceed() const noexcept { return FRawBytesProceed; }
  // The record header plus trailer of the current conversation; 0 before
  // its handshake has completed.
  int GetOverhead();

  // Settings; each is also passed on to an existing engine at once.
  uint8_t CertificateFlags() const noexcept { return FCertificateFlags; }
  void SetCertificateFlags(uint8_t AValue);
  const std::string& TargetName() const noexcept { return FTargetName; }
  void SetTargetName(std::string AValue);
  TqxTlsFlags TLSFlags() const noexcept { return FTLSFlags; }
  void SetTLSFlags(TqxTlsFlags AValue);
  bool RequireClientCertificate() const noexcept { return FRequireClientCertificate; }
  void SetRequireClientCertificate(bool AValue);
  const std::string& SecurityPackage() const noexcept { return FSecurityPackage; }
  void SetSecurityPackage(std::string AValue);
  bool UseStrongCryptoAlgorithms() const noexcept { return FUseStrongCryptoAlgorithms; }
  void SetUseStrongCryptoAlgorithms(bool AValue);
  bool SendRootCertificate() const noexcept { return FSendRootCertificate; }
  void SetSendRootCertificate(bool AValue);
  uint8_t CertChainFlags() const noexcept { return FCertChainFlags; }
  void SetCertChainFlags(uint8_t AValue);
  int CertChainRetrievalTimeout() const noexcept { return FCertChainRetrievalTimeout; }
  void SetCertChainRetrievalTimeout(int AValue);
  bool UseSystemTLSFlags() const noexcept { return FUseSystemTLSFlags; }
  void SetUseSystemTLSFlags(bool AValue);
  // Server conversations take their context from here (shared by the
  // streams of one server); none: each builds its own.
  const std::shared_ptr<TqxTlsContextCache>& ContextCache() const noexcept { return FContextCache; }
  void SetContextCache(std::shared_ptr<TqxTlsContextCache> AValue);

  // Both run on the thread that processes the handshake.
  TqxTlsGetCertificateEvent OnGetCertificate;
  TqxTlsVerifyPeerEvent OnVerifyPeer;

protected:
  // One handshake step over RawBuffer; decrypted data that followed the
  // handshake goes to ADestination (none: PlainBuffer).
  void HandshakeStep(TqxStream* ADestination);
  void ProcessIncoming(TqxMemoryStream& ARaw, TqxStream* ADestination);
  // Queues the token (states 3 and 6) or, with nothing pending, ACount
  // bytes of ASource as records, then sends what is queued.
  bool SendPending(TqxStream* ASource, int64_t ACount);
  void VerifyPeer();

private:
  // Decrypts RawBuffer into ADestination and updates State.
  // Read without its progress report and failure mark.
  void ReadStep(TqxStream* ADestination);
  void DecryptIncoming(TqxStream* ADestination);
  // Queues what the engine produced on its own (key update answers,
  // alerts) and sends it; NextAction naWrite when the socket is full.
  void SendEngineOutput();
  // Sends EncryptedOutput from its position with the base Write. When all
  // of it went out, it is emptied and the plain bytes its record carried
  // are owed to the source.
  bool SendEncrypted();
  // Advances ASource past the plain bytes whose record has gone out.
  void PayOwedPlain(TqxStream& ASource);
  void ApplySettings(TqxTlsSspi& AEngine);
  void PassOnSettings();
  template <class TEngine> void StartConversation();

  TqxMemoryStream FPlainBuffer;
  TqxMemoryStream FEncryptedOutput;
  TqxMemoryStream FRawBuffer;
  std::unique_ptr<TqxTlsSspi> FSspi;  // guarded by FSspiLock
  std::mutex FSspiLock;
  uint8_t FState = tsEstablished;
  int FOverhead = 0;
  bool FHandshakeOwed = false;
  // Plain bytes the record in EncryptedOutput carries.
  int64_t FPendingPlainCount = 0;
  // Plain bytes whose record has gone out but by which the caller's source
  // has not been advanced yet (a Write(nullptr) finished the record).
  int64_t FOwedPlainCount = 0;
  bool FVerified = false;
  // The connection has been told that the session is ready.
  bool FReadyNotified = false;
  // A read of this conversation raised.
  bool FReadFailed = false;
  bool FClosedInHandshake = false;
  int64_t FRawBytesProceed = 0;

  uint8_t FCertificateFlags = 0;
  std::string FTargetName;
  TqxTlsFlags FTLSFlags = cDefaultTlsFlags;
  bool FRequireClientCertificate = false;
  std::string FSecurityPackage;
  bool FUseStrongCryptoAlgorithms = false;
  bool FSendRootCertificate = false;
  uint8_t FCertChainFlags = 0;
  int FCertChainRetrievalTimeout = 0;
  bool FUseSystemTLSFlags = true;
  std::shared_ptr<TqxTlsContextCache> FContextCache;
};

}  // namespace qx
