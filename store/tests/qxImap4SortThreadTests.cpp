// SORT, THREAD, ESORT and PARTIAL over a socket against the file store, on
// a mailbox of tricky subjects, dates, addresses and reference chains. The
// orders and threads are the ones Dovecot gives for the same mailbox.

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "common/qxTextUtils.h"

#include "store/tests/qxImap4FileStoreTestSupport.h"

namespace qx::test {
namespace {

struct TCorpusMessage {
  const char* InternalDate;
  const char* Text;
};

// Sequence numbers and UIDs 1 to 10. Internal dates do not follow the
// order of arrival; 3 has no Date; 6 and 7 name each other in References;
// 10 repeats the Message-ID of 7.
const TCorpusMessage cCorpus[] = {
    {"05-Mar-2025 10:00:00 +0000",
     "From: \"Zed\" <zed@example.com>\r\nTo: bob@example.com\r\nCc: carol@example.com\r\n"
     "Subject: Re: [list] Apples\r\nDate: Mon, 3 Mar 2025 10:00:00 +0000\r\nMessage-ID: <1@t>\r\n\r\none\r\n"},
    {"01-Mar-2025 10:00:00 +0000",
     "From: alice@example.com\r\nTo: \"Zoe\" <zoe@example.com>\r\nSubject: bananas (fwd)\r\n"
     "Date: Sun, 2 Mar 2025 23:30:00 -0500\r\nMessage-ID: <2@t>\r\nReferences: <1@t>\r\n\r\n"
     "two two two two two two\r\n"},
    {"04-Mar-2025 10:00:00 +0000",
     "From: \"Bob\" <BOB@example.com>\r\nSubject: =?utf-8?q?Fwd=3A_apples?=\r\nMessage-ID: <3@t>\r\n"
     "In-Reply-To: <1@t>\r\n\r\nthree\r\n"},
    {"02-Mar-2025 10:00:00 +0000",
     "From: alice@example.com\r\nTo: amy@example.com\r\nSubject: Cherries\r\n"
     "Date: Tue, 4 Mar 2025 09:00:00 +0100\r\nMessage-ID: <4@t>\r\nReferences: <gone@t> <2@t>\r\n\r\n"
     "four four\r\n"},
    {"03-Mar-2025 10:00:00 +0000",
     "Subject: cherries\r\nDate: Mon, 3 Mar 2025 10:00:00 +0000\r\nMessage-ID: <5@t>\r\n\r\n"
     "five five five five five five five five five five\r\n"},
    {"06-Mar-2025 10:00:00 +0000",
     "From: Dan <dan@example.com>\r\nCc: \"Aaron\" <zz@example.com>, abe@example.com\r\n"
     "Subject: [fwd: Re: Dates]\r\nDate: Thu, 6 Mar 2025 08:00:00 +0000\r\nMessage-ID: <6@t>\r\n"
     "References: <7@t>\r\n\r\nsix\r\n"},
    {"07-Mar-2025 10:00:00 +0000",
     "From: eve@example.com\r\nSubject: Dates\r\nDate: Wed, 5 Mar 2025 08:00:00 +0000\r\n"
     "Message-ID: <7@t>\r\nReferences: <6@t>\r\n\r\nseven\r\n"},
    {"08-Mar-2025 10:00:00 +0000",
     "From: fay@example.com\r\nSubject: Re: Dates\r\nDate: Fri, 7 Mar 2025 08:00:00 +0000\r\n"
     "Message-ID: <8@t>\r\nReferences: <lost1@t> <lost2@t>\r\n\r\neight\r\n"},
    {"09-Mar-2025 10:00:00 +0000",
     "From: gus@example.com\r\nSubject: Re: Dates\r\nDate: Sat, 8 Mar 2025 08:00:00 +0000\r\n"
     "Message-ID: <9@t>\r\nReferences: <lost1@t>\r\n\r\nnine\r\n"},
    {"10-Mar-2025 10:00:00 +0000",
     "From: hal@example.com\r\nSubject: Dates\r\nDate: Sun, 9 Mar 2025 08:00:00 +0000\r\n"
     "Message-ID: <7@t>\r\n\r\nten duplicate id\r\n"},
};

class SortThreadTest : public FileStoreImapTest {
protected:
  void SetUp() override {
    FileStoreImapTest::SetUp();
    Server.SetExtensions(TqxImap4Extensions::All());
  }
  std::unique_ptr<TImapClient> Selected() {
    auto Client = Login();
    for (const TCorpusMessage& Message : cCorpus)
      EXPECT_TRUE(Append(*Client, std::string("INBOX \"") + Message.InternalDate + "\"", Message.Text)
                      .starts_with("A1 OK [APPENDUID "));
    EXPECT_EQ(Exchange(*Client, "S1 SELECT INBOX").back(), "S1 OK [READ-WRITE] SELECT completed");
    return Client;
  }

  struct TCase {
    const char* Command;
    const char* Answer;
  };
  // Each command answers one untagged line and its OK, or only its tagged
  // line.
  void Check(TImapClient& AClient, std::initializer_list<TCase> ACases) {
    for (const TCase& Case : ACases) {
      SCOPED_TRACE(Case.Command);
      const std::string Command = Case.Command;
      const std::string Answer = Case.Answer;
      const TLines Got = Exchange(AClient, "T " + Command);
      if (Answer.starts_with("T ")) {
        EXPECT_EQ(Got, (TLines{Answer}));
        continue;
      }
      std::string Name = Command.substr(0, Command.find(' '));
      if (SameText(Name, "UID")) Name = Command.substr(4, Command.find(' ', 4) - 4);
      const TLines Ok = {"T OK " + UpperCase(Name) + " completed"};
      EXPECT_EQ(Got, Answer.empty() ? Ok : (TLines{Answer, Ok.front()}));
    }
  }
};

TEST_F(SortThreadTest, Sort_EveryKeyAndReverse_TiesInMailboxOrder) {
  Start();
  auto Client = Selected();
  Check(*Client,
        {
            {"SORT (ARRIVAL) UTF-8 ALL", "* SORT 2 4 5 3 1 6 7 8 9 10"},
            {"SORT (REVERSE ARRIVAL) UTF-8 ALL", "* SORT 10 9 8 7 6 1 3 5 4 2"},
            // 2 is sent first in UTC; 3 has no Date and sorts by its
            // internal date; 1 and 5 tie.
            {"SORT (DATE) UTF-8 ALL", "* SORT 2 1 5 4 3 7 6 8 9 10"},
            {"SORT (REVERSE DATE) UTF-8 ALL", "* SORT 10 9 8 6 7 3 4 1 5 2"},
            {"SORT (SIZE) UTF-8 ALL", "* SORT 3 10 7 5 9 8 4 1 2 6"},
            {"sort (reverse size) US-ASCII ALL", "* SORT 6 2 1 4 8 9 5 7 10 3"},
            // Base subjects: apples (1, 3 encoded), bananas, cherries (4, 5
            // in either case), dates.
            {"SORT (SUBJECT) UTF-8 ALL", "* SORT 1 3 2 4 5 6 7 8 9 10"},
            {"SORT (SUBJECT REVERSE DATE) UTF-8 ALL", "* SORT 3 1 2 4 5 10 9 8 6 7"},
            {"SORT (REVERSE SUBJECT) UTF-8 ALL", "* SORT 6 7 8 9 10 4 5 2 1 3"},
            // The first address's local part, case ignored; none sorts first.
            {"SORT (FROM) UTF-8 ALL", "* SORT 5 2 4 3 6 7 8 9 10 1"},
            {"SORT (REVERSE FROM) UTF-8 ALL", "* SORT 1 10 9 8 7 6 3 2 4 5"},
            {"SORT (TO) UTF-8 ALL", "* SORT 3 5 6 7 8 9 10 4 1 2"},
            {"SORT (CC) UTF-8 ALL", "* SORT 2 3 4 5 7 8 9 10 1 6"},
            {"SORT (CC DATE) UTF-8 ALL", "* SORT 2 5 4 3 7 8 9 10 1 6"},
            // SORT=DISPLAY (RFC 5957): the display name, else the address.
            {"SORT (DISPLAYFROM) UTF-8 ALL", "* SORT 5 2 4 3 6 7 8 9 10 1"},
            {"SORT (REVERSE DISPLAYFROM) UTF-8 ALL", "* SORT 1 10 9 8 7 6 3 2 4 5"},
            {"SORT (DISPLAYTO) UTF-8 ALL", "* SORT 3 5 6 7 8 9 10 4 1 2"},
            // The search narrows what is sorted.
            {"SORT (SUBJECT) UTF-8 FROM alice", "* SORT 2 4"},
            {"SORT (REVERSE DATE) UTF-8 OR SUBJECT apples CC abe", "* SORT 6 3 1"},
            {"SORT (SUBJECT) UTF-8 SUBJECT nothing", "* SORT"},
        });
  // UID SORT names UIDs: after an expunge they part from sequence numbers.
  EXPECT_EQ(Exchange(*Client, "T STORE 2 +FLAGS.SILENT (\\Deleted)").back(), "T OK STORE completed");
  EXPECT_EQ(Exchange(*Client, "T EXPUNGE").back(), "T OK EXPUNGE completed");
  Check(*Client,
        {
            {"UID SORT (SUBJECT) UTF-8 ALL", "* SORT 1 3 4 5 6 7 8 9 10"},
            {"SORT (SUBJECT) UTF-8 ALL", "* SORT 1 2 3 4 5 6 7 8 9"},
            {"UID SORT (DATE) UTF-8 UID 1:5", "* SORT 1 5 4 3"},
        });
}

TEST_F(SortThreadTest, Sort_BadCriteriaAndCharsets) {
  Start();
  auto Client = Selected();
  Check(*Client,
        {
            {"SORT (FOO) UTF-8 ALL", "T BAD SORT Unknown sort key: FOO"},
            {"SORT (REVERSE) UTF-8 ALL", "T BAD SORT REVERSE needs a sort key"},
            {"SORT (REVERSE REVERSE DATE) UTF-8 ALL", "T BAD SORT REVERSE needs a sort key"},
            {"SORT () UTF-8 ALL", "T BAD SORT Missing sort criteria"},
            {"SORT DATE UTF-8 ALL", "T BAD SORT Sort criteria must be a list"},
            {"SORT (DATE (SIZE)) UTF-8 ALL", "T BAD SORT Sort criteria must be a list"},
            {"SORT (DATE) UTF-8", "T BAD SORT Missing search criteria"},
            {"SORT (DATE)", "T BAD SORT Missing charset"},
            {"SORT (DATE) UTF-8 NOTHING", "T BAD SORT Unknown search key: NOTHING"},
            {"UID SORT (DATE) UTF-8 UID x", "T BAD UID SORT UID needs a sequence set"},
            {"SORT (DATE) ISO-8859-1 ALL", "T NO [BADCHARSET (UTF-8 US-ASCII)] Unsupported charset"},
            {"SORT (DATE) \"KOI8-R\" ALL", "T NO [BADCHARSET (UTF-8 US-ASCII)] Unsupported charset"},
        });
  Check(*Client, {{"SORT (DATE) \"utf-8\" SUBJECT cherries", "* SORT 5 4"}});
}

// RFC 5267 section 3: MIN and MAX are the first and last in sort order,
// ALL keeps that order.
TEST_F(SortThreadTest, ESort_AnswersESearchInSortOrder) {
  Start();
  auto Client = Selected();
  Check(*Client,
        {
            {"SORT RETURN (MIN MAX COUNT) (DATE) UTF-8 ALL", "* ESEARCH (TAG \"T\") MIN 2 MAX 10 COUNT 10"},
            {"SORT RETURN (ALL) (REVERSE ARRIVAL) UTF-8 ALL", "* ESEARCH (TAG \"T\") ALL 10,9,8,7,6,1,3,5,4,2"},
            {"SORT RETURN () (SUBJECT) UTF-8 ALL", "* ESEARCH (TAG \"T\") ALL 1,3,2,4:10"},
            {"UID SORT RETURN (MIN MAX ALL COUNT) (SIZE) UTF-8 ALL",
             "* ESEARCH (TAG \"T\") UID MIN 3 MAX 6 COUNT 10 ALL 3,10,7,5,9,8,4,1:2,6"},
            {"SORT RETURN (MIN COUNT) (DATE) UTF-8 SINCE 4-Mar-2025", "* ESEARCH (TAG \"T\") MIN 1 COUNT 7"},
            {"SORT RETURN (COUNT) (SIZE) UTF-8 SUBJECT nothing", "* ESEARCH (TAG \"T\") COUNT 0"},
            {"SORT RETURN (MIN) (SIZE) UTF-8 SUBJECT nothing", "* ESEARCH (TAG \"T\")"},
            // RFC 9394: positions in the sorted result.
            {"SORT RETURN (PARTIAL 1:3) (REVERSE ARRIVAL) UTF-8 ALL", "* ESEARCH (TAG \"T\") PARTIAL (1:3 10,9,8)"},
            {"SORT RETURN (PARTIAL -1:-2) (SUBJECT) UTF-8 ALL", "* ESEARCH (TAG \"T\") PARTIAL (-1:-2 9:10)"},
            {"UID SORT RETURN (PARTIAL 2:4 COUNT) (DATE) UTF-8 ALL",
             "* ESEARCH (TAG \"T\") UID COUNT 10 PARTIAL (2:4 1,5,4)"},
            {"SORT RETURN (PARTIAL 11:20) (DATE) UTF-8 ALL", "* ESEARCH (TAG \"T\") PARTIAL (11:20 NIL)"},
            {"SORT RETURN (FOO) (DATE) UTF-8 ALL", "T BAD SORT Unknown RETURN option: FOO"},
            {"SORT RETURN (PARTIAL 1:2 ALL) (DATE) UTF-8 ALL", "T BAD SORT PARTIAL conflicts with ALL"},
        });
  // SAVE keeps the messages as a set, MIN and MAX or the page alone.
  Check(*Client,
        {
            {"SORT RETURN (SAVE) (REVERSE DATE) UTF-8 FROM alice", ""},
            {"UID SEARCH UID $", "* SEARCH 2 4"},
            {"SORT RETURN (SAVE MIN) (REVERSE DATE) UTF-8 ALL", "* ESEARCH (TAG \"T\") MIN 10"},
            {"UID SEARCH UID $", "* SEARCH 10"},
            {"SORT RETURN (SAVE PARTIAL -1:-2) (DATE) UTF-8 ALL", "* ESEARCH (TAG \"T\") PARTIAL (-1:-2 9:10)"},
            {"SORT (DATE) UTF-8 $", "* SORT 9 10"},
        });
}

TEST_F(SortThreadTest, Thread_BothAlgorithms_AsDovecotThreadsTheCorpus) {
  Start();
  auto Client = Selected();
  Check(*Client,
        {
            {"THREAD ORDEREDSUBJECT UTF-8 ALL", "* THREAD (2)(1 3)(5 4)(7 (6)(8)(9)(10))"},
            // 3 replies by In-Reply-To; 4's parent <gone@t> never came, so
            // it stays under 2; 6 and 7 name each other and the later
            // message's References lose; 10 repeats 7's Message-ID; 8 and 9
            // hang from a lost parent and join the "Dates" roots by subject.
            {"THREAD REFERENCES UTF-8 ALL", "* THREAD (1 (2 4)(3))(5)((7 6)(8)(9)(10))"},
            {"thread references us-ascii ALL", "* THREAD (1 (2 4)(3))(5)((7 6)(8)(9)(10))"},
            {"THREAD REFERENCES UTF-8 SUBJECT Dates", "* THREAD ((7 6)(8)(9)(10))"},
            {"THREAD REFERENCES UTF-8 NOT SUBJECT Dates", "* THREAD (1 (2 4)(3))(5)"},
            {"THREAD REFERENCES UTF-8 SUBJECT nothing", "* THREAD"},
            {"THREAD ORDEREDSUBJECT UTF-8 SUBJECT nothing", "* THREAD"},
        });
  EXPECT_EQ(Exchange(*Client, "T STORE 1 +FLAGS.SILENT (\\Deleted)").back(), "T OK STORE completed");
  EXPECT_EQ(Exchange(*Client, "T EXPUNGE").back(), "T OK EXPUNGE completed");
  // Without 1, 2 and 3 keep its place as a dummy.
  Check(*Client,
        {
            {"UID THREAD REFERENCES UTF-8 ALL", "* THREAD ((2 4)(3))(5)((7 6)(8)(9)(10))"},
            {"THREAD REFERENCES UTF-8 ALL", "* THREAD ((1 3)(2))(4)((6 5)(7)(8)(9))"},
            {"UID THREAD ORDEREDSUBJECT UTF-8 UID 2:5", "* THREAD (2)(5 4)(3)"},
        });
  Check(*Client,
        {
            {"THREAD FOO UTF-8 ALL", "T BAD THREAD Unknown threading algorithm: FOO"},
            {"THREAD (REFERENCES) UTF-8 ALL", "T BAD THREAD Missing algorithm"},
            {"THREAD REFERENCES UTF-8", "T BAD THREAD Missing search criteria"},
            {"THREAD REFERENCES", "T BAD THREAD Missing charset"},
            {"THREAD REFERENCES ISO-8859-1 ALL", "T NO [BADCHARSET (UTF-8 US-ASCII)] Unsupported charset"},
            {"UID THREAD REFERENCES UTF-8 NOTHING", "T BAD UID THREAD Unknown search key: NOTHING"},
        });
}

// Keys of the view read nothing; header keys and threading read each
// header once, whatever the search read of it; SIZE reads nothing where
// the store knows the sizes, as the file store does.
TEST_F(SortThreadTest, MessageReads_EachMessageOnceAtMost) {
  std::atomic<int> SourceReadCount{0}, HeaderReadCount{0};
  const auto Counted = [](std::atomic<int>& ACount, TqxImap4Server::TqxImap4GetMessageSourceEvent AEvent) {
    return [&ACount, AEvent](TqxImap4Server& Sender, TqxImap4CommandConnection& AConnection, TqxStringList& ALines,
                             const std::string& AName, const std::string& AMailBox, bool& Success) {
      ++ACount;
      AEvent(Sender, AConnection, ALines, AName, AMailBox, Success);
    };
  };
  Server.OnGetMessageSource = Counted(SourceReadCount, Server.OnGetMessageSource);
  Server.OnGetMessageHeader = Counted(HeaderReadCount, Server.OnGetMessageHeader);
  const struct {
    const char* Command;
    int SourceReads;
    int HeaderReads;
  } Cases[] = {
      {"SORT (ARRIVAL) UTF-8 ALL", 0, 0},
      {"SORT (REVERSE ARRIVAL) UTF-8 1:4 UNSEEN", 0, 0},
      {"SORT (SUBJECT FROM TO CC DATE) UTF-8 ALL", 0, 10},
      {"SORT (SUBJECT) UTF-8 FROM alice SUBJECT e", 0, 10},
      {"SORT (SUBJECT) UTF-8 2:4", 0, 3},
      {"SORT (SIZE) UTF-8 ALL", 0, 0},
      {"SORT (SUBJECT SIZE) UTF-8 FROM alice", 0, 10},
      {"SORT (DATE) UTF-8 BODY two", 10, 0},
      {"THREAD REFERENCES UTF-8 ALL", 0, 10},
      {"THREAD ORDEREDSUBJECT UTF-8 SUBJECT Dates", 0, 10},
  };
  Start();
  auto Client = Selected();
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Command);
    SourceReadCount = HeaderReadCount = 0;
    EXPECT_TRUE(Exchange(*Client, std::string("T ") + Case.Command).back().starts_with("T OK "));
    EXPECT_EQ(SourceReadCount, Case.SourceReads);
    EXPECT_EQ(HeaderReadCount, Case.HeaderReads);
  }
}

TEST_F(SortThreadTest, SwitchedOff_IsBad_AndNotAdvertised) {
  Start();
  auto Client = Selected();
  const std::string Offered = Exchange(*Client, "C CAPABILITY").front();
  for (const char* Word :
       {" SORT ", " THREAD=ORDEREDSUBJECT ", " THREAD=REFERENCES ", " ESORT ", " PARTIAL ", " SORT=DISPLAY"}) {
    SCOPED_TRACE(Word);
    EXPECT_NE(Offered.find(Word), std::string::npos);
  }
  Server.SetExtensions(TqxImap4Extensions::FromBits(TqxImap4Extensions::All().Bits() &
                                                   ~(uint64_t(1) << unsigned(TqxImap4Extension::exESort)) &
                                                   ~(uint64_t(1) << unsigned(TqxImap4Extension::exPartial))));
  EXPECT_EQ(Exchange(*Client, "C CAPABILITY").front().find(" ESORT"), std::string::npos);
  EXPECT_EQ(Exchange(*Client, "C CAPABILITY").front().find(" PARTIAL"), std::string::npos);
  Check(*Client,
        {
            {"SORT RETURN (MIN) (DATE) UTF-8 ALL", "T BAD SORT Sort criteria must be a list"},
            {"SEARCH RETURN (PARTIAL 1:2) ALL", "T BAD SEARCH Unknown RETURN option: PARTIAL"},
        });
  Check(*Client, {{"SORT (DATE) UTF-8 1:3", "* SORT 2 1 3"}});
  Server.SetExtensions(TqxImap4Extensions::FromBits(TqxImap4Extensions::All().Bits() &
                                                   ~(uint64_t(1) << unsigned(TqxImap4Extension::exSortDisplay))));
  EXPECT_EQ(Exchange(*Client, "C CAPABILITY").front().find(" SORT=DISPLAY"), std::string::npos);
  Check(*Client, {{"SORT (DISPLAYFROM) UTF-8 ALL", "T BAD SORT Unknown sort key: DISPLAYFROM"}});
  Server.SetExtensions({});
  const std::string None = Exchange(*Client, "C CAPABILITY").front();
  EXPECT_EQ(None.find(" SORT"), std::string::npos);
  EXPECT_EQ(None.find(" THREAD="), std::string::npos);
  Check(*Client,
        {
            {"SORT (DATE) UTF-8 ALL", "T BAD Invalid command: SORT"},
            {"UID SORT (DATE) UTF-8 ALL", "T BAD Invalid command: UID SORT"},
            {"THREAD REFERENCES UTF-8 ALL", "T BAD Invalid command: THREAD"},
            {"UID THREAD REFERENCES UTF-8 ALL", "T BAD Invalid command: UID THREAD"},
        });
}

}  // namespace
}  // namespace qx::test
