// outlook-host's Outlook session with the registered add-in: the toolbar
// as Office holds it, the selection and the item context menu, and clicks
// on the add-in's controls, each verb a new Outlook process.
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <string>

#include "support/TestUtil.h"
#include "sync/SettingsTestSupport.h"

namespace qz {
namespace {

class AddinHostVerbsTest : public test::SettingsFixture {
 protected:
  void SetUp() override {
    SettingsFixture::SetUp();
    Host = test::BuildFile("platform/outlook-host");
    const std::string library = test::BuildFile("addin/libQZOutlook.so");
    ASSERT_EQ(access(Host.c_str(), X_OK), 0) << Host << " is not built";
    ASSERT_EQ(Run("profile create").ExitCode, 0);
    const test::CommandResult r = Run("register " + test::ShellQuote(library));
    ASSERT_EQ(r.ExitCode, 0) << r.Output;
    // No run at start-up: a session must not reach for a server.
    WriteCfg("[Global]\r\nSynchronizeStartExit=0\r\nAutoSynchronize=0\r\n");
  }
  test::CommandResult Run(const std::string& args) {
    return test::RunCommand("QZ_ROOT=" + test::ShellQuote(FRoot.Path()) + " " + test::ShellQuote(Host) + " " + args +
                            " 2>&1");
  }
  std::string FirstEntryID(const std::string& folder) {
    const test::CommandResult r = Run("--json items " + test::ShellQuote("Personal Folders/" + folder));
    const size_t at = r.Output.find("\"EntryID\"");
    if (at == std::string::npos) return "";
    const size_t open = r.Output.find('"', r.Output.find(':', at)) + 1;
    return r.Output.substr(open, 48);
  }
  std::string Host;
};

TEST_F(AddinHostVerbsTest, ToolbarHoldsTheAddinsControls) {
  const test::CommandResult r = Run("toolbar");
  ASSERT_EQ(r.ExitCode, 0) << r.Output;
  // The title pop-up with its commands first, then the synchronise button with its face.
  for (const char* line : {"\n    button \"&Synchronize All\"", "\n    popup \"&More\"",
                           "\n      button \"Items from &Outlook\"", "\n      button \"Items from &GroupWare\"",
                           "\n    button \"Dial via Norvane server...\"", "\n    button \"&Accounts...\"",
                           "\n    button \"&Options...\"", "\n    button \"&About...\"",
                           "\n  button \"\" tag=_"}) {
    SCOPED_TRACE(line);
    EXPECT_NE(r.Output.find(line), std::string::npos) << r.Output;
  }
  EXPECT_NE(r.Output.find("tooltip=\"&Synchronize All\" face"), std::string::npos) << r.Output;
  EXPECT_EQ(r.Output.rfind("toolbar:\n  popup ", 0), 0u) << r.Output;
}

TEST_F(AddinHostVerbsTest, ContactContextItemIsClickedInALaterSession) {
  ASSERT_EQ(Run("item add " + test::ShellQuote("Personal Folders/Contacts") + " FirstName=Olga LastName=Outlook").ExitCode,
            0);
  const std::string contact = FirstEntryID("Contacts");
  ASSERT_EQ(contact.size(), 48u);

  test::CommandResult r = Run("select " + contact + " context");
  ASSERT_EQ(r.ExitCode, 0) << r.Output;
  EXPECT_NE(r.Output.find("button \"Dial via Norvane server...\" tag=_DIALTULVO face"), std::string::npos) << r.Output;

  // A new Outlook finds the saved item by its tag; its click opens the dialer.
  r = Run("select " + contact + " context click _DIALTULVO");
  ASSERT_EQ(r.ExitCode, 0) << r.Output;
  EXPECT_NE(r.Output.find("dialog: CalendarDialForm"), std::string::npos) << r.Output;

  // Nothing selected: the item is hidden.
  r = Run("context");
  ASSERT_EQ(r.ExitCode, 0) << r.Output;
  EXPECT_EQ(r.Output.find("_DIALTULVO"), std::string::npos) << r.Output;
}

TEST_F(AddinHostVerbsTest, CommandLineFaults) {
  struct Case {
    const char* Args;
    int Code;
  } cases[] = {
      {"click", 2}, {"toolbar extra", 2}, {"select", 2}, {"select nothex context", 2}, {"click NoSuchControl", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Args);
    const test::CommandResult r = Run(c.Args);
    EXPECT_EQ(r.ExitCode, c.Code) << r.Output;
  }
}

}  // namespace
}  // namespace qz
