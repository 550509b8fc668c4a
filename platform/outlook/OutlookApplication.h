// The Outlook stand-in as the system's units meet it: the class
// "Outlook.Application", registered with the COM run time by
// RegisterOutlookClasses (the one place that does so), and the interface and
// event IDs its objects answer to.
//
// Every Application object is a handle onto the process's one model
// (OutlookModel.h); it can be created and used on any thread that has joined
// COM.
#pragma once

#include "platform/com/ComRuntime.h"

namespace qz::platform::outlook {

extern const CLSID CLSID_OutlookApplication;  // {0006F03A-0000-0000-C000-000000000046}

// Interfaces (QueryInterface answers to them on the objects that have them).
extern const IID IID_Application;     // {00063001-...}
extern const IID IID_Explorer;        // {00063003-...}
extern const IID IID_Inspector;       // {00063005-...}
extern const IID IID_MAPIFolder;      // {00063006-...}
extern const IID IID_Inspectors;      // {00063008-...}
extern const IID IID_Explorers;       // {0006300A-...}
extern const IID IID_Folders;         // {00063040-...}
extern const IID IID_Items;           // {00063041-...}
extern const IID IID_PropertyPages;   // {00063080-...}

// Event interfaces (connection points).
extern const IID DIID_ApplicationEvents;  // {0006304E-...}
extern const IID DIID_ExplorerEvents;     // {0006304F-...}
extern const IID DIID_FoldersEvents;      // {00063076-...}
extern const IID DIID_ItemsEvents;        // {00063077-...}
extern const IID DIID_ExplorersEvents;    // {00063078-...}
extern const IID DIID_InspectorsEvents;   // {00063079-...}

// Registers "Outlook.Application" (idempotent).
void RegisterOutlookClasses();

}  // namespace qz::platform::outlook
