/*
 * Puts a TLS engine between a network stream and its connection. Raw bytes read by the base stream
 * pass through FRawBuffer into the engine, which answers with handshake tokens or plain text;
 * plain bytes to write are encrypted into FEncryptedOutput and leave through the base Write.
 * FState keeps the engine's last answer between calls and decides whether incoming bytes feed the
 * handshake or the decryption. BeforeAccept or BeforeConnect has to come first, since they create
 * the engine. FSspiLock guards the engine pointer, while the buffers and FState are used without a
 * lock.
 */
#include "security/qxTlsStream.h"

#include <algorithm>
#include <cstdio>

#include "common/qxDateTime.h"

namespace qx {

namespace {

// Gives a new stream its initial target name, until Assign or SetTargetName replaces it. Fifteen
// significant digits with sign, point and exponent fit the 40 bytes.
std::string DateTimeText() {
  char Buffer[40];
  std::snprintf(Buffer, sizeof(Buffer), "%.15g", Now());
  return Buffer;
}

// Appends the whole of AFrom to ATo's end; ATo's position stays.
void AppendAll(TqxMemoryStream& ATo, TqxMemoryStream& AFrom) {
  if (AFrom.Size() == 0) return;
  // The position marks how much of the queue has been sent, so it must survive the append. With
  // 100 bytes of which 40 are sent, adding 20 leaves position 40 and size 120: 80 still to send.
  const int64_t Position = ATo.Position();
  ATo.Seek(0, TqxSeekOrigin::soEnd);
  ATo.WriteBuffer(AFrom.Memory(), AFrom.Size());
  ATo.SetPosition(Position);
}

}  // namespace

TqxTlsNetworkStream::TqxTlsNetworkStream() : FTargetName(DateTimeText()) {}

TqxTlsNetworkStream::~TqxTlsNetworkStream() = default;

void TqxTlsNetworkStream::Assign(const TqxNetworkStream& APrevious) {
  TqxNetworkStream::Assign(APrevious);
  // The settings are copied only from another TLS stream. They are written straight to the fields,
  // so an engine that already exists here sees them at the next ApplySettings, not at once.
  const auto* Previous = dynamic_cast<const TqxTlsNetworkStream*>(&APrevious);
  if (!Previous) return;
  FTargetName = Previous->FTargetName;
  FCertificateFlags = Previous->FCertificateFlags;
  FCertChainFlags = Previous->FCertChainFlags;
  FCertChainRetrievalTimeout = Previous->FCertChainRetrievalTimeout;
  FTLSFlags = Previous->FTLSFlags;
  FUseSystemTLSFlags = Previous->FUseSystemTLSFlags;
  FSendRootCertificate = Previous->FSendRootCertificate;
  FUseStrongCryptoAlgorithms = Previous->FUseStrongCryptoAlgorithms;
  FRequireClientCertificate = Previous->FRequireClientCertificate;
  FSecurityPackage = Previous->FSecurityPackage;
}

// The lock covers reading the pointer, not its use. FSspi stays the owner, so the result is valid
// until FreeSspi or StartConversation replaces the engine.
TqxTlsSspi* TqxTlsNetworkStream::GetSspi() {
  std::lock_guard Guard(FSspiLock);
  return FSspi.get();
}

void TqxTlsNetworkStream::FreeSspi() {
  // Declared outside the locked block so that the engine is destroyed after FSspiLock has been
  // released.
  std::unique_ptr<TqxTlsSspi> Old;
  {
    std::lock_guard Guard(FSspiLock);
    Old = std::move(FSspi);
  }
  FVerified = false;
}

void TqxTlsNetworkStream::ApplySettings(TqxTlsSspi& AEngine) {
  AEngine.CertificateFlags = FCertificateFlags;
  AEngine.TLSFlags = FTLSFlags;
  AEngine.SecurityPackage = FSecurityPackage;
  AEngine.SendRootCertificate = FSendRootCertificate;
  AEngine.UseStrongCryptoAlgorithms = FUseStrongCryptoAlgorithms;
  AEngine.CertChainFlags = FCertChainFlags;
  AEngine.CertChainRetrievalTimeout = FCertChainRetrievalTimeout;
  AEngine.UseSystemTLSFlags = FUseSystemTLSFlags;
  AEngine.ContextCache = FContextCache;
  // The casts pick out what only one side has: a server engine gets the demand for a client
  // certificate, a client engine the name to check.
  if (auto* Server = dynamic_cast<TqxTlsServerSspi*>(&AEngine))
    Server->RequireClientCertificate = FRequireClientCertificate;
  if (auto* Client = dynamic_cast<TqxTlsClientSspi*>(&AEngine)) Client->TargetName = FTargetName;
}

// Under the lock, so that a concurrent FreeSspi cannot free the engine in
// between.
void TqxTlsNetworkStream::PassOnSettings() {
  std::lock_guard Guard(FSspiLock);
  if (FSspi) ApplySettings(*FSspi);
}

// Like the setters below, stores the value for later conversations and hands it to the current
// engine if there is one.
void TqxTlsNetworkStream::SetCertificateFlags(uint8_t AValue) {
  FCertificateFlags = AValue;
  PassOnSettings();
}

void TqxTlsNetworkStream::SetTargetName(std::string AValue) {
  FTargetName = std::move(AValue);
  PassOnSettings();
}

void TqxTlsNetworkStream::SetTLSFlags(TqxTlsFlags AValue) {
  FTLSFlags = AValue;
  PassOnSettings();
}

void TqxTlsNetworkStream::SetRequireClientCertificate(bool AValue) {
  FRequireClientCertificate = AValue;
  PassOnSettings();
}

void TqxTlsNetworkStream::SetSecurityPackage(std::string AValue) {
  FSecurityPackage = std::move(AValue);
  PassOnSettings();
}

void TqxTlsNetworkStream::SetUseStrongCryptoAlgorithms(bool AValue) {
  FUseStrongCryptoAlgorithms = AValue;
  PassOnSettings();
}

void TqxTlsNetworkStream::SetSendRootCertificate(bool AValue) {
  FSendRootCertificate = AValue;
  PassOnSettings();
}

void TqxTlsNetworkStream::SetCertChainFlags(uint8_t AValue) {
  FCertChainFlags = AValue;
  PassOnSettings();
}

void TqxTlsNetworkStream::SetCertChainRetrievalTimeout(int AValue) {
  FCertChainRetrievalTimeout = AValue;
  PassOnSettings();
}

void TqxTlsNetworkStream::SetUseSystemTLSFlags(bool AValue) {
  FUseSystemTLSFlags = AValue;
  PassOnSettings();
}


void TqxTlsNetworkStream::SetContextCache(std::shared_ptr<TqxTlsContextCache> AValue) {
  FContextCache = std::move(AValue);
  PassOnSettings();
}

// Zero means not read yet; StartConversation and HandshakeStep reset it so that the sizes are
// fetched anew. FState can be tsEstablished without a completed handshake, for instance after
// Close, and GetStreamSizes then raises; the result stays 0 and a later call tries again. A header
// of 5 and a trailer of 16 bytes give 21.
int TqxTlsNetworkStream::GetOverhead() {
  if (FOverhead == 0 && (FState == tsEstablished || FState == tsIncompleteRecord)) {
    try {
      if (TqxTlsSspi* Engine = GetSspi()) {
        const TqxStreamSizes& Sizes = Engine->GetStreamSizes();
        FOverhead = int(Sizes.cbHeader + Sizes.cbTrailer);
      }
    } catch (const EqxSSPIError&) {
    }
  }
  return FOverhead;
}

// Adds the framing of one record, so a base batch of 8192 plain bytes with an overhead of 21
// becomes 8213.
int TqxTlsNetworkStream::GetReadBatchSize() { return TqxNetworkStream::GetReadBatchSize() + GetOverhead(); }

int TqxTlsNetworkStream::GetWriteBatchSize() { return TqxNetworkStream::GetWriteBatchSize() + GetOverhead(); }

bool TqxTlsNetworkStream::IsLimitReached() {
  if (TqxNetworkStream::IsLimitReached()) return true;
  // The limit also applies to the raw bytes counted by UpdateProgress; a negative limit switches
  // this check off.
  const int64_t Limit = GetConnection().BytesToProceed();
  return Limit >= 0 && FRawBytesProceed >= Limit;
}

void TqxTlsNetworkStream::ResetProgress() {
  TqxNetworkStream::ResetProgress();
  FRawBytesProceed = 0;
}

// Counts raw bytes only and does not pass them to the base. Plain bytes are reported by the
// explicitly qualified base calls in Read and PayOwedPlain, so the two counts stay apart.
void TqxTlsNetworkStream::UpdateProgress(int64_t ACount) { FRawBytesProceed += ACount; }

template <class TEngine> void TqxTlsNetworkStream::StartConversation() {
  auto Engine = std::make_unique<TEngine>();
  // The settings go in before the engine is published in FSspi, so GetSspi never returns one that
  // lacks them.
  ApplySettings(*Engine);
  std::unique_ptr<TqxTlsSspi> Old;
  {
    std::lock_guard Guard(FSspiLock);
    Old = std::move(FSspi);
    FSspi = std::move(Engine);
  }
  FVerified = false;
  FReadyNotified = false;
  FReadFailed = false;
  FClosedInHandshake = false;
  FRawBuffer.Clear();
  FOverhead = 0;
  FState = tsWaitToken;
}

void TqxTlsNetworkStream::BeforeAccept() {
  StartConversation<TqxTlsServerSspi>();
  // The client speaks first, so the server side owes nothing and waits for bytes.
  FHandshakeOwed = false;
  SetNextAction(naRead);
}

void TqxTlsNetworkStream::BeforeConnect() {
  StartConversation<TqxTlsClientSspi>();
  // Makes the next Write run HandshakeStep with an empty FRawBuffer, which produces the client's
  // first token.
  FHandshakeOwed = true;
  SetNextAction(naWrite);
}

// Deliberately silent: a session is ready only after the handshake, and HandshakeStep then calls
// the base method itself.
void TqxTlsNetworkStream::NotifyReady() {}

bool TqxTlsNetworkStream::Read(TqxStream* ADestination) {
  const int64_t Start = ADestination ? ADestination->Position() : 0;
  // The plain bytes handed over are reported also when the step raises.
  struct TqxReport {
    TqxTlsNetworkStream& Stream;
    TqxStream* Destination;
    int64_t Start;
    ~TqxReport() {
      // Without a destination the plain text waits in FPlainBuffer and is counted by the Read that
      // hands it over.
      if (!Destination) return;
      try {
        const int64_t Added = Destination->Position() - Start;
        if (Added > 0) Stream.TqxNetworkStream::UpdateProgress(Added);
      } catch (...) {
      }
    }
  } Report{*this, ADestination, Start};

  ClearNextAction();
  try {
    ReadStep(ADestination);
  } catch (...) {
    // Keeps Close from recording a handshake that failed here as one that was merely closed.
    FReadFailed = true;
    throw;
  }
  return true;
}

void TqxTlsNetworkStream::ReadStep(TqxStream* ADestination) {
  // Plain text kept from a Read without a destination is delivered first, and the connection is
  // not read in that step, which preserves the order.
  if (FPlainBuffer.Size() > 0 && ADestination) {
    ADestination->WriteBuffer(FPlainBuffer.Memory(), FPlainBuffer.Size());
    FPlainBuffer.Clear();
  } else {
    TqxMemoryStream Raw;
    TqxNetworkStream::Read(&Raw);
    if (Raw.Size() > 0) ProcessIncoming(Raw, ADestination ? ADestination : &FPlainBuffer);
    // The peer went away in the middle of the handshake: a failure of the
    // handshake, not an orderly end of a session.
    const bool Handshaking = FState == tsWaitToken || FState == tsIncompleteToken || FState == tsTokenReady;
    if (NeedClose() && Handshaking && GetSspi() != nullptr) TqxSspi::RaiseSspiError(sspi::SEC_E_INCOMPLETE_MESSAGE);
  }
  SetHasReadData(FPlainBuffer.Size() > 0);
  // A renegotiation needs a Write, because that is where FHandshakeOwed is honoured. States such
  // as tsWaitToken (4) or tsIncompleteRecord (9) need more bytes, while tsEstablished (0) leaves
  // the next action as it was set.
  if (FState == tsRenegotiate)
    SetNextAction(naWrite);
  else if (FState > 1 && FState != tsClosed)
    SetNextAction(naRead);
}

void TqxTlsNetworkStream::ProcessIncoming(TqxMemoryStream& ARaw, TqxStream* ADestination) {
  // These states start FRawBuffer afresh, whereas the incomplete ones below append to it.
  // Handshake states end in HandshakeStep, the others in DecryptIncoming.
  if (FState == tsEstablished || FState == tsWaitToken) {
    FRawBuffer.Clear();
    AppendAll(FRawBuffer, ARaw);
    FRawBuffer.SetPosition(0);
    if (FState == tsWaitToken) {
      HandshakeStep(ADestination);
      return;
    }
  } else if (FState == tsIncompleteToken || FState == tsIncompleteRecord) {
    AppendAll(FRawBuffer, ARaw);
    if (FState == tsIncompleteToken) {
      HandshakeStep(ADestination);
      return;
    }
  }
  DecryptIncoming(ADestination);
}

void TqxTlsNetworkStream::DecryptIncoming(TqxStream* ADestination) {
  TqxTlsSspi* Engine = GetSspi();
  if (!Engine) TqxSspi::RaiseSspiError(sspi::SEC_E_INVALID_HANDLE);
  TqxStream& Destination = ADestination ? *ADestination : FPlainBuffer;
  try {
    // FRawBuffer is both source and remainder. The engine keeps a partial record itself, so the
    // buffer comes back empty.
    FState = Engine->Decrypt(FRawBuffer, Destination, FRawBuffer);
  } catch (...) {
    // The alert that tells the peer why.
    try {
      // A failure to send is swallowed so that the caller sees the decryption error.
      SendEngineOutput();
    } catch (...) {
    }
    throw;
  }
  if (FState == tsEstablished) {
    FRawBuffer.Clear();
  } else if (FState == tsRenegotiate) {
    FRawBuffer.Clear();
    FHandshakeOwed = true;
  } else if (FState == tsPartialDecrypt) {
    // The plain text is already delivered; only the partial record matters now, so the next read
    // continues as for tsIncompleteRecord.
    FState = tsIncompleteRecord;
  }
  // Records OpenSSL wrote while reading (alerts, the refusal of a
  // renegotiation) go out now, not with the next write.
  SendEngineOutput();
  if (FState == tsClosed) SetNeedClose(true);
}

void TqxTlsNetworkStream::SendEngineOutput() {
  TqxTlsSspi* Engine = GetSspi();
  if (!Engine || !Engine->HasOutput()) return;
  // New records go behind unsent ones, and the restored position lets sending resume where it
  // stopped.
  const int64_t Position = FEncryptedOutput.Position();
  FEncryptedOutput.Seek(0, TqxSeekOrigin::soEnd);
  Engine->TakeOutput(FEncryptedOutput);
  FEncryptedOutput.SetPosition(Position);
  if (!SendEncrypted()) SetNextAction(naWrite);
}

void TqxTlsNetworkStream::HandshakeStep(TqxStream* ADestination) {
  FOverhead = 0;
  TqxTlsSspi* Engine = GetSspi();
  if (!Engine) TqxSspi::RaiseSspiError(sspi::SEC_E_INVALID_HANDLE);
  TqxCertificateList Certificates(false);
  bool Completed = false;
  try {
    // The first attempt offers no certificate, so OnGetCertificate is asked only when the engine
    // needs one. The second attempt says that the list is final; if credentials are still missing,
    // the handshake fails.
    FState = Engine->Negotiate(FRawBuffer, Certificates, false);
    if (FState == tsNeedCredentials) {
      TqxCertificate* Own = nullptr;
      bool Handled = false;
      TqxCertificateList Extra(false);
      if (OnGetCertificate) OnGetCertificate(*this, Own, Handled, Extra);
      // This side's certificate goes first, whenever the handler added its
      // chain certificates.
      if (Own) Certificates.Add(Own);
      for (int I = 0; I < Extra.Count(); ++I) Certificates.Add(Extra.Items(I));
      FState = Engine->Negotiate(FRawBuffer, Certificates, true);
      if (FState == tsNeedCredentials)
        RaiseSocketError(TqxSspi::SspiErrorText(sspi::cNoLocalCertificate), sspi::cNoLocalCertificate);
    }
  } catch (...) {
    // RawBuffer may still hold the peer's bytes; the engine holds the alert
    // that tells the peer why.
    FRawBuffer.Clear();
    try {
      SendEngineOutput();
    } catch (...) {
    }
    throw;
  }
  if (FState == tsEstablished || FState == tsDataFollows) {
    // Raises for a refused peer, before the last flight is queued and before the ready
    // notification.
    VerifyPeer();
    Completed = true;
  }
  if (FState == tsTokenReady) {
    // FState must still be tsTokenReady here: SendPending takes FRawBuffer for a token only in
    // that state or tsCloseToken. Hence tsWaitToken is set afterwards.
    if (!SendPending(nullptr, 0)) SetNextAction(naWrite);
    FState = tsWaitToken;
  } else if (Completed) {
    const bool DataFollows = FState == tsDataFollows;
    // The handshake's last flight (TLS 1.2 server Finished, TLS 1.3 client
    // Finished), on either side. It is queued, not sent yet: what the
    // connection writes when it is told that the session is ready (the
    // greeting) joins it in one send. Sent apart, the small second segment
    // would wait for the peer's delayed acknowledgement of the first.
    AppendAll(FEncryptedOutput, FRawBuffer);
    FRawBuffer.Clear();
    FState = tsEstablished;
    if (DataFollows) {
      // FRawBuffer is already empty; the data that followed the handshake lies in the engine's own
      // input, and Decrypt fetches it from there.
      DecryptIncoming(ADestination);
      if (FState != tsIncompleteRecord && FState != tsClosed) FState = tsEstablished;
    }
  }
  if (FState != tsEstablished && FState != tsTokenReady && FState != tsIncompleteToken) FRawBuffer.Clear();
  // Once per conversation, also when the data that followed the handshake
  // ended in a partial record.
  if (Completed && !FReadyNotified) {
    FReadyNotified = true;
    TqxNetworkStream::NotifyReady();
  }
  // The queue is empty when a write made during the notification has already sent it.
  if (Completed && FEncryptedOutput.Size() > 0 && !SendEncrypted()) SetNextAction(naWrite);
}

void TqxTlsNetworkStream::VerifyPeer() {
  if (FVerified) return;
  TqxTlsSspi* Engine = GetSspi();
  if (!Engine) TqxSspi::RaiseSspiError(sspi::SEC_E_INVALID_HANDLE);
  // The engine's verdict is the starting value; OnVerifyPeer may overrule it, and without a
  // handler it stands.
  FVerified = Engine->PeerVerified;
  const int Status = Engine->Status;
  const std::string Text = Engine->StatusText();
  if (OnVerifyPeer) OnVerifyPeer(*this, Engine->Certificate.get(), FVerified, Status, Text);
  if (!FVerified) RaiseSocketError(Text, Status);
}

// Sends the queue and settles its plain bytes once the last encrypted byte is gone. If 100 plain
// bytes became 121 and only 50 leave, the result is false and FPendingPlainCount stays 100; after
// the other 71, the 100 move to FOwedPlainCount for PayOwedPlain.
bool TqxTlsNetworkStream::SendEncrypted() {
  if (FEncryptedOutput.Position() >= FEncryptedOutput.Size()) {
    FEncryptedOutput.Clear();
    FOwedPlainCount += FPendingPlainCount;
    FPendingPlainCount = 0;
    return true;
  }
  const bool Written = TqxNetworkStream::Write(&FEncryptedOutput);
  // The base write also ends early, with true, at a stop request.
  if (!Written || FEncryptedOutput.Position() < FEncryptedOutput.Size()) return false;
  FEncryptedOutput.Clear();
  FOwedPlainCount += FPendingPlainCount;
  FPendingPlainCount = 0;
  return true;
}

// Encrypts new bytes only while FPendingPlainCount is 0. The source's position moves only after
// sending, so encrypting again earlier would send the same bytes twice.
bool TqxTlsNetworkStream::SendPending(TqxStream* ASource, int64_t ACount) {
  if ((FState == tsTokenReady || FState == tsCloseToken) && FRawBuffer.Size() > 0) {
    // Behind whatever is still queued: records must leave in the order made.
    AppendAll(FEncryptedOutput, FRawBuffer);
    FRawBuffer.Clear();
  } else if (FPendingPlainCount == 0 && ASource && ACount > 0) {
    TqxTlsSspi* Engine = GetSspi();
    if (!Engine) TqxSspi::RaiseSspiError(sspi::SEC_E_INVALID_HANDLE);
    // Behind a token or alert still queued (they carry no plain bytes), so
    // that both leave in one send.
    Engine->Encrypt(*ASource, FEncryptedOutput, ACount);
    FPendingPlainCount = ACount;
  }
  return SendEncrypted();
}

void TqxTlsNetworkStream::PayOwedPlain(TqxStream& ASource) {
  if (FOwedPlainCount <= 0) return;
  // Bounded by what the source still holds: with 100 owed and 60 remaining it advances 60, and the
  // debt is cleared.
  const int64_t Count = std::min(FOwedPlainCount, ASource.Remaining());
  FOwedPlainCount = 0;
  if (Count <= 0) return;
  ASource.Seek(Count, TqxSeekOrigin::soCurrent);
  TqxNetworkStream::UpdateProgress(Count);
}

bool TqxTlsNetworkStream::Write(TqxStream* ASource) {
  ClearNextAction();
  if (FHandshakeOwed) {
    // Cleared before the step, so a step that raises is not repeated by the next Write.
    FHandshakeOwed = false;
    HandshakeStep(nullptr);
    if (FState != tsEstablished) SetNextAction(naRead);
    // Data offered before the handshake has completed is not dropped: the
    // encryption below refuses it instead.
    if (!ASource) return true;
  }
  if (!ASource) {
    // May finish a record that carries the bytes of the caller's source; the
    // next Write with that source advances past them (FOwedPlainCount).
    const bool Result = SendPending(nullptr, 0);
    if (!Result) SetNextAction(naWrite);
    return Result;
  }
  // Skips bytes whose record was finished by a Write without a source; otherwise they would be
  // encrypted again.
  PayOwedPlain(*ASource);
  bool Result = true;
  // Each round sends at most one base batch: with a batch of 8192, 20000 bytes go as 8192, 8192
  // and 3616. A partial send ends the loop with false.
  while (Result && ASource->Remaining() > 0) {
    if (FPendingPlainCount > 0)
      Result = SendEncrypted();  // finishes the earlier record first
    else
      Result = SendPending(ASource, std::min<int64_t>(ASource->Remaining(), TqxNetworkStream::GetBatchSize()));
    if (Result) PayOwedPlain(*ASource);
  }
  return Result;
}

void TqxTlsNetworkStream::Close(bool ANotifyPeer) {
  const bool Handshaking = FState == tsWaitToken || FState == tsIncompleteToken || FState == tsTokenReady;
  // Must be decided before FState is overwritten below. It marks a conversation dropped in
  // mid-handshake without an earlier read error or ready notification.
  if (!ANotifyPeer && Handshaking && !FReadyNotified && !FReadFailed && GetSspi() != nullptr)
    FClosedInHandshake = true;
  ClearNextAction();
  // The value that remains when there is no engine or Shutdown raises, so no closing message is
  // sent then.
  FState = tsEstablished;
  FRawBuffer.Clear();
  if (TqxTlsSspi* Engine = GetSspi()) {
    try {
      FState = Engine->Shutdown(FRawBuffer);
    } catch (const EqxSSPIError&) {
    }
  }
  if (ANotifyPeer && FState == tsCloseToken) {
    try {
      // SendPending queues the closing message behind records still unsent. A socket error is
      // ignored, since the connection is ending anyway.
      if (!SendPending(nullptr, 0)) SetNextAction(naWrite);
    } catch (const EqxSocketError&) {
    }
  }
  FHandshakeOwed = false;
  FState = tsEstablished;
}

}  // namespace qx
