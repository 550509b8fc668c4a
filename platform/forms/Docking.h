// Docking of a control into a panel, as the class library's drag-dock does:
// a TDockPanel that is a dock site takes controls dropped onto it
// (ManualDock); a docked control sits in the panel's window (its parent
// window is the panel's handle) until it is undocked. An undock asks the
// panel's OnUnDock first, which may refuse it (Allow := False).
//
// The panel does not own what is docked into it. A docked control that is
// freed leaves the panel's list as soon as its window is gone.
#pragma once

#include <functional>
#include <vector>

#include "platform/forms/StdCtrls2.h"

namespace qz::platform {

// Client is about to leave the panel for NewTarget (null: floating);
// Allow := False keeps it docked.
using TUnDockEvent = std::function<void(TObject* Sender, TControl* Client, TWinControl* NewTarget, bool& Allow)>;

class TDockPanel : public TPanel {
 public:
  explicit TDockPanel(TComponent* owner);
  ~TDockPanel() override;

  // The panel takes docked controls (True here, as the form description sets it).
  bool DockSite = true;
  TUnDockEvent OnUnDock;

  // The controls docked here whose windows are alive, in docking order.
  std::vector<TWinControl*> DockClients() const;
  int DockClientCount() const { return static_cast<int>(DockClients().size()); }

 private:
  friend bool ManualDock(TWinControl& Control, TDockPanel& Target, int X, int Y);
  friend bool UnDock(TWinControl& Control, TWinControl* NewTarget);
  friend TDockPanel* HostDockSite(const TWinControl& Control);
  struct Client {
    TWinControl* Control;
    HWND Window;
  };
  std::vector<Client> FClients;
};

// Docks Control into Target dropped at (X, Y) of the panel: it leaves the
// site it was docked in (that site's OnUnDock is asked first) and its parent
// window becomes the panel's. False when Target is no dock site or the old
// site refused.
bool ManualDock(TWinControl& Control, TDockPanel& Target, int X, int Y);
// Takes Control out of its dock site towards NewTarget (null: floating):
// the site's OnUnDock decides; allowed, the control's parent window is
// cleared. False when refused or when the control is docked nowhere.
bool UnDock(TWinControl& Control, TWinControl* NewTarget);
// The panel Control is docked in, or null.
TDockPanel* HostDockSite(const TWinControl& Control);

}  // namespace qz::platform
