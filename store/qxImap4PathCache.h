#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace qx {

// Names resolved to directories (a user's directory, a mailbox's), so that
// the look-ups every storage event starts with cost one stat instead of a
// walk through the tree, with a directory read for each level spelt in
// another case. An entry is good while a directory with the inode it had
// when it was resolved is still there under the path; the store forgets
// them all when it changes the tree itself (CREATE, DELETE, RENAME) or its
// roots. Only existing directories are kept: a missing one may be made
// under another spelling.
//
// Any thread.
class TqxImap4PathCache {
public:
  static constexpr size_t cMaxEntries = 4096;

  std::optional<std::string> Find(const std::string& AKey) const;
  // The same without the stat: what AKey resolved to when last looked up,
  // which may have moved since. For checks that a path lies inside it,
  // whose file is opened next anyway.
  std::optional<std::string> Peek(const std::string& AKey) const;
  // Keeps ADir for AKey when it is a directory now.
  void Store(const std::string& AKey, const std::string& ADir);
  void Clear();

private:
  struct TqxEntry {
    std::string Dir;
    uint64_t Device = 0;
    uint64_t Inode = 0;
  };

  mutable std::mutex FLock;
  std::unordered_map<std::string, TqxEntry> FEntries;  // guarded by FLock
};

}  // namespace qx
