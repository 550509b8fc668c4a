// The server-to-Outlook writer against the loopback groupware server and the
// Outlook stand-in: each kind written from a seeded server item (every
// property compared), times under several zone differences, recurrence
// rules against dateutil's rrule, changed and deleted occurrences, meetings,
// contact locations and phones, list members and their addresses against
// Python's parseaddr, attachments with hostile names, downloads that fail at
// each command, and the notes of the writer's own saves.
#include "sync/WriteItemUnit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "base/StringUnit.h"
#include "base/SystemUnit.h"
#include "platform/com/ComRuntime.h"
#include "platform/outlook/OutlookApplication.h"
#include "platform/outlook/OutlookJson.h"
#include "platform/outlook/OutlookModel.h"
#include "platform/outlook/OutlookObjects.h"
#include "platform/outlook/SafeItems.h"
#include "sync/CertUnit.h"
#include "sync/FolderMapUnit.h"
#include "sync/ItemsListUnit.h"
#include "sync/SendItemUnit.h"
#include "sync/SettingsTestSupport.h"
#include "sync/SyncControlUnit.h"
#include "testsupport/GWItemReadCommands.h"
#include "testsupport/GWServer.h"
#include "testsupport/GWWire.h"

namespace qz {
namespace {

using platform::Variant;
using gwserver::GWAnswer;
using gwserver::GWAttachment;
using gwserver::GWContact;
using gwserver::GWEvent;
using gwserver::GWFields;
using gwserver::GWGroup;
using gwserver::GWLocation;
using gwserver::GWRecurrence;
using gwserver::GWServer;
using gwserver::GWStore;
namespace ol = platform::outlook;
namespace fs = std::filesystem;

// Outlook date-times count in days, so times of day are written here as minutes after midnight
// times this: 570 * kMinute is 09:30.
constexpr double kMinute = 1.0 / 1440;
// Half of this is the tolerance wherever dates are compared, because a time such as 1/1440 of a
// day has no exact binary value and sums of such fractions drift in the last digits.
constexpr double kSecond = 1.0 / 86400;
// 2000-01-01: Julian day number and date-time.
constexpr int32_t kDay2000 = 2451545;
// Same day on Outlook's scale, where 0 is 1899-12-30. Server day kDay2000 + n is Outlook day
// kDate2000 + n, so kDay2000 + 3 and 36529 both mean 2000-01-04. The tests seed with one scale and
// compare with the other.
constexpr double kDate2000 = 36526;

// Values are std::string, as the server keeps its fields as text, so numbers pass through Num
// first. A field that is not listed stays unset, which several tests use to see what the writer
// makes of a missing value.
GWFields Fields(std::initializer_list<std::pair<const char*, std::string>> Values) {
  GWFields f;
  for (const auto& [n, v] : Values) f.Set(n, v);
  return f;
}

// Takes long long so that int, int32_t and llround results go through one function without an
// ambiguous overload.
std::string Num(long long Value) { return std::to_string(Value); }

// The commands of the item download (and the noop a test sends first).
const char* const kWrapped[] = {"noop",
                                "geteventinfo",
                                "getcontactinfo",
                                "geteventreminders",
                                "geteventnotetext",
                                "geteventrecurrence",
                                "geteventexception",
                                "geteventcontacts",
                                "getcontactlocations",
                                "getcontactlocationphones",
                                "getcontactcertificate",
                                "getattachmentlist",
                                "getattachment"};

// Joins both ends for each test: an in-memory Outlook profile with one folder for each item type,
// and a loopback server with one user and the group G1. A test seeds server items, calls Write or
// WriteNew, and then checks what was saved, which commands arrived and which saves were noted.
// Hooks, the read timeout and the Outlook model are global, so SetUp installs them and TearDown
// has to put them back.
class WriteItemTest : public test::SettingsFixture {
 protected:
  // The order carries weight. The folders must exist before their entry IDs go into the account,
  // the server must listen before its port is known, and MapAccountFolders and Login need the
  // filled account. The save hook comes last.
  void SetUp() override {
    SettingsFixture::SetUp();
    BEEPReadTimeoutMs = 10000;  // a bound for a broken test only
    ol::RegisterOutlookClasses();
    ol::RegisterSafeItemClasses();
    ol::Model::Instance().UseMemoryProfile("en");
    FLog = FRoot.File("debug.log");
    DebugInit(FLog, &AddinDebug);
    GlobalSettings.Logging = true;
    SessionControlHooks().CacheDefaultFolderNames = CacheDefaultFolderNames;
    // Lets the settings code free the folder and item lists that hang on an account. This fixture
    // creates the index list itself and relies on this hook to release it when ResetSettings drops
    // the account.
    SettingsHooks().FreeAccountObjects = [](TUserSetting& s) {
      FreeFolderList(s);
      FreeItemLists(s);
    };
    ASSERT_TRUE(OutlookLogon(true, Variant()));
    if (!UserSettings) UserSettings = new TObjectCollection;

    // The account gets a store of its own. Outlook collections count from 1, so the root folder
    // taken from position 2 just below is the one of this added store, after the profile's own.
    ThreadNamespace.Call("AddStore", {Variant(FRoot.File("account.pst"))});
    FRootFolder = ThreadFolders.Call("Item", {Variant(2)});
    // These are Outlook's folder type numbers: 9 calendar, 10 contacts, 11 journal, 12 notes, 13
    // tasks. The tests pass the same numbers to the writer, and FFolders is keyed by them.
    for (int type : {9, 10, 11, 12, 13})
      FFolders[type] = FRootFolder.Get("Folders").Call("Add", {Variant("F" + Num(type)), Variant(type)});

    StartServer();

    // UserSettings owns the account once it is added, so the fixture keeps a plain pointer and
    // does not delete it. The pointer is dead after ResetSettings.
    FAccount = new TUserSetting;
    UserSettings->Add(FAccount);
    FAccount->Section = FAccount->Email = "a@x.org";
    FAccount->Pass = "pw";
    FAccount->PlainText = 1;
    FAccount->Server = "127.0.0.1:" + Num(FServer->Port());
    FAccount->MAPIEntryID = Id(FRootFolder);
    FAccount->MAPIStoreID = FRootFolder.Get("StoreID").ToUTF8();
    FAccount->CalendarEntryID = Id(FFolders[9]);
    FAccount->ContactEntryID = Id(FFolders[10]);
    FAccount->JournalEntryID = Id(FFolders[11]);
    FAccount->NoteEntryID = Id(FFolders[12]);
    FAccount->TaskEntryID = Id(FFolders[13]);
    FAccount->DoEvents = FAccount->DoTasks = FAccount->DoNotes = FAccount->Contacts = FAccount->DoJournal = true;
    // Starts empty. ItemReferenceAttachments fills it to let the writer find the Outlook item that
    // belongs to a server ID.
    FAccount->Index = new TItemsList(true);
    ASSERT_TRUE(MapAccountFolders(*FAccount));
    Login();
    // Each note must name a saved item with the stamp the store holds for it.
    WriteItemHooks().NoteOwnWrite = [this](TUserSetting& s, const Variant& item) {
      EXPECT_EQ(&s, FAccount);
      const std::string id = item.Get("EntryID").ToUTF8();
      EXPECT_NEAR(item.Get("LastModificationTime").ToDate(), Record(id).LastModificationTime, kSecond / 2);
      // Kept in the order of the saves, duplicates included, so a test can check both how often
      // the writer saved and which item each save was for.
      FNoted.push_back(id);
    };
  }

  // Takes things down against the order of their dependence: the hook that captures this object
  // first, the logout while the server still answers, the account while Outlook is there, and the
  // folder handles before Outlook is logged off.
  void TearDown() override {
    // The installed hook captures this fixture, so it has to go before the fixture does. A save
    // that came later would otherwise call into a destroyed object.
    WriteItemHooks() = TWriteItemHooks{};
    if (FAccount) FAccount->Logout();
    FServer->Stop();
    ResetSettings();  // frees the account while Outlook is still there
    // Handles into the store are released before the logoff, so that none of them outlives the
    // session and the model that is reset below.
    FRootFolder = Variant();
    FFolders.clear();
    EXPECT_TRUE(OutlookLogon(false, Variant()));
    // MissingSafeItemLibrary sets this switch. Clearing it here covers a test that ends early on a
    // failed assertion, which would otherwise leave the library missing for the tests after it.
    ol::SetSafeItemLibraryMissing(false);
    SessionControlHooks() = TSessionControlHooks{};
    ol::Model::Instance().Reset();
    // The timeout is a global that SetUp shortened, so it is put back for tests outside this
    // fixture.
    BEEPReadTimeoutMs = BEEPReadTimeoutDefault;
    SettingsFixture::TearDown();
  }

  // ---- the server ----------------------------------------------------------------------------
  void StartServer() {
    // Must run before the account is filled, since the port is known only from the running server.
    FServer = std::make_unique<GWServer>();
    // The download commands pass through a switch that refuses one of them
    // or closes the connection after one.
    auto inner = std::make_shared<gwserver::GWDispatcher>();
    // The real handlers go into a second dispatcher. The server's own dispatcher gets wrappers for
    // the names in kWrapped, which count the command, perhaps spoil it, and otherwise pass it on
    // here. Each wrapper holds the shared pointer, so the inner dispatcher lives as long as they
    // do.
    gwserver::RegisterAllCommands(*inner);
    gwserver::RegisterItemReadCommands(*inner);
    for (const char* name : kWrapped)
      FServer->Dispatcher().Register(name, [this, inner](gwserver::GWContext& c, const gwserver::GWCommand& cmd) {
        // Commands are numbered from 0. A test that resets FCounted and sends a noop gives the
        // noop number 0, so the first command of the download is number 1 and FErrAt = 1 refuses
        // exactly that one.
        const int n = FCounted++;
        if (n == FErrAt) return GWAnswer{"<error code='550'>refused</error>", true, nullptr};
        // Unlike the refusal above, this is a successful answer without any content, as if the
        // server knew no such row.
        if (n == FEmptyAt) return GWAnswer{"", false, nullptr};
        // The fault is armed one command early. With FDropAt = 3, command 2 is still answered and
        // the connection closes behind it, so command 3 never arrives. With FDropAt = 1 the noop
        // is the command that arms it, which is why the tests send one.
        if (n + 1 == FDropAt) {
          gwserver::GWFaults f;
          f.CloseAfterFrames = 0;  // after this answer
          FServer->SetFaults(f);
        }
        return inner->Dispatch(c, cmd);
      });
    // User and password match the ones SetUp puts in the account, and G1 is the group that Seed
    // looks up.
    FServer->WithStore([](GWStore& s) {
      s.AddUser("a@x.org", "pw");
      GWGroup& g = s.AddGroup("G1", "a@x.org");
      g.Title = "Mine";
      return 0;
    });
    ASSERT_TRUE(FServer->Start());
  }
  // Also called in the middle of a test, after a dropped connection. The faults are cleared first,
  // since an armed close would end the new session too. Zone difference and rights are set after
  // the login, so the tests start from known values whatever the login found.
  void Login() {
    FServer->SetFaults({});
    ASSERT_TRUE(FAccount->Login(false));
    FAccount->TimeZoneDiff = 0;
    FAccount->AccessRights = 7;
  }
  // Runs f on group G1 inside the store's own access function, so seeding and the server's
  // handlers do not work on the store at the same time. G1 is dereferenced unchecked because
  // StartServer made it. References that f takes into the group should stay inside f.
  template <class F>
  void Seed(F&& f) {
    FServer->WithStore([&](GWStore& s) {
      f(*s.FindGroup("G1"));
      return 0;
    });
  }
  // Creates the event, or reuses the one with this ID. On reuse only the fields are replaced,
  // while reminders, attendees, attachments and the recurrence link stay as an earlier seed left
  // them.
  static GWEvent& AddEvent(GWGroup& g, const std::string& id, GWFields fields) {
    GWEvent& e = g.Events[id];
    e.ID = id;
    e.Fields = std::move(fields);
    return e;
  }
  // Works like AddEvent: a second call with the same ID replaces the fields and keeps locations
  // and certificate. The certificate test calls it for K1 in every round and sets the certificate
  // afterwards.
  static GWContact& AddContact(GWGroup& g, const std::string& id, GWFields fields) {
    GWContact& c = g.Contacts[id];
    c.ID = id;
    c.Fields = std::move(fields);
    return c;
  }
  // Links both ways, because the download goes both ways: the recurrence is asked for by event ID
  // ("geteventrecurrence E1"), its exceptions by recurrence ID ("geteventexception R1").
  static GWRecurrence& AddRecurrence(GWGroup& g, GWEvent& e, const std::string& id, GWFields fields) {
    GWRecurrence& r = g.Recurrences[id];
    r.ID = id;
    r.EventID = e.ID;
    r.Fields = std::move(fields);
    e.RecurrenceID = id;
    return r;
  }
  // The returned reference is for use at once, since adding a further location may move the
  // earlier ones. Code that needs several of them adds all first and then takes them from the
  // list.
  static GWLocation& AddLocation(GWContact& c, const std::string& id, GWFields fields) {
    c.Locations.push_back({});
    c.Locations.back().ID = id;
    c.Locations.back().Fields = std::move(fields);
    return c.Locations.back();
  }
  // AttName is the name the download asks for, AttDesc the one the user sees in Outlook. AttType
  // is "F" for a file, "U" for a link and "I" for a reference to another item, and data holds the
  // bytes, the link or the reference text.
  static void AddAttachment(std::vector<GWAttachment>& list, const std::string& name, const std::string& desc,
                            const std::string& type, const std::string& data) {
    GWAttachment a;
    a.Fields = Fields({{"AttName", name}, {"AttDesc", desc}, {"AttType", type}});
    a.Data = data;
    list.push_back(a);
  }
  // The download commands the server received since the last call, as
  // "name P2" (and " P3" when set).
  std::vector<std::string> TakeCommands() {
    std::vector<std::string> r;
    for (const auto& c : FServer->Commands()) {
      // Item commands have to carry the group's session. The noop that some tests send uses the
      // account's SessionID instead, but Write clears the received list before it starts, so the
      // noop does not turn up here.
      EXPECT_EQ(c.Params[0], FAccount->GroupSession) << c.Command;
      r.push_back(c.Command + " " + c.Params[1] + (c.Params[2].empty() ? "" : " " + c.Params[2]));
    }
    FServer->ClearReceived();
    return r;
  }

  // ---- Outlook ----------------------------------------------------------------------------------
  static std::string Id(const Variant& v) { return v.Get("EntryID").ToUTF8(); }
  // With -1 the folder chooses its own kind of item. The contact folder holds two kinds, so a
  // distribution list is asked for with 7. The new item is not in the folder's count until it is
  // saved.
  Variant NewItem(int folderType, int itemType = -1) {
    Variant items = FFolders[folderType].Get("Items");
    return itemType < 0 ? items.Call("Add") : items.Call("Add", {Variant(itemType)});
  }
  // Counts saved items, so it tells whether a failed write left a new item behind.
  int Count(int folderType) { return FFolders[folderType].Get("Items").Get("Count").ToInt(); }
  // Opens the item afresh from the store. Checks made on it show what was saved, whereas the
  // handle that was written to could also show changes that never reached the store.
  static Variant Reopen(const std::string& entryId) { return ThreadNamespace.Call("GetItemFromID", {Variant(entryId)}); }
  // Reads the stored record past the object model, for things Outlook does not show plainly, such
  // as attachment bytes or list members. It returns a copy, so the model's lock is needed only
  // while loading. If the item is not found, the test fails and an empty record comes back.
  static ol::ItemRecord Record(const std::string& entryId) {
    std::lock_guard<std::recursive_mutex> lock(ol::Model::Instance().Lock());
    uint32_t number = 0;
    ol::StoreFile* s = ol::Model::Instance().StoreOfEntry(entryId, number);
    ol::ItemRecord r;
    EXPECT_TRUE(s && s->LoadItem(number, r)) << entryId;
    return r;
  }
  // The item as stored, and as the handle holds it (with unsaved changes).
  static std::string StoredJson(const std::string& entryId) {
    ol::ItemRecord r = Record(entryId);
    // The modification time in whole seconds is added to the properties, so that a save which
    // changed no property can show up as well.
    return ol::WriteJson(ol::ItemToJson(r, "", "", "")) + " @" + Num(std::llround(r.LastModificationTime * 86400));
  }
  // Gives an empty text when the object is not one of the model's own items, so two such results
  // would compare equal.
  static std::string HandleJson(const Variant& item) {
    platform::ComPtr<ol::OutlookItem> i = HandleOf(item);
    return i ? ol::WriteJson(ol::ItemToJson(i->Record(), "", "", "")) : "";
  }
  // Reaches the model's C++ object behind a COM handle through its private interface ID. Anything
  // else, an empty Variant included, gives an empty pointer.
  static platform::ComPtr<ol::OutlookItem> HandleOf(const Variant& item) {
    platform::ComPtr<platform::IUnknown> unk = item.ToUnknown();
    void* out = nullptr;
    if (!unk || platform::FAILED(unk->QueryInterface(ol::IID_QZOutlookItem, &out)) || !out) return {};
    // The void pointer is an IDispatch pointer, so it is cast to that first and then down to the
    // item. A direct cast would be wrong if IDispatch did not lie at the start of the object.
    // Adopt takes over the reference that QueryInterface added, without counting another.
    return platform::ComPtr<ol::OutlookItem>::Adopt(static_cast<ol::OutlookItem*>(static_cast<platform::IDispatch*>(out)));
  }
  // Reads an appointment's colour through the Redemption library. It throws when the item has no
  // such property. The tag does not fit a signed 32-bit number, hence the int64_t.
  static int64_t ColorProp(const Variant& item) {
    Variant utils = platform::CreateOleObject("Redemption.MAPIUtils");
    return utils.Call("HrGetOneProp", {item.Get("MAPIOBJECT"), Variant(int64_t(0x80210003))}).ToInt64();
  }

  // The item is passed by reference because the writer may replace the handle with a safe object
  // around the same item. Commands received earlier are dropped first, so TakeCommands afterwards
  // lists this write alone.
  bool Write(Variant& item, int folderType, const std::string& id, bool isNew = true, bool isException = false) {
    FServer->ClearReceived();
    return WriteOutlookItem(*FAccount, item, folderType, id, isNew, isException);
  }
  // A new item of the folder written from server item id; the saved item.
  Variant WriteNew(int folderType, const std::string& id, int itemType = -1) {
    // Returns the item opened again by its entry ID, not the handle that was written. When the
    // write fails the test is marked failed and the log is printed with it.
    Variant item = NewItem(folderType, itemType);
    EXPECT_TRUE(Write(item, folderType, id)) << Log();
    return Reopen(Id(item));
  }
  // Holds everything logged since SetUp, so a text found here may come from an earlier write of
  // the same test.
  std::string Log() const { return test::ReadFileBytes(FLog); }

  std::string FLog;
  Variant FRootFolder;
  std::map<int, Variant> FFolders;
  std::unique_ptr<GWServer> FServer;
  // Owned by UserSettings.
  TUserSetting* FAccount = nullptr;
  std::vector<std::string> FNoted;
  // Shared between the test and the server's command handlers, hence atomic. FCounted is the
  // number of the next wrapped command. The others hold the number of the command to spoil, and -1
  // switches them off, as no command reaches that number.
  std::atomic<int> FCounted{0}, FErrAt{-1}, FDropAt{-1}, FEmptyAt{-1};
};

// Both sides are compared as UTF-8, so that a failure prints readable text along with the
// property's name.
void ExpectText(const Variant& item, const char* name, const std::u16string& want) {
  EXPECT_EQ(item.Get(name).ToUTF8(), WideTextToUTF8(want)) << name;
}
void ExpectDate(const Variant& item, const char* name, double want) {
  EXPECT_NEAR(item.Get(name).ToDate(), want, kSecond / 2) << name;
}

// ---- events ---------------------------------------------------------------------------------------
TEST_F(WriteItemTest, EventWithEveryProperty) {
  Seed([](GWGroup& g) {
    // 570 to 600 minutes is 09:30 to 10:00. The letters are the server's codes, and the numbers
    // expected for them further down are Outlook's.
    GWEvent& e = AddEvent(g, "E1",
                          Fields({{"EvnTitle", "Mittagessen – Café 東京"},
                                  {"EvnClass", "E"},
                                  {"EvnNote", "Zeile 1\r\nZeile 2 ü"},
                                  {"EvnType", "Geschäft, Privat"},
                                  {"EvnLocation", "Raum 3 – Nord"},
                                  {"EvnOrganizer", "Jörg <joerg@x.org>"},
                                  {"EvnStatus", "O"},
                                  {"EvnColor", "A"},
                                  {"EvnShareType", "P"},
                                  {"EvnPriority", "2"},
                                  {"EvnStartDate", Num(kDay2000)},
                                  {"EvnStartTime", "570"},
                                  {"EvnEndDate", Num(kDay2000)},
                                  {"EvnEndTime", "600"}}));
    // Only the first reminder of type "P" counts.
    e.Reminders = {Fields({{"RmnDaysBefore", "2"}, {"RmnActionType", "M"}}),
                   Fields({{"RmnDaysBefore", "0"}, {"RmnHoursBefore", "0"}, {"RmnMinutesBefore", "13"},
                           {"RmnActionType", "P"}}),
                   Fields({{"RmnDaysBefore", "1"}, {"RmnActionType", "P"}})};
    // The length is given because the data contains a zero byte: six letters, the zero and 0xFF
    // make 8. Without it the text would end after "Inhalt" and the test would not notice an
    // attachment cut short at the zero.
    AddAttachment(e.Attachments, "bericht~3a1f.txt", "bericht.txt", "F", std::string("Inhalt\0\xFF", 8));
    AddAttachment(e.Attachments, "link~77aa.url", "link.url", "U", "https://x.org/ä");
  });
  Variant written = NewItem(9);
  ASSERT_TRUE(Write(written, 9, "E1")) << Log();
  // Each part is asked for once and in this order. The event has no recurrence, so neither it nor
  // its exceptions are requested, and the two attachments are fetched one at a time under the
  // names from the list.
  EXPECT_EQ(TakeCommands(), (std::vector<std::string>{"geteventinfo E1", "geteventreminders E1",
                                                      "geteventcontacts E1", "getattachmentlist E1",
                                                      "getattachment E1 bericht~3a1f.txt",
                                                      "getattachment E1 link~77aa.url"}));
  const std::string id = Id(written);
  ASSERT_FALSE(id.empty());
  Variant item = Reopen(id);
  ExpectText(item, "Subject", u"Mittagessen – Café 東京");
  ExpectText(item, "Body", u"Zeile 1\r\nZeile 2 ü");
  ExpectText(item, "Categories", u"Geschäft, Privat");
  ExpectText(item, "Location", u"Raum 3 – Nord");
  ExpectText(item, "Organizer", u"Jörg <joerg@x.org>");
  // "O" is out of office, 3 in Outlook. The share type "P" below is private, 2, and the priority
  // goes over unchanged.
  EXPECT_EQ(item.Get("BusyStatus").ToInt(), 3);
  EXPECT_EQ(item.Get("Sensitivity").ToInt(), 2);
  EXPECT_EQ(item.Get("Importance").ToInt(), 2);
  ExpectDate(item, "Start", kDate2000 + 570 * kMinute);
  ExpectDate(item, "End", kDate2000 + 600 * kMinute);
  EXPECT_EQ(item.Get("Duration").ToInt(), 30);
  EXPECT_FALSE(item.Get("AllDayEvent").ToBool());
  EXPECT_TRUE(item.Get("ReminderSet").ToBool());
  // Taken from the second reminder. The first has action type "M" and is passed over, and the
  // third would have given a whole day.
  EXPECT_EQ(item.Get("ReminderMinutesBeforeStart").ToInt(), 13);
  EXPECT_TRUE(item.Get("ReminderOverrideDefault").ToBool());
  EXPECT_EQ(item.Get("MeetingStatus").ToInt(), 0);  // no attendees: stays a plain appointment
  EXPECT_FALSE(item.Get("IsRecurring").ToBool());
  // The server writes the colour as one hexadecimal digit, so "A" becomes 10.
  EXPECT_EQ(ColorProp(item), 10);

  ol::ItemRecord r = Record(id);
  ASSERT_EQ(r.Attachments.size(), 2u);
  EXPECT_EQ(r.Attachments[0].Type, 1);
  EXPECT_EQ(r.Attachments[0].DisplayName, u"bericht.txt");
  EXPECT_EQ(r.Attachments[0].Data, std::string("Inhalt\0\xFF", 8));
  EXPECT_EQ(r.Attachments[0].Position, 1);
  // A link arrives as type 4, with the link itself in PathName and the server's description as the
  // name shown. A file arrives as type 1 with its bytes in Data.
  EXPECT_EQ(r.Attachments[1].Type, 4);
  EXPECT_EQ(r.Attachments[1].PathName, u"https://x.org/ä");
  EXPECT_EQ(r.Attachments[1].DisplayName, u"link.url");
  EXPECT_EQ(r.Attachments[1].Position, 2);

  // A new coloured event is saved before its colour, the colour is saved
  // with the item, then the whole item: three saves, each noted.
  EXPECT_EQ(FNoted, (std::vector<std::string>{id, id, id}));
  // The written handle is the safe object around the item.
  EXPECT_EQ(written.Get("Item").Get("EntryID").ToUTF8(), id);
}

TEST_F(WriteItemTest, EventTimesAroundMidnightUnderZoneDifferences) {
  struct Case {
    // Julian days and minutes after midnight. A time of -1 marks an all-day event, while 1440 is a
    // valid end and means midnight at the end of that day.
    int32_t StartDay, StartTime, EndDay, EndTime;
  };
  const Case cases[] = {
      {kDay2000, 0, kDay2000 + 1, 0},       // midnight to midnight: shifted like any time
      {kDay2000, 0, kDay2000, 1440},        // the same span written with 1440
      {kDay2000, 1439, kDay2000 + 1, 1},    // across midnight
      {kDay2000, 1, kDay2000, 1439},        //
      {kDay2000, -1, kDay2000 + 1, -1},     // all day: never shifted
      {kDay2000 + 59, 30, kDay2000 + 60, 30},  // 2000-02-29 into March
  };
  // Fractions of a day that are added to the server's times. 5.5 hours is there because a shift
  // kept in whole hours would pass the other values and fail this one.
  const double diffs[] = {-5.0 / 24, 0, 1.0 / 24, 5.5 / 24};
  int n = 0;
  for (double diff : diffs) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "diff " << diff * 24 << "h, " << c.StartDay << " " << c.StartTime << " .. "
                                      << c.EndDay << " " << c.EndTime);
      // A new event for each combination, T1 to T24, so no round can profit from what an earlier
      // one wrote.
      const std::string eid = "T" + Num(++n);
      Seed([&](GWGroup& g) {
        AddEvent(g, eid,
                 Fields({{"EvnTitle", eid}, {"EvnStartDate", Num(c.StartDay)}, {"EvnStartTime", Num(c.StartTime)},
                         {"EvnEndDate", Num(c.EndDay)}, {"EvnEndTime", Num(c.EndTime)}}));
      });
      FAccount->TimeZoneDiff = diff;
      Variant item = WriteNew(9, eid);
      const bool allDay = c.EndTime == -1;
      // Midnight on 2000-01-01 with a difference of -5 hours becomes 19:00 on 1999-12-31, so the
      // date changes too. An all-day event leaves the difference out, otherwise it would begin on
      // the wrong day in every zone but the server's.
      const double start = kDate2000 + (c.StartDay - kDay2000) + (allDay ? 0 : c.StartTime * kMinute + diff);
      const double end = kDate2000 + (c.EndDay - kDay2000) + (allDay ? 0 : c.EndTime * kMinute + diff);
      ExpectDate(item, "Start", start);
      ExpectDate(item, "End", end);
      EXPECT_EQ(item.Get("AllDayEvent").ToBool(), allDay);
      // Computed from the shifted times, yet independent of the shift because both ends move
      // alike: 23:59 to 00:01 is 2 minutes, and the all-day case is 1440.
      EXPECT_EQ(item.Get("Duration").ToInt(), std::lround((end - start) * 1440));
    }
  }
}

TEST_F(WriteItemTest, RecurringEventWithChangedAndDeletedOccurrences) {
  // Weekly on Tuesdays from 2000-01-04 09:00 for ten weeks; the second
  // occurrence deleted, the third moved to 14:00 with texts of its own.
  Seed([](GWGroup& g) {
    GWEvent& e = AddEvent(g, "E1",
                          Fields({{"EvnTitle", "Jour fixe"}, {"EvnStartDate", Num(kDay2000 + 3)},
                                  {"EvnStartTime", "540"}, {"EvnEndDate", Num(kDay2000 + 3)}, {"EvnEndTime", "600"}}));
    // The day of week number is a bit mask with Sunday as 1, so 4 is Tuesday. That is Outlook's
    // mask too, and it goes over unchanged. The week repetition of 1 makes the series weekly, and
    // the count ends it after ten.
    GWRecurrence& r = AddRecurrence(g, e, "R1",
                                    Fields({{"RcrDayRepetition", "0"}, {"RcrDayOfWeekNumber", "4"},
                                            {"RcrWeekRepetition", "1"}, {"RcrWeekOfMonthNumber", "0"},
                                            {"RcrMonthRepetition", "0"}, {"RcrMonthOfYearNumber", "0"},
                                            {"RcrYearRepetition", "0"}, {"RcrCount", "10"}}));
    // An exception without an event ID is a deleted occurrence. One with an ID points to a
    // separate event that holds the changed occurrence, here O1.
    r.Exceptions = {Fields({{"ExpDate", Num(kDay2000 + 10)}, {"ExpEvnID", ""}}),
                    Fields({{"ExpDate", Num(kDay2000 + 17)}, {"ExpEvnID", "O1"}})};
    // 840 to 930 minutes is 14:00 to 15:30, which gives the occurrence a duration of 90 where the
    // series has 60.
    GWEvent& o = AddEvent(g, "O1",
                          Fields({{"EvnTitle", "Verschoben"}, {"EvnClass", "O"}, {"EvnNote", "später"},
                                  {"EvnStartDate", Num(kDay2000 + 17)}, {"EvnStartTime", "840"},
                                  {"EvnEndDate", Num(kDay2000 + 17)}, {"EvnEndTime", "930"}}));
    o.Reminders = {Fields({{"RmnMinutesBefore", "5"}, {"RmnActionType", "P"}})};
  });
  Variant item = WriteNew(9, "E1");
  // The exceptions and their events are fetched before the attendees and attachments of the
  // series. Of O1 only info and reminders are asked, and the deleted occurrence needs no command
  // beyond the list.
  EXPECT_EQ(TakeCommands(),
            (std::vector<std::string>{"geteventinfo E1", "geteventreminders E1", "geteventrecurrence E1",
                                      "geteventexception R1", "geteventinfo O1", "geteventreminders O1",
                                      "geteventcontacts E1", "getattachmentlist E1"}));
  const std::string id = Id(item);
  ASSERT_TRUE(item.Get("IsRecurring").ToBool());
  Variant pattern = item.Call("GetRecurrencePattern");
  EXPECT_EQ(pattern.Get("RecurrenceType").ToInt(), 1);
  EXPECT_EQ(pattern.Get("DayOfWeekMask").ToInt(), 4);
  EXPECT_EQ(pattern.Get("Interval").ToInt(), 1);
  EXPECT_EQ(pattern.Get("Occurrences").ToInt(), 10);
  EXPECT_FALSE(pattern.Get("NoEndDate").ToBool());
  EXPECT_EQ(pattern.Get("Exceptions").Get("Count").ToInt(), 2);
  const double nine = 540 * kMinute;
  EXPECT_NO_THROW(pattern.Call("GetOccurrence", {Variant::Date(kDate2000 + 3 + nine)}));
  // A deleted occurrence cannot be fetched any more, so the pattern throws for its date. The first
  // occurrence above is still there at 09:00.
  EXPECT_THROW(pattern.Call("GetOccurrence", {Variant::Date(kDate2000 + 10 + nine)}), platform::EOleException);
  // A moved occurrence is found under its new start, 14:00, not under the 09:00 it had in the
  // series.
  Variant moved = pattern.Call("GetOccurrence", {Variant::Date(kDate2000 + 17 + 840 * kMinute)});
  ExpectText(moved, "Subject", u"Verschoben");
  ExpectText(moved, "Body", u"später");
  EXPECT_EQ(moved.Get("Duration").ToInt(), 90);
  EXPECT_EQ(moved.Get("ReminderMinutesBeforeStart").ToInt(), 5);
  EXPECT_TRUE(moved.Get("ReminderSet").ToBool());
  ExpectText(item, "Subject", u"Jour fixe");
  // The reminder belongs to the occurrence O1 alone and must not spread to the series, which has
  // none on the server.
  EXPECT_FALSE(item.Get("ReminderSet").ToBool());
  // Every save, the occurrences' included, is noted on the series.
  EXPECT_GE(FNoted.size(), 4u);
  for (const auto& n : FNoted) EXPECT_EQ(n, id);

  // The server's series changes to every two weeks, no exceptions: the
  // rewrite of the existing series drops the old ones.
  Seed([](GWGroup& g) {
    // Only the store's recurrence changes. The event itself keeps its fields, so whatever differs
    // after the second write comes from the pattern.
    g.Recurrences["R1"].Fields.Set("RcrWeekRepetition", "2");
    g.Recurrences["R1"].Exceptions.clear();
  });
  FNoted.clear();
  Variant again = Reopen(id);
  ASSERT_TRUE(Write(again, 9, "E1", false));
  item = Reopen(id);
  pattern = item.Call("GetRecurrencePattern");
  EXPECT_EQ(pattern.Get("Interval").ToInt(), 2);
  EXPECT_EQ(pattern.Get("Exceptions").Get("Count").ToInt(), 0);
  // Without colour and exceptions a rewrite needs a single save. The count below shows that it
  // went into the same item and did not make a second one.
  EXPECT_EQ(FNoted, (std::vector<std::string>{id}));
  EXPECT_EQ(Count(9), 1);
}

TEST_F(WriteItemTest, MeetingRecipientsOfEachRoleAndStatus) {
  // Starts from a meeting with two recipients of its own, so the test can see that the server's
  // list replaces them and is not appended.
  Variant existing = NewItem(9);
  existing.Put("Subject", Variant("old"));
  existing.Get("Recipients").Call("Add", {Variant("old1@x.org")});
  existing.Get("Recipients").Call("Add", {Variant("old2@x.org")});
  existing.Put("MeetingStatus", Variant(1));
  existing.Call("Save");
  const std::string id = Id(existing);
  Seed([](GWGroup& g) {
    GWEvent& e = AddEvent(g, "M1", Fields({{"EvnTitle", "Planung"}, {"EvnStartDate", Num(kDay2000)},
                                           {"EvnStartTime", "600"}, {"EvnEndDate", Num(kDay2000)},
                                           {"EvnEndTime", "660"}}));
    // The roles G, Q, T and S become Outlook's recipient types 0 to 3: organizer, required,
    // optional and resource. "X" stands for a role the writer does not know.
    e.Attendees = {Fields({{"CntEmail", "Ann Lee <ann@x.org>"}, {"CntRole", "G"}, {"CntStatus", "O"}}),
                   Fields({{"CntEmail", "bob@x.org"}, {"CntRole", "Q"}, {"CntStatus", "A"}}),
                   Fields({{"CntEmail", "Zoë <zoe@x.org>"}, {"CntRole", "T"}, {"CntStatus", "T"}}),
                   Fields({{"CntEmail", "room@x.org"}, {"CntRole", "S"}, {"CntStatus", "D"}}),
                   Fields({{"CntEmail", "eve@x.org"}, {"CntRole", "Q"}, {"CntStatus", "N"}}),
                   Fields({{"CntEmail", "dan@x.org"}, {"CntRole", "X"}, {"CntStatus", ""}})};
    AddEvent(g, "M2", Fields({{"EvnTitle", "no one"}}));
  });
  Variant item = Reopen(id);
  ASSERT_TRUE(Write(item, 9, "M1", false)) << Log();
  item = Reopen(id);
  EXPECT_EQ(item.Get("MeetingStatus").ToInt(), 1);
  ol::ItemRecord r = Record(id);
  struct Want {
    const char16_t* Name;
    const char16_t* Address;
    int Type;
  };
  // The name is the part before the angle brackets. Where the text is a bare address, that address
  // serves as the name too.
  const Want want[] = {{u"Ann Lee", u"ann@x.org", 0}, {u"bob@x.org", u"bob@x.org", 1}, {u"Zoë", u"zoe@x.org", 2},
                       {u"room@x.org", u"room@x.org", 3}, {u"eve@x.org", u"eve@x.org", 1},
                       {u"dan@x.org", u"dan@x.org", 1}};  // an unknown role keeps Outlook's default
  // Six recipients exactly, so old1 and old2 are gone. This has to be an assertion because the
  // loop below indexes the list.
  ASSERT_EQ(r.Recipients.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(r.Recipients[i].Name, want[i].Name);
    EXPECT_EQ(r.Recipients[i].Address, want[i].Address);
    EXPECT_EQ(r.Recipients[i].Type, want[i].Type);
    // Outlook keeps the responses to itself: the refused write of the
    // status does not stop the list.
    EXPECT_EQ(r.Recipients[i].MeetingResponseStatus, 0);
  }

  // A meeting the server lists without attendees keeps no recipients; a
  // plain appointment without attendees stays plain.
  item = Reopen(id);
  // M2 has no attendee rows, which for an item that already is a meeting means an empty list. The
  // meeting status stays 1 all the same, and only the recipients are removed.
  ASSERT_TRUE(Write(item, 9, "M2", false));
  EXPECT_TRUE(Record(id).Recipients.empty());
  EXPECT_EQ(Reopen(id).Get("MeetingStatus").ToInt(), 1);
  Variant plain = WriteNew(9, "M2");
  EXPECT_EQ(plain.Get("MeetingStatus").ToInt(), 0);
}

TEST_F(WriteItemTest, BusyOnlyEventsHideTheirDetailsWithoutRights) {
  Seed([](GWGroup& g) {
    // Share type "B" is what makes the writer look at the account's rights. Title, times and busy
    // state are visible to everybody, and the other texts depend on the rights.
    AddEvent(g, "B1", Fields({{"EvnTitle", "Busy"}, {"EvnNote", "secret"}, {"EvnLocation", "there"},
                              {"EvnType", "cat"}, {"EvnOrganizer", "o@x.org"}, {"EvnShareType", "B"},
                              {"EvnStatus", "S"}, {"EvnStartDate", Num(kDay2000)}, {"EvnStartTime", "600"},
                              {"EvnEndDate", Num(kDay2000)}, {"EvnEndTime", "630"}}));
  });
  // The expected results fit a test for bits 1 and 4: either of them shows the details, while 2
  // alone does not. 7 contains both.
  const struct {
    int32_t Rights;
    bool Hidden;
  } cases[] = {{2, true}, {0, true}, {1, false}, {4, false}, {7, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Rights);
    Variant existing = NewItem(9);
    // The item has details of its own before the write. Hidden fields must come out empty, so
    // leaving the old texts in place would fail as clearly as showing the server's.
    existing.Put("Body", Variant("mine"));
    existing.Put("Location", Variant("here"));
    existing.Put("Categories", Variant("old"));
    existing.Put("Organizer", Variant("me@x.org"));
    existing.Call("Save");
    FAccount->AccessRights = c.Rights;
    Variant item = existing;
    ASSERT_TRUE(Write(item, 9, "B1", false));
    item = Reopen(Id(existing));
    ExpectText(item, "Subject", u"Busy");
    ExpectText(item, "Body", c.Hidden ? u"" : u"secret");
    ExpectText(item, "Location", c.Hidden ? u"" : u"there");
    ExpectText(item, "Categories", c.Hidden ? u"" : u"cat");
    ExpectText(item, "Organizer", c.Hidden ? u"" : u"o@x.org");
    EXPECT_EQ(item.Get("BusyStatus").ToInt(), 2);
    ExpectDate(item, "Start", kDate2000 + 600 * kMinute);
    EXPECT_EQ(item.Get("Duration").ToInt(), 30);
  }
}

TEST_F(WriteItemTest, NewItemFailingAfterItsColourSaveIsDeletedAgain) {
  Seed([](GWGroup& g) {
    // Outlook's importance runs from 0 to 2, so 7 is refused. The colour has by then already
    // forced a save, and the new item exists in the folder when the write fails.
    AddEvent(g, "X1", Fields({{"EvnTitle", "bad"}, {"EvnColor", "5"}, {"EvnPriority", "7"}}));
  });
  Variant item = NewItem(9);
  EXPECT_FALSE(Write(item, 9, "X1"));
  // The half-written item has been removed again. If it stayed, the user would see an appointment
  // with a title and colour but without the rest.
  EXPECT_EQ(Count(9), 0);
  EXPECT_NE(Log().find("Synchronization error: "), std::string::npos);
  EXPECT_FALSE(FNoted.empty());  // the early saves were noted all the same
}

TEST_F(WriteItemTest, MissingSafeItemLibraryWritesThePlainItem) {
  Seed([](GWGroup& g) {
    // Note colours are counted from 1 on the server and from 0 in Outlook, so "1" arrives as 0
    // below.
    AddEvent(g, "N1", Fields({{"EvnType", "Blau"}, {"EvnColor", "1"}}));
    g.Events["N1"].NoteText = "Notiz";
    AddEvent(g, "E1", Fields({{"EvnTitle", "plain"}, {"EvnColor", "4"}}));
  });
  ol::SetSafeItemLibraryMissing(true);
  Variant note = WriteNew(12, "N1");
  ExpectText(note, "Body", u"Notiz");
  EXPECT_EQ(note.Get("Color").ToInt(), 0);
  Variant event = WriteNew(9, "E1");
  ExpectText(event, "Subject", u"plain");  // the colour is lost without the library, nothing else
  // The missing library is logged as an error, although both writes report success.
  EXPECT_NE(Log().find("Error: "), std::string::npos);
  // The library has to be back before the colour is read. Otherwise the exception expected next
  // would come from creating the object and would not prove that the colour property is absent.
  ol::SetSafeItemLibraryMissing(false);
  EXPECT_THROW(ColorProp(event), platform::EOleException);
}

// ---- tasks, journal, notes --------------------------------------------------------------------------
TEST_F(WriteItemTest, TaskWithOwnerRecurrenceAndReminder) {
  Seed([](GWGroup& g) {
    // For a task the two date fields change their roles: EvnStartDate holds the due date and
    // EvnEndDate the start date. So the due date is 2000-01-10, and the 0 means there is no start
    // date.
    GWEvent& t = AddEvent(g, "T1",
                          Fields({{"EvnTitle", "Steuer ä"}, {"EvnClass", "T"}, {"EvnNote", "Belege"},
                                  {"EvnType", "Büro"}, {"EvnStatus", "N"}, {"EvnPriority", "0"},
                                  {"EvnComplete", "40"}, {"EvnShareType", "P"}, {"EvnStartDate", Num(kDay2000 + 9)},
                                  {"EvnEndDate", "0"}}));
    t.Reminders = {Fields({{"RmnMinutesBefore", "13"}, {"RmnActionType", "P"}})};
    // The owner in the 8-bit code page; the last line wins.
    t.Attendees = {Fields({{"CntEmail", "first@x.org"}, {"CntRole", "G"}}),
                   Fields({{"CntEmail", "J\xFCrgen M\xFCller \x80"}, {"CntRole", "G"}})};
    // Neither a count nor an end date is given, which makes a series without end. The fields left
    // out count as zero when the writer works out the kind of pattern, and the result is weekly on
    // Mondays.
    AddRecurrence(g, t, "R2",
                  Fields({{"RcrDayOfWeekNumber", "2"}, {"RcrWeekRepetition", "1"}, {"RcrYearRepetition", "0"}}));
  });
  Variant item = WriteNew(13, "T1");
  // The attendees are asked for a task as well, because its owner comes from them.
  EXPECT_EQ(TakeCommands(),
            (std::vector<std::string>{"geteventinfo T1", "geteventreminders T1", "geteventrecurrence T1",
                                      "geteventexception R2", "geteventcontacts T1", "getattachmentlist T1"}));
  ExpectText(item, "Subject", u"Steuer ä");
  ExpectText(item, "Body", u"Belege");
  ExpectText(item, "Categories", u"Büro");
  // "N" is in progress, Outlook's status 1.
  EXPECT_EQ(item.Get("Status").ToInt(), 1);
  EXPECT_FALSE(item.Get("Complete").ToBool());
  EXPECT_EQ(item.Get("Importance").ToInt(), 0);
  EXPECT_EQ(item.Get("PercentComplete").ToInt(), 40);
  EXPECT_EQ(item.Get("Sensitivity").ToInt(), 2);
  ExpectDate(item, "DueDate", kDate2000 + 9);
  ExpectDate(item, "StartDate", 949998);  // 4501-01-01: none
  EXPECT_TRUE(item.Get("ReminderSet").ToBool());
  // The server keeps minutes before the due date, while an Outlook task wants a point in time. 13
  // minutes before midnight of 2000-01-10 is 23:47 on the 9th.
  ExpectDate(item, "ReminderTime", kDate2000 + 9 - 13 * kMinute);
  // Bytes 0xFC and 0x80 are read in the Windows Western code page, as ü and the euro sign. The
  // first attendee's text is overwritten by this later one.
  ExpectText(item, "Owner", u"Jürgen Müller €");
  ASSERT_TRUE(item.Get("IsRecurring").ToBool());
  Variant pattern = item.Call("GetRecurrencePattern");
  EXPECT_EQ(pattern.Get("RecurrenceType").ToInt(), 1);
  EXPECT_EQ(pattern.Get("DayOfWeekMask").ToInt(), 2);
  EXPECT_TRUE(pattern.Get("NoEndDate").ToBool());
}

TEST_F(WriteItemTest, TaskStatuses) {
  // The server's letter, Outlook's status number and whether the task counts as done. "D" is the
  // one letter here that completes a task, and "Q" is unknown to the writer.
  const struct {
    const char* Letter;
    int Status;
    bool Complete;
  } cases[] = {{"S", 0, false}, {"N", 1, false}, {"B", 3, false}, {"L", 4, false}, {"D", 2, true}, {"Q", 3, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Letter);
    const std::string tid = std::string("S") + c.Letter;
    Seed([&](GWGroup& g) {
      GWEvent& t = AddEvent(g, tid,
                            Fields({{"EvnTitle", tid}, {"EvnStatus", c.Letter},
                                    {"EvnComplete", c.Complete ? "100" : "0"}, {"EvnStartDate", "0"}}));
      // A done task's recurrence is not rebuilt.
      AddRecurrence(g, t, "R" + tid, Fields({{"RcrDayRepetition", "1"}}));
    });
    // Another letter leaves the status as it was (Waiting here).
    Variant existing = NewItem(13);
    // A status that no default would give, so an unknown letter that reset the status would be
    // noticed.
    existing.Put("Status", Variant(3));
    existing.Call("Save");
    Variant item = existing;
    ASSERT_TRUE(Write(item, 13, tid, false)) << Log();
    item = Reopen(Id(existing));
    EXPECT_EQ(item.Get("Status").ToInt(), c.Status);
    EXPECT_EQ(item.Get("Complete").ToBool(), c.Complete);
    ExpectDate(item, "DueDate", 949998);
    // Completing a recurring task in Outlook has effects of its own on the series, so the done
    // task is kept free of a pattern. The count of commands shows that the recurrence is not even
    // requested for it.
    EXPECT_EQ(item.Get("IsRecurring").ToBool(), !c.Complete);
    const auto commands = TakeCommands();
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "geteventrecurrence " + tid), c.Complete ? 0 : 1);
  }
}

TEST_F(WriteItemTest, JournalEntryWithTypeAndCompanies) {
  Seed([](GWGroup& g) {
    // The location field carries two Outlook properties, cut at the first "|". "Telefonat" becomes
    // the type, and all the rest, with its further bars and blanks, becomes the companies.
    GWEvent& j = AddEvent(g, "J1",
                          Fields({{"EvnTitle", "Anruf Müller"}, {"EvnClass", "J"}, {"EvnNote", "Angebot"},
                                  {"EvnType", "Kunden"}, {"EvnLocation", "Telefonat|ACME | Söhne|x"},
                                  {"EvnShareType", "U"}, {"EvnPriority", "1"}, {"EvnStartDate", Num(kDay2000)},
                                  {"EvnStartTime", "600"}, {"EvnEndDate", Num(kDay2000)}, {"EvnEndTime", "645"}}));
    AddAttachment(j.Attachments, "n~0001.txt", "n.txt", "F", "notes");
    AddEvent(g, "J2", Fields({{"EvnTitle", "done"}, {"EvnStatus", "D"}}));
  });
  FAccount->TimeZoneDiff = 1.0 / 24;
  Variant item = WriteNew(11, "J1");
  // A journal entry has no reminder, recurrence or attendees, so none of them is asked for.
  EXPECT_EQ(TakeCommands(), (std::vector<std::string>{"geteventinfo J1", "getattachmentlist J1",
                                                      "getattachment J1 n~0001.txt"}));
  ExpectText(item, "Subject", u"Anruf Müller");
  ExpectText(item, "Body", u"Angebot");
  ExpectText(item, "Categories", u"Kunden");
  ExpectText(item, "Type", u"Telefonat");
  ExpectText(item, "Companies", u"ACME | Söhne|x");
  EXPECT_EQ(item.Get("Sensitivity").ToInt(), 0);
  EXPECT_EQ(item.Get("Importance").ToInt(), 1);
  // 10:00 on the server plus the difference of one hour gives 11:00. The duration below stays at
  // 45, as both ends are shifted.
  ExpectDate(item, "Start", kDate2000 + 600 * kMinute + 1.0 / 24);
  EXPECT_EQ(item.Get("Duration").ToInt(), 45);
  EXPECT_EQ(item.Get("Attachments").Get("Count").ToInt(), 1);

  // A journal entry has no status: a "D" from the server ends the write.
  Variant done = NewItem(11);
  EXPECT_FALSE(Write(done, 11, "J2"));
  // Just J1 is in the folder. The entry that failed was new and has not been left behind.
  EXPECT_EQ(Count(11), 1);
  EXPECT_NE(Log().find("Synchronization error: "), std::string::npos);
}

TEST_F(WriteItemTest, NoteColourAndText) {
  // Three notes for three colour cases: "3" is in range and becomes 2, "0" lies below the first
  // colour, and NX has no colour field.
  Seed([](GWGroup& g) {
    AddEvent(g, "N1", Fields({{"EvnType", "Gelb"}, {"EvnColor", "3"}, {"EvnTitle", "ignored"}}));
    g.Events["N1"].NoteText = "Einkauf\r\nMilch – 2 €";
    AddEvent(g, "N0", Fields({{"EvnColor", "0"}}));
    g.Events["N0"].NoteText = "zero";
    AddEvent(g, "NX", Fields({{"EvnType", "none"}}));
    g.Events["NX"].NoteText = "absent";
  });
  Variant item = WriteNew(12, "N1");
  EXPECT_EQ(TakeCommands(), (std::vector<std::string>{"geteventinfo N1", "geteventnotetext N1"}));
  EXPECT_EQ(item.Get("Color").ToInt(), 2);
  ExpectText(item, "Body", u"Einkauf\r\nMilch – 2 €");
  // Outlook makes a note's subject from the first line of its body, so the server's title has no
  // place to go to.
  ExpectText(item, "Subject", u"Einkauf");
  ExpectText(item, "Categories", u"Gelb");
  for (const char* nid : {"N0", "NX"}) {
    SCOPED_TRACE(nid);
    // Colour 4 is set beforehand. For a "0" or a missing colour the writer must leave it alone and
    // not fall back to some default.
    Variant existing = NewItem(12);
    existing.Put("Color", Variant(4));
    existing.Call("Save");
    Variant written = existing;
    ASSERT_TRUE(Write(written, 12, nid, false));
    EXPECT_EQ(Reopen(Id(existing)).Get("Color").ToInt(), 4);
  }
}

// ---- contacts and lists ------------------------------------------------------------------------------
// Phone letters and properties, written out here on their own.
const std::pair<char, const char*> kPhones[] = {
    {'A', "HomeTelephoneNumber"},      {'B', "Home2TelephoneNumber"},       {'C', "AssistantTelephoneNumber"},
    {'D', "BusinessTelephoneNumber"},  {'E', "Business2TelephoneNumber"},   {'F', "HomeFaxNumber"},
    {'G', "BusinessFaxNumber"},        {'H', "CallbackTelephoneNumber"},    {'I', "CompanyMainTelephoneNumber"},
    {'J', "CarTelephoneNumber"},       {'K', "ISDNNumber"},                 {'L', "MobileTelephoneNumber"},
    {'M', "OtherTelephoneNumber"},     {'N', "OtherFaxNumber"},             {'O', "PagerNumber"},
    {'P', "PrimaryTelephoneNumber"},   {'Q', "RadioTelephoneNumber"},       {'R', "TelexNumber"},
    {'S', "TTYTDDTelephoneNumber"}};

TEST_F(WriteItemTest, ContactWithThreeLocationsNineteenPhonesAndCertificate) {
  // 700 bytes with a step of 7 run through all 256 byte values, so a certificate damaged by text
  // handling would show.
  std::string der;
  for (int i = 0; i < 700; ++i) der += static_cast<char>(i * 7 + 3);
  std::string b64 = gwserver::Base64Encode(der);
  std::string pem = "-----BEGIN CERTIFICATE-----\r\n";
  // Lines of 64 characters as PEM files have them. The 936 base64 characters make 15 lines, so the
  // writer has to join lines before it decodes.
  for (size_t i = 0; i < b64.size(); i += 64) pem += b64.substr(i, 64) + "\r\n";
  pem += "-----END CERTIFICATE-----\r\n";
  Seed([&](GWGroup& g) {
    // Dates are Julian days, where 0 means none. 2444240 lies 7305 days before 2000-01-01, which
    // is 1980-01-01 or 29221 for Outlook.
    GWContact& c = AddContact(
        g, "C1",
        Fields({{"ItmShareType", "P"},          {"ItmClass", "C"},
                {"ItmDescription", "Notiz ü"},  {"ItmCategory", "Kunden"},
                {"ItmAnniversary", "0"},        {"ItmAssistantName", "Åsa"},
                {"ItmBDate", "2444240"},        {"ItmCompany", "ACME & Söhne"},
                {"ItmDepartment", "Vertrieb"},  {"ItmClassifyAs", "Müller, Ann"},
                {"ItmFirstName", "Ann"},        {"ItmGender", "1"},
                {"ItmInternetFreeBusy", "http://fb.x.org/ann"}, {"ItmJobTitle", "Leiterin"},
                {"ItmSurname", "Müller"},       {"ItmManagerName", "Bob"},
                {"ItmMiddleName", "Maria"},     {"ItmNickName", "Annie"},
                {"ItmOfficeLocation", "3.14"},  {"ItmProfession", "Ingenieurin"},
                {"ItmSpouse", "Carl"},          {"ItmSuffix", "jr."},
                {"ItmTitle", "Dr."}}));
    // The e-mail fields are numbered through the whole contact, not for each location: this one
    // gives addresses 1 and 2, and the business location gives 3.
    AddLocation(c, "L1",
                                   Fields({{"LctType", "H"}, {"LctWebPage", "http://home.org/ä"},
                                           {"LctEmail1", "Ann <ann@home.org>"}, {"LctEmail2", "ann2@home.org"},
                                           {"LctCity", "München"}, {"LctCountry", "DE"}, {"LctZIP", "80331"},
                                           {"LctState", "BY"}, {"LctStreet", "Marienplatz 1"}, {"LctSelected", "0"}}));
    AddLocation(c, "L2",
                                   Fields({{"LctType", "B"}, {"LctWebPage", "http://work.org/"},
                                           {"LctEmail3", "ann@work.org."}, {"LctCity", "Berlin"},
                                           {"LctCountry", "DE"}, {"LctZIP", "10117"}, {"LctState", "BE"},
                                           {"LctStreet", "Unter den Linden 5"}, {"LctSelected", "1"}}));
    // The web page of this location must not appear. Outlook has a page for home and one for
    // business, and the checks below expect exactly those two.
    AddLocation(c, "L3",
                                    Fields({{"LctType", "O"}, {"LctCity", "Köln"}, {"LctCountry", "DE"},
                                            {"LctZIP", "50667"}, {"LctState", "NW"}, {"LctStreet", "Dom 1"},
                                            {"LctWebPage", "http://never.org/"}, {"LctSelected", "0"}}));
    // Pointers are taken after all three locations are in the list, since adding one may move the
    // others.
    GWLocation* owners[] = {&c.Locations[0], &c.Locations[1], &c.Locations[2]};
    int i = 0;
    for (const auto& [letter, property] : kPhones) {
      // The phones are dealt out in turn, A to L1, B to L2, C to L3, D to L1 again. A number's
      // place therefore depends on its letter alone and not on the type of location it hangs on.
      // For "L" a byte of the 8-bit code page is mixed in, 0x96, which is an en dash.
      std::string number = "+49 89 " + Num(100 + i) + (letter == 'L' ? " \x96 mobil" : "");
      owners[i++ % 3]->Phones.push_back(Fields({{"PhnType", std::string(1, letter)}, {"PhnNumber", number}}));
    }
    c.Certificate = pem;
  });
  Variant item = WriteNew(10, "C1");
  // The phones are requested for every location in turn, before the certificate and the attachment
  // list.
  EXPECT_EQ(TakeCommands(),
            (std::vector<std::string>{"getcontactinfo C1", "getcontactlocations C1", "getcontactlocationphones L1",
                                      "getcontactlocationphones L2", "getcontactlocationphones L3",
                                      "getcontactcertificate C1", "getattachmentlist C1"}));
  const std::pair<const char*, std::u16string> texts[] = {
      {"Body", u"Notiz ü"}, {"Categories", u"Kunden"}, {"AssistantName", u"Åsa"}, {"CompanyName", u"ACME & Söhne"},
      {"Department", u"Vertrieb"}, {"FileAs", u"Müller, Ann"}, {"FirstName", u"Ann"},
      {"InternetFreeBusyAddress", u"http://fb.x.org/ann"}, {"JobTitle", u"Leiterin"}, {"LastName", u"Müller"},
      {"ManagerName", u"Bob"}, {"MiddleName", u"Maria"}, {"NickName", u"Annie"}, {"OfficeLocation", u"3.14"},
      {"Profession", u"Ingenieurin"}, {"Spouse", u"Carl"}, {"Suffix", u"jr."}, {"Title", u"Dr."},
      {"Email1Address", u"ann@home.org"}, {"Email2Address", u"ann2@home.org"}, {"Email3Address", u"ann@work.org"},
      {"WebPage", u"http://home.org/ä"}, {"HomeAddressCity", u"München"}, {"HomeAddressCountry", u"DE"},
      {"HomeAddressPostalCode", u"80331"}, {"HomeAddressState", u"BY"}, {"HomeAddressStreet", u"Marienplatz 1"},
      {"BusinessHomePage", u"http://work.org/"}, {"BusinessAddressCity", u"Berlin"},
      {"BusinessAddressCountry", u"DE"}, {"BusinessAddressPostalCode", u"10117"}, {"BusinessAddressState", u"BE"},
      {"BusinessAddressStreet", u"Unter den Linden 5"}, {"OtherAddressCity", u"Köln"},
      {"OtherAddressCountry", u"DE"}, {"OtherAddressPostalCode", u"50667"}, {"OtherAddressState", u"NW"},
      {"OtherAddressStreet", u"Dom 1"}};
  for (const auto& [name, value] : texts) ExpectText(item, name, value);
  EXPECT_EQ(item.Get("Sensitivity").ToInt(), 2);
  EXPECT_EQ(item.Get("Gender").ToInt(), 1);
  ExpectDate(item, "Anniversary", 949998);
  ExpectDate(item, "Birthday", 29221);  // 1980-01-01
  // L2 is marked as selected and is a business address, which is 2 in Outlook. Home would be 1.
  EXPECT_EQ(item.Get("SelectedMailingAddress").ToInt(), 2);
  int i = 0;
  for (const auto& [letter, property] : kPhones) {
    SCOPED_TRACE(letter);
    std::u16string want = UTF8ToWideText("+49 89 " + Num(100 + i++) + (letter == 'L' ? " – mobil" : ""));
    ExpectText(item, property, want);
  }
  // Outlook holds the certificate as a hexadecimal text of a blob with records in it. Comparing
  // the record with the original bytes leaves the rest of the blob out of the test.
  EXPECT_EQ(GetCertBlobRecord(HexToBytes(item.Get("UserCertificate").ToUTF8())), der);
}

TEST_F(WriteItemTest, ContactLocationEdgeCases) {
  Seed([](GWGroup& g) {
    AddContact(g, "K0", Fields({{"ItmClass", "C"}, {"ItmSurname", "Leer"}}));
    // Two locations give LctEmail1 and one is of unknown type. The home location is selected
    // although the business one comes later, so address choice and e-mail choice are tested apart.
    GWContact& two = AddContact(g, "K2", Fields({{"ItmSurname", "Zwei"}}));  // no class: a contact
    AddLocation(two, "H1", Fields({{"LctType", "H"}, {"LctEmail1", "h@x.org"}, {"LctSelected", "1"}}));
    AddLocation(two, "B1", Fields({{"LctType", "B"}, {"LctEmail1", "b@x.org"}, {"LctCity", "Ulm"}}));
    AddLocation(two, "Q1", Fields({{"LctType", "Q"}, {"LctEmail2", "q@x.org"}, {"LctCity", "nowhere"}}));
    // "D" comes twice and the second number stays. "Z" and the empty letter both fall to
    // Home2TelephoneNumber, where "3" replaces "999".
    two.Locations[1].Phones = {Fields({{"PhnType", "Z"}, {"PhnNumber", "999"}}), Fields({{"PhnType", "D"}, {"PhnNumber", "1"}}),
                Fields({{"PhnType", "D"}, {"PhnNumber", "2"}}), Fields({{"PhnType", ""}, {"PhnNumber", "3"}})};
    AddContact(g, "K9", Fields({{"ItmClass", "X"}, {"ItmSurname", "Unknown"}}));
  });
  // An existing contact with everything set loses it when the server has no locations.
  Variant existing = NewItem(10);
  // One property at least from each group the locations supply: e-mail, web pages and the three
  // addresses. Together with all phones they have to be emptied, as a contact without locations on
  // the server has none of this.
  const char* filled[] = {"Email1Address", "Email2Address", "Email3Address", "WebPage", "BusinessHomePage",
                          "HomeAddressStreet", "BusinessAddressCity", "OtherAddressCountry"};
  for (const char* name : filled) existing.Put(name, Variant("x"));
  for (const auto& [letter, property] : kPhones) existing.Put(property, Variant("123"));
  existing.Put("UserCertificate", Variant("0300080001020304"));
  existing.Call("Save");
  Variant item = existing;
  ASSERT_TRUE(Write(item, 10, "K0", false));
  item = Reopen(Id(existing));
  for (const char* name : filled) ExpectText(item, name, u"");
  for (const auto& [letter, property] : kPhones) ExpectText(item, property, u"");
  ExpectText(item, "LastName", u"Leer");
  // The server has no certificate: the contact has none either.
  ExpectText(item, "UserCertificate", u"");

  item = WriteNew(10, "K2");
  ExpectText(item, "Email1Address", u"b@x.org");  // the later location wins
  ExpectText(item, "Email2Address", u"q@x.org");  // an unknown type still gives its addresses
  ExpectText(item, "BusinessAddressCity", u"Ulm");
  EXPECT_EQ(item.Get("SelectedMailingAddress").ToInt(), 1);
  ExpectText(item, "Home2TelephoneNumber", u"3");  // "Z" and an empty letter
  ExpectText(item, "BusinessTelephoneNumber", u"2");

  // A contact of a class the writer does not know is not written.
  Variant unknown = NewItem(10);
  EXPECT_FALSE(Write(unknown, 10, "K9"));
  // The class is known from the first answer, so the writer stops there and does not ask for
  // locations or phones.
  EXPECT_EQ(TakeCommands(), (std::vector<std::string>{"getcontactinfo K9"}));
  EXPECT_EQ(Count(10), 2);
}

TEST_F(WriteItemTest, TheServersCertificateReplacesTheContactsClearsItOrIsRefused) {
  const std::string armour = "-----BEGIN CERTIFICATE-----\r\n";
  const std::string end = "\r\n-----END CERTIFICATE-----\r\n";
  // A tiny but well-formed DER value of five bytes with no zero byte in it, so a plain literal is
  // enough.
  const std::string der = "\x30\x03\x02\x01\x07";
  // The blob the contact has before each round, in Outlook's hexadecimal form. Finding it again
  // afterwards means that the writer did not touch the certificate.
  const std::string old = "0300080001020304";
  // Three outcomes are told apart. No usable certificate from the server clears the contact's, one
  // too large for the blob leaves the old one while the rest is written, and a refused command
  // stops the whole write.
  struct Case {
    const char* What;
    std::string PEM;      // the server's answer to getcontactcertificate
    bool Refused;         // ... or an "ERR" frame
    bool Written;         // the write went through
    std::string Blob;     // UserCertificate afterwards
  };
  const Case cases[] = {
      {"removed on the server: no answer text", "", false, true, ""},
      {"armour around no body", armour + end, false, true, ""},
      {"a body that decodes to no bytes", armour + "***" + end, false, true, ""},
      {"another certificate", armour + gwserver::Base64Encode(der) + end, false, true,
       PEMToCertBlob(armour + gwserver::Base64Encode(der) + end)},
      {"one byte over the blob's limit", armour + gwserver::Base64Encode(std::string(CertBlobMaxValue + 1, 'x')) + end,
       false, true, old},
      {"the command refused", "", true, false, old},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    Seed([&](GWGroup& g) {
      AddContact(g, "K1", Fields({{"ItmClass", "C"}, {"ItmSurname", "Server"}})).Certificate = c.PEM;
    });
    Variant existing = NewItem(10);
    existing.Put("LastName", Variant("Outlook"));
    existing.Put("UserCertificate", Variant(old));
    existing.Call("Save");
    // Taken before the write, with the time of the last save, for the round in which nothing may
    // change.
    const std::string stored = StoredJson(Id(existing));
    gwserver::GWFaults refuse;
    if (c.Refused) {
      // Uses the server's own fault switch rather than FErrAt, so the refusal is tied to the
      // command's name and does not depend on its number in the download.
      refuse.FaultCommandName = "getcontactcertificate";
      refuse.FaultCommand = 1;
      refuse.CommandFault = gwserver::GWCommandFault::Err;
    }
    FServer->SetFaults(refuse);
    Variant item = existing;
    EXPECT_EQ(c.Written, Write(item, 10, "K1", false));
    FServer->SetFaults({});
    Variant back = Reopen(Id(existing));
    ExpectText(back, "UserCertificate", UTF8ToWideText(c.Blob));
    if (c.Written)
      ExpectText(back, "LastName", u"Server");
    else
      EXPECT_EQ(StoredJson(Id(existing)), stored);  // left exactly as it was
  }
  // This line comes from the round with the certificate that is too large, where the write
  // succeeds and the log is the only sign of it.
  EXPECT_NE(Log().find("Certificate of contact K1 not written, the contact keeps its own"), std::string::npos);
}

TEST_F(WriteItemTest, DistributionListMembers) {
  Seed([](GWGroup& g) {
    // Both a title and ItmClassifyAs are given, and the latter wins as the name of the list. D2
    // below has it empty, so there the title is used.
    GWContact& l = AddContact(g, "D1",
                              Fields({{"ItmClass", "L"}, {"ItmShareType", "P"}, {"ItmDescription", "Alle"},
                                      {"ItmCategory", "Team"}, {"ItmTitle", "ignored"},
                                      {"ItmClassifyAs", "Team Süd"}}));
    // The members of a list are stored as locations: the address in LctEmail1, the name shown in
    // LctDescription.
    AddLocation(l, "M1", Fields({{"LctType", "O"}, {"LctEmail1", "Ann Lee <ann@x.org>"}, {"LctDescription", ""}}));
    AddLocation(l, "M2", Fields({{"LctType", "L"}, {"LctEmail1", "bob@x.org"}, {"LctDescription", "Bob Bäcker"}}));
    AddLocation(l, "M3", Fields({{"LctType", "L"}, {"LctEmail1", "carl@x.org."}, {"LctDescription", "Carl"}}));
    AddContact(g, "D2", Fields({{"ItmClass", "L"}, {"ItmTitle", "Nur Titel"}, {"ItmClassifyAs", ""}}));
  });
  // An existing list whose members are all replaced.
  Variant existing = NewItem(10, 7);
  // Members given as name and address go in through the Redemption object, which is tied to the
  // item by its Item property. The save is then made on the item itself.
  Variant safe = platform::CreateOleObject("Redemption.SafeDistList");
  safe.Put("Item", existing);
  safe.Call("AddMemberEx", {Variant("Old"), Variant("old@x.org")});
  safe.Call("AddMemberEx", {Variant("Older"), Variant("older@x.org")});
  existing.Call("Save");
  const std::string id = Id(existing);
  Variant item = existing;
  ASSERT_TRUE(Write(item, 10, "D1", false)) << Log();
  // Although members are locations, no phones and no certificate are asked for a list.
  EXPECT_EQ(TakeCommands(), (std::vector<std::string>{"getcontactinfo D1", "getcontactlocations D1",
                                                      "getattachmentlist D1"}));
  item = Reopen(id);
  ExpectText(item, "Subject", u"Team Süd");
  ExpectText(item, "Body", u"Alle");
  ExpectText(item, "Categories", u"Team");
  EXPECT_EQ(item.Get("Sensitivity").ToInt(), 2);
  ol::ItemRecord r = Record(id);
  // Three members, so Old and Older were removed before the server's were added.
  ASSERT_EQ(r.Members.size(), 3u);
  EXPECT_EQ(r.Members[0].Name, u"ann@x.org");  // no description: the bare address
  EXPECT_EQ(r.Members[0].Address, u"ann@x.org");
  EXPECT_EQ(r.Members[1].Name, u"Bob Bäcker");
  EXPECT_EQ(r.Members[1].Address, u"bob@x.org");
  EXPECT_EQ(r.Members[2].Address, u"carl@x.org");
  for (const auto& m : r.Members) EXPECT_EQ(m.AddressType, u"SMTP");

  // Without ItmClassifyAs the title names the list; no members: empty.
  item = Reopen(id);
  // D2 has no locations, and the three members written just before must disappear with it.
  ASSERT_TRUE(Write(item, 10, "D2", false));
  ExpectText(Reopen(id), "Subject", u"Nur Titel");
  EXPECT_TRUE(Record(id).Members.empty());
}

// What ExtractAddress makes of member and e-mail texts, against Python's
// email.utils.parseaddr. Where the two part ways, the expected value is
// written out: the last "<" and the first ">" after it frame the address,
// and one trailing "." goes.
TEST_F(WriteItemTest, AddressesAgainstParseaddr) {
  // Where Want is null the expected value comes from Python at run time. The others are places
  // where the writer differs on purpose, and the loop below checks that they really differ.
  struct Case {
    const char* Text;
    const char* Want;  // nullptr: what parseaddr gives
  };
  const Case cases[] = {
      {"Ann Lee <ann@x.org>", nullptr},
      {"ann@x.org", nullptr},
      {"<ann@x.org>", nullptr},
      {"\"Lee, Ann\" <ann.lee@x.org>", nullptr},
      {"  bob@x.org  ", "  bob@x.org  "},    // a bare address keeps its blanks
      {"Zoë Ünal <zoe@x.org>", nullptr},
      {"Ann < ann@x.org >", nullptr},
      {"Ann Lee <ann@x.org> (work)", nullptr},
      {"ann@x.org.", "ann@x.org"},           // one trailing "." dropped
      {"Ann <ann@x.org.>", "ann@x.org"},
      {"A <a@x.org> <b@y.org>", "b@y.org"},  // the last "<"
      {"x > y <c@z.org> >", "c@z.org"},      // the first ">" after it
      {"a@x.org (Ann)", "a@x.org (Ann)"},    // a comment stays
      {"Ann <ann@x.org", ""},                // no ">": no address (last: the list stops there)
  };
  // One text to a line, so none of them may contain a line break. The script splits at the breaks
  // and drops the empty piece behind the last one.
  std::string input;
  for (const Case& c : cases) input += std::string(c.Text) + "\n";
  const std::string script =
      "import sys\n"
      "from email.utils import parseaddr\n"
      "for line in sys.stdin.buffer.read().decode('utf-8').split('\\n')[:-1]:\n"
      "    sys.stdout.buffer.write((parseaddr(line)[1] + '\\n').encode('utf-8'))\n";
  std::vector<std::string> parsed;
  std::istringstream out(test::RunPython(script, input));
  for (std::string line; std::getline(out, line);) parsed.push_back(line);
  // One answer for each text, blank lines included. Without this the indexes of cases and parsed
  // would not match.
  ASSERT_EQ(parsed.size(), std::size(cases));

  Seed([&](GWGroup& g) {
    GWContact& l = AddContact(g, "D1", Fields({{"ItmClass", "L"}, {"ItmTitle", "L"}}));
    int n = 0;
    for (const Case& c : cases) {
      ++n;
      // The description is set for every member, so the name does not come from the address and
      // the test is about the address alone.
      AddLocation(l, "M" + Num(n), Fields({{"LctType", n == 1 ? "O" : "L"}, {"LctEmail1", c.Text},
                                           {"LctDescription", "n" + Num(n)}}));
    }
    // The same texts through the e-mail fields of a contact, to show that both paths take the
    // address out in the same way.
    GWContact& k = AddContact(g, "K1", Fields({{"ItmClass", "C"}}));
    AddLocation(k, "H1", Fields({{"LctType", "H"}, {"LctEmail1", "Ann Lee <ann@x.org>"},
                                 {"LctEmail2", "A <a@x.org> <b@y.org>"}, {"LctEmail3", "Ann <ann@x.org"}}));
  });
  Variant list = WriteNew(10, "D1", 7);
  ol::ItemRecord r = Record(Id(list));
  // The last text gives no address, and a member needs one.
  ASSERT_EQ(r.Members.size(), std::size(cases) - 1);
  EXPECT_NE(Log().find("Distribution list error: "), std::string::npos);
  for (size_t i = 0; i + 1 < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].Text);
    const std::string want = cases[i].Want ? cases[i].Want : parsed[i];
    // Guards the table: if Python gives the written value too, the entry should be null and is
    // reported.
    if (cases[i].Want) {
      EXPECT_NE(parsed[i], want) << "not a difference from parseaddr";
    }
    EXPECT_EQ(WideTextToUTF8(r.Members[i].Address), want);
  }
  // Python forgives the missing ">" and finds an address. The writer finds none, which is the
  // difference the last case is about.
  EXPECT_EQ(parsed.back(), "ann@x.org");

  Variant contact = WriteNew(10, "K1");
  ExpectText(contact, "Email1Address", u"ann@x.org");
  ExpectText(contact, "Email2Address", u"b@y.org");
  // In a contact an address that cannot be read is no error. The field is simply empty and the
  // other two are kept.
  ExpectText(contact, "Email3Address", u"");
}

// ---- recurrence rules against dateutil --------------------------------------------------------------------
TEST_F(WriteItemTest, RecurrenceRulesAgainstRrule) {
  // One row for each kind of pattern the server can describe. The short names follow the order of
  // the server's Rcr fields as they are set further down.
  struct Rule {
    const char* Name;
    int32_t Start;  // days after 2000-01-01
    // DOW is the bit mask with Sunday as 1, so 20 is Tuesday and Thursday and 62 is Monday to
    // Friday. A WOM of 5 means the last week. EndDate is a Julian day, and 0 in EndDate or Count
    // means no such limit.
    int DR, DOW, WR, WOM, MR, MOY, YR, EndDate, Count;
  };
  const Rule rules[] = {
      {"every two weeks on Tue and Thu", 3, 0, 20, 2, 0, 0, 0, 0, 0, 0},
      {"yearly on the start date", 74, 0, 0, 0, 0, 0, 0, 1, 0, 0},
      {"first Monday in March", 9, 0, 2, 0, 1, 0, 3, 1, 0, 0},
      {"monthly on the 15th", 14, 15, 0, 0, 0, 1, 0, 0, 0, 0},
      {"last Friday of each month", 27, 0, 32, 0, 5, 1, 0, 0, 0, 0},
      {"every third day", 0, 3, 0, 0, 0, 0, 0, 0, 0, 0},
      {"daily until 2000-02-10", 0, 1, 0, 0, 0, 0, 0, 0, kDay2000 + 40, 0},
      {"weekdays, 20 times", 2, 0, 62, 1, 0, 0, 0, 0, 0, 20},
      {"second Tuesday every two months, 7 times", 0, 0, 4, 0, 2, 2, 0, 0, 0, 7},
      {"every 4 months on the 28th until 2003", 27, 28, 0, 0, 0, 4, 0, 0, kDay2000 + 1100, 0},
  };
  // One line of ten numbers for each rule. The name is left out, as it contains blanks and the
  // script splits at them.
  std::string input;
  for (const Rule& r : rules)
    input += Num(r.Start) + " " + Num(r.DR) + " " + Num(r.DOW) + " " + Num(r.WR) + " " + Num(r.WOM) + " " +
             Num(r.MR) + " " + Num(r.MOY) + " " + Num(r.YR) + " " + Num(r.EndDate) + " " + Num(r.Count) + "\n";
  // The server's fields read as iCalendar rules, independently of the writer.
  const std::string script = R"PY(
import sys, datetime
from dateutil.rrule import rrule, DAILY, WEEKLY, MONTHLY, YEARLY, SU, MO, TU, WE, TH, FR, SA
DAYS = [SU, MO, TU, WE, TH, FR, SA]
BASE = datetime.date(1899, 12, 30)
for line in sys.stdin.read().split('\n'):
    if not line.strip():
        continue
    start, dr, dow, wr, wom, mr, moy, yr, end, count = map(int, line.split())
    dtstart = datetime.datetime(2000, 1, 1) + datetime.timedelta(days=start)
    days = [DAYS[i] for i in range(7) if dow & (1 << i)]
    pos = -1 if wom == 5 else wom
    kw = dict(dtstart=dtstart, wkst=SU)
    if end:
        kw['until'] = datetime.datetime.fromordinal(end - 1721425)
    if count:
        kw['count'] = count
    if wr > 0:
        r = rrule(WEEKLY, interval=wr, byweekday=days, **kw)
    elif yr > 0 and dow == 0:
        r = rrule(YEARLY, bymonth=dtstart.month, bymonthday=dtstart.day, **kw)
    elif yr > 0:
        r = rrule(YEARLY, bymonth=moy, byweekday=days, bysetpos=pos, **kw)
    elif (moy > 0 or mr > 0) and dr > 0:
        r = rrule(MONTHLY, interval=mr, bymonthday=dr, **kw)
    elif moy > 0 or mr > 0:
        r = rrule(MONTHLY, interval=mr, byweekday=days, bysetpos=pos, **kw)
    else:
        r = rrule(DAILY, interval=dr, **kw)
    out = []
    for d in r:
        if len(out) == 50:
            break
        out.append(str((d.date() - BASE).days))
    print(' '.join(out))
)PY";
  // The script turns the server's end day into Python's count by taking off 1721425, so 2451545
  // becomes 730120, which is 2000-01-01. It prints at most 50 days for a rule, already on
  // Outlook's scale.
  std::istringstream out(test::RunPython(script, input));
  std::vector<std::vector<int32_t>> expected;
  for (std::string line; std::getline(out, line);) {
    // Each line becomes one list of days, matched to its rule by position.
    std::istringstream words(line);
    expected.emplace_back();
    for (int32_t d; words >> d;) expected.back().push_back(d);
  }
  ASSERT_EQ(expected.size(), std::size(rules));

  int n = 0;
  for (const Rule& r : rules) {
    SCOPED_TRACE(r.Name);
    const std::string eid = "R" + Num(++n);
    Seed([&](GWGroup& g) {
      GWEvent& e = AddEvent(g, eid,
                            Fields({{"EvnTitle", r.Name}, {"EvnStartDate", Num(kDay2000 + r.Start)},
                                    {"EvnStartTime", "540"}, {"EvnEndDate", Num(kDay2000 + r.Start)},
                                    {"EvnEndTime", "600"}}));
      GWFields f = Fields({{"RcrDayRepetition", Num(r.DR)}, {"RcrDayOfWeekNumber", Num(r.DOW)},
                           {"RcrWeekRepetition", Num(r.WR)}, {"RcrWeekOfMonthNumber", Num(r.WOM)},
                           {"RcrMonthRepetition", Num(r.MR)}, {"RcrMonthOfYearNumber", Num(r.MOY)},
                           {"RcrYearRepetition", Num(r.YR)}});
      // A limit that is not used is left out of the answer instead of being sent as 0.
      if (r.EndDate) f.Set("RcrEndDate", Num(r.EndDate));
      if (r.Count) f.Set("RcrCount", Num(r.Count));
      AddRecurrence(g, e, "Q" + eid, f);
    });
    Variant item = WriteNew(9, eid);
    Variant pattern = item.Call("GetRecurrencePattern");
    // The stand-in's own expansion of the pattern as Outlook shows it.
    ol::RecurrenceRule rule;
    // The pattern is read back through Outlook's properties and expanded independently of the
    // occurrences checked below. Equal days count here, not equal fields.
    rule.RecurrenceType = pattern.Get("RecurrenceType").ToInt();
    rule.Interval = pattern.Get("Interval").ToInt();
    rule.DayOfWeekMask = pattern.Get("DayOfWeekMask").ToInt();
    rule.DayOfMonth = pattern.Get("DayOfMonth").ToInt();
    rule.MonthOfYear = pattern.Get("MonthOfYear").ToInt();
    rule.Instance = pattern.Get("Instance").ToInt();
    rule.PatternStartDate = static_cast<int32_t>(pattern.Get("PatternStartDate").ToDate());
    // The number of occurrences is not copied, so a counted series is checked through the end date
    // Outlook derives from it. Twenty weekdays from 2000-01-03 have to end on 2000-01-28.
    if (!pattern.Get("NoEndDate").ToBool()) {
      rule.End = ol::RecurrenceEnd::ByDate;
      rule.PatternEndDate = static_cast<int32_t>(pattern.Get("PatternEndDate").ToDate());
    }
    // n has already been raised for this rule, hence n - 1. Both sides stop after 50 days, which
    // keeps the endless rules comparable.
    EXPECT_EQ(ol::ExpandRecurrence(rule, 50), expected[n - 1]);
    ASSERT_FALSE(expected[n - 1].empty());
    for (int32_t day : expected[n - 1])
      EXPECT_NO_THROW(pattern.Call("GetOccurrence", {Variant::Date(day + 540 * kMinute)})) << day;
    // This matters where the event's own date does not fit the rule. "first Monday in March" is
    // seeded on 2000-01-10, but its first occurrence is 2000-03-06, and Outlook's item has to
    // start there.
    ExpectDate(item, "Start", expected[n - 1].front() + 540 * kMinute);  // the series starts on its first
  }
}

// ---- attachments ---------------------------------------------------------------------------------------
TEST_F(WriteItemTest, AttachmentNamesNeverReachAPath) {
  const std::string temp = GetTempDir(false, true);
  const std::string folder = temp + "calendar/attachments/";
  ASSERT_TRUE(ForceDirs(folder, true));
  // The files that would be overwritten if a name were joined to the attachment folder: "../../x"
  // leads to the first, "taken.txt" to the second, "../x" to the third.
  const std::string sentinels[] = {temp + "x", folder + "taken.txt", temp + "calendar/x"};
  for (const auto& s : sentinels) test::WriteFileBytes(s, "keep");
  // Besides the climbing names there is one with a folder that does not exist, one that is a
  // folder itself, an empty one, one longer than a file name may usually be, and one that is
  // already taken.
  const std::string names[] = {"../../x", "a/b", "..", "", std::string(300, 'n'), "taken.txt", "../x"};
  Seed([&](GWGroup& g) {
    GWEvent& e = AddEvent(g, "A1", Fields({{"EvnTitle", "files"}}));
    int n = 0;
    // Numbered contents show afterwards that every attachment got its own data, even where two
    // names could lead to the same file.
    for (const auto& name : names) AddAttachment(e.Attachments, name, name, "F", "content " + Num(++n));
  });
  Variant item = WriteNew(9, "A1");
  ol::ItemRecord r = Record(Id(item));
  ASSERT_EQ(r.Attachments.size(), std::size(names));
  for (size_t i = 0; i < std::size(names); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(r.Attachments[i].Data, "content " + Num(static_cast<long long>(i + 1)));
    // The name shown to the user is the server's, slashes and all, since it is not used as a path.
    // For the empty name no particular text is required.
    if (!names[i].empty()) {
      EXPECT_EQ(WideTextToUTF8(r.Attachments[i].DisplayName), names[i]);
    }
    EXPECT_EQ(r.Attachments[i].Type, 1);
  }
  for (const auto& s : sentinels) EXPECT_EQ(test::ReadFileBytes(s), "keep") << s;
  // Lists everything below the temporary folder, so a download left behind under any name is found
  // too. It is sorted because a directory is read in no fixed order.
  std::vector<std::string> left;
  for (const auto& entry : fs::recursive_directory_iterator(temp)) left.push_back(entry.path().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{temp + "calendar", temp + "calendar/attachments", folder + "taken.txt",
                                            temp + "calendar/x", temp + "x"}));
}

TEST_F(WriteItemTest, ItemReferenceAttachments) {
  Variant target = NewItem(13);
  target.Put("Subject", Variant("Ziel"));
  target.Call("Save");
  // Saved first so that it gets an entry ID, then deleted. The index will still name it, which is
  // the state after a user deletes an item between two synchronizations.
  Variant gone = NewItem(13);
  gone.Call("Save");
  const std::string goneId = Id(gone);
  gone.Call("Delete");
  TItemObject rec;
  rec.EntryID = Id(target);
  rec.GroupwareID = "T9";
  rec.Counter = "1";
  rec.FolderType = "13";
  // The index connects the server's ID with the Outlook item. The same record is used twice with
  // entry ID and server ID exchanged, so both entries share counter and folder type.
  FAccount->Index->Put(rec.EntryID, rec, kkEntryID);
  rec.EntryID = goneId;
  rec.GroupwareID = "T8";
  FAccount->Index->Put(rec.EntryID, rec, kkEntryID);
  Seed([](GWGroup& g) {
    GWEvent& e = AddEvent(g, "I1", Fields({{"EvnTitle", "refs"}}));
    // The text of the reference ends in the server's ID of the item meant, here T9, which the
    // index leads to the task "Ziel".
    AddAttachment(e.Attachments, "t.msg", "Ziel", "I", "T:Tasks:T9");
    AddAttachment(e.Attachments, "u.msg", "Fremd", "I", "T:Tasks:T404");  // not indexed: a file of the text
    AddAttachment(e.Attachments, "g.msg", "Weg", "I", "T:Tasks:T8");      // indexed, but gone: left out
    AddAttachment(e.Attachments, "w.xyz", "odd", "W", "never");           // unknown type: left out
  });
  Variant item = WriteNew(9, "I1");
  ol::ItemRecord r = Record(Id(item));
  ASSERT_EQ(r.Attachments.size(), 2u);
  // A found reference becomes an attachment of type 6 that names the task's entry ID and carries
  // no copy of the server's text.
  EXPECT_EQ(r.Attachments[0].Type, 6);
  EXPECT_EQ(r.Attachments[0].EmbeddedEntryID, Id(target));
  EXPECT_EQ(r.Attachments[0].DisplayName, u"Ziel");
  EXPECT_EQ(r.Attachments[1].Type, 1);
  EXPECT_EQ(r.Attachments[1].Data, "T:Tasks:T404");
  EXPECT_EQ(r.Attachments[1].DisplayName, u"Fremd");
  EXPECT_EQ(r.Attachments[1].Position, 2);
}

TEST_F(WriteItemTest, DisabledAttachmentsAreLeftAlone) {
  Seed([](GWGroup& g) {
    GWEvent& e = AddEvent(g, "A1", Fields({{"EvnTitle", "new"}}));
    AddAttachment(e.Attachments, "s.txt", "s.txt", "F", "server");
  });
  Variant existing = NewItem(9);
  // The existing link has to survive. With attachments disabled the writer must neither add the
  // server's nor remove those of the item.
  existing.Get("Attachments").Call("Add", {Variant("https://mine.org"), Variant(4)});
  existing.Call("Save");
  FAccount->DisableAttachments = 1;
  Variant item = existing;
  ASSERT_TRUE(Write(item, 9, "A1", false));
  // With attachments disabled the list is not requested at all, so nothing is downloaded in vain.
  EXPECT_EQ(TakeCommands(), (std::vector<std::string>{"geteventinfo A1", "geteventreminders A1",
                                                      "geteventcontacts A1"}));
  ol::ItemRecord r = Record(Id(existing));
  ASSERT_EQ(r.Attachments.size(), 1u);
  EXPECT_EQ(r.Attachments[0].PathName, u"https://mine.org");
  ExpectText(Reopen(Id(existing)), "Subject", u"new");
}

// ---- round trips ----------------------------------------------------------------------------------------
// What the Outlook-to-server writer sends, this writer brings back: an item
// of each kind sent to the loopback server and written into a new item.
std::string Shown(const Variant& v) {
  // Dates are compared in whole seconds, because the way through the server's days and minutes
  // does not return the same binary fraction.
  if (v.Type() == platform::VT_DATE) return "date " + Num(std::llround(v.ToDate() * 86400));
  return v.ToUTF8();
}

TEST_F(WriteItemTest, RoundTripOfEachKind) {
  // Sending takes the difference off and writing adds it again. With a value other than 0 a shift
  // missing on one side shows up.
  FAccount->TimeZoneDiff = 5.5 / 24;
  const std::string file = FRoot.File("bericht.txt");
  test::WriteFileBytes(file, std::string("Inhalt \0\xFF", 9));
  std::string der;
  for (int i = 0; i < 300; ++i) der += static_cast<char>(i * 13 + 1);
  const std::string b64 = gwserver::Base64Encode(der);
  // The source contact needs the certificate in Outlook's form, so the PEM text is converted
  // first. It must not be empty, or the comparison after the trip would be between two empty
  // values.
  const std::string certificate =
      PEMToCertBlob("-----BEGIN CERTIFICATE-----\r\n" + b64 + "\r\n-----END CERTIFICATE-----\r\n");
  ASSERT_FALSE(certificate.empty());
  // Fill gives a new Outlook item its contents, and Props names the properties compared after the
  // trip. Recipients, attachments, members and exceptions are compared from the stored records for
  // every kind.
  struct Kind {
    const char* Name;
    int FolderType;
    int ItemType;
    std::function<void(const Variant&)> Fill;
    std::vector<const char*> Props;
  };
  auto put = [](const Variant& item, std::initializer_list<std::pair<const char*, Variant>> values) {
    for (const auto& [name, value] : values) item.Put(name, value);
  };
  const Kind kinds[] = {
      {"event", 9, -1,
       [&](const Variant& item) {
         // The event starts at 23:30 on 2000-01-03 and lasts 90 minutes, so it runs past midnight
         // and the zone difference moves its dates as well.
         put(item, {{"Subject", Variant(u"Rückblick – Q3")}, {"Body", Variant(u"Zeile\r\nzwei")},
                    {"Categories", Variant(u"Büro")}, {"Location", Variant(u"Raum 5")}, {"BusyStatus", Variant(1)},
                    {"Sensitivity", Variant(2)}, {"Importance", Variant(0)},
                    {"Start", Variant::Date(kDate2000 + 2 + 1410 * kMinute)}, {"Duration", Variant(90)},
                    {"ReminderSet", Variant(true)}, {"ReminderMinutesBeforeStart", Variant(13)},
                    {"MeetingStatus", Variant(1)}});
         item.Get("Recipients").Call("Add", {Variant("Ann Lee <ann@x.org>")});
         item.Get("Recipients").Call("Add", {Variant("room@x.org")}).Put("Type", Variant(3));
         item.Get("Attachments").Call("Add", {Variant(file), Variant(1), Variant(1), Variant(u"Bericht.txt")});
         // A link travels as its display name, here the link itself.
         item.Get("Attachments").Call("Add", {Variant("https://x.org/ä"), Variant(4), Variant(2)});
         // Saved before the colour is set on the MAPI object. The colour 7 is not among the
         // compared properties and is checked at the end of the loop.
         item.Call("Save");
         platform::CreateOleObject("Redemption.MAPIUtils")
             .Call("HrSetOneProp", {item.Get("MAPIOBJECT"), Variant(int64_t(0x80210003)), Variant(7), Variant(true)});
       },
       {"Subject", "Body", "Categories", "Location", "BusyStatus", "Sensitivity", "Importance", "Start", "End",
        "Duration", "AllDayEvent", "ReminderSet", "ReminderMinutesBeforeStart", "MeetingStatus"}},
      {"all-day event", 9, -1,
       [&](const Variant& item) {
         // Three whole days from midnight. With the zone difference of 5.5 hours in force, an
         // all-day event that was shifted on either way would no longer start at midnight.
         put(item, {{"Subject", Variant("Urlaub")}, {"Start", Variant::Date(kDate2000 + 40)},
                    {"Duration", Variant(3 * 1440)}, {"AllDayEvent", Variant(true)}});
       },
       {"Subject", "Start", "End", "AllDayEvent"}},
      {"recurring event", 9, -1,
       [&](const Variant& item) {
         // Starts on a Monday at 10:00. The mask 2 + 8 is Monday and Wednesday, so the six
         // occurrences fall on January 3, 5, 10, 12, 17 and 19.
         put(item, {{"Subject", Variant("Serie")}, {"Start", Variant::Date(kDate2000 + 2 + 600 * kMinute)},
                    {"Duration", Variant(30)}});
         Variant pattern = item.Call("GetRecurrencePattern");
         put(pattern, {{"RecurrenceType", Variant(1)}, {"DayOfWeekMask", Variant(2 + 8)}, {"Interval", Variant(1)},
                       {"Occurrences", Variant(6)}});
         item.Call("Save");
         // January 5 is deleted, and the 10th is moved from 10:00 to 12:00 with a subject of its
         // own. The trip therefore carries both kinds of exception.
         pattern.Call("GetOccurrence", {Variant::Date(kDate2000 + 4 + 600 * kMinute)}).Call("Delete");
         Variant moved = pattern.Call("GetOccurrence", {Variant::Date(kDate2000 + 9 + 600 * kMinute)});
         put(moved, {{"Subject", Variant(u"Verschoben ä")}, {"Start", Variant::Date(kDate2000 + 9 + 720 * kMinute)}});
         moved.Call("Save");
       },
       {"Subject", "Start", "End", "IsRecurring"}},
      {"task", 13, -1,
       [&](const Variant& item) {
         // The reminder lies 13 minutes before the due date, as the server stores it as a distance
         // from there. Start and due date differ, so an exchange of the two would be seen.
         put(item, {{"Subject", Variant(u"Steuer ä")}, {"Body", Variant("Belege")}, {"Categories", Variant("Amt")},
                    {"Status", Variant(1)}, {"PercentComplete", Variant(30)}, {"Importance", Variant(2)},
                    {"Sensitivity", Variant(2)}, {"DueDate", Variant::Date(kDate2000 + 20)},
                    {"StartDate", Variant::Date(kDate2000 + 10)}, {"ReminderSet", Variant(true)},
                    {"ReminderTime", Variant::Date(kDate2000 + 20 - 13 * kMinute)}, {"Owner", Variant(u"Jürgen")}});
       },
       {"Subject", "Body", "Categories", "Status", "Complete", "PercentComplete", "Importance", "Sensitivity",
        "DueDate", "StartDate", "ReminderSet", "ReminderTime", "Owner"}},
      {"journal entry", 11, -1,
       [&](const Variant& item) {
         // The companies contain the very character that separates them from the type on the
         // server. They come back whole because the writer cuts at the first one only.
         put(item, {{"Subject", Variant("Anruf")}, {"Body", Variant(u"Größe")}, {"Categories", Variant("Kunde")},
                    {"Type", Variant("Besprechung")}, {"Companies", Variant("A|B")}, {"Importance", Variant(2)},
                    {"Sensitivity", Variant(1)}, {"Start", Variant::Date(kDate2000 + 900 * kMinute)},
                    {"Duration", Variant(45)}});
       },
       {"Subject", "Body", "Categories", "Type", "Companies", "Importance", "Start", "End"}},
      {"note", 12, -1,
       [&](const Variant& item) {
         // Colour 1 is 2 on the server and has to come back as 1, so both writers must agree on
         // the shift.
         put(item, {{"Body", Variant(u"Einkauf\r\nMilch – 2 €")}, {"Color", Variant(1)}, {"Categories", Variant("Rot")}});
       },
       {"Body", "Subject", "Color", "Categories"}},
      {"contact", 10, -1,
       [&](const Variant& item) {
         // The second e-mail address is left empty between the first and third, and the trip must
         // keep the gap. The anniversary is not set either and is compared all the same.
         put(item, {{"FirstName", Variant("Ann")}, {"LastName", Variant(u"Müller")}, {"FileAs", Variant("Müller")},
                    {"CompanyName", Variant("ACME")}, {"Birthday", Variant::Date(29221)}, {"Gender", Variant(1)},
                    {"Body", Variant("Notiz")}, {"Categories", Variant("VIP")}, {"Sensitivity", Variant(2)},
                    {"Email1Address", Variant("ann@x.org")}, {"Email3Address", Variant("a3@x.org")},
                    {"HomeAddressCity", Variant(u"München")}, {"HomeAddressStreet", Variant("Weg 1")},
                    {"WebPage", Variant("http://home/")}, {"BusinessAddressCity", Variant("Berlin")},
                    {"BusinessHomePage", Variant("http://work/")}, {"OtherAddressCountry", Variant("AT")},
                    {"SelectedMailingAddress", Variant(2)}, {"HomeTelephoneNumber", Variant("+49 1")},
                    {"MobileTelephoneNumber", Variant(u"+49 – 2")}, {"TTYTDDTelephoneNumber", Variant("3")},
                    {"CompanyMainTelephoneNumber", Variant("4")}, {"CarTelephoneNumber", Variant("5")},
                    {"UserCertificate", Variant(certificate)}});
       },
       {"FirstName", "LastName", "FileAs", "CompanyName", "Birthday", "Anniversary", "Gender", "Body", "Categories",
        "Sensitivity", "Email1Address", "Email2Address", "Email3Address", "HomeAddressCity", "HomeAddressStreet",
        "WebPage", "BusinessAddressCity", "BusinessHomePage", "OtherAddressCountry", "SelectedMailingAddress",
        "HomeTelephoneNumber", "MobileTelephoneNumber", "TTYTDDTelephoneNumber", "CompanyMainTelephoneNumber",
        "CarTelephoneNumber", "UserCertificate"}},
      {"distribution list", 10, 7,
       [&](const Variant& item) {
         // The members are added through the Redemption object, and the loop saves the item
         // afterwards.
         put(item, {{"Subject", Variant(u"Team Süd")}, {"Body", Variant("alle")}, {"Categories", Variant("Team")}});
         Variant safe = platform::CreateOleObject("Redemption.SafeDistList");
         safe.Put("Item", item);
         safe.Call("AddMemberEx", {Variant(u"Zoë"), Variant("zoe@x.org")});
         safe.Call("AddMemberEx", {Variant("Bob"), Variant("bob@x.org")});
       },
       {"Subject", "Body", "Categories"}},
  };
  // Each kind is filled, saved, sent to the server, and written from there into a new item of the
  // same folder. The serverID filled in by the sending side is what the download then asks for.
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.Name);
    Variant source = NewItem(k.FolderType, k.ItemType);
    k.Fill(source);
    source.Call("Save");
    std::string serverID;
    ASSERT_EQ(SendGroupwareItem(*FAccount, source, k.FolderType, "", "", "", serverID), TSendItemResult::Sent)
        << Log();
    ASSERT_FALSE(serverID.empty());
    // Opened again, so that the comparison uses what Outlook stored for the source and not the
    // handle the sender worked with.
    source = Reopen(Id(source));
    Variant target = WriteNew(k.FolderType, serverID, k.ItemType);
    for (const char* p : k.Props) EXPECT_EQ(Shown(target.Get(p)), Shown(source.Get(p))) << p;
    const ol::ItemRecord from = Record(Id(source)), to = Record(Id(target));
    // The sizes are asserted here and below before the loops, since these index both records with
    // the same number.
    ASSERT_EQ(to.Recipients.size(), from.Recipients.size());
    for (size_t i = 0; i < from.Recipients.size(); ++i) {
      EXPECT_EQ(to.Recipients[i].Address, from.Recipients[i].Address);
      EXPECT_EQ(to.Recipients[i].Type, from.Recipients[i].Type);
    }
    ASSERT_EQ(to.Attachments.size(), from.Attachments.size());
    for (size_t i = 0; i < from.Attachments.size(); ++i) {
      EXPECT_EQ(to.Attachments[i].Type, from.Attachments[i].Type);
      EXPECT_EQ(to.Attachments[i].DisplayName, from.Attachments[i].DisplayName);
      EXPECT_EQ(to.Attachments[i].Data, from.Attachments[i].Data);
      EXPECT_EQ(to.Attachments[i].PathName, from.Attachments[i].PathName);
    }
    ASSERT_EQ(to.Members.size(), from.Members.size());
    for (size_t i = 0; i < from.Members.size(); ++i) {
      EXPECT_EQ(to.Members[i].Name, from.Members[i].Name);
      EXPECT_EQ(to.Members[i].Address, from.Members[i].Address);
    }
    EXPECT_EQ(to.Recurring, from.Recurring);
    if (from.Recurring) {
      // Compares the days the rules produce, not their fields, because two patterns may say the
      // same thing in different ways.
      EXPECT_EQ(ol::ExpandRecurrence(to.Rule, 50), ol::ExpandRecurrence(from.Rule, 50));
      ASSERT_EQ(to.Exceptions.size(), from.Exceptions.size());
      for (size_t i = 0; i < from.Exceptions.size(); ++i) {
        EXPECT_NEAR(to.Exceptions[i].OriginalDate, from.Exceptions[i].OriginalDate, kSecond / 2);
        EXPECT_EQ(to.Exceptions[i].Deleted, from.Exceptions[i].Deleted);
        for (const char* p : {"Subject", "Start", "End"}) {
          // An exception's record lists the properties that it changes. A property absent on one
          // side has to be absent on the other, and a value is looked at only where both have it.
          auto a = from.Exceptions[i].Props.find(p), b = to.Exceptions[i].Props.find(p);
          EXPECT_EQ(a == from.Exceptions[i].Props.end(), b == to.Exceptions[i].Props.end()) << p;
          if (a != from.Exceptions[i].Props.end() && b != to.Exceptions[i].Props.end()) {
            EXPECT_EQ(Shown(b->second), Shown(a->second)) << p;
          }
        }
      }
    }
    // Among the calendar items only the first has recipients, and that is also the one whose
    // colour was set.
    if (k.FolderType == 9 && !from.Recipients.empty()) {
      EXPECT_EQ(ColorProp(target), 7);
    }
  }
}

// ---- download first ------------------------------------------------------------------------------------
// One item of each kind with every sub-list it can have; a refusal and a
// dropped connection at each command of its download leave Outlook as it
// was: an existing item unchanged and unsaved, a new item not added.
TEST_F(WriteItemTest, FailedDownloadLeavesOutlookAsItWas) {
  Seed([](GWGroup& g) {
    // E1 needs ten commands, the longest download here: five for info, reminders, recurrence,
    // exceptions and the changed occurrence's info, then that one's reminders, the attendees, the
    // attachment list and two attachments.
    GWEvent& e = AddEvent(g, "E1", Fields({{"EvnTitle", "event"}, {"EvnColor", "3"}, {"EvnStartDate", Num(kDay2000)},
                                           {"EvnStartTime", "600"}, {"EvnEndDate", Num(kDay2000)},
                                           {"EvnEndTime", "660"}}));
    e.Reminders = {Fields({{"RmnMinutesBefore", "10"}, {"RmnActionType", "P"}})};
    e.Attendees = {Fields({{"CntEmail", "a@x.org"}, {"CntRole", "Q"}})};
    AddAttachment(e.Attachments, "a.txt", "a.txt", "F", "A");
    AddAttachment(e.Attachments, "b.url", "b.url", "U", "http://b/");
    GWRecurrence& r = AddRecurrence(g, e, "R1", Fields({{"RcrDayRepetition", "1"}, {"RcrCount", "5"}}));
    r.Exceptions = {Fields({{"ExpDate", Num(kDay2000 + 1)}, {"ExpEvnID", ""}}),
                    Fields({{"ExpDate", Num(kDay2000 + 2)}, {"ExpEvnID", "O1"}})};
    AddEvent(g, "O1", Fields({{"EvnTitle", "moved"}, {"EvnStartDate", Num(kDay2000 + 2)}, {"EvnStartTime", "700"},
                              {"EvnEndDate", Num(kDay2000 + 2)}, {"EvnEndTime", "760"}}));

    GWEvent& t = AddEvent(g, "T1", Fields({{"EvnTitle", "task"}, {"EvnStatus", "N"}}));
    t.Reminders = {Fields({{"RmnMinutesBefore", "10"}, {"RmnActionType", "P"}})};
    t.Attendees = {Fields({{"CntEmail", "owner"}, {"CntRole", "G"}})};
    AddRecurrence(g, t, "R2", Fields({{"RcrWeekRepetition", "1"}, {"RcrDayOfWeekNumber", "2"}}));
    AddAttachment(t.Attachments, "t.txt", "t.txt", "F", "T");

    GWEvent& j = AddEvent(g, "J1", Fields({{"EvnTitle", "journal"}}));
    AddAttachment(j.Attachments, "j.txt", "j.txt", "F", "J");

    AddEvent(g, "N1", Fields({{"EvnColor", "2"}})).NoteText = "note";

    GWContact& c = AddContact(g, "C1", Fields({{"ItmClass", "C"}, {"ItmSurname", "contact"}}));
    AddLocation(c, "L1", Fields({{"LctType", "H"}, {"LctEmail1", "h@x.org"}}))
        .Phones = {Fields({{"PhnType", "A"}, {"PhnNumber", "1"}})};
    AddLocation(c, "L2", Fields({{"LctType", "B"}, {"LctCity", "X"}}));
    AddLocation(c, "L3", Fields({{"LctType", "O"}, {"LctCity", "Y"}}));
    // A body of three bytes is enough, as this test is about the command being asked and not about
    // the certificate.
    c.Certificate = "-----BEGIN CERTIFICATE-----\r\nAAEC\r\n-----END CERTIFICATE-----\r\n";
    AddAttachment(c.Attachments, "c.txt", "c.txt", "F", "C");

    GWContact& l = AddContact(g, "D1", Fields({{"ItmClass", "L"}, {"ItmTitle", "list"}}));
    AddLocation(l, "M1", Fields({{"LctType", "O"}, {"LctEmail1", "m@x.org"}}));
    AddAttachment(l.Attachments, "l.txt", "l.txt", "F", "L");
  });
  const struct {
    int FolderType;
    int ItemType;
    const char* ID;
    // The number of commands for a whole download. It is checked against a successful run first,
    // because the loops below spoil each command by its number and would miss one if this were too
    // low.
    int Commands;
  } kinds[] = {{9, -1, "E1", 10}, {13, -1, "T1", 7}, {11, -1, "J1", 3},
               {12, -1, "N1", 2}, {10, -1, "C1", 8}, {10, 7, "D1", 4}};
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.ID);
    // The whole download once, counted.
    if (!FAccount->SessionOK) {
      FAccount->Logout();
      Login();
    }
    FCounted = 0;
    std::string answer;
    ASSERT_TRUE(FAccount->SendCommand(answer, "noop", FAccount->SessionID));
    {
      Variant probe = NewItem(k.FolderType, k.ItemType);
      ASSERT_TRUE(Write(probe, k.FolderType, k.ID)) << Log();
      // The trial item is removed so that the folder's count, taken further down, is not affected
      // by it.
      probe.Call("Delete");
    }
    // The noop is number 0 and not part of the download, hence the 1 taken off.
    ASSERT_EQ(FCounted - 1, k.Commands);
    Variant existing = NewItem(k.FolderType, k.ItemType);
    existing.Put(k.FolderType == 12 ? "Body" : "Categories", Variant("before"));
    existing.Call("Save");
    const std::string id = Id(existing);
    const int items = Count(k.FolderType);
    // Every command is spoiled in four ways: refused or dropped, for an existing and for a new
    // item. For E1 that makes 40 writes.
    for (int at = 1; at <= k.Commands; ++at) {
      for (bool drop : {false, true}) {
        for (bool isNew : {false, true}) {
          SCOPED_TRACE(testing::Message() << "command " << at << (drop ? " dropped" : " refused")
                                          << (isNew ? ", new item" : ", existing item"));
          if (!FAccount->SessionOK) {
            FAccount->Logout();
            Login();
          }
          // Reset after a possible new login, so that whatever the login sent does not shift the
          // numbers of the commands.
          FCounted = 0;
          FErrAt = drop ? -1 : at;
          FDropAt = drop ? at : -1;
          // Takes number 0, so the download starts at 1. When the first command is to be dropped,
          // this one arms the closing of the connection.
          ASSERT_TRUE(FAccount->SendCommand(answer, "noop", FAccount->SessionID));
          FNoted.clear();
          Variant item = isNew ? NewItem(k.FolderType, k.ItemType) : Reopen(id);
          // Both states are taken before the write: what the store holds, and what the handle
          // holds without having been saved. A writer that set a property and then gave up would
          // differ in the second.
          const std::string stored = StoredJson(id), handle = HandleJson(item);
          EXPECT_FALSE(Write(item, k.FolderType, k.ID, isNew));
          FErrAt = FDropAt = -1;
          // Nothing was asked after the failed command (a dropped one never arrived).
          EXPECT_EQ(FCounted, drop ? at : at + 1);
          EXPECT_EQ(StoredJson(id), stored);
          EXPECT_EQ(HandleJson(item), handle);
          EXPECT_TRUE(FNoted.empty());
          EXPECT_EQ(Count(k.FolderType), items);
          // A refusal leaves the session usable, and a lost connection ends it. The account has to
          // know the difference, since the next round logs in again only in the second case.
          EXPECT_EQ(drop, !FAccount->SessionOK);
        }
      }
    }
    EXPECT_NE(Log().find("Synchronization error: Groupware communication error " + std::string(k.ID)),
              std::string::npos);
  }
}

TEST_F(WriteItemTest, EmptyInfoAnswers) {
  Seed([](GWGroup& g) {
    GWEvent& e = AddEvent(g, "E1", Fields({{"EvnTitle", "Serie"}, {"EvnStartDate", Num(kDay2000)},
                                           {"EvnStartTime", "600"}, {"EvnEndDate", Num(kDay2000)},
                                           {"EvnEndTime", "630"}}));
    GWRecurrence& r = AddRecurrence(g, e, "R1", Fields({{"RcrDayRepetition", "1"}, {"RcrCount", "4"}}));
    // One changed and one deleted occurrence, so the test can see that losing the first one's
    // event does not keep the second from being deleted.
    r.Exceptions = {Fields({{"ExpDate", Num(kDay2000 + 1)}, {"ExpEvnID", "O1"}}),
                    Fields({{"ExpDate", Num(kDay2000 + 2)}, {"ExpEvnID", ""}})};
    AddEvent(g, "O1", Fields({{"EvnTitle", "moved"}}));
  });
  std::string answer;
  // The exception event's info comes back empty (command 5 after the noop):
  // its occurrence stays as the series has it; the rest is written.
  FCounted = 0;
  FEmptyAt = 5;
  ASSERT_TRUE(FAccount->SendCommand(answer, "noop", FAccount->SessionID));
  Variant item = NewItem(9);
  ASSERT_TRUE(Write(item, 9, "E1")) << Log();
  FEmptyAt = -1;
  // After the empty answer for O1 its reminders are not asked for, but the download goes on with
  // the attendees and attachments of the series.
  EXPECT_EQ(TakeCommands(), (std::vector<std::string>{"geteventinfo E1", "geteventreminders E1",
                                                      "geteventrecurrence E1", "geteventexception R1",
                                                      "geteventinfo O1", "geteventcontacts E1",
                                                      "getattachmentlist E1"}));
  item = Reopen(Id(item));
  Variant pattern = item.Call("GetRecurrencePattern");
  // The occurrence is still found at its normal start with the subject of the series, so the
  // exception without data was neither applied nor turned into a deletion.
  ExpectText(pattern.Call("GetOccurrence", {Variant::Date(kDate2000 + 1 + 600 * kMinute)}), "Subject", u"Serie");
  EXPECT_THROW(pattern.Call("GetOccurrence", {Variant::Date(kDate2000 + 2 + 600 * kMinute)}),
               platform::EOleException);

  // The item's own info empty: nothing is written.
  FCounted = 0;
  FEmptyAt = 1;
  ASSERT_TRUE(FAccount->SendCommand(answer, "noop", FAccount->SessionID));
  Variant other = NewItem(9);
  EXPECT_FALSE(Write(other, 9, "E1"));
  FEmptyAt = -1;
  // The count is still the 1 from the first half. The log tells this case apart from a failed
  // connection, as it has a message of its own.
  EXPECT_EQ(Count(9), 1);
  EXPECT_NE(Log().find("Synchronization error: Groupware item not found E1"), std::string::npos);
}

TEST_F(WriteItemTest, UnknownServerItemIsNotWritten) {
  Variant existing = NewItem(9);
  existing.Put("Subject", Variant("mine"));
  existing.Call("Save");
  const std::string stored = StoredJson(Id(existing));
  // The loopback server refuses an unknown id; an empty answer table counts the same.
  Variant item = existing;
  EXPECT_FALSE(Write(item, 9, "nope", false));
  EXPECT_EQ(StoredJson(Id(existing)), stored);
  // The refused info ends the download, and no other part of the item is requested.
  EXPECT_EQ(TakeCommands(), (std::vector<std::string>{"geteventinfo nope"}));

  // The two halves of WriteOutlookItem are called one by one here, the download first and then the
  // writing, to reach a state the server does not produce by itself.
  TItemDownload download;
  EXPECT_FALSE(DownloadItem(*FAccount, 9, "nope", false, download));
  TWriteContext context;
  context.Setting = FAccount;
  context.Item = Reopen(Id(existing));
  context.FolderType = 9;
  // A line of column names without a row below it. The answer is not empty as a text, yet holds no
  // item, and writing from it must fail before the Outlook item is touched.
  download.Info.Parse("EVN_ID&EvnTitle\r\n");
  EXPECT_FALSE(download.HasItem());
  EXPECT_FALSE(WriteDownloadedItem(context, download));
  EXPECT_EQ(StoredJson(Id(existing)), stored);
  // 14 is none of the five folder types the writer knows, so it refuses even though E1 and the
  // item would not matter any more.
  EXPECT_FALSE(WriteOutlookItem(*FAccount, item, 14, "E1", false, false));
  EXPECT_TRUE(FNoted.empty());
}

}  // namespace
}  // namespace qz
