#include "mail/qxImapAddressList.h"

#include <gtest/gtest.h>

#include <string>

using namespace qx;

namespace {

std::string AddressList(const std::string& AText) {
  std::string Out;
  TqxImap4AddressList::Append(Out, TqxImap4AddressList::Parse(AText));
  return Out;
}

}  // namespace

TEST(ImapFetchAddressList, AddressesGroupsRoutesAndComments) {
  const struct {
    const char* Text;
    const char* Expected;
  } Cases[] = {
      {"a@x.org", "((NIL NIL \"a\" \"x.org\"))"},
      {"Ann Lee <ann@x.org>", "((\"Ann Lee\" NIL \"ann\" \"x.org\"))"},
      {"John Q. Public <jqp@x.org>", "((\"John Q. Public\" NIL \"jqp\" \"x.org\"))"},
      {"\"Smith, John\" <js@x.org>, ann@x.org (Ann, Sales)",
       "((\"Smith, John\" NIL \"js\" \"x.org\")(\"Ann, Sales\" NIL \"ann\" \"x.org\"))"},
      {"\"Quote \\\" and \\\\\" <q@x.org>", "((\"Quote \\\" and \\\\\" NIL \"q\" \"x.org\"))"},
      {"=?utf-8?q?Ren=C3=A9e?= <r@x.org>", "((\"=?utf-8?q?Ren=C3=A9e?=\" NIL \"r\" \"x.org\"))"},
      // Comments inside the address are no part of mailbox or host.
      {"Renee <renee (home) @ example (the domain) .org>", "((\"Renee\" NIL \"renee\" \"example.org\"))"},
      {"(lead) plain@x.org", "((NIL NIL \"plain\" \"x.org\"))"},
      {"<@r1.net,@r2.net:dave@x.net>", "((NIL \"@r1.net,@r2.net\" \"dave\" \"x.net\"))"},
      {"\"john doe\"@x.org, u@[1.2.3.4]", "((NIL NIL \"john doe\" \"x.org\")(NIL NIL \"u\" \"[1.2.3.4]\"))"},
      // Group start: host NIL, the name in the mailbox; end: both NIL.
      {"Team: Ann <ann@x.org>, b@x.org;, c@x.org",
       "((NIL NIL \"Team\" NIL)(\"Ann\" NIL \"ann\" \"x.org\")(NIL NIL \"b\" \"x.org\")(NIL NIL NIL NIL)"
       "(NIL NIL \"c\" \"x.org\"))"},
      {"undisclosed-recipients:;", "((NIL NIL \"undisclosed-recipients\" NIL)(NIL NIL NIL NIL))"},
      {"Open: a@x.org", "((NIL NIL \"Open\" NIL)(NIL NIL \"a\" \"x.org\")(NIL NIL NIL NIL))"},
      // No host is an empty one: NIL would read as a group marker.
      {"<postmaster>", "((NIL NIL \"postmaster\" \"\"))"},
      {"Team", "((NIL NIL \"Team\" \"\"))"},
      {"<@host.org>", "((NIL NIL \"\" \"host.org\"))"},
      {"Bob <bob@x.org", "((\"Bob\" NIL \"bob\" \"x.org\"))"},
      {"A <a@x.org> B <b@x.org>", "((\"A\" NIL \"a\" \"x.org\")(\"B\" NIL \"b\" \"x.org\"))"},
      {"a@x.org, , b@x.org,", "((NIL NIL \"a\" \"x.org\")(NIL NIL \"b\" \"x.org\"))"},
      {",", "NIL"},
      {"", "NIL"},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Text);
    EXPECT_EQ(AddressList(Case.Text), Case.Expected);
  }
}
