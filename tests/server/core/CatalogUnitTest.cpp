/*
 * Sends catalog request mails through ProcessCatalogMessage and checks the replies that fake core
 * services capture instead of delivering them. The fixture builds a folder tree and a catalog.xml
 * in the server's temporary folder, then a test's Request call writes a message file, runs it and
 * returns the deliveries that call added. Parse undoes the dot stuffing, has Python's email
 * package decode the MIME and writes the attachments to disk for byte comparison. Request advances
 * the counter that Out builds its folder name from, so Out must be called after the request it
 * belongs to and before the next one.
 */
#include "server/core/CatalogUnit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "server/core/SMTPUnit.h"
#include "support/TestUtil.h"
#include "testsupport/FakeCoreServices.h"
#include "testsupport/ServerFixture.h"

namespace qz {
namespace {

// Undoes SMTP dot stuffing line by line and keeps the line ends as they are. One dot goes from a
// line that starts with two: "..dot line" becomes ".dot line", while a line of a single "." stays.
// A last line without a newline is still copied, because End then falls back to the size of the
// input.
std::string Unstuffed(const std::string& Bytes) {
  std::string Out;
  size_t Start = 0;
  while (Start < Bytes.size()) {
    size_t End = Bytes.find('\n', Start);
    End = End == std::string::npos ? Bytes.size() : End + 1;
    std::string Line = Bytes.substr(Start, End - Start);
    if (Line.rfind("..", 0) == 0) Line.erase(0, 1);
    Out += Line;
    Start = End;
  }
  return Out;
}

// What Python's email package reads of a catalog reply: its text part, and
// each attachment's name (through decode_header) written into Folder under
// its index.
struct TReply {
  std::string Text;
  std::vector<std::string> Names;
  std::string Subject, AutoSubmitted, ContentType;
  // Stays false until the script reports 1, so output that lacks the lines72 line fails the check
  // instead of passing it.
  bool LinesWithin72 = false;
};

// Folder is pasted into a single-quoted Python literal, so it must hold no quote or backslash.
// Attachment files are named 0, 1, 2 and so on in the order of the parts; text parts take no
// number.
TReply Parse(const std::string& Bytes, const std::string& Folder) {
  std::filesystem::create_directories(Folder);
  // The script prints one "key, tab, JSON value" line per fact. json.dumps escapes tabs and line
  // breaks inside a value, so splitting the output by line and then by tab can't cut a value
  // apart.
  const std::string Script = "FOLDER = " + std::string("'") + Folder + "'\n" + R"(
import sys, email, json
from email.header import decode_header
raw = sys.stdin.buffer.read()
m = email.message_from_bytes(raw)
print("subject\t" + json.dumps(m["Subject"]))
print("auto\t" + json.dumps(m["Auto-Submitted"]))
print("type\t" + json.dumps(m.get_content_type()))
ok = True
i = 0
for part in m.walk():
    if part.get_content_maintype() == "multipart":
        continue
    if part.get_content_type() == "text/plain":
        print("text\t" + json.dumps(part.get_payload(decode=True).decode("utf-8").replace("\r\n", "\n")))
        continue
    name = "".join(t.decode(c or "ascii") if isinstance(t, bytes) else t
                   for t, c in decode_header(part.get_param("name")))
    for line in part.get_payload().splitlines():
        ok = ok and len(line) <= 72
    open("%s/%d" % (FOLDER, i), "wb").write(part.get_payload(decode=True))
    print("name\t" + json.dumps(name))
    i += 1
print("lines72\t%d" % ok)
)";
  const std::string Out = test::RunPython(Script, Unstuffed(Bytes));
  TReply Reply;
  const auto Json = [](const std::string& Value) {
    // json.dumps with ensure_ascii: \uXXXX only for non-ASCII, which the
    // tests below compare through the \u form.
    std::string Plain;
    // Python prints null for a header that is absent, which becomes an empty string here.
    if (Value == "null") return Plain;
    // Starts at 1 and stops before the last character to drop the surrounding quotes. Writing the
    // test as I + 1 < size also keeps an empty value from wrapping the unsigned size below zero.
    for (size_t I = 1; I + 1 < Value.size(); ++I) {
      if (Value[I] == '\\' && I + 2 < Value.size()) {
        const char E = Value[++I];
        if (E == 'u') {
          Plain += "\\u" + Value.substr(I + 1, 4);
          I += 4;
          continue;
        }
        // Escaped quotes and backslashes stand for themselves, so they fall through to E.
        Plain += E == 'n' ? '\n' : E == 'r' ? '\r' : E == 't' ? '\t' : E;
      } else {
        Plain += Value[I];
      }
    }
    return Plain;
  };
  for (const std::string& Line : test::NonEmptyLines(Out)) {
    const auto Parts = test::SplitTabs(Line);
    if (Parts.size() < 2) continue;
    if (Parts[0] == "text") Reply.Text = Json(Parts[1]);
    else if (Parts[0] == "name") Reply.Names.push_back(Json(Parts[1]));
    else if (Parts[0] == "subject") Reply.Subject = Json(Parts[1]);
    else if (Parts[0] == "auto") Reply.AutoSubmitted = Json(Parts[1]);
    else if (Parts[0] == "type") Reply.ContentType = Json(Parts[1]);
    else if (Parts[0] == "lines72") Reply.LinesWithin72 = Parts[1] == "1";
  }
  return Reply;
}

// Four catalogs share the tree: docs has a folder and three items but no recursion, Deep is
// recursive, Big Set adds a password and packs folders into bundle.zip, and items has an item list
// without a folder. The test framework builds a new fixture for each test, so a setting changed in
// one test doesn't reach the next.
class CatalogTest : public ::testing::Test {
 protected:
  CatalogTest() {
    namespace fs = std::filesystem;
    // The trailing slash matters, because file names are appended directly to these paths.
    Files = Server.TempDir() + "files/";
    Deep = Server.TempDir() + "deep/";
    fs::create_directories(Files + "sub");
    fs::create_directories(Deep + "sub/inner");
    // 7 bytes for the first line and 11 for the second make the 18 that DirectoryListings expects.
    // The \r\n line ends and the leading dot must survive the mail round trip.
    test::WriteFileBytes(Files + "a.txt", "alpha\r\n.dot line\r\n");
    std::string Binary;
    // 7919 is odd, so its multiples modulo 256 run through all 256 byte values before repeating:
    // 0, 239, 222 and so on. The attachment thus covers NUL, line ends and high bytes.
    for (int I = 0; I < 5000; ++I) Binary += static_cast<char>((I * 7919) % 256);
    test::WriteFileBytes(Files + "bin.dat", Binary);
    test::WriteFileBytes(Files + "sub/b.txt", "beta");
    // Must stay out of the listing that DirectoryListings checks.
    test::WriteFileBytes(Files + ".hidden", "h");
    test::WriteFileBytes(Server.TempDir() + "manual.txt", "the manual");
    // A UTF-8 name, which the reply has to encode in its MIME headers.
    test::WriteFileBytes(Server.TempDir() + "caf\xc3\xa9.txt", "accent");
    test::WriteFileBytes(Deep + "top.txt", "top");
    test::WriteFileBytes(Deep + "sub/b.txt", "deep beta");
    test::WriteFileBytes(Deep + "sub/inner/c.txt", "deep gamma");
    // The flags are spelled true, 1 and TRUE, and the tests rely on each spelling being accepted.
    // The item gone points to a file that doesn't exist: GET reports it as not found and DIR
    // leaves it out.
    test::WriteFileBytes(Server.ConfigDir() + "catalog.xml",
                         "<CATALOGS>\n"
                         "<CATALOG><NAME>docs</NAME><PATHENABLED>true</PATHENABLED><PATH>" + Files +
                             "</PATH><ITEMS>manual|" + Server.TempDir() + "manual.txt\ncafe|" + Server.TempDir() +
                             "caf\xc3\xa9.txt\ngone|/nonexistent/file\n</ITEMS></CATALOG>\n"
                             "<CATALOG><NAME>Deep</NAME><PATHENABLED>1</PATHENABLED><RECURSIVE>TRUE</RECURSIVE>"
                             "<PATH>" + Deep + "</PATH></CATALOG>\n"
                             "<CATALOG><NAME>Big Set</NAME><PASS>pw</PASS><PATHENABLED>1</PATHENABLED>"
                             "<RECURSIVE>1</RECURSIVE><PACKAGE>1</PACKAGE><PACKAGENAME>bundle</PACKAGENAME><PATH>" +
                             Deep + "</PATH></CATALOG>\n"
                             "<CATALOG><NAME>items</NAME><ITEMS>manual|" + Server.TempDir() +
                             "manual.txt</ITEMS></CATALOG>\n"
                             "</CATALOGS>\n");
    // All three rights start switched on; tests that need a refusal switch one off.
    Catalog.Set(AccountField::AccountType, atCatalog);
    Catalog.Set(AccountField::Aliases, std::string("catalog"));
    Catalog.Set(AccountField::Catalog::CatalogFile, std::string("catalog.xml"));
    Catalog.Set(AccountField::Catalog::CatalogAllowGet, true);
    Catalog.Set(AccountField::Catalog::CatalogAllowDir, true);
    Catalog.Set(AccountField::Catalog::CatalogAllowSendTo, true);
  }

  // The replies to a request message of Headers and Body.
  std::vector<test::FakeCoreServices::TDelivery> Request(const std::string& Body,
                                                        const std::string& Headers = "From: Ann <ann@example.net>\r\n"
                                                                                     "Subject: files\r\n",
                                                        const std::string& MailFrom = "<ann@example.net>") {
    // Deliveries pile up in Fakes over the whole test, so the count before the call marks where
    // this request's replies begin.
    const size_t Before = Fakes.Deliveries().size();
    TSMTPConnection Conn;
    // The new Count gives the message a file name of its own and also moves Out to a fresh folder,
    // so attachments of an earlier reply can't be mistaken for this one's.
    Conn.FileName = Server.TempFile("req" + std::to_string(++Count) + ".eml", Headers + "\r\n" + Body);
    Conn.MailFrom = MailFrom;
    // The result is 1 even for messages that get no reply, so callers judge by the returned
    // deliveries.
    EXPECT_EQ(ProcessCatalogMessage(Conn, Catalog, "catalog@example.com"), 1);
    // Taken as one copy, so that both iterators below belong to the same container.
    const auto All = Fakes.Deliveries();
    return {All.begin() + static_cast<long>(Before), All.end()};
  }

  // A path in the current request's output folder; an empty Name gives the folder itself, as Parse
  // needs it.
  std::string Out(const std::string& Name) const { return Server.TempDir() + "out" + std::to_string(Count) + "/" + Name; }

  // Declared before Fakes on purpose: the server's start-up fills the service slots, so the fakes
  // have to be installed after it, and they are removed before the server shuts down. The
  // constructor body also needs Server's folders.
  test::TServerFixture Server{[] {
    test::TServerLayout L;
    L.Domains = {{"example.com", {}}};
    return L;
  }()};
  test::FakeCoreServices Fakes;
  TAccountRecord Catalog;
  std::string Files, Deep;
  int Count = 0;
};

TEST_F(CatalogTest, ItemsFolderFilesAndPackagesArriveIntact) {
  // All commands of one message are answered in one reply, and the lower-case get works too. The
  // blank line ends the request: the a.txt after it isn't served, so five attachments come back
  // from six GET lines.
  const auto R = Request("GET docs manual\r\nGET docs a.txt\r\nget docs bin.dat\r\nGET \"Big Set\" sub pw\r\n"
                         "GET docs cafe\r\n\r\nGET docs a.txt\r\n");
  ASSERT_EQ(R.size(), 1u);
  EXPECT_EQ(R[0].Conn.Recipients, "<ann@example.net>;");
  // The null sender keeps a bounce of this reply from starting another exchange.
  EXPECT_EQ(R[0].Conn.MailFrom, "<>");
  const TReply Reply = Parse(R[0].File, Out(""));
  EXPECT_EQ(Reply.Subject, "Catalog server response");
  EXPECT_EQ(Reply.AutoSubmitted, "auto-replied");
  EXPECT_EQ(Reply.ContentType, "multipart/mixed");
  EXPECT_TRUE(Reply.LinesWithin72);
  EXPECT_EQ(Reply.Text,
            "Enclosed item manual [manual.txt] from the catalog docs\n\n"
            "Enclosed item a.txt [a.txt] from the catalog docs\n\n"
            "Enclosed item bin.dat [bin.dat] from the catalog docs\n\n"
            "Enclosed item sub [bundle.zip] from the catalog Big Set\n\n"
            "Enclosed item cafe [caf\\u00e9.txt] from the catalog docs\n\n");
  // Attachments follow the order of the requests, which fixes the numbers used with Out below: 3
  // is the package and 4 the accented file.
  ASSERT_EQ(Reply.Names, (std::vector<std::string>{"manual.txt", "a.txt", "bin.dat", "bundle.zip", "caf\\u00e9.txt"}));
  EXPECT_EQ(test::ReadFileBytes(Out("0")), "the manual");
  EXPECT_EQ(test::ReadFileBytes(Out("1")), test::ReadFileBytes(Files + "a.txt"));
  EXPECT_EQ(test::ReadFileBytes(Out("2")), test::ReadFileBytes(Files + "bin.dat"));
  EXPECT_EQ(test::ReadFileBytes(Out("4")), "accent");
  // The package: a ZIP of the folder that zipfile and unzip accept.
  EXPECT_EQ(test::RunPython("import zipfile\nz = zipfile.ZipFile('" + Out("3") + "')\nassert z.testzip() is None\n"
                            "print(sorted(n.replace('\\\\', '/') for n in z.namelist()))\n"),
            "['b.txt', 'inner/c.txt']\n");
  EXPECT_EQ(test::RunCommand("unzip -t " + test::ShellQuote(Out("3")) + " >/dev/null").ExitCode, 0);

  // munpack reads the same parts.
  const std::string Unpacked = Server.TempDir() + "munpack/";
  std::filesystem::create_directories(Unpacked);
  test::WriteFileBytes(Server.TempDir() + "reply.eml", Unstuffed(R[0].File));
  // munpack writes into the current directory, hence the cd into an empty folder first.
  ASSERT_EQ(test::RunCommand("cd " + test::ShellQuote(Unpacked) + " && munpack -q -t " +
                             test::ShellQuote(Server.TempDir() + "reply.eml") + " >/dev/null 2>&1")
                .ExitCode,
            0);
  EXPECT_EQ(test::ReadFileBytes(Unpacked + "manual.txt"), "the manual");
  EXPECT_EQ(test::ReadFileBytes(Unpacked + "bin.dat"), test::ReadFileBytes(Files + "bin.dat"));
  EXPECT_EQ(test::ReadFileBytes(Unpacked + "bundle.zip"), test::ReadFileBytes(Out("3")));
}

TEST_F(CatalogTest, RequestStatuses) {
  struct Case {
    const char* Line;
    const char* Text;  // the text part; nullptr: no reply at all
    size_t Files;
  };
  // Docs holds sub/b.txt on disk but isn't recursive, so the same path fails there and works in
  // Deep. "../files/a.txt" would lead back to an existing file and is still refused. An item whose
  // file is missing is reported by its path, not by its item name. Catalog names match without
  // regard to case, and runs of blanks collapse even inside quotes, so "big  set" finds Big Set.
  const Case Cases[] = {
      {"GET nosuch x", "Catalog or item nosuch not found\n\n", 0},
      {"GET items nope", "Catalog or item nope not found\n\n", 0},
      {"GET docs missing.txt", "File missing.txt not found\n\n", 0},
      {"GET docs gone", "File /nonexistent/file not found\n\n", 0},
      {"GET docs ../files/a.txt", "File ../files/a.txt not found\n\n", 0},
      {"GET docs sub\\b.txt", "File sub\\b.txt not found\n\n", 0},
      {"GET docs sub/b.txt", "File sub/b.txt not found\n\n", 0},
      {"GET Deep sub/b.txt", "Enclosed item sub/b.txt [b.txt] from the catalog Deep\n\n", 1},
      {"GET Deep /etc/passwd", "File /etc/passwd not found\n\n", 0},
      {"GET Deep ..\\..\\etc\\passwd", "File ..\\..\\etc\\passwd not found\n\n", 0},
      {"GET \"Big Set\" sub wrong", "Incorrect password\n\n", 0},
      {"GET   \"big  set\"   sub   pw", "Enclosed item sub [bundle.zip] from the catalog Big Set\n\n", 1},
      {"FETCH docs a.txt", nullptr, 0},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Line);
    const auto R = Request(std::string(C.Line) + "\r\n");
    // A message with no known command produces no delivery at all, not an empty reply.
    if (C.Text == nullptr) {
      EXPECT_TRUE(R.empty());
      continue;
    }
    ASSERT_EQ(R.size(), 1u);
    const TReply Reply = Parse(R[0].File, Out(""));
    EXPECT_EQ(Reply.Text, C.Text);
    EXPECT_EQ(Reply.Names.size(), C.Files);
    EXPECT_EQ(R[0].File.find("root:"), std::string::npos);
  }
}

TEST_F(CatalogTest, DirectoryListings) {
  const auto R = Request("DIR docs\r\nDIR Deep sub\r\nDIR Deep ../..\r\n");
  ASSERT_EQ(R.size(), 1u);
  const std::string Text = Parse(R[0].File, Out("")).Text;
  // Items come first, in the order of catalog.xml, and the files of the folder follow.
  const size_t Docs = Text.find("The docs catalog contains the following files:\n\nmanual\ncafe\n");
  EXPECT_NE(Docs, std::string::npos) << Text;
  EXPECT_NE(Text.find("\na.txt, 18 bytes, "), std::string::npos) << Text;
  EXPECT_NE(Text.find("\nbin.dat, 5000 bytes, "), std::string::npos);
  // Folders are listed with a trailing backslash, here even though docs isn't recursive.
  EXPECT_NE(Text.find("\nsub\\\n"), std::string::npos);
  EXPECT_EQ(Text.find("hidden"), std::string::npos);
  EXPECT_EQ(Text.find("gone"), std::string::npos);
  // The sub-folder, then for ".." the catalog's own folder.
  const size_t Sub = Text.find("The Deep catalog contains the following files:\n\n");
  // Searching from Sub + 1 finds the second heading. Without any heading Sub is npos, the sum
  // wraps to 0 and Own is npos as well, so the one assertion below covers both.
  const size_t Own = Text.find("The Deep catalog contains the following files:\n\n", Sub + 1);
  ASSERT_NE(Own, std::string::npos) << Text;
  // Each list is cut out separately, because top.txt must be absent from the first and present in
  // the second.
  const std::string SubList = Text.substr(Sub, Own - Sub), OwnList = Text.substr(Own);
  EXPECT_NE(SubList.find("\nb.txt, 9 bytes, "), std::string::npos) << Text;
  EXPECT_NE(SubList.find("\ninner\\\n"), std::string::npos);
  EXPECT_EQ(SubList.find("top.txt"), std::string::npos);
  EXPECT_NE(OwnList.find("\nsub\\\n"), std::string::npos);
  EXPECT_NE(OwnList.find("\ntop.txt, 3 bytes, "), std::string::npos);
}

TEST_F(CatalogTest, PasswordsAndRights) {
  Catalog.Set(AccountField::Catalog::CatalogPassword, std::string("secret"));
  Catalog.Set(AccountField::Catalog::CatalogAllowDir, false);
  // With an account password set, the first word after the command is taken as that password. In
  // the second line docs is therefore read as a wrong password; the third line has the right one
  // and fails on the missing DIR right instead.
  const auto R = Request("GET secret docs a.txt\r\nGET docs a.txt\r\nDIR secret docs\r\nGET wrong docs a.txt\r\n");
  ASSERT_EQ(R.size(), 1u);
  const TReply Reply = Parse(R[0].File, Out(""));
  EXPECT_EQ(Reply.Text,
            "Enclosed item a.txt [a.txt] from the catalog docs\n\nIncorrect password\n\nInsufficient rights\n\n"
            "Incorrect password\n\n");
  EXPECT_EQ(Reply.Names.size(), 1u);

  // DIR needs no catalog password, GET does.
  Catalog.Set(AccountField::Catalog::CatalogPassword, std::string());
  Catalog.Set(AccountField::Catalog::CatalogAllowDir, true);
  const auto Dir = Request("DIR \"Big Set\"\r\n");
  ASSERT_EQ(Dir.size(), 1u);
  EXPECT_NE(Parse(Dir[0].File, Out("")).Text.find("The Big Set catalog contains"), std::string::npos);
}

TEST_F(CatalogTest, WhereTheReplyGoes) {
  struct Case {
    const char* What;
    std::string Headers, Body, MailFrom;
    const char* To;  // nullptr: no reply
  };
  // Reply-To wins over From, From over the envelope sender, and SENDTO over From. MAILTO works
  // like SENDTO and draws a reply even with no GET beside it. Recipients is a list with semicolons
  // between addresses, so an address containing one would split into two recipients; such requests
  // get no reply. Automatic mail and the null sender get none either, which prevents reply loops.
  const Case Cases[] = {
      {"from", "From: Ann <ann@example.net>\r\n", "GET docs a.txt\r\n", "<env@example.net>", "<ann@example.net>"},
      {"reply-to", "From: ann@example.net\r\nReply-To: desk@example.net\r\n", "GET docs a.txt\r\n",
       "<env@example.net>", "<desk@example.net>"},
      {"envelope", "Subject: x\r\n", "GET docs a.txt\r\n", "<env@example.net>", "<env@example.net>"},
      {"sendto", "From: ann@example.net\r\n", "SENDTO other@example.org\r\nGET docs a.txt\r\n", "<ann@example.net>",
       "<other@example.org>"},
      {"sendto alone", "From: ann@example.net\r\n", "MAILTO other@example.org\r\n", "<ann@example.net>",
       "<other@example.org>"},
      {"sendto with a semicolon", "From: ann@example.net\r\n", "SENDTO a;b@example.org\r\nGET docs a.txt\r\n",
       "<ann@example.net>", nullptr},
      {"reply-to with a semicolon", "Reply-To: <a;victim@example.net>\r\n", "GET docs a.txt\r\n",
       "<ann@example.net>", nullptr},
      {"automatic", "From: ann@example.net\r\nAuto-Submitted: auto-generated\r\n", "GET docs a.txt\r\n",
       "<ann@example.net>", nullptr},
      {"null sender", "From: ann@example.net\r\n", "GET docs a.txt\r\n", "<>", nullptr},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.What);
    const auto R = Request(C.Body, C.Headers, C.MailFrom);
    if (C.To == nullptr) {
      EXPECT_TRUE(R.empty());
      continue;
    }
    ASSERT_EQ(R.size(), 1u);
    EXPECT_EQ(R[0].Conn.Recipients, std::string(C.To) + ";");
  }
  // Without the right, SENDTO doesn't redirect the reply, which goes to the From address.
  Catalog.Set(AccountField::Catalog::CatalogAllowSendTo, false);
  const auto R = Request("SENDTO other@example.org\r\n", "From: ann@example.net\r\n");
  ASSERT_EQ(R.size(), 1u);
  EXPECT_EQ(R[0].Conn.Recipients, "<ann@example.net>;");
  // With this setting the reply's envelope sender is the catalog address passed to
  // ProcessCatalogMessage instead of the null sender.
  Catalog.Set(AccountField::Catalog::CatalogOriginator, 2);
  const auto Own = Request("GET docs a.txt\r\n");
  ASSERT_EQ(Own.size(), 1u);
  EXPECT_EQ(Own[0].Conn.MailFrom, "<catalog@example.com>");
}

TEST_F(CatalogTest, OneMessageAttachesAtMostTwentyFiles) {
  std::string Body;
  for (int I = 0; I < 21; ++I) Body += "GET docs a.txt\r\n";
  const auto R = Request(Body);
  ASSERT_EQ(R.size(), 1u);
  const TReply Reply = Parse(R[0].File, Out(""));
  EXPECT_EQ(Reply.Names.size(), 20u);
  EXPECT_NE(Reply.Text.find("from the catalog docs\n\nInsufficient rights\n\n"), std::string::npos);
  // "Insufficient rights" plus two line feeds is 21 characters, so this position means the refusal
  // ends the text. It matches the 21 requests by chance.
  EXPECT_EQ(Reply.Text.rfind("Insufficient rights"), Reply.Text.size() - 21);
}

TEST_F(CatalogTest, OneMessageAttachesAtMostThirtyTwoMebibytes) {
  // One file of 17 MiB fits, while a second would bring the total to 34 MiB. The small a.txt after
  // it is still attached, so a refused file neither uses up the allowance nor ends the request.
  test::WriteFileBytes(Files + "big.bin", std::string(17 << 20, 'x'));
  const auto R = Request("GET docs big.bin\r\nGET docs big.bin\r\nGET docs a.txt\r\n");
  ASSERT_EQ(R.size(), 1u);
  const std::string& Mail = R[0].File;
  // This searches the raw mail, so line ends are \r\n here and not the \n that Parse returns.
  EXPECT_NE(Mail.find("Enclosed item big.bin [big.bin] from the catalog docs\r\n\r\nInsufficient rights\r\n\r\n"
                      "Enclosed item a.txt [a.txt]"),
            std::string::npos);
  // Counts the base64 parts, one for big.bin and one for a.txt; the text part doesn't use that
  // encoding.
  size_t Parts = 0;
  for (size_t I = Mail.find("Content-Transfer-Encoding: base64"); I != std::string::npos;
       I = Mail.find("Content-Transfer-Encoding: base64", I + 1))
    ++Parts;
  EXPECT_EQ(Parts, 2u);
}

TEST_F(CatalogTest, TheSubjectAsTheRequest) {
  Catalog.Set(AccountField::Catalog::CatalogCommandInSubject, true);
  // In the Q encoding an underscore means a blank, so the subject decodes to "GET docs a.txt". The
  // body asks for bin.dat and must be ignored.
  const auto R = Request("GET docs bin.dat\r\n", "From: ann@example.net\r\nSubject: =?utf-8?Q?GET_docs_a.txt?=\r\n");
  ASSERT_EQ(R.size(), 1u);
  const TReply Reply = Parse(R[0].File, Out(""));
  EXPECT_EQ(Reply.Names, (std::vector<std::string>{"a.txt"}));
}

TEST(CatalogRequestWordsTest, BlanksAndQuotes) {
  // Quotes join words but don't preserve runs of blanks. An empty pair still counts as a word, so
  // the words after it keep their positions, and a word of 300 characters comes through whole.
  EXPECT_EQ(CatalogRequestWords("GET  \"Big  Set\"   item"), (std::vector<std::string>{"GET", "Big Set", "item"}));
  EXPECT_EQ(CatalogRequestWords("DIR \"\" x"), (std::vector<std::string>{"DIR", "", "x"}));
  EXPECT_EQ(CatalogRequestWords(std::string(300, 'a') + " b"),
            (std::vector<std::string>{std::string(300, 'a'), "b"}));
  EXPECT_TRUE(CatalogRequestWords("").empty());
}

}  // namespace
}  // namespace qz
