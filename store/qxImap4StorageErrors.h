#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "imap/qxImap4StorageError.h"

// How the file store tells the server and the host's log what went wrong
// with its files: the client learns the kind of failure, never a path.
namespace qx {

// The errno a failure carries: an EqxError's ErrorCode (the file streams
// and the store's writes put it there), a std::system_error's code; 0
// for anything else.
int StorageErrorCode(const std::exception& AError) noexcept;

// A full disk, a quota, an I/O error, a read-only file system: no other
// file name or number will do better.
bool IsUnavailableError(int ACode) noexcept;

// The failure as the client is to see it. ENOSPC and EDQUOT: sfUnavailable
// "Not enough disk space"; EIO and EROFS: sfUnavailable "Mailbox store
// unavailable"; else, when the mailbox's directory is gone, AMissing
// "Mailbox does not exist"; else sfServerBug "Internal error in the
// mailbox store". An EqxImap4StorageError stays what it is.
EqxImap4StorageError ToStorageError(const std::exception& AError, bool AMailBoxGone,
                                    TqxImap4StorageFailure AMissing);

// AText for a log line: every root of ARoots (with its trailing "/")
// dropped from the paths that start with it, and every other absolute
// path cut to its last level. A path ends at a blank, or, when it follows
// a double quote, at the next one.
std::string WithoutPaths(std::string_view AText, const std::vector<std::string>& ARoots);

}  // namespace qx
