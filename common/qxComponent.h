#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace qx {

// Base of the configurable components (servers, stores, encoders): the
// sender that every event hands to its handler as the first argument.
//
// Components that refer to one another without owning it (a store attached
// to a server) register for the other's free notice, so that the reference
// is dropped before the other is gone.
class TqxComponent {
public:
  using TqxFreeNotification = std::function<void(TqxComponent& Sender)>;

  TqxComponent() = default;
  // Listeners belong to the object they registered with: a copy starts
  // without any, and an assignment keeps the target's own.
  TqxComponent(const TqxComponent&) {}
  TqxComponent& operator=(const TqxComponent&) { return *this; }
  virtual ~TqxComponent() = default;

  // AKey identifies the listener for RemoveFreeNotification; ANotify runs on
  // the thread that destroys this component. Any thread.
  void AddFreeNotification(const void* AKey, TqxFreeNotification ANotify) {
    std::lock_guard Guard(FFreeLock);
    FFreeNotifications.emplace_back(AKey, std::move(ANotify));
  }
  void RemoveFreeNotification(const void* AKey) {
    std::lock_guard Guard(FFreeLock);
    std::erase_if(FFreeNotifications, [AKey](const auto& Entry) { return Entry.first == AKey; });
  }

protected:
  // Tells every listener, once, that this component is going away. A
  // component that others listen to calls it first thing in its destructor,
  // while its members still exist; listeners may remove themselves from it.
  void NotifyFree() noexcept {
    std::vector<std::pair<const void*, TqxFreeNotification>> Pending;
    {
      std::lock_guard Guard(FFreeLock);
      Pending.swap(FFreeNotifications);
    }
    for (auto& Entry : Pending) {
      try {
        Entry.second(*this);
      } catch (...) {
      }
    }
  }

private:
  std::mutex FFreeLock;
  std::vector<std::pair<const void*, TqxFreeNotification>> FFreeNotifications;  // guarded by FFreeLock
};

// Progress of one operation: bytes done so far out of the total.
using TqxProgressEvent =
    std::function<void(TqxComponent* Sender, int64_t ABytesProceed, int64_t ATotalBytes)>;

}  // namespace qx
