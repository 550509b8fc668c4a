/*
 * Loads the Windows IP helper library on demand and uses it to list the machine's IPv4 addresses.
 * The library handle, its two entry points and the flag that a load was tried sit in one shared
 * binding, read and written under its lock. The getters trigger the load themselves, so callers
 * need no set-up but must check for nullptr. DoneIPHelper puts the binding back to its initial
 * state.
 */
#include "base/IPHelper.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "platform/dynlib/DynLib.h"

namespace qz {

namespace pf = qz::platform;

namespace {

struct TIPHelperBinding {
  std::mutex Lock;
  bool Tried = false;
  pf::HMODULE Library = nullptr;
  pf::TGetNetworkParams GetNetworkParams = nullptr;
  pf::TGetAdaptersInfo GetAdaptersInfo = nullptr;
};

TIPHelperBinding& Binding() {
  static TIPHelperBinding* b = new TIPHelperBinding;
  return *b;
}

// A text of a fixed-size field, up to its zero byte.
std::string FieldText(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

}  // namespace

bool LoadIPHelper() {
  TIPHelperBinding& b = Binding();
  std::lock_guard<std::mutex> guard(b.Lock);
  if (!b.Tried) {
    // Set before the load, so that a failed load is remembered too and not repeated until
    // DoneIPHelper.
    b.Tried = true;
    b.Library = pf::LoadLibrary("iphlpapi.dll");
    if (b.Library != nullptr) {
      b.GetNetworkParams = reinterpret_cast<pf::TGetNetworkParams>(pf::GetProcAddress(b.Library, "GetNetworkParams"));
      b.GetAdaptersInfo = reinterpret_cast<pf::TGetAdaptersInfo>(pf::GetProcAddress(b.Library, "GetAdaptersInfo"));
    }
  }
  return b.Library != nullptr;
}

pf::TGetNetworkParams IPHelperGetNetworkParams() {
  // Has to return before the guard below is taken: it locks the same mutex, which is not
  // recursive.
  LoadIPHelper();
  TIPHelperBinding& b = Binding();
  std::lock_guard<std::mutex> guard(b.Lock);
  return b.GetNetworkParams;
}

pf::TGetAdaptersInfo IPHelperGetAdaptersInfo() {
  LoadIPHelper();
  TIPHelperBinding& b = Binding();
  std::lock_guard<std::mutex> guard(b.Lock);
  return b.GetAdaptersInfo;
}

void GetLocalIPAddresses(std::string& Text) {
  Text.clear();
  try {
    pf::TGetAdaptersInfo getAdaptersInfo = IPHelperGetAdaptersInfo();
    if (getAdaptersInfo == nullptr) return;
    pf::ULONG size = 0;
    getAdaptersInfo(nullptr, &size);
    if (size == 0) return;
    // Records and the entries they link to share this block.
    std::unique_ptr<pf::IP_ADAPTER_INFO[]> block(new pf::IP_ADAPTER_INFO[size / sizeof(pf::IP_ADAPTER_INFO) + 1]);
    // The needed size is rounded up to whole records: if a record took 600 bytes, a need of 1500
    // would give 2 + 1 records, and 1800 bytes are offered.
    size = static_cast<pf::ULONG>((size / sizeof(pf::IP_ADAPTER_INFO) + 1) * sizeof(pf::IP_ADAPTER_INFO));
    if (getAdaptersInfo(block.get(), &size) != pf::ERROR_SUCCESS) return;
    for (const pf::IP_ADAPTER_INFO* adapter = block.get(); adapter != nullptr; adapter = adapter->Next) {
      if (adapter->CurrentIpAddress != nullptr)
        Text += FieldText(adapter->CurrentIpAddress->IpAddress.String, sizeof adapter->CurrentIpAddress->IpAddress.String) + ";";
      for (const pf::IP_ADDR_STRING* entry = &adapter->IpAddressList; entry != nullptr; entry = entry->Next) {
        const std::string ip = FieldText(entry->IpAddress.String, sizeof entry->IpAddress.String);
        if (ip != "0.0.0.0") Text += ip + ";";
      }
    }
  } catch (...) {
    // The addresses gathered so far stand.
  }
}

void DoneIPHelper() {
  TIPHelperBinding& b = Binding();
  std::lock_guard<std::mutex> guard(b.Lock);
  // Entry points handed out earlier lead into the library, so they must not be called after this.
  pf::FreeLibrary(b.Library);
  b.Library = nullptr;
  b.GetNetworkParams = nullptr;
  b.GetAdaptersInfo = nullptr;
  b.Tried = false;
}

}  // namespace qz
