// What each kind of Outlook item is: its object class number, message
// class, the item type Items.Add takes for it, and the stored properties it
// has with their value kinds and the value an item shows before one is set.
// Properties missing from a class's list do not exist on that class: late
// binding raises DISP_E_UNKNOWNNAME for them, as Outlook does.
//
// Dates are local times as TDateTime; "no date" is 4501-01-01 (949998).
#pragma once

#include <string>
#include <vector>

#include "platform/com/Variant.h"

namespace qz::platform::outlook {

// Object classes (Class property).
constexpr int olApplication = 0;
constexpr int olNamespace = 1;
constexpr int olFolder = 2;
constexpr int olRecipient = 4;
constexpr int olAttachment = 5;
constexpr int olFolders = 15;
constexpr int olItems = 16;
constexpr int olRecipients = 17;
constexpr int olAttachments = 18;
constexpr int olAppointment = 26;
constexpr int olRecurrencePattern = 28;
constexpr int olExceptions = 29;
constexpr int olException = 30;
constexpr int olExplorer = 34;
constexpr int olInspector = 35;
constexpr int olContact = 40;
constexpr int olJournal = 42;
constexpr int olMail = 43;
constexpr int olNote = 44;
constexpr int olTask = 48;
constexpr int olExplorers = 60;
constexpr int olInspectors = 61;
constexpr int olDistributionList = 69;
constexpr int olSelection = 74;

// Item types (Items.Add, Folder.DefaultItemType).
constexpr int olMailItem = 0;
constexpr int olAppointmentItem = 1;
constexpr int olContactItem = 2;
constexpr int olTaskItem = 3;
constexpr int olJournalItem = 4;
constexpr int olNoteItem = 5;
constexpr int olPostItem = 6;
constexpr int olDistributionListItem = 7;

// Default folders (GetDefaultFolder, Folders.Add's type).
constexpr int olFolderDeletedItems = 3;
constexpr int olFolderOutbox = 4;
constexpr int olFolderSentMail = 5;
constexpr int olFolderInbox = 6;
constexpr int olFolderCalendar = 9;
constexpr int olFolderContacts = 10;
constexpr int olFolderJournal = 11;
constexpr int olFolderNotes = 12;
constexpr int olFolderTasks = 13;
constexpr int olFolderDrafts = 16;

// Recipient types, attachment types, SaveAs formats.
constexpr int olOriginator = 0;
constexpr int olRequired = 1;
constexpr int olOptional = 2;
constexpr int olResource = 3;
constexpr int olByValue = 1;
constexpr int olByReference = 4;
constexpr int olEmbeddeditem = 5;
constexpr int olOLE = 6;
constexpr int olTXT = 0;
constexpr int olRTF = 1;
constexpr int olMSG = 3;
constexpr int olVCard = 6;
constexpr int olICal = 8;

// RecurrenceState.
constexpr int olApptNotRecurring = 0;
constexpr int olApptMaster = 1;
constexpr int olApptOccurrence = 2;
constexpr int olApptException = 3;

constexpr double kNoDate = 949998.0;  // 4501-01-01

enum class PropKind { Text, Int, Bool, Date, Double };

struct PropDef {
  const char* Name;
  PropKind Kind;
  double Default = 0;        // Int, Bool, Date, Double: the value before one is set
  const char* TextDefault = "";
};

struct ItemKind {
  int Class;                    // olAppointment ...
  int ItemType;                 // olAppointmentItem ... (Items.Add)
  const char* MessageClass;     // "IPM.Appointment" ...
  const char* TypeName;         // "AppointmentItem" ...
  std::vector<PropDef> Props;   // stored properties of the class
};

// The kind of an object class; nullptr for a class that is not an item.
const ItemKind* KindByClass(int objectClass);
// The kind Items.Add makes for an item type; nullptr for an unknown type.
const ItemKind* KindByItemType(int itemType);
// Every item kind, in a fixed order.
const std::vector<const ItemKind*>& AllKinds();
// The stored property of a kind by name (letter case ignored); nullptr when
// the class has no such stored property.
const PropDef* FindProp(const ItemKind& kind, const std::string& name);
// The value a property shows before it is set.
Variant DefaultValue(const PropDef& def);
// The value converted to the property's kind (raises EOleException
// DISP_E_TYPEMISMATCH when it cannot be).
Variant CoerceValue(PropKind kind, const Variant& value);

// The folder's default item type for a Folders.Add type (9 -> 1 ...); -1
// for a type Folders.Add does not take.
int ItemTypeForFolderType(int folderType);
// The container class Outlook gives a folder of an item type ("IPF.Appointment" ...).
const char* ContainerClassForItemType(int itemType);

}  // namespace qz::platform::outlook
