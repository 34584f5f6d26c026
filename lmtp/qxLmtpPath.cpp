#include "lmtp/qxLmtpPath.h"

#include <cctype>

namespace qx {

namespace {

bool EqualsIgnoringCase(std::string_view A, std::string_view B) {
  if (A.size() != B.size()) return false;
  for (size_t I = 0; I < A.size(); ++I)
    if (std::toupper(static_cast<unsigned char>(A[I])) != std::toupper(static_cast<unsigned char>(B[I])))
      return false;
  return true;
}

bool IsKeywordChar(char C) { return std::isalnum(static_cast<unsigned char>(C)) || C == '-'; }

}  // namespace

std::optional<std::string> TqxLmtpPath::Parameter(std::string_view AKeyword) const {
  for (const auto& [Keyword, Value] : Parameters)
    if (EqualsIgnoringCase(Keyword, AKeyword)) return Value;
  return std::nullopt;
}

std::optional<TqxLmtpPath> ParseLmtpPath(std::string_view AParams, std::string_view APrefix) {
  if (AParams.size() < APrefix.size() || !EqualsIgnoringCase(AParams.substr(0, APrefix.size()), APrefix))
    return std::nullopt;
  std::string_view Rest = AParams.substr(APrefix.size());
  // RFC 5321 has no blank here, but senders that put one are common enough.
  while (!Rest.empty() && Rest.front() == ' ') Rest.remove_prefix(1);
  if (Rest.empty() || Rest.front() != '<') return std::nullopt;

  size_t Close = std::string_view::npos;
  bool Quoted = false;
  for (size_t I = 1; I < Rest.size(); ++I) {
    const char C = Rest[I];
    // The address goes into header lines: a control character, quoted or
    // not, could start a line of the sender's making there.
    if (static_cast<unsigned char>(C) < ' ' || C == 127) return std::nullopt;
    if (Quoted && C == '\\' && I + 1 < Rest.size()) {
      ++I;
      if (static_cast<unsigned char>(Rest[I]) < ' ' || Rest[I] == 127) return std::nullopt;
    } else if (C == '"') {
      Quoted = !Quoted;
    } else if (!Quoted && C == '>') {
      Close = I;
      break;
    } else if (!Quoted && C == ' ') {
      return std::nullopt;
    }
  }
  if (Close == std::string_view::npos) return std::nullopt;

  TqxLmtpPath Path;
  std::string_view Address = Rest.substr(1, Close - 1);
  // A source route ("@a,@b:user@c") is to be accepted and ignored.
  if (!Address.empty() && Address.front() == '@') {
    const size_t Colon = Address.find(':');
    if (Colon == std::string_view::npos) return std::nullopt;
    Address.remove_prefix(Colon + 1);
  }
  Path.Address = std::string(Address);

  Rest.remove_prefix(Close + 1);
  if (!Rest.empty() && Rest.front() != ' ') return std::nullopt;
  while (!Rest.empty()) {
    while (!Rest.empty() && Rest.front() == ' ') Rest.remove_prefix(1);
    if (Rest.empty()) break;
    const size_t End = std::min(Rest.find(' '), Rest.size());
    const std::string_view Item = Rest.substr(0, End);
    Rest.remove_prefix(End);
    const size_t Equals = Item.find('=');
    std::string Keyword(Item.substr(0, Equals));
    if (Keyword.empty()) return std::nullopt;
    for (char& C : Keyword) {
      if (!IsKeywordChar(C)) return std::nullopt;
      C = char(std::toupper(static_cast<unsigned char>(C)));
    }
    std::string Value = Equals == std::string_view::npos ? std::string() : std::string(Item.substr(Equals + 1));
    Path.Parameters.emplace_back(std::move(Keyword), std::move(Value));
  }
  return Path;
}

std::pair<std::string, std::string> SplitLmtpAddress(std::string_view AAddress) {
  size_t At = std::string_view::npos;
  bool Quoted = false;
  for (size_t I = 0; I < AAddress.size(); ++I) {
    if (Quoted && AAddress[I] == '\\') {
      ++I;
    } else if (AAddress[I] == '"') {
      Quoted = !Quoted;
    } else if (!Quoted && AAddress[I] == '@') {
      At = I;
    }
  }
  if (At == std::string_view::npos) return {std::string(AAddress), std::string()};
  return {std::string(AAddress.substr(0, At)), std::string(AAddress.substr(At + 1))};
}

bool IsLmtpAddress8Bit(std::string_view AAddress) {
  for (const char C : AAddress)
    if (static_cast<unsigned char>(C) > 127) return true;
  return false;
}

}  // namespace qx
