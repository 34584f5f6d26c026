#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "imap/qxImap4Arguments.h"
#include "imap/qxImap4Server.h"

// The bytes after the first two are what a client sends; the first two
// seed how they are cut into reads and which literals are refused. The
// commands framed must not depend on the cutting (with every literal
// accepted), and the tokenizer must hold its positions inside the text for
// every command framed, refused literals and the data limit included.
namespace {

struct TFramed {
  std::string Line;
  std::vector<std::string> Literals;
  bool operator==(const TFramed&) const = default;
};

class TRandom {
public:
  explicit TRandom(uint32_t ASeed) : FState(ASeed * 2654435761u + 1) {}
  uint32_t Next(uint32_t ABound) {
    FState = FState * 1103515245u + 12345u;
    return (FState >> 8) % ABound;
  }

private:
  uint32_t FState;
};

void KeepTail(qx::TqxMemoryStream& ABuffer, int64_t AKeep) {
  const int64_t Size = ABuffer.Size();
  if (AKeep <= 0) {
    ABuffer.Clear();
  } else if (AKeep < Size) {
    std::memmove(ABuffer.Memory(), ABuffer.Memory() + (Size - AKeep), size_t(AKeep));
    ABuffer.SetSize(AKeep);
  }
  ABuffer.Seek(0, qx::TqxSeekOrigin::soEnd);
}

void CheckTokens(const qx::TqxTcpCommandParams& AParams) {
  const std::string& Text = AParams.Params();
  qx::TqxImap4Arguments Arguments;
  (void)qx::ParseImap4Arguments(Text, AParams.Literals(), Arguments);
  for (const qx::TqxImap4Argument& Argument : Arguments)
    if (Argument.Start > Argument.End || Argument.End > Text.size()) abort();
  qx::TqxImap4Tokenizer Tokenizer(Text, AParams.Literals());
  size_t Last = 0;
  for (;;) {
    const qx::TqxImap4Token Token = Tokenizer.Next();
    if (Token.Start < Last || Token.Start > Token.End || Token.End > Text.size()) abort();
    if (Token.Kind == qx::TqxImap4TokenKind::tkEnd || Token.Kind == qx::TqxImap4TokenKind::tkError) break;
    if (Token.End == Token.Start) abort();  // no progress
    Last = Token.End;
  }
  if (Tokenizer.LiteralsTaken() > AParams.Literals().size()) abort();
}

// Frames AInput in reads of random sizes (one read when ARandom is null);
// literals are refused at random when ARefuse is set.
std::vector<TFramed> Frame(qx::TqxImap4Server& AServer, std::string_view AInput, TRandom* ARandom, bool ARefuse,
                           int64_t AMaxDataSize) {
  qx::TqxImap4CommandConnection Connection;
  qx::TqxProcessCommandHandler Handler(AServer);
  std::vector<TFramed> Framed;
  const auto Take = [&](qx::TqxProcessDataContext& AContext) {
    auto& Commands = static_cast<qx::TqxProcessCommandContext&>(AContext);
    for (const auto& Params : Commands.Commands) {
      CheckTokens(*Params);
      Framed.push_back({Params->CommandLine(), Params->Literals()});
    }
    return Commands.LiteralCommand != nullptr;
  };
  size_t Pos = 0;
  while (Pos < AInput.size()) {
    const size_t Size = ARandom ? 1 + ARandom->Next(64) : AInput.size();
    Handler.Buffer().WriteString(AInput.substr(Pos, Size));
    Pos += std::min(Size, AInput.size() - Pos);
    for (;;) {
      int64_t Keep = 0;
      auto Context = Handler.Process(Connection, AMaxDataSize, Keep);
      KeepTail(Handler.Buffer(), Keep);
      if (Handler.DataSizeExceeded()) return Framed;
      if (!Take(*Context)) break;
      Handler.ResolveLiteral(!ARefuse || ARandom == nullptr || ARandom->Next(3) != 0);
    }
  }
  return Framed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  if (ASize < 2) return 0;
  static qx::TqxImap4Server Server;
  const uint32_t Seed = uint32_t(AData[0]) << 8 | AData[1];
  const std::string_view Input(reinterpret_cast<const char*>(AData + 2), ASize - 2);

  TRandom Cutting(Seed);
  if (Frame(Server, Input, nullptr, false, 0) != Frame(Server, Input, &Cutting, false, 0)) abort();
  TRandom Refusing(Seed);
  (void)Frame(Server, Input, &Refusing, true, 256);
  return 0;
}
