#include "server/qxServerGuard.h"

#include <algorithm>
#include <climits>

namespace qx {

namespace {

// An address is on a list by itself or by its group "a.b.c.*"; an address
// without a "." has no group.
bool OnList(const TqxStringList& AList, const std::string& AIP) {
  if (AList.IndexOf(AIP) >= 0) return true;
  const size_t Dot = AIP.rfind('.');
  return Dot != std::string::npos && AList.IndexOf(AIP.substr(0, Dot) + ".*") >= 0;
}

}  // namespace

bool TqxServerGuard::IsBlackListed(const std::string& AIP, int APort, uint32_t ATime) {
  if (!OnList(FBlackIPList, AIP)) return false;
  DoBlockConnection(AIP, APort, ATime);
  return true;
}

bool TqxServerGuard::IsWhiteListed(const std::string& AIP, int APort, uint32_t ATime) {
  if (!OnList(FWhiteIPList, AIP)) return false;
  DoAllowConnection(AIP, APort, ATime);
  return true;
}

bool TqxServerGuard::Admit(const std::string& AIP) {
  ++FOpen[AIP];
  return true;
}

bool TqxServerGuard::CanConnect(const std::string& AIP, int APort) {
  // Not counted as open either: ConnectionClosed ignores what it never saw.
  if (!EnableConnectCheck()) return true;
  std::lock_guard Guard(FLock);
  const uint32_t Now = CurrentTickCount();

  bool Allowed = false;
  bool Handled = false;
  DoCanConnect(AIP, APort, Now, Allowed, Handled);
  if (Handled) return Allowed && Admit(AIP);

  if (AIP.empty()) {
    DoBlockConnection(AIP, APort, Now);
    return false;
  }
  if (IsBlackListed(AIP, APort, Now)) return false;
  if (IsWhiteListed(AIP, APort, Now)) return Admit(AIP);
  if (FAllowWhiteListOnly) return false;

  // Expiry happens only here, so a record lives at most one Period past the
  // last check of any address.
  TqxGuardConnectionInfo* Record = nullptr;
  for (int I = FConnections.Count() - 1; I >= 0; --I) {
    TqxGuardConnectionInfo& Item = FConnections.Items(I);
    // Unsigned difference: the tick count wraps.
    if (int64_t(uint32_t(Now - Item.Time())) >= FConnectionLimit.Period()) {
      const std::string IP = Item.IP();
      const int Port = Item.Port();
      FConnections.Delete(I);
      DoRemoveConnection(IP, Port, Now);
    } else if (Item.IP() == AIP) {
      Record = &Item;
    }
  }
  if (!Record) {
    auto Item = std::make_unique<TqxGuardConnectionInfo>();
    Item->SetIP(AIP);
    Item->SetPort(APort);
    Item->SetTime(Now);
    Record = &FConnections.Add(std::move(Item));
    DoAddConnection(AIP, APort, Now);
  }

  // Refused attempts count too; a long Period must not overflow the count.
  if (Record->Count() < INT_MAX) Record->SetCount(Record->Count() + 1);
  const auto Open = FOpen.find(AIP);
  const bool TooManyOpen =
      FConnectionLimit.MaxOpen() > 0 && Open != FOpen.end() && Open->second >= FConnectionLimit.MaxOpen();
  if (Record->Count() <= FConnectionLimit.Max() && !TooManyOpen) {
    DoAllowConnection(AIP, APort, Now);
    return Admit(AIP);
  }
  DoBlockConnection(AIP, APort, Now);
  return false;
}

bool TqxServerGuard::CanLogin(const std::string& AUserName, bool ASuccess, const std::string& AIP, int APort) {
  int Delay = 0;
  const bool Allowed = CanLogin(AUserName, ASuccess, AIP, APort, Delay);
  // Outside the lock: one peer's wait must not hold up every other check.
  if (Delay > 0) Sleep(Delay);
  return Allowed;
}

bool TqxServerGuard::CanLogin(const std::string& AUserName, bool ASuccess, const std::string& AIP, int APort,
                              int& ADelay) {
  ADelay = 0;
  if (!EnableLoginCheck()) return ASuccess;
  const uint32_t Now = CurrentTickCount();
  const uint32_t Time = Now % 65536;
  std::lock_guard Guard(FLock);
  bool Allowed = false;
  bool Handled = false;
  DoCanLogin(AUserName, AIP, APort, Time, Allowed, Handled);
  if (Handled) return Allowed;

  if (IsBlackListed(AIP, APort, Time)) return false;
  if (FLockedUsers.IndexOf(AUserName) >= 0) {
    DoLockUser(AUserName, AIP, APort, Time);
    return false;
  }

  TqxGuardUserInfo* Record = nullptr;
  for (int I = FUsers.Count() - 1; I >= 0; --I) {
    TqxGuardUserInfo& Item = FUsers.Items(I);
    // Unsigned difference: the tick count wraps.
    const bool Expired = int64_t(uint32_t(Now - Item.LastFailure())) >= FUserRecordLifetime;
    const bool Match = Item.UserName() == AUserName && Item.IP() == AIP;
    if (Expired || (Match && ASuccess)) {
      const std::string UserName = Item.UserName();
      const std::string IP = Item.IP();
      const int Port = Item.Port();
      FUsers.Delete(I);
      DoRemoveUser(UserName, IP, Port, Time);
    } else if (Match) {
      Record = &Item;
    }
  }
  if (ASuccess) return true;

  if (!Record) Record = &AddUserRecord(AUserName, AIP, APort, Time);
  if (Record->Count() < INT_MAX) Record->SetCount(Record->Count() + 1);
  Record->SetLastFailure(Now);
  ADelay = ComputeDelay(*Record);
  return false;
}

TqxGuardUserInfo& TqxServerGuard::AddUserRecord(const std::string& AUserName, const std::string& AIP, int APort,
                                                uint32_t ATime) {
  while (FUsers.Count() > 0 && FUsers.Count() >= FMaxUserRecords) {
    const TqxGuardUserInfo& Oldest = FUsers.Items(0);
    const std::string UserName = Oldest.UserName();
    const std::string IP = Oldest.IP();
    const int Port = Oldest.Port();
    FUsers.Delete(0);
    DoRemoveUser(UserName, IP, Port, ATime);
  }
  auto Item = std::make_unique<TqxGuardUserInfo>();
  Item->SetUserName(AUserName);
  Item->SetIP(AIP);
  Item->SetPort(APort);
  Item->SetTime(ATime);
  TqxGuardUserInfo& Record = FUsers.Add(std::move(Item));
  DoAddUser(AUserName, AIP, APort, ATime);
  return Record;
}

int TqxServerGuard::ComputeDelay(TqxGuardUserInfo& AUser) {
  int Delay = 0;
  bool Handled = false;
  DoGetDelay(AUser, Delay, Handled);
  int64_t Value = Delay;
  if (!Handled) {
    Value = 0;
    if (FLoginDelay.IsRandom() && FLoginDelay.Min() < FLoginDelay.Max())
      Value = std::uniform_int_distribution<int>(FLoginDelay.Min(), FLoginDelay.Max() - 1)(FRandom);
    if (FLoginDelay.IsIncremental() && AUser.Count() > FLoginDelay.FreeFailures())
      Value += int64_t(AUser.LastDelay()) + FLoginDelay.Increment();
  }
  // The wait grows with every failure; it stops at the ceiling, so that a
  // guesser is slowed but a client that keeps its connection is not held
  // off for ever.
  Delay = int(std::clamp<int64_t>(Value, 0, std::max(FLoginDelay.Ceiling(), 0)));
  AUser.SetLastDelay(Delay);
  return Delay;
}

}  // namespace qx
