// The options page: an ActiveX form that Outlook can show as a page of its
// Options dialog. It hosts the Accounts dialog (PropertiesForm) docked in
// its DockPanel for as long as it lives: the dialog cannot be closed or
// dragged out meanwhile. When the page goes, the docked dialog is freed and
// a fresh Accounts dialog takes its place in PropertiesForm, so every user
// of the dialog reads that global afresh.
//
// The page's class is registered by the module (InitToolsOptionsPage makes
// its factory); the add-in adds the page to no Options dialog itself.
#pragma once

#include "platform/com/ActiveXForms.h"
#include "platform/forms/Docking.h"

namespace qz {

// The add-in's interface of the page {8E6DCAC0-4606-424D-89D9-FDBA372EC908}.
extern const platform::IID IID_IToolsOptionsPage;
// The page's class {8AF3CAC3-153F-42B8-8A01-C8E6A38DD0BA}.
extern const platform::CLSID CLASS_ToolsOptionsPage;

class IToolsOptionsPage : public platform::IUnknown {};

class TToolsOptionsPage : public platform::TActiveForm, public platform::PropertyPage, public IToolsOptionsPage {
 public:
  explicit TToolsOptionsPage(platform::TComponent* owner);

  platform::TDockPanel* DockPanel;

  // Docks the Accounts dialog: CanClose cleared, its CloseButton hidden,
  // shown and dropped into DockPanel at (0, 0); then the inherited Initialize.
  void Initialize() override;
  // CanClose set again, the docked dialog closed and freed, a new one made
  // through the application object (becoming PropertiesForm); then the
  // inherited Destroy frees the page.
  void Destroy() override;
  // Refuses every undock.
  void DockPanelUnDock(platform::TObject* Sender, platform::TControl* Client, platform::TWinControl* NewTarget,
                       bool& Allow);

  // PropertyPage: S_OK with no help file and context 0; never changed;
  // nothing to apply.
  platform::HRESULT GetPageInfo(std::u16string& HelpFile, int32_t& HelpContext) override;
  platform::HRESULT Get_Dirty(bool& Dirty) override;
  platform::HRESULT Apply() override;

  // Both interfaces count on the control hosting the page.
  platform::HRESULT QueryInterface(const platform::IID& iid, void** out) override;
  uint32_t AddRef() override;
  uint32_t Release() override;
  void* QueryFormInterface(const platform::IID& iid) override;

 protected:
  ~TToolsOptionsPage() override;
};

// Makes the page's class factory on the module's server (once): toolbox
// bitmap 2, no licence, misc status OLEMISC_ACTSLIKELABEL |
// OLEMISC_SIMPLEFRAME, apartment threading.
void InitToolsOptionsPage();
// Forgets that the factory was made (the server frees it with the others).
void DoneToolsOptionsPage();

}  // namespace qz
