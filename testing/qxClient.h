#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qx::test {

// A blocking loopback client whose every wait is bounded by cPatience.
class TClient {
public:
  // AReceiveBuffer above 0 sets a small socket receive buffer (a slow reader).
  explicit TClient(int APort, int AReceiveBuffer = 0);
  ~TClient();
  TClient(const TClient&) = delete;
  TClient& operator=(const TClient&) = delete;

  bool Connected() const { return FConnected; }
  // For a test that polls the client together with other descriptors.
  int Fd() const { return FFd; }

  void Send(std::string_view AData);
  // Up to ACount bytes, fewer only at the end of the stream or after cPatience.
  std::string Receive(size_t ACount, size_t AChunk = 65536);
  // What one receive brings (up to AMax bytes); empty at the end of the
  // stream or after cPatience.
  std::string ReceiveSome(size_t AMax = 65536);
  // Reads until the server closes; false when it did not within cPatience.
  // What arrived first is appended to ARest.
  bool WaitForEnd(std::string* ARest = nullptr);
  // Everything that has arrived, without waiting; sets AEnded at the end
  // of the stream.
  std::string TakeArrived(bool& AEnded);

  void ShutdownWrite();
  // Closes with a reset instead of an orderly close.
  void Reset();

private:
  bool WaitReadable();

  int FFd = -1;
  bool FConnected = false;
};

}  // namespace qx::test
