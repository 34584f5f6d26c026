// LITERAL- (RFC 7888 4): advertised instead of LITERAL+ when configured so,
// and a non-synchronising literal over 4096 octets then refused with the
// session going on.

#include <gtest/gtest.h>

#include <string>

#include "store/tests/qxImap4FileStoreTestSupport.h"

namespace qx::test {
namespace {

class LiteralMinusTest : public FileStoreImapTest {
protected:
  static TqxImap4Extensions Without(TqxImap4Extension AMember) {
    return TqxImap4Extensions::FromBits(TqxImap4Extensions::All().Bits() & ~TqxImap4Extensions{AMember}.Bits());
  }
  static std::string Message(size_t ASize) {
    const std::string Head = "Subject: x\r\n\r\n";
    return Head + std::string(ASize - Head.size() - 2, 'x') + "\r\n";
  }
  static bool Advertises(const std::string& ACapability, const std::string& AWord) {
    return (ACapability + " ").find(" " + AWord + " ") != std::string::npos;
  }
};

TEST_F(LiteralMinusTest, Advertised_OnlyWithoutLiteralPlus) {
  const struct {
    const char* Name;
    TqxImap4Extensions Extensions;
    bool Plus;
    bool Minus;
  } Cases[] = {
      {"both on: LITERAL+ allows more", TqxImap4Extensions::All(), true, false},
      {"LITERAL- alone", Without(TqxImap4Extension::exLiteralPlus), false, true},
      {"neither", TqxImap4Extensions{TqxImap4Extension::exUidPlus}, false, false},
  };
  Start();
  auto Client = Connect();
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Server.SetExtensions(Case.Extensions);
    const std::string Line = Exchange(*Client, "C CAPABILITY").front();
    EXPECT_EQ(Advertises(Line, "LITERAL+"), Case.Plus) << Line;
    EXPECT_EQ(Advertises(Line, "LITERAL-"), Case.Minus) << Line;
  }
}

TEST_F(LiteralMinusTest, NonSynchronisingOver4096_BadTooBig_SessionGoesOn) {
  Server.SetExtensions(Without(TqxImap4Extension::exLiteralPlus));
  Start();
  auto Client = Login();
  Client->Send("A1 APPEND INBOX {4096+}\r\n" + Message(4096) + "\r\n");
  EXPECT_TRUE(ReadAnswer(*Client, "A1").back().starts_with("A1 OK [APPENDUID "));
  Client->Send("A2 APPEND INBOX {4097+}\r\n" + Message(4097) + "\r\n");
  EXPECT_EQ(ReadAnswer(*Client, "A2"), (TLines{"A2 BAD [TOOBIG] Non-synchronizing literal of 4097 bytes is over 4096"}));
  // A literal inside a list counts too; a synchronising one of any size
  // is the client's to send.
  Client->Send("A3 APPEND INBOX {3+}\r\nx\r\n {4097+}\r\n" + Message(4097) + "\r\n");
  EXPECT_EQ(ReadAnswer(*Client, "A3").back(), "A3 BAD [TOOBIG] Non-synchronizing literal of 4097 bytes is over 4096");
  EXPECT_TRUE(Append(*Client, "INBOX", Message(5000)).starts_with("A1 OK [APPENDUID "));
  EXPECT_EQ(Exchange(*Client, "T STATUS INBOX (MESSAGES)"),
            (TLines{"* STATUS \"INBOX\" (MESSAGES 2)", "T OK STATUS completed"}));

  // With LITERAL+ back on, size is no matter.
  Server.SetExtensions(TqxImap4Extensions::All());
  Client->Send("A4 APPEND INBOX {4097+}\r\n" + Message(4097) + "\r\n");
  EXPECT_TRUE(ReadAnswer(*Client, "A4").back().starts_with("A4 OK [APPENDUID "));
}

}  // namespace
}  // namespace qx::test
