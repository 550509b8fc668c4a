// The Outlook-to-server item writer against the loopback groupware server,
// with the wire decoded by Python's base64 and urllib: every item kind
// created and updated (command order, fields, what the server then holds),
// failures at each command (an "ERR" answer, a dropped connection, answers
// that are no id), unmapped folders and a session that is down, the safe-item
// library missing, unreadable recipients and members, attachments (stamps
// against hashlib.md5, hostile names, temporary files), task reminder leads,
// and recurrence patterns expanded by dateutil's rrule from both sides.
#include "sync/SendItemUnit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>

#include "SettingsTestSupport.h"
#include "platform/com/ComRuntime.h"
#include "platform/outlook/OutlookApplication.h"
#include "platform/outlook/OutlookJson.h"
#include "platform/outlook/OutlookModel.h"
#include "platform/outlook/OutlookObjects.h"
#include "platform/outlook/SafeItems.h"
#include "platform/win/KnownFolders.h"
#include "support/FakeTime.h"
#include "sync/FolderMapUnit.h"
#include "sync/ItemsListUnit.h"
#include "sync/SyncControlUnit.h"
#include "testsupport/GWServer.h"

namespace qz {
namespace {

using gwserver::GWAnswer;
using gwserver::GWCommand;
using gwserver::GWContact;
using gwserver::GWContext;
using gwserver::GWEvent;
using gwserver::GWFaults;
using gwserver::GWGroup;
using gwserver::GWServer;
using gwserver::GWStore;
using platform::Variant;
namespace ol = platform::outlook;
using Names = std::vector<std::string>;

// ---- the wire, decoded by Python ----------------------------------------------------------------
// One command as Python's base64 and urllib read it.
struct TWireCommand {
  std::string Cmd;
  // The array counts from 0 while Field and FieldNames count from 1, so P[1] and Field(2, ...)
  // look at the same parameter. Mixing the two up makes a check read its neighbour.
  std::array<std::string, 4> P;  // P1..P4 as bytes
  std::array<std::vector<std::pair<std::string, std::string>>, 4> Pairs;  // name=value parameters, decoded

  // The value of field Name in parameter N (1..4); "<absent>" when it has none.
  std::string Field(int N, const std::string& Name) const {
    // Pairs are searched in wire order and the first match wins. A field that was sent empty gives
    // "", which differs from "<absent>", so a test can tell an empty value from a missing one.
    for (const auto& [n, v] : Pairs[N - 1])
      if (n == Name) return v;
    return "<absent>";
  }
  // Keeps the order in which the fields were sent, and repeats a name that was sent twice.
  // Comparing the result with a list therefore checks presence, order and duplicates in one step.
  Names FieldNames(int N) const {
    Names r;
    for (const auto& [n, v] : Pairs[N - 1]) r.push_back(n);
    return r;
  }
};

// Reads one frame body per line and splits it at ";" into base64 fields, the first being the
// command. Strict decoding rejects characters outside the alphabet. A parameter is split into
// pairs only if all of it has the form name=value&, so free text and ids stay whole. Everything is
// printed as hex, so blanks, line ends and arbitrary bytes survive the way back through text
// output.
const char* const kWireDecoder = R"PY(
import base64, re, sys, urllib.parse
pairs = re.compile(rb'([A-Za-z0-9_]+=[^&=]*&)+')
for line in sys.stdin.read().split('\n'):
    if not line:
        continue
    fields = [base64.b64decode(f, validate=True) for f in line.split(';')]
    out = [fields[0].hex()]
    for p in fields[1:]:
        items = []
        if pairs.fullmatch(p):
            for pair in p.split(b'&')[:-1]:
                name, value = pair.split(b'=', 1)
                items.append(name.hex() + '=' + urllib.parse.unquote_to_bytes(value).hex())
        out.append(p.hex() + ':' + ','.join(items))
    print(' '.join(out))
)PY";

// Decodes all frames in a single Python run, one line in and one line out for each, and rebuilds
// the commands in the same order. The tests index the result by position, so entry i has to belong
// to the i-th command received.
std::vector<TWireCommand> DecodeWire(const std::vector<gwserver::GWReceived>& frames) {
  std::string input;
  for (const auto& f : frames) input += f.Body + "\n";
  std::istringstream out(test::RunPython(kWireDecoder, input));
  std::vector<TWireCommand> wire;
  std::string line;
  while (std::getline(out, line)) {
    std::istringstream tokens(line);
    std::string token;
    TWireCommand w;
    tokens >> token;
    w.Cmd = test::Unhex(token);
    // An empty parameter still prints a lone ":", so splitting at blanks keeps later parameters at
    // their index. Parameters that were not sent stay empty strings.
    for (int i = 0; i < 4 && tokens >> token; ++i) {
      const size_t colon = token.find(':');
      w.P[i] = test::Unhex(token.substr(0, colon));
      std::istringstream items(token.substr(colon + 1));
      std::string item;
      while (std::getline(items, item, ',')) {
        // Name and value are hex, so the first "=" is the separator even when the value itself
        // contains "=" or "&", as in "Bring A&B=C".
        const size_t eq = item.find('=');
        w.Pairs[i].emplace_back(test::Unhex(item.substr(0, eq)), test::Unhex(item.substr(eq + 1)));
      }
    }
    wire.push_back(std::move(w));
  }
  // The decoder skips empty lines and prints nothing for a frame it fails on. A difference in size
  // shows that the indexes below can no longer be relied on.
  EXPECT_EQ(wire.size(), frames.size());
  return wire;
}

// Every command the writer may send: the server's handlers of these names
// go through the fixture, which can make one of them fail.
const char* const kItemCommands[] = {
    "addeventinfo", "addcontactinfo", "seteventnotetext", "deleteeventreminders", "addeventreminder",
    "deleteeventcontacts", "addeventcontact", "addeventrecurrence", "addeventexception", "deleteeventrecurrence",
    "geteventinfo", "geteventexception", "deleteevent", "deletecontact", "deletecontactlocations",
    "addcontactlocation", "addcontactlocationphone", "setcontactcertificate", "deleteattachments", "addattachment"};

// The text of an "ERR" answer. The failure test looks for the same text in the log behind
// "refused: ", and checks that it is not taken for an id.
const char* const kRefusal = "<error code='550'>Not allowed</error>";

// ---- the fixture --------------------------------------------------------------------------------
class SendItemTest : public test::SettingsFixture {
 protected:
  // Builds the whole chain an item travels: an Outlook profile with a second store for the
  // account, the account mapped to that store's five folders, and a loopback server whose item
  // commands pass through a wrapper that can make one fail. It ends logged in, so a test can call
  // Send at once.
  void SetUp() override {
    SettingsFixture::SetUp();
    FZone = std::make_unique<test::FixedTimeZone>(0);
    BEEPReadTimeoutMs = 10000;  // a bound for a broken test only
    ol::RegisterOutlookClasses();
    ol::RegisterSafeItemClasses();
    ol::Model::Instance().UseMemoryProfile("en");
    FLog = FRoot.File("debug.log");
    // The writer reports skipped parts and failures through the debug log. Sending it to a file in
    // the test's own directory lets the tests check these messages with Log().
    DebugInit(FLog, &AddinDebug);
    GlobalSettings.Logging = true;
    SessionControlHooks().CacheDefaultFolderNames = CacheDefaultFolderNames;
    // Freeing an account has to release its folder list and item lists too. The hook is installed
    // before the account exists, so that ResetSettings in TearDown finds it.
    SettingsHooks().FreeAccountObjects = [](TUserSetting& s) {
      FreeFolderList(s);
      FreeItemLists(s);
    };
    ASSERT_TRUE(OutlookLogon(true, Variant()));
    if (!UserSettings) UserSettings = new TObjectCollection;

    const ol::FolderNames& names = ol::FolderNamesFor("en");
    ThreadNamespace.Call("AddStore", {Variant(FRoot.File("account.pst"))});
    // Outlook collections count from 1. The profile's default store comes first, so item 2 is the
    // root of the store just added. Keeping the account apart from the default store is what lets
    // a test offer an item from an unmapped calendar.
    Variant root = ThreadFolders.Call("Item", {Variant(2)});
    FCalendar = Add(root, names.Calendar, 9);
    FContacts = Add(root, names.Contacts, 10);
    FTasks = Add(root, names.Tasks, 13);
    FNotes = Add(root, names.Notes, 12);
    FJournal = Add(root, names.Journal, 11);

    // The account is handed to UserSettings, and the fixture keeps a plain pointer that it does
    // not delete itself. The pointer must not be used after ResetSettings.
    FAccount = new TUserSetting;
    FAccount->Section = FAccount->Email = "a@x.org";
    FAccount->Pass = "pw";
    FAccount->MAPIEntryID = Id(root);
    FAccount->MAPIStoreID = root.Get("StoreID").ToUTF8();
    // The folders are identified to the account by entry id. All five ids are in place before
    // MapAccountFolders gets the account, and items in other folders are not sent.
    FAccount->CalendarEntryID = Id(FCalendar);
    FAccount->ContactEntryID = Id(FContacts);
    FAccount->TaskEntryID = Id(FTasks);
    FAccount->NoteEntryID = Id(FNotes);
    FAccount->JournalEntryID = Id(FJournal);
    UserSettings->Add(FAccount);
    ASSERT_TRUE(MapAccountFolders(*FAccount));
    FAccount->Index = new TItemsList(true);

    FServer = std::make_unique<GWServer>();
    // FInner holds the real handlers. The server's own dispatcher gets wrappers for the names in
    // kItemCommands, which count and then pass on to FInner. Other commands, such as "noop", are
    // not counted, so a fault position means a position among the item commands.
    gwserver::RegisterAllCommands(FInner);
    for (const char* name : kItemCommands) {
      FServer->Dispatcher().Register(name, [this](GWContext& ctx, const GWCommand& cmd) {
        // The count is raised before it is compared, so the first command has number 1 and a fault
        // position of 0 matches nothing.
        const int n = ++FSeen;
        // A refused command returns here and does not reach FInner, so the store stays as it was.
        // The same holds for a replaced answer on the next line: the writer gets the text, but
        // nothing is created behind it.
        if (n == FErrAt) return GWAnswer{kRefusal, true, nullptr};
        if (n == FReplaceAt) return GWAnswer{FReplacement, false, nullptr};
        if (n == FDropAfter) {
          GWFaults f;
          f.CloseAfterFrames = 0;  // this answer goes out, then the connection ends
          // The fault is set while command n is being handled. Its own answer still leaves, and
          // command n + 1 is the one that meets a closed connection.
          FServer->SetFaults(f);
        }
        return FInner.Dispatch(ctx, cmd);
      });
    }
    FServer->WithStore([](GWStore& s) {
      s.AddUser("a@x.org", "pw");
      s.AddGroup("G1", "a@x.org");
      return 0;
    });
    ASSERT_TRUE(FServer->Start());
    // The port is known once the server has started, so the address is filled in between Start and
    // Login.
    FAccount->Server = "127.0.0.1:" + std::to_string(FServer->Port());
    ASSERT_TRUE(FAccount->Login(false));
    // With no difference the times go out as Outlook holds them: 09:30 is sent as 570 minutes.
    // Tests that want a shift set their own value afterwards.
    FAccount->TimeZoneDiff = 0;
  }

  void TearDown() override {
    // The session is closed while the server still runs, and the server stops before the settings
    // and Outlook objects are taken down.
    if (FAccount) FAccount->Logout();
    FServer->Stop();
    // Member faults and the missing-library switch are global, so they are cleared here to keep
    // them out of the next test.
    platform::ClearMemberFaults();
    ol::SetSafeItemLibraryMissing(false);
    ResetSettings();  // frees the account's folder list while Outlook is still there
    // The folder objects belong to the Outlook session, so the references are dropped before the
    // logoff and before the model is reset.
    FCalendar = FContacts = FTasks = FNotes = FJournal = Variant();
    EXPECT_TRUE(OutlookLogon(false, Variant()));
    SessionControlHooks() = TSessionControlHooks{};
    ol::Model::Instance().Reset();
    BEEPReadTimeoutMs = BEEPReadTimeoutDefault;
    FZone.reset();
    SettingsFixture::TearDown();
  }

  static Variant Add(const Variant& parent, const std::u16string& name, int type) {
    return parent.Get("Folders").Call("Add", {Variant(name), Variant(type)});
  }
  static std::string Id(const Variant& v) { return v.Get("EntryID").ToUTF8(); }

  // A saved item of the JSON form (platform/outlook/OutlookJson.h) in Folder.
  static Variant AddItem(const Variant& folder, const std::string& json) {
    // The record is turned into an item of the given folder and saved, so it is stored and has an
    // entry id when the writer gets it. Tests write just the properties they care about.
    Variant item(ol::NewItemFromRecord(Id(folder), ol::ItemFromJson(ol::ParseJson(json))));
    item.Call("Save");
    return item;
  }

  // Sends Item with the server's record cleared first and the fault counter reset.
  TSendItemResult Send(const Variant& item, int32_t folderType, const std::string& id, std::string& newId,
                       const std::string& itemClass = "", const std::string& recurrenceId = "") {
    // Clearing the record and the counter makes positions relative to this one item: FErrAt = 3
    // means its third command, whatever was sent before. The fault positions themselves are kept,
    // so a test sets them before the call and removes them with NoFaults.
    FServer->ClearReceived();
    FSeen = 0;
    // A marker that is neither empty nor an id. Checks for "" or for the old id on failure
    // therefore prove that the writer set the value itself.
    newId = "unset";
    return SendGroupwareItem(*FAccount, item, folderType, id, itemClass, recurrenceId, newId);
  }
  // The names the server recorded since the last Send. A refused command is among them, because it
  // arrived; a command that met a closed connection is not.
  Names Commands() const {
    Names r;
    for (const auto& c : FServer->Commands()) r.push_back(c.Command);
    return r;
  }
  std::vector<TWireCommand> Wire() const { return DecodeWire(FServer->Commands()); }
  template <class F>
  auto Store(F&& f) {
    // Runs f on group G1 inside WithStore, so the check reads the data in the server's store and
    // not a copy. Lambdas that only check return 0, which the callers ignore.
    return FServer->WithStore([&](GWStore& s) { return f(*s.FindGroup("G1")); });
  }
  std::string Log() const { return test::ReadFileBytes(FLog); }
  // Removes the file, so that a later Log() shows just what was written from here on.
  void ClearLog() const { std::filesystem::remove(FLog); }
  // Switches off both kinds of fault: the positions the wrappers compare with, and the closing of
  // connections set in the server. Resetting one of them alone would let the other reach the next
  // send.
  void NoFaults() {
    FErrAt = FReplaceAt = FDropAfter = 0;
    FServer->SetFaults(GWFaults{});
  }
  // The folder for temporary attachment files, two levels below the temp path. The attachment
  // tests expect it to be empty after a send.
  static std::string AttachmentFolder() {
    std::string temp;
    platform::GetTempPathA(temp);
    return temp + "calendar/attachments/";
  }

  std::unique_ptr<test::FixedTimeZone> FZone;
  std::string FLog;
  Variant FCalendar, FContacts, FTasks, FNotes, FJournal;
  TUserSetting* FAccount = nullptr;
  std::unique_ptr<GWServer> FServer;
  gwserver::GWDispatcher FInner;
  // These are atomic because the wrappers read and change them while handling commands, outside
  // the test's own call chain. Each position counts from 1, and 0 switches that fault off.
  std::atomic<int> FSeen{0}, FErrAt{0}, FReplaceAt{0}, FDropAfter{0};
  std::string FReplacement;
};

// ---- the item kinds -------------------------------------------------------------------------------
struct TKind {
  const char* Name;
  // Points at the fixture's folder variable, so a kind is valid only while its fixture lives.
  Variant* Folder;
  int32_t FolderType;
  std::string Json;
  // The exact command sequence for a new item and for the same item sent again with its id. The
  // failure test also uses Create to know how many commands there are to break.
  Names Create, Update;
  // Checks the created item on the wire and in the server's store.
  std::function<void(const std::vector<TWireCommand>&, const std::string& id)> CheckCreate;
  // Checks the server's store after the update.
  std::function<void(const std::string& id)> CheckUpdate;
};

// Stands for runs of one command, such as 19 telephone numbers or 6 attendees, so the expected
// lists stay readable.
Names Repeat(const char* name, int n) { return Names(static_cast<size_t>(n), name); }
Names Join(std::initializer_list<Names> parts) {
  Names r;
  for (const Names& p : parts) r.insert(r.end(), p.begin(), p.end());
  return r;
}

// How an update of a calendar item or task begins: the info command overwrites the event, its
// reminders and attendees are removed so they can be sent afresh, and geteventinfo is asked before
// the old recurrence is dealt with. Journal entries and notes do without this part.
const Names kUpdateHead = {"addeventinfo", "deleteeventreminders", "deleteeventcontacts", "geteventinfo"};

// Fills all 19 telephone fields, and nearly every value is its place in the list, so a number sent
// under the wrong letter shows up. The three addresses differ in how complete they are, and
// SelectedMailingAddress 2 has to mark the business address and no other.
const char* const kContactJson = R"({"Class":40,"Properties":{
  "FileAs":"Doe, Jane","FirstName":"Jane","LastName":"Doe","MiddleName":"Q","CompanyName":"ACME","Department":"R&D",
  "JobTitle":"Boss","Gender":1,"Anniversary":{"date":"2010-06-05"},"Body":"Met at the fair","Categories":"Work",
  "WebPage":"http://jane.example/","BusinessHomePage":"http://acme.example/",
  "Email1Address":"jane@x.org","Email2Address":"j2@x.org",
  "HomeAddressStreet":"Home St 1","HomeAddressCity":"Berlin","HomeAddressPostalCode":"10115","HomeAddressCountry":"DE",
  "BusinessAddressStreet":"Work Rd 2","BusinessAddressCity":"Hamburg","OtherAddressCity":"Köln",
  "SelectedMailingAddress":2,
  "HomeTelephoneNumber":"1","Home2TelephoneNumber":"2","AssistantTelephoneNumber":"3","BusinessTelephoneNumber":"4",
  "Business2TelephoneNumber":"5","HomeFaxNumber":"6","BusinessFaxNumber":"7","CallbackTelephoneNumber":"8",
  "CarTelephoneNumber":"9","CompanyMainTelephoneNumber":"10","ISDNNumber":"11","MobileTelephoneNumber":"+49 170 12",
  "OtherTelephoneNumber":"13","OtherFaxNumber":"14","PagerNumber":"15","PrimaryTelephoneNumber":"16",
  "RadioTelephoneNumber":"17","TelexNumber":"18","TTYTDDTelephoneNumber":"tty ü",
  "UserCertificate":"0100080001000000030009003003020105200008000300000000"}})";

// The kinds, each with its JSON form, its command names and its checks.
class SendKindsTest : public SendItemTest {
 protected:
  // The list is built by a method because folders and checks refer to the running fixture. The
  // expected values assume the setting of EveryKindCreatedAndUpdated: the clock at 2026-03-02
  // 09:30 and a difference of one hour. AnswersThatAreNoId picks entries 0, 1 and 6 by index, so
  // new kinds belong at the end.
  std::vector<TKind> Kinds() {
    return {
        {"appointment", &FCalendar, 9,
         R"({"Class":26,"Properties":{"Subject":"Lunch & Co","Body":"Bring A&B=C","Categories":"Food",
             "Location":"Café","Organizer":"Ann","BusyStatus":3,"Sensitivity":2,"Importance":2,
             "Start":{"date":"2026-03-02T09:30:00"},"End":{"date":"2026-03-02T10:45:00"},
             "ReminderSet":true,"ReminderMinutesBeforeStart":90,"0x80210003":6699}})",
         {"addeventinfo", "addeventreminder", "deleteattachments", "addeventinfo"},
         Join({kUpdateHead, {"deleteeventrecurrence", "addeventreminder", "deleteattachments", "addeventinfo"}}),
         [](const std::vector<TWireCommand>& w, const std::string& id) {
           // The whole list is compared, so the order counts, and a field that is added or dropped
           // fails the test as well.
           EXPECT_EQ(w[0].FieldNames(2),
                     (Names{"EvnTitle", "EvnClass", "EvnFolder", "EvnNote", "EvnType", "EvnLocation", "EvnOrganizer",
                            "EvnStatus", "EvnColor", "EvnShareType", "EvnPriority", "EvnStartDate", "EvnEndDate",
                            "EvnStartTime", "EvnEndTime"}));
           // Dates go out as Julian day numbers, 2026-03-02 being 2461102, and times as minutes of
           // the day less the hour of difference: 09:30 is 570 - 60 = 510 and 10:45 is 645 - 60 =
           // 585. The colour is the property's value in hexadecimal, 6699 being 1A2B.
           const std::vector<std::pair<const char*, const char*>> fields = {
               {"EvnTitle", "Lunch & Co"}, {"EvnClass", "E"},          {"EvnFolder", "Events"},
               {"EvnNote", "Bring A&B=C"}, {"EvnType", "Food"},       {"EvnLocation", "Caf\xC3\xA9"},
               {"EvnOrganizer", "Ann"},    {"EvnStatus", "O"},        {"EvnColor", "1A2B"},
               {"EvnShareType", "P"},      {"EvnPriority", "2"},      {"EvnStartDate", "2461102"},
               {"EvnEndDate", "2461102"},  {"EvnStartTime", "510"},   {"EvnEndTime", "585"}};
           for (const auto& [name, value] : fields) EXPECT_EQ(w[0].Field(2, name), value) << name;
           // The third parameter is where an update names the event to overwrite, and the fourth
           // ties a changed occurrence to its recurrence. Both are empty for a new, independent
           // event.
           EXPECT_EQ(w[0].P[2], "");
           EXPECT_EQ(w[0].P[3], "");
           EXPECT_EQ(w[1].P[1], id);
           EXPECT_EQ(w[1].FieldNames(3),
                     (Names{"RmnDaysBefore", "RmnHoursBefore", "RmnMinutesBefore", "RmnActionType"}));
           // The lead of 90 minutes is split into 0 days, 1 hour and 30 minutes. The four values
           // are joined for one comparison, which gives "01/30P".
           EXPECT_EQ(w[1].Field(3, "RmnDaysBefore") + w[1].Field(3, "RmnHoursBefore") + "/" +
                         w[1].Field(3, "RmnMinutesBefore") + w[1].Field(3, "RmnActionType"),
                     "01/30P");
           EXPECT_EQ(w[2].P[1], id);
           EXPECT_EQ(w[3].P[1], "");
           // The last command is the info command again, with no fields, just the id and the
           // class. It closes the item: until it has gone through, the server holds no class for
           // the event.
           EXPECT_EQ(w[3].P[2], id + ";CLASS=E");
         },
         nullptr},
        {"recurring appointment", &FCalendar, 9,
         R"({"Class":26,"Properties":{"Subject":"Standup","Start":{"date":"2026-03-02T09:00:00"},
             "End":{"date":"2026-03-02T09:15:00"}},
             "Recurrence":{"RecurrenceType":1,"Interval":2,"DayOfWeekMask":10,"PatternStartDate":"2026-03-02",
                           "End":"count","Occurrences":10},
             "Exceptions":[{"OriginalDate":"2026-03-04T09:00:00","Deleted":true},
                           {"OriginalDate":"2026-03-16T09:00:00","Properties":{"Subject":"Standup moved",
                            "Start":{"date":"2026-03-16T11:00:00"},"End":{"date":"2026-03-16T11:30:00"}}}]})",
         {"addeventinfo", "addeventrecurrence", "addeventexception", "addeventinfo", "deleteattachments",
          "addeventexception", "deleteattachments", "addeventinfo"},
         Join({kUpdateHead,
               {"geteventexception", "deleteevent", "deleteeventrecurrence", "addeventrecurrence", "addeventexception",
                "addeventinfo", "deleteattachments", "addeventexception", "deleteattachments", "addeventinfo"}}),
         [this](const std::vector<TWireCommand>& w, const std::string& id) {
           EXPECT_EQ(w[1].P[1], id);
           EXPECT_EQ(w[1].FieldNames(3), (Names{"RcrDayRepetition", "RcrDayOfWeekNumber", "RcrWeekRepetition",
                                                "RcrWeekOfMonthNumber", "RcrMonthRepetition", "RcrMonthOfYearNumber",
                                                "RcrYearRepetition", "RcrEndDate", "RcrCount"}));
           // The mask adds up the days with Sunday as 1, so 10 is Monday (2) plus Wednesday (8).
           // With an interval of 2 the dates are March 2, 4, 16, 18, 30, April 1, 13, 15, 27 and
           // 29, which is where the end date below comes from.
           EXPECT_EQ(w[1].Field(3, "RcrDayOfWeekNumber"), "10");
           EXPECT_EQ(w[1].Field(3, "RcrWeekRepetition"), "2");
           EXPECT_EQ(w[1].Field(3, "RcrEndDate"), "2461160");  // the tenth occurrence, 2026-04-29
           EXPECT_EQ(w[1].Field(3, "RcrCount"), "10");
           // Exceptions hang on the recurrence and not on the event, so the recurrence's own id is
           // fetched from the store to compare with what was sent.
           const std::string rid = Store([&](GWGroup& g) { return g.Events.at(id).RecurrenceID; });
           ASSERT_FALSE(rid.empty());
           // The deleted occurrence: a record without event.
           EXPECT_EQ(w[2].P[1], rid);
           EXPECT_EQ(w[2].FieldNames(3), (Names{"ExpDate", "ExpEvnID"}));
           // 2026-03-04, two days after the start 2461102. The empty event id beside it is what
           // marks the occurrence as deleted and not changed.
           EXPECT_EQ(w[2].Field(3, "ExpDate"), "2461104");
           EXPECT_EQ(w[2].Field(3, "ExpEvnID"), "");
           // The changed one: an event of class "O" tied to the recurrence, then its record.
           EXPECT_EQ(w[3].Field(2, "EvnTitle"), "Standup moved");
           EXPECT_EQ(w[3].Field(2, "EvnClass"), "O");
           EXPECT_EQ(w[3].Field(2, "EvnStartDate"), "2461116");
           // The moved occurrence starts at 11:00, which is 660 - 60 = 600. An occurrence's times
           // are shifted like those of the series.
           EXPECT_EQ(w[3].Field(2, "EvnStartTime"), "600");
           EXPECT_EQ(w[3].P[2], "");
           EXPECT_EQ(w[3].P[3], rid);
           // The id of the changed occurrence's own event, read from the deleteattachments sent
           // for it. It has to differ from the series' id, and the exception record at index 5 has
           // to name it.
           const std::string changed = w[4].P[1];
           EXPECT_NE(changed, id);
           EXPECT_EQ(w[5].Field(3, "ExpDate"), "2461116");
           EXPECT_EQ(w[5].Field(3, "ExpEvnID"), changed);
           EXPECT_EQ(w[7].P[2], id + ";CLASS=E");
           Store([&](GWGroup& g) {
             EXPECT_EQ(g.Events.at(changed).ExceptionOf, rid);
             EXPECT_EQ(g.Events.at(changed).Class, "");  // no closing command
             EXPECT_EQ(g.Recurrences.at(rid).Exceptions.size(), 2u);
             return 0;
           });
         },
         [this](const std::string& id) {
           Store([&](GWGroup& g) {
             // The old changed occurrence was deleted, the new one is the only "O" event.
             const std::string rid = g.Events.at(id).RecurrenceID;
             // Counts the events of class "O" in the whole group. Two would mean that the update
             // had left the earlier changed occurrence behind.
             int changed = 0;
             for (const auto& [eid, e] : g.Events) changed += e.Fields.Get("EvnClass") == "O";
             EXPECT_EQ(changed, 1);
             EXPECT_EQ(g.Recurrences.size(), 1u);
             EXPECT_EQ(g.Recurrences.at(rid).Exceptions.size(), 2u);
             return 0;
           });
         }},
        {"meeting", &FCalendar, 9,
         R"({"Class":26,"Properties":{"Subject":"Review","MeetingStatus":1,"Start":{"date":"2026-03-03T15:00:00"},
             "End":{"date":"2026-03-03T16:00:00"}},
             "Recipients":[{"Name":"Org","Address":"org@x.org","Type":0,"MeetingResponseStatus":1},
                           {"Name":"Req Ü","Address":"req@x.org","Type":1,"MeetingResponseStatus":3},
                           {"Name":"Opt","Address":"opt@x.org","Type":2,"MeetingResponseStatus":2},
                           {"Name":"Room","Address":"room@x.org","Type":3,"MeetingResponseStatus":4},
                           {"Name":"Late","Address":"late@x.org","Type":1,"MeetingResponseStatus":5},
                           {"Name":"Quiet","Address":"quiet@x.org","Type":2,"MeetingResponseStatus":0}]})",
         Join({{"addeventinfo"}, Repeat("addeventcontact", 6), {"deleteattachments", "addeventinfo"}}),
         Join({kUpdateHead, {"deleteeventrecurrence"}, Repeat("addeventcontact", 6),
               {"deleteattachments", "addeventinfo"}}),
         [](const std::vector<TWireCommand>& w, const std::string& id) {
           // Each row holds address, name, role and status. The recipient types 0, 1, 2, 3 become
           // G, Q, T, S, and the responses 1, 2, 3, 4, 5 become O, T, A, D, N. A response of 0 is
           // sent as an empty status, though the field itself is still there.
           const char* const expected[][4] = {{"org@x.org", "Org", "G", "O"},   {"req@x.org", "Req \xC3\x9C", "Q", "A"},
                                              {"opt@x.org", "Opt", "T", "T"},   {"room@x.org", "Room", "S", "D"},
                                              {"late@x.org", "Late", "Q", "N"}, {"quiet@x.org", "Quiet", "T", ""}};
           for (int i = 0; i < 6; ++i) {
             const TWireCommand& c = w[static_cast<size_t>(i) + 1];
             EXPECT_EQ(c.P[1], id);
             EXPECT_EQ(c.FieldNames(3), (Names{"CntEmail", "CntContactName", "CntRole", "CntStatus"}));
             EXPECT_EQ((Names{c.Field(3, "CntEmail"), c.Field(3, "CntContactName"), c.Field(3, "CntRole"),
                              c.Field(3, "CntStatus")}),
                       (Names{expected[i][0], expected[i][1], expected[i][2], expected[i][3]}));
           }
         },
         [this](const std::string& id) {
           // Still six after the update and not twelve, because deleteeventcontacts runs before
           // the attendees are sent again.
           EXPECT_EQ(Store([&](GWGroup& g) { return g.Events.at(id).Attendees.size(); }), 6u);
         }},
        {"task", &FTasks, 13,
         R"({"Class":48,"Properties":{"Subject":"Report","Body":"Q1","Status":1,"PercentComplete":40,"Importance":0,
             "Sensitivity":1,"DueDate":{"date":"2026-03-10"},"StartDate":{"date":"2026-03-05"},
             "ReminderSet":true,"ReminderTime":{"date":"2026-03-09T08:47:00"},"Owner":"Jürgen"}})",
         {"addeventinfo", "addeventreminder", "addeventcontact", "deleteattachments", "addeventinfo"},
         Join({kUpdateHead,
               {"deleteeventrecurrence", "addeventreminder", "addeventcontact", "deleteattachments", "addeventinfo"}}),
         [](const std::vector<TWireCommand>& w, const std::string& id) {
           EXPECT_EQ(w[0].FieldNames(2),
                     (Names{"EvnTitle", "EvnClass", "EvnFolder", "EvnNote", "EvnType", "EvnStatus", "EvnPriority",
                            "EvnComplete", "EvnShareType", "EvnStartDate", "EvnEndDate"}));
           // A task's due date travels in EvnStartDate and its start in EvnEndDate: 2461110 is
           // March 10 and 2461105 is March 5. These are plain days, so the hour of difference does
           // not move them; shifting midnight would give the day before.
           EXPECT_EQ((Names{w[0].Field(2, "EvnClass"), w[0].Field(2, "EvnFolder"), w[0].Field(2, "EvnStatus"),
                            w[0].Field(2, "EvnPriority"), w[0].Field(2, "EvnComplete"), w[0].Field(2, "EvnShareType"),
                            w[0].Field(2, "EvnStartDate"), w[0].Field(2, "EvnEndDate")}),
                     (Names{"T", "Tasks", "N", "0", "40", "P", "2461110", "2461105"}));
           // Due midnight minus 08:47 the day before: 15 hours 13 minutes.
           EXPECT_EQ((Names{w[1].Field(3, "RmnDaysBefore"), w[1].Field(3, "RmnHoursBefore"),
                            w[1].Field(3, "RmnMinutesBefore")}),
                     (Names{"0", "15", "13"}));
           // The owner goes out as the task's one attendee, with role G and without name or
           // status, so the field list is shorter than a meeting's.
           EXPECT_EQ(w[2].P[1], id);
           EXPECT_EQ(w[2].FieldNames(3), (Names{"CntEmail", "CntRole"}));
           EXPECT_EQ(w[2].Field(3, "CntEmail"), "J\xFCrgen");  // the system code page, not UTF-8
           EXPECT_EQ(w[2].Field(3, "CntRole"), "G");
           EXPECT_EQ(w[4].P[2], id + ";CLASS=T");
         },
         nullptr},
        {"journal entry", &FJournal, 11,
         R"({"Class":42,"Properties":{"Subject":"Call","Categories":"Work","Body":"Notes","Type":"Phone call",
             "Companies":"X","Start":{"date":"2026-03-02T14:00:00"},"End":{"date":"2026-03-02T14:20:00"}}})",
         {"addeventinfo", "deleteattachments", "addeventinfo"},
         {"addeventinfo", "deleteattachments", "addeventinfo"},
         [](const std::vector<TWireCommand>& w, const std::string& id) {
           EXPECT_EQ(w[0].FieldNames(2),
                     (Names{"EvnTitle", "EvnType", "EvnClass", "EvnFolder", "EvnNote", "EvnLocation", "EvnShareType",
                            "EvnPriority", "EvnStartDate", "EvnEndDate", "EvnStartTime", "EvnEndTime"}));
           // The location field carries the entry's type and companies, joined by "|". The times
           // are 14:00 and 14:20 less the hour: 840 - 60 = 780 and 860 - 60 = 800.
           EXPECT_EQ((Names{w[0].Field(2, "EvnClass"), w[0].Field(2, "EvnFolder"), w[0].Field(2, "EvnLocation"),
                            w[0].Field(2, "EvnStartTime"), w[0].Field(2, "EvnEndTime")}),
                     (Names{"J", "Journal", "Phone call|X", "780", "800"}));
           EXPECT_EQ(w[2].P[2], id + ";CLASS=J");
         },
         nullptr},
        {"note", &FNotes, 12,
         R"({"Class":44,"Properties":{"Body":"  Buy milk  \r\nand bread","Color":2,"Categories":"Home"}})",
         {"addeventinfo", "seteventnotetext", "addeventinfo"},
         {"addeventinfo", "seteventnotetext", "addeventinfo"},
         [](const std::vector<TWireCommand>& w, const std::string& id) {
           EXPECT_EQ(w[0].FieldNames(2), (Names{"EvnType", "EvnClass", "EvnFolder", "EvnTitle", "EvnShareType",
                                               "EvnColor", "EvnStartDate", "EvnStartTime"}));
           // The title is the body's first line with the blanks around it removed. The note has no
           // start of its own in the JSON, so date and time come from the fake clock: 09:30 less
           // an hour is 510. Colour 2 is sent as 3.
           EXPECT_EQ((Names{w[0].Field(2, "EvnType"), w[0].Field(2, "EvnClass"), w[0].Field(2, "EvnFolder"),
                            w[0].Field(2, "EvnTitle"), w[0].Field(2, "EvnShareType"), w[0].Field(2, "EvnColor"),
                            w[0].Field(2, "EvnStartDate"), w[0].Field(2, "EvnStartTime")}),
                     (Names{"Home", "N", "Notes", "Buy milk", "U", "3", "2461102", "510"}));
           EXPECT_EQ(w[1].P[1], id);
           // The full text goes in a command of its own, as plain text with its blanks and line
           // end untouched. The trimming applies to the title alone.
           EXPECT_EQ(w[1].P[2], "  Buy milk  \r\nand bread");
           EXPECT_EQ(w[2].P[2], id + ";CLASS=N");
         },
         nullptr},
        {"contact", &FContacts, 10, kContactJson,
         Join({{"addcontactinfo", "setcontactcertificate", "addcontactlocation"}, Repeat("addcontactlocationphone", 19),
               {"addcontactlocation", "addcontactlocation", "deleteattachments", "addcontactinfo"}}),
         Join({{"deletecontactlocations", "addcontactinfo", "setcontactcertificate", "addcontactlocation"},
               Repeat("addcontactlocationphone", 19),
               {"addcontactlocation", "addcontactlocation", "deleteattachments", "addcontactinfo"}}),
         [this](const std::vector<TWireCommand>& w, const std::string& id) {
           EXPECT_EQ(w[0].FieldNames(2),
                     (Names{"ItmShareType", "ItmClass", "ItmFolder", "ItmDescription", "ItmCategory", "ItmAnniversary",
                            "ItmAssistantName", "ItmBDate", "ItmCompany", "ItmDepartment", "ItmClassifyAs",
                            "ItmFirstName", "ItmGender", "ItmInternetFreeBusy", "ItmJobTitle", "ItmSurname",
                            "ItmManagerName", "ItmMiddleName", "ItmNickName", "ItmOfficeLocation", "ItmProfession",
                            "ItmSpouse", "ItmSuffix", "ItmTitle"}));
           // The anniversary 2010-06-05 is day 2455353. No birthday is given in the JSON, and the
           // field is then sent as 0, not left out.
           EXPECT_EQ((Names{w[0].Field(2, "ItmClass"), w[0].Field(2, "ItmFolder"), w[0].Field(2, "ItmAnniversary"),
                            w[0].Field(2, "ItmBDate"), w[0].Field(2, "ItmDepartment"), w[0].Field(2, "ItmClassifyAs"),
                            w[0].Field(2, "ItmGender"), w[0].Field(2, "ItmSurname")}),
                     (Names{"C", "Contacts", "2455353", "0", "R&D", "Doe, Jane", "1", "Doe"}));
           // The certificate: PEM whose body Python decodes to the DER of the blob's tag-3 record.
           EXPECT_EQ(w[1].P[1], id);
           const std::string pem = w[1].P[2];
           EXPECT_EQ(pem.rfind("-----BEGIN CERTIFICATE-----\r\n", 0), 0u) << pem;
           // Python takes the text between the two PEM lines, removes the line breaks and decodes
           // it. The result is thus checked by other code than the one that encoded it, whatever
           // line length was used.
           EXPECT_EQ(test::RunPython("import base64, sys\n"
                                     "t = sys.stdin.read()\n"
                                     "b = t.split('-----BEGIN CERTIFICATE-----')[1]\n"
                                     "b = b.split('-----END CERTIFICATE-----')[0]\n"
                                     "print(base64.b64decode(''.join(b.split())).hex())\n",
                                     pem),
                     "3003020105\n");
           const TWireCommand& home = w[2];
           EXPECT_EQ(home.FieldNames(3), (Names{"LctType", "LctWebPage", "LctEmail1", "LctEmail2", "LctEmail3",
                                               "LctCity", "LctCountry", "LctZIP", "LctState", "LctStreet",
                                               "LctSelected"}));
           // The home address is the first location. It carries the personal web page, while the
           // business home page goes with the business address. LctSelected is 0 here because the
           // mailing address chosen is the business one.
           EXPECT_EQ((Names{home.Field(3, "LctType"), home.Field(3, "LctWebPage"), home.Field(3, "LctEmail1"),
                            home.Field(3, "LctCity"), home.Field(3, "LctZIP"), home.Field(3, "LctStreet"),
                            home.Field(3, "LctSelected")}),
                     (Names{"H", "http://jane.example/", "jane@x.org", "Berlin", "10115", "Home St 1", "0"}));
           // The writer has to pass the id the server gave the first location on to every
           // telephone command. It is read from the store so that the comparison does not depend
           // on the wire.
           const std::string homeId = Store([&](GWGroup& g) { return g.Contacts.at(id).Locations.at(0).ID; });
           const char* letters = "ABCDEFGHJIKLMNOPQRS";  // the car telephone before the company main number
           // Commands 0 to 2 are info, certificate and home location, so telephone i is at index i
           // + 3. All 19 are attached to the home location, the business numbers too.
           for (int i = 0; i < 19; ++i) {
             const TWireCommand& phone = w[static_cast<size_t>(i) + 3];
             EXPECT_EQ(phone.P[1], homeId);
             EXPECT_EQ(phone.FieldNames(3), (Names{"PhnType", "PhnNumber"}));
             EXPECT_EQ(phone.Field(3, "PhnType"), std::string(1, letters[i])) << i;
           }
           EXPECT_EQ(w[3].Field(3, "PhnNumber"), "1");
           // Index 14 is telephone 11 counted from 0, the mobile number. Its "+" and blanks must
           // come through the encoding unchanged.
           EXPECT_EQ(w[14].Field(3, "PhnNumber"), "+49 170 12");
           EXPECT_EQ(w[21].Field(3, "PhnNumber"), "tty \xFC");  // the system code page, not UTF-8
           // Index 22 follows the 3 leading commands and the 19 telephones. This is the address
           // marked as selected, and it carries the contact's e-mail address just as the home
           // location does.
           const TWireCommand& business = w[22];
           EXPECT_EQ((Names{business.Field(3, "LctType"), business.Field(3, "LctWebPage"),
                            business.Field(3, "LctEmail1"), business.Field(3, "LctCity"),
                            business.Field(3, "LctStreet"), business.Field(3, "LctSelected")}),
                     (Names{"B", "http://acme.example/", "jane@x.org", "Hamburg", "Work Rd 2", "1"}));
           // The other address has a city but no street: it is sent all the same.
           const TWireCommand& other = w[23];
           // The city comes second here and there is no web page field, so this location has its
           // own field list and cannot share the home one.
           EXPECT_EQ(other.FieldNames(3), (Names{"LctType", "LctCity", "LctEmail1", "LctEmail2", "LctEmail3",
                                                "LctCountry", "LctZIP", "LctState", "LctStreet", "LctSelected"}));
           EXPECT_EQ(other.Field(3, "LctCity"), "K\xC3\xB6ln");
           EXPECT_EQ(w[25].P[2], id + ";CLASS=C");
         },
         [this](const std::string& id) {
           Store([&](GWGroup& g) {
             const GWContact& c = g.Contacts.at(id);
             // The same three locations and 19 telephones as after creation. The update deletes
             // the locations before it sends them again, so nothing is doubled.
             EXPECT_EQ(c.Locations.size(), 3u);
             EXPECT_EQ(c.Locations.at(0).Phones.size(), 19u);
             EXPECT_EQ(c.Class, "C");
             return 0;
           });
         }},
        {"distribution list", &FContacts, 10,
         R"({"Class":69,"Properties":{"Subject":"Team","Body":"All of us","Categories":"Work"},
             "Members":[{"Name":"Ann","Address":"ann@x.org"},{"Name":"Bob","Address":"Bob Smith <bob@x.org>"},
                        {"Name":"Cy","Address":"cy@x.org"}]})",
         {"addcontactinfo", "addcontactlocation", "addcontactlocation", "addcontactlocation", "deleteattachments",
          "addcontactinfo"},
         {"deletecontactlocations", "addcontactinfo", "addcontactlocation", "addcontactlocation", "addcontactlocation",
          "deleteattachments", "addcontactinfo"},
         [](const std::vector<TWireCommand>& w, const std::string& id) {
           EXPECT_EQ(w[0].FieldNames(2), (Names{"ItmShareType", "ItmClass", "ItmFolder", "ItmDescription",
                                               "ItmCategory", "ItmTitle", "ItmClassifyAs"}));
           EXPECT_EQ((Names{w[0].Field(2, "ItmClass"), w[0].Field(2, "ItmFolder"), w[0].Field(2, "ItmTitle"),
                            w[0].Field(2, "ItmClassifyAs")}),
                     (Names{"L", "Contacts", "Team", "Team"}));
           const char* const members[][3] = {
               {"O", "ann@x.org", "Ann"}, {"L", "bob@x.org", "Bob"}, {"L", "cy@x.org", "Cy"}};
           for (int i = 0; i < 3; ++i) {
             const TWireCommand& m = w[static_cast<size_t>(i) + 1];
             EXPECT_EQ(m.P[1], id);
             EXPECT_EQ(m.FieldNames(3), (Names{"LctType", "LctEmail1", "LctDescription"}));
             EXPECT_EQ((Names{m.Field(3, "LctType"), m.Field(3, "LctEmail1"), m.Field(3, "LctDescription")}),
                       (Names{members[i][0], members[i][1], members[i][2]}));
           }
           EXPECT_EQ(w[5].P[2], id + ";CLASS=C");  // the folder's letter, also for a list
         },
         [this](const std::string& id) {
           // Members are stored as locations of the list, so three after an update means that the
           // old ones were removed first.
           EXPECT_EQ(Store([&](GWGroup& g) { return g.Contacts.at(id).Locations.size(); }), 3u);
         }},
    };
  }
};

TEST_F(SendKindsTest, EveryKindCreatedAndUpdated) {
  // A frozen clock makes values taken from the current time predictable, such as a note's start
  // date and time.
  test::FakeClock clock(test::SystemTime(2026, 3, 2, 9, 30, 0, 123));
  FAccount->TimeZoneDiff = 1.0 / 24;  // the server's clock is an hour behind
  ClearLog();
  for (const TKind& k : Kinds()) {
    SCOPED_TRACE(k.Name);
    Variant item = AddItem(*k.Folder, k.Json);
    std::string id;
    EXPECT_EQ(Send(item, k.FolderType, "", id), TSendItemResult::Sent);
    EXPECT_EQ(Commands(), k.Create);
    ASSERT_FALSE(id.empty());
    // The id alone does not say which table it is in. Events are tried first, and at() fails the
    // test with an exception if the contacts lack it as well.
    const int32_t created = Store([&](GWGroup& g) {
      return g.Events.count(id) ? g.Events.at(id).EditCounter : g.Contacts.at(id).EditCounter;
    });
    // Every write raised the counter: all commands but the changed occurrence's two.
    const int32_t nested = std::string(k.Name) == "recurring appointment" ? 2 : 0;
    // For the recurring appointment this is 8 - 2 = 6: the info command and the deleteattachments
    // of the changed occurrence count for that other event, not for the series.
    EXPECT_EQ(created, static_cast<int32_t>(k.Create.size()) - nested);
    k.CheckCreate(Wire(), id);

    std::string again;
    // The same item is sent again with the id it has just received, which turns every kind into an
    // update. The id returned has to be the one passed in.
    EXPECT_EQ(Send(item, k.FolderType, id, again), TSendItemResult::Sent);
    EXPECT_EQ(Commands(), k.Update);
    EXPECT_EQ(again, id);
    const std::vector<TWireCommand> w = Wire();
    // Updates of contacts and lists begin by deleting the locations, so their info command is
    // second; for the other kinds it is first.
    const size_t info = k.Update.front() == "deletecontactlocations" ? 1 : 0;
    EXPECT_EQ(w[info].P[2], id);  // the info command overwrites
    if (info) {
      EXPECT_EQ(w[0].P[1], id);
    }
    if (k.CheckUpdate) k.CheckUpdate(id);
  }
  // The missing first letter makes the search match both "Error: " and "Synchronization error", so
  // no send above may have logged either.
  EXPECT_EQ(Log().find("rror"), std::string::npos) << Log();
}

// An "ERR" answer or a dropped connection at each command of one new item of
// every kind: the item stops right there; with its info command gone
// through it is created but incomplete, else nothing was made.
TEST_F(SendKindsTest, EveryCommandOfAnItemFailing) {
  // Every kind is broken at each of its commands in turn, once by a refusal and once by a dropped
  // connection. The same Outlook item is sent as new each time, so the server collects incomplete
  // copies; the checks go by the returned id and are not disturbed by them.
  for (const TKind& k : Kinds()) {
    SCOPED_TRACE(k.Name);
    Variant item = AddItem(*k.Folder, k.Json);
    const Names& all = k.Create;
    for (size_t i = 1; i <= all.size(); ++i) {
      for (bool drop : {false, true}) {
        SCOPED_TRACE(std::string(drop ? "dropped at " : "ERR at ") + std::to_string(i) + " " + all[i - 1]);
        NoFaults();
        ClearLog();
        if (!drop) {
          FErrAt = static_cast<int>(i);
        } else if (i > 1) {
          // The wrapper closes the connection behind the answer to command i - 1, so command i is
          // the first to fail.
          FDropAfter = static_cast<int>(i - 1);
        } else {
          GWFaults f;
          // No item command comes before the first one, so there is no wrapper call to trigger the
          // fault. A "noop" takes that part: its answer still arrives, then the connection ends.
          // It is not counted, and Send clears it from the record.
          f.CloseAfterFrames = 0;
          FServer->SetFaults(f);
          std::string answer;
          ASSERT_TRUE(FAccount->SendCommand(answer, "noop"));
        }
        std::string id;
        const TSendItemResult result = Send(item, k.FolderType, "", id);
        // A refused command reached the server and is the last one recorded. A command lost with
        // the connection was never received, so the list ends one earlier.
        EXPECT_EQ(Commands(), Names(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(drop ? i - 1 : i)));
        if (i == 1) {
          EXPECT_EQ(result, TSendItemResult::Failed);
          EXPECT_EQ(id, "");  // a refusal text is no id
        } else {
          // From the second command on, the info command has succeeded and the event or contact
          // exists. The writer hands back its id together with Incomplete, so the caller knows
          // both what was made and that it is unfinished.
          EXPECT_EQ(result, TSendItemResult::Incomplete);
          ASSERT_FALSE(id.empty());
          Store([&](GWGroup& g) {
            if (g.Events.count(id)) {
              // The class is set by the closing command alone. It stays empty even when just that
              // last command fails, so unfinished items can be told from finished ones in the
              // store.
              EXPECT_EQ(g.Events.at(id).Class, "");  // never closed
            } else {
              EXPECT_EQ(g.Contacts.at(id).Class, "");
            }
            return 0;
          });
        }
        // A refusal is an answer, and the session stays usable. A lost connection has to mark the
        // session as down.
        EXPECT_EQ(FAccount->SessionOK, !drop);
        // The log names the command in both cases, and after a refusal the server's text as well.
        const std::string why = drop ? all[i - 1] + " failed" : all[i - 1] + " refused: " + kRefusal;
        EXPECT_NE(Log().find("Synchronization error '"), std::string::npos) << Log();
        EXPECT_NE(Log().find(why), std::string::npos) << Log();
        if (drop) {
          // The closing fault is removed before the new login, which would otherwise lose its
          // connection too. The next round then starts with a working session.
          NoFaults();
          FAccount->Logout();
          ASSERT_TRUE(FAccount->Login(false));
        }
      }
    }
  }
}

// Answers that are no id: the info command's (empty or several lines) ends
// the item; a home location's ends it before its phones; an empty
// recurrence id only leaves the exceptions out.
TEST_F(SendKindsTest, AnswersThatAreNoId) {
  // The vector is kept for the whole test because the three references below point into it.
  const std::vector<TKind> kinds = Kinds();
  const TKind& appointment = kinds[0];
  const TKind& recurring = kinds[1];
  const TKind& contact = kinds[6];
  Variant item = AddItem(*appointment.Folder, appointment.Json);
  // An empty text, two lines, and a bare line end. None of them gives a single id once trimmed, so
  // the item ends after its first command.
  for (const char* answer : {"", "E1\r\nE2", "\r\n"}) {
    SCOPED_TRACE(answer);
    NoFaults();
    FReplaceAt = 1;
    FReplacement = answer;
    std::string id;
    EXPECT_EQ(Send(item, 9, "", id), TSendItemResult::Failed);
    EXPECT_EQ(id, "");
    EXPECT_EQ(Commands(), Names{"addeventinfo"});
    // An update keeps its id.
    EXPECT_EQ(Send(item, 9, "E77", id), TSendItemResult::Failed);
    EXPECT_EQ(id, "E77");
    EXPECT_EQ(Commands(), Names{"addeventinfo"});
    EXPECT_TRUE(FAccount->SessionOK);
  }
  // An id with blanks or a line end around it is taken trimmed.
  NoFaults();
  std::string id;
  FReplaceAt = 1;
  FReplacement = " E5\r\n";
  // E5 is no event of the server's: the reminder is refused, the item is left incomplete.
  EXPECT_EQ(Send(item, 9, "", id), TSendItemResult::Incomplete);
  EXPECT_EQ(id, "E5");
  EXPECT_EQ(FServer->Commands().at(1).Params[1], "E5");

  NoFaults();
  Variant person = AddItem(*contact.Folder, contact.Json);
  // The third command after info and certificate. Without a location id the telephones have
  // nothing to be attached to, so the item stops there.
  FReplaceAt = 3;  // the home location
  FReplacement = "";
  EXPECT_EQ(Send(person, 10, "", id), TSendItemResult::Incomplete);
  EXPECT_EQ(Commands(), (Names{"addcontactinfo", "setcontactcertificate", "addcontactlocation"}));

  NoFaults();
  Variant series = AddItem(*recurring.Folder, recurring.Json);
  FReplaceAt = 2;  // the recurrence
  FReplacement = "";
  // The missing recurrence id does not fail the item. Neither the deleted nor the changed
  // occurrence is sent, and the closing command still goes out, so the result is Sent.
  EXPECT_EQ(Send(series, 9, "", id), TSendItemResult::Sent);
  EXPECT_EQ(Commands(), (Names{"addeventinfo", "addeventrecurrence", "deleteattachments", "addeventinfo"}));
}

TEST_F(SendKindsTest, NothingSentOutsideTheMappedFoldersOrWithoutSession) {
  // The kind is copied out of the list, because the vector Kinds() returns is gone at the end of
  // this statement.
  const TKind appointment = Kinds()[0];
  // The default store's calendar is not one of the account's folders.
  Variant elsewhere = ThreadNamespace.Call("GetDefaultFolder", {Variant(9)});
  Variant item = AddItem(elsewhere, appointment.Json);
  for (const char* groupwareId : {"", "E77"}) {
    SCOPED_TRACE(groupwareId);
    std::string id;
    // Having nothing to do counts as success. The id is handed back as it came, empty or not, so
    // the caller's record of the item does not change.
    EXPECT_EQ(Send(item, 9, groupwareId, id), TSendItemResult::Sent);
    EXPECT_EQ(id, groupwareId);
    EXPECT_TRUE(Commands().empty());
  }
  // A folder type the writer does not know sends nothing either.
  Variant mapped = AddItem(FCalendar, appointment.Json);
  std::string id;
  EXPECT_EQ(Send(mapped, 0, "", id), TSendItemResult::Sent);
  EXPECT_EQ(id, "");
  EXPECT_TRUE(Commands().empty());
  // With the session down nothing goes out and nothing is made.
  FAccount->SessionOK = false;
  ClearLog();
  EXPECT_EQ(Send(mapped, 9, "", id), TSendItemResult::Failed);
  EXPECT_EQ(id, "");
  EXPECT_EQ(Send(mapped, 9, "E77", id), TSendItemResult::Failed);
  EXPECT_EQ(id, "E77");
  EXPECT_TRUE(Commands().empty());
  // The message names the item by its subject and gives the first command as the one that failed,
  // just as for a connection lost on the way.
  EXPECT_NE(Log().find("Synchronization error 'Lunch & Co': addeventinfo failed"), std::string::npos) << Log();
}

TEST_F(SendKindsTest, WithoutTheSafeItemLibraryThePlainItemIsSent) {
  const TKind appointment = Kinds()[0];
  Variant item = AddItem(FCalendar, appointment.Json);
  // The wrapper objects cannot be created from here on. The test expects the same commands with
  // the plain item in their place, and a line in the log.
  ol::SetSafeItemLibraryMissing(true);
  ClearLog();
  std::string id;
  EXPECT_EQ(Send(item, 9, "", id), TSendItemResult::Sent);
  EXPECT_EQ(Commands(), appointment.Create);
  const std::vector<TWireCommand> w = Wire();
  EXPECT_EQ(w[0].Field(2, "EvnTitle"), "Lunch & Co");
  EXPECT_EQ(w[0].Field(2, "EvnColor"), "<absent>");  // no MAPIUtils, no colour
  // This test leaves the difference at 0, so 09:30 stays 9 * 60 + 30 = 570, unlike the 510 in the
  // table of kinds.
  EXPECT_EQ(w[0].Field(2, "EvnStartTime"), "570");
  EXPECT_NE(Log().find("Error: "), std::string::npos) << Log();
}

TEST_F(SendItemTest, WrapSafeItem) {
  Variant item = AddItem(FNotes, R"({"Class":44,"Properties":{"Body":"hello"}})");
  // The class number alone picks the wrapper: the item is a note in every row, yet it is wrapped
  // as an appointment, contact or task when the number says so. Mail items and notes share one
  // wrapper type, and a number without a wrapper leaves both values as they were.
  const struct {
    int32_t ObjectClass;
    const char* TypeName;
  } cases[] = {{26, "SafeAppointmentItem"}, {40, "SafeContactItem"}, {42, "SafeJournalItem"}, {43, "SafeMailItem"},
               {44, "SafeMailItem"},        {48, "SafeTaskItem"},    {69, "SafeDistList"},    {45, nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ObjectClass);
    Variant wrapped = item, safe;
    WrapSafeItem(wrapped, safe, c.ObjectClass);
    if (!c.TypeName) {
      EXPECT_TRUE(wrapped == item);
      EXPECT_TRUE(safe.IsEmpty());
      continue;
    }
    // On success both variables hold the wrapper, and the original item stays reachable through
    // its Item property.
    EXPECT_TRUE(wrapped == safe);
    EXPECT_TRUE(safe.Get("Item") == item);
    EXPECT_EQ(wrapped.Get("Body").ToUTF8(), "hello");  // passed through to the item
  }
  // A value that is no Outlook item: logged, nothing replaced.
  ClearLog();
  // A folder stands in for the wrong kind of object. The failure must not escape as an exception,
  // and the caller must be left with the value it passed in.
  Variant notAnItem = FNotes, safe;
  WrapSafeItem(notAnItem, safe, 44);
  EXPECT_TRUE(notAnItem == FNotes);
  EXPECT_TRUE(safe.IsEmpty());
  EXPECT_EQ(Log().rfind("Error: ", 0), 0u) << Log();
}

TEST_F(SendItemTest, ItemColour) {
  Variant item = AddItem(FCalendar, R"({"Class":26,"Properties":{"Subject":"x","0x80210003":-16}})");
  Variant plain = AddItem(FCalendar, R"({"Class":26,"Properties":{"Subject":"y"}})");
  std::string data = "EvnStatus=S&";
  GetItemColor(item, data);
  // The field is appended to what is already there. The value is written as an unsigned 32-bit
  // number in hexadecimal, so -16 becomes FFFFFFF0.
  EXPECT_EQ(data, "EvnStatus=S&EvnColor=FFFFFFF0&");
  data.clear();
  GetItemColor(plain, data);  // no such property
  EXPECT_EQ(data, "");
  // A missing property and an object that is no item both add nothing. The field is then absent
  // from the command, not sent empty.
  GetItemColor(FCalendar, data);  // no item at all
  EXPECT_EQ(data, "");
}

// A recipient or member that cannot be read is skipped and logged; a role
// or status that cannot be read is sent empty.
TEST_F(SendItemTest, UnreadableRecipientsAndMembers) {
  Variant meeting = AddItem(FCalendar, R"({"Class":26,"Properties":{"Subject":"M","MeetingStatus":1},
      "Recipients":[{"Name":"A","Address":"a@x.org","Type":1,"MeetingResponseStatus":3},
                    {"Name":"B","Address":"b@x.org","Type":2},{"Name":"C","Address":"c@x.org","Type":3}]})");
  // The faults hit different recipients: type and response fail for A, the address fails for B,
  // and C stays readable. An unreadable address costs the whole recipient, since there is nothing
  // to send it under, while the other two values just go out empty.
  platform::InjectMemberFault("Recipient", "Type", 1, platform::E_FAIL);
  platform::InjectMemberFault("Recipient", "MeetingResponseStatus", 1, platform::E_FAIL);
  platform::InjectMemberFault("Recipient", "Address", 2, platform::E_FAIL);
  ClearLog();
  std::string id;
  EXPECT_EQ(Send(meeting, 9, "", id), TSendItemResult::Sent);
  std::vector<TWireCommand> w = Wire();
  ASSERT_EQ(Commands(),
            (Names{"addeventinfo", "addeventcontact", "addeventcontact", "deleteattachments", "addeventinfo"}));
  EXPECT_EQ((Names{w[1].Field(3, "CntEmail"), w[1].Field(3, "CntRole"), w[1].Field(3, "CntStatus")}),
            (Names{"a@x.org", "", ""}));
  // C follows A directly on the wire. The skipped recipient leaves neither a gap nor an empty
  // command, and C keeps its own role.
  EXPECT_EQ((Names{w[2].Field(3, "CntEmail"), w[2].Field(3, "CntRole")}), (Names{"c@x.org", "S"}));
  EXPECT_NE(Log().find("Recipient 2 of 'M' skipped: "), std::string::npos) << Log();

  platform::ClearMemberFaults();
  Variant list = AddItem(FContacts, R"({"Class":69,"Properties":{"Subject":"L"},
      "Members":[{"Name":"A","Address":"a@x.org"},{"Name":"B","Address":"b@x.org"},
                 {"Name":"C","Address":"c@x.org"}]})");
  platform::InjectMemberFault("AddressEntry", "Address", 1, platform::E_FAIL);
  ClearLog();
  EXPECT_EQ(Send(list, 10, "", id), TSendItemResult::Sent);
  w = Wire();
  ASSERT_EQ(Commands(), (Names{"addcontactinfo", "addcontactlocation", "addcontactlocation", "deleteattachments",
                              "addcontactinfo"}));
  // The first member is lost here, and B, now first on the wire, still gets the letter L. The
  // letter O belongs to the first position in the list and does not move on to the next readable
  // member.
  EXPECT_EQ((Names{w[1].Field(3, "LctType"), w[1].Field(3, "LctEmail1")}), (Names{"L", "b@x.org"}));
  EXPECT_EQ((Names{w[2].Field(3, "LctType"), w[2].Field(3, "LctEmail1")}), (Names{"L", "c@x.org"}));
  EXPECT_NE(Log().find("Member 1 of 'L' skipped: "), std::string::npos) << Log();

  // Recipients that cannot be listed at all end the attendees, not the item.
  platform::ClearMemberFaults();
  // The count is needed before any recipient can be visited, so no attendee is sent. The
  // attachments step and the closing command still follow, and the event is complete apart from
  // its attendees.
  platform::InjectMemberFault("Recipients", "Count", 1, platform::E_FAIL);
  ClearLog();
  EXPECT_EQ(Send(meeting, 9, "", id), TSendItemResult::Sent);
  EXPECT_EQ(Commands(), (Names{"addeventinfo", "deleteattachments", "addeventinfo"}));
  EXPECT_NE(Log().find("Attendees of 'M' not sent: "), std::string::npos) << Log();
}

// Task reminders: whole minutes before the due date's midnight, negative
// after it, 0 without a due date; a done task sends no recurrence.
TEST_F(SendItemTest, TaskRemindersAndRecurrence) {
  // The lead is counted back from midnight at the start of the due date. From March 7, 23:59 to
  // March 10, 00:00 it is 2 days, 0 hours and 1 minute. A reminder at 09:00 on the due day gives
  // -9 hours with 0 days. The date 4501-01-01 is how Outlook stores "no date", and all three
  // values are then 0.
  const struct {
    const char* Due;
    const char* Reminder;
    const char* Days;
    const char* Hours;
    const char* Minutes;
  } cases[] = {
      {"2026-03-10", "2026-03-09T08:47:00", "0", "15", "13"},
      {"2026-03-10", "2026-03-07T23:59:00", "2", "0", "1"},
      {"2026-03-10", "2026-03-10T09:00:00", "0", "-9", "0"},
      {"4501-01-01", "2026-03-09T08:47:00", "0", "0", "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Due) + " " + c.Reminder);
    Variant task = AddItem(FTasks, std::string(R"({"Class":48,"Properties":{"Subject":"T","DueDate":{"date":")") +
                                       c.Due + R"("},"ReminderSet":true,"ReminderTime":{"date":")" + c.Reminder +
                                       R"("}}})");
    std::string id;
    EXPECT_EQ(Send(task, 13, "", id), TSendItemResult::Sent);
    // Without an owner the task has no attendee.
    EXPECT_EQ(Commands(), (Names{"addeventinfo", "addeventreminder", "deleteattachments", "addeventinfo"}));
    const std::vector<TWireCommand> w = Wire();
    ASSERT_EQ(w.at(1).Cmd, "addeventreminder");
    EXPECT_EQ((Names{w[1].Field(3, "RmnDaysBefore"), w[1].Field(3, "RmnHoursBefore"),
                     w[1].Field(3, "RmnMinutesBefore")}),
              (Names{c.Days, c.Hours, c.Minutes}));
  }
  // The "%s" is a plain marker that is replaced below, not a printf format. It sits behind the
  // last property, so the inserted text has to begin with a comma.
  const char* const recurringTask =
      R"({"Class":48,"Properties":{"Subject":"Weekly","StartDate":{"date":"2026-03-02"},
          "DueDate":{"date":"2026-03-02"}%s},
          "Recurrence":{"RecurrenceType":1,"Interval":1,"DayOfWeekMask":2,"PatternStartDate":"2026-03-02"}})";
  for (bool done : {false, true}) {
    SCOPED_TRACE(done);
    std::string json = recurringTask;
    json.replace(json.find("%s"), 2, done ? R"(,"Complete":true,"Status":2)" : "");
    std::string id;
    EXPECT_EQ(Send(AddItem(FTasks, json), 13, "", id), TSendItemResult::Sent);
    const Names sent = Commands();
    // The same weekly task is sent open and done. Only the recurrence command is counted, because
    // the completion changes other parts of the item as well.
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "addeventrecurrence"), done ? 0 : 1);
  }
}

// The certificate goes out only when the blob holds one.
TEST_F(SendItemTest, ContactCertificates) {
  const struct {
    const char* Blob;
    bool Sent;
  } cases[] = {{"", false},
               {"0100080001000000", false},                          // no tag-3 record
               {"0300040001000800", false},                          // an empty one
               {"0100080001000000030009003003020105", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Blob);
    Variant person = AddItem(FContacts, std::string(R"({"Class":40,"Properties":{"FileAs":"X","UserCertificate":")") +
                                            c.Blob + R"("}})");
    std::string id;
    // A blob without a usable certificate is no error. The contact is still Sent, just without
    // that command.
    EXPECT_EQ(Send(person, 10, "", id), TSendItemResult::Sent);
    const Names sent = Commands();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "setcontactcertificate"), c.Sent ? 1 : 0);
    // A contact without any address part still gets its home location, and no phone.
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "addcontactlocation"), 1);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "addcontactlocationphone"), 0);
  }
}

// ---- attachments -------------------------------------------------------------------------------------
// Files of the attachments folder (there should be none after a send).
std::vector<std::string> FolderFiles(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  // With the error code passed in, a folder that does not exist gives an empty list and no
  // exception, so the check also holds when no file was ever written.
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
  return names;
}

// Lets Outlook save the item itself and returns the bytes, as the expected content of an embedded
// item. The formats used here are 0 for text, 3 for a message file and 6 for a vCard.
std::string SavedAs(const Variant& item, int format, const std::string& path) {
  item.Call("SaveAs", {Variant(path), Variant(format)});
  return test::ReadFileBytes(path);
}

// The stamps Python's hashlib.md5 gives the fake clock's moment (and its
// retries), and the moment as Unix seconds.
std::vector<std::string> PythonStamps() {
  // A stamp is "~" and the first four hex digits of the MD5 of the moment, written as year to
  // milliseconds in 17 digits. A retry appends 1, then 2, to that text before hashing. The result
  // holds the stamp, its two retries and, as fourth line, the Unix time expected in AttTime.
  std::istringstream out(test::RunPython(
      "import calendar, hashlib\n"
      "t = '20260302093000123'\n"
      "for s in (t, t + '1', t + '2'):\n"
      "    print('~' + hashlib.md5(s.encode()).hexdigest()[:4])\n"
      "print(calendar.timegm((2026, 3, 2, 9, 30, 0)))\n"));
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(out, line)) lines.push_back(line);
  EXPECT_EQ(lines.size(), 4u);
  return lines;
}

TEST_F(SendItemTest, AttachmentsOfEveryType) {
  test::FakeClock clock(test::SystemTime(2026, 3, 2, 9, 30, 0, 123));
  const std::vector<std::string> py = PythonStamps();
  const std::string& stamp = py[0];
  // Two contacts are attached that differ in one point: the first gets a record in the account's
  // index below and the second does not. The first is therefore sent as a reference to its server
  // id, the second as a vCard file.
  Variant indexed = AddItem(FContacts, R"({"Class":40,"Properties":{"FileAs":"Doe, Jane","FirstName":"Jane"}})");
  Variant loose = AddItem(FContacts, R"({"Class":40,"Properties":{"FileAs":"Roe, Rick","Email1Address":"r@x.org"}})");
  Variant todo = AddItem(FTasks, R"({"Class":48,"Properties":{"Subject":"Todo list","Body":"1. milk"}})");
  Variant note = AddItem(FNotes, R"({"Class":44,"Properties":{"Body":"note text\r\nmore"}})");
  TItemObject record;
  record.EntryID = Id(indexed);
  record.GroupwareID = "C42";
  record.Counter = "1";
  record.FolderType = "10";
  // Stored under the entry id, the one key known from an embedded Outlook item. The record's
  // server id C42 is what turns up in the reference "C:Contacts:C42".
  FAccount->Index->Put(record.EntryID, record, kkEntryID);
  Variant item = AddItem(FCalendar, R"({"Class":26,"Properties":{"Subject":"Files"},"Attachments":[
      {"Type":1,"FileName":"report.pdf","DisplayName":"report.pdf","Data":"UERGAGRhdGE="},
      {"Type":4,"DisplayName":"Site \u00e4","PathName":"https://x.org/a b"},
      {"Type":6,"DisplayName":"Picture","EmbeddedClass":43,
       "EmbeddedMessageClass":"IPM.OLE.CLASS.{00061055-0000-0000-C000-000000000046}"}]})");
  Variant attachments = item.Get("Attachments");
  // The four embedded items follow the three attachments from the JSON. That makes seven, of which
  // six are sent, as the OLE picture is left out.
  for (const Variant& embedded : {indexed, loose, todo, note}) attachments.Call("Add", {embedded});
  item.Call("Save");

  std::string id;
  EXPECT_EQ(Send(item, 9, "", id), TSendItemResult::Sent);
  ASSERT_EQ(Commands(), Join({{"addeventinfo", "deleteattachments"}, Repeat("addattachment", 6), {"addeventinfo"}}));
  const std::vector<TWireCommand> w = Wire();
  const struct {
    std::string Name, Desc, Type, Content;
  } expected[] = {
      {"report" + stamp + ".pdf", "report.pdf", "F", std::string("PDF\0data", 8)},
      {"2" + stamp + ".url", "Site \xC3\xA4", "U", "Site \xC3\xA4"},  // the OLE picture is left out
      {"Doe, Jane" + stamp, "Doe, Jane", "I", "C:Contacts:C42"},
      {"Roe, Rick" + stamp + ".vcf", "Roe, Rick.vcf", "F", SavedAs(loose, 6, FRoot.File("loose.vcf"))},
      {"Todo list" + stamp + ".msg", "Todo list.msg", "F", SavedAs(todo, 3, FRoot.File("todo.msg"))},
      {"note text" + stamp + ".txt", "note text.txt", "F", SavedAs(note, 0, FRoot.File("note.txt"))},
  };
  // The info command and the deletion come first, so attachment i is at index i + 2. The size has
  // to match the content actually sent, and for a link or a reference that content is its text.
  for (size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(expected[i].Name);
    const TWireCommand& a = w[i + 2];
    EXPECT_EQ(a.P[1], id);
    EXPECT_EQ(a.FieldNames(3), (Names{"AttName", "AttDesc", "AttType", "AttSize", "AttTime"}));
    EXPECT_EQ((Names{a.Field(3, "AttName"), a.Field(3, "AttDesc"), a.Field(3, "AttType"), a.Field(3, "AttSize"),
                     a.Field(3, "AttTime")}),
              (Names{expected[i].Name, expected[i].Desc, expected[i].Type,
                     std::to_string(expected[i].Content.size()), py[3]}));
    // The expected bytes of saved items come from a file. Without this line an empty file on both
    // sides would pass as equal.
    EXPECT_FALSE(expected[i].Content.empty());
    EXPECT_EQ(a.P[3], expected[i].Content);
  }
  // Each attachment goes through a file in this folder. After the send all of them have to be
  // gone.
  EXPECT_TRUE(FolderFiles(AttachmentFolder()).empty());

  // With attachments off for the account, nothing of them is sent, not even the deletion.
  FAccount->DisableAttachments = 1;
  EXPECT_EQ(Send(item, 9, "", id), TSendItemResult::Sent);
  EXPECT_EQ(Commands(), (Names{"addeventinfo", "addeventinfo"}));
}

// A name that climbs out of the attachments folder writes nothing there;
// names repeated within one millisecond get fresh stamps; an attachment
// that cannot be saved is logged and left out; no file stays behind.
TEST_F(SendItemTest, AttachmentNamesAndUnreadableAttachments) {
  // The clock stands still, so all attachments fall in the same millisecond and equal names are
  // certain to need a retry.
  test::FakeClock clock(test::SystemTime(2026, 3, 2, 9, 30, 0, 123));
  const std::vector<std::string> py = PythonStamps();
  std::string temp;
  platform::GetTempPathA(temp);
  // From the attachments folder, "../../x" leads two levels up to this very file. Its unchanged
  // content at the end shows that the attachment's name was not used as a path, although the name
  // goes out on the wire as it is.
  const std::string sentinel = temp + "x";
  test::WriteFileBytes(sentinel, "sentinel");
  Variant loose = AddItem(FContacts, R"({"Class":40,"Properties":{"FileAs":"Roe, Rick"}})");
  Variant item = AddItem(FCalendar, R"({"Class":26,"Properties":{"Subject":"Hostile"},"Attachments":[
      {"Type":1,"DisplayName":"../../x","Data":"ZXZpbA=="},
      {"Type":1,"DisplayName":"a.txt","Data":"b25l"},
      {"Type":1,"DisplayName":"a.txt","Data":"dHdv"},
      {"Type":1,"DisplayName":"A.TXT","Data":"dGhyZWU="},
      {"Type":1,"DisplayName":"bad.bin","Data":"YmFk"}]})");
  item.Get("Attachments").Call("Add", {loose});
  item.Call("Save");
  // The first fault hits the fifth attachment, bad.bin, and the second the embedded contact added
  // as the sixth. Both ways of saving, file and item, are thus seen to fail without ending the
  // item.
  platform::InjectMemberFault("Attachment", "SaveAsFile", 5, platform::E_FAIL);
  platform::InjectMemberFault("MAPIMessage", "SaveAs", 1, platform::E_FAIL);
  ClearLog();
  std::string id;
  EXPECT_EQ(Send(item, 9, "", id), TSendItemResult::Sent);
  ASSERT_EQ(Commands(), Join({{"addeventinfo", "deleteattachments"}, Repeat("addattachment", 4), {"addeventinfo"}}));
  const std::vector<TWireCommand> w = Wire();
  // The first name has no clash and takes the plain stamp. The two a.txt take the stamp and its
  // first retry. A.TXT takes the second retry, because names that differ just in case count as the
  // same file.
  const std::pair<std::string, std::string> expected[] = {
      {"../../x" + py[0], "evil"}, {"a" + py[0] + ".txt", "one"}, {"a" + py[1] + ".txt", "two"},
      {"A" + py[2] + ".TXT", "three"}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(w[i + 2].Field(3, "AttName"), expected[i].first);
    EXPECT_EQ(w[i + 2].P[3], expected[i].second);
  }
  EXPECT_EQ(test::ReadFileBytes(sentinel), "sentinel");
  EXPECT_TRUE(FolderFiles(AttachmentFolder()).empty());
  EXPECT_NE(Log().find("Attachment 5 of 'Hostile' not sent: "), std::string::npos) << Log();
  EXPECT_NE(Log().find("Attachment 6 of 'Hostile' not sent: "), std::string::npos) << Log();
}

TEST(AttachmentStamps, StampBeforeTheExtensionOfTheLastName) {
  // The stamp goes before the last dot of the last path component. A dot in a directory name does
  // not count, as "dir.d/file" shows, and both kinds of slash separate. A leading dot does count,
  // so ".hidden" is all extension and gets the stamp in front.
  const std::pair<const char*, const char*> cases[] = {
      {"report.pdf", "report~abcd.pdf"}, {"a.b.c", "a.b~abcd.c"},        {"noext", "noext~abcd"},
      {"dir.d/file", "dir.d/file~abcd"}, {"dir\\f.txt", "dir\\f~abcd.txt"}, {"", "~abcd"},
      {".hidden", "~abcd.hidden"}};
  for (const auto& [name, stamped] : cases) EXPECT_EQ(StampedName(name, "~abcd"), stamped) << name;
}

// ---- recurrence --------------------------------------------------------------------------------------
// Expands what was sent (the Rcr fields from the event's start date, as the
// server would) and the Outlook pattern, both with dateutil's rrule; prints
// for each case both first-50 lists and, for an ended series, the number of
// dates up to RcrEndDate beside RcrCount.
const char* const kRecurrenceOracle = R"PY(
import datetime, sys, urllib.parse
from dateutil.rrule import rrule, DAILY, WEEKLY, MONTHLY, YEARLY, SU, MO, TU, WE, TH, FR, SA
DAYS = [SU, MO, TU, WE, TH, FR, SA]
def days(mask): return [d for i, d in enumerate(DAYS) if mask & (1 << i)]
def pos(instance): return -1 if instance == 5 else instance
def jdn(n): return datetime.datetime.fromordinal(n - 1721425)
def serial(n): return datetime.datetime(1899, 12, 30) + datetime.timedelta(days=n)
def first(rule, limit=50):
    out = []
    for d in rule:
        out.append(d.strftime('%Y-%m-%d'))
        if len(out) == limit:
            break
    return out
for line in sys.stdin.read().splitlines():
    sent, start, outlook, end = line.split('|')
    assert sent.endswith('&')  # every pair ends in "&"
    f = {k: int(v) for k, v in urllib.parse.parse_qsl(sent[:-1], strict_parsing=True)}
    until = jdn(f['RcrEndDate']) if 'RcrEndDate' in f else None
    common = dict(dtstart=jdn(int(start)), until=until)
    if f['RcrYearRepetition'] and f['RcrMonthOfYearNumber']:
        a = rrule(YEARLY, bymonth=f['RcrMonthOfYearNumber'], byweekday=days(f['RcrDayOfWeekNumber']),
                  bysetpos=pos(f['RcrWeekOfMonthNumber']), **common)
    elif f['RcrYearRepetition']:
        a = rrule(YEARLY, **common)
    elif f['RcrMonthRepetition'] and f['RcrDayOfWeekNumber']:
        a = rrule(MONTHLY, interval=f['RcrMonthRepetition'], byweekday=days(f['RcrDayOfWeekNumber']),
                  bysetpos=pos(f['RcrWeekOfMonthNumber']), **common)
    elif f['RcrMonthRepetition']:
        a = rrule(MONTHLY, interval=f['RcrMonthRepetition'], bymonthday=f['RcrDayRepetition'], **common)
    elif f['RcrWeekRepetition']:
        a = rrule(WEEKLY, interval=f['RcrWeekRepetition'], byweekday=days(f['RcrDayOfWeekNumber']), wkst=SU, **common)
    else:
        a = rrule(DAILY, interval=f['RcrDayRepetition'], **common)
    t, interval, mask, dom, moy, inst, pstart, pend, occ = map(int, outlook.split(','))
    limit = {'count': dict(count=occ), 'date': dict(until=serial(pend)), 'none': {}}[end]
    common = dict(dtstart=serial(pstart), interval=interval, **limit)
    b = {0: lambda: rrule(DAILY, **common),
         1: lambda: rrule(WEEKLY, byweekday=days(mask), wkst=SU, **common),
         2: lambda: rrule(MONTHLY, bymonthday=dom, **common),
         3: lambda: rrule(MONTHLY, byweekday=days(mask), bysetpos=pos(inst), **common),
         5: lambda: rrule(YEARLY, bymonth=moy, bymonthday=dom, **common),
         6: lambda: rrule(YEARLY, bymonth=moy, byweekday=days(mask), bysetpos=pos(inst), **common)}[t]()
    print(' '.join(first(a)))
    print(' '.join(first(b)))
    print(len(list(a)) if until else 0, f.get('RcrCount', 0))
)PY";

// Each pattern is sent as an appointment, and the fields from the wire and the pattern read back
// from Outlook are collected as one line of input. Python then expands both with the same library,
// so the mapping is judged by the dates it yields and not by expected field values.
TEST_F(SendItemTest, RecurrencePatternsAgreeWithDateutil) {
  const struct {
    const char* Name;
    const char* Start;
    const char* End;  // "count", "date" or "none"
    const char* Rule;
  } cases[] = {
      {"every 3 days, 12 times", "2026-03-02", "count",
       R"("RecurrenceType":0,"Interval":3,"PatternStartDate":"2026-03-02","End":"count","Occurrences":12)"},
      {"Mon+Wed every 2nd week until June", "2026-03-02", "date",
       R"("RecurrenceType":1,"Interval":2,"DayOfWeekMask":10,"PatternStartDate":"2026-03-02","End":"date",
          "PatternEndDate":"2026-06-30")"},
      {"the 15th every 2nd month", "2026-03-15", "none",
       R"("RecurrenceType":2,"Interval":2,"DayOfMonth":15,"PatternStartDate":"2026-03-15")"},
      {"last Friday, 20 times", "2026-03-27", "count",
       R"("RecurrenceType":3,"Interval":1,"DayOfWeekMask":32,"Instance":5,"PatternStartDate":"2026-03-27",
          "End":"count","Occurrences":20)"},
      {"second weekday every 3rd month", "2026-03-03", "none",
       R"("RecurrenceType":3,"Interval":3,"DayOfWeekMask":62,"Instance":2,"PatternStartDate":"2026-03-03")"},
      {"every year", "2026-03-02", "none",
       R"("RecurrenceType":5,"Interval":1,"DayOfMonth":2,"MonthOfYear":3,"PatternStartDate":"2026-03-02")"},
      {"first Monday in March until 2040", "2026-03-02", "date",
       R"("RecurrenceType":6,"Interval":1,"DayOfWeekMask":2,"Instance":1,"MonthOfYear":3,
          "PatternStartDate":"2026-03-02","End":"date","PatternEndDate":"2040-12-31")"},
  };
  std::string input;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Variant item = AddItem(FCalendar, std::string(R"({"Class":26,"Properties":{"Subject":"R","Start":{"date":")") +
                                          c.Start + R"(T10:00:00"},"End":{"date":")" + c.Start +
                                          R"(T10:30:00"}},"Recurrence":{)" + c.Rule + "}}");
    std::string id;
    // An assertion that ends the test, because a missing line would shift the output read back
    // below against the cases.
    ASSERT_EQ(Send(item, 9, "", id), TSendItemResult::Sent);
    const std::vector<TWireCommand> w = Wire();
    ASSERT_EQ(w.at(1).Cmd, "addeventrecurrence");
    Variant p = item.Call("GetRecurrencePattern");
    std::string outlook;
    // The order has to match the one in which the Python script unpacks the values: type,
    // interval, mask, day of month, month, instance, then the two dates and the count.
    for (const char* name : {"RecurrenceType", "Interval", "DayOfWeekMask", "DayOfMonth", "MonthOfYear", "Instance"})
      outlook += std::to_string(p.Get(name).ToInt()) + ",";
    // OLE dates count days from 1899-12-30. The cast drops the time of day, and the script adds
    // the whole days to that date.
    outlook += std::to_string(static_cast<int64_t>(p.Get("PatternStartDate").ToDate())) + "," +
               std::to_string(static_cast<int64_t>(p.Get("PatternEndDate").ToDate())) + "," +
               std::to_string(p.Get("Occurrences").ToInt());
    // The third parameter goes in as it was sent, with its closing "&", which the script insists
    // on. The start date is taken from the info command because the recurrence fields do not
    // contain one.
    input += w[1].P[2] + "|" + w[0].Field(2, "EvnStartDate") + "|" + outlook + "|" + c.End + "\n";
  }
  std::istringstream out(test::RunPython(kRecurrenceOracle, input));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string sent, outlook, counts;
    // The script prints three lines for each case, so the loop has to take three each time to stay
    // in step.
    ASSERT_TRUE(std::getline(out, sent) && std::getline(out, outlook) && std::getline(out, counts));
    EXPECT_EQ(sent, outlook);
    // One date is ten characters long. Two empty lists would be equal as well, and this line rules
    // that out.
    EXPECT_GE(sent.size(), 10u);
    if (std::string(c.End) == "none") {
      // An endless series is cut at 50 dates, which are separated by 49 blanks. Fewer would mean
      // that an end had been sent for it.
      EXPECT_EQ(std::count(sent.begin(), sent.end(), ' '), 49);
      EXPECT_EQ(counts, "0 0");
    } else {
      // The end date and the count sent describe the same series, so the dates up to RcrEndDate
      // must number exactly RcrCount. For "every 3 days, 12 times" the line reads "12 12", the
      // last date being 33 days after the start. It holds for series ended by a date too, where
      // the count has to be worked out.
      EXPECT_EQ(counts.substr(0, counts.find(' ')), counts.substr(counts.find(' ') + 1));
      EXPECT_NE(counts, "0 0");
    }
  }
}

}  // namespace
}  // namespace qz
