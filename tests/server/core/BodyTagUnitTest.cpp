/*
 * Runs the body tagger on small mail messages and checks the file it writes. The string builders
 * assemble messages from a common head, single parts and multiparts, and the table tests pair each
 * with tag lists and an expected result. AddBodyTags is called directly for tag placement, nesting
 * depth and failure paths, while ApplyTagsFile is reached through tags.dat files for direction
 * flags and domain choice. Results are judged either by exact bytes or by a Python script that
 * parses both messages independently. The tests share one fixture with a fixed clock, time zone
 * and server folders.
 */
#include "server/core/BodyTagUnit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "base/ServerConfigUnit.h"
#include "base/ServerRuntimeUnit.h"
#include "server/core/SMTPUnit.h"
#include "support/FakeTime.h"
#include "support/TestUtil.h"
#include "testsupport/FakeCoreServices.h"
#include "testsupport/ServerFixture.h"

namespace qz {
namespace {

// Tag files of the configuration folder: UTF-8 text with a non-ASCII letter.
const char* const kHeaderText = "HDR-TEXT \xC3\xBC";
const char* const kFooterText = "FTR-TEXT \xC3\xBC";
const char* const kHeaderHtml = "<b>HDR-HTML</b>";
const char* const kFooterHtml = "<b>FTR-HTML</b>";

// The first domain is the primary one, which the tags.dat tests rely on for senders without a
// domain. Each tag file ends in CR LF while the constants do not, so expected texts add the line
// end themselves.
test::TServerLayout Layout() {
  test::TServerLayout L;
  L.Domains = {{"local.test", {}}, {"second.test", {}}};
  L.ConfigFiles = {{"h.txt", std::string(kHeaderText) + "\r\n"},
                   {"f.txt", std::string(kFooterText) + "\r\n"},
                   {"h.html", std::string(kHeaderHtml) + "\r\n"},
                   {"f.html", std::string(kFooterHtml) + "\r\n"}};
  return L;
}

// For every leaf part of the tagged copy, in walk order, as Python's email
// package reads both files: "<content type> same" when its body is the
// original's byte for byte; "<content type> text|html|wrapped" when its
// decoded text is the header tag of that kind, the original text and the
// footer tag; "<content type> bad" otherwise.
std::vector<std::string> PartStates(const std::string& Original, const std::string& Tagged) {
  // The tag checks work on decoded text, so a part may be re-encoded in another charset or with
  // other line breaks and still pass. For the plain part, 12 characters come off the front (10 of
  // the header tag plus CR LF) and 12 off the end, leaving "Hello\r\nsecond line" to compare with
  // the untagged text. Line ends after the last text line are ignored on both sides.
  const std::string Script =
      "import email, sys\n"
      "H = {'text': ('HDR-TEXT \\u00fc', 'FTR-TEXT \\u00fc'),\n"
      "     'html': ('<b>HDR-HTML</b>', '<b>FTR-HTML</b>'),\n"
      "     'wrapped': ('<HTML><BODY><PRE>\\r\\nHDR-TEXT \\u00fc\\r\\n</PRE></BODY></HTML>',\n"
      "                 '<HTML><BODY><PRE>\\r\\nFTR-TEXT \\u00fc\\r\\n</PRE></BODY></HTML>')}\n"
      "def leaves(path):\n"
      "    m = email.message_from_bytes(open(path, 'rb').read())\n"
      "    return [p for p in m.walk() if not p.is_multipart()]\n"
      "def text(p):\n"
      "    return p.get_payload(decode=True).decode(p.get_content_charset() or 'utf-8')\n"
      "a, b = leaves(sys.argv[1]), leaves(sys.argv[2])\n"
      "assert len(a) == len(b), (len(a), len(b))\n"
      "for x, y in zip(a, b):\n"
      "    state = 'bad'\n"
      "    if x.get_payload() == y.get_payload(): state = 'same'\n"
      "    else:\n"
      "        t, o = text(y), text(x).rstrip('\\r\\n')\n"
      "        for kind, (h, f) in H.items():\n"
      "            if t.startswith(h + '\\r\\n') and t.rstrip('\\r\\n').endswith('\\r\\n' + f) and \\\n"
      "               t[len(h) + 2:].rstrip('\\r\\n')[:-len(f) - 2].rstrip('\\r\\n') == o: state = kind\n"
      "    print(y.get_content_type() + ' ' + state)\n";
  test::TempDir Dir;
  test::WriteFileBytes(Dir.Path() + "/script.py", Script);
  // A differing number of leaf parts trips the script's assert, which gives a non-zero exit code.
  // The check below is not fatal, so the output is still returned and the caller's comparison
  // fails with it too.
  const test::CommandResult R = test::RunCommand(std::string(test::Python3()) + " " + Dir.Path() + "/script.py " +
                                                 test::ShellQuote(Original) + " " + test::ShellQuote(Tagged));
  EXPECT_EQ(R.ExitCode, 0) << R.Output;
  std::vector<std::string> States;
  std::istringstream In(R.Output);
  for (std::string Line; std::getline(In, Line);) States.push_back(Line);
  return States;
}

// Members are built in this order and destroyed in reverse, so the server starts and stops while
// the time zone and clock are already fixed.
class BodyTagTest : public ::testing::Test {
 protected:
  test::FixedTimeZone Zone{0};
  test::FakeClock Clock{test::SystemTime(2026, 12, 13, 9, 0, 0)};
  test::TServerFixture Server{Layout()};
};

// Has no blank line at its end, because the part or multipart appended to it brings the remaining
// headers and the blank line.
const std::string kHead = "From: a@local.test\r\nTo: b@local.test\r\nSubject: s\r\nMIME-Version: 1.0\r\n";

// Headers must end in CR LF: the one added here then forms the blank line that starts the body.
std::string Part(const std::string& Headers, const std::string& Body) { return Headers + "\r\n" + Body; }

// The result starts with its own Content-Type header, so it can follow kHead or be a part of
// another multipart. Each part must end in CR LF, or the next delimiter would not start a line.
// Nested multiparts need different boundaries, hence "out" and "in" in the cases below.
std::string Multipart(const std::string& Type, const std::string& Boundary, const std::vector<std::string>& Parts) {
  std::string S = "Content-Type: multipart/" + Type + "; boundary=\"" + Boundary + "\"\r\n\r\npreamble\r\n";
  for (const std::string& P : Parts) S += "--" + Boundary + "\r\n" + P;
  return S + "--" + Boundary + "--\r\nepilogue\r\n";
}

const std::string kPlain = Part("Content-Type: text/plain; charset=utf-8\r\n", "Hello\r\nsecond line\r\n");
const std::string kHtml = Part("Content-Type: text/html; charset=utf-8\r\n", "<p>Hello</p>\r\n");
// Its type is text/plain like the body, so just the name and the disposition tell the tagger to
// leave it alone.
const std::string kAttachment =
    Part("Content-Type: text/plain; name=\"a.txt\"\r\nContent-Disposition: attachment; filename=\"a.txt\"\r\n",
         "attached text\r\n");
// The decoded text has no final line end, yet PartStates wants CR LF before the footer, so the
// tagger has to supply that line end.
const std::string kBase64 =
    Part("Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n",
         "QmFzZTY0IGJvZHkgbGluZQ0Kc2Vjb25kIGxpbmU=\r\n");  // "Base64 body line\r\nsecond line"
// Decodes to one line, "Café au lait, a soft break". The letter in the UTF-8 tags is a single byte
// in ISO-8859-1, so the tags have to be converted to the part's charset and not copied in as they
// are.
const std::string kQP = Part("Content-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: "
                             "quoted-printable\r\n",
                             "Caf=E9 au lait, a soft=\r\n break\r\n");
// The literal is split because a hex escape takes every hex digit that follows: without the split,
// the "e" would be read as part of \xDF.
const std::string kLatin1 = Part("Content-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: 8bit\r\n",
                                 "Gr\xFC\xDF" "e\r\n");
// Python's walk descends into an enclosed message, so its inner text counts as a leaf and has a
// state of its own in the expected lists.
const std::string kEnclosed = Part("Content-Type: message/rfc822\r\n",
                                   "From: c@x.test\r\nSubject: inner\r\nContent-Type: text/plain\r\n\r\ninner body\r\n");

// One row of the tagging table. The specs are tag file names separated by ";", and States holds
// one entry for each leaf part in walk order, so its length must equal the number of leaves.
struct TTagCase {
  const char* Name;
  std::string Message;
  const char* HeaderSpec;
  const char* FooterSpec;
  std::vector<std::string> States;
};

TEST_F(BodyTagTest, TaggedPartsCarryBothTagsAndOthersStayByteForByte) {
  // In a mixed multipart the first text takes both tags and later texts stay as they are, while in
  // an alternative both versions are tagged, since a reader sees just one of them. The order of
  // names in a spec does not matter and an empty item is skipped. An HTML part with no HTML tag
  // file gets the text tag inside a small HTML wrapper.
  const std::vector<TTagCase> Cases = {
      {"plain", kHead + kPlain, "h.txt", "f.txt", {"text/plain text"}},
      {"plain, leading ';' and both kinds named", kHead + kPlain, ";h.txt;h.html", "f.html;f.txt",
       {"text/plain text"}},
      {"HTML with HTML files", kHead + kHtml, "h.txt;h.html", "f.txt;f.html", {"text/html html"}},
      {"HTML with text files only: wrapped", kHead + kHtml, "h.txt", "f.txt", {"text/html wrapped"}},
      {"mixed: text and a named attachment",
       kHead + Multipart("mixed", "b1", {kPlain, kAttachment, kPlain}), "h.txt", "f.txt",
       {"text/plain text", "text/plain same", "text/plain same"}},
      {"alternative: both alternatives", kHead + Multipart("alternative", "b1", {kPlain, kHtml}), "h.txt;h.html",
       "f.txt;f.html", {"text/plain text", "text/html html"}},
      {"mixed holding an alternative and an attachment",
       kHead + Multipart("mixed", "out", {Multipart("alternative", "in", {kPlain, kHtml}), kAttachment}),
       "h.txt;h.html", "f.txt;f.html", {"text/plain text", "text/html html", "text/plain same"}},
      {"mixed: a multipart after the tagged text gets nothing",
       kHead + Multipart("mixed", "out", {kPlain, Multipart("alternative", "in", {kPlain, kHtml})}),
       "h.txt;h.html", "f.txt;f.html", {"text/plain text", "text/plain same", "text/html same"}},
      {"enclosed message: text before it tagged, its own text not",
       kHead + Multipart("mixed", "b1", {kPlain, kEnclosed}), "h.txt", "f.txt",
       {"text/plain text", "text/plain same"}},
      {"nothing after an enclosed message", kHead + Multipart("mixed", "b1", {kEnclosed, kPlain}), "h.txt",
       "f.txt", {"text/plain same", "text/plain same"}},
      {"base64 text part", kHead + kBase64, "h.txt", "f.txt", {"text/plain text"}},
      {"base64 inside mixed", kHead + Multipart("mixed", "b1", {kBase64, kAttachment}), "h.txt", "f.txt",
       {"text/plain text", "text/plain same"}},
      {"quoted-printable ISO-8859-1 with UTF-8 tags", kHead + kQP, "h.txt", "f.txt", {"text/plain text"}},
      {"8bit ISO-8859-1 with UTF-8 tags", kHead + kLatin1, "h.txt", "f.txt", {"text/plain text"}},
      {"an HTML-only footer leaves a text part alone", kHead + kPlain, "", "f.html", {"text/plain same"}},
  };
  for (const TTagCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    const std::string In = Server.TempFile("in.eml", C.Message);
    TShortString NewFile;
    AddBodyTags(In, C.HeaderSpec, C.FooterSpec, nullptr, false, NewFile);
    // Fatal, because comparing the message with itself would say nothing. It holds for the last
    // row too: a copy is made even when no part takes a tag.
    ASSERT_NE(NewFile, In);
    // rfind with position 0 can match at the start alone, so this tests that the copy's path
    // begins with the temporary folder.
    EXPECT_EQ(NewFile.rfind(Server.TempDir(), 0), 0u);
    EXPECT_EQ(PartStates(In, NewFile), C.States);
    EXPECT_EQ(test::ReadFileBytes(In), C.Message);  // DeleteOld False keeps it
  }
}

TEST_F(BodyTagTest, HtmlFooterOnlyTagsHtmlAndNotText) {
  const std::string Message = kHead + Multipart("alternative", "b1", {kPlain, kHtml});
  const std::string In = Server.TempFile("in.eml", Message);
  TShortString NewFile;
  AddBodyTags(In, "", "f.html", nullptr, true, NewFile);
  const std::string Out = test::ReadFileBytes(NewFile);
  EXPECT_FALSE(std::filesystem::exists(In));  // DeleteOld
  // The footer stands on its own line after the HTML and ends in CR LF, which keeps the closing
  // delimiter at the start of a line.
  EXPECT_NE(Out.find("<p>Hello</p>\r\n<b>FTR-HTML</b>\r\n--b1--"), std::string::npos) << Out;
  // The text part runs straight into the next delimiter, so nothing was inserted there, not even
  // an empty line.
  EXPECT_NE(Out.find("Hello\r\nsecond line\r\n--b1\r\n"), std::string::npos) << Out;
}

TEST_F(BodyTagTest, ExpandedValuesAddNoLine) {
  test::FakeCoreServices Fakes;
  // The length is given because the value holds a NUL that would otherwise end it early: 1 + 2 + 6
  // + 2 + 3 = 14 bytes. The middle line is the closing delimiter of the multipart built below.
  Fakes.SetVariableValue("%%subject%%", std::string("x\r\n--b1--\r\ny\0z", 14));
  test::WriteFileBytes(Server.ConfigDir() + "subj.txt", "Subject: %%subject%%\r\n");
  const std::string Message = kHead + Multipart("mixed", "b1", {kPlain, kAttachment});
  const std::string In = Server.TempFile("in.eml", Message);
  TSMTPConnection Conn;
  Conn.FileName = In;
  TShortString NewFile;
  AddBodyTags(In, "subj.txt", "", &Conn, false, NewFile);
  const std::string Out = test::ReadFileBytes(NewFile);
  // CR, LF and NUL each become one space, so "x", CR LF and the delimiter text give "x  --b1--" on
  // a single line. Had the line ends stayed, the inserted delimiter would have closed the
  // multipart and cut off the attachment.
  EXPECT_NE(Out.find("\r\n--b1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
                     "Subject: x  --b1--  y z\r\nHello\r\n"),
            std::string::npos)
      << Out;
  // The parts are still two, the attachment whole.
  EXPECT_EQ(test::RunPython("import email, sys\n"
                            "m = email.message_from_bytes(sys.stdin.buffer.read())\n"
                            "print(len(m.get_payload()), repr(m.get_payload()[1].get_payload()))\n",
                            Out),
            "2 'attached text'\n");
}

// Count multiparts nested in each other, the text part in the innermost.
std::string Nested(int Count) {
  // Wraps from the inside out: the first round uses the boundary "n" plus Count around the text,
  // the last one "n1" around everything. The innermost boundary therefore shows the depth, which
  // the nesting test looks for.
  std::string Body = kPlain;
  for (int I = Count; I >= 1; --I) Body = Multipart("mixed", "n" + std::to_string(I), {Body});
  return kHead + Body;
}

TEST_F(BodyTagTest, NestingOf64IsTaggedAndDeeperIsCopied) {
  // 63, 64 and 65 lie around the limit, 1 is the smallest case and 200 is far beyond it.
  for (const int Depth : {1, 63, 64, 65, 200}) {
    SCOPED_TRACE(Depth);
    const std::string Message = Nested(Depth);
    const std::string In = Server.TempFile("nested.eml", Message);
    TShortString NewFile;
    AddBodyTags(In, "h.txt", "f.txt", nullptr, false, NewFile);
    const std::string Out = test::ReadFileBytes(NewFile);
    if (Depth <= MaxTagNesting) {
      // At depth 64 the footer must be followed by "--n64--", the end of the innermost multipart,
      // which shows that the tags reached the text itself and not an outer level.
      EXPECT_NE(Out.find(std::string(kHeaderText) + "\r\nHello\r\nsecond line\r\n" + kFooterText + "\r\n--n" +
                         std::to_string(Depth) + "--\r\n"),
                std::string::npos);
    } else {
      // Beyond the limit no level is changed: the whole message comes back byte for byte.
      EXPECT_EQ(Out, Message);
    }
  }
}

TEST_F(BodyTagTest, NoOutputLeavesTheMessage) {
  const std::string Message = kHead + kPlain;
  const std::string In = Server.TempFile("stay.eml", Message);
  // A file stands where the temporary folder should be.
  const std::string Blocker = Server.TempDir() + "blocker";
  // A regular file cannot have folders below it, so "blocker/sub/" cannot be created and the copy
  // has nowhere to go.
  test::WriteFileBytes(Blocker, "x");
  {
    test::TServerConfigOverride Config([&](TServerConfig& C) { C.TempPath = Blocker + "/sub/"; });
    TShortString NewFile;
    // The old message is to be deleted here, yet it has to survive, because no copy exists to take
    // its place.
    AddBodyTags(In, "h.txt", "f.txt", nullptr, true, NewFile);
    EXPECT_EQ(NewFile, In);
    EXPECT_EQ(test::ReadFileBytes(In), Message);
  }
  // Nothing to do: no tag list, or no message.
  for (const auto& [File, Header, Footer] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {In, "", ""}, {In, ";", ";"}, {Server.TempDir() + "missing.eml", "h.txt", "f.txt"}}) {
    // The output name must be set to the input name even when that file does not exist, so a
    // caller can go on with NewFile in each case.
    TShortString NewFile;
    AddBodyTags(File, Header, Footer, nullptr, true, NewFile);
    EXPECT_EQ(NewFile, File);
  }
  EXPECT_EQ(test::ReadFileBytes(In), Message);
  // A missing tag file inserts nothing, but the copy is made.
  TShortString NewFile;
  // This is outside the block above, so the temporary folder works again. Naming a tag file is
  // enough to cause a copy, whether or not the file exists.
  AddBodyTags(In, "none.txt", "", nullptr, false, NewFile);
  EXPECT_NE(NewFile, In);
  EXPECT_EQ(test::ReadFileBytes(NewFile), Message);
}

TEST(BodyTagFiles, SelectTagFileByKind) {
  struct TCase {
    const char* Spec;
    const char* Text;
    const char* Html;
  };
  // Names ending in .htm or .html, in either letter case, are HTML and the other names here are
  // text. Blanks around a name are dropped, and an empty result means that the list names no file
  // of that kind.
  const TCase Cases[] = {
      {"a.txt", "a.txt", ""},           {"a.htm", "", "a.htm"},
      {"a.txt;b.HTML", "a.txt", "b.HTML"}, {"b.html;a.txt", "a.txt", "b.html"},
      {";b.html", "", "b.html"},         {"b.html;", "", "b.html"},
      {"", "", ""},                     {"/abs/t.txt;/abs/h.htm", "/abs/t.txt", "/abs/h.htm"},
      {" a.txt ; b.htm ", "a.txt", "b.htm"},
  };
  const TShortString OldConfig = ConfigPath;
  // ConfigPath is a global, so it is put back at the end. The checks in the loop are non-fatal for
  // that reason: an ASSERT would return early and leave "/cfg/" for later tests.
  ConfigPath = "/cfg/";
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Spec);
    TShortString Text, Html;
    SelectTagFile(false, C.Spec, Text);
    SelectTagFile(true, C.Spec, Html);
    // Gives the expected path: "a.txt" becomes "/cfg/a.txt", while an empty name and an absolute
    // path stay as they are.
    const auto Full = [](const std::string& N) { return N.empty() || N[0] == '/' ? N : "/cfg/" + N; };
    EXPECT_EQ(Text, Full(C.Text));
    EXPECT_EQ(Html, Full(C.Html));
    // HasTagFile must agree with SelectTagFile for each list, since it answers the same question
    // without giving the path.
    EXPECT_EQ(HasTagFile(false, C.Spec), !Text.empty());
    EXPECT_EQ(HasTagFile(true, C.Spec), !Html.empty());
  }
  ConfigPath = OldConfig;
}

TEST_F(BodyTagTest, TagsDatDirectionFlags) {
  struct TCase {
    int Flags;
    const char* Sender;
    const char* Recipients;
    int Count;
    bool Tagged;
  };
  // The flags add up, and 0 sets no restriction. As the rows show, 1 covers a local sender with
  // local recipients alone, 2 a local sender with at least one remote recipient, 4 a remote sender
  // to a local recipient, and 8 remote to remote. So 6 tags both outgoing and incoming mail but
  // leaves local mail alone.
  const TCase Cases[] = {
      {0, "<a@remote.example>", "<b@far.example>", 1, true},
      {1, "<a@local.test>", "<b@local.test>;<c@second.test>", 2, true},
      {1, "<a@local.test>", "<b@local.test>;<c@far.example>", 2, false},
      {2, "<a@local.test>", "<b@local.test>;<c@far.example>", 2, true},
      {2, "<a@local.test>", "<b@local.test>;<c@second.test>", 2, false},
      {2, "<a@remote.example>", "<c@far.example>", 1, false},
      {4, "<a@remote.example>", "<b@local.test>", 1, true},
      {4, "<a@remote.example>", "<b@far.example>", 1, false},
      {4, "<a@local.test>", "<b@local.test>", 1, false},
      {8, "<a@remote.example>", "<b@far.example>", 1, true},
      {8, "<a@remote.example>", "<b@local.test>", 1, false},
      {6, "<a@remote.example>", "<b@local.test>", 1, true},
      {6, "<a@local.test>", "<b@local.test>", 1, false},
      {15, "<a@remote.example>", "<b@far.example>", 1, true},
      {1, "<nobody>", "<b@local.test>", 1, true},  // no domain: the primary one
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(std::to_string(C.Flags) + " " + C.Sender + " " + C.Recipients);
    test::WriteFileBytes(Server.ConfigDir() + "tags.dat",
                         "h.txt // header\r\n  f.txt  \r\nline 3\r\nline 4\r\n " + std::to_string(C.Flags) + "\r\n");
    const std::string In = Server.TempFile("msg.eml", kHead + kPlain);
    TSMTPConnection Conn;
    Conn.FileName = In;
    Conn.MailFrom = C.Sender;
    Conn.Recipients = C.Recipients;
    // Must equal the number of items in Recipients. With 1 instead of 2, the remote second
    // recipient would not be counted and the direction would come out as local.
    Conn.RecipientCount = static_cast<uint16_t>(C.Count);
    TShortString NewFile;
    ApplyTagsFile("ignored", C.Sender, In, Conn, NewFile);
    EXPECT_EQ(NewFile != In, C.Tagged);
    if (C.Tagged) {
      // ApplyTagsFile removes the old message once the tagged copy exists. When the direction does
      // not fit, the message stays and NewFile names it.
      EXPECT_FALSE(std::filesystem::exists(In));
      EXPECT_EQ(test::ReadFileBytes(NewFile), kHead + "Content-Type: text/plain; charset=utf-8\r\n\r\n" + kHeaderText +
                                                  "\r\nHello\r\nsecond line\r\n" + kFooterText + "\r\n");
    } else {
      EXPECT_EQ(test::ReadFileBytes(In), kHead + kPlain);
    }
  }
}

TEST_F(BodyTagTest, TagsDatOfTheSendersDomainAndUnsafeNames) {
  test::WriteFileBytes(Server.ConfigDir() + "tags.dat", "h.txt\r\nf.txt\r\n");
  test::WriteFileBytes(Server.ConfigDir() + "local.test/tags.dat", "h.html\r\nf.html\r\n");
  test::WriteFileBytes(Server.ConfigDir() + "evil.txt", "EVIL\r\n");
  // What a name of ".." would reach: the folder above the configuration.
  test::WriteFileBytes(Server.ServerDir() + "tags.dat", Server.ConfigDir() + "evil.txt\r\n");
  struct TCase {
    const char* Sender;
    bool Html;  // the domain's own file
  };
  // The two files name different kinds of tags, so the part's state tells which was read: "html"
  // for the folder of local.test, "wrapped" for the general file with its text tags. second.test
  // is local but has no file of its own and falls back to the general one, as does "..".
  const TCase Cases[] = {{"<a@local.test>", true}, {"<a@LOCAL.test>", true}, {"<x@..>", false},
                         {"<a@second.test>", false}, {"<x@.>", true}};  // "." reads as no domain: the primary one
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Sender);
    const std::string In = Server.TempFile("msg.eml", kHead + kHtml);
    TSMTPConnection Conn;
    Conn.FileName = In;
    Conn.Recipients = "<b@local.test>";
    Conn.RecipientCount = 1;
    TShortString NewFile;
    // The sender argument picks the domain, as Conn.MailFrom is left unset here. Neither tags.dat
    // has a flags line, and the tags apply regardless of direction.
    ApplyTagsFile("", C.Sender, In, Conn, NewFile);
    const std::string Out = test::ReadFileBytes(NewFile);
    EXPECT_EQ(Out.find("EVIL"), std::string::npos);
    // The message is written again under another name because the call above has removed the first
    // one.
    EXPECT_EQ(PartStates(Server.TempFile("orig.eml", kHead + kHtml), NewFile),
              std::vector<std::string>{C.Html ? "text/html html" : "text/html wrapped"});
  }
  // No tags.dat anywhere: nothing.
  std::filesystem::remove(Server.ConfigDir() + "tags.dat");
  const std::string In = Server.TempFile("msg.eml", kHead + kPlain);
  TSMTPConnection Conn;
  TShortString NewFile;
  ApplyTagsFile("", "<a@second.test>", In, Conn, NewFile);
  EXPECT_EQ(NewFile, In);
}

}  // namespace
}  // namespace qz
