// gwo.cfg: defaults, switch parsing, the account walk, the exact write order,
// a reading by Python's configparser, the password scramble, interrupted
// saves, the installer hand-off, the folders and Outlook's add-in key.
#include "sync/SettingsUnit.h"

#include <gtest/gtest.h>

#include "platform/registry/Registry.h"
#include "platform/win/KnownFolders.h"
#include "platform/rtl/IniFiles.h"
#include "SettingsTestSupport.h"

namespace qz {
namespace {

using platform::TRegistry;
using test::ReadFileBytes;
using test::SettingsFixture;
using test::WriteFileBytes;

using SettingsFile = SettingsFixture;

// Silent and DoNotAskUpdate are set first so that the checks can tell a real reset from untouched
// values: both must be false again after a load that found no file. LoadSettings returns false in
// that case, yet UserSettings exists and is empty, so other tests call it just to create the list.
TEST_F(SettingsFile, NoFileLeavesStartDefaults) {
  GlobalSettings.Silent = true;
  GlobalSettings.DoNotAskUpdate = true;
  // Starts as true because the expected argument is false; a hook that was not called would leave
  // true here and fail the last check.
  bool languageExport = true;
  int languageCalls = 0;
  // The hook set below refers to locals of this test. It must be gone before they are, since
  // TearDown runs after the body has ended; the guard is declared after the locals and so is
  // destroyed before them.
  test::RestoreOnExit keepLoadLanguage(SettingsHooks().LoadLanguage);
  SettingsHooks().LoadLanguage = [&](bool e) {
    languageExport = e;
    ++languageCalls;
  };
  EXPECT_FALSE(LoadSettings());
  ASSERT_NE(UserSettings, nullptr);
  EXPECT_EQ(UserSettings->Count(), 0);
  const TGlobalSettings& g = GlobalSettings;
  EXPECT_TRUE(g.AutoSynchronize && g.SynchronizeStartExit && g.ProgressShow && g.ProgressClose && g.Multithread);
  EXPECT_EQ(g.SynchronizeMinutes, 5);
  EXPECT_FALSE(g.ExportLanguage || g.Logging || g.Silent || g.DisableUpdate || g.AdvancedAccount ||
               g.DoNotAskUpdate || g.SyncBusy || g.StopRequested);
  EXPECT_GT(g.LastSync, 46000.0);  // now, not zero
  EXPECT_EQ(languageCalls, 1);     // the language routine runs without a file too
  EXPECT_FALSE(languageExport);
}

// A load while a run is busy or stopping keeps those flags: resetting them
// let a second run start beside the first.
TEST_F(SettingsFile, ALoadKeepsTheRunFlags) {
  // The four combinations are loaded one after the other, so a flag that merely kept its previous
  // value by luck would show up in a later round. The root has no gwo.cfg, which makes this the
  // path that resets the other options to their start defaults.
  for (bool busy : {false, true})
    for (bool stopping : {false, true}) {
      GlobalSettings.SyncBusy = busy;
      GlobalSettings.StopRequested = stopping;
      LoadSettings();
      EXPECT_EQ(busy, GlobalSettings.SyncBusy);
      EXPECT_EQ(stopping, GlobalSettings.StopRequested);
    }
}

// The file holds just what an account needs to be accepted: its name in AccountList, an Email and
// the folder IDs. What is checked after that comes from the defaults for absent keys. Without the
// IDs the load would show the error box and switch synchronization off, as
// MissingFolderIDsShowTheBoxEvenWhenSilent shows.
TEST_F(SettingsFile, MissingKeysTakeTheTableDefaults) {
  WriteCfg(std::string("[Global]\r\nAccountList=a@x.org;\r\n[a@x.org]\r\nEmail=a@x.org\r\n") + test::kFolderIDs);
  EXPECT_TRUE(LoadSettings());
  const TGlobalSettings& g = GlobalSettings;
  EXPECT_TRUE(g.AutoSynchronize && g.SynchronizeStartExit && g.ProgressShow && g.ProgressClose && g.Multithread);
  EXPECT_TRUE(g.ExportLanguage);  // on for a file without the key, off without a file
  // Differs from the start default: 5 without a file, 0 for a file that lacks the key.
  EXPECT_EQ(g.SynchronizeMinutes, 0);
  EXPECT_FALSE(g.Silent || g.Logging || g.DisableUpdate || g.AdvancedAccount);
  ASSERT_EQ(UserSettings->Count(), 1);
  TUserSetting& a = *Account(0);
  EXPECT_EQ(a.Section, "a@x.org");
  EXPECT_TRUE(a.DoNotes && a.DoTasks && a.DoJournal && a.DoEvents && a.Contacts);
  EXPECT_TRUE(a.SynchroToServer && a.SynchroFromServer);
  EXPECT_FALSE(a.Invisible || a.Inactive || a.Fresh || a.UseProxy || a.AutoStart);
  EXPECT_EQ(a.GroupReminders, 1);
  EXPECT_EQ(a.GroupReports, 1);
  EXPECT_EQ(a.SSL, 0);
  EXPECT_EQ(a.PlainText, 0);
  EXPECT_EQ(a.ProxyPort, 0);
  EXPECT_EQ(a.Pass, "");
  EXPECT_TRUE(Boxes.Calls().empty());
}

// Global switches are on for the exact text "1" alone. Account switches are read as a number that
// must equal 1, so "0x1", "$1" and "1abc" count as on while "2" and "-1" do not. Using one parser
// for both groups would change what existing files mean.
TEST_F(SettingsFile, SwitchTextsGlobalExactAccountByNumber) {
  const struct {
    const char* text;
    bool global, account;
  } cases[] = {
      {"1", true, true},         {"\" 1\"", false, true},  // a quoted leading blank stays in the value
      {"0x1", false, true},      {"1abc", false, true},     {"yes", false, false},
      {"2", false, false},       {"0", false, false},       {"", false, false},
      {"-1", false, false},      {"$1", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    WriteCfg(std::string("[Global]\r\nAccountList=a@x.org;\r\nSilent=") + c.text + "\r\nLogging=" + c.text +
             "\r\n[a@x.org]\r\nEmail=a@x.org\r\n" + test::kFolderIDs + "Inactive=" + c.text + "\r\nUseProxy=" +
             c.text + "\r\nDoNotes=" + c.text + "\r\n");
    ASSERT_TRUE(LoadSettings());
    EXPECT_EQ(GlobalSettings.Silent, c.global);
    EXPECT_EQ(GlobalSettings.Logging, c.global);
    ASSERT_EQ(UserSettings->Count(), 1);
    EXPECT_EQ(Account(0)->Inactive, c.account);
    EXPECT_EQ(Account(0)->UseProxy, c.account);
    // DoNotes is on when its key is absent, so the false rows also show that a key that is present
    // but empty or unreadable gives off and does not fall back to the default.
    EXPECT_EQ(Account(0)->DoNotes, c.account);
  }
}

// The walk follows the order of AccountList, not of the sections: b comes before a although its
// section stands later. Names are trimmed, a section without Email is dropped, and the empty token
// between the two semicolons ends the walk, so c is lost although its section is complete.
TEST_F(SettingsFile, AccountListWalk) {
  WriteCfg(std::string("[Global]\r\nAccountList= b@x.org ; a@x.org;NoMail;;c@x.org;\r\n") +
           "[a@x.org]\r\nEmail=a@x.org\r\n" + test::kFolderIDs +   //
           "[b@x.org]\r\nEmail=b@x.org\r\nSSL=7\r\nProxyPort=70000\r\n" + test::kFolderIDs +
           "[NoMail]\r\nServer=x\r\n" +                              //
           "[c@x.org]\r\nEmail=c@x.org\r\n" + test::kFolderIDs);   // after the empty token: never read
  ASSERT_TRUE(LoadSettings());
  ASSERT_EQ(UserSettings->Count(), 2);
  EXPECT_EQ(Account(0)->Section, "b@x.org");
  // SSL is taken as it stands, with no clamping to a range.
  EXPECT_EQ(Account(0)->SSL, 7);
  // The port is kept in 16 bits, so 70000 wraps round to 4464 and is not rejected or limited to
  // 65535.
  EXPECT_EQ(Account(0)->ProxyPort, 70000 - 65536);
  EXPECT_EQ(Account(1)->Section, "a@x.org");
  EXPECT_EQ(FindAccount("a@x.org"), Account(1));
  EXPECT_EQ(FindAccount("A@x.org"), nullptr);  // section names are matched exactly
  EXPECT_EQ(FindAccount("c@x.org"), nullptr);
  // The dropped sections are not written back.
  ASSERT_TRUE(SaveSettings(false));
  // Reads the file directly, since a second LoadSettings could not tell a section that was skipped
  // from one that was not written.
  platform::TIniFile ini(CfgPath());
  EXPECT_EQ(ini.ReadString("Global", "AccountList", ""), "b@x.org;a@x.org;");
  EXPECT_FALSE(ini.SectionExists("NoMail"));
  EXPECT_FALSE(ini.SectionExists("c@x.org"));
}

// Fills the state the write-order fixture was written from.
void FillFixtureState() {
  // UserSettings must exist already, so callers run LoadSettings first. The accounts are appended,
  // not replaced, and any change to a value here that gets written must be matched in
  // gwo_write_order.cfg.
  GlobalSettings = TGlobalSettings{};
  TGlobalSettings& g = GlobalSettings;
  g.Title = "QZ Test";
  g.AutoSynchronize = true;
  g.SynchronizeMinutes = 15;
  g.ProgressShow = true;
  g.AdvancedAccount = true;
  g.PlayFile = "/snd/end.wav";
  g.Silent = true;
  g.ExportLanguage = true;
  g.DisableUpdate = true;
  g.SyncBusy = true;  // run-time values are not written
  auto* a = new TUserSetting;
  a->Inactive = true;
  a->Fresh = true;
  a->SharedAccounts = "s@x.org;";
  a->SharedAccountsInfo = "Shared%20box|G7;";
  a->Friends = "f@x.org|2;g@x.org;";
  a->Email = "a@x.org";
  a->Server = "gw.x.org";
  a->ProxyServer = "proxy.x.org";
  a->ProxyUser = "pu";
  a->ProxyPass = "pp";
  a->ProxyPort = 8080;
  a->UseProxy = true;
  a->Title = "Main";
  a->MAPIEntryID = "R1";
  a->MAPIStoreID = "S1";
  a->CalendarEntryID = "C1";
  a->TaskEntryID = "T1";
  a->NoteEntryID = "N1";
  a->ContactEntryID = "K1";
  a->AccountPath = "/acct/";
  a->IntegrateDefault = 2;
  a->DoNotes = a->DoJournal = a->DoEvents = a->SynchroToServer = true;
  a->SSL = 1;
  a->PlainText = 2;
  a->DisableAttachments = 3;
  a->GroupShareMode = "F";
  a->GroupReminders = 0;
  a->GroupReports = 1;
  a->GroupID = "G1";
  a->GroupLink = "L1";
  a->LastGlobalAccounts = "o@x.org|T|G9;";
  a->IntegratedSharing = 1;
  auto* b = new TUserSetting;
  b->Invisible = true;
  b->Email = "a@x.org";
  b->SharedEmail = "s@x.org";
  b->Server = "gw.x.org";
  b->Title = "Shared";
  b->MAPIEntryID = "R1";
  b->MAPIStoreID = "S1";
  b->CalendarEntryID = "C1";
  b->TaskEntryID = "T1";
  b->NoteEntryID = "N1";
  b->ContactEntryID = "K1";
  // An explicit PSTFile outside AccountPath shows that a save keeps a given path and derives one
  // just for an empty field.
  b->PSTFile = "/p/s.pst";
  b->AccountPath = "/acct";
  b->DoNotes = b->DoJournal = b->DoEvents = b->SynchroToServer = true;
  b->GroupShareMode = "F";
  b->GroupReminders = 1;
  b->GroupReports = 1;
  b->GroupID = "G1";
  UserSettings->Add(a);
  UserSettings->Add(b);
}

// Compares the file byte for byte with the stored one, then has Python parse it as an independent
// reader, and finally loads it again. The first LoadSettings is there to create the account list;
// its false result is expected.
TEST_F(SettingsFile, WriteOrderMatchesFixtureAndConfigParser) {
  LoadSettings();
  FillFixtureState();
  std::vector<std::string> copied;
  test::RestoreOnExit keepCopyAccountSettings(SessionHooks().CopyAccountSettings);
  // The replacement records the pair and copies nothing, so the sub-account is written with the
  // values FillFixtureState gave it. A hook that really copied would alter the file under
  // comparison.
  SessionHooks().CopyAccountSettings = [&](TUserSetting& from, TUserSetting& to) {
    copied.push_back(from.Section + ">" + to.Section);
  };
  int mapped = 0;
  test::RestoreOnExit keepMapAccountFolders(SettingsHooks().MapAccountFolders);
  SettingsHooks().MapAccountFolders = [&](TUserSetting&) { ++mapped; };
  ASSERT_TRUE(SaveSettings(false));
  EXPECT_EQ(ReadFileBytes(CfgPath()), ReadFileBytes(test::DataPath("sync/data/gwo_write_order.cfg")));
  EXPECT_EQ(copied, std::vector<std::string>{"a@x.org>a@x.org.s@x.org"});
  // The folder mapping runs once per account, sub-account included.
  EXPECT_EQ(mapped, 2);
  EXPECT_FALSE(test::RunCommand("test -e " + test::ShellQuote(CfgPath() + ".tmp")).ExitCode == 0);

  // Two parser options matter. By default configparser lowercases key names, which would break the
  // expected list, and it treats "%" in a fetched value as a reference, which "Shared%20box" is
  // not.
  std::string out = test::RunPython(
      "import configparser,sys\n"
      "c=configparser.ConfigParser(interpolation=None)\n"
      "c.optionxform=str\n"
      "c.read(sys.argv[1] if len(sys.argv)>1 else '/dev/stdin')\n"
      "for s in c.sections():\n"
      "  print('[%s]' % s, ','.join(c[s].keys()))\n"
      "print(c['a@x.org']['Friends'], c['a@x.org.s@x.org']['PSTFile'], c['Global']['AccountList'])\n",
      ReadFileBytes(CfgPath()));
  // Key order is part of the check, with Final as the last key of the section. SyncBusy was true
  // in memory and must not turn up in this list.
  EXPECT_NE(out.find("[Global] Title,AccountList,AutoSynchronize,SynchronizeMinutes,SynchronizeStartExit,"
                     "ProgressShow,ProgressClose,AdvancedAccount,PlayFile,PlayStartFile,Multithread,Silent,Logging,"
                     "ExportLanguage,DisableUpdate,Final\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("f@x.org|2;g@x.org; /p/s.pst a@x.org;a@x.org.s@x.org;\n"), std::string::npos) << out;

  // Read back: every field as it was; the run flag (kept by a load) comes
  // from nowhere in the file.
  GlobalSettings.SyncBusy = false;
  // Reloading rebuilds the accounts from the file, so pointers to the old ones must not be used
  // past this point; the checks go through Account().
  ASSERT_TRUE(LoadSettings());
  ASSERT_EQ(UserSettings->Count(), 2);
  EXPECT_EQ(GlobalSettings.Title, "QZ Test");
  EXPECT_EQ(GlobalSettings.SynchronizeMinutes, 15);
  EXPECT_FALSE(GlobalSettings.SyncBusy);
  EXPECT_EQ(PluginTitle(), "QZ Test");  // a non-empty Title replaces the plug-in title
  EXPECT_EQ(Account(0)->Friends, "f@x.org|2;g@x.org;");
  // FillFixtureState left this empty, so the path was derived during the save: AccountPath,
  // section name and ".pst".
  EXPECT_EQ(Account(0)->PSTFile, "/acct/a@x.org.pst");
  EXPECT_EQ(Account(0)->DisableAttachments, 3);
  EXPECT_EQ(Account(1)->Section, "a@x.org.s@x.org");
  EXPECT_TRUE(Account(1)->Invisible);
}

TEST_F(SettingsFile, PasswordsRoundTripScrambled) {
  // Lengths 0 to 3 cover an empty text and each kind of Base64 padding. The last entry needs its
  // explicit length because of the embedded zero byte; 11 takes in the literal's closing zero as
  // well.
  const std::string passwords[] = {"", "a", "ab", "odd", "Secret!", "0123456789abcdef0123456789ABCDEF",
                                   std::string("bin\0\xff\x80\r\n=;", 11)};
  for (const auto& p : passwords) {
    SCOPED_TRACE(p);
    std::string stored = ScramblePass(p);
    EXPECT_EQ(UnscramblePass(stored), p);
    if (p.empty()) {
      // An empty password stays empty, so a missing password can still be told from a stored one.
      EXPECT_EQ(stored, "");
      continue;
    }
    EXPECT_EQ(stored.find(p), std::string::npos);
    // A line break would split the entry in the file.
    EXPECT_EQ(stored.find_first_of("\r\n;"), std::string::npos);
    // The stored text is a reversed Base64 text of n bytes.
    EXPECT_EQ(stored.size(), (p.size() + 2) / 3 * 4);
  }
  EXPECT_EQ(ReverseText("abc"), "cba");

  // A 32-character password through the file.
  LoadSettings();
  auto* a = new TUserSetting;
  a->Email = "a@x.org";
  a->Pass = "0123456789abcdef0123456789ABCDEF";
  // These are the IDs whose absence makes a load show the folder error box. Any text will do here,
  // as the accounts are not opened.
  a->MAPIEntryID = a->CalendarEntryID = a->TaskEntryID = a->NoteEntryID = a->ContactEntryID = "x";
  UserSettings->Add(a);
  ASSERT_TRUE(SaveSettings(false));
  platform::TIniFile ini(CfgPath());
  std::string stored = ini.ReadString("a@x.org", "Pass", "");
  EXPECT_EQ(stored, ScramblePass("0123456789abcdef0123456789ABCDEF"));
  ASSERT_TRUE(LoadSettings());
  EXPECT_EQ(Account(0)->Pass, "0123456789abcdef0123456789ABCDEF");
  EXPECT_EQ(Account(0)->ProxyPass, "");
}

// The stored form against Python's base64: XOR with the key table at offsets
// n div 2 and n, bytes reversed, Base64, characters reversed. A stored file
// written with other offsets or another order reads back as garbage.
TEST_F(SettingsFile, ScrambleMatchesThePythonComputation) {
  // The lengths are odd and even, below and above the 16 entries of the key table, so that both
  // offsets and the wrap round are exercised. For "Secret!" n is 7 and the offsets are 3 and 7:
  // the first byte meets entries 3 and 7, the last one entries 9 and 13.
  const std::string passwords[] = {"a", "odd", "even", "Secret!", "0123456789abcdef0123456789ABCDEF",
                                   "seventeen chars!!"};
  std::string input;
  // One password per line, so none may hold a line break. The script drops the empty piece that
  // split leaves after the final newline; otherwise it would print one line too many.
  for (const auto& p : passwords) input += p + "\n";
  std::string out = test::RunPython(
      "import base64,sys\n"
      "key=bytes([0x5A,0xC3,0x17,0x9E,0x2B,0xF4,0x68,0x0D,0xB1,0x7C,0xE5,0x32,0x8F,0x46,0xD9,0xA0])\n"
      "for line in sys.stdin.read().split('\\n')[:-1]:\n"
      "  b=line.encode(); n=len(b)\n"
      "  b=bytes(c^key[(i+n//2)&15] for i,c in enumerate(b))\n"
      "  b=bytes(c^key[(i+n)&15] for i,c in enumerate(b))\n"
      "  print(base64.b64encode(b[::-1]).decode()[::-1])\n",
      input);
  std::string want;
  for (const auto& p : passwords) want += ScramblePass(p) + "\n";
  EXPECT_EQ(out, want);
}

// Sub-accounts receive the settings of their main account; one that fails
// is logged and the rest still follow.
TEST_F(SettingsFile, SharedAccountsCopiedOneByOne) {
  // The main account lists four addresses, with stray blanks that must be trimmed. One of them
  // throws and one has no account behind it. The throw gives a log line, the missing account gives
  // none, and SaveSettings still returns true.
  LoadSettings();
  GlobalSettings.Logging = true;
  std::vector<std::string> log;
  test::RestoreOnExit keepAddinLog(SettingsHooks().AddinLog);
  SettingsHooks().AddinLog = [&](const std::string& line) { log.push_back(line); };
  // Once added, the account belongs to UserSettings, and the fixture frees it at tear-down; the
  // returned pointer is just for filling in more fields.
  auto add = [](const std::string& email, const std::string& shared) {
    auto* s = new TUserSetting;
    s->Email = email;
    s->SharedEmail = shared;
    s->MAPIEntryID = s->CalendarEntryID = s->TaskEntryID = s->NoteEntryID = s->ContactEntryID = "x";
    UserSettings->Add(s);
    return s;
  };
  TUserSetting* main = add("a@x.org", "");
  main->SharedAccounts = " s@x.org ; bad@x.org;missing@x.org;t@x.org;";
  add("a@x.org", "s@x.org");
  add("a@x.org", "bad@x.org");
  add("a@x.org", "t@x.org");
  std::vector<std::string> copied;
  test::RestoreOnExit keepCopyAccountSettings(SessionHooks().CopyAccountSettings);
  SessionHooks().CopyAccountSettings = [&](TUserSetting& from, TUserSetting& to) {
    // Throws before the pair is recorded, so the failed account is absent from the copied list.
    // The account t, listed after it, proves that the walk went on.
    if (to.SharedEmail == "bad@x.org") throw platform::Exception("store gone");
    copied.push_back(from.Section + ">" + to.Section);
  };
  ASSERT_TRUE(SaveSettings(false));
  EXPECT_EQ(copied, (std::vector<std::string>{"a@x.org>a@x.org.s@x.org", "a@x.org>a@x.org.t@x.org"}));
  EXPECT_EQ(log, std::vector<std::string>{"Error: store gone"});
}

// A failing hook is logged and the result is still true, so a caller freeing a whole list is not
// stopped halfway. For a null pointer the result is true as well and the hook is not called, which
// is why the counter ends at 1.
TEST_F(SettingsFile, FreeUserSettingSwallowsFailures) {
  LoadSettings();
  GlobalSettings.Logging = true;
  std::vector<std::string> log;
  test::RestoreOnExit keepAddinLog(SettingsHooks().AddinLog);
  SettingsHooks().AddinLog = [&](const std::string& line) { log.push_back(line); };
  int freed = 0;
  // ResetSettings frees the accounts before it clears SettingsHooks. A lambda left in place here
  // could therefore run during tear-down and write to a counter that no longer exists.
  test::RestoreOnExit keepFreeAccountObjects(SettingsHooks().FreeAccountObjects);
  SettingsHooks().FreeAccountObjects = [&](TUserSetting&) {
    ++freed;
    throw platform::Exception("sink busy");
  };
  EXPECT_TRUE(FreeUserSetting(new TUserSetting));
  EXPECT_TRUE(FreeUserSetting(nullptr));
  EXPECT_EQ(freed, 1);
  EXPECT_EQ(log, std::vector<std::string>{"Error: sink busy"});
}

// A save writes to gwo.cfg.tmp first, and the size limit makes that write fail at different
// points. After each failure the old file must be unchanged and the temporary one gone.
TEST_F(SettingsFile, InterruptedSaveLeavesTheOldFile) {
  LoadSettings();
  FillFixtureState();
  ASSERT_TRUE(SaveSettings(false));
  std::string before = ReadFileBytes(CfgPath());
  // The new title is three characters longer than "Main", so the changed file needs more room than
  // the old one and even the last limit must fail. The change also lets the final check tell the
  // new file from the old.
  Account(0)->Title = "Changed";
  GlobalSettings.Logging = true;
  std::vector<std::string> log;
  test::RestoreOnExit keepAddinLog(SettingsHooks().AddinLog);
  SettingsHooks().AddinLog = [&](const std::string& line) { log.push_back(line); };
  // From nothing written at all up to one byte less than the old file, the case where a cut-off
  // file would look nearly complete.
  const int64_t limits[] = {0, 10, 700, static_cast<int64_t>(before.size()) - 1};
  for (int64_t limit : limits) {
    SCOPED_TRACE(limit);
    platform::SetIniFileSizeLimit(limit);
    EXPECT_FALSE(SaveSettings(false));
    // The limit is global state, so it is lifted at once; the save after the loop depends on that.
    platform::SetIniFileSizeLimit(-1);
    EXPECT_EQ(ReadFileBytes(CfgPath()), before);
    EXPECT_NE(test::RunCommand("test -e " + test::ShellQuote(CfgPath() + ".tmp")).ExitCode, 0);
  }
  // One line per failed save, and none for the clean-up of the temporary file.
  EXPECT_EQ(log.size(), 4u);
  EXPECT_EQ(log.at(0), "Error: Unable to write to " + CfgPath() + ".tmp");
  ASSERT_TRUE(SaveSettings(false));
  EXPECT_NE(ReadFileBytes(CfgPath()), before);
}

// Reading an INI value strips outer blanks and one pair of enclosing quotes, so such titles have
// to be protected when written or they would come back changed. The list also has a lone quote and
// a single blank, where a careless test for enclosing quotes goes wrong.
TEST_F(SettingsFile, ValuesKeepTheirBlanksAndQuotes) {
  LoadSettings();
  const std::string titles[] = {" lead", "trail\t", "\"quoted\"", "'single'", "in \"side\" ok", "\"", " "};
  for (const auto& t : titles) {
    SCOPED_TRACE(t);
    GlobalSettings.Title = t;
    ASSERT_TRUE(SaveSettings(false));
    ASSERT_TRUE(LoadSettings());
    EXPECT_EQ(GlobalSettings.Title, t);
  }
  // Plain values are written as they stand.
  GlobalSettings.Title = "in \"side\" ok";
  ASSERT_TRUE(SaveSettings(false));
  // Quotes inside a value need no protection, so the line must appear without added ones; other
  // readers of the file would see those as part of the text.
  EXPECT_NE(ReadFileBytes(CfgPath()).find("\r\nTitle=in \"side\" ok\r\n"), std::string::npos);
}

// Each CR and each LF becomes one blank, so CR LF leaves two and a lone LF leaves one. Written
// unchanged, the title would open a section of its own and the account name would add an
// Inactive=1 line that switches the account off.
TEST_F(SettingsFile, LineBreaksInValuesCannotAddKeys) {
  LoadSettings();
  GlobalSettings.Title = "T\r\n[Evil]\r\nAccountList=x;";
  auto* a = new TUserSetting;
  a->Email = "a@x.org";
  a->Title = "Name\nInactive=1";
  a->MAPIEntryID = a->CalendarEntryID = a->TaskEntryID = a->NoteEntryID = a->ContactEntryID = "x";
  UserSettings->Add(a);
  ASSERT_TRUE(SaveSettings(false));
  ASSERT_TRUE(LoadSettings());
  platform::TIniFile ini(CfgPath());
  EXPECT_FALSE(ini.SectionExists("Evil"));
  EXPECT_EQ(GlobalSettings.Title, "T  [Evil]  AccountList=x;");
  EXPECT_EQ(ini.ReadString("Global", "Title", ""), "T  [Evil]  AccountList=x;");
  ASSERT_EQ(UserSettings->Count(), 1);
  EXPECT_EQ(Account(0)->Title, "Name Inactive=1");
  EXPECT_FALSE(Account(0)->Inactive);
}

// The section name is Email, or Email, a dot and SharedEmail for a sub-account. It is also the
// base of the file names, which keeps the files of two accounts with the same Email apart.
TEST_F(SettingsFile, SectionNamesAndFileBase) {
  LoadSettings();
  auto* a = new TUserSetting;
  a->Email = "e@x.org";
  auto* b = new TUserSetting;
  b->Email = "e@x.org";
  b->SharedEmail = "s@x.org";
  UserSettings->Add(a);
  UserSettings->Add(b);
  ASSERT_TRUE(SaveSettings(false));
  EXPECT_EQ(a->Section, "e@x.org");
  EXPECT_EQ(b->Section, "e@x.org.s@x.org");
  // With no AccountPath the file goes to the data folder; the save fills the field in.
  EXPECT_EQ(a->PSTFile, DataFolder() + "e@x.org.pst");
  EXPECT_EQ(DataFolder(), FRoot.Path() + "/AppData/norvane/calendar/");
  b->AccountPath = "/elsewhere";
  std::string base;
  // The base is worked out at the time of the call from AccountPath and the Section set by the
  // save. A missing slash is added, and there is no extension.
  b->GetFileBase(base);
  EXPECT_EQ(base, "/elsewhere/e@x.org.s@x.org");
}

// An account without an address (the installer's [Setup] had none, say) is
// not listed: an empty name in AccountList would end the walk and lose the
// accounts after it.
TEST_F(SettingsFile, AccountWithoutAddressDoesNotHideTheOthers) {
  LoadSettings();
  auto* blank = new TUserSetting;
  blank->Server = "gw.x.org";
  auto* a = new TUserSetting;
  a->Email = "a@x.org";
  a->MAPIEntryID = a->CalendarEntryID = a->TaskEntryID = a->NoteEntryID = a->ContactEntryID = "x";
  UserSettings->Add(blank);
  UserSettings->Add(a);
  ASSERT_TRUE(SaveSettings(false));
  platform::TIniFile ini(CfgPath());
  EXPECT_EQ(ini.ReadString("Global", "AccountList", ""), "a@x.org;");
  EXPECT_FALSE(ini.SectionExists(""));
  ASSERT_TRUE(LoadSettings());
  ASSERT_EQ(UserSettings->Count(), 1);
  EXPECT_EQ(Account(0)->Email, "a@x.org");
}

TEST_F(SettingsFile, MissingFolderIDsShowTheBoxEvenWhenSilent) {
  WriteCfg("[Global]\r\nSilent=1\r\nAccountList=a@x.org;b@x.org;\r\n"
           "[a@x.org]\r\nEmail=a@x.org\r\nMAPIEntryID=R\r\nCalendarEntryID=C\r\n"
           "[b@x.org]\r\nEmail=b@x.org\r\nAutoStart=1\r\n");
  std::vector<std::string> setUp;
  test::RestoreOnExit keepSetUpAccount(SettingsHooks().SetUpAccount);
  SettingsHooks().SetUpAccount = [&](TUserSetting& s) {
    setUp.push_back(s.Section);
    s.MAPIEntryID = s.CalendarEntryID = s.TaskEntryID = s.NoteEntryID = s.ContactEntryID = "new";
  };
  // Captures no locals, so it can stay set until the fixture clears the hooks.
  SettingsHooks().GetRootStoreID = [](const std::string& id) { return "store-of-" + id; };
  int journal = 0;
  test::RestoreOnExit keepEnsureJournalFolder(SettingsHooks().EnsureJournalFolder);
  SettingsHooks().EnsureJournalFolder = [&](TUserSetting& s) {
    ++journal;
    s.JournalEntryID = "J";
  };
  ASSERT_TRUE(LoadSettings());
  EXPECT_EQ(setUp, std::vector<std::string>{"b@x.org"});
  ASSERT_EQ(UserSettings->Count(), 2);
  EXPECT_FALSE(Account(0)->SynchroToServer || Account(0)->SynchroFromServer);
  EXPECT_TRUE(Account(1)->SynchroToServer && Account(1)->SynchroFromServer);
  // Cleared after the setup, so the account is not set up again at the next load.
  EXPECT_FALSE(Account(1)->AutoStart);
  // The file has no store ID for this account, so it is looked up from the root ID that the setup
  // hook has just filled in; the setup must therefore come first.
  EXPECT_EQ(Account(1)->MAPIStoreID, "store-of-new");
  EXPECT_EQ(journal, 1);
  auto calls = Boxes.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(Boxes.Texts()[0],
            "Folder object synchronization IDs error for 'a@x.org'. Please, remove the personal folder with the "
            "account settings and add the account again in the Accounts section.");
  EXPECT_EQ(calls[0].Caption, u"Tulvo Vavodez Ozazudizu Error");
  EXPECT_EQ(calls[0].Style, platform::MB_OK | platform::MB_ICONERROR | platform::MB_TASKMODAL);
  // Both outcomes have to reach the file as explicit zeros. Left out, the SynchroToServer key
  // would default to on at the next load and undo the switch-off.
  ASSERT_TRUE(SaveSettings(false));
  platform::TIniFile ini(CfgPath());
  EXPECT_EQ(ini.ReadString("a@x.org", "SynchroToServer", ""), "0");
  EXPECT_EQ(ini.ReadString("b@x.org", "AutoStart", ""), "0");
}

// The folder is looked up at each call, so a changed AppData value takes effect at once. When the
// value is absent, the Temp folder takes its place with the same subfolders; the common folder is
// returned without them.
TEST_F(SettingsFile, DataFolderFallsBackToTemp) {
  TRegistry reg;
  ASSERT_TRUE(reg.OpenKey("\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders", false));
  reg.WriteString("AppData", "/custom/app");
  EXPECT_EQ(DataFolder(), "/custom/app/norvane/calendar/");
  reg.DeleteValue("AppData");
  EXPECT_EQ(DataFolder(), FRoot.Path() + "/Temp/norvane/calendar/");
  std::string common;
  GetCommonDataFolder(common);
  EXPECT_EQ(common, FRoot.Path() + "/ProgramData/");
}

// GetInstallFolder also performs the hand-off, so it has to run before LoadSettings. The [Setup]
// section becomes an account marked Fresh, with its title trimmed.
TEST_F(SettingsFile, InstallFolderAndSetupIniHandOff) {
  std::string install = FRoot.File("Program Files/QZ/");
  ASSERT_TRUE(ForceDirsHere(install));
  std::string setupIni = FRoot.File("setup.ini");
  WriteFileBytes(setupIni,
                 "[Setup]\r\nTitle= First \r\nEmail=u@x.org\r\nPass=pw 1\r\nServer=gw.x.org\r\n"
                 "IntegrateDefault=1\r\nSharedAccounts=s@x.org;\r\n");
  {
    TRegistry reg;
    reg.SetRootKey(platform::HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(reg.OpenKey(RegistryInstallPath(), true));
    reg.WriteString(RegistryInstallDir(), install);
    reg.WriteString(RegistrySetupIniFileName(), setupIni);
  }
  std::string folder;
  GetInstallFolder(folder);
  EXPECT_EQ(folder, install);
  ASSERT_TRUE(LoadSettings());
  ASSERT_EQ(UserSettings->Count(), 1);
  TUserSetting& a = *Account(0);
  EXPECT_EQ(a.Section, "u@x.org");
  EXPECT_EQ(a.Title, "First");
  EXPECT_EQ(a.Pass, "pw 1");
  EXPECT_EQ(a.IntegrateDefault, 1);
  EXPECT_EQ(a.SharedAccounts, "s@x.org;");
  EXPECT_TRUE(a.Fresh);
  platform::TIniFile ini(CfgPath());
  // The installer gives the password as plain text, and it must be in scrambled form once it is in
  // gwo.cfg.
  EXPECT_EQ(ini.ReadString("u@x.org", "Pass", ""), ScramblePass("pw 1"));

  // A user who already has gwo.cfg is left alone.
  WriteFileBytes(setupIni, "[Setup]\r\nEmail=other@x.org\r\n");
  // The registry still points at setup.ini, which now names another user, so it is the existing
  // gwo.cfg alone that prevents a second hand-off.
  GetInstallFolder(folder);
  ASSERT_TRUE(LoadSettings());
  ASSERT_EQ(UserSettings->Count(), 1);
  EXPECT_EQ(Account(0)->Email, "u@x.org");
}

// The folder in gwpath.dat has blanks around it and no closing slash; the result must be trimmed
// and end in one. A gwo.cfg found in that folder is taken over into the user's data folder.
TEST_F(SettingsFile, GwpathAndInstallFolderConfig) {
  std::string install = FRoot.File("inst/");
  ASSERT_TRUE(ForceDirsHere(install));
  ASSERT_TRUE(ForceDirsHere(FRoot.File("ProgramData/norvane/calendar")));
  WriteFileBytes(FRoot.File("ProgramData/norvane/calendar/gwpath.dat"), "  " + FRoot.File("inst") + " \r\n");
  WriteFileBytes(install + "gwo.cfg", std::string("[Global]\r\nAccountList=a@x.org;\r\n[a@x.org]\r\nEmail=a@x.org\r\n"
                                                  "Pass=plain?\r\n") +
                                          test::kFolderIDs);
  std::string folder;
  GetInstallFolder(folder);
  EXPECT_EQ(folder, install);
  // The copied file was rewritten in full, its Pass now scrambled.
  platform::TIniFile ini(CfgPath());
  // The source file has no DoNotes key, so its presence shows a full save and not a mere file
  // copy.
  EXPECT_EQ(ini.ReadString("a@x.org", "DoNotes", ""), "1");
  // Here Pass is taken as stored text and not as plain text, unlike in setup.ini, so the expected
  // value is unscrambled first and then scrambled again.
  EXPECT_EQ(ini.ReadString("a@x.org", "Pass", ""), ScramblePass(UnscramblePass("plain?")));

  // Without gwpath.dat and registry value: the executable's folder.
  test::RunCommand("rm -f " + test::ShellQuote(FRoot.File("ProgramData/norvane/calendar/gwpath.dat")));
  GetInstallFolder(folder);
  std::string exe = platform::GetModuleFileName();
  // The closing slash is kept, because callers append file names directly.
  EXPECT_EQ(folder, exe.substr(0, exe.find_last_of('/') + 1));
}

// The fixture sets the registration root to the current user, so the first call writes there. The
// friendly name comes from PluginTitle.
TEST_F(SettingsFile, OutlookAddinKey) {
  const char* key = "\\Software\\Microsoft\\Office\\Outlook\\Addins\\QZOutlook.NorvaneCalendaring";
  ASSERT_TRUE(RegisterOutlookAddin(true));
  TRegistry reg;
  ASSERT_TRUE(reg.OpenKey(key, false));
  EXPECT_EQ(reg.ReadString("FriendlyName"), "Tulvo Vavodez Ozazudizu");
  // The type matters as well as the value: it must be stored as a number, not as the text "3".
  EXPECT_EQ(reg.GetDataType("LoadBehavior"), platform::TRegDataType::rdInteger);
  EXPECT_EQ(reg.ReadInteger("LoadBehavior"), 3);
  reg.CloseKey();
  // For all users: the per-user key goes first.
  AddinRegistrationRoot = platform::HKEY_LOCAL_MACHINE;
  ASSERT_TRUE(RegisterOutlookAddin(true));
  // A key left under the current user would register the add-in in both places.
  EXPECT_FALSE(reg.KeyExists(key));
  TRegistry machine;
  machine.SetRootKey(platform::HKEY_LOCAL_MACHINE);
  EXPECT_TRUE(machine.KeyExists(key));
  ASSERT_TRUE(RegisterOutlookAddin(false));
  EXPECT_FALSE(machine.KeyExists(key));
  // Removal stops at the add-in's own key, since the parent key is shared with other add-ins.
  EXPECT_TRUE(machine.KeyExists("\\Software\\Microsoft\\Office\\Outlook\\Addins"));
  EXPECT_TRUE(RegisterOutlookAddin(false));  // nothing left to remove is no failure

  // A hive that cannot be read or written: False, and the per-user key stays.
  AddinRegistrationRoot = platform::HKEY_CURRENT_USER;
  ASSERT_TRUE(RegisterOutlookAddin(true));
  AddinRegistrationRoot = platform::HKEY_LOCAL_MACHINE;
  std::string hive = platform::RegistryHiveFile(platform::HKEY_LOCAL_MACHINE);
  // A directory in place of the hive file makes both reading and writing fail, even for a root
  // user, whom file permissions would not stop.
  ASSERT_EQ(test::RunCommand("rm -f " + test::ShellQuote(hive) + " && mkdir " + test::ShellQuote(hive)).ExitCode, 0);
  EXPECT_FALSE(RegisterOutlookAddin(true));
  // The per-user key may go only after the machine-wide one has been written; in the other order a
  // failure would leave the add-in registered nowhere.
  EXPECT_TRUE(reg.KeyExists(key));
}

// Arguments fill the %s places from left to right and "%%" gives one percent sign. An empty
// argument and a missing one both leave the place empty, so too few arguments shorten the text and
// raise no error.
TEST_F(SettingsFile, FormatText) {
  EXPECT_EQ(FormatText("'%s [%s]' on '%s' 100%%", {"a", "", "c"}), "'a []' on 'c' 100%");
  EXPECT_EQ(FormatText("%s and %s", {"one"}), "one and ");
}

}  // namespace
}  // namespace qz
