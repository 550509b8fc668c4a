// Headless forms and controls. Nothing is drawn: a form is its state (caption,
// visibility, modal result, focus) and its controls' state, and a window
// (platform/forms/Messages.h) to which any thread may post; the user's part
// is played by tests, directly (PressKey, Click) or through the modal driver
// (platform/forms/ModalDriver.h) that answers ShowModal.
//
// Ownership is the class library's: a component is freed by its owner, the
// last owned first; Parent is only the visual container. A control belongs
// to the thread that created it (its UI thread): touching its state from any
// other thread raises EInvalidOperation "<class> touched outside its UI
// thread". Only Handle, Name and the ownership lists may be read anywhere.
//
// Controls report the class names of the class library (ClassName), and a
// form finds them by Name. A new control kind is a subclass of TControl (no
// window) or TWinControl (window, focus) with its own properties, each
// starting with CheckThread; UserInput says what a user's entry does to it.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/forms/Messages.h"
#include "platform/rtl/SysUtils.h"
#include "platform/win/WinTypes.h"

namespace qz::platform {

class EInvalidOperation : public Exception { using Exception::Exception; };
class EComponentError : public Exception { using Exception::Exception; };
class EResNotFound : public Exception { using Exception::Exception; };
class EClassNotFound : public Exception { using Exception::Exception; };

// Modal results.
constexpr int mrNone = 0;
constexpr int mrOk = 1;
constexpr int mrCancel = 2;
constexpr int mrAbort = 3;
constexpr int mrRetry = 4;
constexpr int mrIgnore = 5;
constexpr int mrYes = 6;
constexpr int mrNo = 7;
constexpr int mrAll = 8;
constexpr int mrNoToAll = 9;
constexpr int mrYesToAll = 10;

// Virtual keys and shift state.
constexpr WORD VK_BACK = 0x08;
constexpr WORD VK_TAB = 0x09;
constexpr WORD VK_RETURN = 0x0D;
constexpr WORD VK_ESCAPE = 0x1B;
constexpr WORD VK_SPACE = 0x20;
constexpr WORD VK_END = 0x23;
constexpr WORD VK_HOME = 0x24;
constexpr WORD VK_LEFT = 0x25;
constexpr WORD VK_UP = 0x26;
constexpr WORD VK_RIGHT = 0x27;
constexpr WORD VK_DOWN = 0x28;
constexpr WORD VK_DELETE = 0x2E;
using TShiftState = uint8_t;
constexpr TShiftState ssShift = 1;
constexpr TShiftState ssAlt = 2;
constexpr TShiftState ssCtrl = 4;

// The modifier keys the user holds down on the calling thread while a move
// of theirs plays (a click, tick or double click with Ctrl held): handlers
// read them here, as OnClick and OnClickCheck carry none. 0 outside moves.
TShiftState GetHeldKeys();
// Holds Keys for the life of a scope and puts back the keys held before.
class THeldKeysScope {
 public:
  explicit THeldKeysScope(TShiftState Keys);
  ~THeldKeysScope();
  THeldKeysScope(const THeldKeysScope&) = delete;
  THeldKeysScope& operator=(const THeldKeysScope&) = delete;

 private:
  TShiftState FPrevious;
};

enum TCloseAction { caNone, caHide, caFree, caMinimize };
enum TMouseButton { mbLeft, mbRight, mbMiddle };

// Messages a control's window takes besides those of Messages.h: the
// notification a parent reflects back to the control that sent a command
// (CN_COMMAND, WParam's high word the code such as BN_CLICKED).
constexpr UINT WM_COMMAND = 0x0111;
constexpr UINT CN_COMMAND = 0xBC00 + WM_COMMAND;
constexpr WORD BN_CLICKED = 0;

struct TPoint {
  int X = 0;
  int Y = 0;
  bool operator==(const TPoint&) const = default;
};
struct TRect {
  int Left = 0;
  int Top = 0;
  int Right = 0;
  int Bottom = 0;
  bool operator==(const TRect&) const = default;
  bool Contains(TPoint p) const { return p.X >= Left && p.X < Right && p.Y >= Top && p.Y < Bottom; }
};

// Mouse cursors (TControl::SetCursor, Screen().SetCursor).
using TCursor = int16_t;
constexpr TCursor crDefault = 0;
constexpr TCursor crArrow = -2;
constexpr TCursor crHourGlass = -11;
constexpr TCursor crHandPoint = -21;

// Component state flags.
using TComponentState = uint8_t;
constexpr TComponentState csLoading = 1;
constexpr TComponentState csDesigning = 2;
constexpr TComponentState csDestroying = 4;

using TNotifyEvent = std::function<void(TObject* Sender)>;
using TCloseEvent = std::function<void(TObject* Sender, TCloseAction& Action)>;
using TKeyEvent = std::function<void(TObject* Sender, WORD& Key, TShiftState Shift)>;
// Key is the typed character; a wide character outside ASCII arrives as '?'
// and goes in unchanged unless the handler swallows it (Key := 0).
using TKeyPressEvent = std::function<void(TObject* Sender, char& Key)>;
using TMouseEvent = std::function<void(TObject* Sender, TMouseButton Button, TShiftState Shift, int X, int Y)>;

class TComponent : public TObject {
 public:
  // Joins the owner's components (none with a null owner).
  explicit TComponent(TComponent* owner);
  // Frees the owned components, last first, and leaves the owner.
  ~TComponent() override;
  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;

  const std::string& GetName() const { return FName; }
  // Raises EComponentError "A component named X already exists" when another
  // component of the owner has that name (ASCII case aside).
  void SetName(const std::string& name);
  TComponent* GetOwner() const { return FOwner; }
  int ComponentCount() const { return static_cast<int>(FComponents.size()); }
  // Raises EListError for an index out of range.
  TComponent* Components(int index) const;
  // The owned component of that name (ASCII case aside), or null.
  TComponent* FindComponent(const std::string& name) const;
  // A number kept for the program (0 at first).
  intptr_t GetTag() const { return FTag; }
  void SetTag(intptr_t tag) { FTag = tag; }
  // csLoading until Loaded ran, csDesigning never here, csDestroying once
  // the component's owner (or the component itself) began to free it.
  TComponentState ComponentState() const { return FState; }
  // After the component's description was read (NotifyLoaded): clears
  // csLoading. Overrides call the inherited Loaded first.
  virtual void Loaded();

 protected:
  void SetComponentState(TComponentState state) { FState = state; }

 private:
  // Marks the component and all it owns csDestroying.
  void Destroying();
  TComponent* FOwner;
  std::string FName;
  std::vector<TComponent*> FComponents;
  intptr_t FTag = 0;
  TComponentState FState = csLoading;
};

// Ends the loading of Root, as reading a form's description does: Loaded
// for every component Root owns (theirs first, in creation order), then for
// Root. A form calls it at the end of its constructor, once its controls and
// events are in place.
void NotifyLoaded(TComponent& Root);

class TWinControl;
class TForm;

class TControl : public TComponent {
 public:
  explicit TControl(TComponent* owner);
  ~TControl() override;

  TWinControl* GetParent() const;
  void SetParent(TWinControl* parent);
  // Caption and Text are one text, as in the class library.
  std::u16string GetText() const;
  void SetText(const std::u16string& text);
  std::u16string GetCaption() const { return GetText(); }
  void SetCaption(const std::u16string& text) { SetText(text); }
  bool GetVisible() const;
  virtual void SetVisible(bool visible);
  bool GetEnabled() const;
  void SetEnabled(bool enabled);
  // Position in the parent's client area and size, in pixels (all 0 at first).
  int GetLeft() const;
  int GetTop() const;
  int GetWidth() const;
  int GetHeight() const;
  void SetLeft(int value);
  void SetTop(int value);
  void SetWidth(int value);
  void SetHeight(int value);
  void SetBounds(int left, int top, int width, int height);
  // The point of the control's client area on the screen, and back (the
  // parents' positions added up; a form's Left/Top are on the screen).
  TPoint ClientToScreen(TPoint p) const;
  TPoint ScreenToClient(TPoint p) const;
  TCursor GetCursor() const;
  void SetCursor(TCursor cursor);

  // OnClick (overrides do the control's own part first).
  virtual void Click();
  // OnDblClick.
  virtual void DblClick();

  // What a user's entry of `value` does (the modal driver's edits); False
  // when the control takes no entry, as here.
  virtual bool UserInput(const std::u16string& value);
  // A user's click on the control at a point of its client area (the
  // middle when not given): the mouse cursor moves there, OnMouseDown, the
  // control's own response (MouseClick), OnMouseUp, then Click. A windowed
  // control takes the focus first; when the focus does not arrive (a control
  // that was left took it back) the click is dropped. False when the
  // control is not reachable (hidden or disabled, or a parent is).
  bool UserClick();
  bool UserClickAt(TPoint p);
  // The same, followed by a second press: DblClick after the second Click.
  bool UserDblClickAt(TPoint p);
  bool UserDblClick();

  // Copies the published properties of Source, a control of this class or
  // of a class below it, as streaming it out and back in does: texts,
  // visibility, enabled state, bounds, cursor, tag, hint, font, events and
  // each class's own published values; not the name, owner, parent,
  // children or run-time state (focus, a list's rows). Overrides call the
  // inherited one first.
  virtual void AssignPublished(const TControl& Source);

  // Raises EInvalidOperation unless called on the control's UI thread.
  void CheckThread() const;

  TNotifyEvent OnClick;
  TNotifyEvent OnDblClick;
  TMouseEvent OnMouseDown;
  TMouseEvent OnMouseUp;

 protected:
  // After the text changed.
  virtual void TextChanged() {}
  // The control's own response to a press of the left button at p (after
  // OnMouseDown); True when that response ran Click itself (a check box's
  // toggle), so that the press does not click again. Nothing here.
  virtual bool MouseClick(TPoint) { return false; }
  // The bounds changed.
  virtual void Resized() {}

  std::u16string FText;
  bool FVisible = true;
  bool FEnabled = true;

 private:
  friend class TWinControl;
  friend TForm* GetParentForm(const TControl* control);
  bool Press(TPoint p, bool twice);
  DWORD FThread;
  TWinControl* FParent = nullptr;
  int FLeft = 0;
  int FTop = 0;
  int FWidth = 0;
  int FHeight = 0;
  TCursor FCursor = crDefault;
};

// The mouse's position on the screen, moved by users' clicks (UserClickAt).
TPoint GetMouseCursorPos();
void SetMouseCursorPos(TPoint p);

// The class library's control classes made by name (CreateControlByClass),
// as a form's reader does: every control class of platform/forms is known;
// other units register theirs with RegisterControlClass<C>(). A later
// registration of the same class name replaces the earlier.
using TControlCreator = std::function<TControl*(TComponent* Owner)>;
void RegisterControlClass(const std::string& ClassName, TControlCreator Creator);
template <class C>
void RegisterControlClass() {
  C probe(nullptr);
  RegisterControlClass(probe.ClassName(), [](TComponent* Owner) -> TControl* { return new C(Owner); });
}
// A new control of that class owned by Owner; raises EClassNotFound
// "Class X not found" for a class nobody registered.
TControl* CreateControlByClass(const std::string& ClassName, TComponent* Owner);
// A new control of Source's class, owned by Owner, with Source's published
// properties (AssignPublished); the caller owns it when Owner is null.
// Raises EClassNotFound like CreateControlByClass.
TControl* CloneControl(const TControl& Source, TComponent* Owner);

class TWinControl : public TControl {
 public:
  // Allocates the control's window on the calling thread.
  explicit TWinControl(TComponent* owner);
  ~TWinControl() override;

  // Any thread may read it.
  HWND Handle() const { return FHandle; }
  int ControlCount() const;
  TControl* Controls(int index) const;
  // Messages numbered `msg` go to `handler` (a message map entry; replaces an earlier one).
  void SetMessageHandler(UINT msg, TWndMethod handler);
  // The control and its parents up to the form are visible and enabled.
  bool CanFocus() const;
  // Makes the control its form's active control; raises EInvalidOperation
  // "Cannot focus a disabled or invisible window" unless CanFocus. The
  // control that had the focus is left first (DoExit, OnExit); when that
  // moves the focus itself (a check that takes the focus back) the change
  // stops there. Then the new control is entered (DoEnter, OnEnter).
  void SetFocus();
  bool Focused() const;
  // A window outside the forms layer that the control sits in (a control
  // placed into a foreign window has no Parent); null when none.
  HWND GetParentWindow() const;
  void SetParentWindow(HWND window);
  // The key would be the control's own rather than the dialog's (Enter or
  // Escape that a multi-line edit takes); False here.
  virtual bool WantsKey(WORD key) const;

  // The user's key and character reach the focused control: KeyDown (the
  // form's OnKeyDown first with KeyPreview, then the control's OnKeyDown;
  // Key := 0 swallows it) and WMChar (the character message: the form's
  // OnKeyPress with KeyPreview, the control's OnKeyPress, then, when the
  // character was not swallowed, CharTyped). Overrides of WMChar filter
  // characters before anyone sees them.
  virtual void KeyDown(WORD& key, TShiftState shift);
  virtual void WMChar(char16_t& key);

  TNotifyEvent OnEnter;
  TNotifyEvent OnExit;
  TKeyEvent OnKeyDown;
  TKeyPressEvent OnKeyPress;

 protected:
  // Messages without a handler: CN_COMMAND with BN_CLICKED clicks the
  // control; nothing else here.
  virtual void DefaultHandler(TMessage& message);
  // Focus arrives / leaves: OnEnter / OnExit.
  virtual void DoEnter();
  virtual void DoExit();
  // What the control does with a character nobody swallowed; nothing here.
  virtual void CharTyped(char16_t) {}

 private:
  friend class TControl;
  friend class TForm;
  void WndProc(TMessage& message);
  HWND FHandle;
  HWND FParentWindow = nullptr;
  std::vector<std::pair<UINT, TWndMethod>> FHandlers;
  std::vector<TControl*> FControls;
};

class TForm : public TWinControl {
 public:
  // Hidden until shown.
  explicit TForm(TComponent* owner);
  ~TForm() override;

  // True shows the form (OnShow when it was hidden), false hides it.
  void SetVisible(bool visible) override;
  void Show() { SetVisible(true); }
  void Hide() { SetVisible(false); }
  // A modal form ends with mrCancel. Any other runs OnClose with caHide and
  // then hides (caHide), releases (caFree) or leaves (caNone, caMinimize) it.
  void Close();
  // Shows the form and lets the modal driver play the user until the modal
  // result is set and OnClose agrees (an action other than caNone); the
  // thread's posted messages are dispatched before each move of the user
  // (ProcessMessages), so a handler's posted work runs while the form is
  // modal and may end it; without
  // a driver, or when the driver has nothing more to do, the result is
  // mrCancel. The form is hidden again. Raises EInvalidOperation "Cannot make
  // a visible window modal" for a form that is visible.
  int ShowModal();
  int GetModalResult() const;
  void SetModalResult(int result);
  bool GetKeyPreview() const;
  void SetKeyPreview(bool preview);
  TWinControl* GetActiveControl() const;
  // Null or a control that can take focus (else EInvalidOperation).
  void SetActiveControl(TWinControl* control);
  // The user presses a key with the form active: first the dialog keys,
  // unless the focused control wants the key (Escape clicks the visible,
  // enabled Cancel button; Enter the focused or the Default button), then
  // the focused control's KeyDown (the form's OnKeyDown with KeyPreview) or,
  // while no control has the focus, the form's OnKeyDown; then for Escape,
  // Enter and Backspace the character (characters 27, 13, 8) as TypeChar
  // gives it. A handler that zeroes the key swallows it. WM_KEYDOWN posted
  // to the form does the same.
  void PressKey(WORD key, TShiftState shift = 0);
  // The user types one character with the form active: the focused
  // control's WMChar (the form's OnKeyPress first with KeyPreview) or, while
  // no control has the focus, the form's OnKeyPress.
  void TypeChar(char16_t key);
  // Each character of Text in turn, as TypeChar.
  void TypeText(const std::u16string& text);
  // Frees the form when its queued messages have been processed.
  void Release();

  enum TBorderStyle { bsNone, bsSingle, bsSizeable, bsDialog, bsToolWindow, bsSizeToolWin };
  enum TPosition { poDesigned, poDefault, poScreenCenter, poMainFormCenter, poOwnerFormCenter };
  TBorderStyle GetBorderStyle() const;
  void SetBorderStyle(TBorderStyle style);
  TPosition GetPosition() const;
  void SetPosition(TPosition position);

  TNotifyEvent OnShow;
  TCloseEvent OnClose;

 protected:
  // WM_CLOSE closes the form; WM_KEYDOWN presses the key.
  void DefaultHandler(TMessage& message) override;

 private:
  friend class TWinControl;
  // OnClose with caHide; the action chosen.
  TCloseAction DoClose();
  // Leaves the active control and enters `control` (see SetFocus).
  void ChangeFocus(TWinControl* control);
  bool FModal = false;
  int FModalResult = mrNone;
  bool FKeyPreview = false;
  TWinControl* FActiveControl = nullptr;
  unsigned FFocusChanges = 0;  // counts SetFocus calls, so that a change begun can tell it was overtaken
  TBorderStyle FBorderStyle = bsSizeable;
  TPosition FPosition = poDesigned;
};

// The form a control sits on, found through its parents (a form is its own), or null.
TForm* GetParentForm(const TControl* control);

// ---- controls --------------------------------------------------------------------------------------
class TLabel : public TControl {
 public:
  using TControl::TControl;
};

class TGroupBox : public TWinControl {
 public:
  using TWinControl::TWinControl;
};

// The edit behaviour shared by one-line edits and memos: a text with a
// selection; typed characters replace the selection (Backspace deletes
// before the caret), within MaxLength and not when ReadOnly.
class TCustomEdit : public TWinControl {
 public:
  using TWinControl::TWinControl;
  int GetSelStart() const;
  int GetSelLength() const;
  // Both are kept within the text.
  void SetSelStart(int start);
  void SetSelLength(int length);
  void SelectAll();
  std::u16string GetSelText() const;
  // 0: no limit on what the user types (texts set by the program are not cut).
  int GetMaxLength() const;
  void SetMaxLength(int length);
  bool GetReadOnly() const;
  void SetReadOnly(bool value);
  // The character shown for each one of the text (0: the text itself).
  char16_t GetPasswordChar() const;
  void SetPasswordChar(char16_t ch);
  // Typing `value` over the whole text (no key filters: a paste). False when ReadOnly.
  bool UserInput(const std::u16string& value) override;
  void AssignPublished(const TControl& Source) override;

  TNotifyEvent OnChange;

 protected:
  // A new text leaves nothing selected, as the edit control does; then Change.
  void TextChanged() override;
  // The change notification: OnChange.
  virtual void Change();
  void CharTyped(char16_t ch) override;

 private:
  int FSelStart = 0;
  int FSelLength = 0;
  int FMaxLength = 0;
  bool FReadOnly = false;
  char16_t FPasswordChar = 0;
};

class TEdit : public TCustomEdit {
 public:
  using TCustomEdit::TCustomEdit;
};

// Buttons, check boxes and radio buttons. While ClicksDisabled, a change of
// the checked state does not run Click.
class TButtonControl : public TWinControl {
 public:
  using TWinControl::TWinControl;
  bool GetClicksDisabled() const;
  void SetClicksDisabled(bool value);

 private:
  bool FClicksDisabled = false;
};

class TButton : public TButtonControl {
 public:
  using TButtonControl::TButtonControl;
  int GetModalResult() const;
  void SetModalResult(int result);
  bool GetDefault() const;
  void SetDefault(bool value);
  bool GetCancel() const;
  void SetCancel(bool value);
  // Sets the parent form's modal result to the button's, then runs OnClick.
  void Click() override;
  void AssignPublished(const TControl& Source) override;

 private:
  int FModalResult = mrNone;
  bool FDefault = false;
  bool FCancel = false;
};

class TProgressBar : public TWinControl {
 public:
  using TWinControl::TWinControl;
  int GetMin() const;
  int GetMax() const;
  int GetPosition() const;
  // Raise EInvalidOperation "TProgressBar property out of range" when Max
  // would fall below Min; the position is kept within Min..Max.
  void SetMin(int value);
  void SetMax(int value);
  // Within Min..Max.
  void SetPosition(int value);

 private:
  int FMin = 0;
  int FMax = 100;
  int FPosition = 0;
};

class TImage : public TControl {
 public:
  using TControl::TControl;
  // Shows the bitmap resource of that name; raises EResNotFound "Resource
  // NAME not found" when the module has no such resource (the picture stays).
  void LoadFromResourceName(const std::string& name);
  // The resource shown ("" for none) and its size.
  std::string GetPictureName() const;
  int GetPictureWidth() const;
  int GetPictureHeight() const;

 private:
  std::string FPicture;
  int FWidth = 0;
  int FHeight = 0;
};

// The module's bitmap resources (registered at start-up; a name again replaces it).
void RegisterBitmapResource(const std::string& name, int width, int height);

// ---- the screen ------------------------------------------------------------------------------------
// The screen: its size and the application-wide mouse cursor. Every change
// of Cursor is recorded, so that tests can tell an hour-glass was shown and
// put back.
class TScreen {
 public:
  TCursor GetCursor() const;
  void SetCursor(TCursor cursor);
  // Every value given to SetCursor, in order.
  std::vector<TCursor> CursorHistory() const;
  void ClearCursorHistory();
  // 1024 x 768.
  int GetWidth() const { return 1024; }
  int GetHeight() const { return 768; }

 private:
  mutable std::mutex FLock;
  TCursor FCursor = crDefault;
  std::vector<TCursor> FHistory;
};

// The process's screen (made on first use, never freed).
TScreen& Screen();

// ---- the application -------------------------------------------------------------------------------
class TApplication : public TComponent {
 public:
  TApplication();
  // The calling thread becomes the main thread (SetMainThread).
  void Initialize();
  // The main window: owner of the application's dialogs.
  HWND GetHandle() const;
  void SetHandle(HWND window);
  // Processes the calling thread's pending messages (ProcessMessages).
  void ProcessMessages();

  // The main form: set by the program block before Run (not owned here).
  TForm* GetMainForm() const { return FMainForm; }
  void SetMainForm(TForm* form) { FMainForm = form; }
  std::u16string GetTitle() const { return FTitle; }
  void SetTitle(const std::u16string& title) { FTitle = title; }

  // The message loop: shows the main form and dispatches the calling
  // thread's messages until Terminate. When the queue is empty the idle
  // handler runs (the user's next move, played by a script driver); without
  // one, or when it returns False, Run waits for the next message. An
  // exception that escapes a handler goes to HandleException and the loop
  // goes on.
  void Run();
  void Terminate() { FTerminated = true; }
  bool Terminated() const { return FTerminated; }
  using TIdleHandler = std::function<bool()>;
  void SetIdleHandler(TIdleHandler handler) { FIdle = std::move(handler); }
  // OnException when set; else a message box (error icon) with the message.
  void HandleException(const Exception& error);
  std::function<void(const Exception& error)> OnException;

 private:
  friend void DoneApplication();
  HWND FHandle = nullptr;
  TForm* FMainForm = nullptr;
  std::u16string FTitle;
  bool FTerminated = false;
  TIdleHandler FIdle;
};

// The process's application object (made on first use, never freed).
TApplication& Application();
// Frees the components the application owns, forgets its main window, main
// form and idle handler, and makes it runnable again.
void DoneApplication();

}  // namespace qz::platform
