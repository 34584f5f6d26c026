#include "imap/qxImap4StorageError.h"

namespace qx {

std::string_view StorageFailureCode(TqxImap4StorageFailure AFailure) noexcept {
  switch (AFailure) {
    case TqxImap4StorageFailure::sfTryCreate: return "TRYCREATE";
    case TqxImap4StorageFailure::sfNonExistent: return "NONEXISTENT";
    case TqxImap4StorageFailure::sfUnavailable: return "UNAVAILABLE";
    case TqxImap4StorageFailure::sfServerBug: break;
  }
  return "SERVERBUG";
}

std::string EqxImap4StorageError::ResponseText() const {
  return "[" + std::string(StorageFailureCode(FFailure)) + "] " + what();
}

}  // namespace qx
