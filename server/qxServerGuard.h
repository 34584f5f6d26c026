#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/qxComponent.h"
#include "common/qxStringList.h"

namespace qx {

class TqxServerGuard;

// At most Max connections per address within a window of Period ms that
// starts at the address's first connection, and, when MaxOpen is above 0,
// at most MaxOpen connections of one address open at the same time.
class TqxGuardConnectionLimit {
public:
  int Max() const noexcept { return FMax; }
  void SetMax(int AValue) noexcept { FMax = AValue; }
  int Period() const noexcept { return FPeriod; }
  void SetPeriod(int AValue) noexcept { FPeriod = AValue; }
  int MaxOpen() const noexcept { return FMaxOpen; }
  void SetMaxOpen(int AValue) noexcept { FMaxOpen = AValue; }

  bool operator==(const TqxGuardConnectionLimit&) const = default;

private:
  int FMax = 6;
  int FPeriod = 60000;
  int FMaxOpen = 0;
};

// The wait after a failed login, in ms: a random part from Min to Max - 1
// (when IsRandom and Min < Max) plus, when IsIncremental, the previous wait
// of the same user and address plus Increment. The first FreeFailures
// failures of a user from an address wait the random part only (a typo
// costs little); the increments start with the next. No wait is longer
// than Ceiling, whatever computed it (0 or less: no wait at all).
class TqxGuardLoginDelay {
public:
  int Min() const noexcept { return FMin; }
  void SetMin(int AValue) noexcept { FMin = AValue; }
  int Max() const noexcept { return FMax; }
  void SetMax(int AValue) noexcept { FMax = AValue; }
  int Increment() const noexcept { return FIncrement; }
  void SetIncrement(int AValue) noexcept { FIncrement = AValue; }
  bool IsIncremental() const noexcept { return FIsIncremental; }
  void SetIsIncremental(bool AValue) noexcept { FIsIncremental = AValue; }
  bool IsRandom() const noexcept { return FIsRandom; }
  void SetIsRandom(bool AValue) noexcept { FIsRandom = AValue; }
  int FreeFailures() const noexcept { return FFreeFailures; }
  void SetFreeFailures(int AValue) noexcept { FFreeFailures = AValue; }
  int Ceiling() const noexcept { return FCeiling; }
  void SetCeiling(int AValue) noexcept { FCeiling = AValue; }

  bool operator==(const TqxGuardLoginDelay&) const = default;

private:
  int FMin = 10;
  int FMax = 5000;
  int FIncrement = 1000;
  bool FIsIncremental = true;
  bool FIsRandom = true;
  int FFreeFailures = 0;
  int FCeiling = 15000;
};

// Connections counted for one address since Time, the tick count of the
// first of them.
class TqxGuardConnectionInfo {
public:
  virtual ~TqxGuardConnectionInfo() = default;

  const std::string& IP() const { return FIP; }
  void SetIP(std::string AValue) { FIP = std::move(AValue); }
  int Port() const noexcept { return FPort; }
  void SetPort(int AValue) noexcept { FPort = AValue; }
  uint32_t Time() const noexcept { return FTime; }
  void SetTime(uint32_t AValue) noexcept { FTime = AValue; }
  int Count() const noexcept { return FCount; }
  void SetCount(int AValue) noexcept { FCount = AValue; }

private:
  std::string FIP;
  int FPort = 0;
  uint32_t FTime = 0;
  int FCount = 0;
};

// Failed logins of one user name from one address. Time is the 16-bit time
// of the first failure, Count the failures so far (the latest included),
// LastFailure the full tick count of the latest, LastDelay the wait after it.
class TqxGuardUserInfo : public TqxGuardConnectionInfo {
public:
  const std::string& UserName() const { return FUserName; }
  void SetUserName(std::string AValue) { FUserName = std::move(AValue); }
  int LastDelay() const noexcept { return FLastDelay; }
  void SetLastDelay(int AValue) noexcept { FLastDelay = AValue; }
  uint32_t LastFailure() const noexcept { return FLastFailure; }
  void SetLastFailure(uint32_t AValue) noexcept { FLastFailure = AValue; }

private:
  std::string FUserName;
  int FLastDelay = 0;
  uint32_t FLastFailure = 0;
};

// Owns its records, oldest first. Items stay at their address until deleted.
template <class TItem> class TqxGuardInfoList {
public:
  int Count() const noexcept { return int(FItems.size()); }
  TItem& Items(int AIndex) const { return *FItems.at(size_t(AIndex)); }
  TItem& Add(std::unique_ptr<TItem> AItem) {
    FItems.push_back(std::move(AItem));
    return *FItems.back();
  }
  void Delete(int AIndex) { FItems.erase(FItems.begin() + AIndex); }
  void Clear() noexcept { FItems.clear(); }

private:
  std::vector<std::unique_ptr<TItem>> FItems;
};

using TqxGuardConnectionInfoList = TqxGuardInfoList<TqxGuardConnectionInfo>;
using TqxGuardUserInfoList = TqxGuardInfoList<TqxGuardUserInfo>;

// Decides whether a peer may connect to a server and whether a login may
// succeed: address black and white lists, a per-address connection rate,
// locked user names and a growing wait after failed logins. One guard may
// serve several servers; its records are kept per peer address.
//
// Servers refer to a guard without owning it; a guard tells every server
// that registered with it when it is destroyed, so that they drop the
// reference. The host keeps the guard alive while a running server uses it.
//
// Every member may be called from any thread. Event handlers run on the
// checking thread with the guard lock held: they may read and change the
// settings, but must not call CanConnect, CanLogin or Reset.
class TqxServerGuard : public TqxComponent {
public:
  // ATime: the tick count of the check; the login check's events carry it
  // modulo 65536.
  using TqxGuardCanConnectEvent = std::function<void(TqxServerGuard& Sender, const std::string& AIP, int APort,
                                                     uint32_t ATime, bool& Allowed, bool& Handled)>;
  using TqxGuardConnectionEvent =
      std::function<void(TqxServerGuard& Sender, const std::string& AIP, int APort, uint32_t ATime)>;
  using TqxGuardCanLoginEvent =
      std::function<void(TqxServerGuard& Sender, const std::string& AUserName, const std::string& AIP, int APort,
                         uint32_t ATime, bool& Allowed, bool& Handled)>;
  using TqxGuardUserEvent = std::function<void(TqxServerGuard& Sender, const std::string& AUserName,
                                               const std::string& AIP, int APort, uint32_t ATime)>;
  using TqxGuardGetDelayEvent =
      std::function<void(TqxServerGuard& Sender, TqxGuardUserInfo& AUser, int& ADelay, bool& Handled)>;

  static constexpr int cDefaultMaxUserRecords = 5000;
  static constexpr int cDefaultUserRecordLifetime = 3600000;

  TqxServerGuard();
  TqxServerGuard(const TqxServerGuard&) = delete;
  TqxServerGuard& operator=(const TqxServerGuard&) = delete;
  ~TqxServerGuard() override;

  // Called on the server's network thread for every new connection, with the
  // peer's IP text and the server's own port. A connection it allows while
  // the check is enabled counts as open for its address until
  // ConnectionClosed.
  virtual bool CanConnect(const std::string& AIP, int APort);
  // A connection CanConnect allowed has closed. Any thread; an address
  // with no open connection is ignored.
  virtual void ConnectionClosed(const std::string& AIP);

  // Called after every authentication decision: ASuccess is the decision
  // so far, the result whether the login may succeed. After a refused
  // attempt ADelay is the wait computed for this user and address, which
  // the caller puts before its answer without holding a thread for it (a
  // server schedules the answer); 0 otherwise. Nothing here sleeps.
  virtual bool CanLogin(const std::string& AUserName, bool ASuccess, const std::string& AIP, int APort,
                        int& ADelay);
  // The same for a caller that has no timer: after a refused attempt it
  // sleeps on the calling thread, with the guard lock released, for the
  // wait (at most LoginDelay's Ceiling).
  virtual bool CanLogin(const std::string& AUserName, bool ASuccess, const std::string& AIP, int APort);

  // Forgets every connection and user record, without events.
  virtual void Reset();

  // The setters copy the value into the guard.
  TqxGuardConnectionLimit ConnectionLimit() const;
  void SetConnectionLimit(const TqxGuardConnectionLimit& AValue);
  TqxGuardLoginDelay LoginDelay() const;
  void SetLoginDelay(const TqxGuardLoginDelay& AValue);
  // Entries are whole addresses or "a.b.c.*", compared ignoring ASCII case.
  TqxStringList WhiteIPList() const;
  void SetWhiteIPList(const TqxStringList& AValue);
  TqxStringList BlackIPList() const;
  void SetBlackIPList(const TqxStringList& AValue);
  TqxStringList LockedUsers() const;
  void SetLockedUsers(const TqxStringList& AValue);
  bool AllowWhiteListOnly() const;
  void SetAllowWhiteListOnly(bool AValue);
  bool EnableConnectCheck() const noexcept { return FEnableConnectCheck.load(); }
  void SetEnableConnectCheck(bool AValue) noexcept { FEnableConnectCheck.store(AValue); }
  bool EnableLoginCheck() const noexcept { return FEnableLoginCheck.load(); }
  void SetEnableLoginCheck(bool AValue) noexcept { FEnableLoginCheck.store(AValue); }
  // The most user records kept: a failed login that needs a new one drops
  // the oldest first, so invented user names cannot grow memory without
  // bound. Values below 1 are ignored; a lower value takes effect at the
  // next record made.
  int MaxUserRecords() const;
  void SetMaxUserRecords(int AValue);

  // A user record whose latest failure is this many ms old is dropped at
  // the next login check, so that addresses and names tried once do not
  // stay for ever. Values below 1 are ignored.
  int UserRecordLifetime() const;
  void SetUserRecordLifetime(int AValue);

  int ConnectionRecordCount() const;
  int UserRecordCount() const;
  // Connections of AIP that CanConnect allowed and that have not closed.
  int OpenConnectionCount(const std::string& AIP) const;

  TqxGuardCanConnectEvent OnCanConnect;          // Allowed and Handled preset to false
  TqxGuardConnectionEvent OnAllowConnection;
  TqxGuardConnectionEvent OnBlockConnection;
  TqxGuardConnectionEvent OnAddConnection;
  TqxGuardConnectionEvent OnRemoveConnection;    // with the expired record's IP and Port
  TqxGuardCanLoginEvent OnCanLogin;              // Allowed and Handled preset to false
  TqxGuardUserEvent OnLockUser;
  TqxGuardUserEvent OnAddUser;
  TqxGuardUserEvent OnRemoveUser;                // with the removed record's fields (also when it expired)
  TqxGuardGetDelayEvent OnGetDelay;              // ADelay preset to 0, Handled to false

protected:
  virtual void DoCanConnect(const std::string& AIP, int APort, uint32_t ATime, bool& Allowed, bool& Handled);
  virtual void DoAllowConnection(const std::string& AIP, int APort, uint32_t ATime);
  virtual void DoBlockConnection(const std::string& AIP, int APort, uint32_t ATime);
  virtual void DoAddConnection(const std::string& AIP, int APort, uint32_t ATime);
  virtual void DoRemoveConnection(const std::string& AIP, int APort, uint32_t ATime);
  virtual void DoCanLogin(const std::string& AUserName, const std::string& AIP, int APort, uint32_t ATime,
                          bool& Allowed, bool& Handled);
  virtual void DoLockUser(const std::string& AUserName, const std::string& AIP, int APort, uint32_t ATime);
  virtual void DoAddUser(const std::string& AUserName, const std::string& AIP, int APort, uint32_t ATime);
  virtual void DoRemoveUser(const std::string& AUserName, const std::string& AIP, int APort, uint32_t ATime);
  virtual void DoGetDelay(TqxGuardUserInfo& AUser, int& ADelay, bool& Handled);

  // The wait after a failed login of AUser, stored as its LastDelay. Under
  // the guard lock.
  virtual int ComputeDelay(TqxGuardUserInfo& AUser);

  // The 32-bit millisecond clock: GetTickCount.
  virtual uint32_t CurrentTickCount();
  // Waits on the calling thread; never under the guard lock.
  virtual void Sleep(int AMilliseconds);

private:
  bool IsBlackListed(const std::string& AIP, int APort, uint32_t ATime);
  bool IsWhiteListed(const std::string& AIP, int APort, uint32_t ATime);
  TqxGuardUserInfo& AddUserRecord(const std::string& AUserName, const std::string& AIP, int APort,
                                  uint32_t ATime);
  // Counts AIP's connection as open and allows it.
  bool Admit(const std::string& AIP);

  // The guard lock. Re-entrant so that handlers, which run under it, may
  // read and change the settings.
  mutable std::recursive_mutex FLock;
  TqxGuardConnectionLimit FConnectionLimit;     // guarded by FLock
  TqxGuardLoginDelay FLoginDelay;               // guarded by FLock
  TqxStringList FWhiteIPList;                   // guarded by FLock
  TqxStringList FBlackIPList;                   // guarded by FLock
  TqxStringList FLockedUsers;                   // guarded by FLock
  bool FAllowWhiteListOnly = false;             // guarded by FLock
  int FMaxUserRecords = cDefaultMaxUserRecords; // guarded by FLock
  int FUserRecordLifetime = cDefaultUserRecordLifetime;  // guarded by FLock
  std::unordered_map<std::string, int> FOpen;   // open connections by address; guarded by FLock
  TqxGuardConnectionInfoList FConnections;      // guarded by FLock
  TqxGuardUserInfoList FUsers;                  // guarded by FLock
  std::mt19937 FRandom;                         // guarded by FLock
  // Read before the lock is taken: a disabled check costs nothing.
  std::atomic<bool> FEnableConnectCheck{true};
  std::atomic<bool> FEnableLoginCheck{true};
};

}  // namespace qx
