// The basic types of the component object model as the stand-ins use them:
// HRESULT codes with their Windows values, GUIDs (interface and class IDs)
// with their "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" text form, and the
// well-known interface IDs.
#pragma once

#include <cstdint>
#include <string>

namespace qz::platform {

using HRESULT = int32_t;
using DISPID = int32_t;
using LCID = uint32_t;

constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }
constexpr HRESULT HR(uint32_t code) { return static_cast<HRESULT>(code); }

// ---- generic --------------------------------------------------------------------
constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = HR(0x80004001);
constexpr HRESULT E_NOINTERFACE = HR(0x80004002);
constexpr HRESULT E_POINTER = HR(0x80004003);
constexpr HRESULT E_ABORT = HR(0x80004004);
constexpr HRESULT E_FAIL = HR(0x80004005);
constexpr HRESULT E_UNEXPECTED = HR(0x8000FFFF);
constexpr HRESULT E_ACCESSDENIED = HR(0x80070005);
constexpr HRESULT E_HANDLE = HR(0x80070006);
constexpr HRESULT E_OUTOFMEMORY = HR(0x8007000E);
constexpr HRESULT E_INVALIDARG = HR(0x80070057);
constexpr HRESULT STG_E_FILENOTFOUND = HR(0x80030002);
constexpr HRESULT STG_E_ACCESSDENIED = HR(0x80030005);

// ---- COM run time -----------------------------------------------------------------
constexpr HRESULT CO_E_NOTINITIALIZED = HR(0x800401F0);
constexpr HRESULT CO_E_CLASSSTRING = HR(0x800401F3);
constexpr HRESULT REGDB_E_CLASSNOTREG = HR(0x80040154);
constexpr HRESULT CLASS_E_NOAGGREGATION = HR(0x80040110);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = HR(0x80040111);
constexpr HRESULT RPC_E_CHANGED_MODE = HR(0x80010106);
constexpr HRESULT RPC_E_WRONG_THREAD = HR(0x8001010E);
constexpr HRESULT MK_E_UNAVAILABLE = HR(0x800401E3);

// ---- automation -------------------------------------------------------------------
constexpr HRESULT DISP_E_UNKNOWNINTERFACE = HR(0x80020001);
constexpr HRESULT DISP_E_MEMBERNOTFOUND = HR(0x80020003);
constexpr HRESULT DISP_E_PARAMNOTFOUND = HR(0x80020004);
constexpr HRESULT DISP_E_TYPEMISMATCH = HR(0x80020005);
constexpr HRESULT DISP_E_UNKNOWNNAME = HR(0x80020006);
constexpr HRESULT DISP_E_NONAMEDARGS = HR(0x80020007);
constexpr HRESULT DISP_E_BADVARTYPE = HR(0x80020008);
constexpr HRESULT DISP_E_EXCEPTION = HR(0x80020009);
constexpr HRESULT DISP_E_OVERFLOW = HR(0x8002000A);
constexpr HRESULT DISP_E_BADINDEX = HR(0x8002000B);
constexpr HRESULT DISP_E_BADPARAMCOUNT = HR(0x8002000E);
constexpr HRESULT DISP_E_PARAMNOTOPTIONAL = HR(0x8002000F);

// ---- connection points ----------------------------------------------------------------
constexpr HRESULT CONNECT_E_NOCONNECTION = HR(0x80040200);
constexpr HRESULT CONNECT_E_ADVISELIMIT = HR(0x80040201);
constexpr HRESULT CONNECT_E_CANNOTCONNECT = HR(0x80040202);

// ---- MAPI (the store and the object model report these) --------------------------------
constexpr HRESULT MAPI_E_CALL_FAILED = E_FAIL;
constexpr HRESULT MAPI_E_NO_ACCESS = E_ACCESSDENIED;
constexpr HRESULT MAPI_E_NOT_ENOUGH_MEMORY = E_OUTOFMEMORY;
constexpr HRESULT MAPI_E_INVALID_PARAMETER = E_INVALIDARG;
constexpr HRESULT MAPI_E_NO_SUPPORT = HR(0x80040102);
constexpr HRESULT MAPI_E_BAD_CHARWIDTH = HR(0x80040103);
constexpr HRESULT MAPI_E_UNKNOWN_FLAGS = HR(0x80040106);
constexpr HRESULT MAPI_E_INVALID_ENTRYID = HR(0x80040107);
constexpr HRESULT MAPI_E_INVALID_OBJECT = HR(0x80040108);
constexpr HRESULT MAPI_E_OBJECT_CHANGED = HR(0x80040109);
constexpr HRESULT MAPI_E_OBJECT_DELETED = HR(0x8004010A);
constexpr HRESULT MAPI_E_NOT_FOUND = HR(0x8004010F);
constexpr HRESULT MAPI_E_LOGON_FAILED = HR(0x80040111);
constexpr HRESULT MAPI_E_CORRUPT_STORE = HR(0x80040600);
constexpr HRESULT MAPI_E_NOT_INITIALIZED = HR(0x80040605);
constexpr HRESULT MAPI_E_COLLISION = HR(0x80040604);
constexpr HRESULT MAPI_E_USER_CANCEL = HR(0x80040113);

struct GUID {
  uint32_t Data1 = 0;
  uint16_t Data2 = 0;
  uint16_t Data3 = 0;
  uint8_t Data4[8] = {0, 0, 0, 0, 0, 0, 0, 0};

  friend bool operator==(const GUID& a, const GUID& b);
  friend bool operator<(const GUID& a, const GUID& b);
};
using IID = GUID;
using CLSID = GUID;

// The GUID of a text "{8-4-4-4-12}" (hex digits of either case, braces
// required); False, and `out` unchanged, for any other text.
bool TryStringToGUID(const std::string& text, GUID& out);
// The GUID of a text that is known to be well formed (a compile-time table);
// an all-zero GUID for a malformed text.
GUID StringToGUID(const std::string& text);
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case.
std::string GUIDToString(const GUID& g);

extern const GUID GUID_NULL;
extern const IID IID_IUnknown;
extern const IID IID_IDispatch;
extern const IID IID_IClassFactory;
extern const IID IID_IConnectionPointContainer;
extern const IID IID_IConnectionPoint;

// The standard text of a few HRESULTs (what the system's message lookup gives,
// in English); "Unspecified error" style texts, or "" for an unknown code.
std::string HResultText(HRESULT hr);

}  // namespace qz::platform
