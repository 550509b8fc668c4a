// The Office command bars of an Outlook explorer window, as the add-in
// reaches them by late binding: the CommandBars collection, its bars
// (CommandBar), their control lists (CommandBarControls) and the controls
// on them (CommandBarButton, CommandBarPopup; a popup holds a nested list).
//
// Every explorer window has a collection of its own, made on first use from
// the built-in bars ("Menu Bar", "Standard", "Advanced" and the item
// context menu "Context Menu") and from the bars and controls saved earlier.
// Objects are handles: a bar or a control is a number in one table of the
// process that holds its state, so every handle onto the same control sees
// the same values and reaches the same event sinks. A handle whose bar or
// control was deleted, or whose collection was dropped, raises E_FAIL.
//
// Bars and controls added with Temporary False (and not placed inside
// something temporary) persist: each change to them is written at once to
// "commandbars.dat" in the profile folder (through a temporary file and a
// rename), or, with an in-memory profile, to a table of this process; every
// collection made later starts with them. Temporary ones live as long as
// their explorer's collection. Built-in bars and the controls they come with
// never persist changes.
//
// Events (a button's Click, the collection's OnUpdate) are fired on the
// calling thread with no lock held. Every access takes the model's lock.
#pragma once

#include <string>

#include "platform/com/ComObject.h"

namespace qz::platform::outlook {

extern const IID IID_CommandBars;              // {1CB97D2F-776E-4E5C-8EBE-0E66C9F0F57F}
extern const IID IID_CommandBarButton;         // {000C030E-0000-0000-C000-000000000046}
extern const IID DIID_CommandBarsEvents;       // {000C0352-0000-0000-C000-000000000046}
extern const IID DIID_CommandBarButtonEvents;  // {000C0351-0000-0000-C000-000000000046}

// Event dispids: CommandBarsEvents.OnUpdate() and
// CommandBarButtonEvents.Click(Ctrl, CancelDefault by reference).
constexpr DISPID DISPID_CommandBarsOnUpdate = 1;
constexpr DISPID DISPID_CommandBarButtonClick = 1;

// Control types (Controls.Add accepts these two).
constexpr int msoControlButton = 1;
constexpr int msoControlPopup = 10;
// Bar positions.
constexpr int msoBarLeft = 0, msoBarTop = 1, msoBarRight = 2, msoBarBottom = 3, msoBarFloating = 4, msoBarPopup = 5;
// Bar types.
constexpr int msoBarTypeNormal = 0, msoBarTypeMenuBar = 1, msoBarTypePopup = 2;
// Bar protection bits.
constexpr int msoBarNoProtection = 0, msoBarNoCustomize = 1, msoBarNoResize = 2, msoBarNoMove = 4,
              msoBarNoChangeVisible = 8, msoBarNoChangeDock = 16, msoBarNoVerticalDock = 32,
              msoBarNoHorizontalDock = 64;
// Button styles and states.
constexpr int msoButtonAutomatic = 0, msoButtonIcon = 1, msoButtonCaption = 2, msoButtonIconAndCaption = 3;
constexpr int msoButtonUp = 0, msoButtonDown = -1, msoButtonMixed = 2;

// What a control holds (the values its properties report; HasFace records
// that PasteFace was called).
struct CommandBarControlData {
  int Type = msoControlButton;
  int Id = 1;  // 1 for a custom control
  bool BuiltIn = false;
  std::u16string Caption, Tag, TooltipText, OnAction, Parameter;
  bool Visible = true;
  bool Enabled = true;
  bool BeginGroup = false;
  int Style = msoButtonAutomatic;
  int FaceId = 0;
  int State = msoButtonUp;
  bool HasFace = false;
};

// A new handle (one reference, the caller's) onto the CommandBars collection
// of an explorer window; the collection is made on the first call for the
// explorer and kept until DropCommandBars or ForgetCommandBars.
ComPtr<IDispatch> NewCommandBars(int explorerId);

// Copies the state of the control behind a handle into `out`; False when
// `control` is no control handle of this unit or its control is gone.
bool ReadCommandBarControl(IDispatch* control, CommandBarControlData& out);

// Plays a user's click on the first button whose Tag is `tag` (exact text)
// in the explorer's collection (bars in order, popups depth first): fires
// Click on every sink advised on any handle of that button, in advise order,
// all sharing one CancelDefault (starting False). The final CancelDefault;
// False (and no event) when there is no such button, or it is disabled.
bool ClickCommandBarControl(int explorerId, const std::string& tag);

// Fires OnUpdate on the sinks advised on the explorer's collection; nothing
// when the explorer has no collection.
void FireCommandBarsUpdate(int explorerId);

// The explorer's window closed: its collection goes with its temporary bars
// and controls (saved ones stay saved); handles onto it raise E_FAIL.
void DropCommandBars(int explorerId);

// Drops every collection and the in-memory saved bars (what a new process
// would not have); a saved file stays. Handles made before raise E_FAIL.
void ForgetCommandBars();

// The file that holds the saved bars of the file-backed profile.
std::string CommandBarsFile();

}  // namespace qz::platform::outlook
