// A fresh stand-in root per test with the settings state reset: no accounts,
// default options, empty hooks and a scripted message-box driver.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/forms/MessageBoxes.h"
#include "platform/rtl/IniFiles.h"
#include "support/TestUtil.h"
#include "sync/ItemsListUnit.h"
#include "sync/SettingsUnit.h"

namespace qz::test {

class SettingsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("QZ_ROOT", FRoot.Path().c_str(), 1);
    ResetSettings();
    platform::SetMessageBoxDriver(&Boxes);
  }
  void TearDown() override {
    platform::SetMessageBoxDriver(nullptr);
    StopItemsSaver();
    ResetSettings();
    unsetenv("QZ_ROOT");
  }
  // Session hooks first: the accounts' logout must not call a hook that a
  // test body set, capturing its locals.
  static void ResetSettings() {
    SessionHooks() = TSessionHooks{};
    if (UserSettings) {
      for (int32_t i = 0; i < UserSettings->Count(); ++i)
        FreeUserSetting(static_cast<TUserSetting*>(UserSettings->Get(i)));
      UserSettings->Clear();
    }
    GlobalSettings = TGlobalSettings{};
    SettingsHooks() = TSettingsHooks{};
    SessionHooks() = TSessionHooks{};
    PluginTitle() = "Tulvo Vavodez Ozazudizu";
    AddinRegistrationRoot = platform::HKEY_CURRENT_USER;
    platform::SetIniFileSizeLimit(-1);
  }
  std::string DataFolder() const {
    std::string f;
    GetDataFolder(f);
    return f;
  }
  std::string CfgPath() const { return DataFolder() + "gwo.cfg"; }
  void WriteCfg(const std::string& text) {
    ASSERT_TRUE(ForceDirsHere(DataFolder()));
    WriteFileBytes(CfgPath(), text);
  }
  static bool ForceDirsHere(const std::string& dir) { return RunCommand("mkdir -p " + ShellQuote(dir)).ExitCode == 0; }
  TUserSetting* Account(int32_t i) const { return static_cast<TUserSetting*>(UserSettings->Get(i)); }
  // The session hooks as the fixture's set-up installed them (KeepSessionHooks,
  // after InstallSyncHooks; none otherwise), put back by RestoreSessionHooks
  // before a tear-down logs accounts out or frees them.
  void KeepSessionHooks() { FSessionHooks = SessionHooks(); }
  void RestoreSessionHooks() { SessionHooks() = FSessionHooks; }

  TempDir FRoot;
  platform::TScriptedBoxDriver Boxes;
  TSessionHooks FSessionHooks;
};

// Entry IDs that make an account's Outlook folders count as present.
inline const char* kFolderIDs =
    "MAPIEntryID=R\r\nMAPIStoreID=S\r\nCalendarEntryID=C\r\nTaskEntryID=T\r\nNoteEntryID=N\r\nContactEntryID=K\r\n";

}  // namespace qz::test
