// The synchronisation's units connected through their hooks: accounts read
// from gwo.cfg get their store, folders, folder map with sinks, index and
// queue, and keep them across a restart.
#include "sync/SyncHooksUnit.h"

#include <gtest/gtest.h>

#include "platform/com/ComRuntime.h"
#include "platform/outlook/OutlookApplication.h"
#include "platform/outlook/OutlookModel.h"
#include "platform/outlook/SafeItems.h"
#include "sync/FolderMapUnit.h"
#include "sync/ItemsListUnit.h"
#include "sync/SettingsTestSupport.h"
#include "sync/SyncControlUnit.h"

namespace qz {
namespace {

using platform::Variant;
namespace ol = platform::outlook;

// Runs account loading against the in-process Outlook model with the real hooks installed. A test
// writes gwo.cfg with WriteCfg and Cfg, then calls LoadSettings, which leaves the accounts in
// UserSettings with their stores, folders and lists. The model, the settings and the hooks are
// shared by the whole process, so the classes, profile and hooks must be in place before the logon
// and the load.
class SyncHooksTest : public qz::test::SettingsFixture {
 protected:
  void SetUp() override {
    SettingsFixture::SetUp();
    ol::RegisterOutlookClasses();
    ol::RegisterSafeItemClasses();
    ol::Model::Instance().CreateProfile("en");
    InstallSyncHooks();
    DebugInit(FRoot.File("debug.log"), &AddinDebug);
    ASSERT_TRUE(OutlookLogon(true, Variant()));
  }
  void TearDown() override {
    ResetSettings();  // frees the accounts (and their sinks) while the thread is logged on
    OutlookLogon(false, Variant());
    ol::Model::Instance().Reset();
    SettingsFixture::TearDown();
  }
  // Takes names separated by ';'. The sections are gathered apart because AccountList has to be
  // finished first: "a;b" gives AccountList=a;b; followed by [a] and [b].
  static std::string Cfg(const std::string& accounts) {
    std::string text = "[Global]\r\nLogging=1\r\nAccountList=";
    std::string sections;
    for (size_t start = 0; start < accounts.size();) {
      size_t end = accounts.find(';', start);
      std::string a = accounts.substr(start, end - start);
      text += a + ";";
      sections += "[" + a + "]\r\nEmail=" + a + "\r\nServer=127.0.0.1\r\nAutoStart=1\r\nDoJournal=1\r\n";
      // For the last name end is npos, and substr has cut at the end of the string. Without the
      // break, npos + 1 would wrap to 0 and the loop would start over.
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return text + "\r\n" + sections;
  }
};

TEST_F(SyncHooksTest, AnAccountGetsItsStoreFoldersSinksAndListsAndKeepsThemAcrossARestart) {
  WriteCfg(Cfg("a@x.org"));
  ASSERT_TRUE(LoadSettings());
  ASSERT_EQ(1, UserSettings->Count());
  TUserSetting* a = Account(0);
  EXPECT_TRUE(a->Fresh);
  // Cfg writes no entry IDs, so these can only have been filled in during the load.
  for (const std::string* id : {&a->MAPIEntryID, &a->CalendarEntryID, &a->ContactEntryID, &a->JournalEntryID,
                                &a->NoteEntryID, &a->TaskEntryID})
    EXPECT_FALSE(id->empty());
  TFolderList* list = FolderListOf(*a);
  ASSERT_TRUE(list);
  EXPECT_EQ(6, list->Count());  // the root and five folders
  for (TFolderItem* f : list->Items()) {
    SCOPED_TRACE(f->Path());
    EXPECT_TRUE(f->ItemsSink && f->FoldersSink);
  }
  ASSERT_TRUE(a->Index && a->Queue);
  TItemObject rec;
  rec.EntryID = "00AA";
  rec.GroupwareID = "g1";
  rec.Counter = "3";
  rec.FolderType = "9";
  a->Index->Put(rec.EntryID, rec, kkEntryID);
  // The same key goes into both lists with different counters, "3" and "C", so the reads after the
  // restart would show the lists being swapped or merged.
  rec.Counter = "C";
  a->Queue->Put(rec.EntryID, rec, kkEntryID);
  // Copied because ResetSettings frees the account that a points to; a is fetched again after the
  // reload.
  const std::string root = a->MAPIEntryID;
  ASSERT_TRUE(SaveSettings(true));

  // A restart: the accounts are freed, the model reads its profile again.
  ResetSettings();
  InstallSyncHooks();
  ol::Model::Instance().Reset();
  ASSERT_TRUE(OutlookLogon(false, Variant()));
  ASSERT_TRUE(OutlookLogon(true, Variant()));
  ASSERT_TRUE(LoadSettings());
  ASSERT_EQ(1, UserSettings->Count());
  a = Account(0);
  EXPECT_EQ(root, a->MAPIEntryID);  // no second store
  ASSERT_TRUE(FolderListOf(*a));
  EXPECT_EQ(6, FolderListOf(*a)->Count());
  TItemObject back;
  ASSERT_TRUE(a->Index->Find("00AA", kkEntryID, back));
  EXPECT_EQ("g1", back.GroupwareID);
  EXPECT_EQ("3", back.Counter);
  ASSERT_TRUE(a->Queue->Find("00AA", kkEntryID, back));
  EXPECT_EQ("C", back.Counter);
  // One of the two is the account's store; another one made by the reload would give 3.
  EXPECT_EQ(2, platform::CreateOleObject("Outlook.Application")
                   .Call("GetNamespace", {Variant("MAPI")})
                   .Get("Folders")
                   .Get("Count")
                   .ToInt());
}

TEST_F(SyncHooksTest, SettingUpOneAccountDoesNotDropTheOthersFromGwoCfg) {
  WriteCfg(Cfg("a@x.org;b@x.org;c@x.org"));
  std::vector<std::string> seen;
  auto setUp = SettingsHooks().SetUpAccount;
  test::RestoreOnExit keepSetUpAccount(SettingsHooks().SetUpAccount);
  SettingsHooks().SetUpAccount = [&](TUserSetting& s) {
    // The real set-up runs first, so each copy shows gwo.cfg as that account left it. The first
    // copy is the strictest: b and c are not set up yet, but their sections must be there.
    setUp(s);
    seen.push_back(qz::test::ReadFileBytes(CfgPath()));
  };
  ASSERT_TRUE(LoadSettings());
  // Without this count, a hook that was never called would leave the loop below with nothing to
  // check.
  ASSERT_EQ(3u, seen.size());
  for (const std::string& cfg : seen)
    for (const char* a : {"[a@x.org]", "[b@x.org]", "[c@x.org]"}) EXPECT_NE(std::string::npos, cfg.find(a)) << a;
}

}  // namespace
}  // namespace qz
