#pragma once

#include <string>

#include "server/qxTcpServerErrors.h"

namespace qx {

inline constexpr int cMaxDataSizeErrorCode = -350;
inline constexpr char cMaxDataSizeError[] = "Data size limit is exceeded";
inline constexpr int cLineTooLongErrorCode = -351;
inline constexpr char cLineTooLong[] = "Command line too long";

// Raised by a command handler to answer its command: the server sends the
// message as the response line (with Command as the response's command) and
// keeps the connection open unless CloseConnection is set.
class EqxTcpCommandServerError : public EqxTcpServerError {
public:
  explicit EqxTcpCommandServerError(const std::string& AMessage, int AErrorCode = 0, std::string ACommand = {},
                                    bool ACloseConnection = false)
      : EqxTcpServerError(AMessage, AErrorCode), FCommand(std::move(ACommand)), FCloseConnection(ACloseConnection) {}

  const std::string& Command() const noexcept { return FCommand; }
  void SetCommand(std::string AValue) { FCommand = std::move(AValue); }
  bool CloseConnection() const noexcept { return FCloseConnection; }
  void SetCloseConnection(bool AValue) noexcept { FCloseConnection = AValue; }

private:
  std::string FCommand;
  bool FCloseConnection;
};

// A data handler held more than MaxDataSize bytes before its unit was
// complete.
class EqxMaxDataSizeError : public EqxTcpCommandServerError {
public:
  EqxMaxDataSizeError() : EqxTcpCommandServerError(cMaxDataSizeError, cMaxDataSizeErrorCode) {}
};

}  // namespace qx
