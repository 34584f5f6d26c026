#include "mail/qxImapFetchRenderer.h"

#include <gtest/gtest.h>

#include <string>

#include "mail/tests/qxImapFetchTestUtils.h"

using namespace qx;
using qx::test::Lines;

namespace {

const TqxStringList Source = Lines("From: Ann <ann@x.org>\nSubject: Hi\n\nHello\n");

std::string Response(const char* AItems, bool AAddFlags = false, bool AAddUid = false) {
  TqxImap4FetchList Items;
  EXPECT_TRUE(Items.Parse(AItems));
  TqxImap4FetchMessage Message(Source, {7, 42, "\\Seen \\Recent", "17-Jul-1996 02:44:25 -0700"});
  TqxMemoryStream Stream;
  TqxImap4FetchRenderer::Render(Items, Message, Stream, AAddFlags, AAddUid);
  return Stream.ToString();
}

const char* const Envelope =
    "ENVELOPE (NIL \"Hi\" ((\"Ann\" NIL \"ann\" \"x.org\")) ((\"Ann\" NIL \"ann\" \"x.org\")) "
    "((\"Ann\" NIL \"ann\" \"x.org\")) NIL NIL NIL NIL NIL)";

}  // namespace

TEST(ImapFetchRenderer, Render_ItemsInRequestOrderInOneResponse) {
  EXPECT_EQ(Response("(UID FLAGS RFC822.SIZE INTERNALDATE)"),
            "* 7 FETCH (UID 42 FLAGS (\\Seen \\Recent) RFC822.SIZE 45 "
            "INTERNALDATE \"17-Jul-1996 02:44:25 -0700\")\r\n");
  EXPECT_EQ(Response("ALL"), std::string("* 7 FETCH (FLAGS (\\Seen \\Recent) INTERNALDATE \"17-Jul-1996 02:44:25 "
                                         "-0700\" RFC822.SIZE 45 ") +
                                 Envelope + ")\r\n");
  // Repeated items are answered as often as asked.
  EXPECT_EQ(Response("(UID UID)"), "* 7 FETCH (UID 42 UID 42)\r\n");
}

TEST(ImapFetchRenderer, Render_OwedFlagsAndUidFollowTheItems) {
  EXPECT_EQ(Response("BODY.PEEK[TEXT]", true, true),
            "* 7 FETCH (BODY[TEXT] {7}\r\nHello\r\n FLAGS (\\Seen \\Recent) UID 42)\r\n");
  EXPECT_EQ(Response("ENVELOPE", false, true), std::string("* 7 FETCH (") + Envelope + " UID 42)\r\n");
}
