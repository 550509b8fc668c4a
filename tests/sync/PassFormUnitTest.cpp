// The password prompt: shown at once on the main thread, asked from workers
// through the main thread's messages, the answers OK, Cancel and Escape, the
// code page of the values, workers released when nobody can answer, and a
// refused login corrected through the prompt from a worker thread.
#include "sync/PassFormUnit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/forms/Messages.h"
#include "platform/forms/ModalDriver.h"
#include "sync/SettingsTestSupport.h"
#include "sync/UserSettingUnit.h"
#include "testsupport/GWServer.h"

namespace qz {
namespace {

using platform::ProcessMessages;
using platform::TModalShow;
using platform::TScriptedModalDriver;

class PassTest : public test::SettingsFixture {
 protected:
  void SetUp() override {
    SettingsFixture::SetUp();
    platform::SetMainThread();  // this thread is the UI thread
    platform::SetModalDriver(&Driver);
    Form = std::make_unique<TPassForm>(nullptr);
  }
  void TearDown() override {
    Form.reset();
    platform::SetModalDriver(nullptr);
    platform::SetMainThread();  // a new queue when a test ended this one
    ProcessMessages();
    SettingsFixture::TearDown();
  }
  // Runs f on a worker while this thread dispatches messages, until f is done.
  void OnWorkerWhilePumping(const std::function<void()>& f) {
    std::atomic<bool> done{false};
    const platform::HWND wake = Form->Handle();
    std::thread worker([&] {
      f();
      done = true;
      platform::PostMessage(wake, platform::WM_NULL, 0, 0);
    });
    while (!done) {
      platform::WaitMessage();
      ProcessMessages();
    }
    worker.join();
  }
  static std::u16string Shown(const TModalShow& show, const std::string& control) {
    for (const auto& c : show.Controls)
      if (c.Name == control) return c.Text;
    return u"<none>";
  }

  TScriptedModalDriver Driver;
  std::unique_ptr<TPassForm> Form;
};

TEST_F(PassTest, OnTheMainThreadTheFormShowsAtOnce) {
  Driver.QueueOk("PassForm", {{"UserName", u"b@x.org"}, {"Password", u"new"}});
  std::string user = "a@x.org", pass = "old";
  EXPECT_TRUE(Form->Ask(user, pass));
  EXPECT_EQ("b@x.org", user);
  EXPECT_EQ("new", pass);
  EXPECT_EQ(0u, ProcessMessages());  // nothing was posted

  std::vector<TModalShow> shows = Driver.Shows();
  ASSERT_EQ(1u, shows.size());
  const TModalShow& show = shows[0];
  EXPECT_EQ("TPassForm", show.FormClass);
  EXPECT_EQ(u"Password", show.Caption);
  EXPECT_EQ("Password", show.ActiveControl);
  std::vector<std::string> layout;
  for (const auto& c : show.Controls) layout.push_back(c.Name + ":" + c.ClassName);
  EXPECT_EQ(layout, (std::vector<std::string>{"PassBox:TGroupBox", "EmailL:TLabel", "PassL:TLabel", "UserName:TEdit",
                                              "Password:TEdit", "OKButton:TButton", "CancelButton:TButton"}));
  EXPECT_EQ(u"User", Shown(show, "PassBox"));
  EXPECT_EQ(u"Email:", Shown(show, "EmailL"));
  EXPECT_EQ(u"Password:", Shown(show, "PassL"));
  EXPECT_EQ(u"a@x.org", Shown(show, "UserName"));
  EXPECT_EQ(u"old", Shown(show, "Password"));
  EXPECT_EQ(u"&OK", Shown(show, "OKButton"));
  EXPECT_EQ(u"&Cancel", Shown(show, "CancelButton"));
  EXPECT_EQ(platform::mrOk, show.Result);
  EXPECT_EQ(0, Driver.ScriptErrors());
}

TEST_F(PassTest, Answers) {
  const struct {
    const char* what;
    std::function<void(TScriptedModalDriver&)> script;
    std::string user, pass;  // given
    bool result;
    std::string userAfter, passAfter;
    std::u16string userShown;
  } cases[] = {
      {"OK with a new password",
       [](TScriptedModalDriver& d) { d.QueueOk("PassForm", {{"Password", u"pw2"}}); }, "a@x.org", "pw", true,
       "a@x.org", "pw2", u"a@x.org"},
      {"OK without changes", [](TScriptedModalDriver& d) { d.QueueOk("PassForm"); }, "a@x.org", "pw", true, "a@x.org",
       "pw", u"a@x.org"},
      // An OK queued behind Cancel or Escape is played only when the form stays open.
      {"Cancel after edits",
       [](TScriptedModalDriver& d) {
         d.Queue("PassForm", {{{"UserName", u"x"}, {"Password", u"y"}}, platform::TModalAction::Cancel, ""});
         d.QueueOk("PassForm");
       },
       "a@x.org", "pw", false, "a@x.org", "pw", u"a@x.org"},
      {"Escape after edits",
       [](TScriptedModalDriver& d) {
         d.Queue("PassForm", {{{"UserName", u"x"}, {"Password", u"y"}}, platform::TModalAction::Escape, ""});
         d.QueueOk("PassForm");
       },
       "a@x.org", "pw", false, "a@x.org", "pw", u"a@x.org"},
      {"nobody answers", [](TScriptedModalDriver&) {}, "a@x.org", "pw", false, "a@x.org", "pw", u"a@x.org"},
      {"values in the system code page",
       [](TScriptedModalDriver& d) { d.QueueOk("PassForm", {{"Password", u"p\u20acss\u00e9"}}); },
       "j\xf6rg@x.org", "", true, "j\xf6rg@x.org", "p\x80ss\xe9", u"j\u00f6rg@x.org"},
      {"a character the code page lacks is lost",
       [](TScriptedModalDriver& d) { d.QueueOk("PassForm", {{"Password", u"\u0142\u00f3d\u017a"}}); }, "a@x.org",
       "pw", true, "a@x.org", "?\xf3" "d?", u"a@x.org"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Driver.Clear();
    c.script(Driver);
    std::string user = c.user, pass = c.pass;
    EXPECT_EQ(c.result, Form->Ask(user, pass));
    EXPECT_EQ(c.userAfter, user);
    EXPECT_EQ(c.passAfter, pass);
    ASSERT_EQ(1u, Driver.Shows().size());
    EXPECT_EQ(c.userShown, Shown(Driver.Shows()[0], "UserName"));
    EXPECT_EQ(0, Driver.ScriptErrors());
    EXPECT_FALSE(Form->GetVisible());
  }
}

TEST_F(PassTest, AWorkerWaitsForTheMainThreadsAnswer) {
  for (bool ok : {true, false}) {
    SCOPED_TRACE(ok ? "OK" : "Cancel");
    Driver.Clear();
    if (ok)
      Driver.QueueOk("PassForm", {{"UserName", u"b@x.org"}, {"Password", u"new"}});
    else
      Driver.Queue("PassForm", {{{"Password", u"new"}}, platform::TModalAction::Cancel, ""});
    std::string user = "a@x.org", pass = "old";
    std::atomic<int> result{-1};
    std::thread worker([&] { result = AskPassword(user, pass) ? 1 : 0; });
    platform::WaitMessage();  // the question arrived; the worker waits for its answer
    EXPECT_EQ(-1, result);
    EXPECT_TRUE(Driver.Shows().empty());
    ProcessMessages();
    worker.join();
    EXPECT_EQ(ok ? 1 : 0, result);
    EXPECT_EQ(ok ? "b@x.org" : "a@x.org", user);
    EXPECT_EQ(ok ? "new" : "old", pass);
    ASSERT_EQ(1u, Driver.Shows().size());
    EXPECT_EQ(u"old", Shown(Driver.Shows()[0], "Password"));
  }
}

// Each question carries its own values: two workers asking at once are
// answered one after the other, each with its own user name.
TEST_F(PassTest, WorkersAskingAtOnceGetTheirOwnAnswers) {
  Driver.QueueOk("PassForm", {{"Password", u"new"}});
  Driver.QueueOk("PassForm", {{"Password", u"new"}});
  std::string userA = "a@x.org", passA = "pa", userB = "b@x.org", passB = "pb";
  std::atomic<bool> okA{false}, okB{false};
  OnWorkerWhilePumping([&] {
    std::thread b([&] { okB = AskPassword(userB, passB); });
    okA = AskPassword(userA, passA);
    b.join();
  });
  EXPECT_TRUE(okA);
  EXPECT_TRUE(okB);
  EXPECT_EQ("a@x.org", userA);
  EXPECT_EQ("b@x.org", userB);
  EXPECT_EQ("new", passA);
  EXPECT_EQ("new", passB);
  std::vector<std::u16string> shown;
  for (const auto& s : Driver.Shows()) shown.push_back(Shown(s, "UserName"));
  std::sort(shown.begin(), shown.end());
  EXPECT_EQ(shown, (std::vector<std::u16string>{u"a@x.org", u"b@x.org"}));
}

TEST_F(PassTest, WhenNobodyCanAnswerTheWorkerGetsCancel) {
  Driver.QueueOk("PassForm", {{"Password", u"new"}});
  const struct {
    const char* what;
    std::function<void()> ui;  // on the main thread once the question arrived
  } cases[] = {
      {"the main thread's queue ends", [] { platform::ShutdownMessageQueue(); }},
      {"the prompt goes", [this] { Form.reset(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string user = "a@x.org", pass = "old";
    std::atomic<int> result{-1};
    std::thread worker([&] { result = AskPassword(user, pass) ? 1 : 0; });
    platform::WaitMessage();
    c.ui();
    worker.join();
    EXPECT_EQ(0, result);
    EXPECT_EQ("a@x.org", user);
    EXPECT_EQ("old", pass);
    EXPECT_TRUE(Driver.Shows().empty());

    // Later questions get Cancel at once.
    std::thread later([&] { result = AskPassword(user, pass) ? 1 : 0; });
    later.join();
    EXPECT_EQ(0, result);

    platform::SetMainThread();
    Form = std::make_unique<TPassForm>(nullptr);
  }
  // A new queue and a new prompt answer again.
  std::string user = "a@x.org", pass = "old";
  bool ok = false;
  OnWorkerWhilePumping([&] { ok = AskPassword(user, pass); });
  EXPECT_TRUE(ok);
  EXPECT_EQ("new", pass);
}

// A worker's login is refused, the user corrects the password in the
// prompt on the main thread, and the second round logs in.
TEST_F(PassTest, RefusedLoginOnAWorkerIsCorrectedThroughThePrompt) {
  BEEPReadTimeoutMs = 10000;  // a bound for a broken test only
  gwserver::GWServer server(gwserver::GWServerOptions{});
  server.WithStore([](gwserver::GWStore& s) {
    s.AddUser("a@x.org", "pw");
    s.AddGroup("G1", "a@x.org");
    return 0;
  });
  ASSERT_TRUE(server.Start());
  SessionHooks().AskPassword = AskPassword;
  TUserSetting account;
  account.Section = account.Email = "a@x.org";
  account.Pass = "wrong";
  account.Server = "127.0.0.1:" + std::to_string(server.Port());
  Driver.QueueOk("PassForm", {{"Password", u"pw"}});

  bool loggedIn = false;
  OnWorkerWhilePumping([&] {
    loggedIn = account.Login(true);
    account.Logout();
  });
  server.Stop();
  BEEPReadTimeoutMs = BEEPReadTimeoutDefault;

  EXPECT_TRUE(loggedIn);
  EXPECT_EQ("pw", account.Pass);
  EXPECT_EQ("G1", account.GroupID);
  EXPECT_EQ(2, server.Accepted());
  EXPECT_EQ(Boxes.Texts(), std::vector<std::string>{"Could not login user 'a@x.org []' to server '" + account.Server +
                                                    "'. Please, try different username or password."});
  ASSERT_EQ(1u, Driver.Shows().size());
  EXPECT_EQ(u"a@x.org", Shown(Driver.Shows()[0], "UserName"));
  EXPECT_EQ(u"wrong", Shown(Driver.Shows()[0], "Password"));
}

}  // namespace
}  // namespace qz
