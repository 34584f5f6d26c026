#include "server/qxServerGuard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "server/qxTcpServer.h"
#include "testing/qxClient.h"
#include "testing/qxPatience.h"
#include "testing/qxServerLog.h"

using namespace qx;
using namespace qx::test;

namespace {

constexpr int cPort = 143;

// A guard on a clock the test sets, whose waits are recorded instead of slept.
class TTestGuard : public TqxServerGuard {
public:
  std::atomic<uint32_t> Tick{1000};
  // Runs inside Sleep, outside the guard lock; set before any check starts.
  std::function<void(int)> OnSleep;

  std::vector<int> TakeDelays() {
    std::lock_guard Guard(FDelayLock);
    return std::exchange(FDelays, {});
  }

protected:
  uint32_t CurrentTickCount() override { return Tick.load(); }
  void Sleep(int AMilliseconds) override {
    {
      std::lock_guard Guard(FDelayLock);
      FDelays.push_back(AMilliseconds);
    }
    if (OnSleep) OnSleep(AMilliseconds);
  }

private:
  std::mutex FDelayLock;
  std::vector<int> FDelays;  // guarded by FDelayLock
};

struct TEvent {
  std::string Text;
  uint32_t Time;
};

// Every event the guard fires, in order: "block 10.0.0.1:143",
// "add-user bob@10.0.0.1:143".
class TGuardEvents {
public:
  void Attach(TqxServerGuard& AGuard) {
    auto Connection = [this](const char* AName) {
      return [this, AName](TqxServerGuard&, const std::string& AIP, int APort, uint32_t ATime) {
        Add(std::string(AName) + " " + AIP + ":" + std::to_string(APort), ATime);
      };
    };
    auto User = [this](const char* AName) {
      return [this, AName](TqxServerGuard&, const std::string& AUser, const std::string& AIP, int APort,
                           uint32_t ATime) {
        Add(std::string(AName) + " " + AUser + "@" + AIP + ":" + std::to_string(APort), ATime);
      };
    };
    AGuard.OnAllowConnection = Connection("allow");
    AGuard.OnBlockConnection = Connection("block");
    AGuard.OnAddConnection = Connection("add");
    AGuard.OnRemoveConnection = Connection("remove");
    AGuard.OnLockUser = User("lock-user");
    AGuard.OnAddUser = User("add-user");
    AGuard.OnRemoveUser = User("remove-user");
  }
  void Add(std::string AText, uint32_t ATime) {
    std::lock_guard Guard(FLock);
    FEvents.push_back({std::move(AText), ATime});
  }
  std::vector<std::string> Take() {
    std::lock_guard Guard(FLock);
    std::vector<std::string> Result;
    for (const auto& Event : FEvents) Result.push_back(Event.Text);
    FEvents.clear();
    return Result;
  }
  std::vector<TEvent> TakeWithTimes() {
    std::lock_guard Guard(FLock);
    return std::exchange(FEvents, {});
  }

private:
  std::mutex FLock;
  std::vector<TEvent> FEvents;  // guarded by FLock
};

using TLines = std::vector<std::string>;

class ServerGuardTest : public ::testing::Test {
protected:
  void SetUp() override { Events.Attach(Guard); }
  void FixedDelays() {
    TqxGuardLoginDelay Delay;
    Delay.SetIsRandom(false);
    Guard.SetLoginDelay(Delay);
  }
  bool Fail(const std::string& AUser, const std::string& AIP = "10.0.0.1") {
    return Guard.CanLogin(AUser, false, AIP, cPort);
  }

  TTestGuard Guard;
  TGuardEvents Events;
};

}  // namespace

TEST_F(ServerGuardTest, ConnectionRate_SeventhInWindowRefused_FirstAfterPeriodStartsNewWindow) {
  // The second start crosses the wrap of the 32-bit tick count.
  for (const uint32_t Start : {1000u, 0xFFFFFFF0u}) {
    SCOPED_TRACE(Start);
    Guard.Reset();
    Guard.Tick = Start;
    for (int I = 0; I < 6; ++I) {
      Guard.Tick = Start + uint32_t(I) * 10000;
      EXPECT_TRUE(Guard.CanConnect("10.0.0.1", cPort)) << I;
    }
    Guard.Tick = Start + 59999;
    EXPECT_FALSE(Guard.CanConnect("10.0.0.1", cPort));
    EXPECT_TRUE(Guard.CanConnect("10.0.0.2", cPort));  // per address
    Events.Take();

    // Later connections did not extend the window.
    Guard.Tick = Start + 60000;
    EXPECT_TRUE(Guard.CanConnect("10.0.0.1", cPort));
    EXPECT_EQ((TLines{"remove 10.0.0.1:143", "add 10.0.0.1:143", "allow 10.0.0.1:143"}), Events.Take());
    EXPECT_EQ(Guard.ConnectionRecordCount(), 2);
  }
}

TEST_F(ServerGuardTest, AddressLists_DecideBeforeTheRateAndMatchWholeEntriesOrTheGroup) {
  const struct {
    const char* Name;
    TqxStringList White, Black;
    bool WhiteOnly;
    std::string IP;
    bool Allowed;
    TLines Events;
  } Cases[] = {
      {"on no list: counted", {}, {}, false, "10.0.0.1", true, {"add 10.0.0.1:1", "allow 10.0.0.1:1"}},
      {"white: not counted", {"10.0.0.1"}, {}, false, "10.0.0.1", true, {"allow 10.0.0.1:1"}},
      {"black beats white", {"10.0.0.1"}, {"10.0.0.1"}, false, "10.0.0.1", false, {"block 10.0.0.1:1"}},
      {"black group", {}, {"192.168.1.*"}, false, "192.168.1.20", false, {"block 192.168.1.20:1"}},
      {"white group", {"192.168.1.*"}, {}, true, "192.168.1.20", true, {"allow 192.168.1.20:1"}},
      {"group is up to the last dot", {}, {"192.168.*"}, false, "192.168.1.20", true,
       {"add 192.168.1.20:1", "allow 192.168.1.20:1"}},
      {"whole entries only", {}, {"10.0.0.1"}, false, "10.0.0.10", true,
       {"add 10.0.0.10:1", "allow 10.0.0.10:1"}},
      {"entries ignore case", {}, {"FE80::A"}, false, "fe80::a", false, {"block fe80::a:1"}},
      {"no dot, no group", {}, {"*", ".*", "fe80::a.*"}, false, "fe80::a", true,
       {"add fe80::a:1", "allow fe80::a:1"}},
      {"white only: others refused", {"10.0.0.2"}, {}, true, "10.0.0.1", false, {}},
      {"white only, empty white list", {}, {}, true, "127.0.0.1", false, {}},
      {"empty address", {""}, {}, false, "", false, {"block :1"}},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TTestGuard Fresh;
    TGuardEvents FreshEvents;
    FreshEvents.Attach(Fresh);
    Fresh.SetWhiteIPList(Case.White);
    Fresh.SetBlackIPList(Case.Black);
    Fresh.SetAllowWhiteListOnly(Case.WhiteOnly);
    EXPECT_EQ(Fresh.CanConnect(Case.IP, 1), Case.Allowed);
    EXPECT_EQ(FreshEvents.Take(), Case.Events);
  }
}

TEST_F(ServerGuardTest, WhiteListedAddress_BypassesTheRateLimit) {
  Guard.SetWhiteIPList({"10.0.0.*"});
  for (int I = 0; I < 20; ++I) EXPECT_TRUE(Guard.CanConnect("10.0.0.1", cPort)) << I;
  EXPECT_EQ(Guard.ConnectionRecordCount(), 0);
}

TEST_F(ServerGuardTest, OnCanConnect_HandledDecidesAlone_UnhandledAnswerIsIgnored) {
  const struct {
    const char* Name;
    bool Allowed, Handled;
    const char* IP;
    bool Expected;
  } Cases[] = {
      {"handled admits a black-listed address", true, true, "10.6.6.6", true},
      {"handled refuses a white-listed address", false, true, "10.0.0.7", false},
      {"unhandled Allowed changes nothing", true, false, "10.6.6.6", false},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Events.Take();
    Guard.SetBlackIPList({"10.6.6.6"});
    Guard.SetWhiteIPList({"10.0.0.7"});
    Guard.Tick = 4242;
    Guard.OnCanConnect = [&](TqxServerGuard& Sender, const std::string& AIP, int APort, uint32_t ATime,
                             bool& Allowed, bool& Handled) {
      EXPECT_EQ(&Sender, &Guard);
      EXPECT_EQ(AIP, Case.IP);
      EXPECT_EQ(APort, cPort);
      EXPECT_EQ(ATime, 4242u);
      EXPECT_FALSE(Allowed);
      EXPECT_FALSE(Handled);
      Allowed = Case.Allowed;
      Handled = Case.Handled;
    };
    EXPECT_EQ(Guard.CanConnect(Case.IP, cPort), Case.Expected);
    if (Case.Handled) {
      EXPECT_EQ(Events.Take(), TLines{});
    }
  }
}

TEST_F(ServerGuardTest, Login_LockedUserAndBlackListedAddressRefusedEvenWithTheRightPassword) {
  Guard.SetLockedUsers({"Admin"});
  Guard.SetBlackIPList({"10.6.6.*"});
  EXPECT_FALSE(Guard.CanLogin("admin", true, "10.0.0.1", cPort));
  EXPECT_TRUE(Guard.CanLogin("administrator", true, "10.0.0.1", cPort));
  EXPECT_FALSE(Guard.CanLogin("bob", true, "10.6.6.6", cPort));
  EXPECT_EQ((TLines{"lock-user admin@10.0.0.1:143", "block 10.6.6.6:143"}), Events.Take());
  EXPECT_EQ(Guard.TakeDelays(), std::vector<int>{});
  EXPECT_EQ(Guard.UserRecordCount(), 0);
}

TEST_F(ServerGuardTest, FailedLogins_WaitLongerEachTime_SuccessClearsTheRecord) {
  FixedDelays();
  Guard.Tick = 0x12345;  // the login events carry 16-bit times
  EXPECT_FALSE(Fail("bob"));
  EXPECT_FALSE(Fail("bob"));
  EXPECT_FALSE(Fail("bob"));
  EXPECT_FALSE(Fail("bob", "10.0.0.2"));  // per user and address
  EXPECT_EQ((std::vector<int>{1000, 2000, 3000, 1000}), Guard.TakeDelays());
  const auto Added = Events.TakeWithTimes();
  ASSERT_EQ(Added.size(), 2u);
  EXPECT_EQ(Added[0].Text, "add-user bob@10.0.0.1:143");
  EXPECT_EQ(Added[0].Time, 0x2345u);
  EXPECT_EQ(Added[1].Text, "add-user bob@10.0.0.2:143");

  EXPECT_TRUE(Guard.CanLogin("bob", true, "10.0.0.1", 993));
  EXPECT_EQ((TLines{"remove-user bob@10.0.0.1:143"}), Events.Take());
  EXPECT_FALSE(Fail("bob"));
  EXPECT_FALSE(Fail("bob", "10.0.0.2"));
  EXPECT_EQ((std::vector<int>{1000, 2000}), Guard.TakeDelays());
}

TEST_F(ServerGuardTest, LoginDelay_FreeFailuresWaitTheRandomPartOnly_NoWaitPassesTheCeiling) {
  const struct {
    const char* Name;
    int FreeFailures;
    bool Random;  // Min 100, Max 101: a random part of exactly 100
    int Ceiling;
    std::vector<int> Delays;
  } Cases[] = {
      {"defaults, fixed", 0, false, 15000, {1000, 2000, 3000, 4000, 5000, 6000}},
      {"two free, then growing, capped", 2, false, 2500, {0, 0, 1000, 2000, 2500, 2500}},
      {"one free with a random part", 1, true, 100000, {100, 1200, 2300, 3400, 4500, 5600}},
      {"ceiling 0: no wait at all", 0, true, 0, {0, 0, 0, 0, 0, 0}},
      {"the default ceiling", 0, false, TqxGuardLoginDelay().Ceiling(), {1000, 2000, 3000, 4000, 5000, 6000}},
  };
  EXPECT_EQ(TqxGuardLoginDelay().Ceiling(), 15000);
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Guard.Reset();
    TqxGuardLoginDelay Delay;
    Delay.SetIsRandom(Case.Random);
    Delay.SetMin(100);
    Delay.SetMax(101);
    Delay.SetFreeFailures(Case.FreeFailures);
    Delay.SetCeiling(Case.Ceiling);
    Guard.SetLoginDelay(Delay);
    std::vector<int> Delays;
    for (size_t I = 0; I < Case.Delays.size(); ++I) {
      int Wait = -1;
      EXPECT_FALSE(Guard.CanLogin("bob", false, "10.0.0.1", cPort, Wait));
      Delays.push_back(Wait);
    }
    EXPECT_EQ(Delays, Case.Delays);
  }
  // A host's own wait meets the ceiling too.
  Guard.OnGetDelay = [](TqxServerGuard&, TqxGuardUserInfo&, int& ADelay, bool& Handled) {
    ADelay = 10 * 60 * 1000;
    Handled = true;
  };
  Guard.SetLoginDelay(TqxGuardLoginDelay{});
  int Wait = 0;
  Guard.CanLogin("carol", false, "10.0.0.1", cPort, Wait);
  EXPECT_EQ(Wait, 15000);
  // Nothing above slept: the wait is the caller's to schedule.
  EXPECT_EQ(Guard.TakeDelays(), std::vector<int>{});
}

TEST_F(ServerGuardTest, UserRecords_ExpireALifetimeAfterTheirLatestFailure) {
  FixedDelays();
  Guard.SetUserRecordLifetime(60000);
  Guard.SetUserRecordLifetime(0);  // ignored
  EXPECT_EQ(Guard.UserRecordLifetime(), 60000);
  // The second start crosses the wrap of the 32-bit tick count.
  for (const uint32_t Start : {1000u, 0xFFFFFFF0u}) {
    SCOPED_TRACE(Start);
    Guard.Reset();
    Guard.Tick = Start;
    int Wait = 0;
    Guard.CanLogin("bob", false, "10.0.0.1", cPort, Wait);
    Guard.Tick = Start + 30000;
    Guard.CanLogin("bob", false, "10.0.0.1", cPort, Wait);  // renews bob's record
    Guard.CanLogin("carol", false, "10.0.0.1", cPort, Wait);
    EXPECT_EQ(Wait, 1000);
    Events.Take();

    Guard.Tick = Start + 89999;
    EXPECT_TRUE(Guard.CanLogin("dave", true, "10.0.0.1", cPort, Wait));
    EXPECT_EQ(Guard.UserRecordCount(), 2);
    Guard.Tick = Start + 90000;
    EXPECT_TRUE(Guard.CanLogin("dave", true, "10.0.0.1", cPort, Wait));
    EXPECT_EQ((TLines{"remove-user carol@10.0.0.1:143", "remove-user bob@10.0.0.1:143"}), Events.Take());
    EXPECT_EQ(Guard.UserRecordCount(), 0);
    Guard.CanLogin("bob", false, "10.0.0.1", cPort, Wait);
    EXPECT_EQ(Wait, 1000) << "a fresh record";
  }
}

TEST_F(ServerGuardTest, MaxOpen_RefusesAnAddressWithThatManyOpenUntilOneCloses) {
  TqxGuardConnectionLimit Limit;
  Limit.SetMax(100);
  Limit.SetMaxOpen(2);
  Guard.SetConnectionLimit(Limit);
  Guard.SetWhiteIPList({"10.9.9.9"});
  EXPECT_TRUE(Guard.CanConnect("10.0.0.1", cPort));
  EXPECT_TRUE(Guard.CanConnect("10.0.0.1", cPort));
  EXPECT_TRUE(Guard.CanConnect("10.0.0.2", cPort));
  Events.Take();
  EXPECT_FALSE(Guard.CanConnect("10.0.0.1", cPort));
  EXPECT_EQ((TLines{"block 10.0.0.1:143"}), Events.Take());
  EXPECT_EQ(Guard.OpenConnectionCount("10.0.0.1"), 2);

  Guard.ConnectionClosed("10.0.0.1");
  EXPECT_TRUE(Guard.CanConnect("10.0.0.1", cPort));
  // White-listed addresses are counted but never refused for it.
  for (int I = 0; I < 5; ++I) EXPECT_TRUE(Guard.CanConnect("10.9.9.9", cPort));
  EXPECT_EQ(Guard.OpenConnectionCount("10.9.9.9"), 5);
  // Closes of connections it never counted change nothing.
  Guard.ConnectionClosed("10.7.7.7");
  Guard.SetEnableConnectCheck(false);
  EXPECT_TRUE(Guard.CanConnect("10.0.0.2", cPort));
  Guard.SetEnableConnectCheck(true);
  Guard.ConnectionClosed("10.0.0.2");
  Guard.ConnectionClosed("10.0.0.2");
  EXPECT_EQ(Guard.OpenConnectionCount("10.0.0.2"), 0);
  EXPECT_EQ(Guard.OpenConnectionCount("10.7.7.7"), 0);
  // Reset forgets records, not the connections still open.
  Guard.Reset();
  EXPECT_EQ(Guard.OpenConnectionCount("10.0.0.1"), 2);
}

TEST_F(ServerGuardTest, RandomDelay_DrawsFromMinToBelowMax_IncrementAddsOnTop) {
  TqxGuardLoginDelay Delay;
  Delay.SetMin(10);
  Delay.SetMax(12);
  Delay.SetIsIncremental(false);
  Guard.SetLoginDelay(Delay);
  for (int I = 0; I < 200; ++I) Fail("bob");
  const auto Drawn = Guard.TakeDelays();
  EXPECT_EQ((std::set<int>{10, 11}), std::set<int>(Drawn.begin(), Drawn.end()));

  // Min = Max leaves no random part; a zero wait is not slept at all.
  Delay.SetMax(10);
  Guard.SetLoginDelay(Delay);
  Fail("carol");
  EXPECT_EQ(Guard.TakeDelays(), std::vector<int>{});

  Guard.SetLoginDelay(TqxGuardLoginDelay{});
  Fail("dave");
  Fail("dave");
  const auto Defaults = Guard.TakeDelays();
  ASSERT_EQ(Defaults.size(), 2u);
  EXPECT_GE(Defaults[0], 1010);
  EXPECT_LE(Defaults[0], 5999);
  EXPECT_GE(Defaults[1], Defaults[0] + 1010);
  EXPECT_LE(Defaults[1], Defaults[0] + 5999);
}

TEST_F(ServerGuardTest, OnGetDelay_HandledDecidesTheWaitAndBecomesLastDelay) {
  FixedDelays();
  Guard.OnGetDelay = [](TqxServerGuard&, TqxGuardUserInfo& AUser, int& ADelay, bool& Handled) {
    EXPECT_EQ(ADelay, 0);
    EXPECT_FALSE(Handled);
    if (AUser.UserName() != "bob") return;
    ADelay = AUser.LastDelay() * 2 + 100;
    Handled = true;
  };
  Fail("bob");
  Fail("bob");
  Fail("bob");
  Fail("carol");
  EXPECT_EQ((std::vector<int>{100, 300, 700, 1000}), Guard.TakeDelays());
}

TEST_F(ServerGuardTest, OnCanLogin_HandledDecidesWithoutWaitOrRecord) {
  for (const bool Answer : {true, false}) {
    SCOPED_TRACE(Answer);
    Guard.SetLockedUsers({"bob"});
    Guard.OnCanLogin = [&](TqxServerGuard&, const std::string& AUser, const std::string& AIP, int APort,
                           uint32_t, bool& Allowed, bool& Handled) {
      EXPECT_EQ(AUser, "bob");
      EXPECT_EQ(AIP, "10.0.0.1");
      EXPECT_EQ(APort, cPort);
      EXPECT_FALSE(Allowed);
      EXPECT_FALSE(Handled);
      Allowed = Answer;
      Handled = true;
    };
    EXPECT_EQ(Guard.CanLogin("bob", !Answer, "10.0.0.1", cPort), Answer);
    EXPECT_EQ(Guard.TakeDelays(), std::vector<int>{});
    EXPECT_EQ(Events.Take(), TLines{});
  }
}

TEST_F(ServerGuardTest, DisabledChecks_PassTheAnswerThroughWithoutEvents) {
  Guard.SetBlackIPList({"10.0.0.1"});
  Guard.SetLockedUsers({"bob"});
  bool Asked = false;
  Guard.OnCanConnect = [&](TqxServerGuard&, const std::string&, int, uint32_t, bool&, bool&) { Asked = true; };
  Guard.OnCanLogin = [&](TqxServerGuard&, const std::string&, const std::string&, int, uint32_t, bool&,
                         bool&) { Asked = true; };
  Guard.SetEnableConnectCheck(false);
  Guard.SetEnableLoginCheck(false);
  EXPECT_TRUE(Guard.CanConnect("10.0.0.1", cPort));
  EXPECT_TRUE(Guard.CanLogin("bob", true, "10.0.0.1", cPort));
  EXPECT_FALSE(Guard.CanLogin("bob", false, "10.0.0.1", cPort));
  EXPECT_FALSE(Asked);
  EXPECT_EQ(Events.Take(), TLines{});
  EXPECT_EQ(Guard.TakeDelays(), std::vector<int>{});
  EXPECT_EQ(Guard.UserRecordCount(), 0);
}

TEST_F(ServerGuardTest, InventedUserNameFlood_KeepsAtMostMaxUserRecords_DroppingTheOldest) {
  FixedDelays();
  Guard.SetMaxUserRecords(100);
  Guard.SetMaxUserRecords(0);  // ignored
  for (int I = 0; I < 1000; ++I) Fail("user" + std::to_string(I));
  EXPECT_EQ(Guard.UserRecordCount(), 100);
  TLines Removed;
  for (const auto& Event : Events.Take())
    if (Event.starts_with("remove-user")) Removed.push_back(Event);
  ASSERT_EQ(Removed.size(), 900u);
  EXPECT_EQ(Removed.front(), "remove-user user0@10.0.0.1:143");
  EXPECT_EQ(Removed.back(), "remove-user user899@10.0.0.1:143");
  Guard.TakeDelays();

  Fail("user999");  // kept: its wait grows
  Fail("user0");    // dropped: starts again
  EXPECT_EQ((std::vector<int>{2000, 1000}), Guard.TakeDelays());
}

TEST_F(ServerGuardTest, DefaultUserRecordCap_BoundsAFlood) {
  for (int I = 0; I < TqxServerGuard::cDefaultMaxUserRecords + 50; ++I) Fail("u" + std::to_string(I));
  EXPECT_EQ(Guard.UserRecordCount(), TqxServerGuard::cDefaultMaxUserRecords);
}

TEST_F(ServerGuardTest, Reset_ForgetsConnectionsAndFailures) {
  FixedDelays();
  for (int I = 0; I < 7; ++I) Guard.CanConnect("10.0.0.1", cPort);
  Fail("bob");
  Fail("bob");
  Guard.Reset();
  EXPECT_EQ(Guard.ConnectionRecordCount(), 0);
  EXPECT_EQ(Guard.UserRecordCount(), 0);
  EXPECT_TRUE(Guard.CanConnect("10.0.0.1", cPort));
  Guard.TakeDelays();
  Fail("bob");
  EXPECT_EQ(Guard.TakeDelays(), std::vector<int>{1000});
}

TEST_F(ServerGuardTest, ChecksFromManyThreads_CountEveryAttemptExactlyOnce) {
  TqxGuardLoginDelay NoCeiling;
  NoCeiling.SetIsRandom(false);
  NoCeiling.SetCeiling(INT_MAX);
  Guard.SetLoginDelay(NoCeiling);
  TqxGuardConnectionLimit Limit;
  Limit.SetMax(500);
  Limit.SetPeriod(1 << 30);
  Guard.SetConnectionLimit(Limit);
  // Only bob's failures wait; the others come and go without a sleep.
  Guard.OnGetDelay = [](TqxServerGuard&, TqxGuardUserInfo& AUser, int&, bool& Handled) {
    Handled = AUser.UserName() != "bob";
  };
  constexpr int cThreads = 8;
  constexpr int cRounds = 200;
  std::atomic<int> Allowed{0};
  std::vector<std::thread> Threads;
  for (int T = 0; T < cThreads; ++T)
    Threads.emplace_back([&, T] {
      const std::string Own = std::to_string(T);
      for (int I = 0; I < cRounds; ++I) {
        if (Guard.CanConnect("10.0.0.1", cPort)) ++Allowed;
        Guard.CanConnect("10.1.0." + Own, cPort);
        Fail("bob");
        Guard.CanLogin("carol" + Own, I % 2 == 0, "10.0.0.1", cPort);
        if (T == 0) Guard.SetWhiteIPList({"10.9.9." + std::to_string(I)});
        Guard.LoginDelay();
      }
    });
  for (auto& Thread : Threads) Thread.join();

  EXPECT_EQ(Allowed.load(), 500);
  // One record for bob: every failure waited 1000 longer than one other.
  auto Delays = Guard.TakeDelays();
  std::sort(Delays.begin(), Delays.end());
  std::vector<int> Expected;
  for (int I = 1; I <= cThreads * cRounds; ++I) Expected.push_back(I * 1000);
  EXPECT_EQ(Delays, Expected);
}

TEST_F(ServerGuardTest, LoginWait_DoesNotHoldUpOtherChecks) {
  FixedDelays();
  std::promise<void> Sleeping;
  std::promise<void> Release;
  std::shared_future<void> Released = Release.get_future().share();
  std::atomic<bool> First{true};
  Guard.OnSleep = [&](int) {
    if (!First.exchange(false)) return;
    Sleeping.set_value();
    Released.wait_for(cPatience);
  };
  std::thread Waiter([&] { EXPECT_FALSE(Fail("bob")); });
  ASSERT_EQ(Sleeping.get_future().wait_for(cPatience), std::future_status::ready);

  auto Other = std::async(std::launch::async, [&] {
    return Guard.CanConnect("10.0.0.2", cPort) && Guard.CanLogin("carol", true, "10.0.0.2", cPort) &&
           !Fail("bob");
  });
  const auto Status = Other.wait_for(cPatience);
  Release.set_value();
  Waiter.join();
  ASSERT_EQ(Status, std::future_status::ready);
  EXPECT_TRUE(Other.get());
  EXPECT_EQ((std::vector<int>{1000, 2000}), Guard.TakeDelays());
}

TEST(ServerGuardServerTest, BlackListedPeer_ReportedBlockedAndClosed) {
  TqxServerGuard Guard;
  Guard.SetBlackIPList({"127.0.0.1"});
  TGuardEvents Events;
  Events.Attach(Guard);
  TServerLog Log;
  TqxTcpServer Server;  // after the guard and the log: stops first
  Log.Attach(Server);
  Server.SetLocalBinding("127.0.0.1");
  Server.SetPort(0);
  Server.SetGuard(&Guard);
  Server.Start();
  const int Port = Server.BoundPort();
  TClient Client(Port);
  EXPECT_TRUE(Client.WaitForEnd());
  ASSERT_TRUE(Log.WaitFor([](TServerLog& L) { return L.Count("close") == 1; }));
  Server.Stop();

  EXPECT_EQ(Server.Counters().RefusedConnections, 1);
  EXPECT_EQ(Server.Counters().TotalConnections, 0);
  EXPECT_EQ(Server.Counters().CurrentConnections, 0);
  EXPECT_EQ((TLines{"starting", "start", "error", "close", "stop"}), Log.Snapshot());
  ASSERT_EQ(Log.FErrors.size(), 1u);
  EXPECT_EQ(Log.FErrors[0].Message, "Connection is blocked");
  EXPECT_EQ((TLines{"block 127.0.0.1:" + std::to_string(Port)}), Events.Take());
}

TEST(ServerGuardServerTest, DualStackListener_IpV4PeersMeetTheIpV4Lists) {
  for (const bool Black : {true, false}) {
    SCOPED_TRACE(Black ? "black-listed" : "allowed");
    TqxServerGuard Guard;
    if (Black) Guard.SetBlackIPList({"127.0.0.*"});
    TGuardEvents Events;
    Events.Attach(Guard);
    TServerLog Log;
    TqxTcpServer Server;
    Log.Attach(Server);
    // An IPv6 listener that IPv4 loopback clients reach: their addresses
    // arrive IPv4-mapped.
    Server.SetUseIpV6(true);
    Server.SetLocalBinding("::ffff:127.0.0.1");
    Server.SetPort(0);
    Server.SetGuard(&Guard);
    Server.Start();
    TClient Client(Server.BoundPort());
    ASSERT_TRUE(Client.Connected());
    const std::string Port = std::to_string(Server.BoundPort());
    if (Black) {
      EXPECT_TRUE(Client.WaitForEnd());
      ASSERT_TRUE(Log.WaitFor([](TServerLog& L) { return L.Count("close") == 1; }));
      EXPECT_EQ((TLines{"block 127.0.0.1:" + Port}), Events.Take());
    } else {
      ASSERT_TRUE(Log.WaitFor([](TServerLog& L) { return L.Count("accept") == 1; }));
      Log.Update([&] { EXPECT_EQ(Log.FAccepted[0]->PeerIP(), "127.0.0.1"); });
      EXPECT_EQ((TLines{"add 127.0.0.1:" + Port, "allow 127.0.0.1:" + Port}), Events.Take());
    }
    Server.Stop();
  }
}

TEST(ServerGuardServerTest, OpenConnections_CountedUntilTheServerClosesThem) {
  TqxServerGuard Guard;
  TqxGuardConnectionLimit Limit;
  Limit.SetMax(100);
  Limit.SetMaxOpen(1);
  Guard.SetConnectionLimit(Limit);
  TServerLog Log;
  TqxTcpServer Server;
  Log.Attach(Server);
  Server.SetLocalBinding("127.0.0.1");
  Server.SetPort(0);
  Server.SetGuard(&Guard);
  Server.Start();
  auto First = std::make_unique<TClient>(Server.BoundPort());
  ASSERT_TRUE(Log.WaitFor([](TServerLog& L) { return L.Count("accept") == 1; }));
  TClient Refused(Server.BoundPort());
  EXPECT_TRUE(Refused.WaitForEnd());
  EXPECT_EQ(Guard.OpenConnectionCount("127.0.0.1"), 1);
  EXPECT_EQ(Server.Counters().RefusedConnections, 1);
  EXPECT_EQ(Server.Counters().CurrentConnections, 1);

  First.reset();  // the peer's close is seen by the network thread
  ASSERT_TRUE(Log.WaitFor([](TServerLog& L) { return L.Count("close") == 2; }));
  EXPECT_EQ(Guard.OpenConnectionCount("127.0.0.1"), 0);
  TClient Second(Server.BoundPort());
  ASSERT_TRUE(Log.WaitFor([](TServerLog& L) { return L.Count("accept") == 2; }));
  Server.Stop();  // and the stop's closes
  EXPECT_EQ(Guard.OpenConnectionCount("127.0.0.1"), 0);
  EXPECT_EQ(Server.Counters().CurrentConnections, 0);
  EXPECT_EQ(Server.Counters().TotalConnections, 2);
}
