/*
 * Writes small INI files into a temporary directory, works on them through TIniFile and
 * TMemIniFile, and compares both the values read back and the exact bytes left on disk. Input
 * often uses bare LF while the expected output has CRLF, so a save is expected to normalise the
 * line ends of untouched lines too. TIniFile's writes are checked on disk straight away, whereas
 * TMemIniFile needs UpdateFile first. Failed writes must surface as exceptions.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>

#include "platform/rtl/IniFiles.h"
#include "support/TestUtil.h"

namespace qz::platform {
namespace {

using test::ReadFileBytes;
using test::TempDir;
using test::WriteFileBytes;

TEST(IniFiles, ReadsWithProfileRules) {
  TempDir dir;
  std::string f = dir.File("a.ini");
  WriteFileBytes(f,
                 "; comment=1\r\n"
                 "[Global]\r\n"
                 "  Title =  My Title  \r\n"
                 "Quoted=\" 1\"\r\n"
                 "Single='x'\r\n"
                 "Half=\"x\r\n"
                 "Empty=\r\n"
                 "title=second\r\n"
                 "[ Acct ]\n"
                 "Email=a@b\n"
                 "[global]\r\n"
                 "Title=third\r\n"
                 "[a]b] ; note\r\n"
                 "K=v\r\n");
  TIniFile ini(f);
  const struct {
    const char* section;
    const char* key;
    const char* want;
  } cases[] = {
      {"Global", "Title", "My Title"},  // first key of the first section, blanks dropped
      {"GLOBAL", "TITLE", "My Title"},  // names ignore case
      {"Global", "Quoted", " 1"},       // a pair of quotes goes, what is inside stays
      {"Global", "Single", "x"},
      {"Global", "Half", "\"x"},        // one quote alone stays
      {"Global", "Empty", ""},
      {"Global", "; comment", "default"},
      {"acct", "Email", "a@b"},         // LF-only lines, blanks inside the brackets
      {"Global", "Missing", "default"},
      {"a]b", "K", "v"},                // the name runs to the last "]"
      {"Nowhere", "Title", "default"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.section) + "/" + c.key);
    EXPECT_EQ(ini.ReadString(c.section, c.key, "default"), c.want);
  }
  TStringList keys;
  ini.ReadSection("global", keys);
  // Listing doesn't merge duplicates: the later "title" appears beside "Title", though ReadString
  // only finds the first. The key under the second [global] header is left out.
  EXPECT_EQ(keys.GetCommaText(), "Title,Quoted,Single,Half,Empty,title");
  ini.ReadSections(keys);
  EXPECT_EQ(keys.GetCommaText(), "Global,Acct,global,a]b");
  EXPECT_TRUE(ini.ValueExists("ACCT", "email"));
  EXPECT_FALSE(ini.ValueExists("Acct", "Pass"));
}

TEST(IniFiles, WritesInPlaceKeepingEverythingElse) {
  TempDir dir;
  std::string f = dir.File("a.ini");
  WriteFileBytes(f,
                 "; keep me\n"
                 "[One]\n"
                 "A=1\n"
                 "b = 2\n"
                 "\n"
                 "[Two]\n"
                 "C=3\n");
  TIniFile ini(f);
  // The new line takes the caller's spelling and drops the blanks around "=", so "b = 2" becomes
  // "B=20". The header stays [One] although the call says "ONE".
  ini.WriteString("ONE", "B", "20");  // replaces the line where it stands
  ini.WriteString("one", "New", "x");  // after the last non-blank line of the section
  ini.WriteString("Three", "D", "4");  // a new section at the end
  ini.WriteInteger("Two", "C", -7);
  EXPECT_EQ(ReadFileBytes(f),
            "; keep me\r\n"
            "[One]\r\n"
            "A=1\r\n"
            "B=20\r\n"
            "New=x\r\n"
            "\r\n"
            "[Two]\r\n"
            "C=-7\r\n"
            "[Three]\r\n"
            "D=4\r\n");
  ini.DeleteKey("one", "a");
  ini.EraseSection("TWO");
  // The blank line before [Two] belongs to [One], so it survives when the section after it is
  // erased.
  EXPECT_EQ(ReadFileBytes(f), "; keep me\r\n[One]\r\nB=20\r\nNew=x\r\n\r\n[Three]\r\nD=4\r\n");
}

TEST(IniFiles, ValueWithLineBreakEndsItsLine) {
  TempDir dir;
  // Both classes run the same steps through the base class and must leave identical bytes.
  for (bool mem : {false, true}) {
    SCOPED_TRACE(mem ? "TMemIniFile" : "TIniFile");
    std::string f = dir.File(mem ? "m.ini" : "a.ini");
    std::unique_ptr<TCustomIniFile> ini;
    if (mem) ini = std::make_unique<TMemIniFile>(f);
    else ini = std::make_unique<TIniFile>(f);
    ini->WriteString("S", "A", "1");
    ini->WriteString("S", "Final", "\r\n");
    ini->WriteString("T", "B", "2");
    ini->WriteString("S", "C", "3");  // before the blank line the break left
    // LF and a lone CR each end a line, so this value becomes three lines: "B=x", "y=1" and "z".
    // The second then reads back as a key of its own.
    ini->WriteString("T", "B", "x\ny=1\rz");  // in place, the rest as lines of their own
    // TMemIniFile has written nothing to disk before this call.
    ini->UpdateFile();
    EXPECT_EQ(ReadFileBytes(f), "[S]\r\nA=1\r\nFinal=\r\nC=3\r\n\r\n[T]\r\nB=x\r\ny=1\r\nz\r\n");
    // The default "x" tells a key with an empty value from a missing key, which would return "x".
    EXPECT_EQ(ini->ReadString("S", "Final", "x"), "");
    EXPECT_EQ(ini->ReadString("T", "B", ""), "x");
    EXPECT_EQ(ini->ReadString("T", "y", ""), "1");
  }
}

TEST(IniFiles, SeesChangesMadeByOthers) {
  TempDir dir;
  std::string f = dir.File("a.ini");
  // The object is created before its file exists, and must still pick up the file once it appears.
  TIniFile ini(f);
  EXPECT_EQ(ini.ReadString("S", "A", "none"), "none");
  WriteFileBytes(f, "[S]\nA=1\n");
  EXPECT_EQ(ini.ReadString("S", "A", "none"), "1");
  TIniFile other(f);
  other.WriteString("S", "A", "22");
  EXPECT_EQ(ini.ReadString("S", "A", "none"), "22");
  // This write must build on the other object's change: A=22 has to survive next to B=3.
  ini.WriteString("S", "B", "3");
  EXPECT_EQ(other.ReadString("S", "B", ""), "3");
  EXPECT_EQ(ReadFileBytes(f), "[S]\r\nA=22\r\nB=3\r\n");
}

TEST(IniFiles, NumbersAndSwitches) {
  TempDir dir;
  std::string f = dir.File("a.ini");
  WriteFileBytes(f, "[S]\nDec= 42\nHex=$1F\nHex2=0x10\nNeg=-3\nBad=12a\nBig=99999999999\nYes=yes\nOne=1\n");
  TIniFile ini(f);
  EXPECT_EQ(ini.ReadInteger("S", "Dec", -1), 42);
  // "$" and "0x" both mark hexadecimal: $1F is 16 + 15 = 31.
  EXPECT_EQ(ini.ReadInteger("S", "Hex", -1), 31);
  EXPECT_EQ(ini.ReadInteger("S", "Hex2", -1), 16);
  EXPECT_EQ(ini.ReadInteger("S", "Neg", -1), -3);
  // Text that isn't wholly a number gives the default, not the leading 12. The next value gives it
  // too, as 99999999999 doesn't fit in 32 bits.
  EXPECT_EQ(ini.ReadInteger("S", "Bad", -1), -1);
  EXPECT_EQ(ini.ReadInteger("S", "Big", -1), -1);
  EXPECT_EQ(ini.ReadInteger("S", "None", -1), -1);
  // "yes" isn't a number, so the result follows the default; asking with both defaults proves it.
  EXPECT_FALSE(ini.ReadBool("S", "Yes", false));
  EXPECT_TRUE(ini.ReadBool("S", "Yes", true));
  EXPECT_TRUE(ini.ReadBool("S", "One", false));
  ini.WriteBool("S", "On", true);
  EXPECT_EQ(ini.ReadString("S", "On", ""), "1");
}

TEST(IniFiles, MemIniFileWritesOnlyOnUpdate) {
  TempDir dir;
  std::string f = dir.File("a.ini");
  WriteFileBytes(f, "[S]\nA=1\n");
  TMemIniFile ini(f);
  ini.WriteString("s", "a", "2");
  ini.WriteString("S", "B", "3");
  // Still the original bytes, bare LFs included, while the read below already sees the new value
  // from memory.
  EXPECT_EQ(ReadFileBytes(f), "[S]\nA=1\n");
  EXPECT_EQ(ini.ReadString("S", "A", ""), "2");
  ini.UpdateFile();
  EXPECT_EQ(ReadFileBytes(f), "[S]\r\na=2\r\nB=3\r\n");
}

TEST(IniFiles, FailedWritesRaise) {
  TempDir dir;
  {
    TIniFile ini(dir.File("no/such/folder/a.ini"));
    EXPECT_EQ(ini.ReadString("S", "A", "d"), "d");
    EXPECT_THROW(ini.WriteString("S", "A", "1"), EIniFileException);
  }
  {
    // A disk that fills up part-way: the write stops short and raises.
    std::string f = dir.File("b.ini");
    TIniFile ini(f);
    ini.WriteString("S", "A", "1");
    // The file now holds 10 bytes, "[S]" and "A=1" with their CRLFs. The new line needs 17 more,
    // so a limit of 12 cuts the write after two of them.
    SetIniFileSizeLimit(12);
    try {
      ini.WriteString("S", "Long", "0123456789");
      ADD_FAILURE() << "no exception";
    } catch (const EIniFileException& e) {
      EXPECT_EQ(e.Message, "Unable to write to " + f);
    }
    // The limit is set through a free function, not on this object, so it is lifted before other
    // tests write. ADD_FAILURE doesn't leave the function, so this line is reached without an
    // exception as well.
    SetIniFileSizeLimit(-1);
    EXPECT_EQ(ReadFileBytes(f).size(), 12u);
  }
}

}  // namespace
}  // namespace qz::platform
