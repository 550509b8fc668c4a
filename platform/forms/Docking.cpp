/*
 * Tracks the live dock panels of the process in one locked list, so that a control's site is found
 * by its window handle alone. ManualDock first takes the control out of its old site through
 * UnDock, whose handler may refuse, and only then enters it in the target's list and changes its
 * parent window. Entries are plain pointers that own nothing; the handle stored beside each tells
 * whether its control is still there.
 */
#include "platform/forms/Docking.h"

#include <algorithm>
#include <mutex>

namespace qz::platform {

namespace {

// Every live dock panel, to find a control's site.
std::mutex gLock;
std::vector<TDockPanel*>& Panels() {
  static auto* panels = new std::vector<TDockPanel*>;
  return *panels;
}

}  // namespace

TDockPanel::TDockPanel(TComponent* owner) : TPanel(owner) {
  std::lock_guard<std::mutex> guard(gLock);
  Panels().push_back(this);
}

TDockPanel::~TDockPanel() {
  std::lock_guard<std::mutex> guard(gLock);
  auto& p = Panels();
  p.erase(std::remove(p.begin(), p.end(), this), p.end());
}

std::vector<TWinControl*> TDockPanel::DockClients() const {
  std::vector<TWinControl*> out;
  // The window is tested first: once a freed control's window is gone, its pointer is not
  // followed.
  for (const Client& c : FClients)
    if (IsWindow(c.Window) && c.Control->Handle() == c.Window) out.push_back(c.Control);
  return out;
}

TDockPanel* HostDockSite(const TWinControl& Control) {
  const HWND window = Control.Handle();
  if (!IsWindow(window)) return nullptr;
  std::lock_guard<std::mutex> guard(gLock);
  for (TDockPanel* panel : Panels())
    for (const auto& c : panel->FClients)
      if (c.Window == window) return panel;
  return nullptr;
}

bool UnDock(TWinControl& Control, TWinControl* NewTarget) {
  TDockPanel* site = HostDockSite(Control);
  if (!site) return false;
  bool allow = true;
  // HostDockSite has released the lock by now, so the handler may itself ask for a site without a
  // deadlock.
  if (site->OnUnDock) site->OnUnDock(site, &Control, NewTarget, allow);
  if (!allow) return false;
  const HWND window = Control.Handle();
  auto& clients = site->FClients;
  clients.erase(std::remove_if(clients.begin(), clients.end(), [&](const auto& c) { return c.Window == window; }),
                clients.end());
  if (Control.GetParentWindow() == site->Handle()) Control.SetParentWindow(nullptr);
  return true;
}

bool ManualDock(TWinControl& Control, TDockPanel& Target, int, int) {
  if (!Target.DockSite) return false;
  TDockPanel* old = HostDockSite(Control);
  // Docking again into the same panel succeeds without asking OnUnDock and keeps the control's
  // place.
  if (old == &Target) return true;
  if (old && !UnDock(Control, &Target)) return false;
  // Windows closed since they were docked leave the list now.
  auto& clients = Target.FClients;
  clients.erase(std::remove_if(clients.begin(), clients.end(), [](const auto& c) { return !IsWindow(c.Window); }),
                clients.end());
  clients.push_back(TDockPanel::Client{&Control, Control.Handle()});
  Control.SetParentWindow(Target.Handle());
  return true;
}

}  // namespace qz::platform
