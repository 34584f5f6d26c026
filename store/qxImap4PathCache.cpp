#include "store/qxImap4PathCache.h"

#include <sys/stat.h>

namespace qx {

namespace {

// Through links, as the store's own look-ups of a mailbox go.
bool DirectoryId(const std::string& APath, uint64_t& ADevice, uint64_t& AInode) {
  struct stat Info {};
  if (::stat(APath.c_str(), &Info) != 0 || !S_ISDIR(Info.st_mode)) return false;
  ADevice = uint64_t(Info.st_dev);
  AInode = uint64_t(Info.st_ino);
  return true;
}

}  // namespace

std::optional<std::string> TqxImap4PathCache::Find(const std::string& AKey) const {
  TqxEntry Entry;
  {
    std::lock_guard Guard(FLock);
    const auto Found = FEntries.find(AKey);
    if (Found == FEntries.end()) return std::nullopt;
    Entry = Found->second;
  }
  // Outside the lock: a stat may wait on the disk.
  uint64_t Device = 0, Inode = 0;
  if (!DirectoryId(Entry.Dir, Device, Inode) || Device != Entry.Device || Inode != Entry.Inode) return std::nullopt;
  return Entry.Dir;
}

std::optional<std::string> TqxImap4PathCache::Peek(const std::string& AKey) const {
  std::lock_guard Guard(FLock);
  const auto Found = FEntries.find(AKey);
  if (Found == FEntries.end()) return std::nullopt;
  return Found->second.Dir;
}

void TqxImap4PathCache::Store(const std::string& AKey, const std::string& ADir) {
  TqxEntry Entry{ADir, 0, 0};
  if (!DirectoryId(ADir, Entry.Device, Entry.Inode)) return;
  std::lock_guard Guard(FLock);
  if (FEntries.size() >= cMaxEntries) FEntries.clear();
  FEntries.insert_or_assign(AKey, std::move(Entry));
}

void TqxImap4PathCache::Clear() {
  std::lock_guard Guard(FLock);
  FEntries.clear();
}

}  // namespace qx
