#pragma once

#include <stdexcept>
#include <string>

namespace qx {

// Root of every error the component set raises: a message and a signed code.
// Platform failures carry the platform's code (errno, an OpenSSL error);
// conditions the system finds itself carry its own negative codes.
class EqxError : public std::runtime_error {
public:
  explicit EqxError(const std::string& AMessage, int AErrorCode = 0)
      : std::runtime_error(AMessage), FErrorCode(AErrorCode) {}

  int ErrorCode() const noexcept { return FErrorCode; }

private:
  int FErrorCode;
};

// A text that does not convert to a number, date or time.
class EqxConvertError : public EqxError {
public:
  using EqxError::EqxError;
};

// A stream that could not read or write what was asked of it.
class EqxStreamError : public EqxError {
public:
  using EqxError::EqxError;
};

// A file stream that could not be opened or created; ErrorCode is the errno.
class EqxFileStreamError : public EqxStreamError {
public:
  using EqxStreamError::EqxStreamError;
};

}  // namespace qx
