// The automation objects of the Outlook stand-in, shared by its source
// files (not for the system's units, which reach them only by late binding
// from "Outlook.Application").
//
// Objects are handles: a folder is a store ID and a folder number, an item a
// record loaded from its store (edits stay on the handle until Save). Every
// access to a store takes the model's lock. Failures throw ComError with the
// HRESULT Outlook gives (MAPI_E_NOT_FOUND for a missing object ...).
#pragma once

#include <string>
#include <vector>

#include "platform/com/ConnectionPoints.h"
#include "platform/outlook/OutlookApplication.h"
#include "platform/outlook/OutlookModel.h"
#include "platform/outlook/OutlookSchema.h"

namespace qz::platform::outlook {

// IID under which an item object answers with itself (OutlookItem*), so
// stand-ins beside the object model (MAPI, the safe items) can reach the
// record behind a dispatch reference.
extern const IID IID_QZOutlookItem;
// Likewise for a folder (OutlookFolder*).
extern const IID IID_QZOutlookFolder;

// Base of every object of the object model: Application, Session, Class and
// Parent, and the interface IIDs it answers to.
class OlObject : public DispatchObject {
 public:
  virtual int ObjectClass() const = 0;
  // The Parent property (empty when the object has none).
  virtual Variant ParentObject();
  // The common members; derived tables add theirs.
  static void AddCommon(DispatchTable& t);

 protected:
  // Interface IIDs this object answers to besides IUnknown/IDispatch.
  virtual std::vector<IID> Interfaces() const { return {}; }
  void* QueryExtra(const IID& iid) override;
  // Event interfaces this object offers (created on first use).
  virtual EventSource* Events() { return nullptr; }

 private:
  Variant GetApplication();
  Variant GetSession();
  Variant GetClass();
  Variant GetParent();
};

// The store named by `storeId`; MAPI_E_NOT_FOUND when it is no longer open.
StoreFile& StoreOrFail(const std::string& storeId);

// ---- factories (each returns a new object with one reference) --------------------------------
ComPtr<IDispatch> NewApplication();
ComPtr<IDispatch> NewNameSpace();
ComPtr<IDispatch> NewFolder(const std::string& storeId, uint32_t number);
// The sub-folders of a folder; with number 0, the top folders of every store.
ComPtr<IDispatch> NewFolders(const std::string& storeId, uint32_t parent);
ComPtr<IDispatch> NewItems(const std::string& storeId, uint32_t folder);
// A saved item opened from its store; MAPI_E_NOT_FOUND when it is not there.
ComPtr<IDispatch> OpenItem(const std::string& storeId, uint32_t number);
// A new handle on an item of the store whose record the caller has.
ComPtr<IDispatch> OpenItemRecord(const std::string& storeId, ItemRecord record);
// A saved item of any open store by its entry ID (either case); MAPI_E_NOT_FOUND when none has it.
ComPtr<IDispatch> OpenItem(const std::string& entryId);
// A new unsaved item of the kind in a folder.
ComPtr<IDispatch> NewItem(const std::string& storeId, uint32_t folder, const ItemKind& kind);
// A new unsaved item in a folder (its entry ID) holding a record's content
// (message class, properties, recipients, attachments, recurrence,
// exceptions, members), as an item of the JSON form is added; the record's
// class picks the kind. MAPI_E_NOT_FOUND for an unknown folder, E_INVALIDARG
// for a class without a kind.
ComPtr<IDispatch> NewItemFromRecord(const std::string& folderEntryId, ItemRecord record);
ComPtr<IDispatch> NewExplorer(int id);
ComPtr<IDispatch> NewExplorers();
ComPtr<IDispatch> NewInspector(int id);
ComPtr<IDispatch> NewInspectors();

class OutlookFolder;

// An item handle. Occurrences of a series are items too: they carry the
// series' entry ID and write themselves into the series as exceptions.
class OutlookItem : public OlObject {
 public:
  OutlookItem(std::string storeId, ItemRecord record, const ItemKind& kind);
  std::string TypeName() const override { return FKind->TypeName; }
  int ObjectClass() const override { return FKind->Class; }
  Variant ParentObject() override;

  const ItemKind& Kind() const { return *FKind; }
  const std::string& StoreID() const { return FStoreId; }
  // The record behind the handle; taking it for change marks the handle changed.
  ItemRecord& Record() {
    FDirty = true;
    return FRecord;
  }
  const ItemRecord& Record() const { return FRecord; }
  // Whether the handle holds changes not yet saved (or may hold them).
  bool Dirty() const { return FDirty || !FRecord.Number; }
  // "" before the first save.
  std::string EntryID() const;
  bool IsOccurrence() const { return static_cast<bool>(FMaster); }
  bool IsSaved() const { return FRecord.Number != 0; }
  // A stored property's value (its default when unset); DISP_E_UNKNOWNNAME
  // when the class has no such property.
  Variant GetProp(const std::string& name);
  void SetProp(const std::string& name, const Variant& value);

  // Object-model actions, also used by the other stand-ins.
  void Save();
  void Delete();
  ComPtr<IDispatch> MoveTo(const std::string& storeId, uint32_t folder);

  // Recurrence: the series' rule (made from the item's start when it has none).
  RecurrenceRule& EnsureRule();
  void SetRule(const RecurrenceRule& rule);
  void ClearRule();
  // The start of the series' occurrence on a date (date + the series' start time).
  double OccurrenceStart(int32_t date);
  // The occurrence that starts at `start` (or the exception moved there);
  // MAPI_E_NOT_FOUND when there is none.
  ComPtr<IDispatch> GetOccurrence(double start);
  // The changed occurrence of an exception.
  ComPtr<IDispatch> ExceptionItem(const ExceptionRecord& e);
  // Time of day the series starts, and its duration in minutes.
  double SeriesStartTime();
  int SeriesDuration();
  // The item's start date for a new rule (tasks: StartDate, else DueDate, else today).
  int32_t RuleStartDate();

  // Refuses use of a handle whose item was moved or deleted.
  void CheckAlive() const;

 protected:
  const DispatchTable& Table() const override;
  std::vector<IID> Interfaces() const override;
  void* QueryExtra(const IID& iid) override;

 private:
  friend struct ItemMembers;
  void MakeOccurrence(ComPtr<OutlookItem> master, double originalStart, const ExceptionRecord* e);
  void SaveOccurrence();
  void DeleteOccurrence();

  std::string FStoreId;
  ItemRecord FRecord;
  const ItemKind* FKind;
  bool FGone = false;            // moved or deleted through this handle
  bool FDirty = false;           // changed since loaded or saved
  std::string FGoneEntryId;
  double FLoadedTime = 0;        // modification time when loaded or saved
  ComPtr<OutlookItem> FMaster;   // set for an occurrence
  double FOriginalStart = 0;     // an occurrence's start in the pattern
};

// ---- item parts (OutlookItemParts.cpp) --------------------------------------------------------
ComPtr<IDispatch> NewRecurrencePattern(ComPtr<OutlookItem> master);
ComPtr<IDispatch> NewExceptions(ComPtr<OutlookItem> master);
ComPtr<IDispatch> NewRecipients(ComPtr<OutlookItem> item);
// A recipient of the item's list (1-based position), or of a distribution
// list's members when `member` is set.
ComPtr<IDispatch> NewRecipient(ComPtr<OutlookItem> item, size_t index, bool member);
ComPtr<IDispatch> NewAttachments(ComPtr<OutlookItem> item);
// "Name <address>" or a bare address split into its two parts.
void SplitAddress(const std::u16string& text, std::u16string& name, std::u16string& address);

// ---- item renderings (SaveAs) -------------------------------------------------------------------
// The item written in a SaveAs format (olTXT, olMSG, olVCard, olICal);
// E_INVALIDARG for a format the class does not offer.
std::string RenderItem(int objectClass, const std::string& messageClass, const PropMap& props, int format);

}  // namespace qz::platform::outlook
