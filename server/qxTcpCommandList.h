#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/qxTcpCommandParams.h"

namespace qx {

class TqxTcpCommandServer;
class TqxCommandConnection;

// One command the server can run. Entries of the command table belong to
// the table; a continuation entry belongs to the data handler it was handed
// to (ReadLine, ReadFixedBytes). Execute runs on a worker under the
// connection's command lock, for many connections at once.
class TqxTcpCommandInfo {
public:
  explicit TqxTcpCommandInfo(std::string AName) : FName(std::move(AName)) {}
  virtual ~TqxTcpCommandInfo() = default;
  TqxTcpCommandInfo(const TqxTcpCommandInfo&) = delete;
  TqxTcpCommandInfo& operator=(const TqxTcpCommandInfo&) = delete;

  virtual void Execute(TqxCommandConnection& AConnection, TqxTcpCommandParams& AParams) = 0;

  const std::string& Name() const noexcept { return FName; }
  void SetName(std::string AValue) { FName = std::move(AValue); }
  // Not owned.
  TqxTcpCommandServer* Server() const noexcept { return FServer; }
  void SetServer(TqxTcpCommandServer* AServer) noexcept { FServer = AServer; }

private:
  std::string FName;
  TqxTcpCommandServer* FServer = nullptr;
};

// Runs a command that is not in the table: the server's DoCustomCommand.
class TqxTcpCustomCommandInfo : public TqxTcpCommandInfo {
public:
  using TqxTcpCommandInfo::TqxTcpCommandInfo;
  void Execute(TqxCommandConnection& AConnection, TqxTcpCommandParams& AParams) override;
};

// The command table: owns its entries, in registration order. Filled before
// the server starts; read by workers afterwards without a lock.
class TqxTcpCommandList {
public:
  explicit TqxTcpCommandList(TqxTcpCommandServer& AServer) : FServer(AServer) {}

  // Appends AInfo (duplicates are not checked) and sets its server.
  TqxTcpCommandInfo& Add(std::unique_ptr<TqxTcpCommandInfo> AInfo);
  // The first entry whose name equals AName exactly (case-sensitive; names
  // may contain blanks, "UID FETCH"), none otherwise.
  TqxTcpCommandInfo* Find(std::string_view AName) const;

  int Count() const noexcept { return int(FItems.size()); }
  TqxTcpCommandInfo& operator[](int AIndex) const { return *FItems[size_t(AIndex)]; }

private:
  TqxTcpCommandServer& FServer;
  std::vector<std::unique_ptr<TqxTcpCommandInfo>> FItems;
};

}  // namespace qx
