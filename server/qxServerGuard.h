#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/qxComponent.h"

namespace qx {

// Decides whether a peer may connect to a server. Servers refer to a guard
// without owning it; a guard tells every server that registered with it when
// it is destroyed, so that they drop the reference. The host keeps the guard
// alive while a running server uses it.
class TqxServerGuard : public TqxComponent {
public:
  using TqxFreeNotification = std::function<void(TqxServerGuard& Sender)>;

  TqxServerGuard() = default;
  TqxServerGuard(const TqxServerGuard&) = delete;
  TqxServerGuard& operator=(const TqxServerGuard&) = delete;

  ~TqxServerGuard() override {
    std::vector<std::pair<const void*, TqxFreeNotification>> Pending;
    {
      std::lock_guard Guard(FNotifyLock);
      Pending.swap(FFreeNotifications);
    }
    for (auto& Entry : Pending) Entry.second(*this);
  }

  // Called on the server's network thread for every new connection, with the
  // peer's IP text and the server's own port. Any thread; overrides must be
  // thread-safe.
  virtual bool CanConnect(const std::string& AIP, int APort) {
    (void)AIP;
    (void)APort;
    return true;
  }

  // Called on a pool worker after every authentication decision: ASuccess
  // is the decision so far, the result whether the login may succeed. May
  // sleep on the calling thread after a failed attempt. Any thread.
  virtual bool CanLogin(const std::string& AUserName, bool ASuccess, const std::string& AIP, int APort) {
    (void)AUserName;
    (void)AIP;
    (void)APort;
    return ASuccess;
  }

  // AKey identifies the listener for RemoveFreeNotification; ANotify runs on
  // the thread that destroys the guard. Any thread.
  void AddFreeNotification(const void* AKey, TqxFreeNotification ANotify) {
    std::lock_guard Guard(FNotifyLock);
    FFreeNotifications.emplace_back(AKey, std::move(ANotify));
  }
  void RemoveFreeNotification(const void* AKey) {
    std::lock_guard Guard(FNotifyLock);
    std::erase_if(FFreeNotifications, [AKey](const auto& Entry) { return Entry.first == AKey; });
  }

private:
  std::mutex FNotifyLock;
  std::vector<std::pair<const void*, TqxFreeNotification>> FFreeNotifications;  // guarded by FNotifyLock
};

}  // namespace qx
