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
constexpr WORD VK_RETURN = 0x0D;
constexpr WORD VK_ESCAPE = 0x1B;
using TShiftState = uint8_t;
constexpr TShiftState ssShift = 1;
constexpr TShiftState ssAlt = 2;
constexpr TShiftState ssCtrl = 4;

enum TCloseAction { caNone, caHide, caFree, caMinimize };

using TNotifyEvent = std::function<void(TObject* Sender)>;
using TCloseEvent = std::function<void(TObject* Sender, TCloseAction& Action)>;
using TKeyEvent = std::function<void(TObject* Sender, WORD& Key, TShiftState Shift)>;
using TKeyPressEvent = std::function<void(TObject* Sender, char& Key)>;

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

 private:
  TComponent* FOwner;
  std::string FName;
  std::vector<TComponent*> FComponents;
};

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

  // What a user's entry of `value` does (the modal driver's edits); False
  // when the control takes no entry, as here.
  virtual bool UserInput(const std::u16string& value);
  // Raises EInvalidOperation unless called on the control's UI thread.
  void CheckThread() const;

 protected:
  // After the text changed.
  virtual void TextChanged() {}

  std::u16string FText;
  bool FVisible = true;
  bool FEnabled = true;

 private:
  friend class TWinControl;
  friend TForm* GetParentForm(const TControl* control);
  DWORD FThread;
  TWinControl* FParent = nullptr;
};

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
  // "Cannot focus a disabled or invisible window" unless CanFocus.
  void SetFocus();
  bool Focused() const;

 protected:
  // Messages without a handler; nothing here.
  virtual void DefaultHandler(TMessage& message);

 private:
  friend class TControl;
  void WndProc(TMessage& message);
  HWND FHandle;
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
  // result is set and OnClose agrees (an action other than caNone); without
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
  // The user presses a key with the form active: first the dialog keys
  // (Escape clicks the visible, enabled Cancel button; Enter the focused or
  // the Default button), then, with KeyPreview or while no control has the
  // focus, OnKeyDown and, for Escape and Enter, OnKeyPress (a handler that
  // zeroes the key swallows it). WM_KEYDOWN posted to the form does the same.
  void PressKey(WORD key, TShiftState shift = 0);
  // Frees the form when its queued messages have been processed.
  void Release();

  TNotifyEvent OnShow;
  TCloseEvent OnClose;
  TKeyEvent OnKeyDown;
  TKeyPressEvent OnKeyPress;

 protected:
  // WM_CLOSE closes the form; WM_KEYDOWN presses the key.
  void DefaultHandler(TMessage& message) override;

 private:
  friend class TWinControl;
  // OnClose with caHide; the action chosen.
  TCloseAction DoClose();
  bool FModal = false;
  int FModalResult = mrNone;
  bool FKeyPreview = false;
  TWinControl* FActiveControl = nullptr;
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

class TEdit : public TWinControl {
 public:
  using TWinControl::TWinControl;
  int GetSelStart() const;
  int GetSelLength() const;
  // Both are kept within the text.
  void SetSelStart(int start);
  void SetSelLength(int length);
  void SelectAll();
  // Typing `value` over the whole text.
  bool UserInput(const std::u16string& value) override;

 protected:
  // A new text leaves nothing selected, as the edit control does.
  void TextChanged() override;

 private:
  int FSelStart = 0;
  int FSelLength = 0;
};

class TButton : public TWinControl {
 public:
  using TWinControl::TWinControl;
  int GetModalResult() const;
  void SetModalResult(int result);
  bool GetDefault() const;
  void SetDefault(bool value);
  bool GetCancel() const;
  void SetCancel(bool value);
  // Sets the parent form's modal result to the button's, then runs OnClick.
  void Click();

  TNotifyEvent OnClick;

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

 private:
  HWND FHandle = nullptr;
};

// The process's application object (made on first use, never freed).
TApplication& Application();
// Frees the components the application owns and forgets its main window.
void DoneApplication();

}  // namespace qz::platform
