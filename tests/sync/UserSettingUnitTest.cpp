// The account's server session against the loopback groupware server: the
// three logons, refusals with the password prompt, server versions, time
// zones, keep-alive ticks, the broken-session rule, groups, friends, public
// folders, backup and restore, user settings, and accounts read from gwo.cfg.
#include "sync/UserSettingUnit.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>

#include "SettingsTestSupport.h"
#include "base/UserIdentityUnit.h"
#include "platform/win/Clock.h"
#include "sync/SettingsUnit.h"
#include "testsupport/GWServer.h"

namespace qz {
namespace {

using gwserver::GWFaults;
using gwserver::GWGroup;
using gwserver::GWServer;
using gwserver::GWServerOptions;
using gwserver::GWStore;

// Common ground for the tests. A test starts its own loopback server with StartServer, then makes
// accounts with NewAccount that point at that server's port, and afterwards reads from the server
// which commands arrived. Nothing is started in SetUp, so NewAccount, Commands, LastCommand and
// Store need StartServer first.
class SessionTest : public test::SettingsFixture {
 protected:
  void SetUp() override {
    SettingsFixture::SetUp();
    BEEPReadTimeoutMs = 10000;  // a bound for a broken test only
    CurrentUserSID(FSid);
    LoadSettings();  // UserSettings exists, as after start-up
  }
  void TearDown() override {
    // The order matters. Hooks set by a test may hold references to that test's locals, which are
    // gone by now, so they are reset before the accounts go. The accounts go before the server
    // stops, because their logout still needs it.
    RestoreSessionHooks();  // the accounts log out as they go
    FAccounts.clear();
    if (FServer) FServer->Stop();
    BEEPReadTimeoutMs = BEEPReadTimeoutDefault;
    platform::UseRealClock();
    SettingsFixture::TearDown();
  }
  // Each call replaces FServer with a new server and a freshly filled store, so received commands
  // and sessions start from nothing. The setup callback runs before Start, which lets a test
  // register a command handler in time. The function returns void because ASSERT_TRUE needs that;
  // a failed assertion leaves only this helper, not the calling test.
  void StartServer(bool tls = false, const std::function<void(GWServer&)>& setup = {}) {
    GWServerOptions o;
    o.OfferTLS = tls;
    FServer = std::make_unique<GWServer>(o);
    if (setup) setup(*FServer);
    FServer->WithStore([&](GWStore& s) {
      s.AddUser("a@x.org", "pw", FSid);
      GWGroup& g = s.AddGroup("G1", "a@x.org");
      g.Link = "L1";
      g.Title = "Mine";
      g.ShareMode = "F";
      // The stored flag is the reverse of the account's: "1" here is read back by a full login as
      // GroupReminders 0.
      g.RemindersDisabled = "1";
      g.DailyEvents = "1";
      g.AccessRights = 3;
      return 0;
    });
    ASSERT_TRUE(FServer->Start());
  }
  // The reference stays good when later calls make FAccounts grow, because the vector moves only
  // the pointers. Several tests rely on this and keep more than one account at once. GroupID is
  // left alone, so a login takes the first group unless the test sets one.
  TUserSetting& NewAccount() {
    FAccounts.push_back(std::make_unique<TUserSetting>());
    TUserSetting& a = *FAccounts.back();
    a.Section = a.Email = "a@x.org";
    a.Pass = "pw";
    a.Server = "127.0.0.1:" + std::to_string(FServer->Port());
    return a;
  }
  std::vector<std::string> Commands() const {
    std::vector<std::string> names;
    for (const auto& c : FServer->Commands()) names.push_back(c.Command);
    return names;
  }
  // The loop runs to the end and lets later matches overwrite earlier ones. If the command never
  // arrived, the result is a default one with an empty Command, which tests use to show that
  // something was not sent.
  gwserver::GWReceived LastCommand(const std::string& name) const {
    gwserver::GWReceived last;
    for (const auto& c : FServer->Commands())
      if (c.Command == name) last = c;
    return last;
  }
  template <class F>
  auto Store(F&& f) {
    // The callback's result comes back by value, since plain auto drops references, so a caller
    // never holds on to the inside of the store.
    return FServer->WithStore(std::forward<F>(f));
  }

  std::string FSid;
  std::unique_ptr<GWServer> FServer;
  std::vector<std::unique_ptr<TUserSetting>> FAccounts;
};

// What a full login sends after the logon itself, with the one command of the Logout that follows
// it. A comparison with this list is therefore valid only after Logout.
const std::vector<std::string> kLoginTail = {"getgrouplist", "opengroup", "getgroupaccessrights",
                                             "getglobalgrouplist", "logoutuser"};

// Goes through the three PlainText values, without TLS and, for 0 and 1, with it. Each case checks
// the whole command order, the group options read by a full login, and that Logout removes the
// session on the server too.
TEST_F(SessionTest, EachLogonKind) {
  ASSERT_FALSE(FSid.empty());
  const struct {
    uint8_t plainText;
    bool tls;
    const char* logon;
    const char* mode;
  } cases[] = {
      {0, false, "authenticate", ""}, {1, false, "loginuser", ""}, {2, false, "authenticate", "WI-SID"},
      {0, true, "authenticate", ""},  {1, true, "loginuser", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.plainText) + (c.tls ? " TLS" : ""));
    // A new server for each case keeps the exact comparisons below true: one session after login,
    // none after logout, and a command list that holds only this case.
    StartServer(c.tls);
    TUserSetting& a = NewAccount();
    a.PlainText = c.plainText;
    a.SSL = c.tls ? 1 : 0;
    ASSERT_TRUE(a.Login(true));
    EXPECT_TRUE(a.SessionOK);
    EXPECT_FALSE(a.SessionID.empty());
    EXPECT_FALSE(a.GroupSession.empty());
    EXPECT_EQ(a.GroupID, "G1");
    EXPECT_EQ(a.GroupLink, "L1");
    EXPECT_EQ(a.GroupShareMode, "F");
    // The seeded RemindersDisabled "1" arrives inverted as 0, while DailyEvents "1" on the next
    // line arrives unchanged as 1.
    EXPECT_EQ(a.GroupReminders, 0);
    EXPECT_EQ(a.GroupReports, 1);
    EXPECT_EQ(a.AccessRights, 3);
    EXPECT_EQ(a.ServerVersion, "9.3.2");
    EXPECT_EQ(Store([](GWStore& s) { return s.Sessions.size(); }), 1u);
    a.Logout();
    EXPECT_FALSE(a.SessionOK);
    EXPECT_EQ(a.SessionID, "");
    EXPECT_EQ(Store([](GWStore& s) { return s.Sessions.size(); }), 0u);

    std::vector<std::string> want = {"getserverversion", "getservertimezone"};
    // A challenge is fetched only for the hashed logons, 0 and 2. With 1 the password goes out as
    // it is and there is nothing to hash it with.
    if (c.plainText != 1) want.push_back("authenticatechallenge");
    want.push_back(c.logon);
    want.insert(want.end(), kLoginTail.begin(), kLoginTail.end());
    EXPECT_EQ(Commands(), want);
    auto logon = LastCommand(c.logon);
    EXPECT_EQ(logon.Params[0], "a@x.org");
    EXPECT_EQ(logon.Params[2], "127.0.0.1");  // the server's address as the client sees it
    EXPECT_EQ(logon.Params[3], c.mode);
    // The second parameter shows the logon kind: the password itself for PlainText 1, otherwise a
    // digest in hex. MD5 has 16 bytes and so 32 digits; SHA-1, used for PlainText 2, has 20 bytes
    // and so 40 digits.
    if (c.plainText == 1) {
      EXPECT_EQ(logon.Params[1], "pw");
    } else {
      // HMAC-MD5 or SHA-1 in lower-case hex, as the server's own check expects it.
      EXPECT_EQ(logon.Params[1].size(), c.plainText == 2 ? 40u : 32u);
      // npos means that no character outside the set was found. An upper-case digit would be
      // reported here.
      EXPECT_EQ(logon.Params[1].find_first_not_of("0123456789abcdef"), std::string::npos) << logon.Params[1];
    }
    EXPECT_TRUE(Boxes.Calls().empty());
    FServer->Stop();
  }
}

TEST_F(SessionTest, ShortChallengeFallsBackToThePlainPassword) {
  StartServer();
  // A challenge of two characters counts as too short to hash with, so the client is expected to
  // change over to loginuser within the same login.
  Store([](GWStore& s) { return s.FixedChallenge = "ab"; });
  TUserSetting& a = NewAccount();
  ASSERT_TRUE(a.Login(false));
  auto logon = LastCommand("loginuser");
  EXPECT_EQ(logon.Params[1], "pw");
  // The empty Command shows that authenticate was not tried first and then replaced; it was never
  // sent.
  EXPECT_EQ(LastCommand("authenticate").Command, "");
}

TEST_F(SessionTest, RefusedLogonAsksUntilCancel) {
  StartServer();
  GlobalSettings.Silent = true;  // the refusal box shows all the same
  TUserSetting& a = NewAccount();
  a.Pass = "wrong";
  int asked = 0;
  // The lambda below refers to the local counter, so the former hook has to come back when the
  // test ends. It also covers the two later assignments in this test.
  test::RestoreOnExit keepAskPassword(SessionHooks().AskPassword);
  SessionHooks().AskPassword = [&](std::string& email, std::string& pass) {
    EXPECT_EQ(email, "a@x.org");
    EXPECT_EQ(pass, "wrong");
    // Calls 1 and 2 return true and call 3 returns false. That makes three refused logons, and
    // hence three prompts, three boxes and three accepted connections, as each try connects anew.
    return ++asked < 3;  // retry twice, then Cancel
  };
  EXPECT_FALSE(a.Login(true));
  EXPECT_EQ(asked, 3);
  EXPECT_EQ(FServer->Accepted(), 3);
  EXPECT_FALSE(a.SessionOK);
  std::string box = "Could not login user 'a@x.org []' to server '" + a.Server +
                    "'. Please, try different username or password.";
  EXPECT_EQ(Boxes.Texts(), std::vector<std::string>(3, box));
  EXPECT_EQ(Boxes.Calls()[0].Caption, u"Tulvo Vavodez Ozazudizu Error");
  EXPECT_EQ(Boxes.Calls()[0].Style, platform::MB_OK | platform::MB_ICONERROR | platform::MB_TASKMODAL);

  // The prompt corrects the password: the second round logs in.
  Boxes.Clear();
  // The prompt gets the account's password by reference and its change is kept: Pass is "pw"
  // afterwards. The single box comes from the first, refused round.
  SessionHooks().AskPassword = [](std::string&, std::string& pass) {
    pass = "pw";
    return true;
  };
  TUserSetting& b = NewAccount();
  b.Pass = "wrong";
  ASSERT_TRUE(b.Login(true));
  EXPECT_EQ(b.Pass, "pw");
  EXPECT_EQ(Boxes.Texts().size(), 1u);

  // Without a prompt layer the prompt answers Cancel.
  SessionHooks().AskPassword = nullptr;
  TUserSetting& c = NewAccount();
  c.Pass = "wrong";
  EXPECT_FALSE(c.Login(true));
}

// Two failures that, unlike a refused logon, keep quiet when Silent is set: a server that can't be
// reached, and a logon that succeeds but finds no group to open. Login returns false in both
// modes; only the boxes differ.
TEST_F(SessionTest, ConnectAndGroupFailuresObeySilent) {
  StartServer();
  for (bool silent : {false, true}) {
    SCOPED_TRACE(silent);
    Boxes.Clear();
    GlobalSettings.Silent = silent;
    TUserSetting& a = NewAccount();
    a.Server = "127.0.0.1:1";
    EXPECT_FALSE(a.Login(true));
    TUserSetting& b = NewAccount();
    // The user exists and the password is right, so the login gets past the logon and fails at the
    // group. The session must then be closed again, which the Connected check below shows.
    b.GroupID = "nope";
    b.SharedEmail = "";
    EXPECT_FALSE(b.Login(true));
    EXPECT_FALSE(b.SessionOK);
    EXPECT_FALSE(b.Session.Connected);
    if (silent) {
      EXPECT_TRUE(Boxes.Texts().empty());
    } else {
      EXPECT_EQ(Boxes.Texts(),
                (std::vector<std::string>{
                    "Could not connect to server '127.0.0.1:1'. Please, check your connection.",
                    "Could not get access to account 'a@x.org []' on server '" + b.Server +
                        "'. Please, recreate the account in the Accounts section."}));
    }
  }
}

// The table marks the borders. Below 9.2.0 the login is refused, from 9.2.0 to 9.3.2 it passes
// without a question, and above 9.3.2 the update hook is asked. If the hook returns false, the
// login ends without a box. "10.0.0 beta" needs a comparison by number, because as text "10" sorts
// before "9"; the word after the number must not disturb it.
TEST_F(SessionTest, ServerVersions) {
  StartServer();
  const struct {
    const char* version;
    bool updateAsked;
    bool updateGoesOn;
    bool ok;
  } cases[] = {
      {"9.1.9", false, true, false}, {"9.2.0", false, true, true},   {"9.3.2", false, true, true},
      {"9.3.3", true, true, true},   {"9.3.3", true, false, false},  {"10.0.0 beta", true, true, true},
  };
  // Silent is on for all cases, yet the box for the incompatible version is still expected below.
  GlobalSettings.Silent = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.version) + (c.updateGoesOn ? "" : " update started"));
    Boxes.Clear();
    Store([&](GWStore& s) { return s.Version = c.version; });
    int asked = 0;
    test::RestoreOnExit keepCheckForUpdate(SessionHooks().CheckForUpdate);
    SessionHooks().CheckForUpdate = [&](TUserSetting&) {
      ++asked;
      return c.updateGoesOn;
    };
    TUserSetting& a = NewAccount();
    EXPECT_EQ(a.Login(true), c.ok);
    EXPECT_EQ(asked, c.updateAsked ? 1 : 0);
    if (std::string(c.version) == "9.1.9") {
      EXPECT_EQ(Boxes.Texts(), std::vector<std::string>{"The groupware server '" + a.Server +
                                                        "' version is not compatible with the client. You need to "
                                                        "have the latest version of the groupware server."});
    } else {
      EXPECT_TRUE(Boxes.Texts().empty());
    }
    a.Logout();
  }
}

TEST_F(SessionTest, TimeZoneDifference) {
  StartServer();
  const char* oldTz = std::getenv("TZ");
  // The text is copied because a later setenv may invalidate the pointer that getenv returned.
  std::string saved = oldTz ? oldTz : "";
  const struct {
    const char* tz;
    const char* server;
  } cases[] = {
      {"Asia/Kolkata", "+0000"}, {"Asia/Kolkata", "+0530"}, {"Europe/Berlin", "+0100"},
      {"Europe/Berlin", "-0500"}, {"UTC", "+0100"},         {"UTC", "-0930"},
      {"UTC", "Z"},  // two characters or fewer: no zone
      {"Asia/Kolkata", "+05:30"},  // not a zone text: no difference either
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " " + c.server);
    setenv("TZ", c.tz, 1);
    tzset();
    // The local offset now, as Python's zoneinfo gives it.
    int local = std::stoi(test::RunPython(std::string("from datetime import datetime\n"
                                                      "from zoneinfo import ZoneInfo\n"
                                                      "print(int(datetime.now(ZoneInfo('") +
                                          c.tz + "')).utcoffset().total_seconds()))\n"));
    // The expected local offset was asked for at this moment, not fixed in the table, because
    // Europe/Berlin is 3600 or 7200 seconds ahead depending on the season.
    Store([&](GWStore& s) { return s.TimeZone = c.server; });
    TUserSetting& a = NewAccount();
    ASSERT_TRUE(a.Login(false));
    std::string z = c.server;
    int server = local;  // no zone text: no difference
    if (z.size() == 5)
      server = (z[0] == '-' ? -1 : 1) * (std::stoi(z.substr(1, 2)) * 3600 + std::stoi(z.substr(3, 2)) * 60);
    // The difference is a fraction of a day, local minus server. For UTC against "-0930" the
    // server value is -(9 * 3600 + 30 * 60) = -34200, so the result is 34200 / 86400, about 0.396.
    // "Z" and "+05:30" are not five characters long, so server stays equal to local and the result
    // is 0.
    EXPECT_DOUBLE_EQ(a.TimeZoneDiff, (local - server) / 86400.0);
    a.Logout();
  }
  // A variable that was not set before is removed again, since an empty TZ is not the same as
  // none. The tzset after it makes the C library read the restored value.
  if (oldTz) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
  const struct {
    const char* text;
    bool ok;
    int32_t seconds;
  } texts[] = {{"+0530", true, 19800}, {"-0100", true, -3600}, {" +0000\r\n", true, 0}, {"+05:30", false, 0},
               {"0530", false, 0},     {"+053", false, 0},     {"+05a0", false, 0}};
  // Only a sign followed by four digits is a zone text, with blanks and line ends around it
  // ignored: "+0530" gives 5 * 3600 + 30 * 60 = 19800. On a refusal only the return value is
  // checked, so callers should not rely on the number.
  for (const auto& t : texts) {
    SCOPED_TRACE(t.text);
    int32_t seconds = -1;
    EXPECT_EQ(ZoneTextToSeconds(t.text, seconds), t.ok);
    if (t.ok) {
      EXPECT_EQ(seconds, t.seconds);
    }
  }
}

TEST_F(SessionTest, KeepAliveAfter45SecondsAcrossTheTickWrap) {
  StartServer();
  // The account keeps only the low 32 bits of the tick count, so the elapsed time must be taken
  // modulo 2^32. Here the wrap falls inside the first 45 seconds; a plain comparison of the two
  // ticks would go wrong.
  const uint64_t start = 0x100000000ULL - 10000;  // 10 s before the 32-bit tick count wraps
  // The wall clock is given in units of 100 ns, hence the factor of 10,000,000 on the seconds. The
  // fake clock must be in place before Login, which records the first tick.
  platform::UseFakeClock(platform::kUnixEpochFileTime + 1767225600ULL * 10000000ULL, start);
  std::vector<std::string> log;
  test::RestoreOnExit keepAddinLog(SettingsHooks().AddinLog);
  SettingsHooks().AddinLog = [&](const std::string& line) { log.push_back(line); };
  GlobalSettings.Logging = true;
  TUserSetting& a = NewAccount();
  ASSERT_TRUE(a.Login(true));
  EXPECT_EQ(a.LastCommandTick, static_cast<uint32_t>(start));
  FServer->ClearReceived();
  platform::AdvanceFakeClock(45000);
  // Exactly 45000 ms have passed, which is not yet enough; one more millisecond brings the noop.
  a.KeepAlive();
  EXPECT_TRUE(Commands().empty());
  platform::AdvanceFakeClock(1);
  a.KeepAlive();
  EXPECT_EQ(Commands(), std::vector<std::string>{"noop"});
  EXPECT_EQ(log, std::vector<std::string>{"Groupware keep alive"});
  // The start was 10000 ms before the wrap and 45001 ms have passed, so the 32-bit count now
  // stands at 45001 - 10000 = 35001.
  EXPECT_EQ(a.LastCommandTick, 35001u);
  std::string r;
  a.SendCommand(r, "getgroupaccessrights", a.GroupSession);  // other commands do not move it
  platform::AdvanceFakeClock(45000);
  a.KeepAlive();
  // The two are the first noop and the getgroupaccessrights just sent. The wait since that noop is
  // again exactly 45000 ms, so no second noop has gone out yet.
  EXPECT_EQ(Commands().size(), 2u);
  platform::AdvanceFakeClock(1);
  a.KeepAlive();
  EXPECT_EQ(Commands().size(), 3u);
}

TEST_F(SessionTest, OneFailedCommandStopsEveryLaterOne) {
  StartServer();
  TUserSetting& a = NewAccount();
  int progress = 0;
  std::vector<std::vector<int32_t>> calls;
  test::RestoreOnExit keepUpdateSyncProgress(SessionHooks().UpdateSyncProgress);
  SessionHooks().UpdateSyncProgress = [&](int32_t p1, int32_t p2, int32_t p3, int32_t p4) {
    ++progress;
    calls.push_back({p1, p2, p3, p4});
  };
  ASSERT_TRUE(a.Login(true));
  // A full login sends eight commands: version, time zone, challenge, logon, group list, opening
  // the group, access rights and public folders. The hook is called before and after each one,
  // with 1 and then 0 as its second argument.
  EXPECT_EQ(progress, 2 * 8);  // around each of the login's commands
  for (size_t i = 0; i < calls.size(); ++i)
    EXPECT_EQ(calls[i], (std::vector<int32_t>{0, i % 2 == 0 ? 1 : 0, 3, 0})) << i;
  GWFaults f;
  f.CloseAfterFrames = 1;  // the next answer goes out, then the server drops the connection
  FServer->SetFaults(f);
  FServer->ClearReceived();
  std::string r;
  EXPECT_TRUE(a.SendCommand(r, "noop"));
  EXPECT_EQ(r, "1");
  EXPECT_FALSE(a.SendCommand(r, "noop"));
  EXPECT_FALSE(a.SessionOK);
  // Taken after the failure, so the comparison further down shows that neither SendCommand,
  // LoadFriends nor Logout put anything on the wire once SessionOK was false.
  size_t seen = FServer->Commands().size();
  progress = 0;
  EXPECT_FALSE(a.SendCommand(r, "getgroupusers", a.GroupSession));
  EXPECT_EQ(r, "");
  EXPECT_EQ(progress, 0);  // refused before anything happens
  EXPECT_FALSE(a.LoadFriends());
  a.Logout();
  EXPECT_EQ(FServer->Commands().size(), seen);
  EXPECT_EQ(LastCommand("logoutuser").Command, "");
  // The next login starts afresh.
  FServer->SetFaults(GWFaults{});
  EXPECT_TRUE(a.Login(true));
}

TEST_F(SessionTest, GroupSelectionByGroupID) {
  StartServer();
  Store([](GWStore& s) {
    GWGroup& g = s.AddGroup("G2", "a@x.org");
    g.Link = "L2";
    g.ShareMode = "S";
    g.RemindersDisabled = "0";
    g.DailyEvents = "0";
    return 0;
  });
  TUserSetting& a = NewAccount();
  // G2 was added after G1, so opening it shows that the choice goes by the id and not by the first
  // row.
  a.GroupID = "G2";
  ASSERT_TRUE(a.Login(true));
  EXPECT_EQ(a.GroupLink, "L2");
  EXPECT_EQ(a.GroupShareMode, "S");
  EXPECT_EQ(a.GroupReminders, 1);
  EXPECT_EQ(a.GroupReports, 0);
  EXPECT_EQ(LastCommand("opengroup").Params[1], "G2");
  // Without Full the sharing options stay as they were.
  TUserSetting& b = NewAccount();
  // A marker the server never sends. G1 holds "F", so any overwriting would show.
  b.GroupShareMode = "keep";
  ASSERT_TRUE(b.Login(false));
  EXPECT_EQ(b.GroupID, "G1");  // the first row
  EXPECT_EQ(b.GroupLink, "L1");
  EXPECT_EQ(b.GroupShareMode, "keep");
}

TEST_F(SessionTest, GroupOptionsAndFriendsRoundTrip) {
  StartServer();
  TUserSetting& a = NewAccount();
  a.GroupID = "G1";
  a.GroupShareMode = "P";
  a.GroupReminders = 0;
  a.GroupReports = 1;
  a.Friends = "f@x.org|2; g x@x.org ;h@x.org|0;";
  ASSERT_TRUE(a.SaveGroupSettings());
  // SaveGroupSettings opens a session of its own and closes it before it returns, so no Login is
  // needed around it.
  EXPECT_FALSE(a.Session.Connected);
  auto add = LastCommand("addgroup");
  EXPECT_EQ(add.Params[1], "GrpShareMode=P&GrpRemindersDisabled=1&GrpDailyEvents=1&");
  // With the id of an existing group, addgroup changes that group, as the store check below shows
  // for G1.
  EXPECT_EQ(add.Params[2], "G1");
  EXPECT_EQ(LastCommand("addgroupuser").Params[1], "UsrEmail=h%40x.org&UsrFriend=0&");
  Store([](GWStore& s) {
    GWGroup& g = *s.FindGroup("G1");
    EXPECT_EQ(g.ShareMode, "P");
    EXPECT_EQ(g.RemindersDisabled, "1");
    EXPECT_EQ(g.DailyEvents, "1");
    EXPECT_EQ(g.Users.size(), 3u);
    return 0;
  });
  ASSERT_TRUE(a.Login(true));
  ASSERT_TRUE(a.LoadFriends());
  EXPECT_EQ(a.Friends, "f@x.org|2;g x@x.org;h@x.org;");  // rights 0 or none: the bare address
  a.Logout();
}

// A list answered with ERR is no list: the stored friends and public folders
// stay (an empty list saved back later took every friend off the server).
TEST_F(SessionTest, ListsAnsweredWithErrLeaveTheStoredOnes) {
  StartServer();
  TUserSetting& a = NewAccount();
  a.GroupID = "G1";
  ASSERT_TRUE(a.Login(true));
  for (const char* command : {"getgroupusers", "getglobalgrouplist"}) {
    // Both lists are filled again in each round, because the failed load must leave its own list
    // alone as well as the other one.
    a.Friends = "f@x.org|2;";
    a.GlobalGroups = "o@x.org|Sales|G9;";
    gwserver::GWFaults f;
    f.FaultCommand = 1;
    f.FaultCommandName = command;
    f.CommandFault = gwserver::GWCommandFault::Err;
    FServer->SetFaults(f);
    const bool loaded = std::string(command) == "getgroupusers" ? a.LoadFriends() : a.LoadGlobalGroups();
    FServer->SetFaults(gwserver::GWFaults{});
    EXPECT_FALSE(loaded) << command;
    EXPECT_EQ(a.Friends, "f@x.org|2;") << command;
    EXPECT_EQ(a.GlobalGroups, "o@x.org|Sales|G9;") << command;
    // An ERR answer is a proper answer, so the session goes on. Only a broken connection makes
    // later commands fail.
    EXPECT_TRUE(a.SessionOK) << command;
  }
  a.Logout();
}

TEST_F(SessionTest, SaveGroupSettingsReportsFriendsFailingPartWay) {
  int added = 0;
  StartServer(false, [&](GWServer& srv) {
    srv.Dispatcher().Register("addgroupuser", [&](gwserver::GWContext&, const gwserver::GWCommand&) {
      // The connection is dropped around the second friend, so the third never reaches this
      // handler and the counter stays at 2. The save must then return false although some friends
      // were stored.
      if (++added == 2) {
        GWFaults f;
        f.CloseAfterFrames = 1;
        srv.SetFaults(f);
      }
      return gwserver::GWAnswer{"1", false, nullptr};
    });
  });
  TUserSetting& a = NewAccount();
  a.Friends = "f@x.org;g@x.org;h@x.org;";
  EXPECT_FALSE(a.SaveGroupSettings());
  EXPECT_EQ(added, 2);
}

TEST_F(SessionTest, LinkedGroupsAddAndDelete) {
  StartServer();
  TUserSetting& a = NewAccount();
  ASSERT_TRUE(a.Login(true));
  std::string id1, id2;
  a.AddGroup("s@x.org", "Team Box & co", id1);
  a.AddGroup("t@x.org", "Other", id2);
  ASSERT_FALSE(id1.empty());
  EXPECT_EQ(LastCommand("addgroup").Params[1], "GrpLink=t@x.org&GrpTitle=Other&");
  // The title contains the character that separates the fields. It arrives whole only if the
  // client encodes it; otherwise the title would end at "Team Box ".
  Store([&](GWStore& s) {
    EXPECT_EQ(s.FindGroup(id1)->Title, "Team Box & co");
    EXPECT_EQ(s.FindGroup(id1)->Link, "s@x.org");
    return 0;
  });
  // False doesn't mean that nothing was deleted: id1 is looked up below and is gone.
  EXPECT_FALSE(a.DeleteGroups(id1 + "; nope"));  // one failed deletion fails the whole
  EXPECT_TRUE(a.DeleteGroups(" " + id2 + " ;"));
  EXPECT_FALSE(a.DeleteGroups("nope;" + id1));  // the last answer alone does not decide
  Store([&](GWStore& s) {
    EXPECT_EQ(s.FindGroup(id1), nullptr);
    EXPECT_EQ(s.FindGroup(id2), nullptr);
    return 0;
  });
  EXPECT_TRUE(a.SessionOK);
  // An empty public-folder answer (a session the server does not know) is a failure.
  a.GlobalGroups = "stale";
  // The real id is put back at the end, so that the logout when the account goes away names a
  // session the server knows.
  std::string id = a.SessionID;
  a.SessionID = "unknown";
  EXPECT_FALSE(a.LoadGlobalGroups());
  // Unlike an ERR answer, which leaves the stored list alone, an empty answer also clears it.
  EXPECT_EQ(a.GlobalGroups, "");
  a.SessionID = id;
}

TEST_F(SessionTest, NewPublicFoldersOfferedAtLogin) {
  StartServer();
  Store([](GWStore& s) {
    GWGroup& p = s.AddGroup("P1", "o@x.org");
    p.Public = true;
    p.Title = "Public Cal";
    GWGroup& q = s.AddGroup("P2", "Q@x.org");
    q.Public = true;
    q.Title = "Q&A";
    return 0;
  });
  std::vector<std::string> applied;
  test::RestoreOnExit keepApplySharedAccounts(SessionHooks().ApplySharedAccounts);
  SessionHooks().ApplySharedAccounts = [&](TUserSetting& s, const std::string& before) {
    applied.push_back(before + ">" + s.SharedAccounts);
  };
  // One folder per entry, as owner, title and group id. The title is percent-encoded, here the
  // blank and the ampersand.
  const std::string all = "o@x.org|Public%20Cal|P1;Q@x.org|Q%26A|P2;";

  // No: nothing subscribed; the folders count as offered and are not asked for again.
  TUserSetting& a = NewAccount();
  a.SharedAccounts = "q@x.org;";  // no exact match: Q@x.org is still new
  // The answer has to be queued before Login, because the question comes up inside it.
  Boxes.Queue(platform::IDNO);
  ASSERT_TRUE(a.Login(true));
  ASSERT_EQ(Boxes.Calls().size(), 1u);
  EXPECT_EQ(Boxes.Texts()[0], "There are new public folders on the server. Do you want to subscribe them now?");
  EXPECT_EQ(Boxes.Calls()[0].Caption, u"Tulvo Vavodez Ozazudizu Information");
  EXPECT_EQ(Boxes.Calls()[0].Style, platform::MB_YESNO | platform::MB_ICONINFORMATION | platform::MB_TASKMODAL);
  EXPECT_EQ(a.GlobalGroups, all);
  // The numbers are zero-based positions in GlobalGroups, so 0 is P1 and 1 is P2.
  EXPECT_EQ(a.NewGroups, (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(a.LastGlobalAccounts, all);
  EXPECT_TRUE(applied.empty());
  EXPECT_FALSE(a.FindNewGlobalGroups());
  // Within 20 minutes no second look.
  a.Logout();
  ASSERT_TRUE(a.Login(true));
  EXPECT_EQ(Boxes.Calls().size(), 1u);
  a.Logout();

  // Yes: both are added as shared accounts, the session is opened again.
  Boxes.Clear();
  TUserSetting& b = NewAccount();
  // The old title doesn't matter for the match: the entry still covers P1, which leaves only P2,
  // at position 1, as new.
  b.LastGlobalAccounts = "O@X.ORG|Old|P1;";  // known ignoring case
  Boxes.Queue(platform::IDYES);
  ASSERT_TRUE(b.Login(true));
  EXPECT_EQ(b.NewGroups, (std::vector<int32_t>{1}));
  EXPECT_EQ(b.SharedAccounts, "q@x.org;");
  // Subscribing splits the entry: the owner goes in lower case into SharedAccounts, and the title
  // with the id goes here.
  EXPECT_EQ(b.SharedAccountsInfo, "Q%26A|P2;");
  EXPECT_EQ(b.LastGlobalAccounts, all);
  EXPECT_EQ(applied, std::vector<std::string>{">q@x.org;"});
  EXPECT_TRUE(b.SessionOK);
  EXPECT_FALSE(b.GroupSession.empty());
  EXPECT_EQ(Boxes.Calls().size(), 1u);

  // A folder already in SharedAccounts (exact text) is not new.
  TUserSetting& c = NewAccount();
  c.SharedAccounts = "o@x.org;Q@x.org;";
  ASSERT_TRUE(c.FindNewGlobalGroups() == false || c.NewGroups.empty());
  // A shared-mailbox account never looks.
  Boxes.Clear();
  TUserSetting& d = NewAccount();
  d.SharedEmail = "a@x.org";
  ASSERT_TRUE(d.Login(true));
  EXPECT_TRUE(Boxes.Calls().empty());
  // The shared mailbox's address goes out with the request for the group list, so the groups
  // listed are asked for under that address.
  EXPECT_EQ(LastCommand("getgrouplist").Params[1], "a@x.org");
}

TEST_F(SessionTest, SubscribingFailedKeepsFoldersOnOffer) {
  StartServer();
  Store([](GWStore& s) {
    GWGroup& p = s.AddGroup("P1", "o@x.org");
    p.Public = true;
    p.Title = "Pub";
    return 0;
  });
  // The hook fails after the user said yes. Login must still succeed, with the subscription taken
  // back and LastGlobalAccounts left empty, so the folders count as new at the next look.
  SessionHooks().ApplySharedAccounts = [](TUserSetting&, const std::string&) {
    throw platform::Exception("no store");
  };
  TUserSetting& a = NewAccount();
  Boxes.Queue(platform::IDYES);
  ASSERT_TRUE(a.Login(true));
  EXPECT_EQ(a.SharedAccounts, "");
  EXPECT_EQ(a.LastGlobalAccounts, "");
  EXPECT_TRUE(a.FindNewGlobalGroups());
}

TEST_F(SessionTest, BackupRestoreAndUserSettings) {
  StartServer();
  Store([](GWStore& s) {
    // A friend is added so that the export has to carry the group's users as well as its options.
    // Both are spoilt before the restore and must come back.
    s.FindGroup("G1")->Users.push_back({"f@x.org", "2"});
    return 0;
  });
  TUserSetting& a = NewAccount();
  std::string data;
  // The flag gives the direction: true fills data from the server, false sends data back to it. As
  // with SaveGroupSettings, the call logs in and out by itself.
  ASSERT_TRUE(a.BackupRestore(data, true));
  EXPECT_FALSE(data.empty());
  EXPECT_FALSE(a.Session.Connected);
  Store([](GWStore& s) {
    GWGroup& g = *s.FindGroup("G1");
    g.Title = "changed";
    g.Users.clear();
    return 0;
  });
  ASSERT_TRUE(a.BackupRestore(data, false));
  Store([](GWStore& s) {
    GWGroup& g = *s.FindGroup("G1");
    EXPECT_EQ(g.Title, "Mine");
    EXPECT_EQ(g.Users.size(), 1u);
    return 0;
  });
  std::string junk = "not an export";
  EXPECT_FALSE(a.BackupRestore(junk, false));

  EXPECT_EQ(a.SetUserSettings("<settings><rule>x</rule></settings>"), 1);
  std::string xml = "stale";
  a.GetUserSettings(xml);
  EXPECT_EQ(xml, "<settings><rule>x</rule></settings>");
  EXPECT_EQ(LastCommand("logoutuser").Command, "logoutuser");

  GlobalSettings.Silent = true;
  a.Pass = "wrong";
  EXPECT_EQ(a.SetUserSettings("<x/>"), 0);
  // The text read earlier is still in xml, so the empty result shows that a failed read clears it
  // instead of leaving old settings in place.
  a.GetUserSettings(xml);
  EXPECT_EQ(xml, "");
  EXPECT_FALSE(a.BackupRestore(data, true));
}

// GetUserSettings tells its caller whether the settings were read: a
// refused login, a lost connection and an "ERR" answer (whose error
// document must not pass for settings) all give False and no text.
TEST_F(SessionTest, GetUserSettingsReportsWhetherItRead) {
  StartServer();
  TUserSetting& a = NewAccount();
  // Stored before any fault is set, so real settings exist on the server and an empty result below
  // can come only from the failed read.
  ASSERT_EQ(a.SetUserSettings("<settings><auto>1</auto></settings>"), 1);
  GlobalSettings.Silent = true;
  struct Case {
    const char* name;
    std::string pass;
    gwserver::GWCommandFault fault;
    bool read;
  };
  const Case cases[] = {
      {"read", "pw", gwserver::GWCommandFault::None, true},
      {"login refused", "wrong", gwserver::GWCommandFault::None, false},
      {"answered ERR", "pw", gwserver::GWCommandFault::Err, false},
      {"connection lost", "pw", gwserver::GWCommandFault::CloseBefore, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GWFaults f;
    f.FaultCommand = 1;
    // The fault is bound to this command's name, so the login before it runs undisturbed and the
    // failure hits the read itself.
    f.FaultCommandName = "getusersettings";
    f.CommandFault = c.fault;
    FServer->SetFaults(f);
    a.Pass = c.pass;
    std::string xml = "stale";
    EXPECT_EQ(a.GetUserSettings(xml), c.read);
    EXPECT_EQ(xml, c.read ? "<settings><auto>1</auto></settings>" : "");
    // Checked in all four cases: whatever the outcome, the call must not leave a connection open.
    EXPECT_FALSE(a.Session.Connected);
  }
  FServer->SetFaults(GWFaults{});
}

TEST_F(SessionTest, AccountFromSettingsFileLogsInAndOut) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls);
    StartServer(tls);
    // Written after StartServer because the port is known only then, and written again in the
    // second round for the new server. The password goes in through ScramblePass, so the login
    // also shows that loading turns it back into "pw".
    WriteCfg("[Global]\r\nAccountList=a@x.org;\r\n[a@x.org]\r\nEmail=a@x.org\r\nPass=" + ScramblePass("pw") +
             "\r\nServer=127.0.0.1:" + std::to_string(FServer->Port()) + "\r\nSSL=" + (tls ? "1" : "0") +
             "\r\nGroupID=G1\r\n" + test::kFolderIDs);
    ASSERT_TRUE(LoadSettings());
    // This account belongs to the loaded settings and not to FAccounts, so the test logs it out
    // itself before it stops the server.
    TUserSetting& a = *Account(0);
    ASSERT_TRUE(a.Login(true));
    EXPECT_FALSE(a.GroupSession.empty());
    // The flag comes from the server's side of the connection, so it shows that the SSL entry in
    // the file really decided how the command travelled.
    EXPECT_EQ(LastCommand("opengroup").OverTLS, tls);
    a.Logout();
    EXPECT_EQ(Store([](GWStore& s) { return s.Sessions.size(); }), 0u);
    EXPECT_EQ(Commands().back(), "logoutuser");
    FServer->Stop();
  }
}

}  // namespace
}  // namespace qz
