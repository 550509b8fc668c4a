// Extended MAPI over the Outlook stand-in, checked against the object model
// that shares its stores: stores and contents tables, entry IDs, failures
// with their HRESULTs, threads that join and leave, the address book, and
// the memory handed to callers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <thread>
#include <vector>

#include "platform/com/ComRuntime.h"
#include "platform/outlook/ExtendedMapi.h"
#include "platform/outlook/OutlookApplication.h"
#include "platform/outlook/OutlookModel.h"
#include "support/FakeTime.h"
#include "support/TestUtil.h"

namespace qz::platform::outlook {
namespace {

using qz::test::TempDir;

// Renders a counted binary as upper-case hex, the form in which the object model's EntryID and
// StoreID strings are compared below. The length comes from cb, so zero bytes inside an ID
// survive: a 24-byte ID gives 48 characters.
std::string UpperHex(const SBinary& b) {
  std::string h = qz::test::Hex(std::string(reinterpret_cast<const char*>(b.lpb), b.cb));
  // The inner cast matters for bytes and chars above 0x7F: toupper is undefined for negative
  // arguments, and plain char may be signed.
  for (char& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return h;
}

// What GetProps gave, freed with the struct.
struct Props {
  // Starts as a failure, so a struct that no call has filled cannot pass for a success.
  HRESULT Hr = E_FAIL;
  uint32_t Count = 0;
  MapiPtr<SPropValue> Values;
  // The index is not checked. It has to be below Count, and Values may be null after a failed
  // call, so look at Hr or Count first.
  const SPropValue& operator[](size_t i) const { return Values.get()[i]; }
};

// Asks for the tags in order, so p[i] answers the i-th tag, even when that property is missing and
// its slot holds an error. The result is owned by the returned struct.
Props GetProps(IMAPIProp* obj, std::initializer_list<uint32_t> tags, uint32_t flags = 0) {
  Props p;
  SPropValue* raw = nullptr;
  MapiPtr<SPropTagArray> t = MakePropTagArray(tags);
  // An empty list becomes a null tag array, which in MAPI asks for every property the object has.
  // Here `flags` decides whether the texts come narrow or wide.
  p.Hr = obj->GetProps(tags.size() ? t.get() : nullptr, flags, &p.Count, &raw);
  // Taken over whatever Hr says: with MAPI_W_ERRORS_RETURNED there is still an array to read and
  // to free.
  p.Values.reset(raw);
  return p;
}

// Every row left in the table (in batches of `batch`), as the hex of a binary
// column or the text of a PT_STRING8 column.
std::vector<std::string> Column(IMAPITable* table, uint32_t tag, int32_t batch = 100) {
  std::vector<std::string> r;
  // Reads until a batch comes back empty, because a short batch alone is not taken as the end.
  // Three rows with a batch of 2 need three calls, giving 2, 1 and 0 rows.
  for (;;) {
    SRowSet* raw = nullptr;
    // EXPECT and not ASSERT, since a fatal assertion can only return from a void function. After a
    // failure the null check two lines down ends the loop.
    EXPECT_EQ(S_OK, table->QueryRows(batch, 0, &raw));
    RowSetPtr rows(raw);
    if (!rows || rows->cRows == 0) return r;
    for (uint32_t i = 0; i < rows->cRows; ++i) {
      const SPropValue* v = PpropFindProp(rows->aRow[i].lpProps, rows->aRow[i].cValues, tag);
      // A row without the column still adds an entry, so the result keeps one string per row and a
      // comparison shows which row lacks it.
      if (!v)
        r.push_back("<missing>");
      else
        r.push_back(PROP_TYPE(tag) == PT_BINARY ? UpperHex(v->Value.bin) : std::string(v->Value.lpszA));
    }
  }
}

// Takes over the reference that the out parameter already carries, without adding another.
// Wrapping such a pointer in the plain ComPtr constructor would leave one reference too many, and
// TearDown's object count would show it.
ComPtr<IMAPITable> Adopt(IMAPITable* t) { return ComPtr<IMAPITable>::Adopt(t); }

// Gives each test a fresh memory profile and one MAPIInitialize on the test's own thread, and
// checks for leaks afterwards. The helpers come in two groups: the static Variant ones act through
// the object model, the ComPtr ones through MAPI, so a test can set something up on one side and
// read it on the other.
class ExtendedMapiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("QZ_ROOT", FRoot.Path().c_str(), 1);
    RegisterOutlookClasses();
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    Model::Instance().UseMemoryProfile("en");
    // The baselines are taken after the classes and the profile are in place and before
    // MAPIInitialize. What the set-up itself keeps alive is therefore part of the baseline, and
    // TearDown measures just the test's own balance.
    FLive = LiveComObjects();
    FBuffers = OutstandingMAPIBuffers();
    FSessions = LiveMAPISessions();
    // Counts one initialisation for this thread, which the tests of MAPIInitializeCount rely on. A
    // fatal failure here skips the test body, but TearDown still runs.
    ASSERT_EQ(S_OK, MAPIInitialize(nullptr));
  }
  // Every test gives back what it took: objects, sessions, buffers.
  void TearDown() override {
    // The test body's local pointers are gone by now. Initialisation, injected faults and the
    // model are undone before the counts are compared, so that anything still counted was left by
    // the test; CoUninitialize comes after the comparison.
    MAPIUninitialize();
    ClearMAPIFaults();
    Model::Instance().Reset();
    EXPECT_EQ(FLive, LiveComObjects());
    EXPECT_EQ(FSessions, LiveMAPISessions());
    EXPECT_EQ(FBuffers, OutstandingMAPIBuffers());
    CoUninitialize();
    unsetenv("QZ_ROOT");
  }

  // Makes a new Application object on each call and keeps none of them, so the helpers built on it
  // leave no references behind for the counts in TearDown.
  static Variant Ns() { return CreateOleObject("Outlook.Application").Call("GetNamespace", {Variant("MAPI")}); }
  // The number is Outlook's default folder type: 9 is the calendar, whose items come out as
  // IPM.Appointment, and 13 is the tasks folder.
  static Variant Folder(int type) { return Ns().Call("GetDefaultFolder", {Variant(type)}); }
  // Outlook collections count from 1, so index 1 is the profile's first store and 2 the one added
  // by AddOtherStore.
  static Variant TopFolder(int index) { return Ns().Get("Folders").Call("Item", {Variant(index)}); }
  static std::string IdOf(const Variant& v) { return v.Get("EntryID").ToUTF8(); }
  // A saved item of the folder's default kind; its entry ID.
  static std::string AddItem(const Variant& folder, const char* subject) {
    Variant item = folder.Get("Items").Call("Add");
    item.Put("Subject", Variant(subject));
    // Has to come before the ID is read: an Outlook item gets its entry ID with its first save.
    item.Call("Save");
    return IdOf(item);
  }
  // The top folder of a second store added to the profile.
  Variant AddOtherStore() {
    Ns().Call("AddStore", {Variant(FRoot.File("other.pst"))});
    // Relies on the profile having had a single store, which puts the new one at index 2. A second
    // call in one test would not return the newest store.
    return TopFolder(2);
  }

  // A failed logon is reported here and comes back as a null pointer, so a test that goes on to
  // use the session should assert it first.
  static ComPtr<IMAPISession> Logon() {
    IMAPISession* s = nullptr;
    // No profile name is given, so MAPI_USE_DEFAULT is what selects the profile. MAPI_EXTENDED
    // asks for the Extended MAPI session interface.
    EXPECT_EQ(S_OK, MAPILogonEx(0, nullptr, nullptr, MAPI_EXTENDED | MAPI_USE_DEFAULT | MAPI_NO_MAIL, &s));
    return ComPtr<IMAPISession>::Adopt(s);
  }
  // Takes the object model's hex StoreID and passes its raw bytes, since MAPI works with counted
  // binaries. Twenty bytes arrive here as 40 characters.
  static ComPtr<IMsgStore> OpenStore(IMAPISession* session, const std::string& storeIdHex) {
    const std::string id = qz::test::Unhex(storeIdHex);
    IMsgStore* store = nullptr;
    EXPECT_EQ(S_OK, session->OpenMsgStore(0, static_cast<uint32_t>(id.size()), id.data(), nullptr,
                                          MDB_NO_DIALOG | MAPI_BEST_ACCESS, &store));
    return ComPtr<IMsgStore>::Adopt(store);
  }
  // The object behind an entry ID (hex) opened through a store or session, and its type.
  template <class Opener>
  static ComPtr<IUnknown> OpenEntry(Opener* from, const std::string& hex, uint32_t& type, const IID* iface = nullptr) {
    // Works for any object with MAPI's OpenEntry signature; the tests pass sessions, stores and
    // the address book. The bytes are kept in a local so that the pointer stays valid through the
    // call.
    const std::string id = qz::test::Unhex(hex);
    IUnknown* unk = nullptr;
    // Cleared first, so a caller that reuses one variable for several opens cannot see the type of
    // the previous object after a failure.
    type = 0;
    EXPECT_EQ(S_OK, from->OpenEntry(static_cast<uint32_t>(id.size()), id.data(), iface, MAPI_BEST_ACCESS, &type, &unk));
    return ComPtr<IUnknown>::Adopt(unk);
  }
  static ComPtr<IMAPIFolder> OpenFolder(IMsgStore* store, const std::string& hex) {
    uint32_t type = 0;
    ComPtr<IUnknown> unk = OpenEntry(store, hex, type);
    EXPECT_EQ(MAPI_FOLDER, type);
    // The static_cast checks nothing; the MAPI_FOLDER type expected above is what justifies it.
    // The new pointer holds its own reference, and the adopted one is dropped when `unk` goes out
    // of scope.
    return ComPtr<IMAPIFolder>(static_cast<IMAPIFolder*>(unk.Get()));
  }
  // Borrows the folder for the call. The table has to outlive the folder pointer, because the test
  // of the empty folder passes a temporary that is released before the table is read.
  static ComPtr<IMAPITable> Contents(IMAPIFolder* folder) {
    IMAPITable* t = nullptr;
    EXPECT_EQ(S_OK, folder->GetContentsTable(0, &t));
    return Adopt(t);
  }

  // GoogleTest builds a new fixture object for each test, so each one gets its own directory,
  // which lasts until after TearDown.
  TempDir FRoot;
  int64_t FLive = 0;
  int64_t FBuffers = 0;
  int64_t FSessions = 0;
};

// ---- stores, folders, contents ------------------------------------------------------------------------------
TEST_F(ExtendedMapiTest, StoresTableFindsTheStoreWhoseSubtreeIsTheTopFolder) {
  const Variant other = AddOtherStore();
  // Gives the second store a known name, so the two rows can be told apart by name as well as by
  // ID.
  other.Put("Name", Variant("Norvane"));
  const Variant top = TopFolder(1);
  ComPtr<IMAPISession> session = Logon();
  ASSERT_TRUE(session);

  ComPtr<IMAPITable> table;
  {
    IMAPITable* t = nullptr;
    ASSERT_EQ(S_OK, session->GetMsgStoresTable(0, &t));
    table = Adopt(t);
  }
  // Fixes both the set and the order of the columns. The checks by position below, lpProps[0] to
  // lpProps[2], depend on this call.
  ASSERT_EQ(S_OK, table->SetColumns(MakePropTagArray({PR_ENTRYID, PR_DISPLAY_NAME, PR_DEFAULT_STORE}).get(), 0));
  uint32_t count = 0;
  ASSERT_EQ(S_OK, table->GetRowCount(0, &count));
  EXPECT_EQ(2u, count);
  SRowSet* raw = nullptr;
  // Asks for more rows than there are: 10 wanted, 2 given, and that is still S_OK.
  ASSERT_EQ(S_OK, table->QueryRows(10, 0, &raw));
  RowSetPtr rows(raw);
  ASSERT_EQ(2u, rows->cRows);

  struct Expected {
    std::string StoreId, Name, Subtree;
    bool Default;
  };
  // The default store comes first and the added one second. StoreID and the top folder's EntryID
  // are different values: the first names the store, the second is compared with the store's IPM
  // subtree.
  const Expected expected[] = {{top.Get("StoreID").ToUTF8(), top.Get("Name").ToUTF8(), IdOf(top), true},
                               {other.Get("StoreID").ToUTF8(), "Norvane", IdOf(other), false}};
  for (uint32_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(expected[i].Name);
    const SRow& row = rows->aRow[i];
    ASSERT_EQ(3u, row.cValues);
    EXPECT_EQ(PR_ENTRYID, row.lpProps[0].ulPropTag);
    EXPECT_EQ(expected[i].StoreId, UpperHex(row.lpProps[0].Value.bin));
    EXPECT_EQ(PR_DISPLAY_NAME, row.lpProps[1].ulPropTag);
    EXPECT_EQ(expected[i].Name, row.lpProps[1].Value.lpszA);
    EXPECT_EQ(PR_DEFAULT_STORE, row.lpProps[2].ulPropTag);
    EXPECT_EQ(expected[i].Default, row.lpProps[2].Value.b != 0);

    IMsgStore* rawStore = nullptr;
    // The ID goes straight from the row into the call without a copy, which works because `rows`
    // owns that memory until the test ends.
    ASSERT_EQ(S_OK, session->OpenMsgStore(0, row.lpProps[0].Value.bin.cb, row.lpProps[0].Value.bin.lpb, nullptr,
                                          MDB_NO_DIALOG, &rawStore));
    ComPtr<IMsgStore> store = ComPtr<IMsgStore>::Adopt(rawStore);
    // Opening the store and asking for its IPM subtree closes the circle: the ID found there must
    // be the one the object model gives for the top folder.
    Props p = GetProps(store.Get(), {PR_IPM_SUBTREE_ENTRYID, PR_ENTRYID, PR_DISPLAY_NAME});
    ASSERT_EQ(S_OK, p.Hr);
    ASSERT_EQ(3u, p.Count);
    EXPECT_EQ(expected[i].Subtree, UpperHex(p[0].Value.bin));
    EXPECT_EQ(expected[i].StoreId, UpperHex(p[1].Value.bin));
    EXPECT_EQ(expected[i].Name, p[2].Value.lpszA);
  }

  // Read to the end, the table gives no more rows until it is rewound.
  ASSERT_EQ(S_OK, table->QueryRows(10, 0, &raw));
  // At the end the call succeeds with an empty row set, not a null one. The temporary pointer
  // frees it at the end of the statement.
  EXPECT_EQ(0u, RowSetPtr(raw)->cRows);
  ASSERT_EQ(S_OK, table->SeekRow(BOOKMARK_BEGINNING, 0, nullptr));
  EXPECT_EQ((std::vector<std::string>{expected[0].StoreId, expected[1].StoreId}), Column(table.Get(), PR_ENTRYID));
}

TEST_F(ExtendedMapiTest, ContentsTableListsTheFoldersItemsInOrderPageByPage) {
  const Variant cal = Folder(9);
  const std::vector<std::string> ids = {AddItem(cal, "one"), AddItem(cal, "two"), AddItem(cal, "three")};
  // Neither this subfolder nor the task in another folder may turn up in the calendar's contents
  // table, which must count exactly the three appointments.
  const Variant empty = cal.Get("Folders").Call("Add", {Variant("Empty"), Variant(9)});
  AddItem(Folder(13), "a task elsewhere");
  ComPtr<IMAPISession> session = Logon();
  ComPtr<IMsgStore> store = OpenStore(session.Get(), cal.Get("StoreID").ToUTF8());
  ASSERT_TRUE(store);

  ComPtr<IMAPIFolder> folder = OpenFolder(store.Get(), IdOf(cal));
  ASSERT_TRUE(folder);
  ComPtr<IMAPITable> table = Contents(folder.Get());
  ASSERT_TRUE(table);
  uint32_t count = 0;
  ASSERT_EQ(S_OK, table->GetRowCount(0, &count));
  EXPECT_EQ(3u, count);
  EXPECT_EQ(ids, Column(table.Get(), PR_ENTRYID, 2));  // pages of 2 and 1, then an empty one

  ASSERT_EQ(S_OK, table->SetColumns(MakePropTagArray({PR_SUBJECT, PR_MESSAGE_CLASS, PR_ENTRYID}).get(), 0));
  // The first pass left the position at the end, so the table is rewound before it is read with
  // the new columns.
  ASSERT_EQ(S_OK, table->SeekRow(BOOKMARK_BEGINNING, 0, nullptr));
  SRowSet* raw = nullptr;
  // Reads a row without moving the position. If the flag were ignored, the next read would start
  // at "two" and the comparison would fail.
  ASSERT_EQ(S_OK, table->QueryRows(1, TBL_NOADVANCE, &raw));
  RowSetPtr(raw).reset();
  EXPECT_EQ((std::vector<std::string>{"one", "two", "three"}), Column(table.Get(), PR_SUBJECT));
  ASSERT_EQ(S_OK, table->SeekRow(BOOKMARK_BEGINNING, 0, nullptr));
  EXPECT_EQ((std::vector<std::string>(3, "IPM.Appointment")), Column(table.Get(), PR_MESSAGE_CLASS));
  int32_t sought = 0;
  // Seeks two rows back from the end. With three rows that is position 1, so the rest of the table
  // is ids[1] and ids[2]; the rows moved are reported with their sign.
  ASSERT_EQ(S_OK, table->SeekRow(BOOKMARK_END, -2, &sought));
  EXPECT_EQ(-2, sought);
  EXPECT_EQ((std::vector<std::string>{ids[1], ids[2]}), Column(table.Get(), PR_ENTRYID));

  ComPtr<IMAPITable> none = Contents(OpenFolder(store.Get(), IdOf(empty)).Get());
  ASSERT_TRUE(none);
  ASSERT_EQ(S_OK, none->GetRowCount(0, &count));
  EXPECT_EQ(0u, count);
  EXPECT_TRUE(Column(none.Get(), PR_ENTRYID).empty());
}

TEST_F(ExtendedMapiTest, EntriesOpenThroughTheSessionFromAnyStore) {
  const Variant other = AddOtherStore();
  const Variant projects = other.Get("Folders").Call("Add", {Variant("Projects"), Variant(9)});
  const std::string itemId = AddItem(projects, "kick-off");
  ComPtr<IMAPISession> session = Logon();

  uint32_t type = 0;
  // No store was opened before this. The session has to find the store from the ID itself: its
  // first 20 bytes are the store's ID and the last 4 the number of the entry.
  ComPtr<IUnknown> unk = OpenEntry(session.Get(), itemId, type);
  ASSERT_TRUE(unk);
  EXPECT_EQ(MAPI_MESSAGE, type);
  Props p = GetProps(static_cast<IMessage*>(unk.Get()), {PR_SUBJECT, PR_MESSAGE_CLASS, PR_ENTRYID, PR_STORE_ENTRYID});
  ASSERT_EQ(S_OK, p.Hr);
  EXPECT_EQ("kick-off", std::string(p[0].Value.lpszA));
  EXPECT_EQ("IPM.Appointment", std::string(p[1].Value.lpszA));
  EXPECT_EQ(itemId, UpperHex(p[2].Value.bin));
  EXPECT_EQ(other.Get("StoreID").ToUTF8(), UpperHex(p[3].Value.bin));

  // Asks for the container interface, but the reported type is still the folder's, and the object
  // can be used as an IMAPIFolder.
  unk = OpenEntry(session.Get(), IdOf(projects), type, &IID_IMAPIContainer);
  ASSERT_TRUE(unk);
  EXPECT_EQ(MAPI_FOLDER, type);
  EXPECT_EQ((std::vector<std::string>{itemId}),
            Column(Contents(static_cast<IMAPIFolder*>(unk.Get())).Get(), PR_ENTRYID));
}

TEST_F(ExtendedMapiTest, TextsComeInTheTypeAskedForAndMissingPropertiesAsErrors) {
  // The two special characters test different things: é has the same value in Latin-1, whereas the
  // euro sign is 0x80 in Windows-1252 and missing from Latin-1.
  const Variant folder = Folder(9).Get("Folders").Call("Add", {Variant(u"Caf\u00E9 \u20AC"), Variant(9)});
  ComPtr<IMAPISession> session = Logon();
  uint32_t type = 0;
  ComPtr<IUnknown> unk = OpenEntry(session.Get(), IdOf(folder), type);
  ASSERT_TRUE(unk);
  auto* f = static_cast<IMAPIFolder*>(unk.Get());

  Props p = GetProps(f, {PR_DISPLAY_NAME, PR_DISPLAY_NAME_W, PR_SUBJECT, PR_OBJECT_TYPE});
  // A warning, not a failure: SUCCEEDED holds for it, and the other three values are delivered in
  // their places around the missing one.
  EXPECT_EQ(MAPI_W_ERRORS_RETURNED, p.Hr);
  ASSERT_EQ(4u, p.Count);
  EXPECT_EQ("Caf\xE9 \x80", std::string(p[0].Value.lpszA));  // the system code page
  EXPECT_EQ(u"Caf\u00E9 \u20AC", std::u16string(p[1].Value.lpszW));
  // The slot keeps the property's ID and changes its type to PT_ERROR, so a reader must check the
  // tag before it touches the value.
  EXPECT_EQ(PROP_TAG(PT_ERROR, PROP_ID(PR_SUBJECT)), p[2].ulPropTag);
  EXPECT_EQ(MAPI_E_NOT_FOUND, p[2].Value.err);
  EXPECT_EQ(PR_OBJECT_TYPE, p[3].ulPropTag);
  EXPECT_EQ(static_cast<int32_t>(MAPI_FOLDER), p[3].Value.l);

  // A property asked for in a type it does not have is missing too.
  p = GetProps(f, {CHANGE_PROP_TYPE(PR_OBJECT_TYPE, PT_BINARY)});
  EXPECT_EQ(MAPI_W_ERRORS_RETURNED, p.Hr);
  EXPECT_EQ(PROP_TAG(PT_ERROR, PROP_ID(PR_OBJECT_TYPE)), p[0].ulPropTag);

  // Without tags: everything, texts wide only with MAPI_UNICODE.
  for (uint32_t flags : {0u, MAPI_UNICODE}) {
    SCOPED_TRACE(flags);
    p = GetProps(f, {}, flags);
    ASSERT_EQ(S_OK, p.Hr);
    // PT_UNSPECIFIED matches any type, so the search finds the name whether it came narrow or
    // wide, and the next check can tell which it was.
    const SPropValue* name = PpropFindProp(p.Values.get(), p.Count, CHANGE_PROP_TYPE(PR_DISPLAY_NAME, PT_UNSPECIFIED));
    ASSERT_NE(nullptr, name);
    EXPECT_EQ(flags ? PR_DISPLAY_NAME_W : PR_DISPLAY_NAME, name->ulPropTag);
    EXPECT_NE(nullptr, PpropFindProp(p.Values.get(), p.Count, PR_ENTRYID));
  }
}

TEST_F(ExtendedMapiTest, MessageTimesAreUtc) {
  qz::test::FixedTimeZone zone(-60);  // UTC+1
  // The clock is set to 8:30 UTC while the zone is an hour ahead. A local time leaking into the
  // properties would show as 9:30.
  qz::test::FakeClock clock(qz::test::SystemTime(2026, 3, 1, 8, 30));
  const std::string id = AddItem(Folder(9), "timed");
  ComPtr<IMAPISession> session = Logon();
  uint32_t type = 0;
  ComPtr<IUnknown> unk = OpenEntry(session.Get(), id, type);
  ASSERT_TRUE(unk);
  Props p = GetProps(static_cast<IMessage*>(unk.Get()), {PR_CREATION_TIME, PR_LAST_MODIFICATION_TIME});
  ASSERT_EQ(S_OK, p.Hr);
  FILETIME utc = 0;
  ASSERT_TRUE(SystemTimeToFileTime(qz::test::SystemTime(2026, 3, 1, 8, 30), utc));
  EXPECT_EQ(utc, p[0].Value.ft);
  // Equal to the creation time because the fake clock does not move between adding the item and
  // saving it.
  EXPECT_EQ(utc, p[1].Value.ft);
}

TEST_F(ExtendedMapiTest, ObjectsAnswerTheirOwnAndTheirBaseInterfaces) {
  const Variant cal = Folder(9);
  const std::string itemId = AddItem(cal, "x");
  ComPtr<IMAPISession> session = Logon();
  ComPtr<IMsgStore> store = OpenStore(session.Get(), cal.Get("StoreID").ToUTF8());
  ComPtr<IMAPIFolder> folder = OpenFolder(store.Get(), IdOf(cal));
  uint32_t type = 0;
  ComPtr<IUnknown> message = OpenEntry(store.Get(), itemId, type);
  ComPtr<IMAPITable> table = Contents(folder.Get());
  IAddrBook* rawBook = nullptr;
  ASSERT_EQ(S_OK, session->OpenAddressBook(0, nullptr, AB_NO_DIALOG, &rawBook));
  ComPtr<IAddrBook> book = ComPtr<IAddrBook>::Adopt(rawBook);
  ComPtr<IUnknown> user = OpenEntry(book.Get(), qz::test::Hex(AddressBookEntryID("a@b.example")), type);
  ASSERT_TRUE(store && folder && message && table && user);

  // Each of the seven objects is asked for all ten interfaces, 70 queries, so an interface
  // answered by mistake is caught as well as one that is missing.
  const IID* iids[] = {&IID_IUnknown,    &IID_IMAPISession,   &IID_IMAPITable, &IID_IMAPIProp, &IID_IMsgStore,
                       &IID_IMAPIFolder, &IID_IMAPIContainer, &IID_IMessage,   &IID_IAddrBook, &IID_IMailUser};
  struct Case {
    const char* Name;
    // Borrowed: the smart pointers above hold the references while the cases run.
    IUnknown* Object;
    std::vector<const IID*> Answers;
  };
  const Case cases[] = {
      {"session", session.Get(), {&IID_IUnknown, &IID_IMAPISession}},
      {"table", table.Get(), {&IID_IUnknown, &IID_IMAPITable}},
      {"store", store.Get(), {&IID_IUnknown, &IID_IMAPIProp, &IID_IMsgStore}},
      {"folder", folder.Get(), {&IID_IUnknown, &IID_IMAPIProp, &IID_IMAPIFolder, &IID_IMAPIContainer}},
      {"message", message.Get(), {&IID_IUnknown, &IID_IMAPIProp, &IID_IMessage}},
      {"address book", book.Get(), {&IID_IUnknown, &IID_IMAPIProp, &IID_IAddrBook}},
      {"mail user", user.Get(), {&IID_IUnknown, &IID_IMAPIProp, &IID_IMailUser}},
  };
  for (const Case& c : cases) {
    for (const IID* iid : iids) {
      SCOPED_TRACE(std::string(c.Name) + " " + GUIDToString(*iid));
      // Compares addresses, not GUID values. That is enough because both lists point at the same
      // IID constants.
      const bool expected = std::find(c.Answers.begin(), c.Answers.end(), iid) != c.Answers.end();
      void* out = nullptr;
      EXPECT_EQ(expected ? S_OK : E_NOINTERFACE, c.Object->QueryInterface(*iid, &out));
      // A successful QueryInterface hands out a reference, which must be given back or the live
      // object count is off in TearDown.
      if (out) static_cast<IUnknown*>(out)->Release();
    }
  }
}

// ---- failures ------------------------------------------------------------------------------------------------
TEST_F(ExtendedMapiTest, FailuresGiveMapisCodes) {
  const Variant cal = Folder(9);
  const Variant folderA = cal.Get("Folders").Call("Add", {Variant("A"), Variant(9)});
  const Variant folderB = cal.Get("Folders").Call("Add", {Variant("B"), Variant(9)});
  const Variant other = AddOtherStore();
  const Variant otherFolder = other.Get("Folders").Call("Add", {Variant("X"), Variant(9)});
  const std::string storeId = cal.Get("StoreID").ToUTF8();
  const std::string otherStoreId = other.Get("StoreID").ToUTF8();
  const std::string calId = IdOf(cal);

  ComPtr<IMAPISession> session = Logon();
  ComPtr<IMsgStore> store = OpenStore(session.Get(), storeId);
  ASSERT_TRUE(store);
  IAddrBook* rawBook = nullptr;
  ASSERT_EQ(S_OK, session->OpenAddressBook(0, nullptr, AB_NO_DIALOG, &rawBook));
  ComPtr<IAddrBook> book = ComPtr<IAddrBook>::Adopt(rawBook);

  // Turns IDs into lower-case hex for the fault calls. The object model gives them in upper case,
  // so the faults set this way must match without regard to case.
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  // Takes raw bytes, not hex, so malformed IDs can be built freely. It also checks for each call
  // that a pointer comes back exactly when the call succeeds.
  auto openStore = [&](const std::string& bytes) {
    IMsgStore* s = nullptr;
    HRESULT hr = session->OpenMsgStore(0, static_cast<uint32_t>(bytes.size()), bytes.data(), nullptr, 0, &s);
    EXPECT_EQ(SUCCEEDED(hr), s != nullptr);
    if (s) s->Release();
    return hr;
  };
  // Generic in the opener, because sessions, stores and the address book share the call but must
  // reject different IDs.
  auto openEntry = [](auto* from, const std::string& bytes, const IID* iface = nullptr) {
    IUnknown* unk = nullptr;
    uint32_t type = 0;
    HRESULT hr = from->OpenEntry(static_cast<uint32_t>(bytes.size()), bytes.data(), iface, 0, &type, &unk);
    EXPECT_EQ(SUCCEEDED(hr), unk != nullptr);
    if (unk) unk->Release();
    return hr;
  };
  auto contents = [&](const Variant& folder) {
    ComPtr<IMAPIFolder> f = OpenFolder(store.Get(), IdOf(folder));
    IMAPITable* t = nullptr;
    // If the folder itself does not open, E_UNEXPECTED is returned; no case expects that code, so
    // such a case cannot pass by accident.
    HRESULT hr = f ? f->GetContentsTable(0, &t) : E_UNEXPECTED;
    EXPECT_EQ(SUCCEEDED(hr), t != nullptr);
    if (t) t->Release();
    return hr;
  };
  auto logon = [] {
    IMAPISession* s = nullptr;
    HRESULT hr = MAPILogonEx(0, "Outlook", nullptr, MAPI_EXTENDED, &s);
    EXPECT_EQ(SUCCEEDED(hr), s != nullptr);
    if (s) s->Release();
    return hr;
  };
  // A store ID is 20 bytes, 4 of flags and 16 of UID. The variants spoil one thing each: 19 bytes,
  // a flag byte of 1 where zero is required, and a well-formed ID whose UID belongs to no store.
  const std::string bin = qz::test::Unhex(storeId);
  const std::string cutStore = bin.substr(0, 19);
  const std::string flaggedStore = "\x01" + bin.substr(1);
  // Built from counts because a literal with leading zero bytes would be cut at the first of them.
  const std::string unknownStore = std::string(4, '\0') + std::string(16, '\x5A');
  // A folder ID, 24 bytes: the store's 20 and a 4-byte number. It is therefore too long to be a
  // store ID and one byte away from each malformed length tried below.
  const std::string calBin = qz::test::Unhex(calId);

  struct Case {
    const char* Name;
    std::function<HRESULT()> Run;
    HRESULT Expected;
  };
  const Case cases[] = {
      {"logon on a thread that never initialised",
       [&] {
         HRESULT hr = S_OK;
         // Initialisation counts per thread, so the fixture's own call does not help this one. The
         // join comes before `hr` is read.
         std::thread([&] { hr = logon(); }).join();
         return hr;
       },
       MAPI_E_NOT_INITIALIZED},
      {"injected MAPIInitialize failure",
       [] {
         SetMAPIInitializeFault(MAPI_E_NO_ACCESS);
         return MAPIInitialize(nullptr);
       },
       MAPI_E_NO_ACCESS},
      {"injected logon failure",
       [&] {
         SetMAPILogonFault(MAPI_E_LOGON_FAILED);
         return logon();
       },
       MAPI_E_LOGON_FAILED},
      {"unknown store", [&] { return openStore(unknownStore); }, MAPI_E_NOT_FOUND},
      {"store ID a byte short", [&] { return openStore(cutStore); }, MAPI_E_INVALID_ENTRYID},
      {"store ID with flags", [&] { return openStore(flaggedStore); }, MAPI_E_INVALID_ENTRYID},
      {"store entry ID of a folder", [&] { return openStore(calBin); }, MAPI_E_INVALID_ENTRYID},
      {"injected OpenMsgStore of the other store",
       [&] {
         SetOpenMsgStoreFault(lower(otherStoreId), MAPI_E_CORRUPT_STORE);
         return openStore(qz::test::Unhex(otherStoreId));
       },
       MAPI_E_CORRUPT_STORE},
      {"the default store still opens",
       [&] {
         // Set again because the loop clears the faults after each case. It shows that the fault
         // is tied to one store ID and leaves the others alone.
         SetOpenMsgStoreFault(lower(otherStoreId), MAPI_E_CORRUPT_STORE);
         return openStore(bin);
       },
       S_OK},
      {"folder entry ID a byte short", [&] { return openEntry(store.Get(), calBin.substr(0, 23)); },
       MAPI_E_INVALID_ENTRYID},
      {"folder entry ID a byte long", [&] { return openEntry(store.Get(), calBin + "0"); }, MAPI_E_INVALID_ENTRYID},
      {"unknown number", [&] { return openEntry(store.Get(), bin + "\x7F\xFF\xFF\xFF"); }, MAPI_E_NOT_FOUND},
      {"another store's folder", [&] { return openEntry(store.Get(), qz::test::Unhex(IdOf(otherFolder))); },
       MAPI_E_NOT_FOUND},
      {"another store's folder through the session",
       [&] { return openEntry(session.Get(), qz::test::Unhex(IdOf(otherFolder))); }, S_OK},
      {"unknown number through the session",
       [&] { return openEntry(session.Get(), unknownStore + std::string("\0\0\0\x01", 4)); }, MAPI_E_NOT_FOUND},
      {"malformed entry through the session", [&] { return openEntry(session.Get(), cutStore); },
       MAPI_E_INVALID_ENTRYID},
      {"folder as a message", [&] { return openEntry(store.Get(), calBin, &IID_IMessage); },
       MAPI_E_INTERFACE_NOT_SUPPORTED},
      {"injected GetContentsTable of folder A",
       [&] {
         SetContentsTableFault(lower(IdOf(folderA)), MAPI_E_NO_ACCESS);
         return contents(folderA);
       },
       MAPI_E_NO_ACCESS},
      {"folder B still gives its table",
       [&] {
         // The fault names folder A while the table is asked of B, so nothing may fail here.
         SetContentsTableFault(IdOf(folderA), MAPI_E_NO_ACCESS);
         return contents(folderB);
       },
       S_OK},
      {"negative row count",
       [&] {
         SRowSet* rows = nullptr;
         // MAPI itself lets a negative count read backwards; this table accepts forward reads and
         // answers a negative count with E_INVALIDARG.
         return Contents(OpenFolder(store.Get(), calId).Get())->QueryRows(-1, 0, &rows);
       },
       E_INVALIDARG},
      {"address book: a store's entry", [&] { return openEntry(book.Get(), calBin); }, MAPI_E_NOT_FOUND},
      {"address book: too short", [&] { return openEntry(book.Get(), std::string(8, '\0')); }, MAPI_E_INVALID_ENTRYID},
      {"address book: no address", [&] { return openEntry(book.Get(), AddressBookEntryID("")); },
       MAPI_E_INVALID_ENTRYID},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(c.Expected, c.Run());
    // A fault left set would reach the next case and change its result, so the order of the cases
    // would start to matter.
    ClearMAPIFaults();
  }
  EXPECT_EQ(1, MAPIInitializeCount());  // the failed MAPIInitialize took no count
}

TEST_F(ExtendedMapiTest, LogoffEndsTheSessionAndWhatItOpened) {
  const Variant cal = Folder(9);
  ComPtr<IMAPISession> session = Logon();
  ComPtr<IMsgStore> store = OpenStore(session.Get(), cal.Get("StoreID").ToUTF8());
  ComPtr<IMAPIFolder> folder = OpenFolder(store.Get(), IdOf(cal));
  ASSERT_TRUE(folder);
  ComPtr<IMAPISession> second = Logon();

  EXPECT_EQ(S_OK, session->Logoff(0, 0, 0));
  // Logging off twice is allowed and changes nothing further.
  EXPECT_EQ(S_OK, session->Logoff(0, 0, 0));
  IMAPITable* t = nullptr;
  // The pointers stay valid COM objects that can be released as usual; it is their calls that fail
  // from now on. This reaches the store opened from the session and the folder opened from that
  // store.
  EXPECT_EQ(MAPI_E_CALL_FAILED, session->GetMsgStoresTable(0, &t));
  EXPECT_EQ(nullptr, t);
  EXPECT_EQ(MAPI_E_CALL_FAILED, GetProps(store.Get(), {PR_ENTRYID}).Hr);
  EXPECT_EQ(MAPI_E_CALL_FAILED, folder->GetContentsTable(0, &t));
  ASSERT_EQ(S_OK, second->GetMsgStoresTable(0, &t));  // another session goes on
  t->Release();
}

TEST_F(ExtendedMapiTest, ObjectsOfARemovedStoreReportItGone) {
  const Variant other = AddOtherStore();
  const Variant projects = other.Get("Folders").Call("Add", {Variant("Projects"), Variant(9)});
  const std::string itemId = AddItem(projects, "gone soon");
  ComPtr<IMAPISession> session = Logon();
  ComPtr<IMsgStore> store = OpenStore(session.Get(), other.Get("StoreID").ToUTF8());
  ComPtr<IMAPIFolder> folder = OpenFolder(store.Get(), IdOf(projects));
  ASSERT_TRUE(folder);
  ComPtr<IMAPITable> table = Contents(folder.Get());
  uint32_t type = 0;
  ComPtr<IUnknown> message = OpenEntry(session.Get(), itemId, type);
  ASSERT_TRUE(table && message);

  Ns().Call("RemoveStore", {other});
  EXPECT_EQ(MAPI_E_NOT_FOUND, GetProps(store.Get(), {PR_ENTRYID}).Hr);
  EXPECT_EQ(MAPI_E_NOT_FOUND, GetProps(folder.Get(), {PR_ENTRYID}).Hr);
  EXPECT_EQ(MAPI_E_NOT_FOUND, GetProps(static_cast<IMessage*>(message.Get()), {PR_ENTRYID}).Hr);
  IMAPITable* t = nullptr;
  EXPECT_EQ(MAPI_E_NOT_FOUND, folder->GetContentsTable(0, &t));
  SRowSet* rows = nullptr;
  // This table was made while the store existed. It must not go on serving rows it may have
  // collected then, and it leaves the out pointer null.
  EXPECT_EQ(MAPI_E_NOT_FOUND, table->QueryRows(10, 0, &rows));
  EXPECT_EQ(nullptr, rows);
  IUnknown* unk = nullptr;
  const std::string id = qz::test::Unhex(itemId);
  // 24 is the length of an entry ID, 20 bytes of store and 4 of number. The ID is still well
  // formed, so the answer is "not found" and not "invalid".
  EXPECT_EQ(MAPI_E_NOT_FOUND, session->OpenEntry(24, id.data(), nullptr, 0, &type, &unk));

  ASSERT_EQ(S_OK, session->GetMsgStoresTable(0, &t));
  uint32_t count = 0;
  EXPECT_EQ(S_OK, t->GetRowCount(0, &count));
  // The session itself goes on; a newly requested stores table lists the one store that remains.
  EXPECT_EQ(1u, count);
  t->Release();
}

// ---- threads and counts ---------------------------------------------------------------------------------------
TEST_F(ExtendedMapiTest, MAPIInitializeCountsPerThread) {
  const int64_t total = MAPIInitializedTotal();
  std::thread([&] {
    EXPECT_EQ(0, MAPIInitializeCount());
    EXPECT_EQ(S_OK, MAPIInitialize(nullptr));
    EXPECT_EQ(S_OK, MAPIInitialize(nullptr));
    EXPECT_EQ(2, MAPIInitializeCount());
    // The total runs over all threads, the count over one. The worker's two calls come on top of
    // the fixture's, so the worker sees 2 and the total grows by 2.
    EXPECT_EQ(total + 2, MAPIInitializedTotal());
    for (int i = 0; i < 3; ++i) MAPIUninitialize();  // the third does nothing
    EXPECT_EQ(0, MAPIInitializeCount());
    EXPECT_EQ(total, MAPIInitializedTotal());
  }).join();
  // The surplus MAPIUninitialize on the worker did not take away the initialisation of this
  // thread.
  EXPECT_EQ(1, MAPIInitializeCount());
}

TEST_F(ExtendedMapiTest, WorkerThreadLeavesNothingBehind) {
  const Variant cal = Folder(9);
  AddItem(cal, "one");
  AddItem(cal, "two");
  const std::string calId = qz::test::Unhex(IdOf(cal));
  const int64_t total = MAPIInitializedTotal(), live = LiveComObjects(), buffers = OutstandingMAPIBuffers(),
                sessions = LiveMAPISessions();

  std::thread([&] {
    // Uses raw pointers with explicit releases, as a plain MAPI caller would. Twenty rounds make a
    // leak of one object per round a difference of 20 in the counts below.
    for (int round = 0; round < 20; ++round) {
      SCOPED_TRACE(round);
      ASSERT_EQ(S_OK, MAPIInitialize(nullptr));
      IMAPISession* session = nullptr;
      ASSERT_EQ(S_OK, MAPILogonEx(0, nullptr, nullptr, MAPI_EXTENDED | MAPI_NEW_SESSION, &session));
      IMAPITable* stores = nullptr;
      ASSERT_EQ(S_OK, session->GetMsgStoresTable(0, &stores));
      SRowSet* rows = nullptr;
      ASSERT_EQ(S_OK, stores->QueryRows(1, 0, &rows));
      ASSERT_EQ(1u, rows->cRows);
      IMsgStore* store = nullptr;
      // A reference into the row set, so the rows may be freed only after OpenMsgStore has used
      // it. No columns were set; the entry ID is expected to be the first one by default.
      const SBinary& id = rows->aRow[0].lpProps[0].Value.bin;
      ASSERT_EQ(S_OK, session->OpenMsgStore(0, id.cb, id.lpb, &IID_IMsgStore, MDB_NO_DIALOG, &store));
      FreeProws(rows);
      stores->Release();
      uint32_t count = 0;
      SPropValue* props = nullptr;
      EXPECT_EQ(S_OK, store->GetProps(MakePropTagArray({PR_IPM_SUBTREE_ENTRYID}).get(), 0, &count, &props));
      MAPIFreeBuffer(props);
      IUnknown* unk = nullptr;
      uint32_t type = 0;
      ASSERT_EQ(S_OK, store->OpenEntry(24, calId.data(), &IID_IMAPIFolder, MAPI_BEST_ACCESS, &type, &unk));
      IMAPITable* contents = nullptr;
      ASSERT_EQ(S_OK, static_cast<IMAPIFolder*>(unk)->GetContentsTable(0, &contents));
      ASSERT_EQ(S_OK, contents->QueryRows(10, 0, &rows));
      EXPECT_EQ(2u, rows->cRows);
      FreeProws(rows);
      contents->Release();
      unk->Release();
      store->Release();
      // What the session opened has been released before, and the session object itself is
      // released after it has logged off. MAPIUninitialize ends the round and matches the call at
      // its start.
      EXPECT_EQ(S_OK, session->Logoff(0, 0, 0));
      session->Release();
      MAPIUninitialize();
    }
    EXPECT_EQ(0, MAPIInitializeCount());
  }).join();

  EXPECT_EQ(total, MAPIInitializedTotal());
  EXPECT_EQ(live, LiveComObjects());
  EXPECT_EQ(buffers, OutstandingMAPIBuffers());
  EXPECT_EQ(sessions, LiveMAPISessions());
}

TEST_F(ExtendedMapiTest, ProfileSessionNeedsNoMAPIInitialize) {
  std::thread([&] {
    ComPtr<IUnknown> unk = NewProfileSession();
    // Exactly one more than the baseline: the fixture initialises MAPI but does not log on.
    EXPECT_EQ(FSessions + 1, LiveMAPISessions());
    // QueryAs gives a second pointer to the session. Both are released as the lambda ends, before
    // join returns, so TearDown finds the old session count.
    ComPtr<IMAPISession> session = QueryAs<IMAPISession>(unk.Get(), IID_IMAPISession);
    ASSERT_TRUE(session);
    IMAPITable* t = nullptr;
    ASSERT_EQ(S_OK, session->GetMsgStoresTable(0, &t));
    uint32_t count = 0;
    EXPECT_EQ(S_OK, t->GetRowCount(0, &count));
    EXPECT_EQ(1u, count);
    t->Release();
  }).join();
}

// ---- address book ------------------------------------------------------------------------------------------------
TEST_F(ExtendedMapiTest, AddressBookEntryGivesItsAddress) {
  const std::string address = "j\xC3\xB6rg@example.de";
  const std::string id = AddressBookEntryID(address);
  // 4 bytes of flags, 16 of provider UID, then the address in UTF-8 without a terminator. This
  // address has 16 bytes, since ö takes two, so the ID has 36.
  ASSERT_EQ(20 + address.size(), id.size());
  EXPECT_EQ(std::string(4, '\0'), id.substr(0, 4));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(kAddressBookProviderUID), 16), id.substr(4, 16));
  EXPECT_EQ(address, id.substr(20));
  std::string back;
  EXPECT_TRUE(ParseAddressBookEntryID(id, back));
  EXPECT_EQ(address, back);

  ComPtr<IMAPISession> session = Logon();
  IAddrBook* rawBook = nullptr;
  ASSERT_EQ(S_OK, session->OpenAddressBook(0, &IID_IAddrBook, AB_NO_DIALOG, &rawBook));
  ComPtr<IAddrBook> book = ComPtr<IAddrBook>::Adopt(rawBook);
  // Opens the same ID by two routes. Through the session it has to be told from a store's ID by
  // its bytes alone.
  for (bool throughSession : {false, true}) {
    SCOPED_TRACE(throughSession ? "session" : "address book");
    uint32_t type = 0;
    ComPtr<IUnknown> unk = throughSession ? OpenEntry(session.Get(), qz::test::Hex(id), type, &IID_IMailUser)
                                          : OpenEntry(book.Get(), qz::test::Hex(id), type);
    ASSERT_TRUE(unk);
    EXPECT_EQ(MAPI_MAILUSER, type);
    Props p = GetProps(static_cast<IMailUser*>(unk.Get()),
                       {PR_EMAIL_ADDRESS, CHANGE_PROP_TYPE(PR_EMAIL_ADDRESS, PT_UNICODE), PR_ADDRTYPE, PR_ENTRYID});
    ASSERT_EQ(S_OK, p.Hr);
    // One address in two encodings: the ID holds UTF-8, the narrow property the system code page
    // with ö as the single byte 0xF6, and the wide one UTF-16.
    EXPECT_EQ("j\xF6rg@example.de", std::string(p[0].Value.lpszA));
    EXPECT_EQ(u"j\u00F6rg@example.de", std::u16string(p[1].Value.lpszW));
    EXPECT_EQ("SMTP", std::string(p[2].Value.lpszA));
    EXPECT_EQ(qz::test::Hex(id),
              qz::test::Hex(std::string(reinterpret_cast<const char*>(p[3].Value.bin.lpb), p[3].Value.bin.cb)));
  }
}

// ---- memory -----------------------------------------------------------------------------------------------------
TEST_F(ExtendedMapiTest, LinkedBuffersGoWithTheirRoot) {
  const int64_t before = OutstandingMAPIBuffers();
  void* root = nullptr;
  void* more = nullptr;
  ASSERT_EQ(S_OK, MAPIAllocateBuffer(16, &root));
  ASSERT_EQ(S_OK, MAPIAllocateMore(32, root, &more));
  // A request for zero bytes still makes a buffer that is counted. Overwriting `more` loses
  // nothing, because the earlier buffer hangs on the root.
  ASSERT_EQ(S_OK, MAPIAllocateMore(0, root, &more));
  EXPECT_EQ(before + 3, OutstandingMAPIBuffers());
  int local = 0;
  // `more` is both the parent and the out parameter. The parent is passed by value, so the call
  // sees the linked buffer and refuses it, and the variable is then set to null.
  EXPECT_EQ(E_INVALIDARG, MAPIAllocateMore(8, more, &more));  // only a root can be linked to
  EXPECT_EQ(nullptr, more);
  // An address that the allocator never handed out is refused, and nothing is freed.
  EXPECT_EQ(E_INVALIDARG, MAPIFreeBuffer(&local));
  // One call frees the root and the two buffers linked to it, which brings the count down by
  // three. Freeing a linked buffer separately is not needed.
  EXPECT_EQ(S_OK, MAPIFreeBuffer(root));
  EXPECT_EQ(before, OutstandingMAPIBuffers());
  EXPECT_EQ(S_OK, MAPIFreeBuffer(nullptr));
  FreeProws(nullptr);
}

}  // namespace
}  // namespace qz::platform::outlook
