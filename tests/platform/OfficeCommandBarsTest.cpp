/*
 * Drives the command bar objects as an automation client would: by member name through Variant,
 * with failures read back as HRESULTs. Several handles can stand for one control, so the tests
 * often change it through one and look through another. Sinks connected to a button or a
 * collection record the events that reach them. The model is a single shared instance, so both
 * fixtures clear the bars before and after a test; one keeps the profile in memory, the other in a
 * temporary folder, where a cleared model reading the files again stands for a new process.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/com/ConnectionPoints.h"
#include "platform/com/Variant.h"
#include "platform/forms/ClipboardObject.h"
#include "platform/win/Bitmaps.h"
#include "platform/win/Clipboard.h"
#include "platform/outlook/OfficeCommandBars.h"
#include "platform/outlook/OutlookModel.h"
#include "platform/win/CodePage.h"
#include "support/TestUtil.h"

namespace qz::platform::outlook {
namespace {

// Stands for an argument the caller left out. It is not the same value as an empty Variant(),
// though Add reads both as no position given.
const Variant M = Variant::Missing();

// The HRESULT a late-bound call raised; S_OK when it raised nothing.
template <class F>
HRESULT Raised(F&& f) {
  // Only the automation error is turned into a code. Another exception passes through and fails
  // the test, so it cannot be mistaken for an expected HRESULT.
  try {
    f();
  } catch (const EOleException& e) {
    return e.ErrorCode;
  }
  return S_OK;
}

std::string Text(const Variant& v) { return v.ToUTF8(); }

// A 16 x 16 picture on the clipboard, for PasteFace.
void PutPictureOnClipboard() {
  TBitmap picture;
  picture.SetSize(16, 16);
  picture.Fill(RGB(1, 2, 3));
  Clipboard().Assign(picture);
}

// A client's event sink: records every call; sets CancelDefault when asked to.
class RecordingSink final : public IDispatch {
 public:
  struct Call {
    DISPID Id = 0;
    size_t ArgCount = 0;
    bool LockFree = false;  // another thread could take the model's lock meanwhile
    std::string CtrlType, CtrlTag;
    bool CancelByRef = false, CancelIn = false;
  };
  RecordingSink(const IID& events, bool cancel) : FEvents(events), FCancel(cancel) {}

  HRESULT QueryInterface(const IID& iid, void** out) override {
    // The sink also answers to the event interface it was made for, since a connection point
    // customarily asks for that one when a client connects.
    if (iid == IID_IUnknown || iid == IID_IDispatch || iid == FEvents) {
      // The caller receives a reference of its own, so it must be counted before the pointer is
      // handed out.
      AddRef();
      *out = static_cast<IDispatch*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  uint32_t AddRef() override { return ++FRefs; }
  uint32_t Release() override {
    // The count is kept in a local because the object, and FRefs with it, is gone after the
    // delete.
    uint32_t n = --FRefs;
    if (n == 0) delete this;
    return n;
  }
  uint32_t Refs() const { return FRefs; }
  HRESULT GetIDsOfNames(const std::u16string&, DISPID&) override { return DISP_E_UNKNOWNNAME; }
  HRESULT Invoke(DISPID id, uint16_t, std::vector<Variant>& args, Variant*, EXCEPINFO*) override {
    Call c;
    c.Id = id;
    c.ArgCount = args.size();
    // The mutex is recursive, so a try from this thread would succeed even while the firing code
    // held it. Another thread gets it only when it is really free. The join comes before c is read
    // again.
    std::thread probe([&c] {
      std::recursive_mutex& m = Model::Instance().Lock();
      if (m.try_lock()) {
        c.LockFree = true;
        m.unlock();
      }
    });
    probe.join();
    // Two arguments mean a button click: the control, then the cancel flag. A collection's update
    // event has none and skips this part.
    if (args.size() == 2) {
      ComPtr<IDispatch> ctrl = args[0].ToDispatch();
      if (auto* obj = dynamic_cast<DispatchObject*>(ctrl.Get())) c.CtrlType = obj->TypeName();
      c.CtrlTag = OleGet(ctrl.Get(), "Tag").ToUTF8();  // calling back into the model works
      c.CancelByRef = args[1].IsByRef();
      c.CancelIn = args[1].Deref().ToBool();
      // Writes through the reference, so the flag reaches the sinks called later and the code that
      // fired the click.
      if (FCancel) args[1].Assign(Variant(true));
    }
    Calls.push_back(c);
    return S_OK;
  }

  std::vector<Call> Calls;

 private:
  // Private, so that the sink can be destroyed through Release alone and not, for example, as a
  // local variable.
  ~RecordingSink() override = default;
  IID FEvents;
  bool FCancel;
  // The first reference belongs to whoever creates the sink. NewSink adopts it without adding one,
  // so a count of 1 later on means that just the test's own pointer is left.
  uint32_t FRefs = 1;
};

using SinkPtr = ComPtr<RecordingSink>;
SinkPtr NewSink(const IID& events, bool cancel = false) { return SinkPtr::Adopt(new RecordingSink(events, cancel)); }

// Each test has a fresh in-memory profile and one explorer window.
class CommandBarsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Bars left over from an earlier test go first, and the window opens last so that it belongs
    // to the in-memory profile.
    ForgetCommandBars();
    Model::Instance().UseMemoryProfile();
    FExplorer = NewWindow();
  }
  void TearDown() override {
    ForgetCommandBars();
    Model::Instance().Reset();
  }
  static int NewWindow() { return Model::Instance().OpenExplorer("", ""); }
  // Makes a new handle at each call, which lets a test hold two onto one object. An explorer of 0
  // means the fixture's window.
  Variant Bars(int explorer = 0) { return Variant(NewCommandBars(explorer ? explorer : FExplorer)); }
  Variant Bar(const char* name, int explorer = 0) { return Bars(explorer).Get("Item", {name}); }
  int FExplorer = 0;
};

// The built-in context menu in order. The array counts from 0 and the controls from 1, so control
// 7 is entry 6, "Categor&ize".
const char* const kContextCaptions[] = {"&Open",    "&Print",          "Rep&ly",       "Reply to A&ll",
                                        "For&ward", "&Follow Up",      "Categor&ize",  "Mar&k as Read",
                                        "Find All", "Create &Rule...", "&Junk E-mail", "&Delete"};

// ---- members ---------------------------------------------------------------------------------
TEST_F(CommandBarsTest, MembersAnswerByNameAndOthersAreUnknown) {
  Variant bars = Bars();
  Variant bar = Bar("Standard");
  Variant controls = bar.Get("Controls");
  Variant button = controls.Call("Add", {msoControlButton, M, M, M, true});
  Variant popup = controls.Call("Add", {msoControlPopup, M, M, M, true});
  const std::vector<const char*> common = {"Caption", "Tag",     "TooltipText", "Visible",   "Enabled", "BeginGroup",
                                           "Style",   "FaceId",  "OnAction",    "Parameter", "Type",    "Id",
                                           "Index",   "BuiltIn", "Parent",      "Delete",    "Execute"};
  struct Case {
    const char* TypeName;
    Variant Object;
    std::vector<const char*> Present, Absent;
    const IID* Iid;  // an interface it answers to besides IDispatch
    bool Control;    // has the members every control has
  } cases[] = {
      {"CommandBars",
       bars,
       {"Count", "Item", "Add", "FindControl", "Application", "Parent"},
       {"Delete", "Name"},
       &IID_CommandBars,
       false},
      {"CommandBar",
       bar,
       {"Name", "NameLocal", "Index", "Visible", "Enabled", "Position", "Protection", "Type", "BuiltIn", "Controls",
        "FindControl", "Delete"},
       {"Caption", "Add", "Execute"},
       nullptr,
       false},
      {"CommandBarControls", controls, {"Count", "Item", "Add"}, {"Delete", "Caption"}, nullptr, false},
      {"CommandBarButton", button, {"PasteFace", "State"}, {"Controls", "Name"}, &IID_CommandBarButton, true},
      {"CommandBarPopup", popup, {"Controls"}, {"PasteFace", "State", "Name"}, nullptr, true},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.TypeName);
    ComPtr<IDispatch> d = c.Object.ToDispatch();
    ASSERT_TRUE(d);
    EXPECT_EQ(dynamic_cast<DispatchObject*>(d.Get())->TypeName(), c.TypeName);
    std::vector<const char*> present = c.Present;
    if (c.Control) present.insert(present.end(), common.begin(), common.end());
    // These names are looked up but not used, because some of them act: Delete would remove the
    // object the later cases need.
    for (const char* name : present) {
      DISPID id = DISPID_UNKNOWN;
      EXPECT_EQ(d->GetIDsOfNames(Utf8ToWide(name), id), S_OK) << name;
    }
    for (const char* name : c.Absent) EXPECT_EQ(Raised([&] { c.Object.Get(name); }), DISP_E_UNKNOWNNAME) << name;
    if (c.Iid) {
      EXPECT_TRUE(QueryAs<IUnknown>(d.Get(), *c.Iid)) << "answers its interface";
    }
  }
  EXPECT_FALSE(QueryAs<IUnknown>(popup.ToDispatch().Get(), IID_CommandBarButton));
}

// ---- built-in bars ----------------------------------------------------------------------------
TEST_F(CommandBarsTest, BuiltInBarsAreFoundByIndexOrNameInAnyCase) {
  Variant bars = Bars();
  ASSERT_EQ(bars.Get("Count").ToInt(), 4);
  const char* names[] = {"Menu Bar", "Standard", "Advanced", "Context Menu"};
  for (int i = 1; i <= 4; ++i) {
    Variant b = bars.Get("Item", {i});
    EXPECT_EQ(Text(b.Get("Name")), names[i - 1]);
    EXPECT_TRUE(b.Get("BuiltIn").ToBool());
    EXPECT_EQ(bars.Get("Item", {Variant(Text(b.Get("Name")))}).Get("Index").ToInt(), i);
  }
  EXPECT_EQ(Text(bars.Get("Item", {"cOnTeXt mEnU"}).Get("Name")), "Context Menu");
  // Indexes run from 1 to Count, so 0 and 5 lie just outside the four bars.
  for (const Variant& bad : {Variant("Nope"), Variant(""), Variant(0), Variant(5), Variant(-1)})
    EXPECT_EQ(Raised([&] { bars.Get("Item", {bad}); }), E_INVALIDARG) << Text(bad);

  Variant menu = bars.Get("Item", {"Context Menu"}).Get("Controls");
  ASSERT_EQ(menu.Get("Count").ToInt(), 12);
  std::set<int> ids;
  for (int i = 1; i <= 12; ++i) {
    Variant c = menu.Get("Item", {i});
    EXPECT_EQ(Text(c.Get("Caption")), kContextCaptions[i - 1]);
    EXPECT_EQ(c.Get("Type").ToInt(), msoControlButton);
    EXPECT_TRUE(c.Get("BuiltIn").ToBool());
    EXPECT_EQ(c.Get("Index").ToInt(), i);
    EXPECT_GT(c.Get("Id").ToInt(), 0);
    ids.insert(c.Get("Id").ToInt());
  }
  EXPECT_EQ(ids.size(), 12u) << "ids are distinct";
  // A caption is found as shown, accelerator marks and letter case aside.
  EXPECT_EQ(Text(menu.Get("Item", {"reply to all"}).Get("Caption")), "Reply to A&ll");
  EXPECT_EQ(Raised([&] { menu.Get("Item", {"Nothing like it"}); }), E_INVALIDARG);
  Variant tools = Bar("Menu Bar").Get("Controls").Get("Item", {"Tools"});
  EXPECT_EQ(tools.Get("Type").ToInt(), msoControlPopup);
  EXPECT_GT(tools.Get("Controls").Get("Count").ToInt(), 0);
}

// Before is the 1-based position the new control takes. With twelve controls, 13 still means the
// end and 14 is refused; a missing or empty value also means the end.
TEST_F(CommandBarsTest, ContextMenuTakesControlsAtEveryValidPosition) {
  struct Case {
    Variant Before;
    int Index;  // where the new control lands; 0 when Add must fail
  } cases[] = {{M, 13}, {Variant(), 13}, {1, 1}, {7, 7}, {11, 11}, {12, 12}, {13, 13}, {0, 0}, {14, 0}, {-1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Before.IsMissing() ? std::string("missing") : Text(c.Before));
    // A new window for each case gives a menu of twelve again, because the temporary controls of
    // earlier cases stay in their own windows.
    Variant menu = Bar("Context Menu", NewWindow()).Get("Controls");
    if (c.Index == 0) {
      EXPECT_EQ(Raised([&] { menu.Call("Add", {msoControlButton, M, M, c.Before, true}); }), E_INVALIDARG);
      EXPECT_EQ(menu.Get("Count").ToInt(), 12);
      continue;
    }
    Variant added = menu.Call("Add", {msoControlButton, M, M, c.Before, true});
    added.Put("Tag", "qz.item");
    EXPECT_EQ(added.Get("Index").ToInt(), c.Index);
    EXPECT_EQ(Text(menu.Get("Item", {c.Index}).Get("Tag")), "qz.item");
    ASSERT_EQ(menu.Get("Count").ToInt(), 13);
    // The built-in controls keep their order around it.
    for (int i = 1, k = 0; i <= 13; ++i) {
      // Steps over the new control without advancing k. With Index 7, positions 1 to 6 meet
      // captions 0 to 5 and positions 8 to 13 meet captions 6 to 11.
      if (i == c.Index) continue;
      EXPECT_EQ(Text(menu.Get("Item", {i}).Get("Caption")), kContextCaptions[k]) << i;
      ++k;
    }
  }
}

TEST_F(CommandBarsTest, ControlsAddRefusesUnknownTypesAndIds) {
  Variant controls = Bar("Standard").Get("Controls");
  const int count = controls.Get("Count").ToInt();
  // A built-in id must fit the type: 102 is the Print button, so it is refused for a popup. A
  // refused Add leaves the count unchanged.
  struct Case {
    Variant Type, Id;
  } refused[] = {{0, M}, {2, M}, {msoControlButton, 9999}, {msoControlButton, 0}, {msoControlPopup, 102}};
  for (const Case& c : refused)
    EXPECT_EQ(Raised([&] {
                controls.Call("Add", {c.Type, c.Id, M, M, true});
              }),
              E_INVALIDARG)
        << Text(c.Type) << "/" << Text(c.Id);
  EXPECT_EQ(controls.Get("Count").ToInt(), count);

  // With type and id left out, Add makes a custom button, whose id is 1, and puts it last.
  Variant custom = controls.Call("Add", {M, M, "param"});
  EXPECT_EQ(custom.Get("Type").ToInt(), msoControlButton);
  EXPECT_EQ(custom.Get("Id").ToInt(), 1);
  EXPECT_FALSE(custom.Get("BuiltIn").ToBool());
  EXPECT_EQ(Text(custom.Get("Parameter")), "param");
  EXPECT_EQ(custom.Get("Index").ToInt(), count + 1);
  Variant copy =
      controls.Call("Add", {msoControlButton, Bar("Context Menu").Get("Controls").Get("Item", {2}).Get("Id")});
  EXPECT_EQ(Text(copy.Get("Caption")), "&Print");
  EXPECT_TRUE(copy.Get("BuiltIn").ToBool());
}

TEST_F(CommandBarsTest, PropertiesRefuseValuesOutOfRange) {
  Variant bar = Bars().Call("Add", {"QZ", M, M, true});
  EXPECT_FALSE(bar.Get("Visible").ToBool()) << "a new bar starts hidden";
  EXPECT_EQ(bar.Get("Position").ToInt(), msoBarFloating);
  Variant button = bar.Get("Controls").Call("Add", {msoControlButton});
  // The order matters, as the cases work on the same two objects: a refused value must leave what
  // an accepted one set before. Position msoBarPopup, for instance, leaves msoBarBottom in place.
  struct Case {
    Variant Object;
    const char* Name;
    Variant Value;
    bool Accepted;
  } cases[] = {
      {button, "Style", msoButtonIconAndCaption, true},
      {button, "Style", 4, false},
      {button, "Style", -1, false},
      {button, "State", msoButtonDown, true},
      {button, "State", 1, false},
      {button, "FaceId", -2, false},
      {bar, "Position", msoBarBottom, true},
      {bar, "Position", msoBarPopup, false},
      {bar, "Protection", msoBarNoMove | msoBarNoChangeVisible, true},
      {bar, "Protection", 128, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Name) + "=" + Text(c.Value));
    const Variant before = c.Object.Get(c.Name);
    const HRESULT hr = Raised([&] { c.Object.Put(c.Name, c.Value); });
    EXPECT_EQ(hr, c.Accepted ? S_OK : E_INVALIDARG);
    EXPECT_EQ(c.Object.Get(c.Name).ToInt(), c.Accepted ? c.Value.ToInt() : before.ToInt());
  }
  EXPECT_EQ(Raised([&] { Bar("Context Menu").Put("Position", msoBarTop); }), E_INVALIDARG);
  EXPECT_EQ(Raised([&] { Bars().Call("Add", {"qz"}); }), E_INVALIDARG) << "names compare without case";
  EXPECT_EQ(Raised([&] { Bars().Call("Add", {"Standard"}); }), E_INVALIDARG);
  EXPECT_EQ(Raised([&] { Bars().Call("Add", {"Pop", msoBarPopup, true}); }), E_INVALIDARG);
  EXPECT_EQ(Text(Bars().Call("Add", {M, M, M, true}).Get("Name")), "Custom 1");
  EXPECT_EQ(Bars().Call("Add", {"Menu2", msoBarTop, true, true}).Get("Type").ToInt(), msoBarTypeMenuBar);
  // The tip falls back on the caption as shown.
  button.Put("Caption", "Sync &Now");
  EXPECT_EQ(Text(button.Get("TooltipText")), "Sync Now");
  button.Put("TooltipText", "Synchronise");
  EXPECT_EQ(Text(button.Get("TooltipText")), "Synchronise");
}

// ---- FindControl -------------------------------------------------------------------------------
TEST_F(CommandBarsTest, FindControlMatchesGivenCriteriaOverAllBars) {
  // The tagged controls sit in different places: on a built-in bar, inside a popup on a custom
  // bar, and hidden on the context menu.
  Variant std_ = Bar("Standard").Get("Controls").Call("Add", {msoControlButton, M, M, M, true});
  std_.Put("Caption", "Std");
  std_.Put("Tag", "t.std");
  Variant custom = Bars().Call("Add", {"QZ", M, M, true});
  Variant popup = custom.Get("Controls").Call("Add", {msoControlPopup});
  popup.Put("Tag", "t.popup");
  Variant nested = popup.Get("Controls").Call("Add", {msoControlButton});
  nested.Put("Caption", "Nested");
  nested.Put("Tag", "t.nested");
  Variant ctx = Bar("Context Menu").Get("Controls").Call("Add", {msoControlButton, M, M, 1, true});
  ctx.Put("Caption", "Ctx");
  ctx.Put("Tag", "t.ctx");
  ctx.Put("Visible", false);

  // A control must meet every criterion given, and a missing one matches anything. So popup with
  // "t.nested" finds nothing, as that tag is on a button. Tags compare with case, unlike bar
  // names, hence no match for "T.STD".
  struct Case {
    Variant Type, Id, Tag, Visible;
    const char* Caption;  // nullptr: Nothing
  } cases[] = {
      {M, M, "t.std", M, "Std"},
      {M, M, "t.nested", M, "Nested"},
      {msoControlButton, 1, "t.nested", M, "Nested"},
      {msoControlPopup, M, "t.nested", M, nullptr},
      {M, 102, M, M, "&Print"},
      {M, M, "t.ctx", true, nullptr},
      {M, M, "t.ctx", false, "Ctx"},
      {M, M, "T.STD", M, nullptr},
      {M, M, "absent", M, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(&c - cases);
    Variant found = Bars().Call("FindControl", {c.Type, c.Id, c.Tag, c.Visible});
    if (!c.Caption) {
      // No match is a dispatch value holding a null pointer, not an error and not an empty
      // Variant, so callers must test the pointer before using the result.
      EXPECT_EQ(found.Type(), VT_DISPATCH);
      EXPECT_FALSE(found.ToDispatch());
    } else {
      ASSERT_TRUE(found.ToDispatch());
      EXPECT_EQ(Text(found.Get("Caption")), c.Caption);
    }
  }
  // A bar searches inside its popups only when asked to.
  EXPECT_FALSE(custom.Call("FindControl", {M, M, "t.nested"}).ToDispatch());
  EXPECT_FALSE(custom.Call("FindControl", {M, M, "t.nested", M, false}).ToDispatch());
  EXPECT_EQ(Text(custom.Call("FindControl", {M, M, "t.nested", M, true}).Get("Caption")), "Nested");
  EXPECT_EQ(Text(custom.Call("FindControl", {msoControlPopup}).Get("Tag")), "t.popup");
}

// ---- events ------------------------------------------------------------------------------------
TEST_F(CommandBarsTest, ClickReachesSinksAdvisedOnAnyHandleAndReturnsCancelDefault) {
  // Taken before the handles are made and compared after they are gone. The sinks still exist
  // then, but as the test's own class they are not counted.
  const int64_t live = LiveComObjects();
  SinkPtr canceller = NewSink(DIID_CommandBarButtonEvents, true);
  SinkPtr watcher = NewSink(DIID_CommandBarButtonEvents, false);
  {
    Variant button = Bar("Standard").Get("Controls").Call("Add", {msoControlButton, M, M, M, true});
    button.Put("Tag", "qz.click");
    Variant other = Bars().Call("FindControl", {M, M, "qz.click"});
    ASSERT_NE(other.ToDispatch().Get(), button.ToDispatch().Get()) << "two handles onto one control";
    uint32_t c1 = 0, c2 = 0;
    // The canceller connects first, so it is called first and the watcher finds the flag already
    // set.
    ASSERT_EQ(InterfaceConnect(other.ToDispatch().Get(), DIID_CommandBarButtonEvents, canceller.Get(), c1), S_OK);
    ASSERT_EQ(InterfaceConnect(button.ToDispatch().Get(), DIID_CommandBarButtonEvents, watcher.Get(), c2), S_OK);

    // The result is the final cancel flag, not whether a sink was reached: after the canceller
    // leaves, the same click returns false although the watcher still hears it.
    EXPECT_TRUE(ClickCommandBarControl(FExplorer, "qz.click"));
    ASSERT_EQ(canceller->Calls.size(), 1u);
    ASSERT_EQ(watcher->Calls.size(), 1u);
    const RecordingSink::Call& first = canceller->Calls[0];
    EXPECT_EQ(first.Id, DISPID_CommandBarButtonClick);
    EXPECT_EQ(first.ArgCount, 2u);
    EXPECT_EQ(first.CtrlType, "CommandBarButton");
    EXPECT_EQ(first.CtrlTag, "qz.click");
    EXPECT_TRUE(first.CancelByRef);
    EXPECT_FALSE(first.CancelIn);
    EXPECT_TRUE(first.LockFree) << "no lock is held while a sink runs";
    EXPECT_TRUE(watcher->Calls[0].CancelIn) << "later sinks see what earlier ones wrote";

    // The cookie came from the other handle. Connections belong to the control, so either handle
    // can end them.
    EXPECT_EQ(InterfaceDisconnect(button.ToDispatch().Get(), DIID_CommandBarButtonEvents, c1), S_OK);
    EXPECT_FALSE(ClickCommandBarControl(FExplorer, "qz.click"));
    EXPECT_EQ(canceller->Calls.size(), 1u);
    ASSERT_EQ(watcher->Calls.size(), 2u);
    EXPECT_FALSE(watcher->Calls[1].CancelIn);

    button.Call("Execute");
    EXPECT_EQ(watcher->Calls.size(), 3u);
    other.Put("Enabled", false);
    EXPECT_FALSE(ClickCommandBarControl(FExplorer, "qz.click")) << "a disabled button cannot be clicked";
    EXPECT_EQ(watcher->Calls.size(), 3u);
    EXPECT_FALSE(ClickCommandBarControl(FExplorer, "qz.absent"));
    EXPECT_FALSE(ClickCommandBarControl(NewWindow(), "qz.click"));
  }
  // The watcher was never disconnected, so its count of 1 below shows that dropping the bars
  // releases the sinks they still held.
  ForgetCommandBars();
  EXPECT_EQ(LiveComObjects(), live) << "handles and connection points are gone";
  EXPECT_EQ(canceller->Refs(), 1u);
  EXPECT_EQ(watcher->Refs(), 1u);
}

TEST_F(CommandBarsTest, OnUpdateReachesTheSinksOfThatWindowOnly) {
  SinkPtr mine = NewSink(DIID_CommandBarsEvents), theirs = NewSink(DIID_CommandBarsEvents);
  const int other = NewWindow();
  uint32_t c1 = 0, c2 = 0;
  // The handle is a temporary that is gone after this statement. The connection stays, because it
  // belongs to the window's collection.
  ASSERT_EQ(InterfaceConnect(NewCommandBars(FExplorer).Get(), DIID_CommandBarsEvents, mine.Get(), c1), S_OK);
  ASSERT_EQ(InterfaceConnect(NewCommandBars(other).Get(), DIID_CommandBarsEvents, theirs.Get(), c2), S_OK);
  EXPECT_EQ(InterfaceConnect(NewCommandBars(FExplorer).Get(), DIID_CommandBarButtonEvents, mine.Get(), c2),
            CONNECT_E_NOCONNECTION);
  FireCommandBarsUpdate(FExplorer);
  ASSERT_EQ(mine->Calls.size(), 1u);
  EXPECT_EQ(mine->Calls[0].Id, DISPID_CommandBarsOnUpdate);
  EXPECT_EQ(mine->Calls[0].ArgCount, 0u);
  EXPECT_TRUE(mine->Calls[0].LockFree);
  EXPECT_TRUE(theirs->Calls.empty());
  EXPECT_EQ(InterfaceDisconnect(NewCommandBars(FExplorer).Get(), DIID_CommandBarsEvents, c1), S_OK);
  FireCommandBarsUpdate(FExplorer);
  EXPECT_EQ(mine->Calls.size(), 1u);
}

// ---- deletion ----------------------------------------------------------------------------------
TEST_F(CommandBarsTest, HandlesOfDeletedObjectsRaiseEFail) {
  Variant bar = Bars().Call("Add", {"Doomed", M, M, true});
  Variant controls = bar.Get("Controls");
  Variant popup = controls.Call("Add", {msoControlPopup});
  Variant popupControls = popup.Get("Controls");
  Variant child = popupControls.Call("Add", {msoControlButton});
  Variant button = controls.Call("Add", {msoControlButton});
  // A second handle onto the button, found at index 2 behind the popup. The first handle deletes
  // it, and this one must notice.
  Variant sameButton = controls.Get("Item", {2});

  button.Call("Delete");
  EXPECT_EQ(controls.Get("Count").ToInt(), 1);
  // Reading, writing, calling, even deleting again: a dead handle answers each of these with
  // E_FAIL.
  const std::vector<std::function<void()>> uses = {
      [&] { sameButton.Get("Caption"); },  [&] { sameButton.Put("Tag", "x"); },   [&] { sameButton.Get("Index"); },
      [&] { sameButton.Call("Execute"); }, [&] { sameButton.Call("PasteFace"); }, [&] { sameButton.Call("Delete"); },
      [&] { sameButton.Get("Parent"); },
  };
  for (size_t i = 0; i < uses.size(); ++i) EXPECT_EQ(Raised(uses[i]), E_FAIL) << i;
  uint32_t cookie = 0;
  SinkPtr sink = NewSink(DIID_CommandBarButtonEvents);
  EXPECT_TRUE(FAILED(InterfaceConnect(sameButton.ToDispatch().Get(), DIID_CommandBarButtonEvents, sink.Get(), cookie)));
  CommandBarControlData data;
  EXPECT_FALSE(ReadCommandBarControl(sameButton.ToDispatch().Get(), data));

  popup.Call("Delete");
  EXPECT_EQ(Raised([&] { child.Get("Caption"); }), E_FAIL) << "what a popup held goes with it";
  EXPECT_EQ(Raised([&] { popupControls.Get("Count"); }), E_FAIL);
  EXPECT_EQ(controls.Get("Count").ToInt(), 0);

  bar.Call("Delete");
  EXPECT_EQ(Raised([&] { bar.Get("Name"); }), E_FAIL);
  EXPECT_EQ(Raised([&] { controls.Get("Count"); }), E_FAIL);
  EXPECT_EQ(Raised([&] { Bars().Get("Item", {"Doomed"}); }), E_INVALIDARG);

  EXPECT_EQ(Raised([&] { Bar("Standard").Call("Delete"); }), E_FAIL) << "built-in bars stay";
  EXPECT_EQ(Bars().Get("Count").ToInt(), 4);

  Variant oldBars = Bars();
  Variant standard = Bar("Standard");
  // Dropping the window's bars ends handles to built-in bars as well, although Delete refuses
  // those bars.
  DropCommandBars(FExplorer);
  EXPECT_EQ(Raised([&] { oldBars.Get("Count"); }), E_FAIL) << "the window's collection is gone";
  EXPECT_EQ(Raised([&] { standard.Get("Visible"); }), E_FAIL);
  EXPECT_EQ(Bars().Get("Count").ToInt(), 4) << "a new one is made on demand";
}

// ---- windows -----------------------------------------------------------------------------------
TEST_F(CommandBarsTest, WindowsHaveTheirOwnTemporaryControlsOnASharedSavedBar) {
  // The last argument false makes the bar a saved one, which the window opened next also shows.
  Bars().Call("Add", {"QZ", msoBarTop, false, false});
  const int second = NewWindow();
  Variant mine = Bar("QZ").Get("Controls");
  Variant theirs = Bar("QZ", second).Get("Controls");
  Variant t1 = mine.Call("Add", {msoControlButton, M, M, M, true});
  t1.Put("Tag", "t1");
  theirs.Call("Add", {msoControlButton, M, M, M, true}).Put("Tag", "t2");
  EXPECT_EQ(mine.Get("Count").ToInt(), 1);
  EXPECT_EQ(theirs.Get("Count").ToInt(), 1);
  EXPECT_FALSE(Bars().Call("FindControl", {M, M, "t2"}).ToDispatch());
  EXPECT_FALSE(Bars(second).Call("FindControl", {M, M, "t1"}).ToDispatch());

  SinkPtr sink = NewSink(DIID_CommandBarButtonEvents);
  uint32_t cookie = 0;
  ASSERT_EQ(InterfaceConnect(t1.ToDispatch().Get(), DIID_CommandBarButtonEvents, sink.Get(), cookie), S_OK);
  // The tag is searched in the given window alone, so a click there does not reach a control of
  // the first.
  EXPECT_FALSE(ClickCommandBarControl(second, "t1"));
  EXPECT_TRUE(sink->Calls.empty());

  // Handles onto one control share its state.
  t1.Put("Caption", "Shared");
  EXPECT_EQ(Text(mine.Get("Item", {1}).Get("Caption")), "Shared");
  EXPECT_EQ(Text(Bars().Call("FindControl", {M, M, "t1"}).Get("Caption")), "Shared");

  // A saved control reaches windows opened later; temporary ones do not.
  mine.Call("Add", {msoControlButton}).Put("Tag", "saved");
  // Holds one control, not two: t1 is temporary and stays with its window, while the saved one was
  // put in the shared bar.
  Variant third = Bar("QZ", NewWindow()).Get("Controls");
  ASSERT_EQ(third.Get("Count").ToInt(), 1);
  EXPECT_EQ(Text(third.Get("Item", {1}).Get("Tag")), "saved");

  // An in-memory profile keeps saved bars for the life of this model only.
  ForgetCommandBars();
  EXPECT_EQ(Raised([&] { Bar("QZ", NewWindow()); }), E_INVALIDARG);
}

// ---- saving to the profile ----------------------------------------------------------------------
class CommandBarsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before Restart, so the profile opened afterwards lies in this test's own folder.
    setenv("QZ_ROOT", FRoot.Path().c_str(), 1);
    Restart();
  }
  void TearDown() override {
    // The model is cleared while the variable still names the folder, and then the variable goes,
    // so later tests do not inherit it.
    Restart();
    unsetenv("QZ_ROOT");
  }
  // What a new process finds: nothing in memory, the profile's files on disk.
  static void Restart() {
    ForgetCommandBars();
    Model::Instance().Reset();
  }
  // Opens a new window each time, so it shows what was saved and no temporary controls of earlier
  // windows.
  static Variant Bars() { return Variant(NewCommandBars(Model::Instance().OpenExplorer("", ""))); }
  test::TempDir FRoot;
};

TEST_F(CommandBarsFileTest, SavedBarsAndControlsComeBackInANewProcess) {
  {
    // The block lets go of the handles before the restart. It mixes saved, temporary and deleted
    // items so that the second half can tell which of them come back.
    Variant bars = Bars();
    Variant bar = bars.Call("Add", {"QZ Sync", msoBarTop, false, false});
    bar.Put("Visible", true);
    Variant controls = bar.Get("Controls");
    Variant sync = controls.Call("Add", {msoControlButton, M, M, M, false});
    sync.Put("Caption", "Sync &Now");
    sync.Put("Tag", "qz.sync");
    sync.Put("Style", msoButtonIconAndCaption);
    sync.Put("OnAction", "!<QZ.Addin>");
    // The tab and the percent sign have a meaning in the saved file, where tabs part the fields
    // and % starts an escape, so they show that text is escaped on the way out.
    sync.Put("TooltipText", "Synchronise\tnow 100%");
    sync.Put("BeginGroup", true);
    PutPictureOnClipboard();
    sync.Call("PasteFace");
    Variant popup = controls.Call("Add", {msoControlPopup});
    popup.Put("Caption", "&Options");
    Variant settings = popup.Get("Controls").Call("Add", {msoControlButton});
    settings.Put("Caption", u"Einstellungen \u00E4\u20AC\r\n");
    settings.Put("Tag", "qz.settings");
    // Put in front of the saved controls, yet sync must come back at index 1, so a temporary
    // control must not count in the saved order.
    controls.Call("Add", {msoControlButton, M, M, 1, true}).Put("Tag", "qz.temp");
    Variant gone = controls.Call("Add", {msoControlButton});
    gone.Put("Tag", "qz.gone");
    gone.Call("Delete");
    sync.Put("Caption", "Sync &All");  // changed after it was added
    bar.Put("Protection", msoBarNoCustomize | msoBarNoMove);

    // The bar is temporary, so it goes, and with it a control that was not itself marked
    // temporary.
    bars.Call("Add", {"Scratch", M, M, true}).Get("Controls").Call("Add", {msoControlButton});
    Variant ctx = bars.Get("Item", {"Context Menu"}).Get("Controls");
    // The menu has fourteen controls after these two adds. Of the two, the one at 7 is saved, so
    // the menu comes back with thirteen.
    ctx.Call("Add", {msoControlButton, M, M, 12, true}).Put("Tag", "qz.ctx.temp");
    ctx.Call("Add", {msoControlButton, M, M, 7, false}).Put("Tag", "qz.ctx");
    Variant file = bars.Get("Item", {"Menu Bar"}).Get("Controls").Get("Item", {"File"}).Get("Controls");
    file.Call("Add", {msoControlButton, M, M, 2}).Put("Tag", "qz.file");
    // Built-in bars and their own controls keep no changes.
    bars.Get("Item", {"Standard"}).Put("Visible", false);
    ctx.Get("Item", {1}).Put("Caption", "Changed");
  }
  Restart();
  ASSERT_TRUE(std::filesystem::exists(CommandBarsFile()));
  EXPECT_FALSE(std::filesystem::exists(CommandBarsFile() + ".tmp"));

  Variant bars = Bars();
  ASSERT_EQ(bars.Get("Count").ToInt(), 5);
  EXPECT_EQ(Raised([&] { bars.Get("Item", {"Scratch"}); }), E_INVALIDARG);
  Variant bar = bars.Get("Item", {5});
  EXPECT_EQ(Text(bar.Get("Name")), "QZ Sync");
  EXPECT_FALSE(bar.Get("BuiltIn").ToBool());
  EXPECT_TRUE(bar.Get("Visible").ToBool());
  EXPECT_EQ(bar.Get("Protection").ToInt(), msoBarNoCustomize | msoBarNoMove);
  EXPECT_EQ(bar.Get("Position").ToInt(), msoBarTop);
  Variant controls = bar.Get("Controls");
  ASSERT_EQ(controls.Get("Count").ToInt(), 2);
  Variant sync = controls.Get("Item", {1});
  EXPECT_EQ(Text(sync.Get("Caption")), "Sync &All");
  EXPECT_EQ(Text(sync.Get("Tag")), "qz.sync");
  EXPECT_EQ(sync.Get("Style").ToInt(), msoButtonIconAndCaption);
  EXPECT_EQ(Text(sync.Get("OnAction")), "!<QZ.Addin>");
  EXPECT_EQ(Text(sync.Get("TooltipText")), "Synchronise\tnow 100%");
  EXPECT_TRUE(sync.Get("BeginGroup").ToBool());
  CommandBarControlData data;
  // The picture pasted as a face was saved with the button, and HasFace is where that shows.
  ASSERT_TRUE(ReadCommandBarControl(sync.ToDispatch().Get(), data));
  EXPECT_TRUE(data.HasFace);
  Variant popup = controls.Get("Item", {2});
  EXPECT_EQ(popup.Get("Type").ToInt(), msoControlPopup);
  EXPECT_EQ(Text(popup.Get("Caption")), "&Options");
  ASSERT_EQ(popup.Get("Controls").Get("Count").ToInt(), 1);
  EXPECT_EQ(popup.Get("Controls").Get("Item", {1}).Get("Caption").ToWide(), u"Einstellungen \u00E4\u20AC\r\n");
  for (const char* tag : {"qz.temp", "qz.gone", "qz.ctx.temp"})
    EXPECT_FALSE(bars.Call("FindControl", {M, M, tag}).ToDispatch()) << tag;

  Variant ctx = bars.Get("Item", {"Context Menu"}).Get("Controls");
  ASSERT_EQ(ctx.Get("Count").ToInt(), 13);
  EXPECT_EQ(Text(ctx.Get("Item", {7}).Get("Tag")), "qz.ctx") << "a saved control keeps its place";
  EXPECT_EQ(Text(ctx.Get("Item", {1}).Get("Caption")), "&Open");
  EXPECT_EQ(bars.Call("FindControl", {M, M, "qz.file"}).Get("Index").ToInt(), 2);
  EXPECT_TRUE(bars.Get("Item", {"Standard"}).Get("Visible").ToBool());

  // Deleting a saved bar removes it for good.
  bar.Call("Delete");
  Restart();
  EXPECT_EQ(Bars().Get("Count").ToInt(), 4);
  EXPECT_TRUE(Bars().Call("FindControl", {M, M, "qz.ctx"}).ToDispatch()) << "other saved controls stay";
}

TEST_F(CommandBarsFileTest, DamagedFileGivesTheBuiltInBars) {
  // A valid header and one bar. The cases built on it each add one faulty control line.
  const std::string good = "QZCommandBars\tversion=1\tnext=1\nbar\tkey=1\tname=QZ\ttype=0\n";
  // The faults in turn: no header, another version, a control before any bar, a depth with no
  // parent above it, a type that is refused, a key that is not a number, an escape that is not
  // hexadecimal, one cut short, and a field without a value. One bad line discards the whole file,
  // so even the sound QZ bar is not loaded.
  const std::string cases[] = {
      "garbage\n",
      "QZCommandBars\tversion=2\tnext=1\n",
      "QZCommandBars\tversion=1\tnext=1\ncontrol\tdepth=1\tkey=2\n",
      good + "control\tdepth=2\tkey=2\n",
      good + "control\tdepth=1\tkey=2\ttype=4\n",
      good + "control\tdepth=1\tkey=x2\n",
      good + "control\tdepth=1\tkey=2\tcaption=%G1\n",
      good + "control\tdepth=1\tkey=2\tcaption=%4\n",
      good + "control\tdepth=1\tkey=2\tcaption\n",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    Restart();
    // The folder may not exist before the first save, and the write needs it.
    std::filesystem::create_directories(Model::Instance().ProfileFolder());
    test::WriteFileBytes(CommandBarsFile(), text);
    Variant bars = Bars();
    EXPECT_EQ(bars.Get("Count").ToInt(), 4);
    // Added without a temporary argument, so it is saved and replaces the damaged file; a restart
    // then finds it as the fifth bar.
    bars.Call("Add", {"Fresh"});
    Restart();
    EXPECT_EQ(Text(Bars().Get("Item", {5}).Get("Name")), "Fresh") << "saving starts over";
  }
  // The same lines without the fault load.
  Restart();
  // %41 is the escape for the character with hexadecimal code 41, the letter A.
  test::WriteFileBytes(CommandBarsFile(), good + "control\tdepth=1\tkey=2\tcaption=%41\n");
  Variant bars = Bars();
  ASSERT_EQ(bars.Get("Count").ToInt(), 5);
  EXPECT_EQ(Text(bars.Get("Item", {"QZ"}).Get("Controls").Get("Item", {1}).Get("Caption")), "A");
  // New keys go on past the highest one in use, whatever the header says.
  bars.Call("Add", {"Next"}).Get("Controls").Call("Add", {msoControlButton}).Put("Tag", "next");
  Restart();
  bars = Bars();
  // The header says next=1 although keys 1 and 2 are taken. Had the new bar been given 1 again, it
  // would clash with QZ; instead the control is found under Next and QZ keeps its single one.
  EXPECT_EQ(Text(bars.Call("FindControl", {M, M, "next"}).Get("Parent").Get("Name")), "Next");
  EXPECT_EQ(bars.Get("Item", {"QZ"}).Get("Controls").Get("Count").ToInt(), 1);
}

}  // namespace
}  // namespace qz::platform::outlook

namespace qz::platform::outlook {
namespace {

TEST_F(CommandBarsTest, ProtectedBarRefusesAddsAndPasteFaceNeedsAPicture) {
  Variant bar = Bar("Context Menu");
  Variant controls = bar.Get("Controls");
  const int count = controls.Get("Count").ToInt();
  bar.Put("Protection", msoBarNoCustomize);
  EXPECT_EQ(Raised([&] { controls.Call("Add", {msoControlButton}); }), E_FAIL);
  EXPECT_EQ(controls.Get("Count").ToInt(), count);
  // msoBarNoCustomize is the lowest bit, and -2 has all bits but that one set, so this lifts the
  // ban on adding and keeps other protection.
  bar.Put("Protection", bar.Get("Protection").ToInt() & -2);
  Variant button = controls.Call("Add", {msoControlButton, M, M, count + 1, true});
  // The menu now holds count + 1 controls, so count + 2 would be the last valid position and count
  // + 3 is one too far.
  EXPECT_EQ(Raised([&] { controls.Call("Add", {msoControlButton, M, M, count + 3, true}); }), E_INVALIDARG);
  // The clipboard is shared, so it is emptied first to make PasteFace fail for want of a picture,
  // and again at the end to leave none for other tests.
  ResetClipboard();
  EXPECT_EQ(Raised([&] { button.Call("PasteFace"); }), E_FAIL);
  PutPictureOnClipboard();
  EXPECT_EQ(Raised([&] { button.Call("PasteFace"); }), S_OK);
  CommandBarControlData data;
  ASSERT_TRUE(ReadCommandBarControl(button.ToDispatch().Get(), data));
  EXPECT_TRUE(data.HasFace);
  ResetClipboard();
}

TEST_F(CommandBarsTest, APopupTakesAButtonSinkButNeverClicks) {
  Variant popup = Bar("Standard").Get("Controls").Call("Add", {msoControlPopup, M, M, M, true});
  popup.Put("Tag", "qz.popup");
  SinkPtr sink = NewSink(DIID_CommandBarButtonEvents);
  uint32_t cookie = 0;
  // Connecting succeeds although a popup does not answer to the button interface. The sink is
  // simply not called, because a click on a popup is refused.
  ASSERT_EQ(InterfaceConnect(popup.ToDispatch().Get(), DIID_CommandBarButtonEvents, sink.Get(), cookie), S_OK);
  EXPECT_FALSE(ClickCommandBarControl(FExplorer, "qz.popup"));
  EXPECT_TRUE(sink->Calls.empty());
  InterfaceDisconnect(popup.ToDispatch().Get(), DIID_CommandBarButtonEvents, cookie);
}

}  // namespace
}  // namespace qz::platform::outlook
