// The NTLM account database: case-blind lookups that hand back the
// database's spelling, Samba password files, and reads while it changes.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "common/qxUtils.h"
#include "security/qxNtlmAccounts.h"
#include "security/tests/qxCryptTestSupport.h"

namespace qx::test {
namespace {

std::string HexOf(const TqxNtlmHash& AHash) { return LowerHex(TBytes(AHash.begin(), AHash.end())); }

// NT hash of "Password" (MS-NLMP 4.2.4) and of "secret".
constexpr char cPasswordHash[] = "a46ecfd7d3e5be03630ec990b6f5164d";
// Both hashes are in lower case because HexOf prints lower case and the tests compare text, not
// bytes.
constexpr char cSecretHash[] = "879f1a8e72548d34f8223e1693f8655d";

TEST(NtlmAccounts, Find_IgnoresCaseAndAnswersTheDatabaseSpelling) {
  TqxNtlmMemoryAccounts Accounts;
  Accounts.AddPassword("Alice", "Password");
  Accounts.AddPassword("J\xc3\xa9r\xc3\xb4me", "secret");  // "Jérôme": Latin-1 letters fold too
  for (const char* Asked : {"Alice", "alice", "ALICE", "aLiCe"}) {
    const auto Found = Accounts.Find(Asked);
    ASSERT_TRUE(Found) << Asked;
    // The answer must carry the spelling the account was added with, not the one asked for, so all
    // four questions end in the same name and hash.
    EXPECT_EQ(Found->UserName, "Alice");
    EXPECT_EQ(HexOf(Found->NtHash), cPasswordHash);
  }
  // The accented letters differ in case as well: C3 A9 is stored and C3 89 is asked for. A fold
  // limited to ASCII would leave those bytes different and find nothing.
  const auto Accented = Accounts.Find("J\xc3\x89R\xc3\x94ME");
  ASSERT_TRUE(Accented);
  EXPECT_EQ(Accented->UserName, "J\xc3\xa9r\xc3\xb4me");
  // A lookup needs the whole name, so a prefix of a stored one finds nothing, and neither does the
  // empty name.
  EXPECT_FALSE(Accounts.Find("Alic"));
  EXPECT_FALSE(Accounts.Find(""));

  // The same user again, in another case, replaces the account.
  Accounts.AddPassword("ALICE", "secret");
  // Still two accounts, because the new spelling replaced the first user instead of standing
  // beside it. Both the spelling and the hash must now come from the later call.
  EXPECT_EQ(Accounts.Count(), 2u);
  EXPECT_EQ(Accounts.Find("alice")->UserName, "ALICE");
  EXPECT_EQ(HexOf(Accounts.Find("alice")->NtHash), cSecretHash);
  EXPECT_THROW(Accounts.AddPassword("", "x"), EqxNtlmAccountsError);
}

TEST(NtlmAccounts, SmbPasswd_TakesUsableAccountsAndSkipsTheRest) {
  // The empty std::string in front makes each + a string concatenation. Without it the sum would
  // begin with a literal and a char array, which does not compile.
  const std::string Text = std::string() +
      "# Samba password file\n"
      "\n"
      "   \n"
      "alice:1000:XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX:" + cPasswordHash + ":[U          ]:LCT-5F5E1000:\n"
      "Bob:1001:AAD3B435B51404EEAAD3B435B51404EE:878D8014606CDA29677A44EFA1353FC7:[UX         ]:LCT-5F5E1000:\r\n"
      "carol:1002:XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX:" + cSecretHash + ":[DU         ]:LCT-5F5E1000:\n"
      "dave:1003:NO PASSWORDXXXXXXXXXXXXXXXXXXXXX:NO PASSWORDXXXXXXXXXXXXXXXXXXXXX:[NU         ]:LCT-0:\n"
      "erin:1004:XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX:XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX:[U          ]:LCT-0:\n"
      "host$:1005:XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX:" + cSecretHash + ":[W          ]:LCT-0:\n"
      "frank:1006:XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX:" + cSecretHash + ":[LU         ]:LCT-0:\n"
      "old:1007:XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX:" + cSecretHash + "\n"
      "nolf:1008:XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX:" + cSecretHash + ":[U          ]:LCT-0:";
  TqxNtlmMemoryAccounts Accounts;
  // The four are alice, Bob, old and nolf. The comment line, the blank lines and the unusable
  // accounts are passed over without an error and are not part of the returned number.
  EXPECT_EQ(Accounts.LoadSmbPasswdText(Text, "smbpasswd"), 4u);
  EXPECT_EQ(Accounts.Count(), 4u);
  EXPECT_EQ(HexOf(Accounts.Find("ALICE")->NtHash), cPasswordHash);
  EXPECT_EQ(Accounts.Find("bob")->UserName, "Bob");
  EXPECT_EQ(HexOf(Accounts.Find("bob")->NtHash), cSecretHash);  // upper-case hex reads the same
  // This line stops after the NT hash, with no flags field at all, and is still taken.
  EXPECT_TRUE(Accounts.Find("old"));
  // The last line of the text has no line feed and must not be lost for it.
  EXPECT_TRUE(Accounts.Find("nolf"));
  // The flags of carol hold D, those of dave N, of host$ W and of frank L; the U beside the L does
  // not save frank. The flags of erin are the same as those of alice, but the NT hash is all X and
  // gives nothing to check against.
  for (const char* Skipped : {"carol", "dave", "erin", "host$", "frank"}) EXPECT_FALSE(Accounts.Find(Skipped)) << Skipped;
}

TEST(NtlmAccounts, SmbPasswd_MalformedLine_NamesFileAndLineAndAddsNothing) {
  const std::string Good = std::string("alice:1000:XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX:") + cPasswordHash + ":[U          ]:LCT-0:\n";
  const std::string Hash = cSecretHash;
  const struct {
    const char* Name;
    std::string Line;
    const char* Reason;
  } Cases[] = {
      {"three fields", "bob:1001:" + Hash, "not user:uid:LM hash:NT hash"},
      {"no user", ":1001:XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX:" + Hash + ":[U]:", "no user name"},
      {"user name with a slash", "../bob:1001:XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX:" + Hash + ":[U]:", "not a plain name"},
      {"uid not a number", "bob:x1:XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX:" + Hash + ":[U]:", "uid is not a number"},
      {"short NT hash", "bob:1001:XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX:" + Hash.substr(1) + ":[U]:", "NT hash field"},
      {"NT hash not hex", "bob:1001:XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX:" + Hash.substr(0, 31) + "g:[U]:", "NT hash field"},
      {"LM hash not hex", "bob:1001:" + Hash.substr(0, 31) + "z:" + Hash + ":[U]:", "LM hash field"},
      {"flags without brackets", "bob:1001:XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX:" + Hash + ":U:", "not in brackets"},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TqxNtlmMemoryAccounts Accounts;
    try {
      Accounts.LoadSmbPasswdText(Good + "# comment\n" + Case.Line + "\n", "/etc/trelvan/ntlm.passwd");
      ADD_FAILURE() << "no error";
    } catch (const EqxNtlmAccountsError& E) {
      const std::string Message = E.what();
      EXPECT_NE(Message.find("/etc/trelvan/ntlm.passwd, line 3"), std::string::npos) << Message;
      EXPECT_NE(Message.find(Case.Reason), std::string::npos) << Message;
      // What the line holds stays out of the message.
      EXPECT_EQ(Message.find(Hash.substr(0, 16)), std::string::npos) << Message;
      EXPECT_EQ(Message.find("bob"), std::string::npos) << Message;
    }
    EXPECT_EQ(Accounts.Count(), 0u);
  }
}

TEST(NtlmAccounts, SmbPasswdFile_ReadsTheFileOrNamesIt) {
  const std::string Name = ::testing::TempDir() + "ntlm-accounts-test.passwd";
  std::FILE* File = std::fopen(Name.c_str(), "wb");
  ASSERT_NE(File, nullptr);
  std::fprintf(File, "alice:1000:XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX:%s:[U          ]:LCT-0:\n", cPasswordHash);
  std::fclose(File);
  TqxNtlmMemoryAccounts Accounts;
  EXPECT_EQ(Accounts.LoadSmbPasswdFile(Name), 1u);
  EXPECT_TRUE(Accounts.Find("alice"));
  // With the file gone, the same call has to fail on reading, and the message must then hold the
  // path.
  std::remove(Name.c_str());
  try {
    Accounts.LoadSmbPasswdFile(Name);
    ADD_FAILURE() << "no error";
  } catch (const EqxNtlmAccountsError& E) {
    EXPECT_NE(std::string(E.what()).find(Name), std::string::npos) << E.what();
  }
}

TEST(NtlmAccounts, ReadsWhileAnotherThreadAdds) {
  TqxNtlmMemoryAccounts Accounts;
  Accounts.AddPassword("alice", "Password");
  std::atomic<bool> Stop{false};
  std::atomic<int> Misses{0};
  std::vector<std::thread> Readers;
  for (int I = 0; I < 3; ++I)
    Readers.emplace_back([&] {
      // The account is there before the first reader starts and is never removed, so each Find has
      // to succeed. A miss would mean that a reader saw the database in the middle of a change.
      while (!Stop.load())
        if (!Accounts.Find("ALICE")) ++Misses;
    });
  for (int I = 0; I < 200; ++I) Accounts.AddPassword("user" + std::to_string(I), "pw");
  Stop = true;
  // The readers use Accounts, Stop and Misses by reference, so they must be joined before these go
  // out of scope. Joining also makes the miss count final before it is checked.
  for (std::thread& Reader : Readers) Reader.join();
  EXPECT_EQ(Misses.load(), 0);
  // The 200 added users and the one from the start.
  EXPECT_EQ(Accounts.Count(), 201u);
}

}  // namespace
}  // namespace qx::test
