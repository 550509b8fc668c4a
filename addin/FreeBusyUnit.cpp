/*
 * Answers free/busy queries through COM classes that build one another in a chain.
 * LoadFreeBusyData finds the account behind the current folder, reads the first user's email
 * address through MAPI and puts both into a TFreeBusyData; its EnumBlocks then creates a
 * TEnumFBBlock, whose Next copies the blocks out. Outlook, the MAPI session and the account list
 * come from the shared ThreadOutlook, ThreadMAPISession and UserSettings, which must be set before
 * data can be served. An enumerator makes its blocks only when it is first read, skipped or reset.
 */
#include "addin/FreeBusyUnit.h"

#include <algorithm>
#include <cstring>

#include "base/DateUnit.h"
#include "platform/rtl/DateUtils.h"
#include "platform/win/Clock.h"
#include "sync/FolderMapUnit.h"
#include "sync/SettingsUnit.h"
#include "sync/SyncControlUnit.h"
#include "sync/UserSettingUnit.h"

namespace qz {

using platform::HRESULT;
using platform::IID;
using platform::TDateTime;
namespace ol = platform::outlook;

// InitFreeBusyUnit makes its factories under these three class ids. COM clients find a class by
// its id, so changing a value cuts off whatever was registered with the old one.
const platform::CLSID CLASS_FreeBusySupport = {0x587A4C49, 0x2AA6, 0x4EA9, {0x8D, 0x01, 0xD4, 0x84, 0x9E, 0x72, 0x31, 0xC6}};
const platform::CLSID CLASS_FreeBusyData = {0x379820E3, 0x187A, 0x4154, {0x9F, 0x6B, 0x94, 0x4A, 0x4C, 0x67, 0x6F, 0x14}};
const platform::CLSID CLASS_EnumFBBlock = {0x1B435339, 0x02B6, 0x46DD, {0x81, 0xA0, 0xCF, 0x0C, 0x2F, 0xEA, 0x77, 0x37}};
const platform::IID IID_IFreeBusySupport = {0x00067067, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const platform::IID IID_IFreeBusyData = {0x00067066, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const platform::IID IID_IEnumFBBlock = {0x00067064, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const platform::IID IID_IMyFreeBusySupport = {0x12971FBF, 0x43C3, 0x4A32, {0x85, 0xBA, 0xB8, 0x83, 0xA9, 0xE8, 0x2D, 0x9F}};

namespace {

// One minute is 60 seconds of 10,000,000 units each, a unit being 100 nanoseconds: 60 * 10,000,000
// = 600,000,000.
constexpr uint64_t kFileTimePerMinute = 600000000ULL;

// The bias in force now, as days.
TDateTime CurrentBias() { return TimeZoneBiasAsDate(0); }

// The date-time (UTC) of a file time; False when it holds none.
bool FileTimeToDate(FILETIME64 ft, TDateTime& dt) {
  platform::SYSTEMTIME st;
  // On failure dt stays untouched. EnumBlocks and Restrict ignore the result and rely on this: a
  // bound that cannot be converted keeps its earlier value.
  if (!platform::FileTimeToSystemTime(ft, st)) return false;
  dt = platform::SystemTimeToDateTime(st);
  return true;
}

// The interfaces' common part: the module counts the object, the
// dispatch base holds the reference count.
class TFreeBusyObject : public platform::TAutoObject {
 public:
  std::string TypeName() const override { return "FreeBusyObject"; }

 protected:
  // One empty table serves the three provider classes, as none of them overrides this; it adds no
  // named members for late-bound callers.
  const platform::DispatchTable& Table() const override {
    static const platform::DispatchTable table;
    return table;
  }
};

}  // namespace

// ---- conversions -----------------------------------------------------------------------------
FILETIME64 MinutesToFileTime(int32_t Minutes) {
  // The product needs 64 bits: in 32 signed bits it would overflow from 4 minutes on, as 4 *
  // 600,000,000 = 2,400,000,000. The largest int32_t gives about 1.29e18, which int64_t holds
  // easily.
  return static_cast<FILETIME64>(static_cast<int64_t>(Minutes) * static_cast<int64_t>(kFileTimePerMinute));
}

// Integer division drops a started minute: 899,999,999 units, just under 90 seconds, give 1.
int32_t FileTimeToMinutes(FILETIME64 FileTime) { return static_cast<int32_t>(FileTime / kFileTimePerMinute); }

TDateTime MinutesToDateTime(int32_t Minutes) {
  TDateTime dt = 0;
  if (!FileTimeToDate(MinutesToFileTime(Minutes), dt)) return 0;
  // Subtracting the bias turns UTC into local time. With a bias of -1/24 day, a zone one hour
  // ahead of UTC, 12:00 UTC becomes 13:00. DateTimeToMinutes adds the bias to go the other way.
  return dt - CurrentBias();
}

int32_t DateTimeToMinutes(TDateTime DateTime) {
  // A std::exception from the conversions ends in the same 0 as a failed file-time conversion, so
  // it does not pass out through the COM methods that call this. A result of 0 can also mean the
  // first minute of 1601.
  try {
    platform::SYSTEMTIME st;
    platform::DateTimeToSystemTime(DateTime + CurrentBias(), st);
    platform::FILETIME ft = 0;
    if (!platform::SystemTimeToFileTime(st, ft)) return 0;
    return FileTimeToMinutes(ft);
  } catch (const std::exception&) {
    return 0;
  }
}

// ---- TEnumFBBlock ------------------------------------------------------------------------------
class TEnumFBBlock final : public TFreeBusyObject, public IEnumFBBlock {
 public:
  // Leaves Email empty, Account null and the range at 0. The factory creators name only the type
  // and have no arguments to pass, so the class needs this constructor.
  TEnumFBBlock() = default;
  TEnumFBBlock(std::string email, TUserSetting* account, TDateTime start, TDateTime end)
      : Email(std::move(email)), Account(account), RangeStart(start), RangeEnd(end) {}

  // Both bases bring their own IUnknown methods. These three overrides send either path to
  // TFreeBusyObject, so the object has one reference count and one QueryInterface whichever
  // pointer the caller holds.
  HRESULT QueryInterface(const IID& iid, void** out) override { return TFreeBusyObject::QueryInterface(iid, out); }
  uint32_t AddRef() override { return TFreeBusyObject::AddRef(); }
  uint32_t Release() override { return TFreeBusyObject::Release(); }
  std::string TypeName() const override { return "EnumFBBlock"; }

  HRESULT Next(int32_t celt, FBBlock_1* pblk, int32_t* pcfetch) override {
    if (!pcfetch) return platform::S_FALSE;
    // Position -1 marks an enumerator that has not been read since it was made or restricted;
    // FillBlocks moves it to 0 before it serves as an index.
    if (Position == -1) FillBlocks();
    const int32_t count = static_cast<int32_t>(Blocks.size());
    // Serves the smaller of what is left and what was asked: with 3 blocks, Position 2 and celt 5,
    // n is 1. Callers must read *pcfetch, since S_OK can come with fewer blocks than asked. A
    // negative celt counts as 0, which also keeps the upper bound of clamp from falling below the
    // lower.
    int32_t n = std::clamp(count - Position, 0, std::max(celt, 0));
    *pcfetch = n;
    if (n == 0) return platform::S_FALSE;
    if (!pblk) return platform::E_POINTER;
    std::copy_n(Blocks.begin() + Position, n, pblk);
    Position += n;
    return platform::S_OK;
  }
  // Position stays within 0 .. the block count, so a later Next never reads
  // outside the blocks.
  HRESULT Skip(int32_t celt) override {
    if (Position == -1) FillBlocks();
    // Added in 64 bits, so a huge celt cannot overflow before the clamp. From Position 2, Skip(5)
    // gives 7, cut to 3 when there are 3 blocks; the next Next then returns S_FALSE. A negative
    // celt moves back, at most to 0.
    const int64_t p = static_cast<int64_t>(Position) + celt;
    Position = static_cast<int32_t>(std::clamp<int64_t>(p, 0, static_cast<int64_t>(Blocks.size())));
    return platform::S_OK;
  }
  // Fills the blocks when none were made yet, so a Reset first still serves them.
  HRESULT Reset() override {
    FillBlocks();
    return platform::S_OK;
  }
  HRESULT Clone(IEnumFBBlock** ppclone) override {
    if (!ppclone) return platform::E_POINTER;
    *ppclone = new TEnumFBBlock(Email, Account, RangeStart, RangeEnd);
    return platform::S_OK;
  }
  HRESULT Restrict(FILETIME64 ftmStart, FILETIME64 ftmEnd) override {
    FileTimeToDate(ftmStart, RangeStart);
    FileTimeToDate(ftmEnd, RangeEnd);
    // Sends the next read through FillBlocks again, which rewinds to the first block. Filled stays
    // as it was, so blocks already made are kept.
    Position = -1;
    return platform::S_OK;
  }

  // Position := 0; the three sample blocks on the first call only.
  void FillBlocks() {
    // Set before the Filled test, so a repeated call still rewinds; Reset depends on that.
    Position = 0;
    if (Filled) return;
    Filled = true;
    // Read once, so the three blocks are placed around the same instant.
    const TDateTime now = platform::Now();
    // At noon on the 10th this gives tentative from noon on the 13th to the 14th, busy from noon
    // on the 11th to the 12th, and out of office from midnight to noon on the 10th.
    // DateTimeToMinutes stores these local times as UTC minutes.
    Blocks = {
        {DateTimeToMinutes(now + 3), DateTimeToMinutes(now + 4), fbTentative},
        {DateTimeToMinutes(now + 1), DateTimeToMinutes(now + 2), fbBusy},
        {DateTimeToMinutes(now - 0.5), DateTimeToMinutes(now), fbOutOfOffice},
    };
  }

  std::string Email;
  // Borrowed: the enumerator passes the pointer on to its clones and does not delete it.
  TUserSetting* Account = nullptr;
  TDateTime RangeStart = 0, RangeEnd = 0;
  // Either -1, for not yet read, or the index of the next block to serve, from 0 to the block
  // count.
  int32_t Position = -1;
  bool Filled = false;
  std::vector<FBBlock_1> Blocks;

 protected:
  void* QueryExtra(const IID& iid) override {
    if (iid != IID_IEnumFBBlock) return nullptr;
    // The reference belongs to the caller that receives the pointer. The cast matters as well: the
    // result travels as void*, so it must already point at the IEnumFBBlock part, whose address
    // differs from that of the first base.
    AddRef();
    return static_cast<IEnumFBBlock*>(this);
  }
};

// ---- TFreeBusyData -------------------------------------------------------------------------------
class TFreeBusyData final : public TFreeBusyObject, public IFreeBusyData {
 public:
  TFreeBusyData() = default;
  TFreeBusyData(std::string email, TUserSetting* account) : Email(std::move(email)), Account(account) {}

  HRESULT QueryInterface(const IID& iid, void** out) override { return TFreeBusyObject::QueryInterface(iid, out); }
  uint32_t AddRef() override { return TFreeBusyObject::AddRef(); }
  uint32_t Release() override { return TFreeBusyObject::Release(); }
  std::string TypeName() const override { return "FreeBusyData"; }

  HRESULT Reload(void*) override { return platform::E_NOTIMPL; }
  HRESULT EnumBlocks(IEnumFBBlock** ppenumfb, FILETIME64 ftmStart, FILETIME64 ftmEnd) override {
    if (!ppenumfb) return platform::E_POINTER;
    // The range is stored in this object as well as given to the enumerator, so a later
    // GetFBPublishRange reports the dates asked for here.
    FileTimeToDate(ftmStart, RangeStart);
    FileTimeToDate(ftmEnd, RangeEnd);
    *ppenumfb = new TEnumFBBlock(Email, Account, RangeStart, RangeEnd);
    return platform::S_OK;
  }
  HRESULT Merge(void*) override { return platform::E_NOTIMPL; }
  HRESULT GetDelegateInfo(void*) override { return platform::E_NOTIMPL; }
  HRESULT FindFreeBlock(int32_t, int32_t, int32_t, bool, int32_t, int32_t, int32_t, FBBlock_1*) override {
    return platform::S_OK;
  }
  HRESULT InterSect(void*, int32_t, void*) override { return platform::E_NOTIMPL; }
  HRESULT SetFBRange(int32_t rtmStart, int32_t rtmEnd) override {
    // Kept as local date-times; GetFBPublishRange turns them back into UTC minutes.
    RangeStart = MinutesToDateTime(rtmStart);
    RangeEnd = MinutesToDateTime(rtmEnd);
    return platform::S_OK;
  }
  HRESULT NextFBAppt(void*, uint32_t, void*, uint32_t, void*, void*) override { return platform::E_NOTIMPL; }
  HRESULT GetFBPublishRange(int32_t* prtmStart, int32_t* prtmEnd) override {
    // Both pointers are tested before either is written, so a failed call changes nothing. A range
    // that was never set holds date 0, 30 December 1899, and with a zero bias reads as 109,205
    // days * 1,440 = 157,255,200 minutes.
    if (!prtmStart || !prtmEnd) return platform::E_POINTER;
    *prtmStart = DateTimeToMinutes(RangeStart);
    *prtmEnd = DateTimeToMinutes(RangeEnd);
    return platform::S_OK;
  }

  std::string Email;
  TUserSetting* Account = nullptr;
  TDateTime RangeStart = 0, RangeEnd = 0;

 protected:
  void* QueryExtra(const IID& iid) override {
    if (iid != IID_IFreeBusyData) return nullptr;
    AddRef();
    return static_cast<IFreeBusyData*>(this);
  }
};

// ---- TFreeBusySupport ------------------------------------------------------------------------------
class TFreeBusySupport final : public TFreeBusyObject, public IFreeBusySupport {
 public:
  HRESULT QueryInterface(const IID& iid, void** out) override { return TFreeBusyObject::QueryInterface(iid, out); }
  uint32_t AddRef() override { return TFreeBusyObject::AddRef(); }
  uint32_t Release() override { return TFreeBusyObject::Release(); }
  std::string TypeName() const override { return "FreeBusySupport"; }

  // Neither the session nor the store is kept: LoadFreeBusyData works with ThreadMAPISession and
  // ThreadOutlook instead. Open and Close hold no state, so the other methods do not depend on
  // them.
  HRESULT Open(ol::IMAPISession*, ol::IMsgStore*, bool) override { return platform::S_OK; }
  HRESULT Close() override { return platform::S_OK; }
  HRESULT LoadFreeBusyData(uint32_t cMax, FBUser* rgfbuser, IFreeBusyData** prgfbdata, HRESULT* phrStatus,
                           uint32_t* pcRead) override;
  HRESULT LoadFreeBusyUpdate(uint32_t, FBUser*, void**, uint32_t*, void*) override { return platform::E_NOTIMPL; }
  HRESULT CommitChanges() override { return platform::S_OK; }
  HRESULT GetDelegateInfo(FBUser, void*) override { return platform::E_NOTIMPL; }
  HRESULT SetDelegateInfo(void*) override { return platform::E_NOTIMPL; }
  HRESULT AdviseFreeBusy(uint32_t, FBUser*, uint32_t) override { return platform::E_NOTIMPL; }
  HRESULT Reload() override { return platform::E_NOTIMPL; }
  HRESULT GetFBDetailSupport(void**, bool) override { return platform::E_NOTIMPL; }
  HRESULT HrHandleServerSched(void*) override { return platform::E_NOTIMPL; }
  HRESULT HrHandleServerSchedAccess() override { return platform::S_OK; }
  HRESULT FShowServerSched(bool) override { return platform::S_OK; }
  HRESULT HrDeleteServerSched() override { return platform::S_OK; }
  HRESULT GetFReadOnly(void*) override { return platform::E_NOTIMPL; }
  HRESULT SetLocalFB(void*) override { return platform::E_NOTIMPL; }
  HRESULT PrepareForSync() override { return platform::E_NOTIMPL; }
  HRESULT GetFBPublishMonthRange(void*) override { return platform::E_NOTIMPL; }
  HRESULT PublishRangeChanged() override { return platform::E_NOTIMPL; }
  HRESULT CleanTombstone() override { return platform::E_NOTIMPL; }
  HRESULT GetDelegateInfoEx(FBUser, uint32_t*, uint32_t*, void*) override { return platform::E_NOTIMPL; }
  HRESULT PushDelegateInfoToWorkspace() override { return platform::E_NOTIMPL; }
  HRESULT Placeholder21(void*, void*, void*) override { return platform::S_OK; }
  HRESULT Placeholder22() override { return platform::S_OK; }

 protected:
  void* QueryExtra(const IID& iid) override {
    if (iid == IID_IFreeBusySupport) {
      AddRef();
      return static_cast<IFreeBusySupport*>(this);
    }
    if (iid == IID_IMyFreeBusySupport) {  // no members of its own: the dispatch face
      AddRef();
      // The object has more than one IUnknown-based parent, so the cast goes through
      // TFreeBusyObject to pick the dispatch part.
      return static_cast<platform::IDispatch*>(static_cast<TFreeBusyObject*>(this));
    }
    return nullptr;
  }
};

namespace {

// The account whose mapped folders hold the current folder of the thread's
// active explorer; null on any failure.
TUserSetting* CurrentFolderAccount() {
  try {
    // Without Outlook or loaded settings there is nothing to match, which LoadFreeBusyData treats
    // as no data rather than an error.
    if (!ThreadOutlook.IsObject() || !UserSettings) return nullptr;
    const platform::Variant explorer = ThreadOutlook.Call("ActiveExplorer");
    if (!explorer.IsObject() || !explorer.ToDispatch()) return nullptr;
    const std::string entryId = explorer.Get("CurrentFolder").Get("EntryID").ToUTF8();
    for (int32_t i = 0; i < UserSettings->Count(); ++i) {
      auto* s = static_cast<TUserSetting*>(UserSettings->Get(i));
      TFolderItem* item = nullptr;
      // The first account in list order that maps the folder wins. The pointer still belongs to
      // UserSettings; item is only filled because FindMappedFolder asks for it.
      if (s && FindMappedFolder(entryId, s, item)) return s;
    }
  } catch (const std::exception&) {
  }
  return nullptr;
}

// The user's PR_EMAIL_ADDRESS through the thread's address book; False when
// the entry cannot be opened or has no address.
bool ReadEmailAddress(const FBUser& user, std::string& email) {
  if (!ThreadMAPISession || !user.m_lpEid) return false;
  ol::IAddrBook* book = nullptr;
  if (platform::FAILED(ThreadMAPISession->OpenAddressBook(0, nullptr, 0, &book)) || !book) return false;
  const auto bookRef = platform::ComPtr<ol::IAddrBook>::Adopt(book);
  uint32_t objType = 0;
  platform::IUnknown* unk = nullptr;
  if (platform::FAILED(book->OpenEntry(user.m_cbEid, user.m_lpEid, &ol::IID_IMailUser, ol::MAPI_BEST_ACCESS, &objType, &unk)) ||
      !unk)
    return false;
  // The downcast from IUnknown holds because OpenEntry was asked for IID_IMailUser. Adopting the
  // pointer releases it on each way out.
  const auto mailUser = platform::ComPtr<ol::IMailUser>::Adopt(static_cast<ol::IMailUser*>(unk));
  const auto tags = ol::MakePropTagArray({ol::PR_EMAIL_ADDRESS});
  uint32_t count = 0;
  ol::SPropValue* props = nullptr;
  const HRESULT hr = mailUser->GetProps(tags.get(), 0, &count, &props);
  const ol::MapiPtr<ol::SPropValue> owned(props);
  // GetProps can succeed with a warning and put an error entry in place of a property it could not
  // read. Hence the test for exactly S_OK and for the returned tag before the string is touched.
  if (hr != platform::S_OK || count < 1 || !props || props[0].ulPropTag != ol::PR_EMAIL_ADDRESS ||
      !props[0].Value.lpszA)
    return false;
  // Copied into the string while owned still holds the MAPI buffer.
  email = props[0].Value.lpszA;
  return true;
}

}  // namespace

// Serves only the first user, whatever cMax says: with cMax 3 and a readable first entry, *pcRead
// becomes 1 and only prgfbdata[0] is written. The call itself returns S_OK on each path, so
// callers learn the outcome from *phrStatus, *pcRead and the data pointer.
HRESULT TFreeBusySupport::LoadFreeBusyData(uint32_t cMax, FBUser* rgfbuser, IFreeBusyData** prgfbdata,
                                           HRESULT* phrStatus, uint32_t* pcRead) {
  // The caller reads both: say what was served.
  if (pcRead) *pcRead = 0;
  if (phrStatus && cMax > 0) *phrStatus = platform::S_OK;
  if (cMax == 0 || !rgfbuser || !prgfbdata) return platform::S_OK;
  prgfbdata[0] = nullptr;
  TUserSetting* account = CurrentFolderAccount();
  // No matching account leaves the status at S_OK with a null pointer and a count of 0, unlike an
  // unreadable address, which sets MAPI_E_NOT_FOUND.
  if (!account) return platform::S_OK;
  std::string email;
  if (!ReadEmailAddress(rgfbuser[0], email)) {
    if (phrStatus) *phrStatus = platform::MAPI_E_NOT_FOUND;
    return platform::S_OK;
  }
  prgfbdata[0] = new TFreeBusyData(email, account);
  if (pcRead) *pcRead = 1;
  return platform::S_OK;
}

// ---- helpers for tests -----------------------------------------------------------------------------
IFreeBusyData* NewFreeBusyData(const std::string& Email, TUserSetting* Account) {
  return new TFreeBusyData(Email, Account);
}
IEnumFBBlock* NewEnumFBBlock(const std::string& Email, TUserSetting* Account, TDateTime RangeStart,
                             TDateTime RangeEnd) {
  return new TEnumFBBlock(Email, Account, RangeStart, RangeEnd);
}
// The cast is unchecked, here and in the three functions below: the argument must be non-null and
// an object of this unit's own class. Gives -1 before the first read and after Restrict.
int32_t EnumPosition(IEnumFBBlock* Enum) { return static_cast<TEnumFBBlock*>(Enum)->Position; }
size_t EnumBlockCount(IEnumFBBlock* Enum) { return static_cast<TEnumFBBlock*>(Enum)->Blocks.size(); }
std::string FreeBusyDataEmail(IFreeBusyData* Data) { return static_cast<TFreeBusyData*>(Data)->Email; }
TUserSetting* FreeBusyDataAccount(IFreeBusyData* Data) { return static_cast<TFreeBusyData*>(Data)->Account; }

// ---- factories ------------------------------------------------------------------------------------
void InitFreeBusyUnit() {
  platform::TComServerObject& server = platform::ComServer();
  auto make = [&server](const platform::CLSID& id, platform::TComObjectFactory::TCreator creator) {
    // Makes a repeated InitFreeBusyUnit harmless, as an id that already has a factory is skipped.
    if (server.FindFactory(id)) return;
    new platform::TComObjectFactory(server, std::move(creator), id, "", "", platform::TClassInstancing::ciMultiInstance,
                                    platform::TThreadingModel::tmApartment);
  };
  make(CLASS_FreeBusySupport, &platform::CreateAutoObject<TFreeBusySupport>);
  make(CLASS_FreeBusyData, &platform::CreateAutoObject<TFreeBusyData>);
  make(CLASS_EnumFBBlock, &platform::CreateAutoObject<TEnumFBBlock>);
}

}  // namespace qz
