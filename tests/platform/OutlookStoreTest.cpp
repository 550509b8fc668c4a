// The Outlook stand-in's store file on its own: records read back as the
// file keeps them, property rows written in groups, and transactions that
// take several statements as one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/outlook/OutlookStore.h"
#include "support/TestUtil.h"

namespace qz::platform::outlook {
namespace {

using qz::test::TempDir;

class OutlookStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("QZ_ROOT", FRoot.Path().c_str(), 1);
    FStore = StoreFile::Open(FRoot.Path() + "/test.pst", true, u"Personal Folders");
    FFolder = FStore->AddFolder(FStore->TopFolder(), u"Contacts", 2, kRoleNone);
  }
  void TearDown() override {
    FStore.reset();
    unsetenv("QZ_ROOT");
  }
  ItemRecord NewRecord() const {
    ItemRecord r;
    r.Folder = FFolder;
    r.Class = 40;
    r.MessageClass = "IPM.Contact";
    return r;
  }

  TempDir FRoot;
  std::unique_ptr<StoreFile> FStore;
  uint32_t FFolder = 0;
};

// Every value by its type and text, so that a kind that changes on the way
// through the file shows.
std::string Describe(const Variant& v) {
  std::string text;
  try {
    text = v.Type() == (VT_ARRAY | VT_UI1) ? v.ToBytes() : v.ToUTF8();
  } catch (const std::exception&) {
    text = "?";
  }
  return std::to_string(v.Type()) + ":" + text;
}

std::string Describe(const PropMap& props) {
  std::string out;
  for (const auto& [name, value] : props) out += name + "=" + Describe(value) + ";";
  return out;
}

void ExpectSameRecord(const ItemRecord& want, const ItemRecord& got) {
  EXPECT_EQ(want.Number, got.Number);
  EXPECT_EQ(want.Folder, got.Folder);
  EXPECT_EQ(want.Class, got.Class);
  EXPECT_EQ(want.MessageClass, got.MessageClass);
  EXPECT_EQ(want.CreationTime, got.CreationTime);
  EXPECT_EQ(want.LastModificationTime, got.LastModificationTime);
  EXPECT_EQ(Describe(want.Props), Describe(got.Props));
  EXPECT_TRUE(want.Props == got.Props);
  ASSERT_EQ(want.Recipients.size(), got.Recipients.size());
  for (size_t i = 0; i < want.Recipients.size(); ++i) {
    EXPECT_EQ(want.Recipients[i].Name, got.Recipients[i].Name);
    EXPECT_EQ(want.Recipients[i].Address, got.Recipients[i].Address);
    EXPECT_EQ(want.Recipients[i].Type, got.Recipients[i].Type);
    EXPECT_EQ(want.Recipients[i].MeetingResponseStatus, got.Recipients[i].MeetingResponseStatus);
    EXPECT_EQ(want.Recipients[i].Resolved, got.Recipients[i].Resolved);
  }
  ASSERT_EQ(want.Attachments.size(), got.Attachments.size());
  for (size_t i = 0; i < want.Attachments.size(); ++i) {
    const AttachmentRecord &a = want.Attachments[i], &b = got.Attachments[i];
    EXPECT_EQ(a.Type, b.Type);
    EXPECT_EQ(a.FileName, b.FileName);
    EXPECT_EQ(a.DisplayName, b.DisplayName);
    EXPECT_EQ(a.PathName, b.PathName);
    EXPECT_EQ(a.Data, b.Data);
    EXPECT_EQ(a.Position, b.Position);
    EXPECT_EQ(a.EmbeddedClass, b.EmbeddedClass);
    EXPECT_EQ(a.EmbeddedMessageClass, b.EmbeddedMessageClass);
    EXPECT_EQ(a.EmbeddedEntryID, b.EmbeddedEntryID);
    EXPECT_EQ(Describe(a.EmbeddedProps), Describe(b.EmbeddedProps));
  }
  EXPECT_EQ(want.Recurring, got.Recurring);
  EXPECT_EQ(want.Rule.RecurrenceType, got.Rule.RecurrenceType);
  EXPECT_EQ(want.Rule.Interval, got.Rule.Interval);
  EXPECT_EQ(want.Rule.DayOfWeekMask, got.Rule.DayOfWeekMask);
  EXPECT_EQ(want.Rule.PatternStartDate, got.Rule.PatternStartDate);
  EXPECT_EQ(want.Rule.End, got.Rule.End);
  EXPECT_EQ(want.Rule.Occurrences, got.Rule.Occurrences);
  ASSERT_EQ(want.Exceptions.size(), got.Exceptions.size());
  for (size_t i = 0; i < want.Exceptions.size(); ++i) {
    EXPECT_EQ(want.Exceptions[i].OriginalDate, got.Exceptions[i].OriginalDate);
    EXPECT_EQ(want.Exceptions[i].Deleted, got.Exceptions[i].Deleted);
    EXPECT_EQ(Describe(want.Exceptions[i].Props), Describe(got.Exceptions[i].Props));
  }
  ASSERT_EQ(want.Members.size(), got.Members.size());
  for (size_t i = 0; i < want.Members.size(); ++i) {
    EXPECT_EQ(want.Members[i].Name, got.Members[i].Name);
    EXPECT_EQ(want.Members[i].Address, got.Members[i].Address);
    EXPECT_EQ(want.Members[i].AddressType, got.Members[i].AddressType);
  }
}

// The item events hand out a record made from the one just saved instead of
// reading it back: it must be exactly what a read of the file gives, values
// that the file changes on the way included.
TEST_F(OutlookStoreTest, StoredFormIsWhatTheFileGivesBack) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  ItemRecord r = NewRecord();
  r.Props["Subject"] = Variant(u"Gr\u00FC\u00DFe \U0001F600");
  r.Props["Body"] = Variant(std::u16string(u"lone \xD800 surrogate"));
  r.Props["Empty"] = Variant();
  r.Props["Small"] = Variant(42);
  r.Props["Wide"] = Variant(int64_t(123456789));  // an 8-byte integer comes back as a 4-byte one
  r.Props["Flag"] = Variant(true);
  r.Props["When"] = Variant::Date(46000.5);
  r.Props["NoDate"] = Variant::Date(nan);  // kept as NULL, read as 0
  r.Props["Ratio"] = Variant(0.1);
  r.Props["Blob"] = Variant::Bytes(std::string("\0\x01\xFF", 3));
  r.Props["NoBlob"] = Variant::Bytes("");
  r.Recipients.push_back(RecipientRecord{u"Ann \xDC00", u"ann@example.org", 2, 3, true});
  AttachmentRecord a;
  a.FileName = u"plan.txt";
  a.DisplayName = u"Plan \U0001F4C4";
  a.Data = std::string("x\0y", 3);
  a.Position = 7;
  a.EmbeddedClass = 43;
  a.EmbeddedMessageClass = "IPM.Note";
  a.EmbeddedProps["Subject"] = Variant(u"inner");
  a.EmbeddedProps["Size"] = Variant(int64_t(3000000));
  r.Attachments.push_back(a);
  r.Recurring = true;
  r.Rule.RecurrenceType = 1;
  r.Rule.DayOfWeekMask = 4;
  r.Rule.PatternStartDate = 46000;
  r.Rule.End = RecurrenceEnd::ByCount;
  r.Rule.Occurrences = 10;
  // Out of date order, one date twice (the later one stays).
  r.Exceptions.push_back(ExceptionRecord{46014.5, false, {{"Subject", Variant(u"moved")}}});
  r.Exceptions.push_back(ExceptionRecord{46007.5, true, {}});
  r.Exceptions.push_back(ExceptionRecord{46014.5, false, {{"Subject", Variant(u"moved again")}}});
  r.Members.push_back(MemberRecord{u"List \xD83D", u"list@example.org", u"SMTP"});

  FStore->SaveItem(r, 46100.25);
  ItemRecord read;
  ASSERT_TRUE(FStore->LoadItem(r.Number, read));
  ExpectSameRecord(read, StoredForm(r));
  EXPECT_EQ(2u, read.Exceptions.size());
  EXPECT_EQ(VT_I4, read.Props["Wide"].Type());

  // A changed record the same way.
  r.Props["Subject"] = Variant(u"changed");
  r.Props.erase("Blob");
  r.Exceptions.clear();
  FStore->SaveItem(r, 46100.5);
  ASSERT_TRUE(FStore->LoadItem(r.Number, read));
  ExpectSameRecord(read, StoredForm(r));
}

// Properties are written several rows a statement: every count around the
// group size must come back whole, on a new item and on one saved again
// with fewer.
TEST_F(OutlookStoreTest, EveryPropertyCountComesBack) {
  for (int count : {0, 1, 15, 16, 17, 32, 33, 50}) {
    SCOPED_TRACE(count);
    ItemRecord r = NewRecord();
    for (int i = 0; i < count; ++i) r.Props["P" + std::to_string(1000 + i)] = Variant(i);
    FStore->SaveItem(r, 46000 + count);
    ItemRecord read;
    ASSERT_TRUE(FStore->LoadItem(r.Number, read));
    EXPECT_EQ(Describe(r.Props), Describe(read.Props));

    for (int i = 0; i < count / 2; ++i) r.Props.erase("P" + std::to_string(1000 + i));
    FStore->SaveItem(r, 46001 + count);
    ASSERT_TRUE(FStore->LoadItem(r.Number, read));
    EXPECT_EQ(Describe(r.Props), Describe(read.Props));
  }
}

// Saves inside one transaction go to the file together, or not at all when
// the work fails: no item, no property rows, no number used up.
TEST_F(OutlookStoreTest, TransactionsCommitOrDropTheirSavesTogether) {
  ItemRecord a = NewRecord(), b = NewRecord();
  a.Props["Subject"] = Variant(u"a");
  b.Props["Subject"] = Variant(u"b");
  FStore->InTransaction(true, [&] {
    FStore->SaveItem(a, 46000);
    FStore->InTransaction(false, [&] { FStore->SaveItem(b, 46001); });  // runs in the outer one
  });
  EXPECT_EQ((std::vector<uint32_t>{a.Number, b.Number}), FStore->ItemsIn(FFolder));

  ItemRecord c = NewRecord();
  for (int i = 0; i < 20; ++i) c.Props["P" + std::to_string(i)] = Variant(i);
  EXPECT_THROW(FStore->InTransaction(true,
                                     [&] {
                                       FStore->SaveItem(c, 46002);
                                       throw std::runtime_error("fails after the save");
                                     }),
               std::runtime_error);
  EXPECT_EQ((std::vector<uint32_t>{a.Number, b.Number}), FStore->ItemsIn(FFolder));
  ItemRecord read;
  EXPECT_FALSE(FStore->LoadItem(c.Number, read));
  EXPECT_EQ(46001.0, FStore->LastTime());

  // The store is usable afterwards, and the dropped number is given again.
  ItemRecord d = NewRecord();
  FStore->SaveItem(d, 46003);
  EXPECT_EQ(c.Number, d.Number);
  ASSERT_TRUE(FStore->LoadItem(d.Number, read));
  EXPECT_TRUE(read.Props.empty());
}

// A folder's items are read table by table side by side: every item must get
// its own rows and no other's, also when items before it have none, and a
// read of a few properties gives just those.
TEST_F(OutlookStoreTest, ForEachItemGivesEveryItemItsOwnRows) {
  const uint32_t other = FStore->AddFolder(FStore->TopFolder(), u"Other", 2, kRoleNone);
  std::vector<uint32_t> numbers;
  for (int i = 0; i < 6; ++i) {
    ItemRecord r = NewRecord();
    if (i % 3 != 1) r.Props["Subject"] = Variant(u"item " + std::u16string(1, static_cast<char16_t>(u'0' + i)));
    if (i % 2 == 0) r.Props["Body"] = Variant(u"body");
    r.Props["Categories"] = Variant(u"c");  // near the names asked for below, never one of them
    r.Props["sub"] = Variant(i);
    if (i == 3) {
      r.Recipients.push_back(RecipientRecord{u"Ann", u"ann@example.org"});
      r.Attachments.push_back(AttachmentRecord{});
      r.Recurring = true;
      r.Rule.DayOfWeekMask = 2;
      r.Exceptions.push_back(ExceptionRecord{46007.5, true, {}});
      r.Members.push_back(MemberRecord{u"m", u"m@example.org", u"SMTP"});
    }
    FStore->SaveItem(r, 46000 + i);
    numbers.push_back(r.Number);
    ItemRecord elsewhere = NewRecord();  // rows of another folder's items lie in between
    elsewhere.Folder = other;
    elsewhere.Props["Subject"] = Variant(u"elsewhere");
    elsewhere.Recipients.push_back(RecipientRecord{u"Bob", u"bob@example.org"});
    FStore->SaveItem(elsewhere, 46100 + i);
  }

  std::vector<uint32_t> seen;
  FStore->ForEachItem(FFolder, [&](ItemRecord& r) {
    seen.push_back(r.Number);
    ItemRecord alone;
    ASSERT_TRUE(FStore->LoadItem(r.Number, alone));
    ExpectSameRecord(alone, r);
  });
  EXPECT_EQ(numbers, seen);

  for (const std::vector<std::string>& only : {std::vector<std::string>{"SUBJECT"}, {"sUbJeCt", "body"}}) {
    SCOPED_TRACE(only.back());
    seen.clear();
    FStore->ForEachItem(FFolder, [&](ItemRecord& r) {
      seen.push_back(r.Number);
      ItemRecord alone;
      ASSERT_TRUE(FStore->LoadItem(r.Number, alone));
      PropMap want;
      for (const std::string& name : only)
        if (auto it = alone.Props.find(name); it != alone.Props.end()) want[it->first] = it->second;
      EXPECT_EQ(Describe(want), Describe(r.Props));
      EXPECT_EQ(alone.LastModificationTime, r.LastModificationTime);
      EXPECT_TRUE(r.Recipients.empty() && r.Attachments.empty() && !r.Recurring && r.Exceptions.empty() &&
                  r.Members.empty());
    }, &only);
    EXPECT_EQ(numbers, seen);
  }
}

// Outlook is killed now and then: every item saved before stays, and a save
// that was still open is gone without harming the file.
TEST_F(OutlookStoreTest, AKilledWriterKeepsEveryCommittedSave) {
  const std::string path = FRoot.Path() + "/killed.pst";  // not open in this process
  std::vector<uint32_t> saved;
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::unique_ptr<StoreFile> s = StoreFile::Open(path, true, u"Personal Folders");
    const uint32_t folder = s->AddFolder(s->TopFolder(), u"Contacts", 2, kRoleNone);
    for (int i = 0; i < 3; ++i) {
      ItemRecord r;
      r.Folder = folder;
      r.Class = 40;
      r.MessageClass = "IPM.Contact";
      r.Props["Subject"] = Variant(u"kept " + std::u16string(1, static_cast<char16_t>(u'0' + i)));
      s->SaveItem(r, 46000 + i);
    }
    s->InTransaction(true, [&] {
      ItemRecord open;
      open.Folder = folder;
      open.Props["Subject"] = Variant(u"never committed");
      s->SaveItem(open, 46010);
      raise(SIGKILL);
    });
    _exit(3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

  std::unique_ptr<StoreFile> s = StoreFile::Open(path, false, u"");
  std::vector<std::u16string> subjects;
  const std::vector<FolderRecord> folders = s->Children(s->TopFolder());
  ASSERT_EQ(1u, folders.size());
  s->ForEachItem(folders[0].Number, [&](ItemRecord& r) { subjects.push_back(r.Props["Subject"].ToWide()); });
  EXPECT_EQ((std::vector<std::u16string>{u"kept 0", u"kept 1", u"kept 2"}), subjects);
  EXPECT_EQ(46002.0, s->LastTime());
  ItemRecord more;
  more.Folder = folders[0].Number;
  s->SaveItem(more, 46020);
  EXPECT_EQ(4u, s->ItemCount(folders[0].Number));
}

}  // namespace
}  // namespace qz::platform::outlook
