// The free/busy provider: the time conversions against Python's calendar
// under three zones, the three interfaces' answers slot by slot, the data
// object LoadFreeBusyData hands out for a mapped and an unmapped current
// folder, the enumerator's blocks as the 12-byte records Outlook reads,
// its cursor at both ends, and the three classes' registration.
#include "addin/FreeBusyUnit.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include "addin/uAddin.h"
#include "platform/com/ComRuntime.h"
#include "platform/outlook/ExtendedMapi.h"
#include "platform/outlook/OutlookApplication.h"
#include "platform/outlook/OutlookModel.h"
#include "platform/registry/Registry.h"
#include "platform/rtl/DateUtils.h"
#include "support/FakeTime.h"
#include "support/TestUtil.h"
#include "sync/FolderMapUnit.h"
#include "sync/SettingsTestSupport.h"
#include "sync/SyncControlUnit.h"
#include "sync/UserSettingUnit.h"

namespace qz {
namespace {

using platform::HRESULT;
using platform::S_FALSE;
using platform::S_OK;
using platform::E_NOTIMPL;
using platform::Variant;
namespace ol = platform::outlook;

// Takes over the reference that a creating call has already counted for its caller, so the object
// is released once when the ComPtr goes out of scope. Use it only on a pointer the test owns;
// adopting a borrowed one would release it once too often.
template <class T>
platform::ComPtr<T> Adopt(T* p) {
  return platform::ComPtr<T>::Adopt(p);
}

// The clock stands at 2026-03-10 12:00 UTC in a zone without daylight saving.
class FreeBusyClockTest : public ::testing::TestWithParam<int32_t> {
 protected:
  // Both fakes are members, so they are in place before each test body runs and go away after it.
  // The test parameter is the zone's bias in minutes, UTC less local time: -60 makes the local
  // clock read 13:00.
  qz::test::FakeClock FClock{qz::test::SystemTime(2026, 3, 10, 12, 0, 0)};
  qz::test::FixedTimeZone FZone{GetParam()};
};

// Minutes since 1601 of 2026-03-10 12:00 UTC, from Python's calendar.
int32_t ClockMinutes() {
  // That is 155296 whole days and 720 minutes, or 223626960, which still fits an int32_t.
  // std::stoi stops at the newline Python prints.
  return std::stoi(qz::test::RunPython(
      "from datetime import datetime\n"
      "print(int((datetime(2026, 3, 10, 12, 0) - datetime(1601, 1, 1)).total_seconds() // 60))\n"));
}

// Minutes and file times count in UTC while date-times are local, so only the date-time
// conversions may depend on the bias.
TEST_P(FreeBusyClockTest, ConversionsFollowTheCurrentBias) {
  EXPECT_EQ(MinutesToFileTime(0), 0u);
  // A file time counts 100-nanosecond ticks, and 60 seconds of 10000000 ticks make 600000000.
  EXPECT_EQ(MinutesToFileTime(1), 600000000u);
  // One tick short of the eighth minute still gives 7: the conversion cuts off and does not round.
  // The ULL suffix is needed because 600000000 * 7 overflows a 32-bit int.
  EXPECT_EQ(FileTimeToMinutes(600000000ULL * 7 + 599999999ULL), 7);
  const int32_t now = ClockMinutes();
  const platform::TDateTime local = platform::Now();
  EXPECT_EQ(DateTimeToMinutes(local), now);
  // Date-times are doubles counted in days, so they are compared with a tolerance; 1e-7 of a day
  // is about 9 milliseconds.
  EXPECT_NEAR(MinutesToDateTime(now), local, 1e-7);
  // The local time is the UTC time less the bias.
  EXPECT_NEAR(MinutesToDateTime(now) - platform::SystemTimeToDateTime(qz::test::SystemTime(2026, 3, 10, 12)),
              -GetParam() / 1440.0, 1e-7);
  // A file time beyond what a date holds gives 0.
  EXPECT_EQ(MinutesToDateTime(-1), 0.0);
}

// The blocks as Outlook reads them: three 12-byte records '<iii' placed by
// the clock, whatever the zone (the local shifts cancel).
TEST_P(FreeBusyClockTest, NextHandsOutTheThreeBlocksAsRecords) {
  // The range passed here is 0 to 0, yet three blocks come out, so their times do not derive from
  // it.
  auto e = Adopt<IEnumFBBlock>(NewEnumFBBlock("a@b.c", nullptr, 0, 0));
  // Six places leave room for the last call, which may write two records from index 3 on.
  FBBlock_1 got[6];
  int32_t fetched = -1;
  // Three blocks read in twos give 2, then 1, then 0. A batch that is only partly filled still
  // answers S_OK; S_FALSE comes when nothing is left.
  ASSERT_EQ(e->Next(2, got, &fetched), S_OK);
  EXPECT_EQ(fetched, 2);
  ASSERT_EQ(e->Next(2, got + 2, &fetched), S_OK);
  EXPECT_EQ(fetched, 1);
  EXPECT_EQ(e->Next(2, got + 3, &fetched), S_FALSE);
  EXPECT_EQ(fetched, 0);

  // The records are passed on as raw memory, so padding or a changed field order in FBBlock_1
  // would show up as wrong dates. Three records of 12 bytes make 72 hex digits.
  std::string bytes(reinterpret_cast<const char*>(got), 3 * sizeof(FBBlock_1));
  std::ostringstream hex;
  // The loop variable is unsigned so that a byte of 0x80 or more does not become a negative index
  // into the digits.
  for (unsigned char c : bytes) hex << "0123456789abcdef"[c >> 4] << "0123456789abcdef"[c & 15];
  const std::string out = qz::test::RunPython(
      "import struct, sys\n"
      "from datetime import datetime, timedelta\n"
      "data = bytes.fromhex(sys.stdin.read().strip())\n"
      "for i in range(3):\n"
      "    s, e, st = struct.unpack_from('<iii', data, 12 * i)\n"
      "    f = lambda m: (datetime(1601, 1, 1) + timedelta(minutes=m)).strftime('%Y-%m-%d %H:%M')\n"
      "    print(f(s), f(e), st)\n",
      hex.str());
  // The blocks come latest first: three to four days ahead with status 1, one to two days ahead
  // with status 2, then the twelve hours up to the clock with status 3.
  EXPECT_EQ(out,
            "2026-03-13 12:00 2026-03-14 12:00 1\n"
            "2026-03-11 12:00 2026-03-12 12:00 2\n"
            "2026-03-10 00:00 2026-03-10 12:00 3\n");
}

// The range is set and read in minutes but passes through local date-times inside the object, so
// each bias must give back exactly the minutes put in.
TEST_P(FreeBusyClockTest, DataObjectRangeRoundTrips) {
  auto data = Adopt<IFreeBusyData>(NewFreeBusyData("a@b.c", nullptr));
  const int32_t now = ClockMinutes();
  int32_t start = -1, end = -1;
  ASSERT_EQ(data->GetFBPublishRange(&start, &end), S_OK);  // zero date-times before any range
  EXPECT_EQ(start, DateTimeToMinutes(0));
  ASSERT_EQ(data->SetFBRange(now, now + 1440), S_OK);
  ASSERT_EQ(data->GetFBPublishRange(&start, &end), S_OK);
  EXPECT_EQ(start, now);
  EXPECT_EQ(end, now + 1440);
  // EnumBlocks takes its file times as the range; the enumerator gets it too.
  IEnumFBBlock* raw = nullptr;
  // The file times run from an hour before the clock to an hour after it. They replace the
  // 1440-minute range set above, which is why the range read back below spans 120 minutes.
  ASSERT_EQ(data->EnumBlocks(&raw, MinutesToFileTime(now - 60), MinutesToFileTime(now + 60)), S_OK);
  auto e = Adopt(raw);
  EXPECT_EQ(EnumPosition(e.Get()), -1);
  ASSERT_EQ(data->GetFBPublishRange(&start, &end), S_OK);
  EXPECT_EQ(end - start, 120);
}

// The biases stand for a zone one hour ahead of UTC, UTC itself, and one five and a half hours
// behind, which catches code that assumes whole hours.
INSTANTIATE_TEST_SUITE_P(Biases, FreeBusyClockTest, ::testing::Values(-60, 0, 330));

// No fake clock runs here, so blocks are compared with each other and not with fixed times.
TEST(FreeBusyEnumTest, CursorStaysWithinTheBlocks) {
  FBBlock_1 got[4];
  int32_t fetched = -1;
  auto e = Adopt<IEnumFBBlock>(NewEnumFBBlock("", nullptr, 0, 0));
  // The refused call must not use up a block. If it moved the cursor, the record kept below as the
  // first would be the second, and the comparison after Skip(-2) would fail.
  EXPECT_EQ(e->Next(1, got, nullptr), S_FALSE) << "no place for the count";
  ASSERT_EQ(e->Next(1, got, &fetched), S_OK);
  const FBBlock_1 first = got[0];
  // Going back two after reading one block would land before the start, so the cursor stops at 0.
  EXPECT_EQ(e->Skip(-2), S_OK);
  EXPECT_EQ(EnumPosition(e.Get()), 0);
  ASSERT_EQ(e->Next(1, got, &fetched), S_OK);
  EXPECT_EQ(std::memcmp(&got[0], &first, sizeof first), 0);
  // Skipping too far still answers S_OK and leaves the cursor at 3, the number of blocks, where
  // Next has nothing to give.
  EXPECT_EQ(e->Skip(10), S_OK);
  EXPECT_EQ(EnumPosition(e.Get()), 3);
  EXPECT_EQ(e->Next(4, got, &fetched), S_FALSE);
  EXPECT_EQ(fetched, 0);
  // Reset serves the blocks again; Restrict keeps them as they were.
  ASSERT_EQ(e->Reset(), S_OK);
  ASSERT_EQ(e->Next(4, got, &fetched), S_OK);
  EXPECT_EQ(fetched, 3);
  // The cursor returns to -1, its value in a new enumerator, and the next read starts from the
  // first block. The one-minute range given here filters nothing out.
  ASSERT_EQ(e->Restrict(MinutesToFileTime(1), MinutesToFileTime(2)), S_OK);
  EXPECT_EQ(EnumPosition(e.Get()), -1);
  FBBlock_1 again[4];
  ASSERT_EQ(e->Next(4, again, &fetched), S_OK);
  EXPECT_EQ(fetched, 3);
  EXPECT_EQ(std::memcmp(again, got, 3 * sizeof(FBBlock_1)), 0);
}

// A new enumerator holds no blocks. The first Next, Reset or Skip makes them, so each of these has
// to work as the very first call.
TEST(FreeBusyEnumTest, ResetFirstFillsTheBlocks) {
  auto e = Adopt<IEnumFBBlock>(NewEnumFBBlock("", nullptr, 0, 0));
  ASSERT_EQ(e->Reset(), S_OK);
  EXPECT_EQ(EnumBlockCount(e.Get()), 3u);
  FBBlock_1 got[3];
  int32_t fetched = 0;
  EXPECT_EQ(e->Next(3, got, &fetched), S_OK);
  EXPECT_EQ(fetched, 3);
  // A skip first fills them too, then moves.
  auto s = Adopt<IEnumFBBlock>(NewEnumFBBlock("", nullptr, 0, 0));
  ASSERT_EQ(s->Skip(-2), S_OK);
  EXPECT_EQ(EnumPosition(s.Get()), 0);
}

TEST(FreeBusyEnumTest, CloneMakesItsOwnBlocks) {
  auto e = Adopt<IEnumFBBlock>(NewEnumFBBlock("x@y.z", nullptr, 1, 2));
  FBBlock_1 got[3];
  int32_t fetched = 0;
  // Reading the original to its end first makes the test tell: a clone that copied the cursor
  // would stand at 3 and not at -1.
  ASSERT_EQ(e->Next(3, got, &fetched), S_OK);
  IEnumFBBlock* raw = nullptr;
  ASSERT_EQ(e->Clone(&raw), S_OK);
  auto c = Adopt(raw);
  EXPECT_EQ(EnumPosition(c.Get()), -1);
  EXPECT_EQ(EnumBlockCount(c.Get()), 0u);
  ASSERT_EQ(c->Next(3, got, &fetched), S_OK);
  EXPECT_EQ(fetched, 3);
  EXPECT_EQ(EnumPosition(e.Get()), 3) << "the original's cursor is its own";
  // Each hands out the interface asked for.
  void* out = nullptr;
  // QueryInterface hands back a counted reference through the void pointer, so the test has to
  // release it.
  ASSERT_EQ(c->QueryInterface(IID_IEnumFBBlock, &out), S_OK);
  static_cast<IEnumFBBlock*>(out)->Release();
  EXPECT_EQ(c->QueryInterface(IID_IFreeBusyData, &out), platform::E_NOINTERFACE);
}

// An object of the class through its factory on this program's server.
template <class T>
platform::ComPtr<T> CreateThroughFactory(const platform::CLSID& clsid, const platform::IID& iid) {
  // The classes must be known to the server before it can be asked for a factory. Calling this
  // before each creation is fine, since a repeated start-up adds nothing.
  InitFreeBusyUnit();
  void* factory = nullptr;
  // A failure here or in CreateInstance gives an empty pointer, so callers must check the result
  // before they use it.
  if (platform::ComServer().GetClassObject(clsid, platform::IID_IClassFactory, &factory) != S_OK) return {};
  auto cf = Adopt(static_cast<platform::IClassFactory*>(factory));
  void* out = nullptr;
  if (cf->CreateInstance(nullptr, iid, &out) != S_OK) return {};
  return Adopt(static_cast<T*>(out));
}

// Every slot after IUnknown with its answer.
TEST(FreeBusySlotsTest, AnswersSlotBySlot) {
  auto support = CreateThroughFactory<IFreeBusySupport>(CLASS_FreeBusySupport, IID_IFreeBusySupport);
  auto data = CreateThroughFactory<IFreeBusyData>(CLASS_FreeBusyData, IID_IFreeBusyData);
  auto blocks = CreateThroughFactory<IEnumFBBlock>(CLASS_EnumFBBlock, IID_IEnumFBBlock);
  ASSERT_TRUE(support && data && blocks);
  // The lambdas below call through these plain pointers; the ComPtrs above keep the objects alive
  // until the test ends.
  IFreeBusySupport* s = support.Get();
  IFreeBusyData* d = data.Get();
  FBUser user;
  uint32_t u1 = 0, u2 = 0;
  void* any = nullptr;
  FBBlock_1 block;
  // Each call is wrapped in a function so that it runs in the loop, under its own trace, and not
  // while the table is being built. LoadFreeBusyData, EnumBlocks, the range methods, Next and
  // Clone are left out because other tests cover them.
  struct Case {
    const char* Slot;
    std::function<HRESULT()> Call;
    HRESULT Expected;
  };
  // Most arguments are null or zero, which works only while these methods answer without using
  // them. A method that gains a real body needs real arguments here.
  const Case cases[] = {
      {"Support 1 Open", [&] { return s->Open(nullptr, nullptr, false); }, S_OK},
      {"Support 2 Close", [&] { return s->Close(); }, S_OK},
      {"Support 4 LoadFreeBusyUpdate", [&] { return s->LoadFreeBusyUpdate(0, nullptr, nullptr, nullptr, nullptr); }, E_NOTIMPL},
      {"Support 5 CommitChanges", [&] { return s->CommitChanges(); }, S_OK},
      {"Support 6 GetDelegateInfo", [&] { return s->GetDelegateInfo(user, nullptr); }, E_NOTIMPL},
      {"Support 7 SetDelegateInfo", [&] { return s->SetDelegateInfo(nullptr); }, E_NOTIMPL},
      {"Support 8 AdviseFreeBusy", [&] { return s->AdviseFreeBusy(0, nullptr, 0); }, E_NOTIMPL},
      {"Support 9 Reload", [&] { return s->Reload(); }, E_NOTIMPL},
      {"Support 10 GetFBDetailSupport", [&] { return s->GetFBDetailSupport(&any, false); }, E_NOTIMPL},
      {"Support 11 HrHandleServerSched", [&] { return s->HrHandleServerSched(nullptr); }, E_NOTIMPL},
      {"Support 12 HrHandleServerSchedAccess", [&] { return s->HrHandleServerSchedAccess(); }, S_OK},
      {"Support 13 FShowServerSched", [&] { return s->FShowServerSched(true); }, S_OK},
      {"Support 14 HrDeleteServerSched", [&] { return s->HrDeleteServerSched(); }, S_OK},
      {"Support 15 GetFReadOnly", [&] { return s->GetFReadOnly(nullptr); }, E_NOTIMPL},
      {"Support 16 SetLocalFB", [&] { return s->SetLocalFB(nullptr); }, E_NOTIMPL},
      {"Support 17 PrepareForSync", [&] { return s->PrepareForSync(); }, E_NOTIMPL},
      {"Support 18 GetFBPublishMonthRange", [&] { return s->GetFBPublishMonthRange(nullptr); }, E_NOTIMPL},
      {"Support 19 PublishRangeChanged", [&] { return s->PublishRangeChanged(); }, E_NOTIMPL},
      {"Support 20 CleanTombstone", [&] { return s->CleanTombstone(); }, E_NOTIMPL},
      {"Support 21 GetDelegateInfoEx", [&] { return s->GetDelegateInfoEx(user, &u1, &u2, nullptr); }, E_NOTIMPL},
      {"Support 22 PushDelegateInfoToWorkspace", [&] { return s->PushDelegateInfoToWorkspace(); }, E_NOTIMPL},
      {"Support 23 Placeholder21", [&] { return s->Placeholder21(nullptr, nullptr, nullptr); }, S_OK},
      {"Support 24 Placeholder22", [&] { return s->Placeholder22(); }, S_OK},
      {"Data 1 Reload", [&] { return d->Reload(nullptr); }, E_NOTIMPL},
      {"Data 3 Merge", [&] { return d->Merge(nullptr); }, E_NOTIMPL},
      {"Data 4 GetDelegateInfo", [&] { return d->GetDelegateInfo(nullptr); }, E_NOTIMPL},
      {"Data 5 FindFreeBlock", [&] { return d->FindFreeBlock(0, 0, 0, false, 0, 0, 0, &block); }, S_OK},
      {"Data 6 InterSect", [&] { return d->InterSect(nullptr, 0, nullptr); }, E_NOTIMPL},
      {"Data 8 NextFBAppt", [&] { return d->NextFBAppt(nullptr, 0, nullptr, 0, nullptr, nullptr); }, E_NOTIMPL},
      {"Enum Skip", [&] { return blocks->Skip(1); }, S_OK},
      {"Enum Reset", [&] { return blocks->Reset(); }, S_OK},
      {"Enum Restrict", [&] { return blocks->Restrict(0, 0); }, S_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Slot);
    EXPECT_EQ(c.Call(), c.Expected);
  }
  // The support object also answers the type library's interface.
  void* out = nullptr;
  ASSERT_EQ(support->QueryInterface(IID_IMyFreeBusySupport, &out), S_OK);
  static_cast<platform::IUnknown*>(out)->Release();
}

TEST(FreeBusyRegistrationTest, ThreeClassesWithoutProgID) {
  qz::test::TempDir root;
  // Set before anything is registered and cleared at the end, so that later tests in the same
  // process do not inherit this directory.
  setenv("QZ_ROOT", root.Path().c_str(), 1);
  InitFreeBusyUnit();
  InitFreeBusyUnit();  // a second start-up adds nothing
  ASSERT_EQ(platform::ComServer().UpdateRegistry(true), S_OK);
  // The class ids are spelled out and not taken from the CLASS_ constants, so an accidental change
  // to a constant is noticed.
  for (const char* id : {"{587A4C49-2AA6-4EA9-8D01-D4849E7231C6}", "{379820E3-187A-4154-9F6B-944A4C676F14}",
                         "{1B435339-02B6-46DD-81A0-CF0C2FEA7737}"}) {
    SCOPED_TRACE(id);
    const std::string key = std::string("CLSID\\") + id;
    uint32_t type = 0;
    std::string data;
    ASSERT_TRUE(platform::RegQueryValue(platform::HKEY_CLASSES_ROOT, key + "\\InprocServer32", "ThreadingModel",
                                        type, data));
    // This value tells COM to create the objects in a single-threaded apartment.
    EXPECT_EQ(data, "Apartment");
    EXPECT_TRUE(platform::RegQueryValue(platform::HKEY_CLASSES_ROOT, key + "\\InprocServer32", "", type, data));
    EXPECT_FALSE(platform::RegKeyExists(platform::HKEY_CLASSES_ROOT, key + "\\ProgID"));
  }
  // Asserted, not just expected, because the next line dereferences the result.
  ASSERT_NE(QZOutlookTypeLibrary().Find(IID_IMyFreeBusySupport), nullptr);
  EXPECT_EQ(QZOutlookTypeLibrary().Find(IID_IMyFreeBusySupport)->Name, "IMyFreeBusySupport");
  ASSERT_NE(QZOutlookTypeLibrary().Find(CLASS_FreeBusySupport), nullptr);
  EXPECT_EQ(QZOutlookTypeLibrary().Find(CLASS_FreeBusySupport)->Name, "MyFreeBusySupport");
  // Unregisters while QZ_ROOT still points at the temporary directory; the order of these two
  // lines matters.
  platform::ComServer().UpdateRegistry(false);
  unsetenv("QZ_ROOT");
}

std::string MingwHeader(const std::string& name) {
  std::ifstream in("/usr/share/mingw-w64/include/" + name);
  // A missing header fails the test with this hint but does not stop it. The text comes back
  // empty, and the caller's asserted regex search then ends the test.
  EXPECT_TRUE(in) << "mingw-w64-common is missing: run scripts/install-deps.sh";
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(FreeBusyConstantsTest, EmailAddressTagMatchesMapiHeaders) {
  const std::string tags = MingwHeader("mapitags.h"), defs = MingwHeader("mapidefs.h");
  std::smatch m;
  // The match refers to characters inside the searched string, so the header texts are kept in
  // named variables that outlive it.
  ASSERT_TRUE(std::regex_search(
      tags, m, std::regex(R"(#define\s+PR_EMAIL_ADDRESS\s+PROP_TAG\(\s*PT_TSTRING\s*,\s*0x([0-9A-Fa-f]+)\))")));
  // Read out now, because the second search overwrites the match.
  const uint32_t id = std::stoul(m[1], nullptr, 16);
  ASSERT_TRUE(std::regex_search(defs, m, std::regex(R"(#define\s+PT_STRING8\s+\(\(ULONG\)\s*(\d+)\))")));
  // Without UNICODE, PT_TSTRING is PT_STRING8.
  EXPECT_EQ(ol::PR_EMAIL_ADDRESS, (id << 16) | std::stoul(m[1]));
}

// LoadFreeBusyData over the Outlook stand-in: the account's calendar is
// mapped; the active explorer shows it or an unmapped folder.
class LoadFreeBusyTest : public qz::test::SettingsFixture {
 protected:
  // The order counts: the classes and the memory profile must exist before the logon, and the
  // logon before the store and its folders can be added.
  void SetUp() override {
    SettingsFixture::SetUp();
    ol::RegisterOutlookClasses();
    ol::Model::Instance().UseMemoryProfile("en");
    SettingsHooks().FreeAccountObjects = FreeFolderList;
    ASSERT_TRUE(OutlookLogon(true, Variant()));
    if (!UserSettings) UserSettings = new TObjectCollection;
    ThreadNamespace.Call("AddStore", {Variant(FRoot.File("account.pst"))});
    // Outlook collections count from 1, so this is the second store, the one just added after the
    // profile's own.
    Variant root = ThreadFolders.Call("Item", {Variant(2)});
    FStoreId = root.Get("StoreID").ToUTF8();
    // Type 9 is Outlook's calendar folder. Both folders are calendars in the same store, so the
    // mapping added below is the only difference that matters between them.
    FMapped = root.Get("Folders").Call("Add", {Variant("Shared"), Variant(9)}).Get("EntryID").ToUTF8();
    FOther = root.Get("Folders").Call("Add", {Variant("Private"), Variant(9)}).Get("EntryID").ToUTF8();
    FAccount = new TUserSetting;
    FAccount->Section = "account";
    FAccount->MAPIStoreID = FStoreId;
    // FAccount remains a plain pointer for comparisons; TearDown does not delete it.
    UserSettings->Add(FAccount);
    ASSERT_TRUE(AddMappedFolder(*FAccount, "Shared", 9, FStoreId, FMapped));
  }
  void TearDown() override {
    ol::ClearMailUsers();
    ResetSettings();
    EXPECT_TRUE(OutlookLogon(false, Variant()));
    ol::Model::Instance().Reset();
    SettingsFixture::TearDown();
  }
  // Call this before Load, since the folder shown in the active explorer decides whether there is
  // any data.
  void Show(const std::string& folderId) { ol::Model::Instance().OpenExplorer(FStoreId, folderId); }

  // One call for one user; the data object (or null), the read count and the status.
  platform::ComPtr<IFreeBusyData> Load(const std::string& entryId, uint32_t& read, HRESULT& status) {
    auto support = CreateThroughFactory<IFreeBusySupport>(CLASS_FreeBusySupport, IID_IFreeBusySupport);
    EXPECT_TRUE(support);
    if (!support) return {};
    FBUser user;
    // The entry id is binary and may contain zero bytes, so it goes by length. FBUser only points
    // at the caller's string, which must live through the call.
    user.m_cbEid = static_cast<uint32_t>(entryId.size());
    user.m_lpEid = entryId.data();
    // The slot, the count and the status start with impossible values, so the results prove that
    // the call wrote them. On failure the slot must become null, or Adopt would take over the
    // address 1.
    IFreeBusyData* data[1] = {reinterpret_cast<IFreeBusyData*>(1)};
    read = 99;
    status = 99;
    // The call as a whole answers S_OK even when the user is not found; the outcome for the user
    // is in the status and the read count.
    EXPECT_EQ(support->LoadFreeBusyData(1, &user, data, &status, &read), S_OK);
    return Adopt(data[0]);
  }

  TUserSetting* FAccount = nullptr;
  std::string FStoreId, FMapped, FOther;
};

TEST_F(LoadFreeBusyTest, MappedFolderGivesTheUsersData) {
  Show(FMapped);
  uint32_t read = 0;
  HRESULT status = 0;
  auto data = Load(ol::AddressBookEntryID("kim@example.org"), read, status);
  ASSERT_TRUE(data);
  EXPECT_EQ(FreeBusyDataEmail(data.Get()), "kim@example.org");
  // Compares pointers: the data must carry the very account whose folder is mapped, not an equal
  // copy.
  EXPECT_EQ(FreeBusyDataAccount(data.Get()), FAccount);
  EXPECT_EQ(read, 1u);
  EXPECT_EQ(status, S_OK);
}

TEST_F(LoadFreeBusyTest, MailUserSetUpByEntryID) {
  Show(FMapped);
  // The explicit length is 4 control bytes plus 12 characters. The last escape ends at the g,
  // which is not a hex digit.
  const std::string entryId("\x01\x02\x03\x04gal-entry-17", 16);
  ol::SetMailUser(entryId, "Pat.Lee@example.org");
  uint32_t read = 0;
  HRESULT status = 0;
  auto data = Load(entryId, read, status);
  ASSERT_TRUE(data);
  EXPECT_EQ(FreeBusyDataEmail(data.Get()), "Pat.Lee@example.org");
  EXPECT_EQ(read, 1u);
  // Gone once cleared: the entry is unknown to the address book.
  ol::ClearMailUsers();
  EXPECT_FALSE(Load(entryId, read, status));
  EXPECT_EQ(read, 0u);
  EXPECT_EQ(status, platform::MAPI_E_NOT_FOUND);
}

TEST_F(LoadFreeBusyTest, NoDataWithoutMappedFolderOrEntry) {
  // The unmapped case uses the same address that succeeds in the mapped test, so only the folder
  // can cause the refusal. The two-byte entry needs its explicit length, because as a C string it
  // would be empty.
  struct Case {
    const char* Name;
    bool Mapped;
    std::string EntryId;
  } const cases[] = {
      {"unmapped folder", false, ol::AddressBookEntryID("kim@example.org")},
      {"entry of another provider", true, std::string(24, '\x07')},
      {"malformed entry", true, std::string("\0\0", 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Show(c.Mapped ? FMapped : FOther);
    uint32_t read = 0;
    HRESULT status = 0;
    EXPECT_FALSE(Load(c.EntryId, read, status));
    // Load presets the count to 99, so a 0 here was written by the call itself.
    EXPECT_EQ(read, 0u);
  }
}

}  // namespace
}  // namespace qz
