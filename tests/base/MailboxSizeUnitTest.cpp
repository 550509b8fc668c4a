#include "base/MailboxSizeUnit.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <atomic>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/GlobalLockUnit.h"
#include "base/ServerConfigUnit.h"
#include "support/FakeTime.h"
#include "support/ScanBesideUpdate.h"
#include "support/TestUtil.h"
#include "testsupport/ServerConfigOverride.h"

namespace qz {
namespace {

namespace fs = std::filesystem;
namespace pf = qz::platform;
using test::ReadFileBytes;
using test::WriteFileBytes;

// 2026-03-01 12:00:00 UTC as Unix seconds.
constexpr int64_t kNow = 1772366400;

// A mail root in a fresh folder, the global locks and a frozen clock (the
// scans of mode 2 pause through it).
class MailboxSizeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Mail = Root.Path() + "/mail/";
    Config->MailPath = Mail;
    InitGlobalLocks(true);
  }
  void TearDown() override { InitGlobalLocks(false); }
  // A file of Size bytes below the mail root, its folders made.
  std::string Put(const std::string& Name, size_t Size) {
    const std::string path = Mail + Name;
    fs::create_directories(fs::path(path).parent_path());
    WriteFileBytes(path, std::string(Size, 'm'));
    return path;
  }
  // "size count" of a folder's size.dat below the mail root; "none" without one.
  std::string Totals(const std::string& Folder) const {
    const std::string path = Mail + Folder + "size.dat";
    if (!fs::exists(path)) return "none";
    std::string text = ReadFileBytes(path);
    std::string out;
    for (char c : text) out += c == '\r' ? ' ' : c == '\n' ? '|' : c;
    return out;
  }
  // A fresh mail root of two accounts (a mailbox with a subfolder each,
  // a file at the root), scanned in size-file mode Mode so that every
  // size.dat holds what its folder holds.
  void MeasuredSampleTree(uint8_t Mode) {
    fs::remove_all(Mail);
    Put("d/u/Inbox/1.imap", 100);
    Put("d/u/Inbox/2.tmp", 200);
    Put("d/u/Sent/1.imap", 30);
    Put("d/v/Inbox/1.imap", 5);
    Put("top.imap", 1);
    Config->SizeFileMode = Mode;
    Config->SizeFileMaxAge = 0;
    int64_t size = 0, count = 0;
    GetFolderSize(Mail, size, count, false, true, true, true);
    ASSERT_EQ(test::SizeFilesAgainstRecount(Mail), std::vector<std::string>());
  }
  void SetTotals(const std::string& Folder, int64_t Size, int64_t Count) {
    fs::create_directories(Mail + Folder);
    WriteFileBytes(Mail + Folder + "size.dat", std::to_string(Size) + "\r\n" + std::to_string(Count) + "\r\n");
  }

  test::TServerConfigOverride Config;
  test::TempDir Root;
  std::string Mail;
  test::FixedTimeZone Zone{0};
  test::FakeClock Clock{pf::UnixToFileTime(kNow, 0)};
};

TEST(MailboxSizeNames, CountedFilesAndParentFolders) {
  const struct {
    const char* Name;
    bool Counted;
  } files[] = {
      {"a.imap", true},   {"a.tmp", true},       {"x/y/1234.imap", true}, {".imap", true},
      {"a.IMAP", false},  {"a.Tmp", false},      {"a.imap.bak", false},   {"a.imapx", false},
      {"a", false},       {"d.imap/file", false}, {"size.dat", false},    {"a.timap", false},
  };
  for (const auto& f : files) EXPECT_EQ(IsCountedFile(f.Name), f.Counted) << f.Name;

  const struct {
    const char *Folder, *Parent;
  } folders[] = {
      {"mail/d/u/Inbox/", "mail/d/u/"}, {"mail/d/u/Inbox", "mail/d/u/"}, {"mail/", ""},
      {"/mail/", "/"},                  {"/", ""},                        {"", ""},
      {"a//", "a/"},
  };
  for (const auto& f : folders) EXPECT_EQ(ParentFolder(f.Folder), f.Parent) << f.Folder;
}

TEST_F(MailboxSizeTest, SizeFileReadAndWrite) {
  int64_t size = -1, count = -1;
  ReadSizeFile(Mail + "missing/", size, count);
  EXPECT_EQ(std::make_pair(size, count), std::make_pair(int64_t{0}, int64_t{0}));
  const struct {
    const char* Text;
    int64_t Size, Count;
  } cases[] = {
      {"12\r\n3\r\n", 12, 3},
      {"9000000000\r\n7", 9000000000, 7},
      {" 5 \n 6 \n", 5, 6},
      {"junk\r\n4\r\n", 0, 4},
      {"", 0, 0},
      {"99999999999999999999999\r\n1\r\n", 0, 1},
  };
  fs::create_directories(Mail);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    WriteFileBytes(Mail + "size.dat", c.Text);
    ReadSizeFile(Mail, size, count);
    EXPECT_EQ(size, c.Size);
    EXPECT_EQ(count, c.Count);
  }

  Config->SizeFileMode = 0;
  WriteSizeFile(Mail, 0, 0);
  EXPECT_EQ(Totals(""), "0 |0 |");
  WriteSizeFile(Mail, 123456789012, 42);
  EXPECT_EQ(Totals(""), "123456789012 |42 |");
  Config->SizeFileMode = 2;
  WriteSizeFile(Mail, 0, 0);
  EXPECT_EQ(Totals(""), "none") << "mode 2 removes a size file of two zeros";
  WriteSizeFile(Root.Path() + "/no/such/folder/", 1, 1);
  EXPECT_EQ(std::distance(fs::directory_iterator(Mail), fs::directory_iterator()), 0) << "no temporary file left";
}

TEST_F(MailboxSizeTest, DeleteLowersEveryFolderUpToTheRoot) {
  const std::string file = Put("d/u/Inbox/1.imap", 1000);
  for (const char* f : {"d/u/Inbox/", "d/u/", "d/", ""}) SetTotals(f, 5000, 5);
  EXPECT_TRUE(DeleteFileAccounted(file));
  EXPECT_FALSE(fs::exists(file));
  for (const char* f : {"d/u/Inbox/", "d/u/", "d/", ""}) EXPECT_EQ(Totals(f), "4000 |4 |") << f;
  EXPECT_FALSE(fs::exists(Root.File("size.dat"))) << "nothing above the mail root";
  EXPECT_FALSE(DeleteFileAccounted(file)) << "a missing file changes nothing";
  for (const char* f : {"d/u/Inbox/", "d/u/", "d/", ""}) EXPECT_EQ(Totals(f), "4000 |4 |") << f;
}

TEST_F(MailboxSizeTest, AddingCreatesClampsAndIgnoresOtherFiles) {
  Put("d/u/Inbox/old.imap", 10);
  const std::string file = Put("d/u/Inbox/2.imap", 700);
  AccountNewFile(file, false);
  for (const char* f : {"d/u/Inbox/", "d/u/", "d/", ""}) EXPECT_EQ(Totals(f), "700 |1 |") << f;

  AccountNewFile(Put("d/u/Inbox/note.IMAP", 50), false);
  AccountNewFile(Put("d/u/Inbox/note.txt", 50), false);
  AccountNewFile(Mail + "d/u/Inbox/gone.imap", false);
  EXPECT_EQ(Totals("d/u/Inbox/"), "700 |1 |") << "uncounted or missing files change nothing";

  Config->SizeFileMode = 0;
  AddToSizeFile(Mail + "d/", -5000, -7);
  EXPECT_EQ(Totals("d/"), "0 |0 |") << "clamped at 0";
  AddToSizeFile(Mail + "d/", INT64_MAX, 1);
  AddToSizeFile(Mail + "d/", INT64_MAX, 1);
  EXPECT_EQ(Totals("d/"), "9223372036854775807 |2 |") << "no wrap past the top";
  Config->SizeFileMode = 2;
  AddToSizeFile(Mail + "d/u/", -700, -1);
  EXPECT_EQ(Totals("d/u/"), "none") << "mode 2: totals of zero leave no file";
}

TEST_F(MailboxSizeTest, WalkStopsAtTheRootAndWhenFoldersStopShortening) {
  // A relative root, as the stored default is: run inside the temporary folder.
  const fs::path before = fs::current_path();
  fs::current_path(Root.Path());
  fs::create_directories("mail/d");
  AddToSizeFiles("mail/d/", "", 10, 1);
  AddToSizeFiles("mail/d/", "mail/", 10, 1);
  AddToSizeFiles("other/", "mail/", 10, 1);
  fs::current_path(before);
  EXPECT_EQ(Totals("d/"), "20 |2 |");
  EXPECT_EQ(Totals(""), "20 |2 |");
  EXPECT_FALSE(fs::exists(Root.File("size.dat"))) << "an empty root ends the walk instead of looping";
  EXPECT_FALSE(fs::exists(Root.File("other/size.dat")));
}

TEST_F(MailboxSizeTest, MovesTakeFromTheSourceAndGiveToTheTarget) {
  for (const char* f : {"d/u/Inbox/", "d/u/Sent/", "d/u/", "d/", ""}) SetTotals(f, 0, 0);
  Config->SizeFileMode = 0;
  SetTotals("d/u/Inbox/", 300, 1);
  SetTotals("d/u/", 300, 1);
  SetTotals("d/", 300, 1);
  SetTotals("", 300, 1);
  const std::string a = Put("d/u/Inbox/a.imap", 300);
  EXPECT_TRUE(MoveFileAccounted(a, Mail + "d/u/Sent/a.imap", false));
  EXPECT_EQ(Totals("d/u/Inbox/"), "0 |0 |");
  EXPECT_EQ(Totals("d/u/Sent/"), "300 |1 |");
  EXPECT_EQ(Totals("d/u/"), "300 |1 |");
  EXPECT_EQ(Totals(""), "300 |1 |");

  // Over an existing message: the replaced one leaves the totals.
  const std::string b = Put("d/u/Inbox/b.imap", 100);
  AccountNewFile(b, false);
  EXPECT_EQ(Totals("d/u/"), "400 |2 |");
  EXPECT_TRUE(MoveFileAccounted(b, Mail + "d/u/Sent/a.imap", false));
  EXPECT_EQ(Totals("d/u/Sent/"), "100 |1 |");
  EXPECT_EQ(Totals("d/u/Inbox/"), "0 |0 |");
  EXPECT_EQ(Totals("d/u/"), "100 |1 |") << "one file of 100 bytes is left";

  // A temporary file becoming a message stays counted; an uncounted one joins.
  const std::string t = Put("d/u/Inbox/c.tmp", 50);
  AccountNewFile(t, false);
  EXPECT_TRUE(MoveFileAccounted(t, Mail + "d/u/Inbox/c.imap", false));
  EXPECT_EQ(Totals("d/u/Inbox/"), "50 |1 |");
  const std::string x = Put("d/u/Inbox/d.txt", 25);
  EXPECT_TRUE(MoveFileAccounted(x, Mail + "d/u/Inbox/d.imap", false));
  EXPECT_EQ(Totals("d/u/Inbox/"), "75 |2 |");
  EXPECT_EQ(Totals(""), "175 |3 |");
  EXPECT_FALSE(MoveFileAccounted(Mail + "d/u/Inbox/missing.imap", Mail + "d/u/Sent/m.imap", false));
  EXPECT_EQ(Totals(""), "175 |3 |");
}

TEST_F(MailboxSizeTest, MovingAFolderCarriesItsTotals) {
  Config->SizeFileMode = 0;
  Put("d/u/Old/1.imap", 200);
  Put("d/u/Old/2.imap", 100);
  SetTotals("d/u/Old/", 300, 2);
  SetTotals("d/u/", 1300, 12);
  SetTotals("d/", 1300, 12);
  SetTotals("d/v/", 0, 0);
  SetTotals("", 1300, 12);
  EXPECT_TRUE(MoveFileAccounted(Mail + "d/u/Old", Mail + "d/v/Old", false));
  EXPECT_EQ(Totals("d/v/Old/"), "300 |2 |");
  EXPECT_EQ(Totals("d/u/"), "1000 |10 |");
  EXPECT_EQ(Totals("d/v/"), "300 |2 |");
  EXPECT_EQ(Totals("d/"), "1300 |12 |");
  EXPECT_EQ(Totals(""), "1300 |12 |");
}

TEST_F(MailboxSizeTest, CopiesAndRewrites) {
  Config->SizeFileMode = 0;
  const std::string src = Root.File("incoming.eml");
  WriteFileBytes(src, std::string(400, 'x'));
  fs::create_directories(Mail + "d/u/Inbox/");
  EXPECT_TRUE(CopyFileAccounted(src, Mail + "d/u/Inbox/n.imap", false, false));
  EXPECT_EQ(Totals("d/u/Inbox/"), "400 |1 |");
  EXPECT_FALSE(CopyFileAccounted(src, Mail + "d/u/Inbox/n.imap", true, false));
  EXPECT_EQ(Totals("d/u/Inbox/"), "400 |1 |");
  WriteFileBytes(src, std::string(150, 'x'));
  EXPECT_TRUE(CopyFileAccounted(src, Mail + "d/u/Inbox/n.imap", false, false));
  EXPECT_EQ(Totals("d/u/Inbox/"), "150 |1 |") << "the replaced copy left the totals";
  EXPECT_EQ(Totals(""), "150 |1 |");

  int64_t oldSize = -1, countDelta = -1;
  GetSizeBeforeChange(Mail + "d/u/Inbox/n.imap", oldSize, countDelta);
  EXPECT_EQ(std::make_pair(oldSize, countDelta), std::make_pair(int64_t{150}, int64_t{0}));
  GetSizeBeforeChange(Mail + "d/u/Inbox/new.imap", oldSize, countDelta);
  EXPECT_EQ(std::make_pair(oldSize, countDelta), std::make_pair(int64_t{0}, int64_t{1}));

  // Without a mail root nothing is accounted.
  Config->MailPath = "";
  EXPECT_TRUE(CopyFileAccounted(src, Mail + "d/u/Inbox/o.imap", false, false));
  EXPECT_TRUE(DeleteFileAccounted(Mail + "d/u/Inbox/n.imap"));
  EXPECT_EQ(Totals("d/u/Inbox/"), "150 |1 |");
}

TEST_F(MailboxSizeTest, SizeFileUseByMode) {
  Put("box/a.imap", 10);
  Put("box/b.tmp", 20);
  Put("box/c.txt", 40);
  SetTotals("box/", 999, 9);
  timeval times[2] = {{kNow - 30, 0}, {kNow - 30, 0}};
  ASSERT_EQ(::utimes((Mail + "box/size.dat").c_str(), times), 0);
  const std::string box = Mail + "box/";
  const struct {
    uint8_t Mode;
    int32_t MaxAge;
    bool Rescan, MissingFile;
    const char* Result;
    const char* FileAfter;
  } cases[] = {
      {0, 60, false, false, "999 9", "999 |9 |"},   // young enough
      {0, 10, false, false, "30 2", "30 |2 |"},     // stale: scanned and rewritten
      {0, 60, true, false, "30 2", "30 |2 |"},      // rescan
      {0, 60, false, true, "30 2", "30 |2 |"},      // missing: scanned
      {1, 60, false, false, "30 2", "999 |9 |"},    // never used, never written
      {2, 0, false, false, "999 9", "999 |9 |"},    // trusted however old
      {2, 0, false, true, "0 0", "none"},           // missing counts as empty
      {2, 0, true, false, "30 2", "30 |2 |"},       // rescan
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << int(c.Mode) << " age " << c.MaxAge << " rescan " << c.Rescan
                                    << " missing " << c.MissingFile);
    Config->SizeFileMode = c.Mode;
    Config->SizeFileMaxAge = c.MaxAge;
    if (c.MissingFile) {
      fs::remove(box + "size.dat");
    } else {
      SetTotals("box/", 999, 9);
      ASSERT_EQ(::utimes((box + "size.dat").c_str(), times), 0);
    }
    int64_t size = 0, count = 0;
    GetFolderSize(box, size, count, false, true, true, c.Rescan);
    EXPECT_EQ(std::to_string(size) + " " + std::to_string(count), c.Result);
    EXPECT_EQ(Totals("box/"), c.FileAfter);
  }
  // Without the size file the result adds to what the caller passed.
  int64_t size = 5, count = 5;
  GetFolderSize(box, size, count, true, false, false, false);
  EXPECT_EQ(std::make_pair(size, count), std::make_pair(int64_t{5 + 70 + 7}, int64_t{5 + 4}))
      << "every file, size.dat (\"30\\r\\n2\\r\\n\") too";
}

TEST_F(MailboxSizeTest, RescanMatchesPythonWalk) {
  std::mt19937 rng(7);
  const char* exts[] = {".imap", ".tmp", ".IMAP", ".txt", "", ".imap.bak", ".tmp"};
  const char* dirs[] = {"", "d1/", "d1/u1/", "d1/u1/Inbox/", "d1/u1/Sent/", "d1/u2/", "d2/", "d2/u/.hidden/",
                        "d2/u/Inbox/", "d2/u/Inbox/Sub/", "empty/"};
  for (const char* d : dirs) fs::create_directories(Mail + d);
  for (int i = 0; i < 120; ++i) {
    const std::string name = dirs[rng() % 10] + std::to_string(i) + exts[rng() % 7];
    Put(name, rng() % 5000);
  }
  Put("d1/.dotfile.imap", 77);
  SetTotals("d1/u1/", 123456, 789);  // a wrong size file, rescanned
  for (uint8_t mode : {0, 2}) {
    SCOPED_TRACE(int(mode));
    Config->SizeFileMode = mode;
    int64_t size = 0, count = 0;
    GetFolderSize(Mail, size, count, false, true, true, true);
    // Each folder's size.dat against the totals Python's os.walk gives for
    // the counted files (size.dat itself and files of other kinds left out).
    const std::string out = test::RunPython(
        "import os,sys\n"
        "root=sys.argv[1] if len(sys.argv)>1 else sys.stdin.read().strip()\n"
        "for d,_,_ in sorted(os.walk(root)):\n"
        "  s=c=0\n"
        "  for dd,_,files in os.walk(d):\n"
        "    for f in files:\n"
        "      if os.path.splitext(f)[1] in ('.imap','.tmp'):\n"
        "        s+=os.path.getsize(os.path.join(dd,f)); c+=1\n"
        "  rel=os.path.relpath(d,root)\n"
        "  print(('./' if rel=='.' else rel+'/')+' '+str(s)+' '+str(c))\n",
        Mail);
    std::istringstream lines(out);
    std::string rel;
    int64_t s = 0, c = 0;
    int folders = 0;
    while (lines >> rel) {
      if (rel == "./") rel = "";
      lines >> s >> c;
      ++folders;
      const std::string expected = (s == 0 && c == 0 && mode == 2) ? "none"
                                                                    : std::to_string(s) + " |" + std::to_string(c) + " |";
      EXPECT_EQ(Totals(rel), expected) << rel;
      if (rel.empty()) {
        EXPECT_EQ(std::make_pair(size, count), std::make_pair(s, c));
      }
    }
    EXPECT_EQ(folders, 12);
  }
  // Every file, without size files, against the same walk.
  Config->SizeFileMode = 2;
  int64_t size = 0, count = 0;
  GetFolderSize(Mail, size, count, true, true, false, false);
  const std::string all = test::RunPython(
      "import os,sys\n"
      "root=sys.stdin.read().strip(); s=c=0\n"
      "for d,_,files in os.walk(root):\n"
      "  for f in files: s+=os.path.getsize(os.path.join(d,f)); c+=1\n"
      "print(s,c)\n",
      Mail);
  EXPECT_EQ(std::to_string(size) + " " + std::to_string(count) + "\n", all);
}

TEST_F(MailboxSizeTest, TwoProcessesAddingAtOnceLoseNothing) {
  Config->SizeFileMode = 0;
  fs::create_directories(Mail + "d/u/Inbox/");
  const std::string inbox = Mail + "d/u/Inbox/";
  auto work = [&](int64_t delta) {
    for (int i = 0; i < 1000; ++i) AddToSizeFiles(inbox, Mail, delta, 1);
  };
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    work(3);
    ::_exit(0);
  }
  work(5);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (const char* f : {"d/u/Inbox/", "d/u/", "d/", ""}) EXPECT_EQ(Totals(f), "8000 |2000 |") << f;
  EXPECT_EQ(std::distance(fs::directory_iterator(inbox), fs::directory_iterator()), 1)
      << "only size.dat: no temporary file left";
}

// The file is rewritten in place, never replaced: its inode stays through
// growing and shrinking totals, no other file appears beside it, and the
// bytes are exactly the two lines. A tail left past the totals (a death
// between the write and the truncation) is not read and goes at the next
// update.
TEST_F(MailboxSizeTest, SizeFilesAreUpdatedInPlace) {
  Config->SizeFileMode = 0;
  fs::create_directories(Mail + "d/");
  const std::string folder = Mail + "d/";
  auto inode = [&] {
    struct stat st {};
    return ::stat((folder + "size.dat").c_str(), &st) == 0 ? st.st_ino : 0;
  };
  AddToSizeFile(folder, 123456, 10);
  const auto first = inode();
  ASSERT_NE(first, 0u);
  const struct {
    int64_t Size, Count;
    const char* Bytes;
  } steps[] = {{-123000, -9, "456\r\n1\r\n"}, {99999544, 99, "100000000\r\n100\r\n"}, {-99999999, -99, "1\r\n1\r\n"}};
  for (const auto& step : steps) {
    AddToSizeFile(folder, step.Size, step.Count);
    EXPECT_EQ(ReadFileBytes(folder + "size.dat"), step.Bytes);
    EXPECT_EQ(inode(), first);
  }
  WriteSizeFile(folder, 7, 3);
  EXPECT_EQ(inode(), first);
  WriteFileBytes(folder + "size.dat", "20\r\n2\r\n0\r\n");  // written in place, left untruncated
  int64_t size = 0, count = 0;
  ReadSizeFile(folder, size, count);
  EXPECT_EQ(std::make_pair(size, count), std::make_pair(int64_t{20}, int64_t{2}));
  AddToSizeFile(folder, 1, 1);
  EXPECT_EQ(ReadFileBytes(folder + "size.dat"), "21\r\n3\r\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1) << "only size.dat";
}

// A size.dat that older versions left with a delivery's mark below its
// totals (a kill in the middle of adding a share) reads as its totals, and
// the next write drops the mark: nothing reads marks any more.
TEST_F(MailboxSizeTest, SizeFilesWithMarksOfOlderVersionsLoadAndLoseTheirMarks) {
  Config->SizeFileMode = 2;
  const std::string folder = Mail + "d/";
  const struct {
    const char* Name;
    std::function<void()> Write;
    const char* After;
  } cases[] = {
      {"an addition", [&] { AddToSizeFile(folder, 5, 1); }, "1305\r\n9\r\n"},
      {"a rewrite", [&] { WriteSizeFile(folder, 70, 2); }, "70\r\n2\r\n"},
      {"a scan", [&] {
         int64_t size = 0, count = 0;
         GetFolderSize(folder, size, count, false, true, true, true);
       },
       "0\r\n0\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    fs::remove_all(folder);
    fs::create_directories(folder);
    WriteFileBytes(folder + "size.dat", "1300\r\n8\r\n+2a-9f-1/0\r\n+2b-9f-4/u0.1\r\n");
    int64_t size = 0, count = 0;
    ReadSizeFile(folder, size, count);
    EXPECT_EQ(std::make_pair(size, count), std::make_pair(int64_t{1300}, int64_t{8}));
    size = count = 0;
    GetFolderSize(folder, size, count, false, true, true, false);
    EXPECT_EQ(std::make_pair(size, count), std::make_pair(int64_t{1300}, int64_t{8}));
    c.Write();
    if (std::string(c.After) == "0\r\n0\r\n")
      EXPECT_FALSE(fs::exists(folder + "size.dat")) << "mode 2 removes two zero totals";
    else
      EXPECT_EQ(ReadFileBytes(folder + "size.dat"), c.After);
  }
}

// The folders of a delivery measured anew, whatever their size.dat held
// (its share added twice, not at all, in the mailbox only): every size.dat
// of the delivery's folders and their parents ends equal to a recount, in
// every mode, the mailbox's subfolder (wrong too) included; another
// mailbox's wrong totals are left as they are, and its parents count them
// as its size.dat gives them.
TEST_F(MailboxSizeTest, RemeasuredFoldersHoldWhatTheFilesHold) {
  const std::string box = Mail + "d/u1/", sub = box + "Sub/", other = Mail + "d/u2/";
  const struct {
    const char* Name;
    uint8_t Mode;
    const char* Box;   // the mailbox's size.dat before (nullptr: none)
    const char* Root;  // the mail root's and d/'s
  } cases[] = {
      {"share added twice", 2, "230\r\n4\r\n", "260\r\n5\r\n"},
      {"share not added", 2, "30\r\n1\r\n", "60\r\n2\r\n"},
      {"only the mailbox has it", 0, "130\r\n2\r\n", "60\r\n2\r\n"},
      {"no size.dat in the mailbox", 1, nullptr, "60\r\n2\r\n"},
      {"an older version's mark", 2, "30\r\n1\r\n+x/0\r\n", "160\r\n3\r\n+x/1\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Config->SizeFileMode = c.Mode;
    fs::remove_all(Mail);
    fs::create_directories(sub);
    fs::create_directories(other);
    WriteFileBytes(box + "a.tmp", std::string(100, 'a'));
    WriteFileBytes(box + "old.imap", std::string(20, 'o'));
    WriteFileBytes(box + "note.txt", "not counted");
    WriteFileBytes(sub + "s.imap", std::string(10, 's'));
    WriteFileBytes(sub + "size.dat", "999\r\n9\r\n");
    WriteFileBytes(other + "b.tmp", std::string(30, 'b'));
    WriteFileBytes(other + "size.dat", "31\r\n2\r\n");  // one byte and one file too many
    if (c.Box != nullptr) WriteFileBytes(box + "size.dat", c.Box);
    WriteFileBytes(Mail + "d/size.dat", c.Root);
    WriteFileBytes(Mail + "size.dat", c.Root);
    RemeasureMailboxFolders({box + "a.tmp", box + "gone.tmp", box + "note.txt", Mail + "d/u9/never/x.imap"});
    EXPECT_EQ(test::SizeFilesAgainstRecount(box), std::vector<std::string>());
    EXPECT_EQ(ReadFileBytes(sub + "size.dat"), "10\r\n1\r\n");
    EXPECT_EQ(ReadFileBytes(other + "size.dat"), "31\r\n2\r\n") << "another mailbox is not measured";
    // 130 bytes in 3 files below u1, and what u2's size.dat says.
    EXPECT_EQ(ReadFileBytes(Mail + "d/size.dat"), "161\r\n5\r\n");
    EXPECT_EQ(ReadFileBytes(Mail + "size.dat"), "161\r\n5\r\n");
    EXPECT_FALSE(fs::exists(Mail + "d/u9")) << "a folder that is not there is passed over";
  }
  // Nothing outside the mail root is touched.
  const std::string outside = Root.Path() + "/elsewhere/";
  fs::create_directories(outside);
  WriteFileBytes(outside + "c.tmp", "ccc");
  RemeasureMailboxFolders({outside + "c.tmp"});
  EXPECT_FALSE(fs::exists(outside + "size.dat"));
}

// A delivery's files collected per folder: each counts in its folder and
// every folder up to the mail root, once per folder; deepest first.
TEST_F(MailboxSizeTest, DeltasAreCollectedPerFolderDeepestFirst) {
  TMailboxSizeDeltas deltas;
  EXPECT_TRUE(deltas.Empty());
  deltas.AddFile(Mail + "d/u1/a.tmp", 100, 1);
  deltas.AddFile(Mail + "d/u2/Inbox/b.imap", 20, 1);
  deltas.AddFile(Mail + "d/u1/c.tmp", 3, 1);
  deltas.AddFile(Mail + "d/u1/note.txt", 1000, 1);
  deltas.AddFile(Root.Path() + "/archive/e.tmp", 1000, 1);
  std::vector<std::string> got;
  for (const TFolderSizeDelta& d : deltas.Ordered())
    got.push_back(d.Folder.substr(Mail.size()) + " " + std::to_string(d.Size) + " " + std::to_string(d.Count));
  EXPECT_EQ(got, (std::vector<std::string>{"d/u2/Inbox/ 20 1", "d/u1/ 103 2", "d/u2/ 20 1", "d/ 123 3", " 123 3"}));
}

// The two roads to a scan that writes size.dat: a rescan, and a size file
// too old to use (mode 0 with a maximum age of 0, as every quota check
// meets it once the clock has moved on).
struct TScanRoad {
  const char* Name;
  uint8_t Mode;
  bool Rescan;
};
constexpr TScanRoad kScanRoads[] = {{"rescan, mode 2", 2, true}, {"stale size files, mode 0", 0, false}};

std::function<void(const std::string&)> ScanHookAction;
void RunScanHookAction(const std::string& Folder) {
  if (ScanHookAction) ScanHookAction(Folder);
}

// A delivery, delete or move that lands while a scan is under way, after
// it measured the subfolders and before it wrote the folder's totals, is
// kept in that folder's size.dat and in every folder above it.
TEST_F(MailboxSizeTest, AnUpdateDuringAScanIsKept) {
  const std::string src = Root.File("incoming.eml");
  WriteFileBytes(src, std::string(400, 'x'));
  const struct {
    const char* Name;
    const char* Folder;  // the folder being scanned when it lands
    std::function<bool(const std::string& Mail)> Update;
  } cases[] = {
      {"a copy into a subfolder", "d/u/",
       [&](const std::string& M) { return CopyFileAccounted(src, M + "d/u/Inbox/new.imap", true, false); }},
      {"a copy into the folder itself", "d/u/Inbox/",
       [&](const std::string& M) { return CopyFileAccounted(src, M + "d/u/Inbox/new.imap", true, false); }},
      {"a delete below the root", "", [](const std::string& M) { return DeleteFileAccounted(M + "d/v/Inbox/1.imap"); }},
      {"a move between two subfolders", "d/",
       [](const std::string& M) { return MoveFileAccounted(M + "d/u/Sent/1.imap", M + "d/v/Inbox/2.imap", false); }},
  };
  FolderScanHook = RunScanHookAction;
  for (const TScanRoad& road : kScanRoads) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << road.Name << ": " << c.Name);
      ASSERT_NO_FATAL_FAILURE(MeasuredSampleTree(road.Mode));

      // Size files written now are old by a day once the clock moves on.
      test::FakeClock later{pf::UnixToFileTime(::time(nullptr) + 86400, 0)};
      bool landed = false;
      ScanHookAction = [&](const std::string& folder) {
        if (landed || folder != Mail + c.Folder) return;
        landed = true;
        EXPECT_TRUE(c.Update(Mail));
      };
      int64_t size = 0, count = 0;
      GetFolderSize(Mail, size, count, false, true, true, road.Rescan);
      ScanHookAction = nullptr;
      EXPECT_TRUE(landed);
      EXPECT_EQ(test::SizeFilesAgainstRecount(Mail), std::vector<std::string>());
    }
  }
  FolderScanHook = nullptr;
}

// An update held open in another thread (its file changed, its totals not
// yet added) when the scan reaches a folder's last step: the scan waits for
// it, so the change is counted once. The update adds its totals only once
// the scan waits at that step, or (were it not to wait) once the scan has
// gone past it.
TEST_F(MailboxSizeTest, AnUpdateHeldOpenInAnotherThreadIsWaitedFor) {
  const struct {
    const char* Name;
    const char* Folder;  // the folder whose last step meets the update
    const char* File;    // the file it adds or deletes
    bool Delete;
  } cases[] = {
      {"a new file in a mailbox", "d/u/Inbox/", "d/u/Inbox/new.imap", false},
      {"a deleted file in a mailbox", "d/u/Inbox/", "d/u/Inbox/1.imap", true},
      {"a new file at the mail root", "", "new.tmp", false},
      {"a deleted file at the mail root", "", "top.imap", true},
  };
  for (const TScanRoad& road : kScanRoads) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << road.Name << ": " << c.Name);
      ASSERT_NO_FATAL_FAILURE(MeasuredSampleTree(road.Mode));
      test::FakeClock later{pf::UnixToFileTime(::time(nullptr) + 86400, 0)};

      test::TScanBesideUpdate scan(Mail, Mail + c.Folder, road.Rescan);
      std::thread updater([&] {
        scan.WaitAtTarget();
        TMailboxSizeUpdate update;
        const std::string path = Mail + c.File;
        int64_t delta = 400;
        if (c.Delete) {
          delta = -static_cast<int64_t>(fs::file_size(path));
          fs::remove(path);
        } else {
          WriteFileBytes(path, std::string(400, 'n'));
        }
        scan.Meet();
        UpdateMailboxSize(path, delta, c.Delete ? -1 : 1);
      });
      updater.join();
      scan.Finish();
      EXPECT_EQ(test::SizeFilesAgainstRecount(Mail), std::vector<std::string>());
    }
  }
}

// Deliveries, moves and deletes through the accounted routines in three
// threads while a fourth scans the whole mail root again and again: once
// all are done, every size.dat agrees with a recount.
TEST_F(MailboxSizeTest, ScansBesideDeliveriesLoseNothing) {
  const std::vector<std::string> boxes = {"d1/u1/Inbox/", "d1/u1/Sent/", "d1/u2/Inbox/", "d2/u3/Inbox/", "d2/"};
  const std::string src = Root.File("incoming.eml");
  WriteFileBytes(src, std::string(3000, 'x'));
  constexpr int kThreads = 3;
  constexpr int kOperations = 600;
  for (const TScanRoad& road : kScanRoads) {
    SCOPED_TRACE(road.Name);
    fs::remove_all(Mail);
    for (const std::string& box : boxes) fs::create_directories(Mail + box);
    Config->SizeFileMode = road.Mode;
    Config->SizeFileMaxAge = 0;
    test::FakeClock later{pf::UnixToFileTime(::time(nullptr) + 86400, 0)};

    std::atomic<int> running{kThreads};
    std::atomic<int> scans{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::mt19937 rng(t + 1);
        std::vector<std::string> mine;
        for (int i = 0; i < kOperations; ++i) {
          const std::string box = Mail + boxes[rng() % boxes.size()];
          const unsigned op = mine.empty() ? 0 : rng() % 4;
          if (op <= 1) {
            const std::string name = box + std::to_string(t) + "-" + std::to_string(i) + (op == 0 ? ".imap" : ".tmp");
            if (CopyFileAccounted(src, name, true, false)) mine.push_back(name);
          } else if (op == 2) {
            const size_t k = rng() % mine.size();
            const std::string moved = box + std::to_string(t) + "-m" + std::to_string(i) + ".imap";
            if (MoveFileAccounted(mine[k], moved, false)) mine[k] = moved;
          } else {
            const size_t k = rng() % mine.size();
            DeleteFileAccounted(mine[k]);
            mine.erase(mine.begin() + static_cast<std::ptrdiff_t>(k));
          }
        }
        --running;
      });
    }
    // Bounded by the deliveries: it scans until they are all done.
    while (running > 0 || scans < 2) {
      int64_t size = 0, count = 0;
      GetFolderSize(Mail, size, count, false, true, true, road.Rescan);
      ++scans;
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(test::SizeFilesAgainstRecount(Mail), std::vector<std::string>());
  }
}

}  // namespace
}  // namespace qz
