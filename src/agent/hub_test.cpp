#include "agent/hub.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agent/status.h"

namespace tavmir::agent {
namespace {

using namespace std::chrono_literals;

TEST(HubTest, WithoutConsentNewViewerIsActiveWithDefaults) {
  Permissions defaults{true, false, true, false};
  SessionHub hub(false, defaults);
  hub.add("s1");
  auto list = hub.List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].ID, "s1");
  EXPECT_EQ(list[0].State, "active");
  EXPECT_EQ(list[0].Perms, defaults);
}

TEST(HubTest, WithConsentPendingUntilDecidedThenActiveWithDecidedPerms) {
  SessionHub hub(true, Permissions{});
  hub.add("s1");
  auto list = hub.List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].State, "pending");
  EXPECT_EQ(list[0].Perms, Permissions::None());

  EXPECT_FALSE(hub.decisionFor("s1").decided);
  Permissions filesOnly{false, false, true, false};
  EXPECT_TRUE(hub.Decide("s1", true, filesOnly));
  Decision d = hub.decisionFor("s1");
  EXPECT_TRUE(d.decided);
  EXPECT_TRUE(d.allow);
  EXPECT_EQ(d.perms, filesOnly);
  hub.markActive("s1", d.perms);
  list = hub.List();
  EXPECT_EQ(list[0].State, "active");
  EXPECT_EQ(list[0].Perms, filesOnly);
}

TEST(HubTest, DenialMarksKillAndOutlivesLaterAllow) {
  SessionHub hub(true, Permissions{});
  hub.add("s1");
  EXPECT_TRUE(hub.Decide("s1", false, Permissions{}));
  EXPECT_TRUE(hub.killed("s1"));
  EXPECT_TRUE(hub.Decide("s1", true, Permissions{}));
  Decision d = hub.decisionFor("s1");
  EXPECT_TRUE(d.decided);
  EXPECT_FALSE(d.allow);
  EXPECT_EQ(d.perms, Permissions::None());
}

TEST(HubTest, KillEndsAWaitBeforeTheTimeout) {
  SessionHub hub(true, Permissions{});
  hub.add("s1");
  std::thread killer([&] {
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(hub.Kill("s1"));
  });
  auto start = std::chrono::steady_clock::now();
  Decision d = hub.WaitDecision("s1", 60s);
  killer.join();
  EXPECT_TRUE(d.decided);
  EXPECT_FALSE(d.allow);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);  // not the time-out
}

TEST(HubTest, WaitDecisionUndecidedAfterTimeout) {
  SessionHub hub(true, Permissions{});
  hub.add("s1");
  auto start = std::chrono::steady_clock::now();
  Decision d = hub.WaitDecision("s1", 250ms);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(d.decided);
  EXPECT_FALSE(d.allow);
  EXPECT_GE(took, 250ms);
}

TEST(HubTest, WatchersHearKillsAndDenialsAndContextsEndWaits) {
  SessionHub hub(true, Permissions{});
  int calls = 0;
  hub.add("s1");
  hub.watch("s1", [&] { calls++; });
  EXPECT_TRUE(hub.Decide("s1", true, Permissions{}));  // allowing: not a kill
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(hub.Kill("s1"));
  EXPECT_EQ(calls, 1);
  hub.remove("s1");
  EXPECT_FALSE(hub.Kill("s1"));  // the session and its watcher are gone
  EXPECT_EQ(calls, 1);

  hub.add("s2");
  EXPECT_TRUE(hub.Decide("s2", false, Permissions{}));
  hub.watch("s2", [&] { calls++; });  // killed before: called at once
  EXPECT_EQ(calls, 2);

  // The end of the waiter's context ends its wait, undecided.
  hub.add("s3");
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread stopper([&, cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  Decision d = hub.WaitDecision("s3", 60s, ctx);
  stopper.join();
  EXPECT_FALSE(d.decided);
}

TEST(HubTest, ListOrdersPendingNewestFirstThenActive) {
  auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1000));
  SessionHub hub(true, Permissions{}, [&t] { return t; });
  hub.add("active");
  hub.markActive("active", Permissions{});
  t += 10s;
  hub.add("older");
  t += 10s;
  hub.add("newer");
  auto list = hub.List();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].ID, "newer");
  EXPECT_EQ(list[1].ID, "older");
  EXPECT_EQ(list[2].ID, "active");
  EXPECT_EQ(list[0].Since, 1020);
}

TEST(HubTest, RemoveForgetsEverythingAndUnknownOnlyNotifies) {
  SessionHub hub(true, Permissions{});
  std::atomic<int> calls{0};
  hub.SetOnChange([&] { calls++; });
  hub.add("s1");
  EXPECT_TRUE(hub.Kill("s1"));
  hub.remove("s1");
  EXPECT_TRUE(hub.List().empty());
  EXPECT_FALSE(hub.killed("s1"));
  EXPECT_FALSE(hub.decisionFor("s1").decided);
  hub.remove("nobody");
  hub.markActive("nobody", Permissions{});  // unknown: ignored, no notification
  for (int i = 0; i < 100 && calls < 3; i++) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(calls, 3);  // add, remove, remove
}

TEST(HubTest, DecisionsAndKillsForUnlistedIDsAreNotStored) {
  SessionHub hub(true, Permissions{});
  for (int i = 0; i < 1000; i++) {
    EXPECT_FALSE(hub.Decide("ghost" + std::to_string(i), i % 2 == 0, Permissions{}));
    EXPECT_FALSE(hub.Kill("phantom" + std::to_string(i)));
  }
  EXPECT_FALSE(hub.killed("phantom1"));
  EXPECT_FALSE(hub.decisionFor("ghost0").decided);
  // A session added later under such an ID starts undecided.
  hub.add("ghost1");
  EXPECT_FALSE(hub.decisionFor("ghost1").decided);
  EXPECT_FALSE(hub.killed("ghost1"));
}

TEST(HubTest, SessionListJSON) {
  auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  SessionHub hub(true, Permissions{}, [&t] { return t; });
  EXPECT_EQ(EncodeSessionList(hub.List()), "[]");
  hub.add("ab c");
  EXPECT_EQ(EncodeSessionList(hub.List()),
            R"([{"id":"ab c","since":1700000000,"state":"pending","perms":{"Control":false,"Clipboard":false,"Files":false,"Audio":false}}])");
}

TEST(StatusTest, SnapshotsAndEmits) {
  std::vector<HostStatus> seen;
  StatusHolder st("123456789", "box", "ff", true);
  st.SetOnChange([&](const HostStatus& s) { seen.push_back(s); });
  HostStatus v = st.View();
  EXPECT_EQ(v.DeviceID, "123 456 789");
  EXPECT_FALSE(v.Online);
  EXPECT_EQ(v.Code, "");
  EXPECT_EQ(v.CodeTTLSec, 0);

  st.setOnline("4711", 600);
  st.setOffline();
  st.setOffline();  // emits again although nothing changed
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_TRUE(seen[0].Online);
  EXPECT_EQ(seen[0].Code, "4711");
  EXPECT_FALSE(seen[1].Online);
  EXPECT_EQ(seen[1].Code, "");
  EXPECT_EQ(seen[1].CodeTTLSec, 600);
  EXPECT_EQ(EncodeHostStatus(seen[1]),
            R"({"deviceId":"123 456 789","name":"box","fingerprint":"ff","unattended":true,"online":false,"code":"","codeTtlSec":600})");

  StatusHolder odd("12345", "", "", false);
  EXPECT_EQ(odd.View().DeviceID, "12345");
}

}  // namespace
}  // namespace tavmir::agent
