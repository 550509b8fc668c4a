// gw.lng with the rules editor's and the console's texts: the add-in's start-up
// registers them after its own; the exported file is well-formed (xmllint),
// Python's ElementTree finds every name once, repeated registration and
// loading add no entry, and a translated condition line and web text (8-bit,
// CP1252) in the file reach their variables. The add-in's paths through the
// server units write nothing into the working folder.
#include <gtest/gtest.h>

#include <memory>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "addin/AddinHooksUnit.h"
#include "addin/TranslateUnit.h"
#include "base/StringLocalizationUnit.h"
#include "platform/forms/StdCtrls2.h"
#include "server/rules/ConsoleTextUnit.h"
#include "server/rules/editor/BWFormUnit.h"
#include "server/rules/editor/ContentFilterItemUnit.h"
#include "server/rules/editor/ConsoleHooksUnit.h"
#include "support/TestUtil.h"
#include "sync/SyncControlUnit.h"

namespace qz {
namespace {

class ConsoleTextLanguage : public ::testing::Test {
 protected:
  void SetUp() override {
    DoneLocalizedStrings();
    DoneConsoleTexts();
    InstallAddinHooks();
  }
  void TearDown() override {
    AddinStartupHooks() = TAddinStartupHooks{};
    ConsoleHooks() = TConsoleHooks{};
    DoneLocalizedStrings();
    DoneConsoleTexts();
  }
  std::string Export(const std::string& name) {
    platform::TComponent app(nullptr);
    const std::string file = FRoot.File(name);
    EXPECT_TRUE(ExportLanguageFile(file, &app, true, "", LanguageFileHeader));
    return file;
  }
  // "count<TAB>names seen more than once" of the file's STRINGS items.
  static std::string Survey(const std::string& file) {
    return test::RunPython(
        "import sys, collections, xml.etree.ElementTree as E\n"
        "root = E.parse(sys.stdin.readline().strip()).getroot()\n"
        "ids = [i.get('ID') for i in root.iter('ITEM')]\n"
        "dup = sorted(n for n, c in collections.Counter(ids).items() if c > 1)\n"
        "print('%d\\t%s' % (len(ids), ','.join(dup)))\n",
        file + "\n");
  }
  test::TempDir FRoot;
};

// Both rules forms go into gw.lng with their captioned controls.
TEST_F(ConsoleTextLanguage, TheRulesFormsAndTheirControlsAreExported) {
  platform::TComponent app(nullptr);
  new TBWForm(&app);
  new TContentFilterItemForm(&app);
  const std::string file = FRoot.File("forms.lng");
  ASSERT_TRUE(ExportLanguageFile(file, &app, false, "", LanguageFileHeader));
  const std::string found = test::RunPython(
      "import sys, re, xml.dom.minidom as M\n"
      "text = open(sys.stdin.readline().strip(), encoding='utf-8').read()\n"
      "doc = M.parseString(text[text.index('<', text.index('?>') + 2):])\n"
      "names = set()\n"
      "for e in doc.getElementsByTagName('*'):\n"
      "    for a in ('NAME', 'Name', 'name', 'ID'):\n"
      "        if e.getAttribute(a): names.add(e.getAttribute(a))\n"
      "want = ['TBWForm', 'AddButton', 'ChangeButton', 'DeleteButton', 'EditFile', 'BypassButton', 'OKButton',\n"
      "        'CancelButton', 'TContentFilterItemForm', 'CondiLabel', 'ActionLabel', 'DescLabel', 'TitleLabel']\n"
      "print(','.join(w for w in want if w not in names) or 'all')\n",
      file + "\n");
  EXPECT_EQ("all\n", found) << test::ReadFileBytes(file).substr(0, 2000);
}

TEST_F(ConsoleTextLanguage, ExportedFileIsWellFormedAndHoldsEveryNameOnce) {
  RegisterAddinTexts();
  const std::string file = Export("gw.lng");
  EXPECT_EQ(test::RunCommand("xmllint --noout " + test::ShellQuote(file) + " 2>&1").ExitCode, 0);

  const std::string names = test::RunPython(
      "import sys, xml.etree.ElementTree as E\n"
      "root = E.parse(sys.stdin.readline().strip()).getroot()\n"
      "print('\\n'.join(i.get('ID') + '=' + (i.get('VALUE') or '') for i in root.iter('ITEM')))\n",
      file + "\n");
  // Every console name is there, with its default as the value.
  for (const char* expected :
       {"conditionconst0=Where From: message header matches <a>%s</a>", "conditionconst35=All messages",
        "actionconst21=Execute SQL statement <a>%s</a>", "wa_str0=None|Debug|Summary|Debug & Summary",
        "wa_str12=Operation failed!", "ad_gv_bool=", "andconst=    <a>and</a> ", "ipnone=<None>",
        "cnofind=Cannot find \"%s\"", "cmigrationotfinished=", "helpfile="}) {
    SCOPED_TRACE(expected);
    const std::string line = expected;
    if (line.back() == '=') {
      EXPECT_NE(names.find("\n" + line), std::string::npos);
    } else {
      EXPECT_NE(names.find("\n" + line + "\n"), std::string::npos);
    }
  }
  const std::string survey = Survey(file);
  EXPECT_EQ(survey.substr(survey.find('\t')), "\t\n") << survey;
}

TEST_F(ConsoleTextLanguage, RepeatedLoadsAddNoEntry) {
  RegisterAddinTexts();
  const std::string once = Survey(Export("one.lng"));
  for (int i = 0; i < 2; ++i) {
    RegisterAddinTexts();
    AddinStartupHooks().RegisterConsoleTexts();
    platform::TComponent app(nullptr);
    ASSERT_TRUE(ApplyLanguageFile(FRoot.File("one.lng"), &app, true));
  }
  EXPECT_EQ(Survey(Export("three.lng")), once);
}

TEST_F(ConsoleTextLanguage, TranslatedEntriesReachTheVariables) {
  RegisterAddinTexts();
  const std::string file = Export("gw.lng");
  // The translator's edit: UTF-8 in the file; WA_Str3 is 8-bit (CP1252 keeps
  // the u-umlaut and the euro sign).
  test::RunPython(
      "import sys, re\n"
      "p = sys.stdin.readline().strip()\n"
      "t = open(p, 'rb').read().decode('utf-8')\n"
      "def put(name, value):\n"
      "    global t\n"
      "    t = re.sub('(ID=\"%s\" VALUE=\")[^\"]*' % name, lambda m: m.group(1) + value, t)\n"
      "put('conditionconst10', 'Wo der Nachrichtentext &lt;a&gt;%s&lt;/a&gt; enth\\u00e4lt')\n"
      "put('wa_str3', 'Gestaltung \\u00fc\\u20ac')\n"
      "open(p, 'wb').write(t.encode('utf-8'))\n",
      file + "\n");
  platform::TComponent app(nullptr);
  ASSERT_TRUE(ApplyLanguageFile(file, &app, true));
  EXPECT_EQ(ConditionConst[10].Text, u"Wo der Nachrichtentext <a>%s</a> enth\u00E4lt");
  EXPECT_EQ(WA_Str[3], "Gestaltung \xFC\x80");
  EXPECT_EQ(ConditionConst[11].Text, u"Where Custom message header matches <a>%s</a>");
}

// The add-in runs the server units without the server's start-up: nothing
// they do there may leave a server log or temporary file in the working folder.
TEST_F(ConsoleTextLanguage, AddinPathsLeaveTheWorkingFolderEmpty) {
  test::TempDir work;
  const std::filesystem::path old = std::filesystem::current_path();
  std::filesystem::current_path(work.Path());
  RegisterAddinTexts();
  const std::string file = Export("gw.lng");
  platform::TComponent app(nullptr);
  EXPECT_TRUE(ApplyLanguageFile(file, &app, true));
  // The rules dialogs' calls into the console, as the add-in makes them.
  TConsoleHooks& console = ConsoleHooks();
  EXPECT_FALSE(ConsolePresent());
  EXPECT_FALSE(ConsoleRemoteMode());
  TAccountRecord account;
  ASSERT_TRUE(console.ReadAccount);
  EXPECT_FALSE(console.ReadAccount("someone@example.com", account));
  auto* edit = new platform::TTntEdit(&app);
  auto* units = new platform::TTntComboBox(&app);
  units->SetItemsText(u"kB\r\nMB\r\nGB\r\n");
  EXPECT_EQ(console.SizeEdit(*edit, *units, 2048 * 1024, true, 1024), 0);
  EXPECT_EQ(console.SizeEdit(*edit, *units, 0, false, 1024), 2048 * 1024);
  // The file editor opens on a file that does not exist and writes nothing.
  std::unique_ptr<platform::TForm> editor(console.CreateFileEditor("rules.txt", "rules", 0, 0, 0));
  EXPECT_NE(editor, nullptr);
  editor.reset();
  console.SignalServices();
  std::filesystem::current_path(old);
  EXPECT_TRUE(std::filesystem::is_empty(work.Path()));
}

}  // namespace
}  // namespace qz
