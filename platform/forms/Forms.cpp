#include "platform/forms/Forms.h"

#include <algorithm>
#include <mutex>

#include "platform/forms/ModalDriver.h"
#include "platform/rtl/Classes.h"
#include "platform/win/Processes.h"

namespace qz::platform {

namespace {

// Posted to a form by Release; frees it.
constexpr UINT CM_RELEASE = 0xB000 + 33;

const char* const kCannotFocus = "Cannot focus a disabled or invisible window";

struct Bitmap {
  std::string Name;
  int Width;
  int Height;
};

std::mutex gResourceLock;
std::vector<Bitmap>& Bitmaps() {
  static auto* bitmaps = new std::vector<Bitmap>();
  return *bitmaps;
}

// The first visible, enabled button below `parent` (through the parent tree) that `wanted` accepts.
template <class Pred>
TButton* FindDialogButton(const TWinControl& parent, Pred wanted) {
  for (int i = 0; i < parent.ControlCount(); ++i) {
    TControl* c = parent.Controls(i);
    if (!c->GetVisible() || !c->GetEnabled()) continue;
    if (auto* b = dynamic_cast<TButton*>(c); b && wanted(*b)) return b;
    if (auto* w = dynamic_cast<TWinControl*>(c))
      if (TButton* b = FindDialogButton(*w, wanted)) return b;
  }
  return nullptr;
}

}  // namespace

// ---- TComponent ---------------------------------------------------------------------------------
TComponent::TComponent(TComponent* owner) : FOwner(owner) {
  if (owner) owner->FComponents.push_back(this);
}

TComponent::~TComponent() {
  while (!FComponents.empty()) {
    TComponent* c = FComponents.back();
    FComponents.pop_back();
    c->FOwner = nullptr;
    delete c;
  }
  if (FOwner) {
    auto& siblings = FOwner->FComponents;
    siblings.erase(std::find(siblings.begin(), siblings.end(), this));
  }
}

void TComponent::SetName(const std::string& name) {
  if (FOwner && !name.empty())
    for (TComponent* c : FOwner->FComponents)
      if (c != this && SameText(c->FName, name)) throw EComponentError("A component named " + name + " already exists");
  FName = name;
}

TComponent* TComponent::Components(int index) const {
  if (index < 0 || index >= ComponentCount()) throw EListError("List index out of bounds (" + IntToStr(index) + ")");
  return FComponents[static_cast<size_t>(index)];
}

TComponent* TComponent::FindComponent(const std::string& name) const {
  if (name.empty()) return nullptr;
  for (TComponent* c : FComponents)
    if (SameText(c->FName, name)) return c;
  return nullptr;
}

// ---- TControl -----------------------------------------------------------------------------------
TControl::TControl(TComponent* owner) : TComponent(owner), FThread(GetCurrentThreadId()) {}

TControl::~TControl() {
  if (FParent) {
    auto& siblings = FParent->FControls;
    siblings.erase(std::find(siblings.begin(), siblings.end(), this));
  }
}

void TControl::CheckThread() const {
  if (GetCurrentThreadId() != FThread) throw EInvalidOperation(ClassName() + " touched outside its UI thread");
}

TWinControl* TControl::GetParent() const {
  CheckThread();
  return FParent;
}

void TControl::SetParent(TWinControl* parent) {
  CheckThread();
  if (parent == FParent) return;
  if (parent == this) throw EInvalidOperation("A control cannot have itself as its parent");
  if (FParent) {
    auto& siblings = FParent->FControls;
    siblings.erase(std::find(siblings.begin(), siblings.end(), this));
  }
  FParent = parent;
  if (parent) parent->FControls.push_back(this);
}

std::u16string TControl::GetText() const {
  CheckThread();
  return FText;
}

void TControl::SetText(const std::u16string& text) {
  CheckThread();
  if (text == FText) return;
  FText = text;
  TextChanged();
}

bool TControl::GetVisible() const {
  CheckThread();
  return FVisible;
}

void TControl::SetVisible(bool visible) {
  CheckThread();
  FVisible = visible;
}

bool TControl::GetEnabled() const {
  CheckThread();
  return FEnabled;
}

void TControl::SetEnabled(bool enabled) {
  CheckThread();
  FEnabled = enabled;
}

bool TControl::UserInput(const std::u16string&) {
  CheckThread();
  return false;
}

TForm* GetParentForm(const TControl* control) {
  if (!control) return nullptr;
  control->CheckThread();
  const TControl* top = control;
  while (top->FParent) top = top->FParent;
  return dynamic_cast<TForm*>(const_cast<TControl*>(top));
}

// ---- TWinControl --------------------------------------------------------------------------------
TWinControl::TWinControl(TComponent* owner)
    : TControl(owner), FHandle(AllocateHWnd([this](TMessage& m) { WndProc(m); })) {}

TWinControl::~TWinControl() {
  DeallocateHWnd(FHandle);
  // The form keeps no pointer to a control that goes, nor to one below it (no
  // thread check here: any thread may free).
  TForm* form = nullptr;
  for (TWinControl* p = FParent; p; p = p->FParent)
    if (auto* f = dynamic_cast<TForm*>(p)) form = f;
  if (form)
    for (TWinControl* a = form->FActiveControl; a; a = a->FParent)
      if (a == this) {
        form->FActiveControl = nullptr;
        break;
      }
  for (TControl* c : FControls) c->FParent = nullptr;
  FControls.clear();
}

int TWinControl::ControlCount() const {
  CheckThread();
  return static_cast<int>(FControls.size());
}

TControl* TWinControl::Controls(int index) const {
  CheckThread();
  if (index < 0 || index >= static_cast<int>(FControls.size()))
    throw EListError("List index out of bounds (" + IntToStr(index) + ")");
  return FControls[static_cast<size_t>(index)];
}

void TWinControl::SetMessageHandler(UINT msg, TWndMethod handler) {
  CheckThread();
  for (auto& h : FHandlers)
    if (h.first == msg) {
      h.second = std::move(handler);
      return;
    }
  FHandlers.emplace_back(msg, std::move(handler));
}

void TWinControl::WndProc(TMessage& message) {
  for (auto& h : FHandlers)
    if (h.first == message.Msg) {
      TWndMethod handler = h.second;  // the handler may replace itself
      handler(message);
      return;
    }
  DefaultHandler(message);
}

void TWinControl::DefaultHandler(TMessage&) {}

bool TWinControl::CanFocus() const {
  TForm* form = GetParentForm(this);
  if (!form) return false;
  for (const TControl* c = this; c != form; c = c->FParent)
    if (!c->FVisible || !c->FEnabled) return false;
  return true;
}

void TWinControl::SetFocus() {
  CheckThread();
  TForm* form = GetParentForm(this);
  if (!form || !CanFocus() || !form->FVisible || !form->FEnabled) throw EInvalidOperation(kCannotFocus);
  if (form != this) form->FActiveControl = this;
}

bool TWinControl::Focused() const {
  TForm* form = GetParentForm(this);
  return form && form->FActiveControl == this;
}

// ---- TForm --------------------------------------------------------------------------------------
TForm::TForm(TComponent* owner) : TWinControl(owner) { FVisible = false; }

TForm::~TForm() = default;

void TForm::SetVisible(bool visible) {
  CheckThread();
  if (visible == FVisible) return;
  FVisible = visible;
  if (visible && OnShow) OnShow(this);
}

TCloseAction TForm::DoClose() {
  TCloseAction action = caHide;
  if (OnClose) OnClose(this, action);
  return action;
}

void TForm::Close() {
  CheckThread();
  if (FModal) {
    FModalResult = mrCancel;
    return;
  }
  TCloseAction action = DoClose();
  if (action == caHide)
    Hide();
  else if (action == caFree)
    Release();
}

int TForm::ShowModal() {
  CheckThread();
  if (FVisible || FModal) throw EInvalidOperation("Cannot make a visible window modal");
  TModalDriver* driver = GetModalDriver();
  FModal = true;
  FModalResult = mrNone;
  try {
    Show();
    if (driver) driver->Shown(*this);
    for (;;) {
      if (FModalResult == mrNone && !(driver && driver->Act(*this))) {
        // Nobody acts any more: the form goes with mrCancel whatever OnClose chooses.
        FModalResult = mrCancel;
        if (DoClose() == caFree) Release();
        break;
      }
      if (FModalResult == mrNone) continue;
      TCloseAction action = DoClose();
      if (action == caNone) {
        FModalResult = mrNone;
        continue;
      }
      if (action == caFree) Release();
      break;
    }
  } catch (...) {
    FModal = false;
    FVisible = false;
    if (driver) driver->Ended(*this, mrNone);
    throw;
  }
  FModal = false;
  Hide();
  if (driver) driver->Ended(*this, FModalResult);
  return FModalResult;
}

int TForm::GetModalResult() const {
  CheckThread();
  return FModalResult;
}

void TForm::SetModalResult(int result) {
  CheckThread();
  FModalResult = result;
}

bool TForm::GetKeyPreview() const {
  CheckThread();
  return FKeyPreview;
}

void TForm::SetKeyPreview(bool preview) {
  CheckThread();
  FKeyPreview = preview;
}

TWinControl* TForm::GetActiveControl() const {
  CheckThread();
  return FActiveControl;
}

void TForm::SetActiveControl(TWinControl* control) {
  CheckThread();
  if (control && (control == this || GetParentForm(control) != this || !control->CanFocus()))
    throw EInvalidOperation(kCannotFocus);
  FActiveControl = control;
}

void TForm::PressKey(WORD key, TShiftState shift) {
  CheckThread();
  if (shift == 0 && (key == VK_ESCAPE || key == VK_RETURN)) {
    TButton* button = nullptr;
    if (key == VK_ESCAPE) {
      button = FindDialogButton(*this, [](TButton& b) { return b.GetCancel(); });
    } else if (auto* focused = dynamic_cast<TButton*>(FActiveControl); focused && focused->CanFocus()) {
      button = focused;
    } else {
      button = FindDialogButton(*this, [](TButton& b) { return b.GetDefault(); });
    }
    if (button) {
      button->Click();
      return;
    }
  }
  bool formSees = FKeyPreview || !FActiveControl;
  if (!formSees) return;
  if (OnKeyDown) {
    OnKeyDown(this, key, shift);
    if (key == 0) return;
  }
  char ch = key == VK_ESCAPE ? '\x1b' : key == VK_RETURN ? '\r' : '\0';
  if (ch && OnKeyPress) OnKeyPress(this, ch);
}

void TForm::Release() {
  CheckThread();
  PostMessage(Handle(), CM_RELEASE, 0, 0);
}

void TForm::DefaultHandler(TMessage& message) {
  switch (message.Msg) {
    case WM_CLOSE: Close(); break;
    case WM_KEYDOWN: PressKey(static_cast<WORD>(message.WParam)); break;
    case CM_RELEASE: delete this; break;
    default: TWinControl::DefaultHandler(message);
  }
}

// ---- controls -----------------------------------------------------------------------------------
int TEdit::GetSelStart() const {
  CheckThread();
  return FSelStart;
}

int TEdit::GetSelLength() const {
  CheckThread();
  return FSelLength;
}

void TEdit::SetSelStart(int start) {
  CheckThread();
  int length = static_cast<int>(FText.size());
  FSelStart = std::clamp(start, 0, length);
  FSelLength = 0;
}

void TEdit::SetSelLength(int length) {
  CheckThread();
  FSelLength = std::clamp(length, 0, static_cast<int>(FText.size()) - FSelStart);
}

void TEdit::SelectAll() {
  CheckThread();
  FSelStart = 0;
  FSelLength = static_cast<int>(FText.size());
}

bool TEdit::UserInput(const std::u16string& value) {
  SetText(value);
  FSelStart = static_cast<int>(FText.size());
  FSelLength = 0;
  return true;
}

void TEdit::TextChanged() {
  FSelStart = 0;
  FSelLength = 0;
}

int TButton::GetModalResult() const {
  CheckThread();
  return FModalResult;
}

void TButton::SetModalResult(int result) {
  CheckThread();
  FModalResult = result;
}

bool TButton::GetDefault() const {
  CheckThread();
  return FDefault;
}

void TButton::SetDefault(bool value) {
  CheckThread();
  FDefault = value;
}

bool TButton::GetCancel() const {
  CheckThread();
  return FCancel;
}

void TButton::SetCancel(bool value) {
  CheckThread();
  FCancel = value;
}

void TButton::Click() {
  CheckThread();
  if (TForm* form = GetParentForm(this)) form->SetModalResult(FModalResult);
  if (OnClick) OnClick(this);
}

int TProgressBar::GetMin() const {
  CheckThread();
  return FMin;
}

int TProgressBar::GetMax() const {
  CheckThread();
  return FMax;
}

int TProgressBar::GetPosition() const {
  CheckThread();
  return FPosition;
}

void TProgressBar::SetMin(int value) {
  CheckThread();
  if (value > FMax) throw EInvalidOperation(ClassName() + " property out of range");
  FMin = value;
  FPosition = std::clamp(FPosition, FMin, FMax);
}

void TProgressBar::SetMax(int value) {
  CheckThread();
  if (value < FMin) throw EInvalidOperation(ClassName() + " property out of range");
  FMax = value;
  FPosition = std::clamp(FPosition, FMin, FMax);
}

void TProgressBar::SetPosition(int value) {
  CheckThread();
  FPosition = std::clamp(value, FMin, FMax);
}

void RegisterBitmapResource(const std::string& name, int width, int height) {
  std::lock_guard<std::mutex> guard(gResourceLock);
  for (Bitmap& b : Bitmaps())
    if (SameText(b.Name, name)) {
      b = Bitmap{name, width, height};
      return;
    }
  Bitmaps().push_back(Bitmap{name, width, height});
}

void TImage::LoadFromResourceName(const std::string& name) {
  CheckThread();
  std::lock_guard<std::mutex> guard(gResourceLock);
  for (const Bitmap& b : Bitmaps())
    if (SameText(b.Name, name)) {
      FPicture = b.Name;
      FWidth = b.Width;
      FHeight = b.Height;
      return;
    }
  throw EResNotFound("Resource " + name + " not found");
}

std::string TImage::GetPictureName() const {
  CheckThread();
  return FPicture;
}

int TImage::GetPictureWidth() const {
  CheckThread();
  return FWidth;
}

int TImage::GetPictureHeight() const {
  CheckThread();
  return FHeight;
}

// ---- TApplication -------------------------------------------------------------------------------
TApplication::TApplication() : TComponent(nullptr) {}

void TApplication::Initialize() { SetMainThread(); }

HWND TApplication::GetHandle() const { return FHandle; }

void TApplication::SetHandle(HWND window) { FHandle = window; }

void TApplication::ProcessMessages() { platform::ProcessMessages(); }

TApplication& Application() {
  static auto* application = new TApplication;  // lives as long as the process
  return *application;
}

void DoneApplication() {
  TApplication& application = Application();
  while (application.ComponentCount() > 0) delete application.Components(application.ComponentCount() - 1);
  application.SetHandle(nullptr);
}

}  // namespace qz::platform
