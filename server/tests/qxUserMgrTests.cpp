#include "server/qxMailUserMgr.h"

#include <gtest/gtest.h>

using namespace qx;

namespace {

class UserAccountsTest : public ::testing::Test {
protected:
  void SetUp() override {
    Add("Alice", "Secret1", "Alice A.", "alice@example.org");
    Add("bob", "hunter2", "Bob", "bob@example.org");
    Add("ALICE", "other", "Second Alice", "alice2@example.org");
  }
  TqxMailUserAccountItem* Add(const char* AUser, const char* APassword, const char* ADisplay, const char* AEmail) {
    TqxMailUserAccountItem* Item = Accounts.Add();
    Item->SetUserName(AUser);
    Item->SetPassword(APassword);
    Item->SetDisplayName(ADisplay);
    Item->SetEmail(AEmail);
    return Item;
  }
  TqxMailUserAccountList Accounts;
};

}  // namespace

TEST_F(UserAccountsTest, FindAccount_FollowsCaseRuleAndReturnsEarliest) {
  const struct {
    bool CaseInsensitive;
    const char* Name;
    const char* ExpectedEmail;  // nullptr: not found
  } Cases[] = {
      {true, "alice", "alice@example.org"},  {true, "ALICE", "alice@example.org"},
      {true, "BOB", "bob@example.org"},      {false, "Alice", "alice@example.org"},
      {false, "ALICE", "alice2@example.org"}, {false, "alice", nullptr},
      {false, "BOB", nullptr},               {true, "carol", nullptr},
      {true, "", nullptr},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(std::string(Case.Name) + (Case.CaseInsensitive ? " insensitive" : " exact"));
    Accounts.SetCaseInsensitive(Case.CaseInsensitive);
    TqxMailUserAccountItem* Found = Accounts.FindAccount(Case.Name);
    if (Case.ExpectedEmail == nullptr) {
      EXPECT_EQ(Found, nullptr);
    } else {
      ASSERT_NE(Found, nullptr);
      EXPECT_EQ(Found->Email(), Case.ExpectedEmail);
    }
  }
}

TEST_F(UserAccountsTest, CheckPassword_ComparesExactlyWhateverTheListsCaseRule) {
  const struct {
    bool CaseInsensitive;
    const char* Password;
    bool Accepted;
  } Cases[] = {
      {true, "Secret1", true},  {true, "sECRET1", false}, {true, "SECRET1", false}, {true, "Secret2", false},
      {true, "Secret", false},  {true, "Secret11", false}, {false, "Secret1", true}, {false, "secret1", false},
      {false, "", false},
  };
  TqxUserAccountItem* Alice = Accounts.Items(0);
  for (const auto& Case : Cases) {
    SCOPED_TRACE(std::string(Case.Password) + (Case.CaseInsensitive ? " insensitive" : " exact"));
    Accounts.SetCaseInsensitive(Case.CaseInsensitive);
    EXPECT_EQ(Alice->CheckPassword(Case.Password), Case.Accepted);
  }
}

TEST(UserAccountItem, CheckPassword_WithoutListComparesExactly) {
  TqxUserAccountItem Item;
  Item.SetPassword("Pass");
  EXPECT_TRUE(Item.CheckPassword("Pass"));
  EXPECT_FALSE(Item.CheckPassword("pass"));
  TqxUserAccountItem Empty;
  EXPECT_TRUE(Empty.CheckPassword(""));
}

TEST(UserAccountItem, CheckPassword_AHashWinsOverTheClearPassword) {
  TqxUserAccountItem Item;
  Item.SetPassword("clear");
  // "Correct Horse", made by mkpasswd -m yescrypt.
  Item.SetPasswordHash("$y$j9T$e/QPj.ewmJgqe/m72VrfH0$8YJp7bqccuQDD1mljxy8UmiEfBrL1Hh0AlFsbiM84q7");
  EXPECT_TRUE(Item.CheckPassword("Correct Horse"));
  EXPECT_FALSE(Item.CheckPassword("correct horse"));
  EXPECT_FALSE(Item.CheckPassword("clear"));
  // A hash that cannot be checked lets nothing in, not even an empty password.
  Item.SetPasswordHash("$y$broken");
  EXPECT_FALSE(Item.CheckPassword(""));
  EXPECT_FALSE(Item.CheckPassword("clear"));
}

TEST_F(UserAccountsTest, Assign_CopiesItemsEmailAndCaseSwitch) {
  Accounts.SetCaseInsensitive(true);
  Accounts.Items(1)->SetPasswordHash("$6$hash");
  TqxMailUserAccountList Copy;
  Copy.Add()->SetUserName("stale");
  Copy.Assign(Accounts);
  ASSERT_EQ(Copy.Count(), 3);
  EXPECT_TRUE(Copy.CaseInsensitive());
  EXPECT_EQ(Copy.Items(1)->UserName(), "bob");
  EXPECT_EQ(Copy.Items(1)->Password(), "hunter2");
  EXPECT_EQ(Copy.Items(1)->PasswordHash(), "$6$hash");
  EXPECT_EQ(Copy.Items(1)->DisplayName(), "Bob");
  EXPECT_EQ(Copy.Items(1)->Email(), "bob@example.org");
  EXPECT_EQ(Copy.Items(1)->Collection(), &Copy);
  EXPECT_NE(Copy.Items(1), Accounts.Items(1));
}

TEST(UserAccountItem, Assign_FromPlainAccountKeepsEmail) {
  TqxUserAccountItem Plain;
  Plain.SetUserName("u");
  TqxMailUserAccountItem Mail;
  Mail.SetEmail("keep@example.org");
  Mail.Assign(Plain);
  EXPECT_EQ(Mail.UserName(), "u");
  EXPECT_EQ(Mail.Email(), "keep@example.org");
}

namespace {
// Counts destructions, so a test can see who freed the account.
class CountedAccount : public TqxMailUserAccountItem {
public:
  explicit CountedAccount(int& ADestroyed) : FDestroyed(ADestroyed) {}
  ~CountedAccount() override { ++FDestroyed; }

private:
  int& FDestroyed;
};
}  // namespace

TEST_F(UserAccountsTest, Wrapper_DestroysOnlyWhatItOwns) {
  int Destroyed = 0;
  {
    TqxMailUserAccountWrapper Owned(new CountedAccount(Destroyed), true);
    ASSERT_NE(Owned.Account(), nullptr);
  }
  EXPECT_EQ(Destroyed, 1);
  {
    TqxMailUserAccountWrapper Borrowed(Accounts.FindAccount("bob"), false);
    EXPECT_EQ(Borrowed.Account()->Email(), "bob@example.org");
  }
  ASSERT_EQ(Accounts.Count(), 3);
  EXPECT_EQ(Accounts.Items(1)->UserName(), "bob");
  TqxMailUserAccountWrapper None(nullptr, false);
  EXPECT_EQ(None.Account(), nullptr);
}
