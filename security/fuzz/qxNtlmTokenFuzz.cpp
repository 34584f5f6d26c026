// The NTLM acceptor fed hostile tokens. The first byte chooses the path:
// even, the rest is a first token; odd, a good NEGOTIATE goes first and
// the rest is the AUTHENTICATE. The server challenge is fixed, so that a
// seed with a right answer reaches the end of the check. Besides crashes,
// a broken promise about the stream traps: after a refusal the stream is
// as it was, after an answer it holds a CHALLENGE from position 0.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "common/qxStream.h"
#include "security/qxSspiAuth.h"

namespace {

using namespace qx;

class TFixedChallengeServer : public TqxNtAuthServerSspi {
public:
  using TqxNtAuthServerSspi::TqxNtAuthServerSspi;

protected:
  TqxNtlmChallenge GenerateServerChallenge() override { return {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}; }
  uint64_t CurrentFileTime() override { return 0; }
};

const std::shared_ptr<TqxNtlmMemoryAccounts>& Accounts() {
  static const std::shared_ptr<TqxNtlmMemoryAccounts> Result = [] {
    auto Made = std::make_shared<TqxNtlmMemoryAccounts>();
    Made->AddPassword("User", "Password");
    return Made;
  }();
  return Result;
}

// What a client of MS-NLMP's example sends first.
constexpr uint8_t cNegotiate[] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0, 1, 0, 0, 0, 0x35, 0x82, 0x88, 0xe2,
                                  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// One step with the checks on the stream. False when the step raised.
bool Step(TqxNtAuthServerSspi& AServer, const uint8_t* AData, size_t ASize, bool& AComplete) {
  TqxMemoryStream Stream;
  if (ASize > 0) Stream.WriteBuffer(AData, int64_t(ASize));
  Stream.SetPosition(0);
  try {
    AComplete = AServer.AcceptToken("NTLM", Stream);
  } catch (const EqxSSPIError&) {
    if (Stream.Size() != int64_t(ASize) || Stream.Position() != 0 ||
        (ASize > 0 && std::memcmp(Stream.Memory(), AData, ASize) != 0))
      __builtin_trap();
    return false;
  }
  if (!AComplete && (Stream.Position() != 0 || Stream.Size() < 56 || std::memcmp(Stream.Memory(), "NTLMSSP\0", 8) != 0))
    __builtin_trap();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  if (ASize == 0) return 0;
  TFixedChallengeServer Server(Accounts(), "fuzz.example.test");
  bool Complete = false;
  if ((AData[0] & 1) == 0) {
    if (Step(Server, AData + 1, ASize - 1, Complete) && !Complete) {
      // Another round on the same object: out of turn, or a continuation.
      Step(Server, AData + 1, ASize - 1, Complete);
    }
    return 0;
  }
  if (!Step(Server, cNegotiate, sizeof(cNegotiate), Complete) || Complete) __builtin_trap();
  if (Step(Server, AData + 1, ASize - 1, Complete) && Complete) {
    Server.Impersonate();
    if (Server.ContextUserName() != "User") __builtin_trap();
    Server.RevertImpersonation();
  }
  return 0;
}
