/*
 * Hosts the Accounts dialog as an ActiveX page in Outlook's options. Initialize docks the shared
 * PropertiesForm into DockPanel; Destroy closes and deletes that form and has the form factory
 * make a replacement. The page itself holds no settings, and InitToolsOptionsPage makes the class
 * factory that creates pages.
 */
#include "addin/fPropertyPage.h"

#include "addin/PropertiesFormUnit.h"
#include "platform/forms/FormFactory.h"

namespace qz {

using platform::TObject;

const platform::IID IID_IToolsOptionsPage = {0x8E6DCAC0, 0x4606, 0x424D, {0x89, 0xD9, 0xFD, 0xBA, 0x37, 0x2E, 0xC9, 0x08}};
const platform::CLSID CLASS_ToolsOptionsPage = {0x8AF3CAC3, 0x153F, 0x42B8, {0x8A, 0x01, 0xC8, 0xE6, 0xA3, 0x8D, 0xD0, 0xBA}};

namespace {

bool FactoryMade = false;

}  // namespace

TToolsOptionsPage::TToolsOptionsPage(platform::TComponent* owner) : TActiveForm(owner) {
  SetName("ToolsOptionsPage");
  SetCaption(u"ToolsOptionsPage");
  DockPanel = new platform::TDockPanel(this);
  DockPanel->SetName("DockPanel");
  DockPanel->SetParent(this);
  DockPanel->OnUnDock = [this](TObject* Sender, platform::TControl* Client, platform::TWinControl* NewTarget,
                               bool& Allow) { DockPanelUnDock(Sender, Client, NewTarget, Allow); };
  platform::NotifyLoaded(*this);
}

TToolsOptionsPage::~TToolsOptionsPage() = default;

void TToolsOptionsPage::Initialize() {
  if (TPropertiesForm* form = PropertiesForm) {
    // Escape in the docked dialog asks for a close, which FormCloseQuery refuses while this is
    // false.
    form->CanClose = false;
    form->CloseButton->SetVisible(false);
    form->Show();
    platform::ManualDock(*form, *DockPanel, 0, 0);
  }
  TActiveForm::Initialize();
}

void TToolsOptionsPage::Destroy() {
  if (TPropertiesForm* form = PropertiesForm) {
    // Must come before Close: FormCloseQuery would refuse otherwise, and FormClose, which saves
    // gwo.cfg, would not run.
    form->CanClose = true;
    form->Close();
    delete form;  // clears PropertiesForm
  }
  // A fresh, undocked dialog for the toolbar's Accounts command.
  platform::CreateFormByClass("TPropertiesForm", &platform::Application());
  TActiveForm::Destroy();
}

void TToolsOptionsPage::DockPanelUnDock(TObject*, platform::TControl*, platform::TWinControl*, bool& Allow) {
  Allow = false;
}

platform::HRESULT TToolsOptionsPage::GetPageInfo(std::u16string& HelpFile, int32_t& HelpContext) {
  HelpFile.clear();
  HelpContext = 0;
  return platform::S_OK;
}

// Account changes go into UserSettings at once, so the page never reports anything for Apply to
// store.
platform::HRESULT TToolsOptionsPage::Get_Dirty(bool& Dirty) {
  Dirty = false;
  return platform::S_OK;
}

platform::HRESULT TToolsOptionsPage::Apply() { return platform::S_OK; }

platform::HRESULT TToolsOptionsPage::QueryInterface(const platform::IID& iid, void** out) {
  return ControlQueryInterface(iid, out);
}
uint32_t TToolsOptionsPage::AddRef() { return ControlAddRef(); }
uint32_t TToolsOptionsPage::Release() { return ControlRelease(); }

// The cast to the exact interface comes before the conversion to void*, since each base may sit at
// its own address within the object. A match adds a reference that the caller must release; an
// unknown id gives null and adds none.
void* TToolsOptionsPage::QueryFormInterface(const platform::IID& iid) {
  void* p = nullptr;
  if (iid == platform::IID_PropertyPage) p = static_cast<platform::PropertyPage*>(this);
  else if (iid == IID_IToolsOptionsPage) p = static_cast<IToolsOptionsPage*>(this);
  if (p) ControlAddRef();
  return p;
}

void InitToolsOptionsPage() {
  if (FactoryMade) return;
  FactoryMade = true;
  new platform::TActiveFormFactory(
      platform::ComServer(), [] { return new TToolsOptionsPage(nullptr); }, CLASS_ToolsOptionsPage,
      "ToolsOptionsPage", "ToolsOptionsPage Control", 2, "",
      platform::OLEMISC_ACTSLIKELABEL | platform::OLEMISC_SIMPLEFRAME, platform::TThreadingModel::tmApartment);
}

// Lets a later InitToolsOptionsPage make a factory again.
void DoneToolsOptionsPage() { FactoryMade = false; }

}  // namespace qz
