#include <sys/socket.h>

#include <cerrno>

#include "common/qxTextUtils.h"
#include "common/qxTickCount.h"
#include "net/qxUdpConnection.h"

namespace qx {

void TqxUdpConnection::Open(const std::string& AHost, int APort) {
  auto Address = TqxIPAddress::CreateFromHost(AHost);
  CreateSocket(Address->Family(), SOCK_DGRAM, IPPROTO_UDP);
  TqxNetworkStream& Stream = GetNetworkStream();
  const std::string Binding = Trim(LocalBinding());
  if (!Binding.empty()) Stream.Bind(*TqxIPAddress::CreateBinding(Binding, Address->Family()), 0);
  Address->SetPort(APort);
  Stream.SetPeer(*Address);
  FPeerAddress = std::move(Address);
  SelectEvents(FD_READ | FD_WRITE);
  SetActive(true);
  Stream.NotifyReady();
}

bool TqxUdpConnection::ReadData(TqxStream* ADestination) {
  if (!Active()) RaiseSocketError(ENOTSOCK);
  TqxNetworkStream& Stream = GetNetworkStream();
  FStartTick = GetTickCount();
  auto Sender = TqxIPAddress::CreateForFamily(Socket().Family());
  int SenderPort = 0;
  for (;;) {
    if (Stream.ReadFrom(ADestination, *Sender, SenderPort)) return true;
    TqxNetworkEvents Events;
    if (WaitForNetworkEvent(FD_READ, TimeOut(), Events) && Events.Has(FD_READ) && Events.ReadError != 0)
      RaiseSocketError(Events.ReadError);
    if (Stream.IsStopRequested()) return false;
  }
}

bool TqxUdpConnection::WriteData(TqxStream* ASource) {
  if (!Active() || !FPeerAddress) RaiseSocketError(ENOTSOCK);
  TqxNetworkStream& Stream = GetNetworkStream();
  FStartTick = GetTickCount();
  for (;;) {
    if (Stream.WriteTo(ASource, *FPeerAddress, FPeerAddress->Port())) return true;
    TqxNetworkEvents Events;
    if (WaitForNetworkEvent(FD_WRITE, TimeOut(), Events) && Events.Has(FD_WRITE) && Events.WriteError != 0)
      RaiseSocketError(Events.WriteError);
    if (Stream.IsStopRequested()) return false;
  }
}

}  // namespace qx
