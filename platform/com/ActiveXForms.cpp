/*
 * Ties a form's lifetime to the COM control that hosts it, and writes the control's share of the
 * registry. The factory's lambda builds a control, whose constructor builds the form and links the
 * two through FForm and FControl. While that link stands, the form's IUnknown calls land on the
 * control. Both teardown paths cut FControl before calling Destroy, so the dying form no longer
 * reaches the control.
 */
#include "platform/com/ActiveXForms.h"

#include "platform/registry/Registry.h"

namespace qz::platform {

const IID IID_PropertyPage = {0x0006307E, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

namespace {

// An empty name addresses the key's default value, and the error text then shows the key instead.
// A throw midway leaves the keys written before it in place.
void SetString(const std::string& key, const std::string& name, const std::string& value) {
  if (!RegCreateKey(HKEY_CLASSES_ROOT, key) || !RegSetValue(HKEY_CLASSES_ROOT, key, name, REG_SZ, value))
    throw ERegistryException("Failed to set data for '" + (name.empty() ? key : name) + "'");
}

}  // namespace

// ---- the form ------------------------------------------------------------------------------
TActiveForm::TActiveForm(TComponent* owner) : TForm(owner) {}
TActiveForm::~TActiveForm() = default;

// The form must have been made with new, and nothing may touch it after this call.
void TActiveForm::Destroy() { delete this; }

void* TActiveForm::QueryFormInterface(const IID&) { return nullptr; }

HRESULT TActiveForm::ControlQueryInterface(const IID& iid, void** out) {
  if (!FControl) return E_NOINTERFACE;
  return FControl->QueryInterface(iid, out);
}

// With no control the count is a constant 1, so a late Release during the form's destruction
// cannot start a second one.
uint32_t TActiveForm::ControlAddRef() { return FControl ? FControl->AddRef() : 1; }
uint32_t TActiveForm::ControlRelease() { return FControl ? FControl->Release() : 1; }

// ---- the control ---------------------------------------------------------------------------
TActiveFormControl::TActiveFormControl(const TActiveFormCreator& formClass) {
  // Counted before the form exists, so a failure must be balanced in the catch block: the
  // destructor does not run when the constructor throws.
  ComServer().CountObject(true);
  try {
    FForm = formClass();
    // Set before Initialize, which may already need the control.
    FForm->FControl = this;
    FForm->Initialize();
  } catch (...) {
    if (FForm) {
      FForm->FControl = nullptr;
      FForm->Destroy();
    }
    ComServer().CountObject(false);
    throw;
  }
}

TActiveFormControl::~TActiveFormControl() {
  if (FForm) {
    FForm->FControl = nullptr;
    FForm->Destroy();
  }
  ComServer().CountObject(false);
}

const DispatchTable& TActiveFormControl::Table() const {
  static const DispatchTable table;
  return table;
}

void* TActiveFormControl::QueryExtra(const IID& iid) { return FForm ? FForm->QueryFormInterface(iid) : nullptr; }

// ---- the factory ---------------------------------------------------------------------------
TActiveFormFactory::TActiveFormFactory(TComServerObject& server, TActiveFormCreator formClass, const CLSID& classId,
                                       std::string className, std::string description, int ToolboxBitmapID, std::string LicStr, uint32_t MiscStatus,
                                       TThreadingModel threadingModel)
    : TAutoObjectFactory(
          server,
          [formClass]() {
            auto* control = new TActiveFormControl(formClass);
            return ComPtr<IUnknown>::Adopt(static_cast<IDispatch*>(control));
          },
          classId, std::move(className), std::move(description), TClassInstancing::ciMultiInstance, threadingModel),
      FToolboxBitmapID(ToolboxBitmapID),
      FLicStr(std::move(LicStr)),
      FMiscStatus(MiscStatus) {}

void TActiveFormFactory::UpdateRegistry(bool Register) {
  TAutoObjectFactory::UpdateRegistry(Register);
  if (!Register) return;
  const std::string classKey = "CLSID\\" + GUIDToString(ClassID());
  SetString(classKey + "\\Control", "", "");
  SetString(classKey + "\\MiscStatus", "", "0");
  // Written in decimal: OLEMISC_SETCLIENTSITEFIRST with OLEMISC_ACTIVATEWHENVISIBLE is 0x20100 and
  // gives "131328".
  SetString(classKey + "\\MiscStatus\\1", "", std::to_string(FMiscStatus));
  SetString(classKey + "\\ToolboxBitmap32", "", ComServer().ServerFileName() + ", " + std::to_string(FToolboxBitmapID));
  SetString(classKey + "\\Verb", "", "");
}

}  // namespace qz::platform
