/*
 * Checks the guards on folder and file names that result from filling placeholders into configured
 * text. Both functions compare the text as written with its expansion: what the administrator
 * wrote is accepted, but a filled-in value must not lead out of the folder. CheckExpandedFolder
 * just answers yes or no, while CheckExpandedPath also gives the full path.
 */
#include "server/core/FolderValueUnit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/ServerRuntimeUnit.h"
#include "testsupport/ServerFixture.h"

namespace qz {
namespace {

TEST(FolderValueUnit, ExpandedMailboxFolders) {
  test::TServerFixture Server;
  struct TCase {
    std::string Written, Expanded;
    bool Accepted;
  };
  // "../up" passes because it was written that way; a ".." that came from the subject is refused,
  // as are a leading separator, a drive letter and control characters.
  const std::vector<TCase> Cases = {
      {"Spam", "Spam", true},
      {"/abs/as/written", "/abs/as/written", true},  // the administrator's own text
      {"../up", "../up", true},
      {"Lists/%%subject%%", "Lists/news", true},
      {"Lists/%%subject%%", "Lists/", true},
      {"%%subject%%", "", true},
      {"%%subject%%", "../../bob", false},
      {"Lists/%%subject%%", "Lists/../../bob", false},
      {"%%subject%%", "/etc", false},
      {"%%subject%%", "\\windows", false},
      {"%%subject%%", "C:x", false},
      {"%%subject%%", std::string("a\0b", 3), false},
      {"%%subject%%", "a\r\nb", false},
      {"%%subject%%", "a\x7f", false},
      {"%%subject%%", "..", false},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Written + " -> " + Case.Expanded);
    EXPECT_EQ(CheckExpandedFolder(Case.Written, Case.Expanded, "Test folder"), Case.Accepted);
  }
  // The refusal has to name the setting, given as third argument, and the refused value.
  bool Logged = false;
  for (const std::string& Line : Server.LogLines(0, platform::Date()))
    Logged |= Line.find("Test folder refused: ../../bob") != std::string::npos;
  EXPECT_TRUE(Logged);
}

TEST(FolderValueUnit, ExpandedPathsStayInTheirFolder) {
  test::TServerFixture Server;
  const std::string Config = Server.ConfigDir();
  struct TCase {
    std::string Written, Expanded;
    std::string FullPath;  // '' when refused
  };
  // Relative results are placed below the configuration folder, with backslashes turned into
  // slashes. An empty value that leaves just "/var/spool/" names no file and is refused.
  const std::vector<TCase> Cases = {
      {"out/%%sender_domain%%", "out/example.com", Config + "out/example.com"},
      {"out/%%sender_domain%%", "out/..", ""},
      {"out/%%sender_domain%%", "out/../../x", ""},
      {"out/x%%sender_domain%%", "out/xa", Config + "out/xa"},
      {"out\\%%sender_domain%%", "out\\b", Config + "out/b"},
      {"%%subject%%", "/tmp/x", ""},
      {"%%subject%%", "notes.txt", Config + "notes.txt"},
      {"%%subject%%", "a/../../x", ""},
      {"%%subject%%", "a\rb", ""},
      {"/var/spool/%%subject%%.txt", "/var/spool/a.txt", "/var/spool/a.txt"},
      {"/var/spool/%%subject%%.txt", "/var/spool/../x.txt", ""},
      {"/var/spool/%%subject%%", "/var/spool/", ""},
      // The written text names the folder up to its last separator.
      {"/var/spool%%subject%%", "/var/spoolx/y", "/var/spoolx/y"},
      {"/var/spool%%subject%%", "/var/spool/../../etc/x", ""},
      {"/var/log/as-written.txt", "/var/log/as-written.txt", "/var/log/as-written.txt"},
      {"../as-written.txt", "../as-written.txt", Config + "../as-written.txt"},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Written + " -> " + Case.Expanded);
    // A leftover value, so that a refusal is seen to clear the path.
    std::string Full = "before";
    EXPECT_EQ(CheckExpandedPath(Case.Written, Case.Expanded, "Test path", Full), !Case.FullPath.empty());
    EXPECT_EQ(Full, Case.FullPath);
  }
}

}  // namespace
}  // namespace qz
