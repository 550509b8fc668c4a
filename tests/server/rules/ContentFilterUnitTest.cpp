// Content-filter files written by Python's ElementTree (and checked by
// xmllint) read into filter records; files that give no filters; numbers
// too wide for their fields; the installed process-wide list and its
// snapshots; the time-criteria record against Python's struct layout.
#include "server/rules/ContentFilterUnit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "base/ServerConfigUnit.h"
#include "support/TestUtil.h"
#include "testsupport/ServerConfigOverride.h"

namespace qz {
namespace {

// Helpers for the Python fixtures: E(parent, tag, text) adds an element;
// F(parent, **values) adds a filter whose values are child elements
// (a dict value becomes an element with those children, a list value one
// element per entry).
const char* kPythonHelpers = R"py(
import sys, xml.etree.ElementTree as ET
def E(parent, tag, text=None):
    e = ET.SubElement(parent, tag)
    if text is not None: e.text = text
    return e
def Fill(e, values):
    for k, v in values.items():
        for one in (v if isinstance(v, list) else [v]):
            if isinstance(one, dict): Fill(E(e, k), one)
            else: E(e, k, one)
def F(parent, tag='FILTER', **values):
    e = E(parent, tag); Fill(e, values); return e
def Save(root, path):
    ET.ElementTree(root).write(path, encoding='utf-8', xml_declaration=True)
)py";

// Gives each test a directory of its own for the XML files and the log, so LogText returns only
// what that test caused to be logged.
class ContentFilterFileTest : public ::testing::Test {
 protected:
  // Runs Body (Python, with `root` and `path`) and checks the file with xmllint.
  std::string Write(const std::string& Name, const std::string& Body) {
    const std::string Path = FDir.File(Name);
    // The path goes in through standard input and not into the script's text, so it needs no
    // quoting for Python.
    test::RunPython(std::string(kPythonHelpers) + "path = sys.stdin.read()\n" + Body, Path);
    // Makes sure the fixture is well-formed XML, so that a failed load later on points at the
    // reader.
    EXPECT_EQ(test::RunCommand("xmllint --noout " + test::ShellQuote(Path) + " 2>&1").ExitCode, 0)
        << test::ReadFileBytes(Path);
    return Path;
  }
  // Joins all files in the log directory. A directory that does not exist means that nothing was
  // logged, and gives an empty string.
  std::string LogText() {
    std::string Log;
    if (!std::filesystem::exists(FDir.File("logs"))) return Log;
    for (const auto& File : std::filesystem::directory_iterator(FDir.File("logs")))
      Log += test::ReadFileBytes(File.path().string());
    return Log;
  }

  // Has to be declared before FConfig, whose function uses FDir: members are built in this order
  // and destroyed in the reverse one.
  test::TempDir FDir;
  test::TServerConfigOverride FConfig{[this](TServerConfig& C) { C.LogPath = FDir.File("logs") + "/"; }};
};

TEST_F(ContentFilterFileTest, EveryElementReadIntoItsField) {
  // The filter element is called ANYNAME to show that its name does not matter. UNKNOWN is
  // skipped, and the lower-case active='0' at the end does not undo ACTIVE, because element names
  // are case-sensitive.
  const std::string Path = Write("full.xml", R"py(
root = ET.Element('CONTENTFILTER')
F(root, 'ANYNAME', ACTIVE='TRUE', TITLE='T' * 70, ID='42', READONLY='1',
  CONDITION=[dict(AND='0', LOGICALNOT='true', BRACKETSLEFT='2', BRACKETSRIGHT='1', EXPRESSION='11',
                  HEADERTYPE='4', CONTAINTYPE='3', CONTAIN='a & <b> \u00fc' + 'x' * 300, DUMMYSTRING='d',
                  CASE='5', MESSAGESIZESMALLER='1', MESSAGESIZE='-20'),
             dict(AND='1', HEADERTYPE='$1F', CONTAIN='second')],
  ACCEPT='0', MARKGENUINE='1', REJECT='1', DELETE='1', ENCRYPT='1', PRIORITY='3', FLAGS='0x10',
  SCORE='-4', MARKSPAM='2', STOP='1', EXECUTE='1', EXECUTEFILTER='/bin/run "%%subject%%"',
  EXTERNALFILTERTYPE='2', FORWARD='bob@example.com', TARPITSENDER='1', FIXRFC822='1',
  SMTPRESPONSE='1', SMTPMESSAGE='550 <no> & "bye"', STRIPALL='1', MOVETOFOLDER='Junk', COPYTOFOLDER='',
  DB=dict(SQL="insert into t values ('%%subject%%')", CONN='dsn'),
  RESPOND=dict(FROM='r@example.com', SUBJECT='Re: \u00e9t\u00e9', TYPE='1', MSG='line1\nline2'),
  SENDMESSAGE=dict(FROM='s@example.com', TO='t@example.com', SUBJECT='sub', TYPE='0', MSG='m', SENDTYPE='3'),
  HEADER=dict(VAL='', VALUE='X-A: b'), HEADERFOOTER=dict(HEADERFILE='h.txt', FOOTERFILE='f.txt'),
  COPYMESSAGE=dict(COPYMESSAGETO='copy@example.com'),
  APPEND=dict(APPENDTEXT='text', APPENDFILE='log.txt', APPENDREWRITE='1'),
  EXTRACT=dict(EXTRACTTO='out', EXTRACTPACKAGE='1'), UNKNOWN='ignored', active='0')
Save(root, path)
)py");
  TContentFilters Filters(3);  // emptied by the load
  ASSERT_TRUE(LoadContentFilters(Path, Filters));
  ASSERT_EQ(Filters.size(), 1u);

  // The expected record is built by hand from a default one. Fields not set below must still have
  // their defaults after the load, which the comparison of whole records checks.
  TContentFilterItem E;
  E.Active = true;
  // The title is cut to 63 of its 70 characters.
  E.Title = std::string(63, 'T');
  E.ID = 42;
  E.ReadOnly = true;
  // C1 refers into the vector, so it is filled completely before the second emplace_back, which
  // may move the elements.
  TContentFilterCondition& C1 = E.Conditions.emplace_back();
  C1.LogicalNot = true;
  C1.BracketsLeft = 2;
  C1.BracketsRight = 1;
  C1.Expression = 11;
  C1.HeaderType = 4;
  C1.ContainType = 3;
  // Cut to 255 bytes, not characters. The start takes 10 bytes, since the u-umlaut has two in
  // UTF-8, which leaves room for 245 of the 300 x's.
  C1.Contain = ("a & <b> \xc3\xbc" + std::string(300, 'x')).substr(0, 255);
  C1.DummyString = "d";
  C1.Case = 5;
  C1.MessageSizeSmaller = true;
  C1.MessageSize = -20;
  TContentFilterCondition& C2 = E.Conditions.emplace_back();
  C2.And = true;
  // The file says $1F: a dollar sign introduces a hexadecimal number, here 31.
  C2.HeaderType = 0x1F;
  C2.Contain = "second";
  TContentFilterActions& A = E.Actions;
  // ACCEPT is 0 in the file, but MARKGENUINE switches acceptance on as well.
  A.Accept = true;
  A.Reject = A.Delete = A.Encrypt = true;
  A.Priority = 3;
  // The file gives 0x10, so the 0x form of hexadecimal is read too.
  A.Flags = 16;
  A.Score = -4;
  A.MarkSpam = 2;
  // STOP is stored the other way round: 1 in the file turns ContinueProcessing off.
  A.ContinueProcessing = false;
  A.Execute = true;
  A.ExecuteFilter = "/bin/run \"%%subject%%\"";
  A.ExternalFilterType = 2;
  A.Forward = "bob@example.com";
  A.TarpitSender = A.FixRFC822 = A.SMTPResponse = A.StripAll = true;
  A.SMTPMessage = "550 <no> & \"bye\"";
  A.MoveToFolderSet = true;
  A.MoveToFolder = "Junk";
  // No element says this directly; the presence of a DB element sets the flag. The same goes for
  // the other groups, such as RESPOND, HEADER and EXTRACT.
  A.DB = true;
  A.DBSQL = "insert into t values ('%%subject%%')";
  A.DBConn = "dsn";
  A.Respond = true;
  A.RespondFrom = "r@example.com";
  A.RespondSubject = "Re: \xc3\xa9t\xc3\xa9";  // UTF-8 bytes kept
  A.RespondType = true;
  A.RespondMsg = "line1\nline2";
  A.SendMessage = true;
  A.SendFrom = "s@example.com";
  A.SendTo = "t@example.com";
  A.SendSubject = "sub";
  A.SendMsg = "m";
  A.SendType = 3;
  A.Header = true;
  // VAL is present but empty, so the text of VALUE is used.
  A.HeaderValue = "X-A: b";
  A.HeaderFooter = true;
  A.HeaderFile = "h.txt";
  A.FooterFile = "f.txt";
  A.CopyMessage = true;
  A.CopyMessageTo = "copy@example.com";
  A.Append = true;
  A.AppendText = "text";
  A.AppendFile = "log.txt";
  A.AppendRewrite = true;
  A.Extract = true;
  A.ExtractTo = "out";
  A.ExtractPackage = 1;
  // The parts are compared before the whole, so a failure shows whether the conditions, the
  // actions or the remaining fields differ.
  EXPECT_EQ(Filters[0].Conditions, E.Conditions);
  EXPECT_EQ(Filters[0].Actions, E.Actions);
  EXPECT_EQ(Filters[0], E);
  // Each number in this file fits its field, so no line about a wide number may appear.
  EXPECT_EQ(LogText().find("Content filter file"), std::string::npos) << LogText();
}

// Small filters, one behaviour each, all in one file in this order.
TEST_F(ContentFilterFileTest, DefaultsAndChoices) {
  const std::string Path = Write("small.xml", R"py(
root = ET.Element('CONTENTFILTER')
F(root)                                             # 0: nothing given
F(root, ACTIVE='yes', STOP='0')                     # 1: only "true" and "1" switch on
F(root, MARKGENUINE='1')                            # 2: genuine without ACCEPT accepts
F(root, ACCEPT='1', MARKGENUINE='0')                # 3
F(root, HEADER=dict(VAL='v', VALUE='w'))            # 4: VAL wins when not empty
F(root, HEADER=dict(), DB=dict(), MOVETOFOLDER='')  # 5: present but empty
F(root, ID='12abc', SCORE='x', PRIORITY=' 7')       # 6: malformed numbers
F(root, CONDITION=dict(), TITLE='&amp;')            # 7: an entity inside the text
Save(root, path)
)py");
  TContentFilters L;
  ASSERT_TRUE(LoadContentFilters(Path, L));
  ASSERT_EQ(L.size(), 8u);
  EXPECT_FALSE(L[0].Active);
  // Without a STOP element the default is to go on with the next filter.
  EXPECT_TRUE(L[0].Actions.ContinueProcessing);
  EXPECT_TRUE(L[0].Conditions.empty());
  EXPECT_EQ(L[0].Actions.MarkSpam, 0);
  EXPECT_FALSE(L[0].Actions.Header || L[0].Actions.DB || L[0].Actions.Respond || L[0].Actions.Extract);
  EXPECT_FALSE(L[1].Active);
  EXPECT_TRUE(L[1].Actions.ContinueProcessing);
  EXPECT_TRUE(L[2].Actions.Accept);
  // MARKGENUINE with 0 does not take back an explicit ACCEPT.
  EXPECT_TRUE(L[3].Actions.Accept);
  EXPECT_EQ(L[4].Actions.HeaderValue, "v");
  EXPECT_TRUE(L[5].Actions.Header);
  EXPECT_EQ(L[5].Actions.HeaderValue, "");
  EXPECT_TRUE(L[5].Actions.DB);
  // An empty HEADER or DB element still switches its action on, but an empty folder name does not
  // count as a folder to move to.
  EXPECT_FALSE(L[5].Actions.MoveToFolderSet);
  // Numbers are read as far as they go: "12abc" gives 12, "x" has no digits and gives 0, and the
  // blank before 7 is skipped.
  EXPECT_EQ(L[6].ID, 12);
  EXPECT_EQ(L[6].Actions.Score, 0);
  EXPECT_EQ(L[6].Actions.Priority, 7);
  // An empty CONDITION element is not dropped; it adds a condition made of defaults.
  ASSERT_EQ(L[7].Conditions.size(), 1u);
  EXPECT_EQ(L[7].Conditions[0], TContentFilterCondition());
  EXPECT_EQ(L[7].Title, "&amp;");  // the document's "&amp;amp;" decoded once
}

// Covers a file that does not exist and well-formed files in which no filter stands directly below
// a top element named exactly CONTENTFILTER. Both kinds return false.
TEST_F(ContentFilterFileTest, FilesWithoutFilters) {
  struct Case {
    const char* Name;
    const char* Python;  // empty: the file is not written
  };
  const Case Cases[] = {
      {"missing", ""},
      {"other top element", "root = ET.Element('FILTERS'); F(root, ACTIVE='1'); Save(root, path)"},
      {"lower-case name", "root = ET.Element('contentfilter'); F(root, ACTIVE='1'); Save(root, path)"},
      {"no filters", "root = ET.Element('CONTENTFILTER'); Save(root, path)"},
      {"nested deeper", "root = ET.Element('X'); F(E(root, 'CONTENTFILTER'), ACTIVE='1'); Save(root, path)"},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    const std::string Path =
        *C.Python ? Write(std::string(C.Name) + ".xml", C.Python) : FDir.File("absent.xml");
    // Starts with two filters, so an empty list afterwards proves that a failed load clears it and
    // does not leave the old content.
    TContentFilters L(2);
    EXPECT_FALSE(LoadContentFilters(Path, L));
    EXPECT_TRUE(L.empty());
  }
}

// A number wider than its field keeps its low bytes; the first one in a
// file is logged, once.
TEST_F(ContentFilterFileTest, WideNumbersKeepTheirLowBytes) {
  const std::string Path = Write("wide.xml", R"py(
root = ET.Element('CONTENTFILTER')
F(root, EXTERNALFILTERTYPE='258', CONDITION=[dict(HEADERTYPE='256', BRACKETSLEFT='65537', EXPRESSION='300',
                                                  CONTAINTYPE='-1', CASE='255', MESSAGESIZE='4294967295')],
  SENDMESSAGE=dict(SENDTYPE='511'))
Save(root, path)
)py");
  TContentFilters L;
  ASSERT_TRUE(LoadContentFilters(Path, L));
  ASSERT_EQ(L.size(), 1u);
  const TContentFilterCondition& C = L[0].Conditions.at(0);
  // What remains is the value modulo 256: 256 gives 0, 300 gives 44, -1 gives 255, 258 gives 2 and
  // 511 gives 255. The 65537 for the brackets leaves 1. CASE is 255, the largest value that fits,
  // and stays as it is.
  EXPECT_EQ(C.HeaderType, 0);
  EXPECT_EQ(C.BracketsLeft, 1);
  EXPECT_EQ(C.Expression, 44);
  EXPECT_EQ(C.ContainType, 255);
  EXPECT_EQ(C.Case, 255);
  EXPECT_EQ(L[0].Actions.ExternalFilterType, 2);
  EXPECT_EQ(L[0].Actions.SendType, 255);

  // A second file with one wide number gets a line of its own.
  const std::string Lone = Write("lone.xml", R"py(
root = ET.Element('CONTENTFILTER')
F(root, CONDITION=dict(HEADERTYPE='256', CONTAIN='x'))
Save(root, path)
)py");
  ASSERT_TRUE(LoadContentFilters(Lone, L));
  EXPECT_EQ(L.at(0).Conditions.at(0).HeaderType, 0);

  const std::string Log = LogText();
  // For the first file BRACKETSLEFT is the number named, although HEADERTYPE stands before it in
  // the XML: the reader's own order of fields decides which is first. The second file shows that
  // HEADERTYPE is checked as well.
  for (const std::string& Line : {"Content filter file " + Path + ": BRACKETSLEFT 65537 ",
                                  "Content filter file " + Lone + ": HEADERTYPE 256 "}) {
    ASSERT_NE(Log.find(Line), std::string::npos) << Log;
    // The first and the last occurrence being the same means that the line was written exactly
    // once.
    EXPECT_EQ(Log.find(Line), Log.rfind(Line)) << Log;
  }
  // Searches for the file name without a field, so it also rules out lines about the other wide
  // numbers in that file.
  EXPECT_EQ(Log.find("Content filter file " + Path + ": "), Log.rfind("Content filter file " + Path + ": ")) << Log;
}

// A snapshot holds on to the list it was taken from, so code that is working through one is not
// disturbed when another list is installed.
TEST(ContentFilterList, SnapshotsOutliveAnInstall) {
  // Depends on earlier tests in this process leaving no filters installed.
  EXPECT_TRUE(ContentFiltersSnapshot()->empty());
  TContentFilters First(2);
  First[0].Title = "first";
  InstallContentFilters(First);
  const auto Taken = ContentFiltersSnapshot();
  TContentFilters Second(1);
  Second[0].Title = "second";
  InstallContentFilters(Second);
  ASSERT_EQ(Taken->size(), 2u);
  EXPECT_EQ((*Taken)[0].Title, "first");
  EXPECT_EQ(ContentFiltersSnapshot()->at(0).Title, "second");
  // Empties the process-wide list, which also clears up for later tests, while the snapshot taken
  // before keeps its two filters.
  DoneContentFilterUnit();
  EXPECT_TRUE(ContentFiltersSnapshot()->empty());
  EXPECT_EQ(Taken->size(), 2u);
}

// Records packed by Python's struct ('<?7s?dd?dd', 42 bytes) read back, and
// ours packed the same way.
TEST(TimeCriteria, SameBytesAsPythonStruct) {
  // The "<" gives little-endian order without padding, so the fields take 1 + 7 + 1 + 8 + 8 + 1 +
  // 8 + 8 = 42 bytes. A record that the compiler padded could not be copied as a block and still
  // match.
  const std::string Out = test::RunPython(R"py(
import struct, base64
cases = [
    (True, bytes([1,0,1,0,1,0,0]), True, 22/24, 6/24, False, 0.0, 0.0),
    (False, bytes(7), False, 0.0, 0.0, True, 46000.0, 46100.5),
    (True, bytes([1]*7), True, 0.25, 0.75, True, -1.5, 1e300),
]
for c in cases:
    print(base64.b64encode(struct.pack('<?7s?dd?dd', *c)).decode())
)py");
  struct Expect {
    bool Weekdays;
    bool Days[7];
    bool Times;
    double FromTime, ToTime;
    bool Dates;
    double FromDate, ToDate;
  };
  const Expect Cases[] = {
      {true, {true, false, true, false, true, false, false}, true, 22.0 / 24, 6.0 / 24, false, 0, 0},
      {false, {}, false, 0, 0, true, 46000.0, 46100.5},
      {true, {true, true, true, true, true, true, true}, true, 0.25, 0.75, true, -1.5, 1e300},
  };
  // Python prints one base64 record per line in the order of Cases, and Pos moves past each line
  // as it is read.
  size_t Pos = 0;
  for (const Expect& X : Cases) {
    const size_t End = Out.find('\n', Pos);
    ASSERT_NE(End, std::string::npos);
    const std::string Text = Out.substr(Pos, End - Pos);
    Pos = End + 1;
    SCOPED_TRACE(Text);
    TTimeCriteria T;
    ASSERT_TRUE(TimeCriteriaText(Text, T));
    EXPECT_EQ(T.Weekdays, X.Weekdays);
    for (int d = 0; d < 7; ++d) EXPECT_EQ(T.Days[d], X.Days[d]) << d;
    EXPECT_EQ(T.Times, X.Times);
    // Exact comparison is right here: the doubles travel as their bytes, and 22/24 is rounded the
    // same way in Python and in C++.
    EXPECT_EQ(T.FromTime, X.FromTime);
    EXPECT_EQ(T.ToTime, X.ToTime);
    EXPECT_EQ(T.Dates, X.Dates);
    EXPECT_EQ(T.FromDate, X.FromDate);
    EXPECT_EQ(T.ToDate, X.ToDate);
    EXPECT_EQ(TimeCriteriaText(T), Text);  // our packing gives the same bytes
  }
}

TEST(TimeCriteria, TextsOfAnotherLength) {
  struct Case {
    std::string Text;
    bool Whole;
    bool Weekdays;
  };
  // "AQ==" is the single byte 1, which lands in the first field, Weekdays, although the record is
  // incomplete. Sixty A's are 45 zero bytes, and the last group adds one more, for 46 bytes
  // against the 42 of a record.
  const Case Cases[] = {
      {"", false, false},
      {"AQ==", false, true},                    // one byte
      {std::string(60, 'A') + "AQ==", false, false},  // 46 bytes
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Text);
    TTimeCriteria T;
    // Set beforehand, so that finding it false afterwards proves the record is reset even when the
    // text is not a whole one.
    T.Times = true;
    EXPECT_EQ(TimeCriteriaText(C.Text, T), C.Whole);
    EXPECT_EQ(T.Weekdays, C.Weekdays);
    EXPECT_FALSE(T.Times);
  }
}

}  // namespace
}  // namespace qz
