// Every search key of RFC 3501 6.4.4 over a socket, against a fixture
// mailbox in the file store: flags, keywords, internal and sent dates,
// sizes, encoded headers, address comments, base64 and quoted-printable
// bodies in UTF-8 and ISO-8859-1, multipart.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "store/tests/qxImap4FileStoreTestSupport.h"

namespace qx::test {
namespace {

const std::string cReport =
    "From: \"Sales Team\" <sales@example.com> (Head office)\r\n"
    "To: alice@example.com\r\n"
    "Subject: Quarterly report\r\n"
    "Date: Tue, 1 Feb 2022 23:30:00 -0800\r\n"
    "X-Priority: 1\r\n"
    "\r\n"
    "numbers attached\r\n";
// Body: "Grüße aus Köln, liebe Zoë" in UTF-8, base64.
const std::string cCafe =
    "From: =?utf-8?B?Wm/Dqw==?= <zoe@example.net>\r\n"
    "To: bob@example.org\r\n"
    "Cc: Carol <carol@example.com>\r\n"
    "Subject: =?iso-8859-1?Q?Caf=E9_cr=E8me?=\r\n"
    "Date: Wed, 15 Mar 2023 09:00:00 +0100\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "R3LDvMOfZSBhdXMgS8O2bG4sIGxpZWJlIFpvw6sNCg==\r\n";
// No Date field: the sent date is the internal date.
const std::string cTea =
    "From: bob@example.org (Bob Builder)\r\n"
    "To: alice@example.com\r\n"
    "Bcc: dave@example.com\r\n"
    "Subject: Tea\r\n"
    "Content-Disposition: inline; filename*=iso-8859-1''r%E9sum%E9.txt\r\n"
    "X-Title: x; title*0*=utf-8''%C3%A9t%C3%A9s; title*1=\" long\"\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"b1\"\r\n"
    "\r\n"
    "--b1\r\n"
    "Content-Type: text/plain; charset=iso-8859-1\r\n"
    "Content-Transfer-Encoding: quoted-printable\r\n"
    "\r\n"
    "Le th=E9 est pr=EAt, soft =\r\n"
    "break\r\n"
    "--b1\r\n"
    "Content-Type: application/octet-stream; name=\"data.bin\"\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "AAECAw==\r\n"
    "--b1--\r\n";
const std::string cLunch = "From: alice@example.com\r\n"
                           "To: \"Sales Team\" <sales@example.com>, bob@example.org\r\n"
                           "Subject: Lunch\r\n"
                           " plans\r\n"
                           "Date: 5 Jan 2024 12:00:00 +0000\r\n"
                           "X-Note: hello\r\n"
                           "\r\n" +
                           std::string(30, '.') + "\r\n" + [] {
                             std::string Body;
                             for (int I = 0; I < 40; ++I) Body += "lorem ipsum dolor sit amet\r\n";
                             return Body;
                           }();

class SearchKeysTest : public FileStoreImapTest {
protected:
  // The fixture appended with its flags and internal dates (noon UTC, so
  // the day is the same in any server zone), INBOX selected.
  std::unique_ptr<TImapClient> Selected() {
    auto Client = Login();
    const struct {
      const char* Arguments;
      const std::string& Message;
    } Messages[] = {
        {"INBOX (\\Seen \\Answered) \"01-Feb-2022 12:00:00 +0000\"", cReport},
        {"INBOX (\\Flagged $Work) \"15-Mar-2023 12:00:00 +0000\"", cCafe},
        {"INBOX (\\Deleted \\Draft) \"20-Dec-2023 12:00:00 +0000\"", cTea},
        {"INBOX () \"05-Jan-2024 12:00:00 +0000\"", cLunch},
    };
    for (const auto& Message : Messages)
      EXPECT_EQ(Append(*Client, Message.Arguments, Message.Message), "A1 OK APPEND completed");
    EXPECT_EQ(Exchange(*Client, "S1 SELECT INBOX").back(), "S1 OK [READ-WRITE] SELECT completed");
    return Client;
  }
  // Exchange, with every word of 8-bit bytes sent as a literal: quoted
  // strings and atoms are 7-bit (RFC 3501 4.3).
  static TLines Search(TImapClient& AClient, const std::string& ALine) {
    std::string Pending;
    size_t Start = 0;
    while (Start <= ALine.size()) {
      size_t End = ALine.find(' ', Start);
      if (End == std::string::npos) End = ALine.size();
      std::string Word = ALine.substr(Start, End - Start);
      const bool EightBit = std::any_of(Word.begin(), Word.end(), [](char C) { return C & 0x80; });
      if (!Pending.empty() && Start > 0) Pending += ' ';
      if (EightBit) {
        if (Word.size() > 1 && Word.front() == '"' && Word.back() == '"') Word = Word.substr(1, Word.size() - 2);
        AClient.Send(Pending + "{" + std::to_string(Word.size()) + "}\r\n");
        if (AClient.ReadLine() != "+ Ready for literal") return {"no continuation"};
        Pending = Word;
      } else {
        Pending += Word;
      }
      Start = End + 1;
    }
    AClient.Send(Pending + "\r\n");
    return ReadAnswer(AClient, ALine.substr(0, ALine.find(' ')));
  }
};

TEST_F(SearchKeysTest, FixtureMailbox_EveryKey) {
  const std::string ReportSize = std::to_string(cReport.size());
  const struct {
    std::string Criteria;
    const char* Answer;
  } Cases[] = {
      {"ANSWERED", "1"},
      {"UNANSWERED", "2 3 4"},
      {"SEEN", "1"},
      {"UNSEEN", "2 3 4"},
      {"FLAGGED", "2"},
      {"UNFLAGGED", "1 3 4"},
      {"DELETED", "3"},
      {"UNDELETED", "1 2 4"},
      {"DRAFT", "3"},
      {"UNDRAFT", "1 2 4"},
      // This session selected the mailbox first: every message is its recent one.
      {"RECENT", "1 2 3 4"},
      {"OLD", ""},
      {"NEW", "2 3 4"},
      {"KEYWORD $work", "2"},
      {"UNKEYWORD $Work", "1 3 4"},
      {"KEYWORD Other", ""},
      // Addresses: parsed names and addresses, decoded, comments no part of them.
      {"FROM sales", "1"},
      {"FROM \"SALES TEAM\"", "1"},
      {"FROM \"head office\"", ""},
      {"FROM \"bob builder\"", "3"},
      {"FROM zoë", "2"},
      {"FROM ZOË", "2"},
      {"FROM Wm/Dqw", ""},
      {"FROM @example.org", "3"},
      {"TO alice", "1 3"},
      {"TO \"sales team\"", "4"},
      {"CC carol", "2"},
      {"CC example", "2"},
      {"BCC dave", "3"},
      {"BCC alice", ""},
      // Header fields, decoded and unfolded.
      {"SUBJECT café", "2"},
      {"SUBJECT CAFÉ SUBJECT CRÈME", "2"},
      {"SUBJECT Caf=E9", ""},
      {"SUBJECT \"lunch plans\"", "4"},
      {"HEADER X-Priority 1", "1"},
      {"HEADER x-note \"\"", "4"},
      {"HEADER Content-Type multipart", "3"},
      {"HEADER Content-Transfer-Encoding BASE64", "2"},
      // RFC 2231 parameters, continuations and charsets decoded.
      {"HEADER Content-Disposition résumé.txt", "3"},
      {"HEADER X-Title été", "3"},
      {"HEADER X-Title \"s long\"", "3"},
      {"TEXT résumé", "3"},
      {"HEADER Content-Disposition %E9sum", "3"},
      // Bodies: transfer encodings and charsets decoded, text parts only.
      {"BODY köln", "2"},
      {"BODY KÖLN", "2"},
      {"BODY R3LDvMOf", ""},
      {"BODY thé BODY prêt", "3"},
      {"BODY \"soft break\"", "3"},
      {"BODY numbers", "1"},
      {"BODY lunch", ""},
      {"TEXT lunch", "4"},
      {"TEXT zoe@example", "2"},
      {"TEXT köln", "2"},
      // Internal dates by day.
      {"BEFORE 1-Feb-2022", ""},
      {"ON 1-Feb-2022", "1"},
      {"ON 01-feb-2022", "1"},
      {"SINCE 15-Mar-2023", "2 3 4"},
      {"BEFORE \"20-Dec-2023\"", "1 2"},
      // Sent dates by day in the Date field's own zone (1 Feb at -0800 is
      // 2 Feb in UTC); without one, the internal date.
      {"SENTON 1-Feb-2022", "1"},
      {"SENTON 2-Feb-2022", ""},
      {"SENTBEFORE 15-Mar-2023", "1"},
      {"SENTSINCE 15-Mar-2023", "2 3 4"},
      {"SENTON 20-Dec-2023", "3"},
      // RFC822.SIZE, strictly larger or smaller.
      {"LARGER 1000", "4"},
      {"SMALLER 1000", "1 2 3"},
      {"LARGER " + ReportSize, "2 3 4"},
      {"SMALLER " + ReportSize, ""},
      {"NOT SMALLER " + ReportSize + " NOT LARGER " + ReportSize, "1"},
      // Combinators.
      {"NOT SEEN", "2 3 4"},
      {"OR SEEN FLAGGED", "1 2"},
      {"OR (SEEN ANSWERED) DELETED", "1 3"},
      {"NOT (FROM alice SUBJECT lunch)", "1 2 3"},
      {"SEEN UNSEEN", ""},
      {"OR NOT SEEN NOT FLAGGED", "1 2 3 4"},
      {"((((DRAFT))))", "3"},
      {"UNDELETED OR BODY köln TEXT lunch", "2 4"},
      // Sequence sets; numbers beyond the mailbox match nothing.
      {"2,4 FLAGGED", "2"},
      {"*", "4"},
      {"2:*", "2 3 4"},
      {"4:2", "2 3 4"},
      {"3:9", "3 4"},
      {"5", ""},
      {"5:*", "4"},
      {"UID 2:3", "2 3"},
      {"UID *", "4"},
      {"UID 9", ""},
      {"CHARSET US-ASCII SEEN", "1"},
      {"charset utf-8 FROM zoë", "2"},
  };
  Start();
  auto Client = Selected();
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Criteria);
    const std::string Answer = std::string("* SEARCH") + (*Case.Answer ? " " : "") + Case.Answer;
    EXPECT_EQ(Search(*Client, "A1 SEARCH " + Case.Criteria), (TLines{Answer, "A1 OK SEARCH completed"}));
  }
}

TEST_F(SearchKeysTest, UidSearch_AnswersUids_StarIsTheLastMessage) {
  Start();
  auto Client = Selected();
  ASSERT_EQ(Exchange(*Client, "A1 STORE 1 +FLAGS (\\Deleted)").back(), "A1 OK STORE completed");
  // 3 was \\Deleted already.
  ASSERT_EQ(Exchange(*Client, "A2 EXPUNGE"), (TLines{"* 1 EXPUNGE", "* 2 EXPUNGE", "A2 OK EXPUNGE completed"}));
  EXPECT_EQ(Exchange(*Client, "A3 UID SEARCH FLAGGED"), (TLines{"* SEARCH 2", "A3 OK SEARCH completed"}));
  EXPECT_EQ(Exchange(*Client, "A4 SEARCH FLAGGED"), (TLines{"* SEARCH 1", "A4 OK SEARCH completed"}));
  EXPECT_EQ(Exchange(*Client, "A5 UID SEARCH *"), (TLines{"* SEARCH 4", "A5 OK SEARCH completed"}));
  EXPECT_EQ(Exchange(*Client, "A6 UID SEARCH UID *"), (TLines{"* SEARCH 4", "A6 OK SEARCH completed"}));
  EXPECT_EQ(Exchange(*Client, "A7 UID SEARCH UID 1:2"), (TLines{"* SEARCH 2", "A7 OK SEARCH completed"}));
  EXPECT_EQ(Exchange(*Client, "A8 UID SEARCH UID 9:*"), (TLines{"* SEARCH 4", "A8 OK SEARCH completed"}));
  EXPECT_EQ(Exchange(*Client, "A9 UID SEARCH 2"), (TLines{"* SEARCH 4", "A9 OK SEARCH completed"}));
  EXPECT_EQ(Exchange(*Client, "B1 UID SEARCH 3"), (TLines{"* SEARCH", "B1 OK SEARCH completed"}));
}

// The client has not been told of the EXPUNGE yet, so its numbers stand;
// the message itself is gone and matches nothing.
TEST_F(SearchKeysTest, ExpungedByAnotherSession_LeftOut_NumbersKept) {
  Start();
  auto Client = Selected();
  auto Other = Login();
  ASSERT_EQ(Exchange(*Other, "B1 SELECT INBOX").back(), "B1 OK [READ-WRITE] SELECT completed");
  ASSERT_EQ(Exchange(*Other, "B2 EXPUNGE"), (TLines{"* 3 EXPUNGE", "B2 OK EXPUNGE completed"}));
  EXPECT_EQ(Exchange(*Client, "A1 SEARCH ALL"), (TLines{"* SEARCH 1 2 4", "A1 OK SEARCH completed"}));
  EXPECT_EQ(Exchange(*Client, "A2 SEARCH OR DRAFT 4"), (TLines{"* SEARCH 4", "A2 OK SEARCH completed"}));
  // UID SEARCH may tell of it (RFC 3501 7.4.1).
  EXPECT_EQ(Exchange(*Client, "A3 UID SEARCH BODY soft"),
            (TLines{"* SEARCH", "* 3 EXPUNGE", "A3 OK SEARCH completed"}));
  EXPECT_EQ(Exchange(*Client, "A4 SEARCH ALL"), (TLines{"* SEARCH 1 2 3", "A4 OK SEARCH completed"}));
}

TEST_F(SearchKeysTest, MalformedCriteria_AnswerBadWithTheReason_AndOtherCharsetsNo) {
  const struct {
    std::string Criteria;
    const char* Answer;
  } Cases[] = {
      {"", "A1 BAD SEARCH Missing search criteria"},
      {"FROM", "A1 BAD SEARCH FROM needs a string"},
      {"FROM (x)", "A1 BAD SEARCH FROM needs a string"},
      {"BOGUS", "A1 BAD SEARCH Unknown search key: BOGUS"},
      {"SINCE 31-Feb-2022", "A1 BAD SEARCH SINCE needs a date (d-Mon-yyyy)"},
      {"SENTON 2022-02-01", "A1 BAD SEARCH SENTON needs a date (d-Mon-yyyy)"},
      {"BEFORE 1-Feb-22", "A1 BAD SEARCH BEFORE needs a date (d-Mon-yyyy)"},
      {"LARGER x", "A1 BAD SEARCH LARGER needs a number"},
      {"SMALLER 4294967296", "A1 BAD SEARCH SMALLER needs a number"},
      {"1:0", "A1 BAD SEARCH Invalid sequence set: 1:0"},
      {"1,,2", "A1 BAD SEARCH Invalid sequence set: 1,,2"},
      {"UID", "A1 BAD SEARCH UID needs a sequence set"},
      {"UID x", "A1 BAD SEARCH UID needs a sequence set"},
      {"KEYWORD", "A1 BAD SEARCH KEYWORD needs a keyword"},
      {"HEADER Subject", "A1 BAD SEARCH HEADER needs a string"},
      {"(SEEN", "A1 BAD SEARCH Missing )"},
      {"SEEN)", "A1 BAD SEARCH Unexpected )"},
      {"()", "A1 BAD SEARCH Empty ()"},
      {"OR SEEN", "A1 BAD SEARCH Missing search key"},
      {"NOT", "A1 BAD SEARCH Missing search key"},
      {"\"SEEN\"", "A1 BAD SEARCH Expected a search key"},
      {std::string(100 * 4, ' ').replace(0, 400, [] {
         std::string Nots;
         for (int I = 0; I < 100; ++I) Nots += "NOT ";
         return Nots;
       }()) + "ALL",
       "A1 BAD SEARCH Search criteria nested too deeply"},
      {"CHARSET", "A1 BAD SEARCH CHARSET needs a charset name"},
      {"CHARSET KOI8-R ALL", "A1 NO [BADCHARSET (UTF-8 US-ASCII)] Unsupported charset"},
      {"CHARSET ISO-8859-1 FROM x", "A1 NO [BADCHARSET (UTF-8 US-ASCII)] Unsupported charset"},
  };
  Start();
  auto Client = Selected();
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Criteria);
    EXPECT_EQ(Exchange(*Client, "A1 SEARCH " + Case.Criteria), (TLines{Case.Answer}));
  }
  EXPECT_EQ(Exchange(*Client, "A2 UID SEARCH BOGUS"), (TLines{"A2 BAD UID SEARCH Unknown search key: BOGUS"}));
  // The session goes on.
  EXPECT_EQ(Exchange(*Client, "A3 SEARCH SEEN"), (TLines{"* SEARCH 1", "A3 OK SEARCH completed"}));
}

TEST_F(SearchKeysTest, StringsAsLiterals_EightBitUnderCharsetUtf8) {
  Start();
  auto Client = Selected();
  Client->Send("A1 SEARCH CHARSET UTF-8 SUBJECT {6}\r\n");
  ASSERT_EQ(Client->ReadLine(), "+ Ready for literal");
  Client->Send("crème FROM {4}\r\n");
  ASSERT_EQ(Client->ReadLine(), "+ Ready for literal");
  Client->Send("zoë\r\n");
  EXPECT_EQ(ReadAnswer(*Client, "A1"), (TLines{"* SEARCH 2", "A1 OK SEARCH completed"}));
  Client->Send("A2 SEARCH HEADER {6}\r\n");
  ASSERT_EQ(Client->ReadLine(), "+ Ready for literal");
  Client->Send("X-Note {5}\r\n");
  ASSERT_EQ(Client->ReadLine(), "+ Ready for literal");
  Client->Send("HELLO\r\n");
  EXPECT_EQ(ReadAnswer(*Client, "A2"), (TLines{"* SEARCH 4", "A2 OK SEARCH completed"}));
}

// Keys of the view never read a message; header keys read the header
// alone; body and size keys read each message they look at once, whole; a
// message ruled out by its flags is not read at all.
TEST_F(SearchKeysTest, MessageReads_OnlyWhatAKeyNeeds) {
  std::atomic<int> SourceReads{0}, HeaderReads{0};
  const auto Counted = [](std::atomic<int>& ACount, TqxImap4Server::TqxImap4GetMessageSourceEvent AEvent) {
    return [&ACount, AEvent](TqxImap4Server& Sender, TqxImap4CommandConnection& AConnection, TqxStringList& ALines,
                             const std::string& AName, const std::string& AMailBox, bool& Success) {
      ++ACount;
      AEvent(Sender, AConnection, ALines, AName, AMailBox, Success);
    };
  };
  Server.OnGetMessageSource = Counted(SourceReads, Server.OnGetMessageSource);
  Server.OnGetMessageHeader = Counted(HeaderReads, Server.OnGetMessageHeader);
  const struct {
    const char* Criteria;
    int Reads;
    int HeaderReads;
  } Cases[] = {
      {"UNSEEN FLAGGED UID 1:* KEYWORD $Work SINCE 1-Jan-2020 NOT 3 OR RECENT DRAFT", 0, 0},
      {"FROM sales", 0, 4},
      {"SUBJECT lunch HEADER X-Note \"\" SENTON 5-Jan-2024 CC x", 0, 4},
      {"UNFLAGGED TO alice", 0, 3},
      {"BODY köln TEXT köln SUBJECT café FROM zoë LARGER 10 SENTSINCE 1-Jan-2000", 4, 0},
      {"LARGER 10", 4, 0},
      {"BODY köln UNSEEN", 3, 0},
      {"OR FLAGGED BODY köln", 3, 0},
      {"2:3 TEXT x", 2, 0},
  };
  Start();
  auto Client = Selected();
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Criteria);
    SourceReads = HeaderReads = 0;
    EXPECT_EQ(Search(*Client, std::string("A1 SEARCH ") + Case.Criteria).back(), "A1 OK SEARCH completed");
    EXPECT_EQ(SourceReads, Case.Reads);
    EXPECT_EQ(HeaderReads, Case.HeaderReads);
  }
}

}  // namespace
}  // namespace qx::test
