#pragma once

#include <string>
#include <string_view>

#include "common/qxError.h"

namespace qx {

// Why a store could not do what a command asked, as the response codes of
// RFC 5530 name it.
enum class TqxImap4StorageFailure {
  sfTryCreate,    // the target mailbox is not there (APPEND, COPY)
  sfNonExistent,  // the mailbox the command names is not there (any more)
  sfUnavailable,  // the store cannot write now: a full disk, a quota, I/O
  sfServerBug,    // anything else: the store found itself in a state it should not be in
};

// "TRYCREATE", "NONEXISTENT", "UNAVAILABLE", "SERVERBUG".
std::string_view StorageFailureCode(TqxImap4StorageFailure AFailure) noexcept;

// Raised by a store from a storage event. The server answers the command
// with NO, the code and the text, and the session goes on. The text goes to
// the client as it stands: it names what failed, never a file or a path.
class EqxImap4StorageError : public EqxError {
public:
  EqxImap4StorageError(TqxImap4StorageFailure AFailure, const std::string& AText)
      : EqxError(AText), FFailure(AFailure) {}

  TqxImap4StorageFailure Failure() const noexcept { return FFailure; }
  // "[CODE] text".
  std::string ResponseText() const;

private:
  TqxImap4StorageFailure FFailure;
};

}  // namespace qx
