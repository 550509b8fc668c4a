// The fixture of the dialog tests: a fresh settings state (no accounts,
// default options, a scripted box driver), this thread as the UI thread,
// scripted modal and file dialogs, recorded shell calls, and the loopback
// groupware server with the user a@x.org (password "pw") once started.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/forms/Dialogs.h"
#include "platform/forms/Messages.h"
#include "platform/forms/ModalDriver.h"
#include "platform/win/Shell.h"
#include "sync/SettingsTestSupport.h"
#include "sync/UserSettingUnit.h"
#include "testsupport/GWServer.h"

namespace qz::test {

class DialogFixture : public SettingsFixture {
 protected:
  void SetUp() override {
    SettingsFixture::SetUp();
    platform::SetMainThread();
    platform::SetModalDriver(&Driver);
    platform::SetFileDialogDriver(&Files);
    platform::ClearShellExecuteCalls();
    BEEPReadTimeoutMs = 10000;  // a bound for a broken test only
    LoadSettings();             // UserSettings exists, as after start-up
  }
  void TearDown() override {
    if (Server) Server->Stop();
    BEEPReadTimeoutMs = BEEPReadTimeoutDefault;
    platform::SetFileDialogDriver(nullptr);
    platform::SetModalDriver(nullptr);
    platform::ClearShellExecuteCalls();
    platform::ProcessMessages();
    SettingsFixture::TearDown();
  }
  void StartServer() {
    Server = std::make_unique<gwserver::GWServer>();
    Server->WithStore([](gwserver::GWStore& s) {
      s.AddUser("a@x.org", "pw");
      s.AddGroup("G1", "a@x.org").Link = "L1";
      s.AddUser("b@x.org", "pwb");
      s.AddGroup("G2", "b@x.org").Link = "L2";
      return 0;
    });
    ASSERT_TRUE(Server->Start());
  }
  // A new account of UserSettings (which owns it) on the loopback server.
  TUserSetting& AddAccount(const std::string& email, const std::string& pass) {
    auto* a = new TUserSetting;
    a->Section = a->Email = email;
    a->Pass = pass;
    a->Server = "127.0.0.1:" + std::to_string(Server->Port());
    UserSettings->Add(a);
    return *a;
  }
  template <class F>
  auto Store(F&& f) {
    return Server->WithStore(std::forward<F>(f));
  }
  std::vector<gwserver::GWReceived> CommandsNamed(const std::string& name) const {
    std::vector<gwserver::GWReceived> found;
    for (auto& c : Server->Commands())
      if (c.Command == name) found.push_back(c);
    return found;
  }

  platform::TScriptedModalDriver Driver;
  platform::TScriptedFileDialogDriver Files;
  std::unique_ptr<gwserver::GWServer> Server;
};

}  // namespace qz::test
