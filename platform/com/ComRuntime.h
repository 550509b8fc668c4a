// The COM run time of the stand-in machine: per-thread initialisation counts,
// the table of registered classes (CLSID, ProgID, class factory), object
// creation by CLSID or by ProgID, and the class-factory interface.
//
// A thread joins COM with CoInitializeEx: the first call gives S_OK, further
// calls with the same apartment model S_FALSE (each is balanced by one
// CoUninitialize), a call with the other model RPC_E_CHANGED_MODE (which
// takes no count). Creating an object on a thread that has not joined fails
// with CO_E_NOTINITIALIZED, as on Windows.
//
// Classes are registered in one place by whoever provides them (the Outlook
// stand-in registers "Outlook.Application"); a class can be marked missing
// for tests, so that creating it fails with REGDB_E_CLASSNOTREG as on a
// machine where its library is not installed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/com/ComObject.h"
#include "platform/com/Variant.h"

namespace qz::platform {

constexpr uint32_t COINIT_MULTITHREADED = 0x0;
constexpr uint32_t COINIT_APARTMENTTHREADED = 0x2;
constexpr uint32_t CLSCTX_INPROC_SERVER = 0x1;
constexpr uint32_t CLSCTX_LOCAL_SERVER = 0x4;
constexpr uint32_t CLSCTX_SERVER = 0x15;

HRESULT CoInitializeEx(void* reserved, uint32_t coInit);
inline HRESULT CoInitialize(void* reserved) { return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED); }
// Drops one of the calling thread's counts; nothing when it has none.
void CoUninitialize();
// The calling thread's count of successful CoInitializeEx calls not yet undone.
int CoInitializeCount();
// Whether the calling thread has joined, and in which model (COINIT_...).
bool CoIsInitialized(uint32_t* model = nullptr);
// The sum of every thread's counts (a thread that ends keeps its count here
// until it uninitialises; tests use it to show that nothing is left joined).
int64_t ComInitializedTotal();

class IClassFactory : public IUnknown {
 public:
  // CLASS_E_NOAGGREGATION when outer is given; E_NOINTERFACE when the new
  // object lacks iid.
  virtual HRESULT CreateInstance(IUnknown* outer, const IID& iid, void** out) = 0;
  virtual HRESULT LockServer(bool lock) = 0;
};

// A class factory that makes its objects with a creator function.
using ComCreator = std::function<ComPtr<IUnknown>()>;
ComPtr<IClassFactory> MakeClassFactory(ComCreator creator);

// Registers a class; a later registration of the same CLSID replaces it.
// ProgIDs compare without regard to letter case; an empty ProgID registers
// the CLSID alone.
void CoRegisterClass(const CLSID& clsid, const std::string& progId, ComPtr<IClassFactory> factory);
void CoRevokeClass(const CLSID& clsid);
// Test switch: a missing class is not found by ProgID or CLSID.
void SetComClassMissing(const std::string& progId, bool missing);
void ClearMissingComClasses();

// CO_E_CLASSSTRING for an unknown ProgID.
HRESULT CLSIDFromProgID(const std::string& progId, CLSID& clsid);
// REGDB_E_CLASSNOTREG for an unknown class; CO_E_NOTINITIALIZED on a thread
// that has not joined COM.
HRESULT CoGetClassObject(const CLSID& clsid, uint32_t context, const IID& iid, void** out);
HRESULT CoCreateInstance(const CLSID& clsid, IUnknown* outer, uint32_t context, const IID& iid, void** out);
// The dispatch interface of a new object of the ProgID's class; raises
// EOleException with the failing HRESULT ("Invalid class string" ...).
Variant CreateOleObject(const std::string& progId);

}  // namespace qz::platform
