// The language file: its layout byte for byte, well-formedness (xmllint),
// export-apply-export stability, translations reaching the live forms and
// the registered texts (UTF-8 both ways, 8-bit controls through the code
// page), lists keeping what they can of their selection and check states,
// entries that no longer match, a failed export leaving the old file, and
// controls that raise being skipped.
#include "addin/TranslateUnit.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/forms/StdCtrls2.h"
#include "support/TestUtil.h"

namespace qz {
namespace {

using namespace platform;

// The header line of gw.lng and setup.lng.
constexpr char kHeader[] = "<?lang version=\"9.3.2\"?>\r\n";

// Builds a component under owner, names it and sets its texts. The owner is relied on to free it,
// as no caller deletes the result. A control given an empty caption or hint keeps what its
// constructor left, because the setter is then not called.
template <class T>
T* Make(TComponent* owner, const std::string& name, const std::u16string& caption = u"",
        const std::u16string& hint = u"") {
  auto* c = new T(owner);
  c->SetName(name);
  // Controls take their hint through the free SetHint, while a component that is no TControl, such
  // as the menu item, has its own. The choice must be made at compile time, or the branch that
  // doesn't fit T would not compile.
  if constexpr (std::is_base_of_v<TControl, T>) {
    if (!caption.empty()) c->SetCaption(caption);
    if (!hint.empty()) SetHint(*c, hint);
  } else {
    c->SetCaption(caption);
    c->SetHint(hint);
  }
  return c;
}

// Fills a list control and then selects a line. The items go in before the index, since an index
// refers to lines already there: "Day\r\nWeek\r\nMonth\r\n" with 2 selects Month.
template <class T>
T* MakeList(TComponent* owner, const std::string& name, const std::u16string& items, int index) {
  auto* c = new T(owner);
  c->SetName(name);
  c->SetItemsText(items);
  c->SetItemIndex(index);
  return c;
}

// The list control of the dialogs, as far as the language file sees it.
class TExtListViewManagement : public TListView {
 public:
  using TListView::TListView;
};

// A FORM entry is matched by class name, so each kind of form in these tests needs a class of its
// own. This one stands on the plain TForm, whose caption holds just what the code page can show.
class TPlainForm : public TForm {
 public:
  using TForm::TForm;
};
// The counterpart on TTntForm, whose caption keeps characters outside the code page, such as the
// check mark in the layout test.
class TWideForm : public TTntForm {
 public:
  using TTntForm::TTntForm;
};

// A dialog with one control of every kind the file carries, and some it does not.
class TDemoForm : public TTntForm {
 public:
  // The controls differ in class, in text and in whether they have a caption, a hint or both. 14
  // of the 16 are carried by the file; the exact item count in the stability test depends on this,
  // so a control added here changes that number.
  explicit TDemoForm(TComponent* owner) : TTntForm(owner) {
    SetName("DemoForm");
    SetCaption(u"Account \u00DCbersicht");
    NameL = Make<TTntLabel>(this, "NameL", u"Name: \u65E5\u672C\u8A9E", u"Your name \u2713");
    PlainL = Make<TLabel>(this, "PlainL", u"Gr\u00F6\u00DFe", u"Size <in> \"MB\" & more");
    OKButton = Make<TTntButton>(this, "OKButton", u"&OK");
    SyncBox = Make<TTntCheckBox>(this, "SyncBox", u"Synchronize");
    Option = Make<TRadioButton>(this, "Option", u"Option");
    Sheet = Make<TTntTabSheet>(this, "Sheet", u"General");
    Box = Make<TGroupBox>(this, "Box", u"Server");
    // Blanks at both ends and a closing line break make this caption the hard one for the
    // export-apply-export check: a trim done on one way but not settled by the next would change
    // the file.
    Panel = Make<TTntPanel>(this, "Panel", u"  Panel text \r\n");
    HintOnly = Make<TTntLabel>(this, "HintOnly", u"", u"only a hint");
    // With neither caption nor hint it has nothing to translate, so the export writes no ITEM for
    // it.
    EmptyL = Make<TLabel>(this, "EmptyL");
    // Has text, yet its class is not one the file handles. The export leaves it out, and an ITEM
    // naming it is ignored on apply.
    Edit = Make<TEdit>(this, "Edit", u"not exported");
    DeleteItem = Make<TTntMenuItem>(this, "DeleteItem", u"&Delete", u"Deletes it");
    KindBox = MakeList<TTntComboBox>(this, "KindBox", u"Day\r\nWeek\r\nMonth\r\n", 2);
    Levels = MakeList<TListBox>(this, "Levels", u"Low\r\nHigh\r\n", 1);
    Folders = MakeList<TTntCheckListBox>(this, "Folders", u"Calendar\r\nTasks\r\nNotes\r\n", 2);
    // The starting pattern is checked 1-0-1 and enabled 1-0-1. The list test derives its expected
    // strings from these states.
    Folders->SetChecked(0, true);
    Folders->SetChecked(2, true);
    Folders->SetItemEnabled(1, false);
    // Made without Make because its texts are the column captions: the file carries them as the
    // lines of one CAPTION, a line for each column.
    Accounts = new TExtListViewManagement(this);
    Accounts->SetName("Accounts");
    Accounts->AddColumn(u"Account");
    Accounts->AddColumn(u"Server");
  }
  TTntLabel* NameL;
  TLabel* PlainL;
  TTntButton* OKButton;
  TTntCheckBox* SyncBox;
  TRadioButton* Option;
  TTntTabSheet* Sheet;
  TGroupBox* Box;
  TTntPanel* Panel;
  TTntLabel* HintOnly;
  TLabel* EmptyL;
  TEdit* Edit;
  TTntMenuItem* DeleteItem;
  TTntComboBox* KindBox;
  TListBox* Levels;
  TTntCheckListBox* Folders;
  TExtListViewManagement* Accounts;
};

// App owns a demo dialog and a plain form, and Texts refers to the four strings below it. Applying
// a file writes straight into those strings and forms, so a test changes or reads the members
// directly. gtest builds a new fixture for each test, so nothing carries over.
class TranslateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The environment belongs to the whole process, so TearDown takes the variable out again;
    // otherwise later tests would be pointed at a folder that TempDir has already removed.
    setenv("QZ_ROOT", Root.Path().c_str(), 1);
    Demo = new TDemoForm(&App);
    Options = Make<TPlainForm>(&App, "Options", u"Optionen");
    // The label is the fifteenth control with texts, beside the 14 of the demo dialog.
    Make<TLabel>(Options, "Info", u"Info");
  }
  void TearDown() override { unsetenv("QZ_ROOT"); }

  // Registers two wide and two 8-bit strings by reference: an export sees a value assigned after
  // this call, and an apply changes the member. The names are written to the file in lower case
  // and found again whatever their case. Tests that skip this call work with an empty Texts.
  void Register() {
    AddLocalizedWideString("PluginTitle", Title, &Texts);
    AddLocalizedString("cError", Error, &Texts);
    AddLocalizedString("HelpFile", HelpFile, &Texts);
    AddLocalizedWideString("MEmpty", Empty, &Texts);
  }
  // The extra text goes in as it stands, just before the closing APPLICATION tag.
  bool Export(const std::string& extra = "") {
    return ExportLanguageFile(File, &App, true, extra, kHeader, &Texts);
  }
  bool Apply() { return ApplyLanguageFile(File, &App, true, &Texts); }
  // Writes a language file whose FORMS hold `forms` and STRING holds `strings`.
  void WriteLng(const std::string& forms, const std::string& strings = "") {
    // Nothing has made the lang folder when a test writes its file before any export. Calling this
    // again for an existing folder is no error.
    std::filesystem::create_directories(Root.File("lang"));
    // FORMS is written without FONT and FONTSIZE, so applying such a file leaves the fonts as they
    // were.
    test::WriteFileBytes(File, std::string(kHeader) + "<APPLICATION>\r\n<FORMS>" + forms +
                                   "</FORMS>\r\n<STRINGS><STRING ID=\"TStrings\">" + strings +
                                   "</STRING></STRINGS>\r\n</APPLICATION>\r\n");
  }

  test::TempDir Root;
  // Built from Root, so it must stay declared after it: members are initialised in the order of
  // their declaration.
  std::string File = Root.File("lang/gw.lng");
  TComponent App{nullptr};
  TDemoForm* Demo = nullptr;
  TPlainForm* Options = nullptr;
  TLocalizationStrings Texts;
  std::u16string Title = u"Tulvo Vavodez Ozazudizu";
  std::string Error = "Error";
  std::string HelpFile = "gw.chm";
  std::u16string Empty;
};

TEST(TranslateLayout, TheFileIsWrittenByteForByte) {
  test::TempDir root;
  TComponent app(nullptr);
  auto* plain = Make<TPlainForm>(&app, "PlainForm", u"Optionen & mehr");
  Make<TLabel>(plain, "InfoL", u"Gr\u00F6\u00DFe:", u"Tip <1>");
  // Its text must not turn up below: the expected TPlainForm block holds the label alone.
  Make<TEdit>(plain, "Edit1", u"typed");
  auto* wide = Make<TWideForm>(&app, "WideForm", u"Konto \u2713");
  MakeList<TTntComboBox>(wide, "KindBox", u"One\r\nTwo\r\n", 0);
  Make<TTntMenuItem>(wide, "HelpItem", u"&Help");
  // The last form has no name: no FORM, but FONT and FONTSIZE are its own.
  auto* unnamed = new TPlainForm(&app);
  // Differs from the MS Sans Serif 8 that the bare form exports further down, so the expected FONT
  // and FONTSIZE can come from this form alone.
  SetFont(*unnamed, TFont{"Tahoma", 9});
  TLocalizationStrings texts;
  std::u16string title = u"T\u00FClvo";
  std::string help = "gw.chm";
  // An empty text still gets its ITEM, but without a VALUE attribute; applying that ITEM empties
  // the text again.
  std::u16string empty;
  AddLocalizedWideString("PluginTitle", title, &texts);
  AddLocalizedString("HelpFile", help, &texts);
  AddLocalizedWideString("Empty", empty, &texts);

  const std::string file = root.File("gw.lng");
  ASSERT_TRUE(ExportLanguageFile(file, &app, true, "<EXTRA/>", kHeader, &texts));
  // Things to keep when editing: a FORM ID keeps the case of the class name while CLASS and the
  // text names are lower case, the combo box loses its last line break but keeps the inner one
  // unescaped, and a literal is split after a hex escape when a letter such as e follows, which
  // would otherwise be read as another hex digit.
  EXPECT_EQ(test::ReadFileBytes(file),
            "<?lang version=\"9.3.2\"?>\r\n"
            "<APPLICATION>\r\n"
            "   <FORMS FONT=\"Tahoma\" FONTSIZE=\"9\">\r\n"
            "      <FORM ID=\"TPlainForm\" CAPTION=\"Optionen &amp; mehr\">\r\n"
            "         <ITEM ID=\"InfoL\" CLASS=\"tlabel\" CAPTION=\"Gr\xC3\xB6\xC3\x9F" "e:\" HINT=\"Tip &lt;1&gt;\"/>\r\n"
            "      </FORM>\r\n"
            "      <FORM ID=\"TWideForm\" CAPTION=\"Konto \xE2\x9C\x93\">\r\n"
            "         <ITEM ID=\"KindBox\" CLASS=\"ttntcombobox\" CAPTION=\"One\r\nTwo\"/>\r\n"
            "         <ITEM ID=\"HelpItem\" CLASS=\"ttntmenuitem\" CAPTION=\"&amp;Help\"/>\r\n"
            "      </FORM>\r\n"
            "   </FORMS>\r\n"
            "   <STRINGS>\r\n"
            "      <STRING ID=\"TStrings\">\r\n"
            "         <ITEM ID=\"plugintitle\" VALUE=\"T\xC3\xBClvo\"/>\r\n"
            "         <ITEM ID=\"helpfile\" VALUE=\"gw.chm\"/>\r\n"
            "         <ITEM ID=\"empty\"/>\r\n"
            "      </STRING>\r\n"
            "   </STRINGS>\r\n"
            "<EXTRA/></APPLICATION>\r\n");

  // Without texts and extra, and with a form without items or caption.
  TComponent bare(nullptr);
  Make<TPlainForm>(&bare, "Bare");
  // The texts list still holds three entries, so the absence of STRINGS comes from the false
  // argument. The shorter result goes over the longer file, and the full comparison shows that
  // nothing of the old one is left behind.
  ASSERT_TRUE(ExportLanguageFile(file, &bare, false, "", "", &texts));
  EXPECT_EQ(test::ReadFileBytes(file),
            "<APPLICATION>\r\n"
            "   <FORMS FONT=\"MS Sans Serif\" FONTSIZE=\"8\">\r\n"
            "      <FORM ID=\"TPlainForm\"/>\r\n"
            "   </FORMS>\r\n"
            "</APPLICATION>\r\n");
}

TEST_F(TranslateTest, ExportIsWellFormedAndStableAcrossLoads) {
  Register();
  // A settings load: apply when the file exists, then write it back.
  auto load = [&] {
    // The first load finds no file and goes straight to the export. The ASSERT in this lambda
    // returns from the lambda alone, so the test itself would go on after a failed export.
    if (std::filesystem::exists(File)) {
      EXPECT_TRUE(Apply());
    }
    ASSERT_TRUE(Export());
  };
  auto items = [&] {
    // Counting with xmllint rather than by searching the text makes the number independent of the
    // layout, and it fails on a file that does not parse.
    const auto r = test::RunCommand("xmllint --xpath 'count(//ITEM)' " + test::ShellQuote(File));
    EXPECT_EQ(0, r.ExitCode);
    return r.Output;
  };
  load();  // also makes the missing folder
  const std::string first = test::ReadFileBytes(File);
  // Searching backwards from position 0 can match at the very start only, so this is a test for
  // the prefix.
  ASSERT_EQ(0, first.rfind(kHeader, 0)) << first;
  EXPECT_EQ(0, test::RunCommand("xmllint --noout " + test::ShellQuote(File)).ExitCode) << first;
  const std::string once = items();
  // 15 controls with texts + 4 texts; the edit and the empty label are not carried.
  EXPECT_EQ("19", once.substr(0, once.find_first_not_of("0123456789")));
  // Two further rounds, because a change that grows with each load, such as one more line break
  // per pass, would show up here.
  load();
  load();
  EXPECT_EQ(once, items());
  EXPECT_EQ(first, test::ReadFileBytes(File)) << "export, apply, export gives the same file";
  // Applying a file must not register its entries a second time.
  EXPECT_EQ(4, Texts.Count);
}

// Applying replaces the items of the lists, so this is where the selection, check marks and
// disabled state could be lost even though no text differs.
TEST_F(TranslateTest, ApplyingAnUnchangedFileChangesNothing) {
  Register();
  ASSERT_TRUE(Export());
  ASSERT_TRUE(Apply());
  EXPECT_EQ(u"Account \u00DCbersicht", Demo->GetCaption());
  EXPECT_EQ(u"Name: \u65E5\u672C\u8A9E", Demo->NameL->GetCaption());
  EXPECT_EQ(u"Your name \u2713", GetHint(*Demo->NameL));
  EXPECT_EQ(u"Gr\u00F6\u00DFe", Demo->PlainL->GetCaption());
  EXPECT_EQ(u"Size <in> \"MB\" & more", GetHint(*Demo->PlainL));
  EXPECT_EQ(u"only a hint", GetHint(*Demo->HintOnly));
  // The file stores the lines without the last break; the control gives it back, as the items are
  // lines again once they are set.
  EXPECT_EQ(u"Day\r\nWeek\r\nMonth\r\n", Demo->KindBox->GetItemsText());
  EXPECT_EQ(2, Demo->KindBox->GetItemIndex());
  EXPECT_EQ(1, Demo->Levels->GetItemIndex());
  EXPECT_EQ(2, Demo->Folders->GetItemIndex());
  EXPECT_TRUE(Demo->Folders->GetChecked(0));
  EXPECT_FALSE(Demo->Folders->GetChecked(1));
  EXPECT_TRUE(Demo->Folders->GetChecked(2));
  EXPECT_FALSE(Demo->Folders->GetItemEnabled(1));
  EXPECT_EQ(u"Server", Demo->Accounts->GetColumnCaption(1));
  EXPECT_EQ(u"Optionen", Options->GetCaption());
  EXPECT_EQ(u"Tulvo Vavodez Ozazudizu", Title);
  EXPECT_EQ("Error", Error);
  EXPECT_EQ("gw.chm", HelpFile);
  EXPECT_EQ(u"", Empty);
}

// One entry for each handled class, with texts on both sides of the code page's limits. The wide
// controls must show them unchanged, the plain ones with a question mark for each character that
// the code page lacks.
TEST_F(TranslateTest, ATranslationReachesTheLiveFormsAndTexts) {
  Register();
  WriteLng(
      "<FORM ID=\"TDemoForm\" CAPTION=\"\xC3\x9C" "bersicht \xE2\x9C\x93\">"
      "<ITEM ID=\"NameL\" CLASS=\"ttntlabel\" CAPTION=\"\xE5\x90\x8D\xE5\x89\x8D:\" HINT=\"Ihr &lt;Name&gt;\"/>"
      "<ITEM ID=\"PlainL\" CLASS=\"tlabel\" CAPTION=\"Gr\xC3\xB6\xC3\x9F" "e \xE6\x97\xA5\" HINT=\"\xE2\x82\xAC\"/>"
      "<ITEM ID=\"OKButton\" CLASS=\"ttntbutton\" CAPTION=\"&amp;Gut\"/>"
      "<ITEM ID=\"SyncBox\" CLASS=\"ttntcheckbox\" CAPTION=\"Abgleichen\" HINT=\"H\"/>"
      "<ITEM ID=\"Option\" CLASS=\"tradiobutton\" CAPTION=\"Wahl\"/>"
      "<ITEM ID=\"Sheet\" CLASS=\"ttnttabsheet\" CAPTION=\"Allgemein\"/>"
      "<ITEM ID=\"Box\" CLASS=\"tgroupbox\" CAPTION=\"Dienst\"/>"
      "<ITEM ID=\"Panel\" CLASS=\"ttntpanel\" CAPTION=\"Tafel\"/>"
      "<ITEM ID=\"HintOnly\" CLASS=\"ttntlabel\" CAPTION=\"Jetzt mit Text\"/>"
      "<ITEM ID=\"Edit\" CLASS=\"tedit\" CAPTION=\"not a handled class\"/>"
      "<ITEM ID=\"DeleteItem\" CLASS=\"ttntmenuitem\" CAPTION=\"&amp;L\xC3\xB6schen\" HINT=\"Weg\"/>"
      "<ITEM ID=\"Accounts\" CLASS=\"textlistviewmanagement\" CAPTION=\"  Konto \r\n\r\nServer-Name\nZu viel\"/>"
      "</FORM>"
      "<FORM ID=\"TPlainForm\" CAPTION=\"Einstellungen &amp; \xC3\xA4 \xE2\x9C\x93\"/>",
      "<ITEM ID=\"PLUGINTITLE\" VALUE=\"T\xC3\xBClvo \xE2\x9C\x93\"/>"
      "<ITEM ID=\"cerror\" VALUE=\"Fehler \xC3\xA4 \xE2\x9C\x93\"/>"
      "<ITEM ID=\"unknown\" VALUE=\"ignored\"/>");
  ASSERT_TRUE(Apply());
  EXPECT_EQ(u"\u00DCbersicht \u2713", Demo->GetCaption());
  EXPECT_EQ(u"\u540D\u524D:", Demo->NameL->GetCaption());
  EXPECT_EQ(u"Ihr <Name>", GetHint(*Demo->NameL));
  // A plain control holds what the code page can show.
  EXPECT_EQ(u"Gr\u00F6\u00DFe ?", Demo->PlainL->GetCaption());
  // The euro sign is part of the code page, so it passes a plain control's hint unharmed, unlike
  // the Japanese character in the caption above.
  EXPECT_EQ(u"\u20AC", GetHint(*Demo->PlainL));
  EXPECT_EQ(u"&Gut", Demo->OKButton->GetCaption());
  EXPECT_EQ(u"", GetHint(*Demo->OKButton));
  EXPECT_EQ(u"Abgleichen", Demo->SyncBox->GetCaption());
  EXPECT_EQ(u"H", GetHint(*Demo->SyncBox));
  EXPECT_EQ(u"Wahl", Demo->Option->GetCaption());
  EXPECT_EQ(u"Allgemein", Demo->Sheet->GetCaption());
  EXPECT_EQ(u"Dienst", Demo->Box->GetCaption());
  EXPECT_EQ(u"Tafel", Demo->Panel->GetCaption());
  EXPECT_EQ(u"Jetzt mit Text", Demo->HintOnly->GetCaption());
  EXPECT_EQ(u"", GetHint(*Demo->HintOnly)) << "an ITEM without HINT empties the hint";
  // ID and CLASS both match this control, so it is the unhandled class alone that keeps the entry
  // away.
  EXPECT_EQ(u"not exported", Demo->Edit->GetText());
  EXPECT_EQ(u"&L\u00F6schen", Demo->DeleteItem->GetCaption());
  EXPECT_EQ(u"Weg", Demo->DeleteItem->GetHint());
  // The caption's lines are spread over the columns: "  Konto " is trimmed to "Konto", the blank
  // line is passed over, "Server-Name" goes to the second column, and "Zu viel" finds no column
  // and adds none.
  ASSERT_EQ(2, Demo->Accounts->ColumnCount());
  EXPECT_EQ(u"Konto", Demo->Accounts->GetColumnCaption(0));
  EXPECT_EQ(u"Server-Name", Demo->Accounts->GetColumnCaption(1));
  EXPECT_EQ(u"Einstellungen & \u00E4 ?", Options->GetCaption()) << "a plain form has an 8-bit caption";
  EXPECT_EQ(u"T\u00FClvo \u2713", Title);
  EXPECT_EQ("Fehler \xE4 ?", Error) << "an 8-bit text gets the code page";
}

TEST_F(TranslateTest, TheFontGoesToEveryForm) {
  // The demo dialog has no entry here, and both forms must still keep their fonts.
  WriteLng("<FORM ID=\"TPlainForm\"/>");
  ASSERT_TRUE(ApplyLanguageFile(File, &App, false));
  // FORMS without FONT and FONTSIZE leaves the fonts alone.
  EXPECT_EQ("MS Sans Serif", GetFont(*Demo).Name);
  EXPECT_EQ(8, GetFont(*Options).Size);
  test::WriteFileBytes(File, "<APPLICATION><FORMS FONT=\"Arial\" FONTSIZE=\"11\">"
                             "<FORM ID=\"TPlainForm\"/><FORM ID=\"TDemoForm\" CAPTION=\"D\"/></FORMS></APPLICATION>");
  ASSERT_TRUE(ApplyLanguageFile(File, &App, false));
  // The casts give the braced list one element type; the two pointers are of different classes.
  for (TForm* form : {static_cast<TForm*>(Demo), static_cast<TForm*>(Options)}) {
    EXPECT_EQ("Arial", GetFont(*form).Name);
    EXPECT_EQ(11, GetFont(*form).Size);
  }
  EXPECT_EQ(u"", Options->GetCaption()) << "a FORM without CAPTION empties the caption";
}

// Items are matched by position, not by text: a state stays with its index while that index
// exists. A selection whose line is gone becomes -1, and a line without a predecessor starts
// unchecked and enabled.
TEST_F(TranslateTest, ListsKeepWhatStillFits) {
  struct Case {
    const char* what;
    const char* items;
    int index;                // the selection after the translation
    // One digit for each item, 1 for set. Four lines give checked "1010": items 0 and 2 keep their
    // marks, item 1 had none and item 3 is new.
    const char* checked;      // per item, after the translation
    const char* enabled;
  } cases[] = {
      {"fewer lines", "Kalender\r\nAufgaben", -1, "10", "10"},
      {"same lines", "Kalender\r\nAufgaben\r\nNotizen", 2, "101", "101"},
      {"more lines", "Kalender\nAufgaben\nNotizen\nJournal", 2, "1010", "1011"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs the original items and states back, which the previous translation has
    // changed. The old dialog must go first, or App would own two forms of the same class and
    // name.
    delete Demo;
    Demo = new TDemoForm(&App);
    WriteLng(std::string("<FORM ID=\"TDemoForm\">"
                         "<ITEM ID=\"Folders\" CLASS=\"ttntchecklistbox\" CAPTION=\"") +
             c.items + "\"/><ITEM ID=\"KindBox\" CLASS=\"ttntcombobox\" CAPTION=\"" + c.items +
             "\"/><ITEM ID=\"Levels\" CLASS=\"tlistbox\" CAPTION=\"" + c.items + "\"/></FORM>");
    ASSERT_TRUE(Apply());
    EXPECT_EQ(u"Kalender", Demo->Folders->GetItem(0));
    // The length of the digit string doubles as the expected item count, and the loop below relies
    // on it to index both strings.
    ASSERT_EQ(static_cast<int>(std::string(c.checked).size()), Demo->Folders->ItemCount());
    EXPECT_EQ(c.index, Demo->Folders->GetItemIndex());
    EXPECT_EQ(c.index, Demo->KindBox->GetItemIndex());
    EXPECT_EQ(1, Demo->Levels->GetItemIndex()) << "index 1 exists in every case";
    for (int i = 0; i < Demo->Folders->ItemCount(); ++i) {
      EXPECT_EQ(c.checked[i] == '1', Demo->Folders->GetChecked(i)) << i;
      EXPECT_EQ(c.enabled[i] == '1', Demo->Folders->GetItemEnabled(i)) << i;
    }
  }
}

TEST_F(TranslateTest, EntriesThatNoLongerMatchAreSkipped) {
  Register();
  WriteLng(
      // The form's class was renamed since the file was written.
      "<FORM ID=\"TOldDemoForm\" CAPTION=\"old\"><ITEM ID=\"NameL\" CLASS=\"ttntlabel\" CAPTION=\"old\"/></FORM>"
      // Class names and control names compare exactly.
      "<FORM ID=\"tdemoform\" CAPTION=\"lower\"/>"
      "<FORM ID=\"TDemoForm\">"
      "<ITEM ID=\"PlainL\" CLASS=\"ttntlabel\" CAPTION=\"was wide once\"/>"  // replaced by a plain label
      "<ITEM ID=\"NameL\" CLASS=\"tlabel\" CAPTION=\"was plain once\"/>"     // replaced by a wide one
      "<ITEM ID=\"namel\" CLASS=\"ttntlabel\" CAPTION=\"other case\"/>"
      "<ITEM ID=\"Gone\" CLASS=\"tlabel\" CAPTION=\"no such control\"/>"
      "<ITEM ID=\"OKButton\" CLASS=\"ttntbutton\" CAPTION=\"Yes\"/>"
      "</FORM>");
  ASSERT_TRUE(Apply());
  // The matching FORM has no CAPTION and so empties the caption. Had the entry for the old class
  // or the one in lower case been taken instead, "old" or "lower" would stand here.
  EXPECT_EQ(u"", Demo->GetCaption());
  EXPECT_EQ(u"Name: \u65E5\u672C\u8A9E", Demo->NameL->GetCaption());
  EXPECT_EQ(u"Gr\u00F6\u00DFe", Demo->PlainL->GetCaption());
  // Comes last in its FORM, so it also shows that the four unmatched entries before it do not end
  // the loop.
  EXPECT_EQ(u"Yes", Demo->OKButton->GetCaption());
  EXPECT_EQ(u"Optionen", Options->GetCaption());
}

TEST_F(TranslateTest, TextsFromTheStringsSection) {
  Register();
  Error = "";
  // Given a value first, so that the ITEM without VALUE has something to clear.
  Empty = u"before";
  WriteLng("",
           "<ITEM ID=\"plugintitle\" VALUE=\"from value\">from the &lt;text&gt; \xE2\x9C\x93</ITEM>"
           "<ITEM ID=\"mempty\"/>"
           "<ITEM ID=\"cerror\" VALUE=\"Fehler\"/>");
  ASSERT_TRUE(Apply());
  EXPECT_EQ(u"from the <text> \u2713", Title) << "an element's own text wins over VALUE";
  EXPECT_EQ(u"", Empty) << "no VALUE sets an empty text";
  EXPECT_EQ("Fehler", Error);

  // Without WithStrings the texts stay.
  WriteLng("", "<ITEM ID=\"cerror\" VALUE=\"other\"/>");
  ASSERT_TRUE(ApplyLanguageFile(File, &App, false, &Texts));
  EXPECT_EQ("Fehler", Error);

  // 8-bit texts travel as UTF-8 and come back to the code page.
  Error = "Gr\xF6\xDF" "e \x80";
  ASSERT_TRUE(Export());
  EXPECT_NE(std::string::npos, test::ReadFileBytes(File).find("VALUE=\"Gr\xC3\xB6\xC3\x9F" "e \xE2\x82\xAC\""));
  // Cleared so that the value compared at the end can only have come from the file.
  Error.clear();
  ASSERT_TRUE(Apply());
  EXPECT_EQ("Gr\xF6\xDF" "e \x80", Error);
}

// The help file follows a stricter rule than the other texts. A value counts only when it has no
// path or drive part and something stands before the .chm, whose case doesn't matter; any other
// value, the empty one included, leaves the current name in place.
TEST_F(TranslateTest, TheHelpFileStaysABareChmName) {
  Register();
  const struct {
    const char* value;
    const char* expected;
  } cases[] = {
      {"de.chm", "de.chm"},
      {"Hilfe DE.CHM", "Hilfe DE.CHM"},
      {"..\\..\\evil.chm", "gw.chm"},
      {"/tmp/evil.chm", "gw.chm"},
      {"C:evil.chm", "gw.chm"},
      {"\\\\host\\share\\x.chm", "gw.chm"},
      {"help.exe", "gw.chm"},
      {".chm", "gw.chm"},
      {"", "gw.chm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // A refused value keeps what is there, so without this reset the name accepted in an earlier
    // case would be compared.
    HelpFile = "gw.chm";
    WriteLng("", std::string("<ITEM ID=\"HelpFile\" VALUE=\"") + c.value + "\"/>");
    ASSERT_TRUE(Apply());
    EXPECT_EQ(c.expected, HelpFile);
  }
}

// The result of Apply says whether a file could be read, not whether it changed anything: a lone
// header or plain text still gives true, a missing or empty file false. In each case the forms and
// texts must stay.
TEST_F(TranslateTest, FilesThatApplyNothing) {
  Register();
  const struct {
    const char* what;
    const char* text;  // nullptr: no file at all
    bool read;
  } cases[] = {
      {"no file", nullptr, false},
      {"empty file", "", false},
      {"only the header", "<?lang version=\"9.3.2\"?>\r\n", true},
      {"no APPLICATION", "<OTHER><FORMS><FORM ID=\"TPlainForm\" CAPTION=\"x\"/></FORMS></OTHER>", true},
      {"no FORMS: not even the texts",
       "<APPLICATION><STRINGS><STRING ID=\"TStrings\"><ITEM ID=\"cerror\" VALUE=\"x\"/></STRING></STRINGS>"
       "</APPLICATION>",
       true},
      {"not XML", "just some text", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Takes away the previous case's file, which the case without a file depends on; removing what
    // isn't there is no error.
    std::filesystem::remove(File);
    if (c.text) {
      std::filesystem::create_directories(Root.File("lang"));
      test::WriteFileBytes(File, c.text);
    }
    EXPECT_EQ(c.read, Apply());
    EXPECT_EQ(u"Optionen", Options->GetCaption());
    EXPECT_EQ("Error", Error);
  }
  EXPECT_FALSE(ApplyLanguageFile("", &App, true, &Texts));
  EXPECT_FALSE(ExportLanguageFile("", &App, true, "", kHeader, &Texts));
}

TEST_F(TranslateTest, AFailedExportLeavesTheOldFile) {
  Register();
  ASSERT_TRUE(Export());
  // The added line is something no export would write, so finding it again proves that the old
  // file was left alone rather than written anew with like content.
  const std::string old = test::ReadFileBytes(File) + "<!-- translator's notes -->\r\n";
  test::WriteFileBytes(File, old);
  // Makes the next export differ from the file, so that a success and a failure can be told apart.
  Demo->SetCaption(u"changed");
  // The temporary file cannot be written: a folder holds its name.
  ASSERT_TRUE(std::filesystem::create_directory(File + ".tmp"));
  EXPECT_FALSE(Export());
  EXPECT_EQ(old, test::ReadFileBytes(File));
  // Once it can, the file is replaced and no temporary file stays.
  ASSERT_TRUE(std::filesystem::remove(File + ".tmp"));
  ASSERT_TRUE(Export());
  EXPECT_NE(std::string::npos, test::ReadFileBytes(File).find("CAPTION=\"changed\""));
  EXPECT_FALSE(std::filesystem::exists(File + ".tmp"));
}

TEST_F(TranslateTest, ControlsThatRaiseAreSkipped) {
  // A control and a form made on another thread raise when touched here.
  std::thread worker([&] {
    Make<TLabel>(Demo, "Stray", u"stray");
    Make<TPlainForm>(&App, "StrayForm", u"stray");
  });
  worker.join();
  ASSERT_TRUE(Export());
  const std::string text = test::ReadFileBytes(File);
  // Looks for the captions, which are in lower case; the name Stray would not match.
  EXPECT_EQ(std::string::npos, text.find("stray"));
  EXPECT_NE(std::string::npos, text.find("ID=\"OKButton\""));
  EXPECT_NE(std::string::npos, text.find("ID=\"TPlainForm\""));
  EXPECT_EQ(0, test::RunCommand("xmllint --noout " + test::ShellQuote(File)).ExitCode);

  // Stray stands before OKButton on purpose: an error that ended the loop would leave the button
  // untranslated.
  WriteLng("<FORM ID=\"TDemoForm\" CAPTION=\"D\">"
           "<ITEM ID=\"Stray\" CLASS=\"tlabel\" CAPTION=\"x\"/>"
           "<ITEM ID=\"OKButton\" CLASS=\"ttntbutton\" CAPTION=\"Yes\"/></FORM>");
  ASSERT_TRUE(ApplyLanguageFile(File, &App, false));
  EXPECT_EQ(u"Yes", Demo->OKButton->GetCaption()) << "the controls after a failing one still apply";
}

}  // namespace
}  // namespace qz
