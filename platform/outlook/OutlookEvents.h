// Event delivery of the Outlook stand-in.
//
// Objects that offer events (Application, Explorers, an Explorer, Inspectors,
// a folder's Items, a folder's Folders) register their event source under a
// key naming what they watch. A change to the stores reaches the model's
// observer, which this unit installs: item events go to the Items of the
// item's folder (ItemAdd, ItemChange, ItemRemove), folder events to the
// Folders of the parent folder (FolderAdd, FolderChange — also when the
// folder's item count changes —, FolderRemove); the top folders of the
// stores belong to the namespace's Folders. Window actions of the user
// (opening an explorer, switching its folder, selecting, closing ...) fire
// the application, explorer and inspector events.
//
// Events belong to Outlook's thread, the owner thread. An event raised on
// the owner thread (or while no owner is set) is delivered at once, in the
// middle of the change that raised it, as Outlook does; its by-reference
// Booleans (Cancel) come back to the firer. An event raised on another
// thread is queued for the owner and delivered, in order, when the owner
// calls PumpOutlookEvents; a sink that disconnected meanwhile is skipped.
// Delivery on the owner thread happens with the model's lock held: handlers
// must not wait for other threads that use the model.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/com/ConnectionPoints.h"

namespace qz::platform::outlook {

enum class SourceKind { Application, Explorers, Explorer, Inspectors, Items, Folders };

struct SourceKey {
  SourceKind Kind;
  std::string Store;    // Items, Folders: the store ID ("" for the namespace's Folders)
  uint32_t Number = 0;  // Items, Folders: the folder number; Explorer: the window id
};

// Called by the objects that offer events, from their constructor and destructor.
void RegisterEventSource(const SourceKey& key, EventSource* source);
void UnregisterEventSource(EventSource* source);

// The calling thread becomes Outlook's thread; Clear makes every thread deliver at once.
void SetOutlookOwnerThread();
void ClearOutlookOwnerThread();
bool OnOutlookOwnerThread();

// Fires an event at every live source of the key that offers eventIid.
// `args` in call order; by-reference values are written back when the event
// is delivered at once.
void FireOutlookEvent(const SourceKey& key, const IID& eventIid, DISPID id, std::vector<Variant>& args);
// Delivers the queued events (owner thread only; elsewhere nothing); the number delivered.
size_t PumpOutlookEvents();
size_t PendingOutlookEvents();
// Tests: from Hold on, queued events stay queued (PumpOutlookEvents delivers
// nothing, PendingOutlookEvents counts none) until Release, so that a test
// can have Outlook's thread handle another thread's events as late as it
// likes. Events raised on the owner thread are still delivered at once.
void HoldOutlookEvents();
void ReleaseOutlookEvents();
// Drops queued events and live-source records of closed windows, and ends a
// hold (tests).
void ForgetOutlookEvents();

// Makes the model report its changes as events (idempotent).
void InstallOutlookEvents();

// ---- user actions that raise events (the host program and tests play the user) ----------------
// Opens an explorer on a folder; NewExplorer reaches the Explorers collections. The window id.
int UserOpenExplorer(const std::string& storeId, const std::string& folderEntryId);
// BeforeFolderSwitch (which may cancel), then the switch and FolderSwitch; False when cancelled.
bool UserSwitchFolder(int explorer, const std::string& storeId, const std::string& folderEntryId);
// Sets the selection and fires SelectionChange.
void UserSelect(int explorer, const std::vector<std::string>& entryIds);
// Activate / Deactivate.
void UserActivateExplorer(int explorer);
// Close, then the window goes.
void UserCloseExplorer(int explorer);
// Opens an inspector on an item; NewInspector reaches the Inspectors collections.
int UserOpenInspector(const std::string& itemEntryId);
// Application events: Startup, Quit, NewMail, Reminder(item), ItemSend(item, Cancel) (False when
// cancelled), OptionsPagesAdd(Pages) with a property-page collection (the number of pages added).
void UserStartup();
void UserQuit();
void UserNewMail();
bool UserSendItem(const std::string& itemEntryId);
int UserOpenOptions();

// Event dispids.
constexpr DISPID DISPID_ItemAdd = 0xF001, DISPID_ItemChange = 0xF002, DISPID_ItemRemove = 0xF003;
constexpr DISPID DISPID_FolderAdd = 0xF001, DISPID_FolderChange = 0xF002, DISPID_FolderRemove = 0xF003;
constexpr DISPID DISPID_NewExplorer = 0xF001, DISPID_NewInspector = 0xF001;
constexpr DISPID DISPID_ItemSend = 0xF002, DISPID_NewMail = 0xF003, DISPID_Reminder = 0xF004,
                 DISPID_OptionsPagesAdd = 0xF005, DISPID_Startup = 0xF006, DISPID_Quit = 0xF007;
constexpr DISPID DISPID_Activate = 0xF001, DISPID_FolderSwitch = 0xF002, DISPID_BeforeFolderSwitch = 0xF003,
                 DISPID_ViewSwitch = 0xF004, DISPID_BeforeViewSwitch = 0xF005, DISPID_Deactivate = 0xF006,
                 DISPID_SelectionChange = 0xF007, DISPID_Close = 0xF008;

}  // namespace qz::platform::outlook
