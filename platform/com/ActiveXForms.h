// ActiveX forms: a form that a container hosts as an ActiveX control.
//
// The factory (TActiveFormFactory) makes the control object
// (TActiveFormControl), which makes the form through the form class's
// creator, calls its Initialize and owns it: when the control's last
// reference goes, the form's Destroy runs (which frees it). The form's own
// interfaces (QueryFormInterface) are reached through the control, and
// their references count on the control.
//
// Registration adds the control keys to the class's keys: "Control",
// "MiscStatus" ("0") with "MiscStatus\1" (the misc status in decimal),
// "ToolboxBitmap32" (the module's file, the bitmap id) and "Verb".
//
// Also Outlook's PropertyPage interface, which a page of its Options dialog
// implements.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/com/ComServer.h"
#include "platform/forms/Forms.h"

namespace qz::platform {

// Miscellaneous status bits of a control (OLEMISC_).
constexpr uint32_t OLEMISC_RECOMPOSEONRESIZE = 0x1;
constexpr uint32_t OLEMISC_INSIDEOUT = 0x80;
constexpr uint32_t OLEMISC_ACTIVATEWHENVISIBLE = 0x100;
constexpr uint32_t OLEMISC_SETCLIENTSITEFIRST = 0x20000;
constexpr uint32_t OLEMISC_SIMPLEFRAME = 0x10000;
constexpr uint32_t OLEMISC_ACTSLIKELABEL = 0x2000;

// Outlook's PropertyPage {0006307E-0000-0000-C000-000000000046}.
extern const IID IID_PropertyPage;
class PropertyPage : public IUnknown {
 public:
  // The page's help file and help context.
  virtual HRESULT GetPageInfo(std::u16string& HelpFile, int32_t& HelpContext) = 0;
  // Whether the page holds changes not applied yet.
  virtual HRESULT Get_Dirty(bool& Dirty) = 0;
  // Applies the page's changes.
  virtual HRESULT Apply() = 0;
};

class TActiveFormControl;

// The base of ActiveX forms.
class TActiveForm : public TForm {
 public:
  explicit TActiveForm(TComponent* owner);

  // After the control made the form; nothing here.
  virtual void Initialize() {}
  // Frees the form (its destruction as the class library names it);
  // overrides do their work and then call the inherited Destroy last.
  virtual void Destroy();

  // The form's interface of that id (a reference added on the control), or
  // null; none here.
  virtual void* QueryFormInterface(const IID& iid);
  // The control hosting the form (null until it is made by one).
  TActiveFormControl* Control() const { return FControl; }

 protected:
  ~TActiveForm() override;
  // The IUnknown of the form's interfaces: that of the control.
  HRESULT ControlQueryInterface(const IID& iid, void** out);
  uint32_t ControlAddRef();
  uint32_t ControlRelease();

 private:
  friend class TActiveFormControl;
  TActiveFormControl* FControl = nullptr;
};

// Makes the form of an ActiveX form class (owner null: the control owns it).
using TActiveFormCreator = std::function<TActiveForm*()>;

// The ActiveX control class of the platform: hosts one form.
class TActiveFormControl : public DispatchObject {
 public:
  // Makes the form and runs its Initialize; a failure there frees the form
  // and passes on.
  explicit TActiveFormControl(const TActiveFormCreator& formClass);
  std::string TypeName() const override { return "ActiveFormControl"; }
  TActiveForm* Form() const { return FForm; }

 protected:
  // The form's Destroy.
  ~TActiveFormControl() override;
  const DispatchTable& Table() const override;
  void* QueryExtra(const IID& iid) override;

 private:
  TActiveForm* FForm = nullptr;
};

// The factory of an ActiveX form class: a multi-instance class named
// `className` (its ProgID as the class factory makes it), described by
// `description`.
class TActiveFormFactory : public TAutoObjectFactory {
 public:
  // Adds itself to `server` (which owns it). LicStr empty: no licence.
  TActiveFormFactory(TComServerObject& server, TActiveFormCreator formClass, const CLSID& classId,
                     std::string className, std::string description, int ToolboxBitmapID, std::string LicStr, uint32_t MiscStatus, TThreadingModel threadingModel);
  // The class keys and the control keys above.
  void UpdateRegistry(bool Register) override;

  int ToolboxBitmapID() const { return FToolboxBitmapID; }
  uint32_t MiscStatus() const { return FMiscStatus; }
  const std::string& LicString() const { return FLicStr; }

 private:
  int FToolboxBitmapID;
  std::string FLicStr;
  uint32_t FMiscStatus;
};

}  // namespace qz::platform
