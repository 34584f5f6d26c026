#include "server/qxServerGuard.h"

#include <chrono>
#include <thread>

#include "common/qxTickCount.h"

namespace qx {

TqxServerGuard::TqxServerGuard() : FRandom(std::random_device{}()) {}

// Servers that refer to this guard drop the reference here.
TqxServerGuard::~TqxServerGuard() { NotifyFree(); }

// The open connections are not records: they are still open.
void TqxServerGuard::Reset() {
  std::lock_guard Guard(FLock);
  FConnections.Clear();
  FUsers.Clear();
}

TqxGuardConnectionLimit TqxServerGuard::ConnectionLimit() const {
  std::lock_guard Guard(FLock);
  return FConnectionLimit;
}

void TqxServerGuard::SetConnectionLimit(const TqxGuardConnectionLimit& AValue) {
  std::lock_guard Guard(FLock);
  FConnectionLimit = AValue;
}

TqxGuardLoginDelay TqxServerGuard::LoginDelay() const {
  std::lock_guard Guard(FLock);
  return FLoginDelay;
}

void TqxServerGuard::SetLoginDelay(const TqxGuardLoginDelay& AValue) {
  std::lock_guard Guard(FLock);
  FLoginDelay = AValue;
}

TqxStringList TqxServerGuard::WhiteIPList() const {
  std::lock_guard Guard(FLock);
  return FWhiteIPList;
}

void TqxServerGuard::SetWhiteIPList(const TqxStringList& AValue) {
  std::lock_guard Guard(FLock);
  FWhiteIPList = AValue;
}

TqxStringList TqxServerGuard::BlackIPList() const {
  std::lock_guard Guard(FLock);
  return FBlackIPList;
}

void TqxServerGuard::SetBlackIPList(const TqxStringList& AValue) {
  std::lock_guard Guard(FLock);
  FBlackIPList = AValue;
}

TqxStringList TqxServerGuard::LockedUsers() const {
  std::lock_guard Guard(FLock);
  return FLockedUsers;
}

void TqxServerGuard::SetLockedUsers(const TqxStringList& AValue) {
  std::lock_guard Guard(FLock);
  FLockedUsers = AValue;
}

bool TqxServerGuard::AllowWhiteListOnly() const {
  std::lock_guard Guard(FLock);
  return FAllowWhiteListOnly;
}

void TqxServerGuard::SetAllowWhiteListOnly(bool AValue) {
  std::lock_guard Guard(FLock);
  FAllowWhiteListOnly = AValue;
}

int TqxServerGuard::MaxUserRecords() const {
  std::lock_guard Guard(FLock);
  return FMaxUserRecords;
}

void TqxServerGuard::SetMaxUserRecords(int AValue) {
  if (AValue < 1) return;
  std::lock_guard Guard(FLock);
  FMaxUserRecords = AValue;
}

int TqxServerGuard::UserRecordLifetime() const {
  std::lock_guard Guard(FLock);
  return FUserRecordLifetime;
}

void TqxServerGuard::SetUserRecordLifetime(int AValue) {
  if (AValue < 1) return;
  std::lock_guard Guard(FLock);
  FUserRecordLifetime = AValue;
}

int TqxServerGuard::OpenConnectionCount(const std::string& AIP) const {
  std::lock_guard Guard(FLock);
  const auto Found = FOpen.find(AIP);
  return Found == FOpen.end() ? 0 : Found->second;
}

void TqxServerGuard::ConnectionClosed(const std::string& AIP) {
  std::lock_guard Guard(FLock);
  const auto Found = FOpen.find(AIP);
  if (Found == FOpen.end()) return;
  if (--Found->second <= 0) FOpen.erase(Found);
}

int TqxServerGuard::ConnectionRecordCount() const {
  std::lock_guard Guard(FLock);
  return FConnections.Count();
}

int TqxServerGuard::UserRecordCount() const {
  std::lock_guard Guard(FLock);
  return FUsers.Count();
}

void TqxServerGuard::DoCanConnect(const std::string& AIP, int APort, uint32_t ATime, bool& Allowed, bool& Handled) {
  if (OnCanConnect) OnCanConnect(*this, AIP, APort, ATime, Allowed, Handled);
}

void TqxServerGuard::DoAllowConnection(const std::string& AIP, int APort, uint32_t ATime) {
  if (OnAllowConnection) OnAllowConnection(*this, AIP, APort, ATime);
}

void TqxServerGuard::DoBlockConnection(const std::string& AIP, int APort, uint32_t ATime) {
  if (OnBlockConnection) OnBlockConnection(*this, AIP, APort, ATime);
}

void TqxServerGuard::DoAddConnection(const std::string& AIP, int APort, uint32_t ATime) {
  if (OnAddConnection) OnAddConnection(*this, AIP, APort, ATime);
}

void TqxServerGuard::DoRemoveConnection(const std::string& AIP, int APort, uint32_t ATime) {
  if (OnRemoveConnection) OnRemoveConnection(*this, AIP, APort, ATime);
}

void TqxServerGuard::DoCanLogin(const std::string& AUserName, const std::string& AIP, int APort, uint32_t ATime,
                                bool& Allowed, bool& Handled) {
  if (OnCanLogin) OnCanLogin(*this, AUserName, AIP, APort, ATime, Allowed, Handled);
}

void TqxServerGuard::DoLockUser(const std::string& AUserName, const std::string& AIP, int APort, uint32_t ATime) {
  if (OnLockUser) OnLockUser(*this, AUserName, AIP, APort, ATime);
}

void TqxServerGuard::DoAddUser(const std::string& AUserName, const std::string& AIP, int APort, uint32_t ATime) {
  if (OnAddUser) OnAddUser(*this, AUserName, AIP, APort, ATime);
}

void TqxServerGuard::DoRemoveUser(const std::string& AUserName, const std::string& AIP, int APort, uint32_t ATime) {
  if (OnRemoveUser) OnRemoveUser(*this, AUserName, AIP, APort, ATime);
}

void TqxServerGuard::DoGetDelay(TqxGuardUserInfo& AUser, int& ADelay, bool& Handled) {
  if (OnGetDelay) OnGetDelay(*this, AUser, ADelay, Handled);
}

uint32_t TqxServerGuard::CurrentTickCount() { return GetTickCount(); }

void TqxServerGuard::Sleep(int AMilliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(AMilliseconds));
}

}  // namespace qx
