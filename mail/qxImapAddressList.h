#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qx {

// One address of an ENVELOPE address list (RFC 3501 7.4.2), or a group
// marker: a group starts with Host NIL and the group's name in Mailbox,
// and ends with Mailbox and Host both NIL.
struct TqxImap4Address {
  enum TKind { akMailbox, akGroupStart, akGroupEnd };
  TKind Kind = akMailbox;
  // The display name, quoting removed; for a mailbox without one, the
  // comment after it ("ann@x.org (Ann)"), as mail readers show it.
  std::string Name;
  // The source route of "<@a,@b:user@host>", "@a,@b".
  std::string Route;
  std::string Mailbox;
  std::string Host;

  bool operator==(const TqxImap4Address&) const = default;
};

// An RFC 5322 address list as the envelope gives it. Parsing is lenient
// the way real headers need: addresses folded without a comma stay apart,
// an unclosed "<" or group ends with the field, empty list members are
// left out, and a mailbox without "@" has an empty host (never NIL, which
// would read as a group marker).
class TqxImap4AddressList {
public:
  static std::vector<TqxImap4Address> Parse(std::string_view AText);
  // "(" the addresses ")", or NIL for none.
  static void Append(std::string& AOut, const std::vector<TqxImap4Address>& AAddresses);
};

}  // namespace qx
