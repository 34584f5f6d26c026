#include "net/qxSocketHandle.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace qx {

namespace {

std::atomic<int> GStartupCount{0};

}  // namespace

void SocketStartup() { ++GStartupCount; }

void SocketCleanup() { --GStartupCount; }

int SocketStartupCount() noexcept { return GStartupCount; }

std::string GetLocalHostName() {
  char Buffer[256] = {};
  if (gethostname(Buffer, sizeof(Buffer) - 1) != 0) return {};
  return Buffer;
}

TqxSocket::~TqxSocket() { CloseHandle(); }

void TqxSocket::Close() { CloseHandle(); }

void TqxSocket::CloseHandle() noexcept {
  if (FHandle != cInvalidHandle) {
    ::shutdown(FHandle, SHUT_RDWR);
    ::close(FHandle);
  }
  FHandle = cInvalidHandle;
  FFamily = 0;
}

void TqxSocket::SetHandle(int AHandle, int AFamily) {
  FHandle = AHandle;
  FFamily = AFamily;
}

}  // namespace qx
