#pragma once

#include <atomic>
#include <cstdint>

namespace qx {

// What a server has done, as one snapshot (TqxTcpServer::Counters). The
// totals count from the server's creation across Start and Stop; the current
// values are back at 0 once it has stopped. Each value is read on its own, so
// a snapshot taken under load may pair values of slightly different moments.
struct TqxTcpServerCounters {
  int64_t CurrentConnections = 0;  // admitted and not yet closed
  int64_t TotalConnections = 0;    // admitted
  int64_t RefusedConnections = 0;  // accepted and closed at once: the guard or MaxConnections
  int64_t QueuedWorkItems = 0;     // this server's work items waiting for a worker
  int64_t BusyWorkers = 0;         // workers running one of this server's work items
  int64_t BytesIn = 0;             // protocol bytes read (TLS: after decryption)
  int64_t BytesOut = 0;            // protocol bytes the connections' streams took (TLS: before encryption)
};

// The live values behind the snapshot. Relaxed atomics, so that a worker
// pays one uncontended add per event. Shared with the connections and the
// work items, which may outlive the server's network thread. Any thread.
class TqxTcpServerCounterSet {
public:
  static void Add(std::atomic<int64_t>& ACounter, int64_t AValue = 1) noexcept {
    ACounter.fetch_add(AValue, std::memory_order_relaxed);
  }

  TqxTcpServerCounters Snapshot() const noexcept {
    TqxTcpServerCounters Result;
    Result.CurrentConnections = CurrentConnections.load(std::memory_order_relaxed);
    Result.TotalConnections = TotalConnections.load(std::memory_order_relaxed);
    Result.RefusedConnections = RefusedConnections.load(std::memory_order_relaxed);
    Result.QueuedWorkItems = QueuedWorkItems.load(std::memory_order_relaxed);
    Result.BusyWorkers = BusyWorkers.load(std::memory_order_relaxed);
    Result.BytesIn = BytesIn.load(std::memory_order_relaxed);
    Result.BytesOut = BytesOut.load(std::memory_order_relaxed);
    return Result;
  }

  std::atomic<int64_t> CurrentConnections{0};
  std::atomic<int64_t> TotalConnections{0};
  std::atomic<int64_t> RefusedConnections{0};
  std::atomic<int64_t> QueuedWorkItems{0};
  std::atomic<int64_t> BusyWorkers{0};
  std::atomic<int64_t> BytesIn{0};
  std::atomic<int64_t> BytesOut{0};
};

}  // namespace qx
