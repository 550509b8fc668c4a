// The free/busy provider: three COM classes over Outlook's free/busy
// provider interfaces. TFreeBusySupport answers LoadFreeBusyData with a
// TFreeBusyData for the first user when the current Outlook folder is a
// mapped folder of an account; TFreeBusyData hands out TEnumFBBlock
// enumerators, which serve three fixed sample blocks placed around the
// current local time (not sorted, not limited to any range). Almost every
// other method answers E_NOTIMPL.
//
// InitFreeBusyUnit makes the three class factories (no class name, hence no
// ProgID); DllRegisterServer registers the classes from them. Nothing
// registers the provider with Outlook. Times travel as minutes since
// 1 January 1601 (32 bits) or as FILETIMEs; date-times are local, shifted by
// the bias in force now whatever the date.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/com/ComServer.h"
#include "platform/outlook/ExtendedMapi.h"
#include "platform/rtl/SysUtils.h"

namespace qz {

class TUserSetting;

extern const platform::CLSID CLASS_FreeBusySupport;  // {587A4C49-2AA6-4EA9-8D01-D4849E7231C6}
extern const platform::CLSID CLASS_FreeBusyData;     // {379820E3-187A-4154-9F6B-944A4C676F14}
extern const platform::CLSID CLASS_EnumFBBlock;      // {1B435339-02B6-46DD-81A0-CF0C2FEA7737}
extern const platform::IID IID_IFreeBusySupport;     // {00067067-0000-0000-C000-000000000046}
extern const platform::IID IID_IFreeBusyData;        // {00067066-0000-0000-C000-000000000046}
extern const platform::IID IID_IEnumFBBlock;         // {00067064-0000-0000-C000-000000000046}
extern const platform::IID IID_IMyFreeBusySupport;   // {12971FBF-43C3-4A32-85BA-B883A9E82D9F}

using FILETIME64 = uint64_t;  // 100-nanosecond units since 1601-01-01 UTC

// Block status numbers.
enum FBStatus : int32_t { fbFree = 0, fbTentative = 1, fbBusy = 2, fbOutOfOffice = 3 };

// The 12-byte block: start and end in minutes since 1601, status.
struct FBBlock_1 {
  int32_t m_tmStart = 0;
  int32_t m_tmEnd = 0;
  int32_t m_fbstatus = 0;
};
static_assert(sizeof(FBBlock_1) == 12);

// A user asked for: the address-book entry ID.
struct FBUser {
  uint32_t m_cbEid = 0;
  const void* m_lpEid = nullptr;
  uint32_t m_ulReserved = 0;
  const char16_t* m_pwszReserved = nullptr;
};

class IEnumFBBlock;
class IFreeBusyData;

// Slots after IUnknown in their order; the unnamed ones take opaque arguments.
class IEnumFBBlock : public platform::IUnknown {
 public:
  virtual platform::HRESULT Next(int32_t celt, FBBlock_1* pblk, int32_t* pcfetch) = 0;
  virtual platform::HRESULT Skip(int32_t celt) = 0;
  virtual platform::HRESULT Reset() = 0;
  virtual platform::HRESULT Clone(IEnumFBBlock** ppclone) = 0;
  virtual platform::HRESULT Restrict(FILETIME64 ftmStart, FILETIME64 ftmEnd) = 0;
};

class IFreeBusyData : public platform::IUnknown {
 public:
  virtual platform::HRESULT Reload(void*) = 0;                                                         // 1
  virtual platform::HRESULT EnumBlocks(IEnumFBBlock** ppenumfb, FILETIME64 ftmStart, FILETIME64 ftmEnd) = 0;  // 2
  virtual platform::HRESULT Merge(void*) = 0;                                                          // 3
  virtual platform::HRESULT GetDelegateInfo(void*) = 0;                                                // 4
  virtual platform::HRESULT FindFreeBlock(int32_t, int32_t, int32_t, bool, int32_t, int32_t, int32_t,
                                          FBBlock_1*) = 0;                                             // 5
  virtual platform::HRESULT InterSect(void*, int32_t, void*) = 0;                                      // 6
  virtual platform::HRESULT SetFBRange(int32_t rtmStart, int32_t rtmEnd) = 0;                          // 7
  virtual platform::HRESULT NextFBAppt(void*, uint32_t, void*, uint32_t, void*, void*) = 0;            // 8
  virtual platform::HRESULT GetFBPublishRange(int32_t* prtmStart, int32_t* prtmEnd) = 0;               // 9
};

class IFreeBusySupport : public platform::IUnknown {
 public:
  virtual platform::HRESULT Open(platform::outlook::IMAPISession*, platform::outlook::IMsgStore*, bool) = 0;  // 1
  virtual platform::HRESULT Close() = 0;                                                                    // 2
  virtual platform::HRESULT LoadFreeBusyData(uint32_t cMax, FBUser* rgfbuser, IFreeBusyData** prgfbdata,
                                             platform::HRESULT* phrStatus, uint32_t* pcRead) = 0;           // 3
  virtual platform::HRESULT LoadFreeBusyUpdate(uint32_t, FBUser*, void**, uint32_t*, void*) = 0;           // 4
  virtual platform::HRESULT CommitChanges() = 0;                                                            // 5
  virtual platform::HRESULT GetDelegateInfo(FBUser, void*) = 0;                                             // 6
  virtual platform::HRESULT SetDelegateInfo(void*) = 0;                                                     // 7
  virtual platform::HRESULT AdviseFreeBusy(uint32_t, FBUser*, uint32_t) = 0;                                // 8
  virtual platform::HRESULT Reload() = 0;                                                                   // 9
  virtual platform::HRESULT GetFBDetailSupport(void**, bool) = 0;                                           // 10
  virtual platform::HRESULT HrHandleServerSched(void*) = 0;                                                 // 11
  virtual platform::HRESULT HrHandleServerSchedAccess() = 0;                                                // 12
  virtual platform::HRESULT FShowServerSched(bool) = 0;                                                     // 13
  virtual platform::HRESULT HrDeleteServerSched() = 0;                                                      // 14
  virtual platform::HRESULT GetFReadOnly(void*) = 0;                                                        // 15
  virtual platform::HRESULT SetLocalFB(void*) = 0;                                                          // 16
  virtual platform::HRESULT PrepareForSync() = 0;                                                           // 17
  virtual platform::HRESULT GetFBPublishMonthRange(void*) = 0;                                              // 18
  virtual platform::HRESULT PublishRangeChanged() = 0;                                                      // 19
  virtual platform::HRESULT CleanTombstone() = 0;                                                           // 20
  virtual platform::HRESULT GetDelegateInfoEx(FBUser, uint32_t*, uint32_t*, void*) = 0;                     // 21
  virtual platform::HRESULT PushDelegateInfoToWorkspace() = 0;                                              // 22
  virtual platform::HRESULT Placeholder21(void*, void*, void*) = 0;                                         // 23
  virtual platform::HRESULT Placeholder22() = 0;                                                            // 24
};

// ---- time conversions ------------------------------------------------------------------------
// minutes * 600000000.
FILETIME64 MinutesToFileTime(int32_t Minutes);
// The file time / 600000000, cut to 32 bits.
int32_t FileTimeToMinutes(FILETIME64 FileTime);
// The local date-time of minutes since 1601 (UTC minus the current bias); 0 on failure.
platform::TDateTime MinutesToDateTime(int32_t Minutes);
// Minutes since 1601 of a local date-time (plus the current bias); 0 on failure.
int32_t DateTimeToMinutes(platform::TDateTime DateTime);

// ---- the classes (each made with one reference; the caller adopts it) ---------------------------
class TFreeBusySupport;
class TFreeBusyData;
class TEnumFBBlock;

// A new TFreeBusyData / TEnumFBBlock as the classes' own code makes them
// (one reference, the caller's).
IFreeBusyData* NewFreeBusyData(const std::string& Email, TUserSetting* Account);
IEnumFBBlock* NewEnumFBBlock(const std::string& Email, TUserSetting* Account, platform::TDateTime RangeStart,
                             platform::TDateTime RangeEnd);

// Reads of an enumerator's state for tests: Position and the block count
// (0 until filled).
int32_t EnumPosition(IEnumFBBlock* Enum);
size_t EnumBlockCount(IEnumFBBlock* Enum);
// A data object's email and range (its account too).
std::string FreeBusyDataEmail(IFreeBusyData* Data);
TUserSetting* FreeBusyDataAccount(IFreeBusyData* Data);

// Makes the three class factories on the module's server once (a factory
// already there is kept).
void InitFreeBusyUnit();

}  // namespace qz
