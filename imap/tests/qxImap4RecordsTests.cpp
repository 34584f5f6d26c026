#include <gtest/gtest.h>

#include <stdexcept>

#include "common/qxDateTime.h"
#include "imap/qxImap4Records.h"

namespace qx::test {
namespace {

using enum TqxMailMessageFlag;

TEST(Imap4Records, DefaultsAreTheOnesTheStoreAndServerRelyOn) {
  const TqxImap4MailBoxItem MailBox;
  EXPECT_EQ(MailBox.Flags, TqxMailMessageFlags::All());
  EXPECT_EQ(MailBox.PermanentFlags, (TqxMailMessageFlags{mfAnswered, mfFlagged, mfDeleted, mfSeen, mfDraft}));
  EXPECT_FALSE(MailBox.Subscribed);
  EXPECT_TRUE(MailBox.Attributes.Empty());

  const TDateTime Before = Now();
  const TqxImap4MessageItem Message("path");
  const TqxAppendMessageInfo Append;
  const TDateTime After = Now();
  EXPECT_EQ(Message.Name, "path");
  EXPECT_FALSE(Message.HasUID());
  EXPECT_EQ(Message.SequenceNumber, 0u);
  EXPECT_TRUE(Message.Flags.Empty());
  EXPECT_GE(Message.Date, Before);
  EXPECT_LE(Message.Date, After);
  EXPECT_GE(Append.Date, Before);
  EXPECT_LE(Append.Date, After);
}

TEST(Imap4MessageFilter, ConstructorTakesCriteriaFlagsUIDSwitchAndSet) {
  const TqxImap4MessageFilter Filter("UNSEEN", {mfDeleted}, true, "1:*");
  EXPECT_EQ(Filter.SearchCriteria, "UNSEEN");
  EXPECT_EQ(Filter.Flags, TqxMailMessageFlags{mfDeleted});
  EXPECT_TRUE(Filter.UseUID);
  EXPECT_EQ(Filter.MessageSet, "1:*");
}

TEST(Imap4MailBoxList, OwnsTheItemsItAdds) {
  TqxImap4MailBoxList List;
  List.Add().Name = "INBOX";
  List.Add().Name = "Sent";
  ASSERT_EQ(List.Count(), 2);
  EXPECT_EQ(List.Items(1).Name, "Sent");
  EXPECT_THROW(List.Items(2), std::out_of_range);
  List.Clear();
  EXPECT_EQ(List.Count(), 0);
}

TqxImap4ServerMailBoxInfo FilledInfo() {
  TqxImap4ServerMailBoxInfo Info;
  Info.Name = "INBOX";
  Info.RecentCount = 1;
  Info.FirstUnseen = 2;
  Info.MessageCount = 3;
  Info.Flags = {mfSeen};
  Info.PermanentFlags = {mfDraft};
  Info.UIDValidity = "42";
  Info.UIDNext = 7;
  Info.UnseenCount = 2;
  return Info;
}

TEST(Imap4MailBoxInfo, AssignCopiesUnseenCountOnlyFromAServerInfo) {
  const TqxImap4ServerMailBoxInfo Source = FilledInfo();
  TqxImap4ServerMailBoxInfo Target;
  Target.Assign(Source);
  EXPECT_EQ(Target.UnseenCount, 2u);
  EXPECT_EQ(Target.Name, "INBOX");
  EXPECT_EQ(Target.UIDNext, 7u);
  EXPECT_EQ(Target.PermanentFlags, TqxMailMessageFlags{mfDraft});

  TqxImap4MailBoxInfo Plain;
  Plain.Assign(Source);
  EXPECT_EQ(Plain.UIDValidity, "42");
  EXPECT_EQ(Plain.MessageCount, 3u);

  Plain.FirstUnseen = 9;
  Target.Assign(Plain);
  EXPECT_EQ(Target.FirstUnseen, 9u);
  EXPECT_EQ(Target.UnseenCount, 2u);
}

TEST(Imap4MailBoxInfo, ClearEmptiesEveryField) {
  TqxImap4ServerMailBoxInfo Info = FilledInfo();
  TqxImap4MailBoxInfo& AsBase = Info;
  AsBase.Clear();
  EXPECT_EQ(Info.Name, "");
  EXPECT_EQ(Info.RecentCount + Info.FirstUnseen + Info.MessageCount + Info.UIDNext + Info.UnseenCount, 0u);
  EXPECT_TRUE(Info.Flags.Empty());
  EXPECT_TRUE(Info.PermanentFlags.Empty());
  EXPECT_EQ(Info.UIDValidity, "");
}

}  // namespace
}  // namespace qx::test
