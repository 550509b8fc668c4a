// The console's file editor: the example page shown for an empty file and
// hidden for one with text, " *" while modified, CP1252 and BOM files
// saved byte for byte, Go To, the close question's three answers, the
// temporary copy deleted; against the control-service peer a refused save
// keeps the text modified and a failed reload keeps the text.
#include "server/console/EditFormUnit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/ServerConfigUnit.h"
#include "base/ServerRuntimeUnit.h"
#include "platform/forms/MessageBoxes.h"
#include "platform/forms/ModalDriver.h"
#include "server/console/RemoteCommandUnit.h"
#include "server/rules/ConsoleTextUnit.h"
#include "support/ControlServicePeer.h"
#include "support/TestUtil.h"

namespace qz {
namespace {

namespace fs = std::filesystem;
using namespace platform;

// Drives the editor form through its own methods and click handlers over real files in a temporary
// folder, then compares the memo text, the caption, the dialogs and the bytes left on disk. The
// fixture points the global AppFolder at a folder holding one example page and installs scripted
// drivers that answer modal forms and message boxes in place of a user. A test loads a file first,
// then types, saves, reloads or closes. The derived remote fixture adds a control-service peer
// with its own folder and aims the global remote socket and cipher at it.
class EditFormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitConsoleTexts();
    // AppFolder is a global shared with other tests, so its value is kept here and put back by
    // TearDown.
    FSavedApp = AppFolder;
    AppFolder = FDir.Path() + "/app/";
    fs::create_directories(FDir.Path() + "/app/examples");
    // The page is found as ExampleFile plus ".html": "filter.dat" leads to
    // examples/filter.dat.html, while "none.dat" has no page here.
    test::WriteFileBytes(FDir.Path() + "/app/examples/filter.dat.html", "<p>example</p>");
    Form = new TTntEditForm(nullptr);
  }
  void TearDown() override {
    // Hide() rather than Close(), because closing modified text asks a question and no answer is
    // queued for it here.
    if (Form->GetVisible()) Form->Hide();
    delete Form;
    AppFolder = FSavedApp;
    // Checked after the form is deleted, so errors the driver counts up to that point are
    // included.
    EXPECT_EQ(0, FDriver.ScriptErrors());
  }
  std::string File(const std::string& Name, const std::string& Bytes) {
    const std::string path = FDir.File(Name);
    test::WriteFileBytes(path, Bytes);
    return path;
  }

  test::TempDir FDir;
  TShortString FSavedApp;
  // Declared before the scope that points at it. Members are destroyed in reverse order, so the
  // scope ends while its driver still exists; the box driver and its scope follow the same order.
  TScriptedModalDriver FDriver;
  TModalDriverScope FDriverScope{&FDriver};
  TScriptedBoxDriver FBoxes;
  TMessageBoxDriverScope FBoxScope{&FBoxes};
  TTntEditForm* Form = nullptr;
};

TEST_F(EditFormTest, TheExampleShowsForAnEmptyFileOnly) {
  Form->ExampleFile = "filter.dat";
  Form->LoadFile(File("empty.dat", ""), "", true, false, true);
  EXPECT_TRUE(Form->ExampleEdit->GetVisible());
  EXPECT_TRUE(Form->SpeedButton->GetDown());
  EXPECT_EQ("<p>example</p>", Form->WebBrowser->GetDocumentText());
  // Set again before each load because LoadFile can change it: the last load leaves it empty when
  // the page is missing.
  Form->ExampleFile = "filter.dat";
  Form->LoadFile(File("full.dat", "1:S~a\r\n"), "", true, false, true);
  EXPECT_FALSE(Form->ExampleEdit->GetVisible());
  EXPECT_FALSE(Form->SpeedButton->GetDown());
  EXPECT_EQ(u"1:S~a\r\n", Form->TextMemo->GetText());
  // No example file: no header.
  Form->ExampleFile = "none.dat";
  Form->LoadFile(File("other.dat", ""), "", true, false, true);
  EXPECT_TRUE(Form->ExampleFile.empty());
  EXPECT_FALSE(Form->HeaderControl->GetVisible());
  TTntEditForm::ShowHTML("", *Form->WebBrowser);
  EXPECT_EQ("about:blank", Form->WebBrowser->GetLocationURL());
}

TEST_F(EditFormTest, ModifiedShowsAStarUntilSaved) {
  const std::string path = File("a.dat", "x\r\n");
  Form->LoadFile(path, "", true, false, true);
  EXPECT_EQ(UTF8ToWideText(path), Form->GetCaption());
  // UserInput replaces the whole text instead of adding to it: the file ends as "y\r\n", with
  // nothing left of "x".
  Form->TextMemo->UserInput(u"y\r\n");
  EXPECT_TRUE(Form->Modified);
  EXPECT_EQ(UTF8ToWideText(path) + u" *", Form->GetCaption());
  EXPECT_TRUE(Form->SaveItemClick(nullptr));
  EXPECT_FALSE(Form->Modified);
  EXPECT_EQ(UTF8ToWideText(path), Form->GetCaption());
  EXPECT_EQ("y\r\n", test::ReadFileBytes(path));
}

TEST_F(EditFormTest, UnchangedFilesSaveByteForByte) {
  const struct {
    const char* name;
    // Some literals are split, as in "\xDF" "e", because a hex escape takes every hex digit that
    // follows and would swallow the "e". The overlong pair C0 AF would come back as the single
    // byte 2F if it were decoded as a slash, so it must not pass for UTF-8.
    std::string bytes;
  } cases[] = {
      {"cp1252", "Gr\xFC\xDF" "e \x80 caf\xE9\r\n"},
      {"bom", "\xEF\xBB\xBFGr\xC3\xBC\xC3\x9F" "e\r\n"},
      {"utf8", "\xC3\xA9t\xC3\xA9\r\n\xF0\x9F\x98\x80\r\n"},
      {"overlong is not UTF-8", "\xC0\xAF\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = File(std::string(c.name) + ".dat", c.bytes);
    Form->LoadFile(path, "", true, false, true);
    // Nothing was typed, so a save with no changes must still report success.
    EXPECT_TRUE(Form->SaveItemClick(nullptr));
    EXPECT_EQ(c.bytes, test::ReadFileBytes(path));
  }
  // Equal bytes alone would not show how the text was decoded. Here byte 80 must have become the
  // euro sign U+20AC, which a Latin-1 reading would not give.
  EXPECT_EQ(u"Gr\u00fc\u00df" "e \u20ac caf\u00e9\r\n", [&] {
    Form->LoadFile(FDir.File("cp1252.dat"), "", true, false, true);
    return Form->TextMemo->GetText();
  }());
}

TEST_F(EditFormTest, GoToPutsTheCaretAtALineStart) {
  Form->LoadFile(File("lines.dat", "one\r\ntwo\r\nthree"), "", true, false, true);
  const struct {
    int line;
    int caret;
  } cases[] = {{2, 5}, {3, 10}, {0, 0}, {-1, 0}, {9, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Form->TextMemo->SetSelStart(0);
    Form->GoToLine(c.line);
    EXPECT_EQ(c.caret, Form->TextMemo->GetSelStart());
  }
  // Through the question, which offers the current line.
  Form->TextMemo->SetSelStart(5);
  // Queued before the click, since the question is shown and answered inside GoToItemClick.
  FDriver.QueueOk("GoToLineForm", {{"ValueEdit", u"3"}});
  Form->GoToItemClick(nullptr);
  EXPECT_EQ(10, Form->TextMemo->GetSelStart());
  // Line and column count from 1, so offset 10 reads as 3:1.
  EXPECT_EQ(u" 3:1", Form->StatusBar->GetSimpleText());
  ASSERT_EQ(1u, FDriver.Shows().size());
  EXPECT_EQ(u"Go to line", FDriver.Shows()[0].Caption);
}

TEST_F(EditFormTest, TheCloseQuestion) {
  const struct {
    int answer;
    bool closes;
    std::string saved;
  } cases[] = {{IDYES, true, "new"}, {IDNO, true, "old"}, {IDCANCEL, false, "old"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    const std::string path = File("q.dat", "old");
    Form->LoadFile(path, "", true, false, false);
    Form->TextMemo->UserInput(u"new");
    // The answer must be waiting before Close(), which asks while it runs.
    FBoxes.Queue(c.answer);
    Form->Close();
    EXPECT_EQ(!c.closes, Form->GetVisible());
    EXPECT_EQ(c.saved, test::ReadFileBytes(path));
    ASSERT_FALSE(FBoxes.Calls().empty());
    // Calls add up over the loop, so only the last one belongs to this case.
    EXPECT_EQ(cSaveFile, FBoxes.Calls().back().Text);
    EXPECT_EQ(u"Question", FBoxes.Calls().back().Caption);
    // After Cancel the form is still open with modified text. Clearing Modified lets the second
    // Close() finish without a question that has no queued answer.
    if (Form->GetVisible()) {
      Form->Modified = false;
      Form->Close();
    }
  }
  // A temporary copy goes with the close.
  const std::string temp = File("temp.dat", "t");
  Form->LoadFile(temp, "", true, true, false);
  Form->Close();
  EXPECT_FALSE(fs::exists(temp));
}

// Members are built in declared order, so FServer's folder exists before FPeer is given its path.
class EditFormRemoteTest : public EditFormTest {
 protected:
  EditFormRemoteTest() : FPeer(FServer.Path(), "console secret", false) {}
  void SetUp() override {
    EditFormTest::SetUp();
    FSavedSocket = RemoteSocket;
    FSavedCipher = RemoteCipher;
    ServerConfig.MailPath = "/srv/tulvo/mail/";
    FCipher.InitKey("console secret");
    // A failed assertion leaves SetUp at once, but TearDown still runs. The old socket and cipher
    // are therefore saved above this line.
    ASSERT_EQ(FSocket.Connect("127.0.0.1", "127.0.0.1", FPeer.Port()), 0);
    RemoteSocket = &FSocket;
    RemoteCipher = &FCipher;
    RemoteCompression = false;
    RemoteVersion = "9.3.2";
    // Folder 3 of the peer stands for MailPath: /srv/tulvo/mail/dom/f.dat on the server is
    // 3/dom/f.dat here.
    fs::create_directories(FServer.Path() + "/3/dom");
    test::WriteFileBytes(FServer.Path() + "/3/dom/f.dat", "server text\r\n");
  }
  void TearDown() override {
    // The form is deleted first, while the global socket and cipher still point at live objects.
    EditFormTest::TearDown();
    RemoteSocket = FSavedSocket;
    RemoteCipher = FSavedCipher;
    ResetServerConfig();
  }
  test::TempDir FServer;
  test::ControlServicePeer FPeer;
  TCipher_Blowfish FCipher;
  TCustomWinSocket FSocket;
  TCustomWinSocket* FSavedSocket = nullptr;
  TCipher* FSavedCipher = nullptr;
};

TEST_F(EditFormRemoteTest, ARefusedSaveKeepsTheTextModifiedAndAFailedReloadKeepsTheText) {
  const std::string local = File("copy.dat", "server text\r\n");
  Form->LoadFile(local, "/srv/tulvo/mail/dom/f.dat", false, false, true);
  EXPECT_TRUE(Form->Remote);
  Form->TextMemo->UserInput(u"edited\r\n");
  FPeer.Fault("hangup");
  EXPECT_FALSE(Form->SaveItemClick(nullptr));
  EXPECT_TRUE(Form->Modified);
  EXPECT_NE(std::u16string::npos, Form->GetCaption().find(u" *"));
  EXPECT_NE(FBoxes.Texts().end(), std::find(FBoxes.Texts().begin(), FBoxes.Texts().end(), "Command error."));
  // Reconnected, the save goes through.
  FSocket.Close();
  ASSERT_EQ(FSocket.Connect("127.0.0.1", "127.0.0.1", FPeer.Port()), 0);
  EXPECT_TRUE(Form->SaveItemClick(nullptr));
  EXPECT_EQ("edited\r\n", test::ReadFileBytes(FServer.Path() + "/3/dom/f.dat"));
  // A reload that fails keeps the text; one that works reads the server's.
  test::WriteFileBytes(FServer.Path() + "/3/dom/f.dat", "changed on the server\r\n");
  FPeer.Fault("hangup");
  // The server's file already differs from the memo, so finding "edited" afterwards shows that the
  // failed reload replaced nothing.
  Form->ReloadItemClick(nullptr);
  EXPECT_EQ(u"edited\r\n", Form->TextMemo->GetText());
  FSocket.Close();
  ASSERT_EQ(FSocket.Connect("127.0.0.1", "127.0.0.1", FPeer.Port()), 0);
  Form->ReloadItemClick(nullptr);
  EXPECT_EQ(u"changed on the server\r\n", Form->TextMemo->GetText());
  // Closing deletes the local copy.
  Form->Show();
  Form->Close();
  EXPECT_FALSE(fs::exists(local));
}

}  // namespace
}  // namespace qz
