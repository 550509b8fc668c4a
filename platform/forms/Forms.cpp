/*
 * Plays a form and its controls without a screen: state lives in plain fields, and a modal driver
 * stands in for the user. Two trees overlap: the component tree owns and frees, the parent tree
 * places controls and decides reachability, focus and key preview. Mouse input runs through Press,
 * keys through PressKey and TypeChar to the active control, and focus changes on a visible form
 * through ChangeFocus. A control belongs to the thread that made it, which CheckThread enforces.
 * Closing a modal form only sets a result; the loop in ShowModal then asks OnClose.
 */
#include "platform/forms/Forms.h"

#include <algorithm>
#include <mutex>

#include "platform/forms/MessageBoxes.h"
#include "platform/forms/ModalDriver.h"
#include "platform/forms/StdCtrls2.h"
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
  // Depth first in control order. A hidden or disabled container is skipped with everything in it,
  // so a button on a hidden page is not found.
  for (int i = 0; i < parent.ControlCount(); ++i) {
    TControl* c = parent.Controls(i);
    if (!c->GetVisible() || !c->GetEnabled()) continue;
    if (auto* b = dynamic_cast<TButton*>(c); b && wanted(*b)) return b;
    if (auto* w = dynamic_cast<TWinControl*>(c))
      if (TButton* b = FindDialogButton(*w, wanted)) return b;
  }
  return nullptr;
}

std::mutex gMouseLock;
TPoint gMousePos;

// The control and its parents are visible and enabled.
bool Reachable(const TControl& control) {
  for (const TControl* c = &control; c; c = c->GetParent())
    if (!c->GetVisible() || !c->GetEnabled()) return false;
  return true;
}

}  // namespace

// ---- TComponent ---------------------------------------------------------------------------------
TComponent::TComponent(TComponent* owner) : FOwner(owner) {
  if (owner) owner->FComponents.push_back(this);
}

// Marks the whole owned tree before the first component is freed, so a destructor can tell that
// its relatives are going too.
void TComponent::Destroying() {
  FState |= csDestroying;
  for (TComponent* c : FComponents) c->Destroying();
}

void TComponent::Loaded() { FState &= static_cast<TComponentState>(~csLoading); }

void NotifyLoaded(TComponent& Root) {
  // Owned components come first: when Loaded runs for a component, those below it have already
  // left the loading state.
  for (int i = 0; i < Root.ComponentCount(); ++i) NotifyLoaded(*Root.Components(i));
  Root.Loaded();
}

TComponent::~TComponent() {
  Destroying();
  // Frees from last to first and rereads the list each round, since a destructor may free a
  // sibling. The child is taken off the list and its FOwner cleared before the delete; otherwise
  // its own destructor would search for itself in a list it has already left.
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

// Names are unique among the components of one owner, but empty names may repeat. The check comes
// before the assignment, so a refused name leaves the old one in place.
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
  // Returning early also keeps the control's place among its siblings; setting another parent
  // appends it at the end of that parent's list.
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
  // Assigning the same text does not reach TextChanged, so an edit neither loses its selection nor
  // fires OnChange.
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

int TControl::GetLeft() const {
  CheckThread();
  return FLeft;
}

int TControl::GetTop() const {
  CheckThread();
  return FTop;
}

int TControl::GetWidth() const {
  CheckThread();
  return FWidth;
}

int TControl::GetHeight() const {
  CheckThread();
  return FHeight;
}

void TControl::SetLeft(int value) { SetBounds(value, FTop, FWidth, FHeight); }
void TControl::SetTop(int value) { SetBounds(FLeft, value, FWidth, FHeight); }
void TControl::SetWidth(int value) { SetBounds(FLeft, FTop, value, FHeight); }
void TControl::SetHeight(int value) { SetBounds(FLeft, FTop, FWidth, value); }

void TControl::SetBounds(int left, int top, int width, int height) {
  CheckThread();
  // The four single setters come through here as well, so one call gives at most one Resized,
  // however many of the values change.
  if (left == FLeft && top == FTop && width == FWidth && height == FHeight) return;
  FLeft = left;
  FTop = top;
  FWidth = width;
  FHeight = height;
  Resized();
}

TPoint TControl::ClientToScreen(TPoint p) const {
  CheckThread();
  // Sums the offsets from this control up to the topmost parent, the form's own position included.
  // For a button at (10, 20) on a form at (100, 50), the point (3, 4) becomes (113, 74).
  for (const TControl* c = this; c; c = c->FParent) {
    p.X += c->FLeft;
    p.Y += c->FTop;
  }
  return p;
}

TPoint TControl::ScreenToClient(TPoint p) const {
  TPoint origin = ClientToScreen(TPoint{});
  return TPoint{p.X - origin.X, p.Y - origin.Y};
}

TCursor TControl::GetCursor() const {
  CheckThread();
  return FCursor;
}

void TControl::SetCursor(TCursor cursor) {
  CheckThread();
  FCursor = cursor;
}

void TControl::Click() {
  CheckThread();
  if (OnClick) OnClick(this);
}

void TControl::DblClick() {
  CheckThread();
  if (OnDblClick) OnDblClick(this);
}

bool TControl::UserInput(const std::u16string&) {
  CheckThread();
  return false;
}

bool TControl::UserClick() { return UserClickAt(TPoint{FWidth / 2, FHeight / 2}); }

bool TControl::UserClickAt(TPoint p) { return Press(p, false); }

bool TControl::UserDblClick() { return UserDblClickAt(TPoint{FWidth / 2, FHeight / 2}); }

bool TControl::UserDblClickAt(TPoint p) { return Press(p, true); }

// Plays one or two left presses at p. False means that the control or a parent is hidden or
// disabled; True can also mean that only a focus change was tried, because the control being left
// kept the focus.
bool TControl::Press(TPoint p, bool twice) {
  CheckThread();
  if (!Reachable(*this)) return false;
  TForm* form = GetParentForm(this);
  auto* windowed = dynamic_cast<TWinControl*>(this);
  if (windowed && form && form != this && form->GetVisible() && form->GetActiveControl() != windowed) {
    // A real click moves the focus before the mouse events, so the exit handler of the control
    // being left runs first and can stop the press.
    windowed->SetFocus();
    if (form->GetActiveControl() != windowed) return true;  // the control that was left kept the focus
  }
  SetMouseCursorPos(ClientToScreen(p));
  for (int press = 0; press < (twice ? 2 : 1); ++press) {
    if (OnMouseDown) OnMouseDown(this, mbLeft, GetHeldKeys(), p.X, p.Y);
    bool clicked = false;
    // MouseClick returns True when it has dealt with the click itself; Click is then left out.
    // Only the first press asks it. A double click thus runs down, up, Click, down, up, DblClick.
    if (press == 0) clicked = MouseClick(p);
    if (OnMouseUp) OnMouseUp(this, mbLeft, GetHeldKeys(), p.X, p.Y);
    if (press == 0 && !clicked) Click();
    if (press == 1) DblClick();
  }
  return true;
}

// Copies straight into the fields, so neither TextChanged nor Resized runs for the copy. Name,
// owner and parent are not taken over: the copy belongs to its own owner and must be placed by the
// caller.
void TControl::AssignPublished(const TControl& Source) {
  CheckThread();
  FText = Source.FText;
  FVisible = Source.FVisible;
  FEnabled = Source.FEnabled;
  FLeft = Source.FLeft;
  FTop = Source.FTop;
  FWidth = Source.FWidth;
  FHeight = Source.FHeight;
  FCursor = Source.FCursor;
  SetTag(Source.GetTag());
  SetHint(*this, GetHint(Source));
  SetFont(*this, GetFont(Source));
  OnClick = Source.OnClick;
  OnDblClick = Source.OnDblClick;
  OnMouseDown = Source.OnMouseDown;
  OnMouseUp = Source.OnMouseUp;
  auto* to = dynamic_cast<TWinControl*>(this);
  auto* from = dynamic_cast<const TWinControl*>(&Source);
  if (to && from) {
    to->OnEnter = from->OnEnter;
    to->OnExit = from->OnExit;
    to->OnKeyDown = from->OnKeyDown;
    to->OnKeyPress = from->OnKeyPress;
  }
}

namespace {
// One state per thread, so tests that hold keys on different threads do not disturb each other.
thread_local TShiftState tHeldKeys = 0;
}  // namespace

TShiftState GetHeldKeys() { return tHeldKeys; }

// Scopes nest: each puts back the keys it found, so they must end in the reverse order of their
// start, as local variables do.
THeldKeysScope::THeldKeysScope(TShiftState Keys) : FPrevious(tHeldKeys) { tHeldKeys = Keys; }

THeldKeysScope::~THeldKeysScope() { tHeldKeys = FPrevious; }

TPoint GetMouseCursorPos() {
  std::lock_guard<std::mutex> guard(gMouseLock);
  return gMousePos;
}

void SetMouseCursorPos(TPoint p) {
  std::lock_guard<std::mutex> guard(gMouseLock);
  gMousePos = p;
}

TControl* CloneControl(const TControl& Source, TComponent* Owner) {
  TControl* copy = CreateControlByClass(Source.ClassName(), Owner);
  try {
    // The copy is not returned when assigning fails, so it is freed here and the owner is not left
    // with a half-filled control.
    copy->AssignPublished(Source);
  } catch (...) {
    delete copy;
    throw;
  }
  return copy;
}

TForm* GetParentForm(const TControl* control) {
  if (!control) return nullptr;
  control->CheckThread();
  // Climbs to the very top, so a form placed on another form yields the outer one. Null when the
  // topmost parent is no form, as for a control not placed yet; a form without a parent yields
  // itself.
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
  // Climbing from the active control finds this one even when the focus sits on a control
  // somewhere below it. The focus is dropped without OnExit.
  if (form)
    for (TWinControl* a = form->FActiveControl; a; a = a->FParent)
      if (a == this) {
        form->FActiveControl = nullptr;
        break;
      }
  // Child controls are only detached here. Those this control owns are freed later, in
  // ~TComponent, when FControls no longer exists; with a null parent their destructors do not
  // reach for it.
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
      // One handler per message: a second registration replaces the first, and a registered
      // handler keeps the message from DefaultHandler.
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

void TWinControl::DefaultHandler(TMessage& message) {
  // The notification code is the high word of WParam; the low word holds the control's id and is
  // ignored here.
  if (message.Msg == CN_COMMAND && ((message.WParam >> 16) & 0xFFFF) == BN_CLICKED) Click();
}

HWND TWinControl::GetParentWindow() const {
  CheckThread();
  return FParentWindow;
}

void TWinControl::SetParentWindow(HWND window) {
  CheckThread();
  FParentWindow = window;
}

bool TWinControl::WantsKey(WORD) const { return false; }

void TWinControl::DoEnter() {
  if (OnEnter) OnEnter(this);
}

void TWinControl::DoExit() {
  if (OnExit) OnExit(this);
}

void TWinControl::KeyDown(WORD& key, TShiftState shift) {
  CheckThread();
  TForm* form = GetParentForm(this);
  // With key preview the form sees the key before the control. Setting the key to 0 swallows it,
  // and the control's own handler is not run.
  if (form && form != this && form->FKeyPreview && form->OnKeyDown) {
    form->OnKeyDown(form, key, shift);
    if (key == 0) return;
  }
  if (OnKeyDown) OnKeyDown(this, key, shift);
}

void TWinControl::WMChar(char16_t& key) {
  CheckThread();
  TForm* form = GetParentForm(this);
  // Handlers take a single byte, so a character beyond ASCII is shown to them as "?". The real
  // character is kept in key and replaced only if a handler changes what it was given: u00E9
  // passes through untouched when the handler leaves "?" alone.
  const char given = key < 0x80 ? static_cast<char>(key) : '?';
  char k = given;
  if (form && form != this && form->FKeyPreview && form->OnKeyPress) form->OnKeyPress(form, k);
  if (k && OnKeyPress) OnKeyPress(this, k);
  if (k == 0) {
    // A zero tells the caller that a handler swallowed the character; CharTyped does not run.
    key = 0;
    return;
  }
  // The cast through unsigned char avoids sign extension: a handler's byte 0xE9 becomes 0x00E9,
  // not 0xFFE9 where char is signed.
  if (k != given) key = static_cast<unsigned char>(k);
  CharTyped(key);
}

bool TWinControl::CanFocus() const {
  TForm* form = GetParentForm(this);
  if (!form) return false;
  // Stops below the form, whose own state is not asked, so a control can be made active before the
  // form is shown. SetFocus adds the test of the form itself.
  for (const TControl* c = this; c != form; c = c->FParent)
    if (!c->FVisible || !c->FEnabled) return false;
  return true;
}

void TWinControl::SetFocus() {
  CheckThread();
  TForm* form = GetParentForm(this);
  if (!form || !CanFocus() || !form->FVisible || !form->FEnabled) throw EInvalidOperation(kCannotFocus);
  if (form != this) form->ChangeFocus(this);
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
  // OnShow runs only on the change from hidden to visible. FVisible is set before it, so a handler
  // that calls Show again does not recurse.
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
    // OnClose is not asked here: the loop in ShowModal sees the result and calls DoClose, so the
    // event runs once per close.
    FModalResult = mrCancel;
    return;
  }
  TCloseAction action = DoClose();
  if (action == caHide)
    Hide();
  else if (action == caFree)
    Release();
}

// Runs the form until a result stands that OnClose accepts. Each round delivers posted messages,
// lets the driver act while there is no result, then asks OnClose. Without a driver the form ends
// with mrCancel unless showing it or a posted message has already set a result.
int TForm::ShowModal() {
  CheckThread();
  if (FVisible || FModal) throw EInvalidOperation("Cannot make a visible window modal");
  // Fetched once, so the driver that was told Shown is also the one told Ended, even if another is
  // installed meanwhile.
  TModalDriver* driver = GetModalDriver();
  FModal = true;
  FModalResult = mrNone;
  try {
    Show();
    if (driver) driver->Shown(*this);
    for (;;) {
      // As a modal loop does, the messages posted to this thread run before
      // the user's next move (a handler that posts itself work sees it done).
      if (FModalResult == mrNone) ProcessMessages();
      if (FModalResult == mrNone && !(driver && driver->Act(*this))) {
        // Nobody acts any more: the form goes with mrCancel whatever OnClose chooses.
        FModalResult = mrCancel;
        // caNone is not heeded here: with nobody left to act, a refused close would keep the loop
        // turning forever.
        if (DoClose() == caFree) Release();
        break;
      }
      if (FModalResult == mrNone) continue;
      TCloseAction action = DoClose();
      if (action == caNone) {
        // OnClose refused. The result must be cleared, or the next round would ask OnClose again
        // without giving the driver a turn.
        FModalResult = mrNone;
        continue;
      }
      // Release only posts a message; the form is still alive when its result is read below.
      if (action == caFree) Release();
      break;
    }
  } catch (...) {
    // The form must not stay modal or visible after an exception, or the next ShowModal would
    // refuse it. The driver hears Ended with mrNone, then the exception goes on to the caller.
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
  // Null is allowed and clears the active control. On a hidden form the choice is only remembered,
  // and no enter or exit event runs for it.
  if (control && (control == this || GetParentForm(control) != this || !control->CanFocus()))
    throw EInvalidOperation(kCannotFocus);
  if (FVisible)
    ChangeFocus(control);
  else
    FActiveControl = control;
}

void TForm::ChangeFocus(TWinControl* control) {
  // Counts every request, even one for the control that already has the focus. Say the count
  // becomes 5 and the exit handler calls SetFocus on its own control: the count becomes 6, that
  // call returns at once, and the outer change sees 6 instead of 5 and gives up. So a control can
  // hold the focus by taking it back in OnExit.
  const unsigned change = ++FFocusChanges;
  TWinControl* from = FActiveControl;
  if (from == control) return;
  if (from) {
    from->DoExit();
    if (FFocusChanges != change) return;  // the exit moved the focus itself
  }
  // Set before OnEnter, so the handler finds the new control active and may move the focus on.
  FActiveControl = control;
  if (control) control->DoEnter();
}

TForm::TBorderStyle TForm::GetBorderStyle() const {
  CheckThread();
  return FBorderStyle;
}

void TForm::SetBorderStyle(TBorderStyle style) {
  CheckThread();
  FBorderStyle = style;
}

TForm::TPosition TForm::GetPosition() const {
  CheckThread();
  return FPosition;
}

void TForm::SetPosition(TPosition position) {
  CheckThread();
  FPosition = position;
}

void TForm::PressKey(WORD key, TShiftState shift) {
  CheckThread();
  // Escape and Enter without modifiers go to the dialog's buttons first, unless the active control
  // claims the key through WantsKey. Escape looks for a Cancel button; Enter takes the focused
  // button, or else the Default one. When a button is clicked no key event runs; without one the
  // key is handled like any other.
  if (shift == 0 && (key == VK_ESCAPE || key == VK_RETURN) && !(FActiveControl && FActiveControl->WantsKey(key))) {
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
  TWinControl* target = FActiveControl ? FActiveControl : this;
  target->KeyDown(key, shift);
  // A key set to 0 by a handler yields no character, nor does one pressed with Ctrl or Alt.
  if (key == 0 || (shift & (ssCtrl | ssAlt))) return;
  // Only these three keys produce a character here; printable text comes in through TypeChar.
  char16_t ch = key == VK_ESCAPE ? u'\x1b' : key == VK_RETURN ? u'\r' : key == VK_BACK ? u'\b' : u'\0';
  if (ch) target->WMChar(ch);
}

void TForm::TypeChar(char16_t key) {
  CheckThread();
  TWinControl* target = FActiveControl ? FActiveControl : this;
  target->WMChar(key);
}

void TForm::TypeText(const std::u16string& text) {
  for (char16_t ch : text) TypeChar(ch);
}

void TForm::Release() {
  CheckThread();
  // Posted instead of freed at once, so that a form may release itself from one of its own
  // handlers, whose code still runs on it.
  PostMessage(Handle(), CM_RELEASE, 0, 0);
}

void TForm::DefaultHandler(TMessage& message) {
  switch (message.Msg) {
    case WM_CLOSE: Close(); break;
    case WM_KEYDOWN: PressKey(static_cast<WORD>(message.WParam)); break;
    // The form is gone after this line; no member may be touched on the way out.
    case CM_RELEASE: delete this; break;
    default: TWinControl::DefaultHandler(message);
  }
}

// ---- controls -----------------------------------------------------------------------------------
int TCustomEdit::GetSelStart() const {
  CheckThread();
  return FSelStart;
}

int TCustomEdit::GetSelLength() const {
  CheckThread();
  return FSelLength;
}

void TCustomEdit::SetSelStart(int start) {
  CheckThread();
  int length = static_cast<int>(FText.size());
  FSelStart = std::clamp(start, 0, length);
  // Moving the start drops the selection, so the start must be set before the length. With 5
  // characters, start 3 and then length 10 selects the last 2.
  FSelLength = 0;
}

void TCustomEdit::SetSelLength(int length) {
  CheckThread();
  FSelLength = std::clamp(length, 0, static_cast<int>(FText.size()) - FSelStart);
}

void TCustomEdit::SelectAll() {
  CheckThread();
  FSelStart = 0;
  FSelLength = static_cast<int>(FText.size());
}

std::u16string TCustomEdit::GetSelText() const {
  CheckThread();
  return FText.substr(static_cast<size_t>(FSelStart), static_cast<size_t>(FSelLength));
}

int TCustomEdit::GetMaxLength() const {
  CheckThread();
  return FMaxLength;
}

void TCustomEdit::SetMaxLength(int length) {
  CheckThread();
  // A negative limit becomes 0, which CharTyped reads as no limit.
  FMaxLength = std::max(length, 0);
}

bool TCustomEdit::GetReadOnly() const {
  CheckThread();
  return FReadOnly;
}

void TCustomEdit::SetReadOnly(bool value) {
  CheckThread();
  FReadOnly = value;
}

char16_t TCustomEdit::GetPasswordChar() const {
  CheckThread();
  return FPasswordChar;
}

void TCustomEdit::SetPasswordChar(char16_t ch) {
  CheckThread();
  FPasswordChar = ch;
}

bool TCustomEdit::UserInput(const std::u16string& value) {
  CheckThread();
  if (FReadOnly) return false;
  SetText(value);
  // SetText leaves the caret at the start when the text changes, and OnChange has already run by
  // then; only now does it move to the end, as after typing.
  FSelStart = static_cast<int>(FText.size());
  FSelLength = 0;
  return true;
}

void TCustomEdit::TextChanged() {
  // The old selection could reach past the end of a shorter text, so it is emptied before OnChange
  // can look at it.
  FSelStart = 0;
  FSelLength = 0;
  Change();
}

void TCustomEdit::Change() {
  if (OnChange) OnChange(this);
}

// Types one character over the selection, or deletes for a backspace. It works on a copy of the
// text, so a refused character leaves text and caret as they were.
void TCustomEdit::CharTyped(char16_t ch) {
  if (FReadOnly) return;
  std::u16string text = FText;
  size_t start = static_cast<size_t>(FSelStart);
  size_t length = static_cast<size_t>(FSelLength);
  if (ch == u'\b') {
    // Without a selection the character before the caret goes: "abcd" with the caret at 2 becomes
    // "acd" with the caret at 1. At the start there is nothing to delete.
    if (length == 0) {
      if (start == 0) return;
      --start;
      length = 1;
    }
    text.erase(start, length);
  } else {
    if (ch < u' ') return;
    // Counts the length after the replacement, so a full field still takes a character over a
    // selection: 5 characters with 2 selected and a limit of 5 give 5 - 2 + 1 = 4.
    if (FMaxLength > 0 && text.size() - length + 1 > static_cast<size_t>(FMaxLength)) return;
    text.replace(start, length, 1, ch);
    ++start;
  }
  if (text == FText) return;
  // Written directly, since SetText would send the caret back to the start through TextChanged.
  FText = text;
  FSelStart = static_cast<int>(start);
  FSelLength = 0;
  Change();
}

void TCustomEdit::AssignPublished(const TControl& Source) {
  TWinControl::AssignPublished(Source);
  // A source of another class gives only what the base class copies.
  if (auto* s = dynamic_cast<const TCustomEdit*>(&Source)) {
    FMaxLength = s->FMaxLength;
    FReadOnly = s->FReadOnly;
    FPasswordChar = s->FPasswordChar;
    OnChange = s->OnChange;
  }
}

bool TButtonControl::GetClicksDisabled() const {
  CheckThread();
  return FClicksDisabled;
}

void TButtonControl::SetClicksDisabled(bool value) {
  CheckThread();
  FClicksDisabled = value;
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
  // The form gets the button's result before OnClick runs, so the handler can still change it, for
  // instance back to mrNone to keep a modal form open.
  if (TForm* form = GetParentForm(this)) form->SetModalResult(FModalResult);
  TButtonControl::Click();
}

void TButton::AssignPublished(const TControl& Source) {
  TButtonControl::AssignPublished(Source);
  if (auto* s = dynamic_cast<const TButton*>(&Source)) {
    FModalResult = s->FModalResult;
    FDefault = s->FDefault;
    FCancel = s->FCancel;
  }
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
  // FMin must not exceed FMax, which std::clamp needs as well. To move a range of 0 to 100 up to
  // 200 to 300, set the maximum first; setting the minimum to 200 first raises.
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
  // Unlike the bounds, a position out of range does not raise: 150 in a range of 0 to 100 becomes
  // 100.
  FPosition = std::clamp(value, FMin, FMax);
}

void RegisterBitmapResource(const std::string& name, int width, int height) {
  std::lock_guard<std::mutex> guard(gResourceLock);
  for (Bitmap& b : Bitmaps())
    if (SameText(b.Name, name)) {
      // Registering a name again replaces the entry, so a lookup finds one bitmap per name.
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

// ---- TScreen ------------------------------------------------------------------------------------
TCursor TScreen::GetCursor() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FCursor;
}

void TScreen::SetCursor(TCursor cursor) {
  std::lock_guard<std::mutex> guard(FLock);
  FCursor = cursor;
  // Each call is recorded, even when the cursor stays the same, so a test sees every set and
  // restore in order.
  FHistory.push_back(cursor);
}

std::vector<TCursor> TScreen::CursorHistory() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FHistory;
}

void TScreen::ClearCursorHistory() {
  std::lock_guard<std::mutex> guard(FLock);
  FHistory.clear();
}

TScreen& Screen() {
  static auto* screen = new TScreen;  // lives as long as the process
  return *screen;
}

// ---- TApplication -------------------------------------------------------------------------------
TApplication::TApplication() : TComponent(nullptr) {}

void TApplication::Initialize() { SetMainThread(); }

HWND TApplication::GetHandle() const { return FHandle; }

void TApplication::SetHandle(HWND window) { FHandle = window; }

void TApplication::ProcessMessages() { platform::ProcessMessages(); }

void TApplication::HandleException(const Exception& error) {
  if (OnException) {
    OnException(error);
    return;
  }
  // Without a handler the error is shown in a message box owned by the main form, or by the
  // application's window when there is none.
  MessageBoxUtf8(FMainForm ? FMainForm->Handle() : FHandle, error.Message, "Error", MB_OK | MB_ICONERROR);
}

void TApplication::Run() {
  if (FMainForm && !FMainForm->GetVisible()) FMainForm->Show();
  while (!FTerminated) {
    try {
      const size_t delivered = platform::ProcessMessages();
      // Tested before idling: a message that ended the application must not be followed by a wait
      // for another one.
      if (FTerminated) break;
      // Idle work gets its turn only once a pass delivered nothing. If FIdle is unset or returns
      // False the thread sleeps until a message comes; True keeps the loop going.
      if (delivered > 0) continue;
      if (!FIdle || !FIdle()) platform::WaitMessage();
    } catch (const Exception& error) {
      // The try stands inside the loop, so an exception from a message or from idle work is
      // reported and the application carries on.
      HandleException(error);
    } catch (const std::exception& error) {
      HandleException(Exception(error.what()));
    }
  }
}

TApplication& Application() {
  static auto* application = new TApplication;  // lives as long as the process
  return *application;
}

void DoneApplication() {
  TApplication& application = Application();
  while (application.ComponentCount() > 0) delete application.Components(application.ComponentCount() - 1);
  // The application object itself stays; with its components freed, its window, main form, idle
  // work and end flag are reset so that Run can be used again in the same process.
  application.SetHandle(nullptr);
  application.FMainForm = nullptr;
  application.FIdle = nullptr;
  application.FTerminated = false;
}

}  // namespace qz::platform
