// The console routines the rules dialogs use: size edits both ways against
// Python integers (text that is no size and sizes past the range read as
// -1), the file editor's find (plain down and up, letter case,
// whole words, regular expressions located as Python's re finds them on the
// same UTF-8 bytes, the "Cannot find" box), the item selection dialog's
// flags and appended result, database connection strings both ways, and
// account reads and service signals, local and against the control-service
// peer.
#include "server/console/ConfigMain.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "QZTestPaths.h"
#include "base/ServerConfigUnit.h"
#include "base/ServiceCommandUnit.h"
#include "base/StructureUnit.h"
#include "base/SystemUnit.h"
#include "platform/win/Processes.h"
#include "platform/win/Services.h"
#include "platform/forms/MessageBoxes.h"
#include "platform/forms/ModalDriver.h"
#include "server/console/RemoteCommandUnit.h"
#include "server/rules/ConsoleTextUnit.h"
#include "server/rules/editor/ConsoleHooksUnit.h"
#include "support/ControlServicePeer.h"
#include "support/FakeTime.h"
#include "support/ServerRecords.h"
#include "support/ServiceDemo.h"
#include "support/TestUtil.h"
#include "server/core/DomainUnit.h"
#include "testsupport/ServerFixture.h"

namespace qz {
namespace {

namespace pf = qz::platform;

// Keeps only the low byte of each UTF-16 unit, so it suits ASCII texts alone: "ü" would become the
// single byte 0xFC, which is not UTF-8. Text with other characters goes through Utf8 further down.
std::string Narrow(const std::u16string& W) {
  std::string s;
  for (char16_t c : W) s += static_cast<char>(c);
  return s;
}

// ---- SizeEdit ---------------------------------------------------------------------------

TEST(ConfigMainSizeEdit, BothWaysAgreeWithPythonIntegers) {
  pf::TComponent owner(nullptr);
  auto* edit = new pf::TTntEdit(&owner);
  auto* units = new pf::TTntComboBox(&owner);
  units->SetItemsText(u"kB\r\nMB\r\nGB\r\n");

  // Value divided by Factor is the size in kB, and the unit is chosen from that. 1536 * 1024 with
  // factor 1024 gives 1536 kB, no whole number of MB, so "1536" in kB. 2048 * 1024 gives 2048 kB,
  // shown as "2" in MB, and 1048576 * 1024 gives "1" in GB. Zero is shown in MB.
  struct WriteCase {
    int32_t Value;
    double Factor;
  };
  const WriteCase writes[] = {{0, 1024},       {1536, 1},           {2048 * 1024, 1024}, {2 * 1048576, 1},
                              {1536 * 1024, 1024}, {2147483647, 1}, {1048576 * 1024, 1024}, {3, 1}};
  // Unit is the index in the unit box (0 kB, 1 MB, 2 GB). The number is multiplied up to kB and
  // then by Factor, so "2" in MB with factor 1024 is 2 * 1024 * 1024 = 2097152.
  struct ReadCase {
    const char* Text;
    int Unit;
    double Factor;
  };
  // The edge of the range is 2147483647: "2047" GB with factor 1 is 2146435072 and passes, "2048"
  // GB is one past the edge and reads as -1. The longest numbers are chosen to look valid after a
  // wrap: 17592186044417 is 2^44 + 1, and times 2^30 it would leave 2^30 in 64 bits.
  const ReadCase reads[] = {
      // Sizes in each unit.
      {"0", 1, 1024}, {"1536", 0, 1}, {"2", 1, 1024}, {"2", 2, 1}, {"7", 0, 1024}, {"2047", 0, 1024},
      {"2047", 2, 1}, {"2048", 2, 1}, {"4096", 2, 1024}, {"4096", 2, 1}, {"2097151", 1, 1024},
      {"1", 2, 1024}, {"0007", 1, 1024},
      // Blanks around the number, and the unit the box shows typed after it (any case).
      {" 12", 0, 1}, {"12 ", 0, 1}, {"\t12\t", 1, 1024}, {"12 kB", 0, 1024}, {"12mb", 1, 1024}, {" 3 GB ", 2, 1},
      // Text that is no size: letters, another unit than the box's, a fraction, a sign, hexadecimal, nothing.
      {"abc", 0, 1}, {"abc", 1, 1024}, {"12abc", 1, 1024}, {"12 MB", 0, 1024}, {"1 2", 0, 1}, {"1.5", 2, 1024},
      {"1.", 1, 1024}, {"-5", 0, 1}, {"+5", 0, 1}, {"0x10", 0, 1}, {"$10", 0, 1}, {"", 1, 1024}, {" ", 1, 1024},
      {"kB", 0, 1024},
      // Past the range: no wrap at 32 or 64 bits.
      {"2097152", 1, 1024}, {"2048", 2, 1024}, {"17592186044416", 2, 1024}, {"17592186044417", 2, 1024},
      {"18014398509481985", 1, 1024}, {"99999999999999999999999999", 0, 1}};
  // The oracle: the rules of the routine on Python's unbounded integers.
  std::ostringstream in;
  // One line per case, and the script runs once for all of them. Read texts end at a "|" because
  // they may be empty or hold blanks and tabs, which splitting at white space would lose; a new
  // case text must therefore contain neither "|" nor a line break.
  for (const WriteCase& w : writes) in << "w " << w.Value << " " << w.Factor << "\n";
  for (const ReadCase& r : reads) in << "r " << r.Text << "|" << r.Unit << " " << r.Factor << "\n";
  // Write cases print the unit index and the number, read cases one number. The comparison with
  // 2**31 - 1 comes after the whole multiplication, which cannot overflow for Python's integers;
  // the modulo 2**32 applies to writes only.
  const std::string expected = test::RunPython(
      "import sys, re\n"
      "for line in sys.stdin.read().splitlines():\n"
      "    if line[0] == 'w':\n"
      "        _, v, f = line.split()\n"
      "        c = int(int(v) / float(f)) % 2**32\n"
      "        if c >= 2**20 and c % 2**20 == 0: print(2, c // 2**20)\n"
      "        elif c != 0 and (c < 1024 or c % 1024): print(0, c)\n"
      "        else: print(1, c // 1024)\n"
      "    else:\n"
      "        text, rest = line[2:].split('|')\n"
      "        unit, f = rest.split()\n"
      "        m = re.fullmatch(r'[ \\t]*([0-9]+)[ \\t]*([A-Za-z]*)[ \\t]*', text)\n"
      "        u = int(unit)\n"
      "        if not m or m.group(2).lower() not in ('', ['kb', 'mb', 'gb'][u]): print(-1); continue\n"
      "        r = int(int(m.group(1)) * [1, 1024, 2**20][u] * float(f))\n"
      "        print(-1 if r > 2**31 - 1 else r)\n",
      in.str());
  // The answers carry no case names, so both loops must take them in the order the cases were fed:
  // two words for each write, one for each read. A case left out of a loop would shift all answers
  // after it.
  std::istringstream out(expected);
  for (const WriteCase& w : writes) {
    SCOPED_TRACE(std::to_string(w.Value) + " / " + std::to_string(w.Factor));
    int unit = -1;
    std::string shown;
    out >> unit >> shown;
    // A text that no case expects, so a call that leaves the edit alone cannot pass on the
    // previous case's number.
    edit->SetText(u"x");
    // With true as the fourth argument the routine fills the edit and the unit box from the value,
    // and its result is 0. With false, as in the loop below, it reads both controls and returns
    // the size.
    EXPECT_EQ(TConfigForm::SizeEdit(*edit, *units, w.Value, true, w.Factor), 0);
    EXPECT_EQ(units->GetItemIndex(), unit);
    EXPECT_EQ(Narrow(edit->GetText()), shown);
  }
  for (const ReadCase& r : reads) {
    SCOPED_TRACE(std::string(r.Text) + " unit " + std::to_string(r.Unit));
    long long result = 0;
    out >> result;
    edit->SetText(std::u16string(r.Text, r.Text + std::strlen(r.Text)));
    units->SetItemIndex(r.Unit);
    EXPECT_EQ(TConfigForm::SizeEdit(*edit, *units, 0, false, r.Factor), result);
  }
}

// ---- FindInMemo -------------------------------------------------------------------------

class ConfigMainFind : public ::testing::Test {
 protected:
  // The initializers rely on the order of the members below: the scope takes the driver's address
  // and the memo takes the owner, so both of these have to be declared first.
  ConfigMainFind() : FBoxes(&FBoxDriver), FMemo(new pf::TTntMemo(&FOwner)) {}
  void SetUp() override { InitConsoleTexts(); }
  void TearDown() override { DoneConsoleTexts(); }
  // Runs a find from the selection (Start, Length); the new selection, or
  // "box" when the "Cannot find" box came (the selection then unchanged).
  std::string Find(const std::u16string& Text, int Start, int Length, const std::u16string& What, bool Down,
                   bool MatchCase = false, bool WholeWord = false) {
    // The text goes in before the selection, since the positions count in the new text. The length
    // follows the start for the same reason.
    FMemo->SetText(Text);
    FMemo->SetSelStart(Start);
    FMemo->SetSelLength(Length);
    // The driver collects calls until it is cleared. Without this a box from an earlier find in
    // the same test would be taken for this one's.
    FBoxDriver.Clear();
    TConfigForm::FindInMemo(*FMemo, TFindRequest{What, Down, MatchCase, WholeWord});
    const std::vector<pf::TMessageBoxCall> boxes = FBoxDriver.Calls();
    if (!boxes.empty()) {
      // These are EXPECTs because an ASSERT returns without a value and does not compile in a
      // function that returns a string. Reading the first box is still in order, as the list is
      // known not to be empty here.
      EXPECT_EQ(boxes.size(), 1u);
      EXPECT_EQ(boxes[0].Text, u"Cannot find \"" + What + u"\"");
      EXPECT_EQ(boxes[0].Caption, u"Information");
      EXPECT_EQ(boxes[0].Style, pf::MB_TASKMODAL | pf::MB_ICONINFORMATION);
      EXPECT_EQ(FMemo->GetSelStart(), Start);
      EXPECT_EQ(FMemo->GetSelLength(), Length);
      return "box";
    }
    return std::to_string(FMemo->GetSelStart()) + "+" + std::to_string(FMemo->GetSelLength());
  }
  pf::TScriptedBoxDriver FBoxDriver;
  pf::TMessageBoxDriverScope FBoxes;
  pf::TComponent FOwner{nullptr};
  pf::TTntMemo* FMemo;
};

TEST_F(ConfigMainFind, PlainSearchesDownAndUp) {
  // Offsets for the table: "cat" is at 4, "Cats" at 13, the line break at 18 and 19, "three" at
  // 20, "cat-walks" at 26, "CAT" at 42, and the text is 45 units long.
  const std::u16string text = u"One cat, two Cats;\r\nthree cat-walks and a CAT";
  struct Case {
    int Start, Length;
    const char16_t* What;
    bool Down, MatchCase, WholeWord;
    const char* Expected;
  };
  // Down searches begin at the end of the selection, up searches take hits that end at or before
  // its start. With (14, 2) going up, "Cat" at 13 to 15 overlaps the start, so the hit is 4+3.
  // Going down from 43 only "AT" is left, hence the box: the search does not go round to the top.
  const Case cases[] = {
      {0, 0, u"cat", true, false, false, "4+3"},
      {4, 3, u"cat", true, false, false, "13+3"},       // from the end of the selection
      {0, 0, u"Cat", true, true, false, "13+3"},
      {0, 0, u"CAT", true, true, false, "42+3"},
      {5, 0, u"cat", true, false, true, "26+3"},        // "Cats" is no whole word; "cat-walks" starts one
      {43, 0, u"cat", true, false, false, "box"},
      {45, 0, u"cat", false, false, false, "42+3"},     // up: the last hit before the selection
      {42, 3, u"cat", false, false, false, "26+3"},
      {26, 0, u"cat", false, false, false, "13+3"},
      {14, 2, u"cat", false, false, false, "4+3"},      // a hit must end before the selection starts
      {4, 0, u"cat", false, false, false, "box"},
      {45, 0, u"cats", false, false, true, "13+4"},
      {45, 0, u"walk", false, false, true, "box"},
      {0, 0, u"\r\nthree", true, false, false, "18+7"}, // a line break is two characters of the text
      {0, 0, u"", true, false, false, "box"},
      {45, 0, u"", false, false, false, "box"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(c.What) + " from " + std::to_string(c.Start) + (c.Down ? " down" : " up"));
    EXPECT_EQ(Find(text, c.Start, c.Length, c.What, c.Down, c.MatchCase, c.WholeWord), c.Expected);
  }
}

// UTF-8 of a UTF-16 text with whole surrogate pairs.
std::string Utf8(const std::u16string& Text) {
  std::string utf8;
  for (size_t i = 0; i < Text.size(); ++i) {
    uint32_t c = Text[i];
    // Joins a high surrogate with the unit after it and steps over that one. For the clef, D834
    // DD1E: 0x34 shifted by 10 is 0xD000, plus 0x11E and 0x10000 makes 0x1D11E.
    if (c >= 0xD800 && c < 0xDC00) c = 0x10000 + ((c - 0xD800) << 10) + (Text[++i] - 0xDC00u);
    if (c < 0x80) {
      utf8 += static_cast<char>(c);
    } else if (c < 0x800) {
      // The shift binds tighter than the "or". For "ü", 0xFC, the upper bits give 0xC3 and the low
      // six 0xBC, the two bytes that the regular expression cases below refer to.
      utf8 += static_cast<char>(0xC0 | c >> 6);
      utf8 += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      utf8 += static_cast<char>(0xE0 | c >> 12);
      utf8 += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      utf8 += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      utf8 += static_cast<char>(0xF0 | c >> 18);
      utf8 += static_cast<char>(0x80 | (c >> 12 & 0x3F));
      utf8 += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      utf8 += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return utf8;
}

// Where Python's re (a bytes pattern over the UTF-8 bytes from the search
// start, match edges widened to whole characters) finds Pattern: UTF-16
// "start+length", or "box".
std::string PythonRegexHit(const std::u16string& Text, int From, const std::string& Pattern, bool MatchCase) {
  // The script reads four lines, so neither the text nor the pattern may contain a line break. It
  // cuts the text at From in UTF-16 units, then searches bytes, where \w and ignoring case cover
  // ASCII only. An empty match counts as no hit. The byte edges move outwards off continuation
  // bytes (10xxxxxx) and are counted back into UTF-16 units, with From added again.
  const std::string out = test::RunPython(
      "import sys, re\n"
      "lines = sys.stdin.buffer.read().split(b'\\n')\n"
      "text = lines[0].decode('utf-8'); start = int(lines[1]); pat = lines[2]; case = lines[3] == b'1'\n"
      "data = text.encode('utf-16-le')[2 * start:].decode('utf-16-le').encode('utf-8')\n"
      "m = re.search(pat, data, 0 if case else re.I)\n"
      "if not m or m.end() == m.start():\n"
      "    print('box'); sys.exit(0)\n"
      "b, e = m.start(), m.end()\n"
      "while b > 0 and data[b] & 0xC0 == 0x80: b -= 1\n"
      "while e < len(data) and data[e] & 0xC0 == 0x80: e += 1\n"
      "u16 = lambda bs: len(bs.decode('utf-8').encode('utf-16-le')) // 2\n"
      "print('%d+%d' % (start + u16(data[:b]), u16(data[b:e])))\n",
      Utf8(Text) +
          "\n" + std::to_string(From) + "\n" + Pattern + "\n" + (MatchCase ? "1" : "0"));
  // Drops the line end that Python's print adds, so the answer compares directly with what Find
  // returns.
  return out.substr(0, out.find('\n'));
}

TEST_F(ConfigMainFind, RegexHitsAreWherePythonFindsThem) {
  // "ü" and "ß" are two UTF-8 bytes, the clef four (a surrogate pair).
  const std::u16string text = u"Gr\u00FC\u00DFe \U0001D11E \u00FCber Bar, bar und BAR\u00FC";
  struct Case {
    int From;
    const char* Pattern;
    bool MatchCase;
  };
  // Two cases traced: "r." matches "r" and the byte 0xC3, the end is widened over 0xBC, and the
  // hit is 1+2, "rü". "^ .{4}" from 5 matches the blank and the four bytes of the clef, which are
  // three UTF-16 units, so 5+3.
  const Case cases[] = {
      {0, "bar", false},      {0, "bar", true},         {0, "B.r", true},     {13, "bar", false},
      {0, "r.", true},        // the match ends inside "ü": widened to the whole character
      {0, "\\xBC\\xC3", true}, // starts and ends inside characters
      {0, "^\\w+", false},    {5, "^ .{4}", true},      // "^" at the search start; "." takes one byte
      {0, "b[a]r$", false},   {0, "xyz", false},        {0, "(", false},      {4, "\\s", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Pattern) + " from " + std::to_string(c.From));
    const std::u16string what = u"regex:" + std::u16string(c.Pattern, c.Pattern + std::strlen(c.Pattern));
    // A lone "(" is no valid expression and Python's re would raise an error instead of printing
    // an answer, so the expected result is set here: a pattern that does not compile ends in the
    // "Cannot find" box.
    const std::string expected = c.Pattern == std::string("(") ? "box" : PythonRegexHit(text, c.From, c.Pattern, c.MatchCase);
    EXPECT_EQ(Find(text, c.From, 0, what, true, c.MatchCase), expected);
  }
}

TEST_F(ConfigMainFind, RegexUpSearchAndNoHits) {
  const std::u16string text = u"aXa aXa aXa";
  // The matches of "a.a" are at 0, 4 and 8. Going up from 11 the last one is taken, and from 8
  // only the text before 8 counts, so the hit is at 4. The prefix is accepted in any letter case
  // even though the find itself matches case.
  EXPECT_EQ(Find(text, 11, 0, u"REGEX:a.a", false, true), "8+3");
  EXPECT_EQ(Find(text, 8, 0, u"Regex:a.a", false, true), "4+3");
  EXPECT_EQ(Find(text, 0, 0, u"regex:x", true, true), "box") << "match case";
  EXPECT_EQ(Find(text, 0, 0, u"regex:x", true, false), "1+1");
  // Empty matches, an empty pattern and an empty text are no hit, down and up.
  for (const char16_t* what : {u"regex:a*", u"regex:", u"regex:^", u"regex:b*"}) {
    SCOPED_TRACE(Narrow(what));
    EXPECT_EQ(Find(u"", 0, 0, what, true), "box");
    // "b*" can match nothing, but on "bbb" it takes all three letters, which makes it the one
    // pattern of the four with a hit. Going up from 3 it must give the whole run, 0+3, and not the
    // empty match at the end or a shorter tail.
    EXPECT_EQ(Find(u"bbb", 0, 0, what, true), what == std::u16string(u"regex:b*") ? "0+3" : "box");
    EXPECT_EQ(Find(u"bbb", 3, 0, what, false), what == std::u16string(u"regex:b*") ? "0+3" : "box");
  }
}

TEST_F(ConfigMainFind, FindDialogGivesTextOptionsAndTheBoxOwner) {
  pf::TFindDialog dialog(&FOwner);
  FMemo->SetText(u"Alpha beta ALPHA");
  struct Case {
    const char16_t* What;
    pf::TFindOptions Options;
    int Start;
    const char* Expected;
  };
  // "Alpha" is at 0 and "ALPHA" at 11. Starting from 1 leaves the first one out, so the down
  // search gives 11+5, and matching case leaves no hit at all. Options without frDown search up,
  // here from 11 back to 0.
  const Case cases[] = {
      {u"alpha", pf::frDown, 1, "11+5"},
      {u"alpha", pf::frDown | pf::frMatchCase, 1, "box"},
      {u"alpha", 0, 11, "0+5"},
      {u"alph", pf::frDown | pf::frWholeWord, 0, "box"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(c.What));
    dialog.SetFindText(c.What);
    dialog.SetOptions(c.Options);
    FMemo->SetSelStart(c.Start);
    FMemo->SetSelLength(0);
    FBoxDriver.Clear();
    // This overload takes the dialog itself: text and options come from its fields, and the
    // dialog's window becomes the owner of the "Cannot find" box.
    TConfigForm::FindInMemo(*FMemo, dialog);
    const std::vector<pf::TMessageBoxCall> boxes = FBoxDriver.Calls();
    if (std::string(c.Expected) == "box") {
      ASSERT_EQ(boxes.size(), 1u);
      EXPECT_EQ(boxes[0].Owner, dialog.Handle());
      // Needed beside the comparison above it, which would also hold if the dialog had no window
      // and both handles were null.
      EXPECT_NE(boxes[0].Owner, nullptr);
    } else {
      EXPECT_TRUE(boxes.empty());
      EXPECT_EQ(std::to_string(FMemo->GetSelStart()) + "+" + std::to_string(FMemo->GetSelLength()), c.Expected);
    }
  }
}

TEST(ConfigMainTree, FindTreeNodeSearchesDescendantsFirst) {
  InitConfigMain();
  EXPECT_FALSE(ConsolePresent());
  pf::TComponent owner(nullptr);
  auto* form = new TConfigForm(&owner);
  // The constructor enters the form in the global ConfigForm and its deletion clears it again.
  // ConsolePresent follows along: false before, true while the form lives, false afterwards.
  EXPECT_EQ(ConfigForm, form);
  EXPECT_EQ(form->FindTreeNode("Domains"), nullptr) << "an empty tree";
  // Two captions occur twice on purpose. Visited descendants first, the nodes come as Rules,
  // Services, Server, then Rules, Domains, then Domains, Server; each search must return the first
  // of its caption in that order.
  pf::TTreeNodes& items = form->NavTree->Items();
  pf::TTreeNode* server = items.Add(nullptr, u"Server");
  pf::TTreeNode* services = items.AddChild(server, u"Services");
  pf::TTreeNode* deep = items.AddChild(services, u"Rules");
  pf::TTreeNode* domains = items.Add(nullptr, u"Domains");
  pf::TTreeNode* rules = items.AddChild(domains, u"Rules");
  pf::TTreeNode* again = items.Add(nullptr, u"Server");
  items.AddChild(again, u"Domains");
  struct Case {
    const char* Caption;
    pf::TTreeNode* Expected;
  };
  const Case cases[] = {
      {"Rules", deep},         // below the first top-level node, before its parents
      {"Services", services},
      {"Server", server},      // a node after its descendants, still before a later sibling
      {"Domains", domains},
      {"rules", nullptr},      // the caption's letter case counts
      {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Caption);
    EXPECT_EQ(form->FindTreeNode(c.Caption), c.Expected);
  }
  EXPECT_NE(rules, nullptr);
  EXPECT_TRUE(ConsolePresent());
  delete form;
  EXPECT_EQ(ConfigForm, nullptr);
  EXPECT_FALSE(ConsolePresent());
  DoneConfigMain();
}

// A page's node leaves the navigation tree's rows, children with it, and
// comes back in its place.
TEST(ConfigMainTree, ShowPageNodeHidesAndShowsThePagesNode) {
  pf::TComponent owner(nullptr);
  auto* form = new TConfigForm(&owner);
  pf::TTreeNodes& items = form->NavTree->Items();
  pf::TTreeNode* server = items.Add(nullptr, u"Server");
  pf::TTreeNode* mail = items.AddChild(server, u"Mail");
  items.AddChild(mail, u"Queue");
  items.Add(nullptr, u"Domains");
  // The rows list only what the tree displays, so the branch has to be open for "Mail" and "Queue"
  // to appear in them at all.
  server->Expand(true);
  // Joins the captions of the displayed rows from top to bottom, so one comparison checks
  // presence, order and the hidden children together.
  auto rows = [&] {
    std::string text;
    for (int i = 0; i < form->NavTree->DisplayCount(); ++i)
      for (char16_t c : form->NavTree->DisplayNode(i)->GetText() + u";") text += static_cast<char>(c);
    return text;
  };
  ASSERT_EQ(rows(), "Server;Mail;Queue;Domains;");
  auto* page = new pf::TTabSheet(form);  // owned by the form
  auto* other = new pf::TTabSheet(form);
  page->SetCaption(u"Mail");
  other->SetCaption(u"Nowhere");
  // The page finds its node by caption: the sheet named "Mail" hides the node "Mail" and, with it,
  // "Queue" below. The sheet "Nowhere" matches no node.
  form->ShowPageNode(*page, false);
  EXPECT_EQ(rows(), "Server;Domains;");
  EXPECT_EQ(form->FindTreeNode("Queue"), mail->GetFirstChild()) << "hidden nodes are still found";
  form->ShowPageNode(*other, false);  // no such node: nothing changes
  EXPECT_EQ(rows(), "Server;Domains;");
  form->ShowPageNode(*page, true);
  EXPECT_EQ(rows(), "Server;Mail;Queue;Domains;");
  delete form;
}

TEST(ConfigMainFolders, FolderButtonsFillTheEditOfTheirTag) {
  test::FixedTimeZone zone(0);
  // The clock and the zone are fixed because the handler puts today's date into the path. With
  // these values the quoted mask becomes 2026-03-05 on any machine.
  test::FakeClock clock(test::SystemTime(2026, 3, 5, 14, 30));
  pf::TComponent owner(nullptr);
  auto* form = new TConfigForm(&owner);
  // A button's tag is the index into PathEdits, and 0 to 11 are the valid ones. Each edit gets its
  // own start path, so a folder written to the wrong edit shows up.
  for (int tag = 0; tag < 12; ++tag) {
    form->PathEdits[tag] = new pf::TTntEdit(form);
    const std::string start = "/srv/t" + std::to_string(tag) + "/\"yyyy-mm-dd\"";
    form->PathEdits[tag]->SetText(std::u16string(start.begin(), start.end()));
  }
  std::vector<std::string> asked;
  pf::TControl* placedAgainst = nullptr;
  // Declared after the variables the replacement captures by reference, so it is destroyed before
  // them and the global hook never outlives what it points to.
  test::RestoreOnExit<TFolderBrowser> saved(FolderBrowser());
  FolderBrowser() = [&](pf::TControl* Sender, std::string& Folder) {
    asked.push_back(Folder);
    placedAgainst = Sender;
    // The browser hands its choice back by changing the folder in place and returning true. The
    // closing "/" in the expected edit text is not part of this choice; the click handler adds it.
    Folder += "/picked";
    return true;
  };
  auto* button = new pf::TTntButton(form);
  for (int tag = 0; tag < 12; ++tag) {
    SCOPED_TRACE(tag);
    button->SetTag(tag);
    form->PathFolderAClick(button);
    // One more question per click, no more and no fewer. It is an ASSERT because the next line
    // reads the last entry.
    ASSERT_EQ(asked.size(), static_cast<size_t>(tag + 1));
    EXPECT_EQ(asked.back(), "/srv/t" + std::to_string(tag) + "/2026-03-05");
    EXPECT_EQ(placedAgainst, button);
    EXPECT_EQ(Narrow(form->PathEdits[tag]->GetText()), "/srv/t" + std::to_string(tag) + "/2026-03-05/picked/");
  }
  // Other tags, an edit not set and a cancelled dialog change nothing.
  for (int tag : {-1, 12, 40}) {
    button->SetTag(tag);
    form->PathFolderAClick(button);
  }
  form->PathEdits[10] = nullptr;
  button->SetTag(10);
  form->PathFolderAClick(button);
  // Still the twelve questions from the loop above: for a tag out of range or an edit that is null
  // the handler returns before it opens the browser.
  EXPECT_EQ(asked.size(), 12u);
  FolderBrowser() = [&](pf::TControl*, std::string&) { return false; };
  button->SetTag(3);
  form->PathFolderAClick(button);
  EXPECT_EQ(Narrow(form->PathEdits[3]->GetText()), "/srv/t3/2026-03-05/picked/");
}

TEST(ConfigMainKeys, CtrlASelectsTheWholeText) {
  pf::TComponent owner(nullptr);
  auto* memo = new pf::TTntMemo(&owner);
  struct Case {
    pf::WORD Key;
    pf::TShiftState Shift;
    bool Selects;
  };
  const Case cases[] = {{'A', pf::ssCtrl, true},  {'A', pf::ssCtrl | pf::ssShift, true}, {'A', 0, false},
                        {'A', pf::ssAlt, false},  {'B', pf::ssCtrl, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.Key) + "/" + std::to_string(c.Shift));
    memo->SetText(u"first\r\nsecond");
    memo->SetSelStart(2);
    memo->SetSelLength(1);
    pf::WORD key = c.Key;
    TConfigForm::SelectAllKeyDown(memo, key, c.Shift);
    // The key is passed by reference and set to 0 when the handler has used it, so that nothing
    // else acts on it. Any other key comes back as it was.
    EXPECT_EQ(key, c.Selects ? 0 : c.Key);
    EXPECT_EQ(memo->GetSelStart(), c.Selects ? 0 : 2);
    // 13 is "first" (5), the line break (2) and "second" (6). The selection of 1 at 2 set
    // beforehand shows that the other keys leave it alone.
    EXPECT_EQ(memo->GetSelLength(), c.Selects ? 13 : 1);
  }
}

// ---- item selection -----------------------------------------------------------------------

TEST(ConfigMainAccountSelect, FlagsShapeTheDialogAndAppendJoinsInLowerCase) {
  pf::TScriptedModalDriver driver;
  pf::SetModalDriver(&driver);
  pf::TComponent owner(nullptr);
  auto* form = new TAccountSelectForm(&owner);
  struct Seen {
    bool Domain, Account, List, TypeEnabled, GroupsOnly, Multi;
    int Type;
  } seen{};
  // The state is taken while the dialog is up. After Execute it would be too late, since both
  // buttons are visible again by then, as the checks at the end of the loop show.
  form->OnShow = [&](pf::TObject*) {
    seen = {form->DomainButton->GetVisible(), form->AccountButton->GetVisible(), form->ItemList->GetVisible(),
            form->TypeBox->GetEnabled(), form->GroupsOnly, form->MultiSelect, form->TypeBox->GetItemIndex()};
  };
  struct Case {
    uint8_t Flags;
    bool Append;
    Seen Expected;
  };
  // Read as bits: 1 shows the domain button, 2 enables the type box and 4 restricts to groups. The
  // account button and the list are hidden only for 1 alone. The type starts at 1 for 4 alone, at
  // 2 for 8 and otherwise at 0. Multiple selection goes with Append, not with a flag.
  const Case cases[] = {
      {1, false, {true, false, false, false, false, false, 0}},
      {2, false, {false, true, true, true, false, false, 0}},
      {3, true, {true, true, true, true, false, true, 0}},
      {4, false, {false, true, true, false, true, false, 1}},
      {7, true, {true, true, true, true, true, true, 0}},
      {8, false, {false, true, true, false, false, false, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.Flags));
    driver.QueueOk("AccountSelectForm", {{"ValueEdit", u"Picked@Example.COM"}});
    std::string result = "unchanged";
    ASSERT_TRUE(form->Execute("cur", c.Append ? "First@x.org" : "", result, c.Flags, c.Append));
    EXPECT_EQ(seen.Domain, c.Expected.Domain);
    EXPECT_EQ(seen.Account, c.Expected.Account);
    EXPECT_EQ(seen.List, c.Expected.List);
    EXPECT_EQ(seen.TypeEnabled, c.Expected.TypeEnabled);
    EXPECT_EQ(seen.GroupsOnly, c.Expected.GroupsOnly);
    EXPECT_EQ(seen.Multi, c.Expected.Multi);
    EXPECT_EQ(seen.Type, c.Expected.Type);
    EXPECT_EQ(result, c.Append ? "first@x.org;picked@example.com" : "picked@example.com");
    EXPECT_TRUE(form->DomainButton->GetVisible());
    EXPECT_TRUE(form->AccountButton->GetVisible());
  }
  driver.QueueOk("AccountSelectForm", {{"ValueEdit", u"B"}});
  std::string result;
  ASSERT_TRUE(form->Execute("", "A", result, 7, true));
  EXPECT_EQ(result, "a;b");
  driver.QueueOk("AccountSelectForm", {{"ValueEdit", u"B"}});
  ASSERT_TRUE(form->Execute("", "", result, 7, true));
  EXPECT_EQ(result, "b") << "nothing to append to";
  driver.QueueCancel("AccountSelectForm");
  result = "kept";
  // A cancelled dialog returns false and must leave the caller's string alone, even though there
  // was a list to append to.
  EXPECT_FALSE(form->Execute("", "A", result, 7, true));
  EXPECT_EQ(result, "kept");
  // Catches answers that did not fit the dialogs they were queued for, which the results alone
  // might not show.
  EXPECT_EQ(driver.ScriptErrors(), 0);
  // The driver is a local object, so the global pointer to it has to be cleared before the test
  // returns.
  pf::SetModalDriver(nullptr);
}

// ---- database connection strings ---------------------------------------------------------

TEST(ConfigMainODBC, ConnectionStringsBothWays) {
  pf::TComponent owner(nullptr);
  auto* form = new TODBCForm(&owner);
  struct Case {
    const char* In;
    uint8_t DefaultSyntax;
    const char* Out;
  };
  // The fields are database, user, password, server, syntax and driver, with the backup's after
  // "|". In "a=b;u;p w;h:1;1;4|b|c" the backup has only a name and a user: password and server
  // stay empty, syntax 1 and driver 4 come from the main part, and the result ends in
  // "|b|c|||1|4".
  const Case cases[] = {
      {"mail;sa;pw;db.local;3;2", 0, "mail;sa;pw;db.local;3;2"},
      {"mail;sa;pw;db.local;3;2|bak|bu|bp|bh|3|2", 0, "mail;sa;pw;db.local;3;2|bak|bu|bp|bh|3|2"},
      {"mail;sa;pw;db.local;;1", 7, "mail;sa;pw;db.local;7;1"},     // no syntax: the server's
      {"mail;sa;pw;db.local;2;9", 0, "mail;sa;pw;db.local;2;1"},    // no such driver: the first
      {"mail;sa;pw;db.local;2;0", 0, "mail;sa;pw;db.local;2;1"},
      {"a=b;u;p w;h:1;1;4|b|c", 0, "a=b;u;p w;h:1;1;4|b|c|||1|4"},  // fields travel unescaped
      {"only", 0, "only;;;;0;1"},
      {"m;u;p;h;1;3|;x;y;z", 0, "m;u;p;h;1;3"},                    // no backup name: no backup part
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.In);
    // The configuration's syntax is used only when the string has none: an empty fifth field
    // becomes 7 in the third case, while a given 3 or 2 stays.
    ServerConfig.DatabaseSyntax = c.DefaultSyntax;
    form->SetConnectionString(c.In, "extra");
    std::string out;
    form->GetConnectionString(out);
    EXPECT_EQ(out, c.Out);
    EXPECT_EQ(form->Extra, "extra");
  }
  // The backup part may also be separated by ";", the form that GetConnectionString does not write
  // itself. Both separators must fill the same edits.
  form->SetConnectionString("m;u;p;h;1;3|bak;bu;bp;bh", "");
  EXPECT_EQ(Narrow(form->BackupDatabaseEdit->GetText()), "bak");
  EXPECT_EQ(Narrow(form->BackupServerEdit->GetText()), "bh");
  ResetServerConfig();
}

// ---- account reads and service signals ----------------------------------------------------

using test::UsersCfg;

TEST(ConfigMainReadAccount, LocalReadsFollowDomainAliases) {
  TDomainConfig alias;
  alias.SetDomainType(2);
  alias.SetAliasTarget("example.com");
  // The bytes are scrambled in place, as domain.cfg holds them on disk, so type and target have to
  // be set before this and the record is not readable through its fields afterwards.
  XorScramble(alias.Bytes, kDomainConfigSize, 0);
  test::TServerLayout layout;
  layout.Domains = {
      {"example.com", {{"users.cfg", UsersCfg(R"({"records": [{"Aliases": "john;j.doe"}, {"Aliases": "mary"}]})")}}},
      {"alias.com", {{"domain.cfg", std::string(reinterpret_cast<const char*>(alias.Bytes), kDomainConfigSize)}}},
  };
  test::TServerFixture server(layout);
  struct Case {
    const char* Address;
    bool Found;
    const char* Aliases;
  };
  const Case cases[] = {
      {"j.doe@example.com", true, "john;j.doe"},
      {"MARY@example.com", true, "mary"},
      {"mary@alias.com", true, "mary"},
      {"nobody@example.com", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Address);
    TAccountRecord account;
    EXPECT_EQ(TConfigForm::ReadAccount(c.Address, account), c.Found);
    if (c.Found) {
      EXPECT_EQ(account.Get(AccountField::Aliases), c.Aliases);
    }
  }
}

#ifdef SERVICEDEMO_PROGRAM
// Locally the services are asked through the base routine: POP3, GroupWare
// and Control run under the service manager (testsupport/servicedemo), SMTP
// and IM are installed but stopped and get nothing.
TEST(ConfigMainSignalServices, LocalServicesThatRunGetOneMessageEach) {
  // The fixture is declared outside the inner block, so its folder with the service logs is still
  // there when the services have stopped and the logs are read.
  test::TServerFixture server;
  {
    test::TServiceDemo services;
    ASSERT_TRUE(services.Open({"TulvoPOP3", "TulvoCalendar", "TulvoControl"}));
    TConfigForm::SignalServices();
  }  // the services stop
  const std::string logs = server.Root() + "/servicedemo/";
  for (const char* name : {"TulvoPOP3", "TulvoCalendar", "TulvoControl"}) {
    SCOPED_TRACE(name);
    // The whole file is compared, so a second message or any other line in the log fails as well.
    // A service that got nothing leaves no log, which the two checks for missing files rely on.
    EXPECT_EQ(test::ReadFileBytes(logs + name + ".log"), "message 1280 0 0\n");
  }
  EXPECT_FALSE(std::filesystem::exists(logs + "TulvoSMTP.log"));
  EXPECT_FALSE(std::filesystem::exists(logs + "TulvoIM.log"));
}
#endif

class ConfigMainRemote : public ::testing::Test {
 protected:
  // The saved socket and cipher are taken here, before SetUp replaces them. Both savers are
  // declared after FSocket and FCipher, so they are destroyed first and the globals point
  // elsewhere again before the test's own objects go.
  ConfigMainRemote()
      : FPeer(FServer.Path(), "console secret", false),
        FSocketSaved(RemoteSocket),
        FCipherSaved(RemoteCipher),
        FBoxes(&FBoxDriver) {}
  void SetUp() override {
    // The same key text as the peer was made with; otherwise neither side could read the other's
    // blocks.
    FCipher.InitKey("console secret");
    ASSERT_EQ(FSocket.Connect("127.0.0.1", "127.0.0.1", FPeer.Port()), 0);
    RemoteSocket = &FSocket;
    RemoteCipher = &FCipher;
    RemoteCompression = false;
    // The flag stays set after a failed exchange, so it is cleared before each test and again
    // after it, to keep a failure from leaking into the next one.
    RemoteError = false;
  }
  void TearDown() override {
    DoneConsoleTexts();
    RemoteError = false;
  }
  test::TempRoot FRoot;
  test::TempDir FServer;
  test::ControlServicePeer FPeer;
  TCipher_Blowfish FCipher;
  TCustomWinSocket FSocket;
  test::RestoreOnExit<TCustomWinSocket*> FSocketSaved;
  test::RestoreOnExit<TCipher*> FCipherSaved;
  pf::TScriptedBoxDriver FBoxDriver;
  pf::TMessageBoxDriverScope FBoxes;
};

TEST_F(ConfigMainRemote, ReadAccountTakesTheAnswersRecordAndShowsItsError) {
  TAccountRecord sent;
  sent.Set(AccountField::Aliases, std::string("john;j.doe"));
  // The peer's answer: code 0 for no error, 1 for found, then the record's bytes in hexadecimal.
  // The address is registered in lower case, while the request checked below carries it as the
  // caller wrote it.
  FPeer.Account("john@example.com", 0, 1, test::Hex(std::string(sent.Bytes.begin(), sent.Bytes.end())));
  TAccountRecord record;
  EXPECT_TRUE(TConfigForm::ReadAccount("John@Example.com", record));
  EXPECT_EQ(record.Get(AccountField::Aliases), "john;j.doe");
  EXPECT_FALSE(RemoteError);
  EXPECT_TRUE(FBoxDriver.Calls().empty());
  std::vector<std::string> requests = FPeer.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].find("\"command\": 4135"), std::string::npos) << requests[0];
  EXPECT_NE(requests[0].find("\"address\": \"John@Example.com\""), std::string::npos) << requests[0];
  EXPECT_NE(requests[0].find("\"pad_zero\": true"), std::string::npos) << requests[0];

  // An error code: the protocol error box; the record is still copied.
  TAccountRecord partial;
  partial.Set(AccountField::Aliases, std::string("half"));
  FPeer.Account("bad@example.com", 7, 0, test::Hex(std::string(partial.Bytes.begin(), partial.Bytes.end())));
  // The record still holds "john;j.doe" from the first read, so "half" afterwards proves that it
  // was overwritten although the result is false.
  EXPECT_FALSE(TConfigForm::ReadAccount("bad@example.com", record));
  EXPECT_EQ(record.Get(AccountField::Aliases), "half");
  EXPECT_TRUE(RemoteError);
  const std::vector<pf::TMessageBoxCall> boxes = FBoxDriver.Calls();
  ASSERT_EQ(boxes.size(), 1u);
  // The expected box text is one of the console texts, which have to be set up before it can be
  // compared. TearDown releases them.
  InitConsoleTexts();
  EXPECT_EQ(boxes[0].Text, cCommandTCPErr);
  EXPECT_EQ(boxes[0].Caption, u"Error");
  EXPECT_EQ(boxes[0].Style, pf::MB_TASKMODAL | pf::MB_ICONERROR);
}

TEST_F(ConfigMainRemote, SignalServicesSendsFiveBlocksInOrder) {
  TConfigForm::SignalServices();
  const std::vector<std::string> requests = FPeer.Requests();
  ASSERT_EQ(requests.size(), 5u);
  // The service kinds in the order they are sent, which is not ascending: 2 comes last. The comma
  // in the searched text ends the number, so kind 1 cannot match a longer one that starts with 1.
  const int kinds[] = {0, 1, 3, 4, 2};
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(requests[i]);
    EXPECT_NE(requests[i].find("\"command\": 4131"), std::string::npos);
    EXPECT_NE(requests[i].find("\"kind\": " + std::to_string(kinds[i]) + ","), std::string::npos);
    EXPECT_NE(requests[i].find("\"msg\": 1280, \"wparam\": 0, \"lparam\": 0"), std::string::npos);
    EXPECT_NE(requests[i].find("\"pad_zero\": true"), std::string::npos);
  }
  const std::vector<pf::TCursor> cursors = pf::Screen().CursorHistory();
  // The history may hold cursors from earlier actions, so only its last two entries are checked:
  // the hourglass during the exchange and the default cursor put back after it.
  ASSERT_GE(cursors.size(), 2u);
  EXPECT_EQ(cursors[cursors.size() - 2], pf::crHourGlass);
  EXPECT_EQ(cursors.back(), pf::crDefault);
}

TEST_F(ConfigMainRemote, FileEditorOpensOnlyAfterAnExchangeThatWorked) {
  std::vector<TFileEditorRequest> made;
  // The factory is global like the folder browser. The replacement records each request and
  // returns a plain form, so the test sees what an editor would be opened with.
  test::RestoreOnExit<TFileEditorFactory> factorySaved(FileEditorFactory());
  pf::TComponent owner(nullptr);
  FileEditorFactory() = [&](const TFileEditorRequest& r) -> pf::TForm* {
    made.push_back(r);
    return new pf::TTntForm(&owner);
  };
  ServerConfig.MailPath = "/srv/tulvo/mail/";
  const std::string path = "/srv/tulvo/mail/example.com/notes.txt";
  // The peer keeps files below the mail path in its folder "3":
  // /srv/tulvo/mail/example.com/notes.txt is read from 3/example.com/notes.txt there. MailPath
  // must be set first, because the console derives the relative path from it.
  std::filesystem::create_directories(FServer.Path() + "/3/example.com");
  test::WriteFileBytes(FServer.Path() + "/3/example.com/notes.txt", "line one\r\n");
  EXPECT_NE(TConfigForm::CreateFileEditor(path, "notes", 1, 2, 0), nullptr);
  ASSERT_EQ(made.size(), 1u);
  EXPECT_TRUE(made[0].IsText);
  EXPECT_EQ(made[0].Text, "line one\r\n");
  EXPECT_EQ(made[0].Kind, "notes");
  // A file not yet on the server opens empty.
  EXPECT_NE(TConfigForm::CreateFileEditor("/srv/tulvo/mail/example.com/new.txt", "notes", 0, 0, 0), nullptr);
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(made[1].Text, "");
  // A failed exchange opens nothing; Option3 reads the path, without an exchange.
  FPeer.Fault("hangup");
  EXPECT_EQ(TConfigForm::CreateFileEditor(path, "notes", 0, 0, 0), nullptr);
  EXPECT_EQ(made.size(), 2u);
  EXPECT_EQ(TConfigForm::CreateFileEditor("", "notes", 0, 0, 0), nullptr);
  // This succeeds although the exchange before it failed, because the last argument 1 needs none:
  // the request then carries the path in Text, with IsText false, in place of the file's content.
  EXPECT_NE(TConfigForm::CreateFileEditor(path, "notes", 0, 0, 1), nullptr);
  ASSERT_EQ(made.size(), 3u);
  EXPECT_FALSE(made[2].IsText);
  EXPECT_EQ(made[2].Text, path);
  ResetServerConfig();
}

}  // namespace
}  // namespace qz
