#pragma once

#include <string>

#include "net/qxSyncConnection.h"

namespace qx {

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

}  // namespace qx
