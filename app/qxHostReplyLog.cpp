#include "app/qxHostReplyLog.h"

#include <algorithm>
#include <optional>

namespace qx {

namespace {

// The size a line's closing "{n}" announces; none for other lines. The
// server sends only synchronising literals, but "{n+}" reads the same.
std::optional<int64_t> AnnouncedLiteral(std::string_view ALine) {
  if (ALine.empty() || ALine.back() != '}') return std::nullopt;
  ALine.remove_suffix(1);
  if (!ALine.empty() && ALine.back() == '+') ALine.remove_suffix(1);
  const size_t Open = ALine.rfind('{');
  if (Open == std::string_view::npos) return std::nullopt;
  const std::string_view Digits = ALine.substr(Open + 1);
  if (Digits.empty() || Digits.size() > 18) return std::nullopt;
  int64_t Size = 0;
  for (const char C : Digits) {
    if (C < '0' || C > '9') return std::nullopt;
    Size = Size * 10 + (C - '0');
  }
  return Size;
}

}  // namespace

std::vector<std::string> TqxHostReplyLog::Add(const void* AConnection, std::string_view AData) {
  std::vector<std::string> Lines;
  std::lock_guard Guard(FLock);
  TqxResponse& Response = FResponses[AConnection];
  while (!AData.empty()) {
    if (Response.LiteralLeft > 0) {
      const size_t Skipped = size_t(std::min<int64_t>(Response.LiteralLeft, int64_t(AData.size())));
      Response.LiteralLeft -= int64_t(Skipped);
      AData.remove_prefix(Skipped);
      continue;
    }
    const size_t End = AData.find('\n');
    if (End == std::string_view::npos) {
      Response.Text.append(AData);
      break;
    }
    Response.Text.append(AData.substr(0, End));
    AData.remove_prefix(End + 1);
    if (!Response.Text.empty() && Response.Text.back() == '\r') Response.Text.pop_back();
    // The response goes on after the literal's bytes.
    if (const std::optional<int64_t> Size = AnnouncedLiteral(Response.Text)) {
      Response.Literals.push_back(*Size);
      Response.LiteralLeft = *Size;
      continue;
    }
    Lines.push_back("Reply: " + Response.Text);
    for (const int64_t Size : Response.Literals) Lines.push_back("Literal: " + std::to_string(Size) + " bytes");
    Response = TqxResponse();
  }
  return Lines;
}

void TqxHostReplyLog::Forget(const void* AConnection) {
  std::lock_guard Guard(FLock);
  FResponses.erase(AConnection);
}

void TqxHostReplyLog::Clear() {
  std::lock_guard Guard(FLock);
  FResponses.clear();
}

}  // namespace qx
