#pragma once

#include <memory>
#include <string>

#include "net/qxIpAddress.h"
#include "net/qxSyncConnection.h"

namespace qx {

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
