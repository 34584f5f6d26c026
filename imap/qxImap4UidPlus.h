#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qx {

class TqxImap4Server;
class TqxImap4CommandConnection;

// UIDPLUS response codes (RFC 4315) for the tagged OK of APPEND and COPY:
// "[APPENDUID v u] " and "[COPYUID v set set] ", or nothing where the
// extension is off, the store gave no UIDs or the target's UIDVALIDITY is
// no number. The target mailbox AMailBox is looked up through the storage
// steps of AConnection.
std::string AppendUidCode(TqxImap4Server& AServer, TqxImap4CommandConnection& AConnection,
                          const std::string& AMailBox, const std::vector<uint32_t>& AUids);
std::string CopyUidCode(TqxImap4Server& AServer, TqxImap4CommandConnection& AConnection, const std::string& AMailBox,
                        const std::vector<uint32_t>& ASourceUids, const std::vector<uint32_t>& ATargetUids);

}  // namespace qx
