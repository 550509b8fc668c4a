// Events of the Outlook stand-in: which change raises which event on which
// collection, delivery on Outlook's thread (queued from other threads, in
// order, skipping sinks that left), and the window events whose Cancel comes
// back to the firer.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/com/ComRuntime.h"
#include "platform/com/ConnectionPoints.h"
#include "platform/outlook/OutlookApplication.h"
#include "platform/outlook/OutlookEvents.h"
#include "platform/outlook/OutlookModel.h"
#include "support/TestUtil.h"

namespace qz::platform::outlook {
namespace {

// A sink that records every event: its dispid, the Name or EntryID of its
// first argument when that is an object, and the delivering thread. It can
// set a by-reference Boolean (Cancel) or add a page to a page collection.
class RecordingSink final : public IDispatch {
 public:
  struct Event {
    DISPID Id;
    std::string Arg;
    std::thread::id Thread;
  };
  HRESULT QueryInterface(const IID& iid, void** out) override {
    if (iid == IID_IUnknown || iid == IID_IDispatch) {
      AddRef();
      *out = static_cast<IDispatch*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  uint32_t AddRef() override { return ++FRefs; }
  // The count is taken from the atomic decrement itself, so exactly one caller sees zero and
  // deletes, even when references are dropped on different threads. Members must not be touched
  // after that.
  uint32_t Release() override {
    uint32_t n = --FRefs;
    if (!n) delete this;
    return n;
  }
  HRESULT GetIDsOfNames(const std::u16string&, DISPID&) override { return DISP_E_UNKNOWNNAME; }
  HRESULT Invoke(DISPID id, uint16_t, std::vector<Variant>& args, Variant*, EXCEPINFO*) override {
    std::string arg;
    if (!args.empty() && args[0].IsObject()) {
      ComPtr<IDispatch> d = args[0].ToDispatch();
      // Folders answer Name; an item refuses it with EOleException and is asked for Subject
      // instead. An object with neither leaves the text empty, the same as an event without an
      // object, so "" in an expected list does not tell the two apart.
      try {
        arg = OleGet(d.Get(), "Name").ToUTF8();
      } catch (const EOleException&) {
        try {
          arg = OleGet(d.Get(), "Subject").ToUTF8();
        } catch (const EOleException&) {
        }
      }
      // This runs inside the handler, so the page is in the collection before the firer gets
      // control back. Any object that comes first is asked to Add, so the flag suits only events
      // whose object is a page collection.
      if (AddPage) OleCall(d.Get(), "Add", {Variant("page"), Variant("Title")});
    }
    if (SetCancel && args.size() > 1 && args.back().IsByRef()) args.back().Assign(Variant(true));
    // The lock covers only the append. The calls into the event's objects are done by then, so
    // none of them runs with the mutex held.
    std::lock_guard<std::mutex> lock(FMutex);
    FEvents.push_back(Event{id, arg, std::this_thread::get_id()});
    return S_OK;
  }
  std::vector<Event> Events() {
    std::lock_guard<std::mutex> lock(FMutex);
    return FEvents;
  }
  // Reads through Events(), which locks and copies; FMutex must not be locked here as well, as
  // std::mutex is not recursive. The thread is left out so that the result compares with a literal
  // list.
  std::vector<std::pair<DISPID, std::string>> Seen() {
    std::vector<std::pair<DISPID, std::string>> r;
    for (const Event& e : Events()) r.emplace_back(e.Id, e.Arg);
    return r;
  }
  bool SetCancel = false;
  bool AddPage = false;

 private:
  std::atomic<uint32_t> FRefs{1};
  std::mutex FMutex;
  std::vector<Event> FEvents;
};

// A sink advised on an object's event interface for the life of the guard.
class Advised {
 public:
  Advised(const Variant& source, const IID& iid) : FIid(iid) {
    FSink = ComPtr<RecordingSink>::Adopt(new RecordingSink);
    // The source is often a temporary of the test, such as cal.Get("Items"), so the guard keeps
    // its own reference for the later disconnect.
    FSource = source.ToUnknown();
    HRESULT hr = InterfaceConnect(FSource.Get(), iid, FSink.Get(), FCookie);
    EXPECT_EQ(S_OK, hr);
  }
  ~Advised() { Disconnect(); }
  // Clearing the cookie makes a second call harmless: a test may leave early and the destructor
  // still runs. The sink itself stays, so its records can be read afterwards.
  void Disconnect() {
    if (FCookie) InterfaceDisconnect(FSource.Get(), FIid, FCookie);
    FCookie = 0;
  }
  RecordingSink& operator*() { return *FSink; }
  RecordingSink* operator->() { return FSink.Get(); }

 private:
  IID FIid;
  ComPtr<IUnknown> FSource;
  ComPtr<RecordingSink> FSink;
  uint32_t FCookie = 0;
};

class OutlookEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("QZ_ROOT", FRoot.Path().c_str(), 1);
    RegisterOutlookClasses();
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    Model::Instance().UseMemoryProfile("en");
  }
  // The Advised guards are locals of the test body and have disconnected by now. The owner thread,
  // queued events and model outlive a test unless cleared here, and CoUninitialize comes after
  // them to balance SetUp.
  void TearDown() override {
    ClearOutlookOwnerThread();
    ForgetOutlookEvents();
    Model::Instance().Reset();
    CoUninitialize();
    unsetenv("QZ_ROOT");
  }
  static Variant Ns() { return CreateOleObject("Outlook.Application").Call("GetNamespace", {Variant("MAPI")}); }
  // The tests use 3 for Deleted Items, 9 for the calendar, 10 for contacts and 12 for notes.
  static Variant Folder(int type) { return Ns().Call("GetDefaultFolder", {Variant(type)}); }
  qz::test::TempDir FRoot;
};

using Seen = std::vector<std::pair<DISPID, std::string>>;

TEST_F(OutlookEventsTest, ChangesRaiseItemAndFolderEventsOnTheRightCollections) {
  Variant cal = Folder(9);
  Advised items(cal.Get("Items"), DIID_ItemsEvents);
  Advised calFolders(cal.Get("Folders"), DIID_FoldersEvents);
  Advised topFolders(cal.Get("Parent").Get("Folders"), DIID_FoldersEvents);
  Advised binItems(Folder(3).Get("Items"), DIID_ItemsEvents);

  Variant item = cal.Get("Items").Call("Add");
  item.Put("Subject", Variant("Plan"));
  item.Call("Save");
  item.Put("Subject", Variant("Plan B"));
  item.Call("Save");
  item.Call("Delete");
  // Add alone raises nothing: the first Save gives ItemAdd, already with its Subject, and the
  // second gives ItemChange. ItemRemove carries no item, hence the empty text.
  EXPECT_EQ((Seen{{DISPID_ItemAdd, "Plan"}, {DISPID_ItemChange, "Plan B"}, {DISPID_ItemRemove, ""}}), items->Seen());
  EXPECT_EQ((Seen{{DISPID_ItemAdd, "Plan B"}}), binItems->Seen());
  // Item counts changed (the calendar's twice, Deleted Items' once): their parent's Folders hear of it.
  EXPECT_EQ((Seen{{DISPID_FolderChange, "Calendar"}, {DISPID_FolderChange, "Calendar"},
                  {DISPID_FolderChange, "Deleted Items"}}),
            topFolders->Seen());

  Variant sub = cal.Get("Folders").Call("Add", {Variant("Projects"), Variant(9)});
  sub.Put("Name", Variant("Work"));
  Variant inSub = sub.Get("Items").Call("Add");
  inSub.Call("Save");
  sub.Call("Delete");
  // "Work" changes twice: once for the rename and once when the saved item raises its count from 0
  // to 1.
  EXPECT_EQ((Seen{{DISPID_FolderAdd, "Projects"},
                  {DISPID_FolderChange, "Work"},
                  {DISPID_FolderChange, "Work"},
                  {DISPID_FolderRemove, ""}}),
            calFolders->Seen());
}

TEST_F(OutlookEventsTest, AnAddedStoreReachesTheNamespaceFolders) {
  Advised top(Ns().Get("Folders"), DIID_FoldersEvents);
  Ns().Call("AddStore", {Variant(FRoot.File("account.pst"))});
  EXPECT_EQ((Seen{{DISPID_FolderAdd, "Personal Folders"}}), top->Seen());
}

TEST_F(OutlookEventsTest, OtherThreadsChangesWaitForOutlooksThreadAndItsHoldAndKeepTheirOrder) {
  SetOutlookOwnerThread();
  Variant notes = Folder(12);
  Advised items(notes.Get("Items"), DIID_ItemsEvents);
  Advised leaving(notes.Get("Items"), DIID_ItemsEvents);

  std::thread worker([] {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    {
      // The inner block releases these objects before CoUninitialize ends COM on this thread.
      Variant ns = CreateOleObject("Outlook.Application").Call("GetNamespace", {Variant("MAPI")});
      Variant items = ns.Call("GetDefaultFolder", {Variant(12)}).Get("Items");
      for (const char* body : {"one", "two", "three"}) {
        Variant n = items.Call("Add");
        n.Put("Body", Variant(body));
        n.Call("Save");
      }
      EXPECT_EQ(0u, PumpOutlookEvents());  // not Outlook's thread: nothing delivered here
    }
    CoUninitialize();
  });
  worker.join();
  EXPECT_TRUE(items->Events().empty());
  // Three saved notes times two advised sinks make six queued deliveries, counted per sink and not
  // per change.
  EXPECT_EQ(6u, PendingOutlookEvents());

  // Held, they wait however often Outlook's thread pumps.
  HoldOutlookEvents();
  // While held, the pending count reads 0 although the six deliveries are still queued; the pump
  // after the release proves it.
  EXPECT_EQ(0u, PendingOutlookEvents());
  EXPECT_EQ(0u, PumpOutlookEvents());
  EXPECT_TRUE(items->Events().empty());
  ReleaseOutlookEvents();

  leaving.Disconnect();  // queued events of a sink that left are dropped
  EXPECT_EQ(3u, PumpOutlookEvents());
  EXPECT_EQ((Seen{{DISPID_ItemAdd, "one"}, {DISPID_ItemAdd, "two"}, {DISPID_ItemAdd, "three"}}), items->Seen());
  for (const auto& e : items->Events()) EXPECT_EQ(std::this_thread::get_id(), e.Thread);
  EXPECT_TRUE(leaving->Events().empty());
}

TEST_F(OutlookEventsTest, WindowEventsAndCancelWrittenBack) {
  Variant app = CreateOleObject("Outlook.Application");
  Advised explorers(app.Get("Explorers"), DIID_ExplorersEvents);
  Variant cal = Folder(9), contacts = Folder(10);
  Variant explorer = app.Get("Explorers").Call("Add", {cal});
  EXPECT_EQ((Seen{{DISPID_NewExplorer, ""}}), explorers->Seen());

  Advised events(explorer, DIID_ExplorerEvents);
  events->SetCancel = true;
  explorer.Put("CurrentFolder", contacts);  // the handler cancels the switch
  EXPECT_EQ("Calendar", explorer.Get("CurrentFolder").Get("Name").ToUTF8());
  events->SetCancel = false;
  explorer.Put("CurrentFolder", contacts);
  EXPECT_EQ("Contacts", explorer.Get("CurrentFolder").Get("Name").ToUTF8());
  explorer.Call("Close");
  // The cancelled switch leaves only its BeforeFolderSwitch; the second attempt gives the Before
  // event and then FolderSwitch. With one list for both attempts, a FolderSwitch after the cancel
  // would show as an extra entry.
  EXPECT_EQ((Seen{{DISPID_BeforeFolderSwitch, "Contacts"},
                  {DISPID_BeforeFolderSwitch, "Contacts"},
                  {DISPID_FolderSwitch, ""},
                  {DISPID_Close, ""}}),
            events->Seen());
  // Close takes the explorer out of the collection even though the test still holds a reference to
  // it.
  EXPECT_EQ(0, app.Get("Explorers").Get("Count").ToInt());

  Advised application(app, DIID_ApplicationEvents);
  application->AddPage = true;
  // The result matches the one page that the sink added during the event.
  EXPECT_EQ(1, UserOpenOptions());
  UserStartup();
  EXPECT_EQ((Seen{{DISPID_OptionsPagesAdd, ""}, {DISPID_Startup, ""}}), application->Seen());
}

}  // namespace
}  // namespace qz::platform::outlook
