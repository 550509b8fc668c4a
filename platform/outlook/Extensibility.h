// Office's add-in interface IDTExtensibility2: the host (Outlook) calls it
// on the add-in object it created, in the order OnConnection,
// OnStartupComplete, ..., OnBeginShutdown, OnDisconnection. Custom is the
// host's array of extra arguments (empty here).
#pragma once

#include <cstdint>

#include "platform/com/ComObject.h"
#include "platform/com/Variant.h"

namespace qz::platform::outlook {

// {B65AD801-ABAF-11D0-BB8B-00A0C90F2744}
inline const IID IID_IDTExtensibility2 = {0xB65AD801, 0xABAF, 0x11D0, {0xBB, 0x8B, 0x00, 0xA0, 0xC9, 0x0F, 0x27, 0x44}};

// ConnectMode and RemoveMode values.
constexpr int32_t ext_cm_AfterStartup = 0;
constexpr int32_t ext_cm_Startup = 1;
constexpr int32_t ext_dm_HostShutdown = 0;
constexpr int32_t ext_dm_UserClosed = 1;

class IDTExtensibility2 : public IUnknown {
 public:
  virtual HRESULT OnConnection(IDispatch* Application, int32_t ConnectMode, IDispatch* AddInInst, Variant& Custom) = 0;
  virtual HRESULT OnDisconnection(int32_t RemoveMode, Variant& Custom) = 0;
  virtual HRESULT OnAddInsUpdate(Variant& Custom) = 0;
  virtual HRESULT OnStartupComplete(Variant& Custom) = 0;
  virtual HRESULT OnBeginShutdown(Variant& Custom) = 0;
};

}  // namespace qz::platform::outlook
