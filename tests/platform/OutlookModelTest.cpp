// The Outlook stand-in through late binding, as the system's units use it:
// members per class, IDs, moves and deletes, persistence, localised default
// folders, threads with their own Application handles, series with
// occurrences and exceptions, and injected faults.
#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <thread>

#include <unistd.h>

#include "platform/com/ComRuntime.h"
#include "platform/outlook/OutlookApplication.h"
#include "platform/outlook/OutlookModel.h"
#include "platform/rtl/SysUtils.h"
#include "support/FakeTime.h"
#include "support/TestUtil.h"

namespace qz::platform::outlook {
namespace {

using qz::test::TempDir;

// A fresh stand-in root and a joined thread; the model in memory unless a
// test asks for files.
class OutlookModelTest : public ::testing::Test {
 protected:
  // The order matters: the root must be set before the model is used, and the classes registered
  // and the thread joined before App can create an object. The count of live objects is taken
  // last, so it includes whatever the set-up itself keeps alive.
  void SetUp() override {
    setenv("QZ_ROOT", FRoot.Path().c_str(), 1);
    RegisterOutlookClasses();
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    Model::Instance().UseMemoryProfile("en");
    FLive = LiveComObjects();
  }
  // Faults and the model outlive a single test, so both are cleared here or they would reach the
  // next one. The model is reset while the thread is still joined and the root still set; FRoot
  // goes later, with the fixture.
  void TearDown() override {
    ClearMemberFaults();
    Model::Instance().Reset();
    CoUninitialize();
    unsetenv("QZ_ROOT");
  }
  // Switches to a profile kept in files under the test's root.
  void UseFiles(const std::string& language = "en") {
    // Drops the memory profile from SetUp, or the files of an earlier call, before a new profile
    // is made. The language test relies on this, as it calls UseFiles repeatedly on one root.
    Model::Instance().Reset();
    Model::Instance().CreateProfile(language);
  }
  // Goes through the registered class name, as a late-bound client would, and so needs a joined
  // thread.
  static Variant App() { return CreateOleObject("Outlook.Application"); }
  // Asks for a new Application and namespace on each call, so a test that looks something up
  // through Ns() does not lean on a handle it already holds.
  static Variant Ns() { return App().Call("GetNamespace", {Variant("MAPI")}); }
  // Takes Outlook's default folder number, such as 9 for the calendar, 10 for contacts, 12 for
  // notes, 13 for tasks and 3 for deleted items.
  static Variant Folder(int type) { return Ns().Call("GetDefaultFolder", {Variant(type)}); }
  // Turns the error of a late-bound call into its code so that it can be compared. S_OK means
  // nothing was thrown; exceptions of another type pass through and fail the test.
  static HRESULT CodeOf(const std::function<void()>& f) {
    try {
      f();
    } catch (const EOleException& e) {
      return e.ErrorCode;
    }
    return S_OK;
  }

  TempDir FRoot;
  // Live COM objects at the end of SetUp, the baseline for the leak test.
  int64_t FLive = 0;
};

// ---- members per class ---------------------------------------------------------------------------
TEST_F(OutlookModelTest, ClassesOfferTheirMembersAndRefuseOthers) {
  // One row asks whether a new item from a folder knows one member name.
  struct Case {
    int Folder;
    int ItemType;  // -1: the folder's default
    int Class;
    const char* Member;
    bool Exists;
  };
  const Case cases[] = {
      {9, -1, 26, "Start", true},
      {9, -1, 26, "Duration", true},
      {9, -1, 26, "GetRecurrencePattern", true},
      {9, -1, 26, "Recipients", true},
      {9, -1, 26, "ReminderMinutesBeforeStart", true},
      {9, -1, 26, "MAPIOBJECT", true},
      {9, -1, 26, "FileAs", false},
      {13, -1, 48, "DueDate", true},
      {13, -1, 48, "Owner", true},
      {13, -1, 48, "GetRecurrencePattern", true},
      {13, -1, 48, "Location", false},
      {11, -1, 42, "Type", true},
      {11, -1, 42, "Companies", true},
      {11, -1, 42, "Status", false},
      {11, -1, 42, "Complete", false},
      {11, -1, 42, "GetRecurrencePattern", false},
      {12, -1, 44, "Color", true},
      {12, -1, 44, "Subject", true},
      {12, -1, 44, "Sensitivity", false},
      {10, -1, 40, "UserCertificate", true},
      {10, -1, 40, "TTYTDDTelephoneNumber", true},
      {10, -1, 40, "HomeAddress", true},
      {10, -1, 40, "SelectedMailingAddress", true},
      {10, -1, 40, "Recipients", false},
      {10, 7, 69, "MemberCount", true},
      {10, 7, 69, "GetMember", true},
      {10, 7, 69, "Email1Address", false},
      {6, -1, 43, "Recipients", true},
      {6, -1, 43, "DueDate", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Member) + " of class " + std::to_string(c.Class));
    Variant items = Folder(c.Folder).Get("Items");
    // Without an argument Add makes the folder's default kind; with one it can make another, as
    // type 7 in the contacts folder gives class 69 where the default gives 40.
    Variant item = c.ItemType < 0 ? items.Call("Add") : items.Call("Add", {Variant(c.ItemType)});
    EXPECT_EQ(c.Class, item.Get("Class").ToInt());
    // Only an unknown name counts as missing. Methods such as GetMember are read like properties
    // here and may fail for another reason, which still shows that the name exists.
    HRESULT hr = CodeOf([&] { item.Get(c.Member); });
    if (c.Exists)
      EXPECT_NE(DISP_E_UNKNOWNNAME, hr);
    else
      EXPECT_EQ(DISP_E_UNKNOWNNAME, hr);
  }
}

TEST_F(OutlookModelTest, WritesFollowOutlooksRules) {
  Variant appt = Folder(9).Get("Items").Call("Add");
  // End is never written: 09:00 plus a duration of 90 minutes has to give 10:30.
  appt.Put("Start", Variant::Date(EncodeDate(2026, 3, 2) + EncodeTime(9, 0, 0, 0)));
  appt.Put("Duration", Variant(90));
  EXPECT_DOUBLE_EQ(EncodeDate(2026, 3, 2) + EncodeTime(10, 30, 0, 0), appt.Get("End").ToDate());
  // Moving the start keeps the length.
  appt.Put("Start", Variant::Date(EncodeDate(2026, 3, 3) + EncodeTime(8, 0, 0, 0)));
  EXPECT_EQ(90, appt.Get("Duration").ToInt());
  // A value outside the enumeration is refused at the assignment, not at Save.
  EXPECT_EQ(E_INVALIDARG, CodeOf([&] { appt.Put("BusyStatus", Variant(9)); }));

  Variant task = Folder(13).Get("Items").Call("Add");
  // Complete, Status and PercentComplete move together: completing sets status 2 and 100 percent,
  // and going back to status 1 clears Complete.
  task.Put("Complete", Variant(true));
  EXPECT_EQ(2, task.Get("Status").ToInt());
  EXPECT_EQ(100, task.Get("PercentComplete").ToInt());
  task.Put("Status", Variant(1));
  EXPECT_FALSE(task.Get("Complete").ToBool());

  Variant note = Folder(12).Get("Items").Call("Add");
  // A note's subject is the first line of its body. Writing it fails with "member not found" and
  // not "unknown name", because the name exists for reading.
  note.Put("Body", Variant("Shopping\r\nmilk, eggs"));
  EXPECT_EQ("Shopping", note.Get("Subject").ToUTF8());
  EXPECT_EQ(DISP_E_MEMBERNOTFOUND, CodeOf([&] { note.Put("Subject", Variant("x")); }));

  Variant contact = Folder(10).Get("Items").Call("Add");
  // The full address is built from its parts, with CRLF between street and city, and the link
  // works both ways: emptying the whole empties the city.
  contact.Put("HomeAddressStreet", Variant("1 Main St"));
  contact.Put("HomeAddressCity", Variant("Springfield"));
  EXPECT_EQ("1 Main St\r\nSpringfield", contact.Get("HomeAddress").ToUTF8());
  contact.Put("HomeAddress", Variant(""));
  EXPECT_EQ("", contact.Get("HomeAddressCity").ToUTF8());
}

// ---- IDs, moves and deletes ----------------------------------------------------------------------------
TEST_F(OutlookModelTest, EntryIdsAreUpperHexOfStoreAndNumber) {
  Variant cal = Folder(9);
  Variant item = cal.Get("Items").Call("Add");
  // An item has no ID until its first save.
  EXPECT_EQ("", item.Get("EntryID").ToUTF8());
  item.Put("Subject", Variant("Review"));
  item.Call("Save");
  const std::string id = item.Get("EntryID").ToUTF8();
  const std::string store = cal.Get("StoreID").ToUTF8();
  // A store ID is eight zeros and 32 hex digits, 40 in all. An entry ID repeats those 40 and adds
  // eight digits for the number within the store, which makes 48.
  EXPECT_TRUE(std::regex_match(store, std::regex("00000000[0-9A-F]{32}")));
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9A-F]{48}")));
  EXPECT_EQ(store, id.substr(0, 40));

  // Lookup has to accept lower-case digits, while the item found still reports its ID in upper
  // case.
  std::string lower = id;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  Variant again = Ns().Call("GetItemFromID", {Variant(lower), Variant(store)});
  EXPECT_EQ("Review", again.Get("Subject").ToUTF8());
  EXPECT_EQ(id, again.Get("EntryID").ToUTF8());

  // A top folder's ID is its store's top of the information store.
  Variant top = Ns().Get("Folders").Call("Item", {Variant(1)});
  EXPECT_EQ(store, top.Get("StoreID").ToUTF8());
  EXPECT_EQ(top.Get("EntryID").ToUTF8(), cal.Get("Parent").Get("EntryID").ToUTF8());

  // The wrong store ID does not find it.
  Variant other = Ns();
  // A second store gives a store ID that is well formed but does not belong to the item; added
  // stores follow the default one, hence index 2.
  other.Call("AddStore", {Variant(FRoot.File("other.pst"))});
  Variant otherTop = other.Get("Folders").Call("Item", {Variant(2)});
  EXPECT_EQ(MAPI_E_NOT_FOUND, CodeOf([&] {
              Ns().Call("GetItemFromID", {Variant(id), otherTop.Get("StoreID")});
            }));
  // Keeps the right store part and swaps the number for one that was not given out, so the number
  // alone decides the failure.
  EXPECT_EQ(MAPI_E_NOT_FOUND, CodeOf([&] { Ns().Call("GetItemFromID", {Variant(id.substr(0, 40) + "7FFFFFFF")}); }));
}

TEST_F(OutlookModelTest, MoveGivesNewIdAndDeleteGoesThroughDeletedItems) {
  Variant cal = Folder(9);
  Variant sub = cal.Get("Folders").Call("Add", {Variant("Projects"), Variant(9)});
  // A folder added with folder type 9 holds items of type 1, appointments; the two numberings
  // differ.
  EXPECT_EQ(1, sub.Get("DefaultItemType").ToInt());
  Variant item = cal.Get("Items").Call("Add");
  item.Put("Subject", Variant("Standup"));
  item.Call("Save");
  const std::string oldId = item.Get("EntryID").ToUTF8();

  // Move returns a new handle with a new ID. The old handle can still tell its former ID, but
  // reading other data through it fails, and the former ID finds nothing.
  Variant moved = item.Call("Move", {sub});
  const std::string newId = moved.Get("EntryID").ToUTF8();
  EXPECT_NE(oldId, newId);
  EXPECT_EQ("Standup", moved.Get("Subject").ToUTF8());
  EXPECT_EQ(oldId, item.Get("EntryID").ToUTF8());  // the old handle keeps its ID
  EXPECT_EQ(MAPI_E_OBJECT_DELETED, CodeOf([&] { item.Get("Subject"); }));
  EXPECT_EQ(MAPI_E_NOT_FOUND, CodeOf([&] { Ns().Call("GetItemFromID", {Variant(oldId)}); }));
  EXPECT_EQ(0, cal.Get("Items").Get("Count").ToInt());
  EXPECT_EQ(1, sub.Get("Items").Get("Count").ToInt());

  // The first delete is another move, into folder 3, so the item changes its ID again; the second
  // one, made inside that folder, removes it.
  moved.Call("Delete");
  Variant deleted = Folder(3);
  ASSERT_EQ(1, deleted.Get("Items").Get("Count").ToInt());
  Variant inBin = deleted.Get("Items").Call("Item", {Variant(1)});
  const std::string binId = inBin.Get("EntryID").ToUTF8();
  EXPECT_NE(newId, binId);
  inBin.Call("Delete");  // final
  EXPECT_EQ(0, deleted.Get("Items").Get("Count").ToInt());
  EXPECT_EQ(MAPI_E_NOT_FOUND, CodeOf([&] { Ns().Call("GetItemFromID", {Variant(binId)}); }));
}

TEST_F(OutlookModelTest, NumbersAreNeverReusedAfterARestart) {
  // Needs files, since a memory profile would have nothing to read back after the reset.
  UseFiles();
  Variant item = Folder(9).Get("Items").Call("Add");
  item.Call("Save");
  const std::string first = item.Get("EntryID").ToUTF8();
  item.Call("Delete");
  // Removes the item for good. The files then hold no item to show which number was in use, so the
  // store itself has to remember how far it had counted.
  Folder(3).Get("Items").Call("Item", {Variant(1)}).Call("Delete");

  Model::Instance().Reset();  // a new process reads the profile from its files
  Variant next = Folder(9).Get("Items").Call("Add");
  next.Call("Save");
  const std::string second = next.Get("EntryID").ToUTF8();
  // An equal store part proves that the same store was opened again; otherwise comparing the
  // numbers would mean nothing.
  EXPECT_EQ(first.substr(0, 40), second.substr(0, 40));
  EXPECT_GT(std::stoul(second.substr(40), nullptr, 16), std::stoul(first.substr(40), nullptr, 16));
}

TEST_F(OutlookModelTest, ModificationTimesRiseWhileTheClockStandsStill) {
  // With a zone offset of zero and the clock stopped at 09:30, the time stamped on the item is
  // known exactly.
  qz::test::FixedTimeZone zone(0);
  qz::test::FakeClock clock(qz::test::SystemTime(2026, 3, 1, 9, 30));
  Variant item = Folder(12).Get("Items").Call("Add");
  item.Put("Body", Variant("a"));
  item.Call("Save");
  double t1 = item.Get("LastModificationTime").ToDate();
  EXPECT_NEAR(EncodeDate(2026, 3, 1) + EncodeTime(9, 30, 0, 0), t1, 1e-9);
  item.Put("Body", Variant("b"));
  item.Call("Save");
  double t2 = item.Get("LastModificationTime").ToDate();
  // Dates count days, so the difference times 86400 is in seconds. The second save lands one
  // second after the first although the clock did not move, which keeps the two saves apart.
  EXPECT_NEAR(1.0, (t2 - t1) * 86400.0, 1e-6);
}

// ---- profile, stores, languages -------------------------------------------------------------------------------
TEST_F(OutlookModelTest, DefaultFolderNamesFollowTheProfileLanguage) {
  struct Case {
    const char* Language;
    int Folder;
    const char* Name;
  };
  // The last name is split into two literals because the "c" after \xA2 would otherwise be read as
  // another hex digit.
  const Case cases[] = {{"en", 9, "Calendar"},   {"en", 3, "Deleted Items"}, {"de", 9, "Kalender"},
                        {"de", 10, "Kontakte"},  {"de", 12, "Notizen"},      {"de", 13, "Aufgaben"},
                        {"fr", 9, "Calendrier"}, {"fr", 13, "T\xC3\xA2" "ches"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Language);
    UseFiles(c.Language);
    EXPECT_EQ(c.Name, Folder(c.Folder).Get("Name").ToUTF8());
  }
}

TEST_F(OutlookModelTest, AddedStoreAppearsAsTopFolderAndKeepsItsFileWhenRemoved) {
  UseFiles();
  const std::string pst = FRoot.File("account.pst");
  Variant ns = Ns();
  ASSERT_EQ(1, ns.Get("Folders").Get("Count").ToInt());
  ns.Call("AddStore", {Variant(pst)});
  ASSERT_EQ(2, ns.Get("Folders").Get("Count").ToInt());
  Variant root = ns.Get("Folders").Call("Item", {Variant(2)});
  // The new name is kept in the store's own file, which is what lets the store be found by name
  // once it is added again.
  root.Put("Name", Variant("Norvane"));
  Variant cal = root.Get("Folders").Call("Add", {Variant("Calendar"), Variant(9)});
  Variant item = cal.Get("Items").Call("Add");
  item.Put("Subject", Variant("kept"));
  item.Call("Save");
  EXPECT_EQ(MAPI_E_NOT_FOUND, CodeOf([&] { root.Get("Folders").Call("Item", {Variant("Missing")}); }));
  // Names are matched without regard to case, and the folder still reports its stored spelling.
  EXPECT_EQ("Calendar", root.Get("Folders").Call("Item", {Variant("calendar")}).Get("Name").ToUTF8());

  EXPECT_EQ(E_INVALIDARG, CodeOf([&] { ns.Call("AddStore", {Variant("")}); }));
  // Takes the store out of the profile and leaves its file on disk, as the check with access
  // shows.
  ns.Call("RemoveStore", {root});
  EXPECT_EQ(1, ns.Get("Folders").Get("Count").ToInt());
  EXPECT_EQ(0, access(pst.c_str(), F_OK));

  // Adding a path that already holds a store opens it and must not start an empty one, or the
  // saved item would be gone.
  ns.Call("AddStore", {Variant(pst)});
  Variant back = ns.Get("Folders").Call("Item", {Variant("Norvane")});
  EXPECT_EQ("kept",
            back.Get("Folders").Call("Item", {Variant("Calendar")}).Get("Items").Call("Item", {Variant(1)}).Get("Subject").ToUTF8());
}

TEST_F(OutlookModelTest, StoreFileReadsBackThroughPythonSqlite) {
  UseFiles();
  Variant item = Folder(10).Get("Items").Call("Add");
  item.Put("FileAs", Variant("O'Brien, Pat"));
  item.Put("Email1Address", Variant("pat@example.com"));
  item.Put("Birthday", Variant::Date(EncodeDate(1980, 5, 17)));
  item.Call("Save");
  const std::string id = item.Get("EntryID").ToUTF8();
  // The table key is the last eight hex digits of the entry ID, read as a decimal number.
  const std::string number = std::to_string(std::stoul(id.substr(40), nullptr, 16));
  // The store is a plain SQLite file. A separate process reads it while the model still has the
  // profile loaded, so the rows are visible only if Save has committed them.
  std::string out = qz::test::RunPython(
      "import sqlite3, sys\n"
      "db = sqlite3.connect(sys.argv[1] if len(sys.argv) > 1 else '" +
      Model::Instance().ProfileFolder() + "/Outlook.pst')\n"
      "n = " + number + "\n"
      "cls, mc = db.execute('select class, message_class from items where number=?', (n,)).fetchone()\n"
      "props = dict(db.execute('select name, value from props where item=?', (n,)).fetchall())\n"
      "folder = db.execute('select f.name from folders f join items i on i.folder=f.number where i.number=?', (n,)).fetchone()[0]\n"
      "uid = db.execute(\"select value from meta where key='uid'\").fetchone()[0]\n"
      "print(cls, mc, folder, props['FileAs'], props['Email1Address'], props['Birthday'], uid)\n");
  // The birthday is stored as a day count and Python prints it as a float: 1980-05-17 is day 29358
  // and appears as "29358.0". The uid in the meta table is the 32 digits that follow the eight
  // zeros of the ID.
  EXPECT_EQ("40 IPM.Contact Contacts O'Brien, Pat pat@example.com " + std::to_string(static_cast<int>(EncodeDate(1980, 5, 17))) +
                ".0 " + id.substr(8, 32) + "\n",
            out);
}

// ---- threads ---------------------------------------------------------------------------------------------------
TEST_F(OutlookModelTest, ThreadsHaveTheirOwnHandlesAndUnsavedEditsStayOnTheirHandle) {
  // Each thread gets an item of its own, so the result does not depend on how the two interleave.
  Variant items = Folder(13).Get("Items");
  Variant a = items.Call("Add");
  a.Put("Subject", Variant("A"));
  a.Call("Save");
  Variant b = items.Call("Add");
  b.Put("Subject", Variant("B"));
  b.Call("Save");
  const std::string idA = a.Get("EntryID").ToUTF8(), idB = b.Get("EntryID").ToUTF8();

  auto worker = [](std::string id, std::string subject, bool save, std::string seenByOther) {
    // COM is joined per thread. The inner block then makes sure that every handle is released
    // before the thread leaves COM again.
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    {
      Variant ns = CreateOleObject("Outlook.Application").Call("GetNamespace", {Variant("MAPI")});
      Variant item = ns.Call("GetItemFromID", {Variant(id)});
      item.Put("Subject", Variant(subject));
      if (save) item.Call("Save");
      // Another handle on the same thread sees only what was saved.
      Variant other = ns.Call("GetItemFromID", {Variant(id)});
      EXPECT_EQ(seenByOther, other.Get("Subject").ToUTF8());
    }
    CoUninitialize();
  };
  std::thread t1(worker, idA, "A2", true, "A2");
  // This thread never saves, so its second handle still has to read "B" although the first one
  // holds an edit.
  std::thread t2(worker, idB, "B-unsaved", false, "B");
  t1.join();
  t2.join();
  // Reads again through new handles once both threads are done: the saved edit has stayed and the
  // unsaved one went with its handle.
  EXPECT_EQ("A2", Ns().Call("GetItemFromID", {Variant(idA)}).Get("Subject").ToUTF8());
  EXPECT_EQ("B", Ns().Call("GetItemFromID", {Variant(idB)}).Get("Subject").ToUTF8());
}

TEST_F(OutlookModelTest, CreationNeedsAThreadThatJoinedCom) {
  HRESULT hr = S_OK;
  // The thread skips CoInitializeEx on purpose. The result is written through a reference and is
  // safe to read after the join.
  std::thread t([&] { hr = CodeOf([] { CreateOleObject("Outlook.Application"); }); });
  t.join();
  EXPECT_EQ(CO_E_NOTINITIALIZED, hr);
}

TEST_F(OutlookModelTest, ASaveOverAChangeMadeMeanwhileIsRefused) {
  Variant item = Folder(9).Get("Items").Call("Add");
  item.Call("Save");
  const std::string id = item.Get("EntryID").ToUTF8();
  // Both handles open the same saved state. Saving the first makes the second outdated, so its
  // save is refused and does not overwrite "one".
  Variant first = Ns().Call("GetItemFromID", {Variant(id)});
  Variant second = Ns().Call("GetItemFromID", {Variant(id)});
  first.Put("Subject", Variant("one"));
  first.Call("Save");
  second.Put("Subject", Variant("two"));
  EXPECT_EQ(MAPI_E_OBJECT_CHANGED, CodeOf([&] { second.Call("Save"); }));
  EXPECT_EQ("one", Ns().Call("GetItemFromID", {Variant(id)}).Get("Subject").ToUTF8());
}

// ---- series ------------------------------------------------------------------------------------------------------
TEST_F(OutlookModelTest, SeriesOccurrencesBecomeExceptionsOfTheSeries) {
  Variant appt = Folder(9).Get("Items").Call("Add");
  const double start = EncodeDate(2026, 3, 3) + EncodeTime(10, 0, 0, 0);  // a Tuesday
  appt.Put("Subject", Variant("Weekly"));
  appt.Put("Start", Variant::Date(start));
  appt.Put("Duration", Variant(30));
  // Asking for the pattern is what turns a single appointment into a series; no other call marks
  // it as recurring.
  Variant pattern = appt.Call("GetRecurrencePattern");
  pattern.Put("RecurrenceType", Variant(1));
  pattern.Put("DayOfWeekMask", Variant(4 | 16));  // Tuesday, Thursday
  // Six occurrences on Tuesdays and Thursdays from 3 March fall on 3, 5, 10, 12, 17 and 19 March,
  // so the end date checked below is derived from the count.
  pattern.Put("Occurrences", Variant(6));
  appt.Call("Save");
  EXPECT_TRUE(appt.Get("IsRecurring").ToBool());
  EXPECT_EQ(1, appt.Get("RecurrenceState").ToInt());
  EXPECT_DOUBLE_EQ(EncodeDate(2026, 3, 19), appt.Call("GetRecurrencePattern").Get("PatternEndDate").ToDate());

  const double thursday = EncodeDate(2026, 3, 5) + EncodeTime(10, 0, 0, 0);
  // An occurrence is looked up by its exact start, date and time together.
  Variant occ = appt.Call("GetRecurrencePattern").Call("GetOccurrence", {Variant::Date(thursday)});
  // An occurrence has no ID of its own. It is told apart from its series by its date.
  EXPECT_EQ(appt.Get("EntryID").ToUTF8(), occ.Get("EntryID").ToUTF8());
  occ.Put("Subject", Variant("Moved"));
  // Moves the occurrence from 10:00 to 11:00, one hour being 1/24 of a day. Saving it records an
  // exception in the series and leaves the other dates alone.
  occ.Put("Start", Variant::Date(thursday + 1.0 / 24));
  occ.Call("Save");
  appt.Call("GetRecurrencePattern").Call("GetOccurrence", {Variant::Date(EncodeDate(2026, 3, 10) + EncodeTime(10, 0, 0, 0))}).Call("Delete");

  // A fresh handle shows that both exceptions were stored by the occurrence's own Save and Delete,
  // without another Save on the series.
  Variant series = Ns().Call("GetItemFromID", {appt.Get("EntryID")});
  Variant exceptions = series.Call("GetRecurrencePattern").Get("Exceptions");
  // The moved 5 March and the deleted 10 March, listed in that order.
  ASSERT_EQ(2, exceptions.Get("Count").ToInt());
  Variant changed = exceptions.Call("Item", {Variant(1)});
  // The original date stays at the slot the pattern had produced, 10:00, and does not follow the
  // move to 11:00.
  EXPECT_DOUBLE_EQ(thursday, changed.Get("OriginalDate").ToDate());
  EXPECT_FALSE(changed.Get("Deleted").ToBool());
  EXPECT_EQ("Moved", changed.Get("AppointmentItem").Get("Subject").ToUTF8());
  // Moving the start of an occurrence keeps its length, as with a single appointment.
  EXPECT_EQ(30, changed.Get("AppointmentItem").Get("Duration").ToInt());
  Variant gone = exceptions.Call("Item", {Variant(2)});
  EXPECT_TRUE(gone.Get("Deleted").ToBool());
  // A deleted occurrence has no item left to hand out.
  EXPECT_EQ(MAPI_E_NOT_FOUND, CodeOf([&] { gone.Get("AppointmentItem"); }));
  // The deleted and the moved-away slots no longer exist; the moved one is found at its new time.
  Variant p = series.Call("GetRecurrencePattern");
  EXPECT_EQ(MAPI_E_NOT_FOUND, CodeOf([&] { p.Call("GetOccurrence", {Variant::Date(thursday)}); }));
  EXPECT_EQ("Moved", p.Call("GetOccurrence", {Variant::Date(thursday + 1.0 / 24)}).Get("Subject").ToUTF8());
  // One day later is Friday 6 March, a day that the weekday mask does not contain.
  EXPECT_EQ(MAPI_E_NOT_FOUND, CodeOf([&] { p.Call("GetOccurrence", {Variant::Date(thursday + 1.0)}); }));
}

// ---- faults ------------------------------------------------------------------------------------------------------
TEST_F(OutlookModelTest, InjectedFaultsAndUnopenableStores) {
  // The fault hits the second matching call and no other: the first save works, the second fails
  // with the given code, and the third, made without a guard, has to work again.
  InjectMemberFault("AppointmentItem", "Save", 2, MAPI_E_NO_ACCESS);
  Variant item = Folder(9).Get("Items").Call("Add");
  item.Call("Save");
  EXPECT_EQ(MAPI_E_NO_ACCESS, CodeOf([&] { item.Call("Save"); }));
  item.Call("Save");

  // Replaces the profile, so the appointment above plays no part in the store count.
  UseFiles();
  const std::string pst = FRoot.File("broken.pst");
  Ns().Call("AddStore", {Variant(pst)});
  ASSERT_EQ(2, Ns().Get("Folders").Get("Count").ToInt());
  // A store that cannot be opened drops out of the folder list without an error, so the count
  // falls from 2 to 1.
  Model::Instance().SetStoreUnopenable(pst, true);
  EXPECT_EQ(1, Ns().Get("Folders").Get("Count").ToInt());
}

TEST_F(OutlookModelTest, NothingLeaksOnceHandlesAreGone) {
  {
    // Touches the object kinds that refer to one another: item, pattern, recipients and folder
    // collections. The enclosing block ends their handles before the count is compared.
    Variant appt = Folder(9).Get("Items").Call("Add");
    appt.Call("GetRecurrencePattern").Put("Occurrences", Variant(3));
    appt.Call("Save");
    appt.Get("Recipients").Call("Add", {Variant("a@example.com")});
    Variant f = Ns().Get("Folders").Call("Item", {Variant(1)}).Get("Folders");
    f.Get("Count");
  }
  // Equal to the baseline only if each object made above was released, including the temporaries
  // inside the chained calls.
  EXPECT_EQ(FLive, LiveComObjects());
}

}  // namespace
}  // namespace qz::platform::outlook

namespace qz::platform::outlook {
namespace {

// Sets up the same surroundings as OutlookModelTest, without the object count and the clearing of
// faults, which the walk test does not use.
class OutlookWalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("QZ_ROOT", FRoot.Path().c_str(), 1);
    RegisterOutlookClasses();
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    Model::Instance().UseMemoryProfile("en");
  }
  // Undoes SetUp in reverse, so the model lets go of its objects while the thread is still joined.
  void TearDown() override {
    Model::Instance().Reset();
    CoUninitialize();
    unsetenv("QZ_ROOT");
  }
  qz::test::TempDir FRoot;
};

// GetFirst / GetNext / GetLast / GetPrevious walk items and folders in
// their order and give Nothing past either end.
TEST_F(OutlookWalkTest, CollectionsWalkBothWays) {
  Variant ns = CreateOleObject("Outlook.Application").Call("GetNamespace", {Variant("MAPI")});
  Variant tasks = ns.Call("GetDefaultFolder", {Variant(13)});
  for (const char* s : {"a", "b", "c"}) {
    // Saved one by one, so that the walk can be checked against the order a, b, c.
    Variant t = tasks.Get("Items").Call("Add");
    t.Put("Subject", Variant(s));
    t.Call("Save");
  }
  // Fetched once and kept, because GetNext and GetPrevious continue from where the last call on
  // this collection left off.
  Variant items = tasks.Get("Items");
  std::string forward;
  // The end is marked by a value whose object pointer is null, not by an error, so the loop tests
  // ToDispatch.
  for (Variant i = items.Call("GetFirst"); !i.IsEmpty() && i.ToDispatch(); i = items.Call("GetNext"))
    forward += i.Get("Subject").ToUTF8();
  EXPECT_EQ("abc", forward);
  // Asking again past the end still gives Nothing and does not start over.
  EXPECT_FALSE(items.Call("GetNext").ToDispatch());
  std::string backward;
  // GetLast sets a new position, so the walk back works although the forward walk had run off the
  // end.
  for (Variant i = items.Call("GetLast"); i.ToDispatch(); i = items.Call("GetPrevious"))
    backward += i.Get("Subject").ToUTF8();
  EXPECT_EQ("cba", backward);

  // Fetched before the two folders are added, so the collection has to show later additions; the
  // walk then goes from y to x and ends.
  Variant folders = tasks.Get("Folders");
  folders.Call("Add", {Variant("x")});
  folders.Call("Add", {Variant("y")});
  EXPECT_EQ("y", folders.Call("GetLast").Get("Name").ToUTF8());
  EXPECT_EQ("x", folders.Call("GetPrevious").Get("Name").ToUTF8());
  EXPECT_FALSE(folders.Call("GetPrevious").ToDispatch());
}

}  // namespace
}  // namespace qz::platform::outlook
