// Safe items with their attachments and embedded messages, MAPIUtils,
// RDOSession with its stores, and the registration of the library's classes.
// The table and its query language are in SafeItemsSql.cpp.

#include "platform/outlook/SafeItems.h"

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/outlook/OutlookObjects.h"
#include "platform/rtl/Classes.h"
#include "platform/win/CodePage.h"

namespace qz::platform::outlook {

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

const char* const kNoItem = "The Item property has not been set.";
const char* const kNotFound = "The operation failed. An object could not be found.";

// A safe item answers with itself (its IDispatch face) under this IID, so the
// library's other objects can reach the Outlook item it wraps.
const IID IID_QZSafeItem = {0x4F1C2A90, 0x7B3E, 0x4C55, {0x9A, 0x10, 0x6D, 0x2E, 0x8B, 0x5F, 0x31, 0x00}};

// A 1-based position argument checked against a list's size.
size_t Position(const Variant& v, size_t count) {
  int32_t i = v.ToInt();
  if (i < 1 || static_cast<size_t>(i) > count) throw ComError(DISP_E_BADINDEX);
  return static_cast<size_t>(i);
}

bool WriteWholeFile(const std::string& path, const std::string& data) {
  if (path.empty()) return false;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  out.close();
  return !out.fail();
}

// The Outlook item behind a value (a dispatch or unknown interface that
// answers IID_QZOutlookItem); empty for anything else.
ComPtr<OutlookItem> OutlookItemOf(const Variant& value) {
  const Variant& v = value.Deref();
  if (!v.IsObject()) return {};
  ComPtr<IUnknown> unk = v.ToUnknown();
  void* out = nullptr;
  if (!unk || FAILED(unk->QueryInterface(IID_QZOutlookItem, &out)) || !out) return {};
  // The item answers with its IDispatch face, which is the OutlookItem.
  return ComPtr<OutlookItem>::Adopt(static_cast<OutlookItem*>(static_cast<IDispatch*>(out)));
}

// ---- common bases --------------------------------------------------------------------------------
// An object of the library that reads the model: its members run under the
// model's lock, as the object model's own parts do.
class LockedObject : public DispatchObject {
 public:
  HRESULT Invoke(DISPID id, uint16_t flags, std::vector<Variant>& args, Variant* result, EXCEPINFO* excep) override {
    Lock lock(Model::Instance().Lock());
    return DispatchObject::Invoke(id, flags, args, result, excep);
  }
};

// Dispatch IDs of forwarded members start here.
constexpr DISPID kFirstForwarded = 0x10000;

// Names forwarded so far, in the order first asked for.
struct ForwardedNames {
  std::mutex Mutex;
  std::vector<std::u16string> Names;  // index = DISPID - kFirstForwarded
  MemberNameMap<size_t> Index;         // lower-case name -> index
};
ForwardedNames& Forwarded() {
  static auto* names = new ForwardedNames;  // never destroyed
  return *names;
}

// The index of a forwarded name, given one on first use.
size_t ForwardedIndex(const std::u16string& name) {
  ForwardedNames& f = Forwarded();
  std::lock_guard<std::mutex> lock(f.Mutex);
  const std::string narrow = IsAsciiName(name) ? std::string() : LowerCase(WideToUtf8(name));
  auto it = narrow.empty() ? f.Index.find(std::u16string_view(name)) : f.Index.find(std::string_view(narrow));
  if (it != f.Index.end()) return it->second;
  f.Names.push_back(name);
  f.Index.emplace(LowerCase(WideToUtf8(name)), f.Names.size() - 1);
  return f.Names.size() - 1;
}

// The name behind a forwarded index; False for an index never given.
bool ForwardedName(size_t index, std::u16string& name) {
  ForwardedNames& f = Forwarded();
  std::lock_guard<std::mutex> lock(f.Mutex);
  if (index >= f.Names.size()) return false;
  name = f.Names[index];
  return true;
}

// An object with members of its own that passes every other member through
// to a target object by late binding. A forwarded name gets a dispatch ID on
// first use and keeps it (one table for all forwarding objects of the
// process, so that the many short-lived safe items do not learn each name
// again); the target's ID behind it is looked up again whenever the target
// changes. Without a target, every forwarded member fails with E_FAIL.
class Forwarder : public LockedObject {
 public:
  HRESULT GetIDsOfNames(const std::u16string& name, DISPID& id) override {
    id = Table().Find(name);
    if (id != DISPID_UNKNOWN) return S_OK;
    ComPtr<IDispatch> target;
    uint64_t generation = 0;
    Current(target, generation);
    DISPID targetId = DISPID_UNKNOWN;
    if (target) {
      HRESULT hr = target->GetIDsOfNames(name, targetId);
      if (FAILED(hr)) return hr;
    }
    const size_t index = ForwardedIndex(name);
    if (target) {
      std::lock_guard<std::mutex> lock(FMutex);
      if (generation == FGeneration) {
        if (FEntries.size() <= index) FEntries.resize(index + 1);
        FEntries[index] = Entry{generation, targetId};
      }
    }
    id = kFirstForwarded + static_cast<DISPID>(index);
    return S_OK;
  }

  HRESULT Invoke(DISPID id, uint16_t flags, std::vector<Variant>& args, Variant* result, EXCEPINFO* excep) override {
    if (id < kFirstForwarded) return LockedObject::Invoke(id, flags, args, result, excep);
    ComPtr<IDispatch> keepAlive(this);
    ComPtr<IDispatch> target;
    uint64_t generation = 0;
    Current(target, generation);
    const size_t index = static_cast<size_t>(id - kFirstForwarded);
    DISPID targetId = DISPID_UNKNOWN;
    {
      std::lock_guard<std::mutex> lock(FMutex);
      if (index < FEntries.size() && FEntries[index].Generation == generation) targetId = FEntries[index].TargetId;
    }
    std::u16string name;  // looked up again on the target when its ID is not known
    if (targetId == DISPID_UNKNOWN && !ForwardedName(index, name)) return DISP_E_MEMBERNOTFOUND;
    if (!target) {
      if (excep) {
        excep->scode = E_FAIL;
        excep->Source = Utf8ToWide(TypeName());
        excep->Description = Utf8ToWide(kNoItem);
      }
      return DISP_E_EXCEPTION;
    }
    if (targetId == DISPID_UNKNOWN) {
      if (FAILED(target->GetIDsOfNames(name, targetId))) return DISP_E_MEMBERNOTFOUND;
      std::lock_guard<std::mutex> lock(FMutex);
      if (generation == FGeneration) {
        if (FEntries.size() <= index) FEntries.resize(index + 1);
        FEntries[index] = Entry{generation, targetId};
      }
    }
    return target->Invoke(targetId, flags, args, result, excep);
  }

 protected:
  // The current target; empty before one is set.
  ComPtr<IDispatch> Target() const {
    std::lock_guard<std::mutex> lock(FMutex);
    return FTarget;
  }
  void SetTarget(ComPtr<IDispatch> target) {
    ComPtr<IDispatch> old;  // released outside the lock
    std::lock_guard<std::mutex> lock(FMutex);
    old = std::exchange(FTarget, std::move(target));
    ++FGeneration;
  }

 private:
  struct Entry {
    uint64_t Generation = 0;  // the target generation TargetId belongs to; 0: none
    DISPID TargetId = DISPID_UNKNOWN;
  };
  void Current(ComPtr<IDispatch>& target, uint64_t& generation) const {
    std::lock_guard<std::mutex> lock(FMutex);
    target = FTarget;
    generation = FGeneration;
  }

  mutable std::mutex FMutex;
  ComPtr<IDispatch> FTarget;
  uint64_t FGeneration = 1;
  std::vector<Entry> FEntries;  // by forwarded index
};

// ---- AddressEntry --------------------------------------------------------------------------------
// A sender or a distribution list's member as it was when asked for.
class AddressEntry final : public DispatchObject {
 public:
  AddressEntry(std::u16string name, std::u16string address, std::u16string type)
      : FName(std::move(name)), FAddress(std::move(address)), FType(std::move(type)) {}
  std::string TypeName() const override { return "AddressEntry"; }

 protected:
  const DispatchTable& Table() const override {
    using P = AddressEntry;
    static const DispatchTable table = [] {
      DispatchTable t;
      t.Prop<P>("Name", &P::GetName).Prop<P>("Address", &P::GetAddress).Prop<P>("Type", &P::GetType);
      return t;
    }();
    return table;
  }

 private:
  Variant GetName() { return FName; }
  Variant GetAddress() { return FAddress; }
  Variant GetType() { return FType; }

  std::u16string FName, FAddress, FType;
};

ComPtr<IDispatch> NewAddressEntry(std::u16string name, std::u16string address, std::u16string type) {
  if (type.empty()) type = u"SMTP";
  return ComPtr<IDispatch>::Adopt(new AddressEntry(std::move(name), std::move(address), std::move(type)));
}

// ---- embedded message ----------------------------------------------------------------------------
// The item kept inside an attachment of type olEmbeddeditem or olOLE, as the
// attachment holds it: its class, message class, properties and the entry ID
// of the item it was made from. Besides its own members it answers every
// property it holds and every stored property of its class.
class EmbeddedMessage final : public LockedObject {
 public:
  explicit EmbeddedMessage(const AttachmentRecord& r)
      : FClass(r.EmbeddedClass),
        FMessageClass(r.EmbeddedMessageClass),
        FEntryId(r.EmbeddedEntryID),
        FProps(r.EmbeddedProps),
        FKind(KindByClass(r.EmbeddedClass)) {
    for (const auto& [name, value] : FProps) AddName(name);
    if (FKind)
      for (const PropDef& p : FKind->Props) AddName(p.Name);
  }
  std::string TypeName() const override { return "MAPIMessage"; }

  HRESULT GetIDsOfNames(const std::u16string& name, DISPID& id) override {
    id = Table().Find(name);
    if (id != DISPID_UNKNOWN) return S_OK;
    auto it = FIds.find(LowerCase(WideToUtf8(name)));
    if (it == FIds.end()) return DISP_E_UNKNOWNNAME;
    id = it->second;
    return S_OK;
  }

  HRESULT Invoke(DISPID id, uint16_t flags, std::vector<Variant>& args, Variant* result, EXCEPINFO* excep) override {
    if (id < kFirstProp) return LockedObject::Invoke(id, flags, args, result, excep);
    const size_t index = static_cast<size_t>(id - kFirstProp);
    if (index >= FNames.size() || (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)))
      return DISP_E_MEMBERNOTFOUND;
    if (result) *result = Prop(FNames[index]);
    return S_OK;
  }

 protected:
  const DispatchTable& Table() const override {
    using P = EmbeddedMessage;
    static const DispatchTable table = [] {
      DispatchTable t;
      t.Prop<P>("EntryID", &P::GetEntryID)
          .Prop<P>("MessageClass", &P::GetMessageClass)
          .Prop<P>("Subject", &P::GetSubject)
          .Prop<P>("Body", &P::GetBody)
          .Prop<P>("Parent", &P::GetParent)
          .Method<P>("SaveAs", &P::SaveAs);
      return t;
    }();
    return table;
  }

 private:
  static constexpr DISPID kFirstProp = 0x10000;

  void AddName(const std::string& name) {
    if (FIds.emplace(LowerCase(name), kFirstProp + static_cast<DISPID>(FNames.size())).second) FNames.push_back(name);
  }
  // A held property, else the class's value before one is set.
  Variant Prop(const std::string& name) const {
    auto it = FProps.find(name);
    if (it != FProps.end()) return it->second;
    const PropDef* d = FKind ? FindProp(*FKind, name) : nullptr;
    return d ? DefaultValue(*d) : Variant();
  }
  std::u16string Text(const char* name) const {
    auto it = FProps.find(name);
    return it != FProps.end() && it->second.IsText() ? it->second.ToWide() : std::u16string();
  }

  Variant GetEntryID() { return Variant(FEntryId); }
  Variant GetMessageClass() { return Variant(FMessageClass); }
  // A note has no subject of its own: it shows the first line of its body.
  Variant GetSubject() {
    auto it = FProps.find("Subject");
    if (it != FProps.end() || FClass != olNote) return Variant(Text("Subject"));
    std::u16string body = Text("Body");
    return Variant(body.substr(0, body.find_first_of(u"\r\n")));
  }
  Variant GetBody() { return Variant(Text("Body")); }
  // The folder of the item the attachment was made from, while it exists.
  Variant GetParent() {
    Model& m = Model::Instance();
    uint32_t number = 0;
    StoreFile* s = FEntryId.empty() ? nullptr : m.StoreOfEntry(FEntryId, number);
    ItemRecord r;
    if (!s || !s->LoadItem(number, r)) throw ComError(MAPI_E_NOT_FOUND, kNotFound);
    return Variant(NewFolder(s->StoreID(), r.Folder));
  }
  Variant SaveAs(CallArgs& a) {
    const std::string path = a[0].ToUTF8();
    const int format = a.Has(1) ? a[1].ToInt() : olMSG;
    const std::string data = RenderItem(FClass, FMessageClass, FProps, format);
    if (!WriteWholeFile(path, data)) throw ComError(STG_E_ACCESSDENIED, "Cannot save the file " + path + ".");
    return Variant();
  }

  int FClass;
  std::string FMessageClass;
  std::string FEntryId;
  PropMap FProps;
  const ItemKind* FKind;
  std::vector<std::string> FNames;               // DISPID = kFirstProp + index
  std::unordered_map<std::string, DISPID> FIds;  // lower-case name
};

// ---- attachments ---------------------------------------------------------------------------------
// One attachment of the wrapped item: the Outlook attachment's members, plus
// its embedded message.
class SafeAttachment final : public Forwarder {
 public:
  SafeAttachment(ComPtr<OutlookItem> item, ComPtr<IDispatch> attachment) : FItem(std::move(item)) {
    SetTarget(std::move(attachment));
  }
  std::string TypeName() const override { return "Attachment"; }

 protected:
  const DispatchTable& Table() const override {
    using P = SafeAttachment;
    static const DispatchTable table = [] {
      DispatchTable t;
      t.Prop<P>("EmbeddedMsg", &P::GetEmbeddedMsg);
      return t;
    }();
    return table;
  }

 private:
  Variant GetEmbeddedMsg() {
    // Index fails as the attachment's own members do once it is gone.
    const int32_t index = OleGet(Target().Get(), "Index").ToInt();
    FItem->CheckAlive();
    const std::vector<AttachmentRecord>& list = FItem->Record().Attachments;
    if (index < 1 || static_cast<size_t>(index) > list.size())
      throw ComError(E_FAIL, "This attachment no longer exists.");
    const AttachmentRecord& r = list[static_cast<size_t>(index - 1)];
    if (r.Type != olEmbeddeditem && r.Type != olOLE)
      throw ComError(MAPI_E_NOT_FOUND, "The attachment holds no embedded message.");
    return Variant(ComPtr<IDispatch>::Adopt(new EmbeddedMessage(r)));
  }

  ComPtr<OutlookItem> FItem;
};

ComPtr<OutlookItem> WrappedBySafeItem(IUnknown* unk);

// The wrapped item's attachments; every call goes to the Outlook item's own
// Attachments collection.
class SafeAttachments final : public LockedObject {
 public:
  explicit SafeAttachments(ComPtr<OutlookItem> item) : FItem(std::move(item)) {}
  std::string TypeName() const override { return "Attachments"; }

 protected:
  const DispatchTable& Table() const override {
    using P = SafeAttachments;
    static const DispatchTable table = [] {
      DispatchTable t;
      t.Prop<P>("Count", &P::GetCount)
          .IndexedProp<P>("Item", &P::GetItem)
          .Method<P>("Add", &P::Add)
          .Method<P>("Remove", &P::Remove);
      return t;
    }();
    return table;
  }

 private:
  ComPtr<IDispatch> Outlook() {
    FItem->CheckAlive();
    return NewAttachments(FItem);
  }
  Variant Wrap(const Variant& attachment) {
    return Variant(ComPtr<IDispatch>::Adopt(new SafeAttachment(FItem, attachment.ToDispatch())));
  }

  Variant GetCount() { return OleGet(Outlook().Get(), "Count"); }
  Variant GetItem(CallArgs& a) { return Wrap(OleGet(Outlook().Get(), "Item", {a[0]})); }
  // Add(Source, [Type], [Position], [DisplayName]); a safe item given as the
  // source stands for the item it wraps.
  Variant Add(CallArgs& a) {
    std::vector<Variant> args;
    for (size_t i = 0; i < a.Count(); ++i) args.push_back(a.Raw(i).Deref());
    if (!args.empty() && args[0].IsObject())
      if (ComPtr<OutlookItem> inner = WrappedBySafeItem(args[0].ToUnknown().Get()))
        args[0] = Variant(static_cast<IDispatch*>(inner.Get()));
    return Wrap(OleCall(Outlook().Get(), "Add", std::move(args)));
  }
  Variant Remove(CallArgs& a) {
    OleCall(Outlook().Get(), "Remove", {a[0]});
    return Variant();
  }

  ComPtr<OutlookItem> FItem;
};

// ---- safe items ----------------------------------------------------------------------------------
enum class SafeClass { Appointment, Contact, Journal, Mail, Task, DistList };
constexpr int kSafeClassCount = 6;

const char* SafeTypeName(SafeClass c) {
  switch (c) {
    case SafeClass::Appointment: return "SafeAppointmentItem";
    case SafeClass::Contact: return "SafeContactItem";
    case SafeClass::Journal: return "SafeJournalItem";
    case SafeClass::Mail: return "SafeMailItem";
    case SafeClass::Task: return "SafeTaskItem";
    case SafeClass::DistList: return "SafeDistList";
  }
  return "SafeItem";
}

class SafeItem final : public Forwarder {
 public:
  explicit SafeItem(SafeClass c) : FClass(c) {}
  std::string TypeName() const override { return SafeTypeName(FClass); }

  // The wrapped item; E_FAIL before Item is set.
  ComPtr<OutlookItem> Wrapped() const {
    ComPtr<IDispatch> t = Target();
    if (!t) throw ComError(E_FAIL, kNoItem);
    return ComPtr<OutlookItem>(static_cast<OutlookItem*>(t.Get()));
  }

 protected:
  void* QueryExtra(const IID& iid) override {
    if (iid != IID_QZSafeItem) return nullptr;
    AddRef();
    return static_cast<IDispatch*>(this);
  }

  const DispatchTable& Table() const override {
    static const DispatchTable* tables = [] {
      auto* t = new DispatchTable[kSafeClassCount];  // built once, never destroyed
      for (int c = 0; c < kSafeClassCount; ++c) t[c] = Build(static_cast<SafeClass>(c));
      return t;
    }();
    return tables[static_cast<int>(FClass)];
  }

 private:
  using P = SafeItem;
  static DispatchTable Build(SafeClass c) {
    DispatchTable t;
    t.Prop<P>("Item", &P::GetItem, &P::SetItem).Prop<P>("Attachments", &P::GetAttachments);
    if (c == SafeClass::Mail) t.Prop<P>("Sender", &P::GetSender);
    if (c == SafeClass::DistList)
      t.Prop<P>("MemberCount", &P::GetMemberCount)
          .Method<P>("GetMember", &P::GetMember)
          .Method<P>("AddMemberEx", &P::AddMemberEx)
          .Method<P>("RemoveMemberEx", &P::RemoveMemberEx);
    return t;
  }

  Variant GetItem() { return Variant(Target()); }
  void SetItem(const Variant& v) {
    ComPtr<OutlookItem> item = OutlookItemOf(v);
    if (!item) throw ComError(E_INVALIDARG, "The value is not an Outlook item.");
    SetTarget(ComPtr<IDispatch>(item.Get()));
  }
  Variant GetAttachments() {
    ComPtr<OutlookItem> item = Wrapped();
    item->CheckAlive();
    return Variant(ComPtr<IDispatch>::Adopt(new SafeAttachments(item)));
  }
  // The sender of a mail; an item without one (a note) gives empty texts.
  Variant GetSender() {
    ComPtr<OutlookItem> item = Wrapped();
    item->CheckAlive();
    auto text = [&](const char* name) {
      return FindProp(item->Kind(), name) ? item->GetProp(name).ToWide() : std::u16string();
    };
    return Variant(NewAddressEntry(text("SenderName"), text("SenderEmailAddress"), text("SenderEmailType")));
  }

  static std::vector<MemberRecord>& Members(OutlookItem& item) {
    item.CheckAlive();
    if (item.ObjectClass() != olDistributionList) throw ComError(E_INVALIDARG, "The item is not a distribution list.");
    return item.Record().Members;
  }
  Variant GetMemberCount() { return static_cast<int>(Members(*Wrapped()).size()); }
  Variant GetMember(CallArgs& a) {
    ComPtr<OutlookItem> item = Wrapped();
    std::vector<MemberRecord>& list = Members(*item);
    const MemberRecord& m = list[Position(a[0], list.size()) - 1];
    return Variant(NewAddressEntry(m.Name, m.Address, m.AddressType));
  }
  // AddMemberEx(Name, Address, [AddressType]); the type is "SMTP" unless given.
  Variant AddMemberEx(CallArgs& a) {
    ComPtr<OutlookItem> item = Wrapped();
    MemberRecord m;
    m.Name = a[0].ToWide();
    m.Address = a[1].ToWide();
    m.AddressType = a.Has(2) ? a[2].ToWide() : std::u16string();
    if (m.AddressType.empty()) m.AddressType = u"SMTP";
    if (m.Address.empty()) throw ComError(E_INVALIDARG, "A member needs an address.");
    Members(*item).push_back(std::move(m));
    return Variant();
  }
  Variant RemoveMemberEx(CallArgs& a) {
    ComPtr<OutlookItem> item = Wrapped();
    std::vector<MemberRecord>& list = Members(*item);
    const size_t i = Position(a[0], list.size());
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(i - 1));
    return Variant();
  }

  SafeClass FClass;
};

// The item a safe item wraps; empty for anything else or a safe item without one.
ComPtr<OutlookItem> WrappedBySafeItem(IUnknown* unk) {
  ComPtr<IDispatch> safe = QueryAs<IDispatch>(unk, IID_QZSafeItem);
  if (!safe) return {};
  try {
    return static_cast<SafeItem*>(safe.Get())->Wrapped();
  } catch (const ComError&) {
    return {};
  }
}

// ---- MAPIUtils -----------------------------------------------------------------------------------
constexpr uint32_t PT_LONG = 0x0003;
constexpr uint32_t PT_DOUBLE = 0x0005;
constexpr uint32_t PT_BOOLEAN = 0x000B;
constexpr uint32_t PT_STRING8 = 0x001E;
constexpr uint32_t PT_UNICODE = 0x001F;
constexpr uint32_t PT_SYSTIME = 0x0040;
constexpr uint32_t PT_BINARY = 0x0102;

// A tag argument: a 32-bit value, given signed or unsigned.
uint32_t TagOf(const Variant& v) {
  const int64_t n = v.ToInt64();
  if (n < INT32_MIN || n > static_cast<int64_t>(UINT32_MAX))
    throw ComError(E_INVALIDARG, "The property tag is not valid.");
  const uint32_t tag = static_cast<uint32_t>(n);
  switch (tag & 0xFFFF) {
    case PT_LONG:
    case PT_DOUBLE:
    case PT_BOOLEAN:
    case PT_STRING8:
    case PT_UNICODE:
    case PT_SYSTIME:
    case PT_BINARY: return tag;
    default: throw ComError(MAPI_E_NO_SUPPORT, "Properties of this type are not supported.");
  }
}

// The record key of a tag: "0x" and 8 upper-case hex digits.
std::string PropKey(uint32_t tag) {
  if ((tag & 0xFFFF) == PT_STRING8) tag = (tag & 0xFFFF0000u) | PT_UNICODE;
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", tag);
  return buf;
}

// A value as the tag's type holds it; raises the Variant's conversion errors.
Variant AsTagType(uint32_t tag, const Variant& v) {
  switch (tag & 0xFFFF) {
    case PT_LONG: return Variant(v.ToInt());
    case PT_DOUBLE: return Variant(v.ToDouble());
    case PT_BOOLEAN: return Variant(v.ToBool());
    case PT_SYSTIME: return Variant::Date(v.ToDate());
    case PT_BINARY: return Variant::Bytes(v.ToBytes());
    default: return Variant(v.ToWide());
  }
}

class MapiUtils final : public LockedObject {
 public:
  std::string TypeName() const override { return "MAPIUtils"; }

 protected:
  const DispatchTable& Table() const override {
    using P = MapiUtils;
    static const DispatchTable table = [] {
      DispatchTable t;
      t.Method<P>("HrGetOneProp", &P::HrGetOneProp).Method<P>("HrSetOneProp", &P::HrSetOneProp);
      return t;
    }();
    return table;
  }

 private:
  static ComPtr<OutlookItem> Message(const Variant& v) {
    ComPtr<OutlookItem> item = OutlookItemOf(v);
    if (!item) throw ComError(E_INVALIDARG, "The object is not a message.");
    item->CheckAlive();
    return item;
  }

  // HrGetOneProp(MAPIObject, PropTag).
  Variant HrGetOneProp(CallArgs& a) {
    ComPtr<OutlookItem> item = Message(a[0]);
    const uint32_t tag = TagOf(a[1]);
    const PropMap& props = item->Record().Props;
    auto it = props.find(PropKey(tag));
    if (it == props.end()) throw ComError(MAPI_E_NOT_FOUND, "The property is not set.");
    return AsTagType(tag, it->second);
  }
  // HrSetOneProp(MAPIObject, PropTag, Value, [bSave = True]).
  Variant HrSetOneProp(CallArgs& a) {
    ComPtr<OutlookItem> item = Message(a[0]);
    const uint32_t tag = TagOf(a[1]);
    Variant value = AsTagType(tag, a[2]);
    const bool save = a.Has(3) ? a[3].ToBool() : true;
    item->Record().Props[PropKey(tag)] = std::move(value);
    if (save) item->Save();
    return Variant();
  }
};

// ---- RDOSession and its stores -------------------------------------------------------------------
// The profile's stores in profile order: each path with the ID of its open
// store ("" when it cannot be opened).
std::vector<std::pair<std::string, std::string>> ProfileStores() {
  std::vector<std::pair<std::string, std::string>> r;
  for (auto& [path, store] : Model::Instance().ProfileStores()) r.emplace_back(path, store ? store->StoreID() : "");
  return r;
}

class RdoStore final : public LockedObject {
 public:
  RdoStore(std::string path, std::string storeId) : FPath(std::move(path)), FStoreId(std::move(storeId)) {}
  std::string TypeName() const override { return "RDOStore"; }

 protected:
  const DispatchTable& Table() const override {
    using P = RdoStore;
    static const DispatchTable table = [] {
      DispatchTable t;
      t.Prop<P>("PstPath", &P::GetPstPath)
          .Prop<P>("EntryID", &P::GetEntryID)
          .Prop<P>("Name", &P::GetName)
          .Prop<P>("IPMRootFolder", &P::GetIPMRootFolder)
          .Prop<P>("RootFolder", &P::GetRootFolder);
      return t;
    }();
    return table;
  }

 private:
  // The open store; MAPI_E_NOT_FOUND when it cannot be opened (now).
  StoreFile& Store() {
    StoreFile* s = FStoreId.empty() ? nullptr : Model::Instance().StoreByID(FStoreId);
    if (!s) throw ComError(MAPI_E_NOT_FOUND, "The message store is not available.");
    return *s;
  }
  Variant GetPstPath() {
    Store();
    return Variant(FPath);
  }
  Variant GetEntryID() { return Variant(Store().StoreID()); }
  Variant GetName() {
    StoreFile& s = Store();
    auto top = s.Folder(s.TopFolder());
    if (!top) throw ComError(MAPI_E_NOT_FOUND, kNotFound);
    return Variant(top->Name);
  }
  Variant GetIPMRootFolder() { return Variant(NewFolder(FStoreId, Store().TopFolder())); }
  Variant GetRootFolder() { return Variant(NewFolder(FStoreId, Store().RootFolder())); }

  std::string FPath;
  std::string FStoreId;
};

class RdoStores final : public LockedObject {
 public:
  std::string TypeName() const override { return "RDOStores"; }

 protected:
  const DispatchTable& Table() const override {
    using P = RdoStores;
    static const DispatchTable table = [] {
      DispatchTable t;
      t.Prop<P>("Count", &P::GetCount).IndexedProp<P>("Item", &P::GetItem);
      return t;
    }();
    return table;
  }

 private:
  Variant GetCount() { return static_cast<int>(Model::Instance().StorePaths().size()); }
  Variant GetItem(CallArgs& a) {
    auto stores = ProfileStores();
    auto& [path, id] = stores[Position(a[0], stores.size()) - 1];
    return Variant(ComPtr<IDispatch>::Adopt(new RdoStore(path, id)));
  }
};

class RdoSession final : public LockedObject {
 public:
  std::string TypeName() const override { return "RDOSession"; }

 protected:
  const DispatchTable& Table() const override {
    using P = RdoSession;
    static const DispatchTable table = [] {
      DispatchTable t;
      t.Prop<P>("MAPIOBJECT", &P::GetMapiObject, &P::SetMapiObject)
          .Prop<P>("Stores", &P::GetStores)
          .Method<P>("Logon", &P::Logon);
      return t;
    }();
    return table;
  }

 private:
  Variant GetMapiObject() { return FMapiObject.IsEmpty() ? Variant::Unknown(nullptr) : FMapiObject; }
  void SetMapiObject(const Variant& v) {
    if (!v.IsObject()) throw ComError(E_INVALIDARG, "MAPIOBJECT takes an interface.");
    FMapiObject = Variant::Unknown(v.ToUnknown().Get());
  }
  Variant GetStores() { return Variant(ComPtr<IDispatch>::Adopt(new RdoStores)); }
  Variant Logon(CallArgs&) { return Variant(); }

  Variant FMapiObject;
};

// ---- registration ----------------------------------------------------------------------------------
template <SafeClass C>
ComPtr<IUnknown> MakeSafeItem() {
  return ComPtr<IUnknown>::Adopt(static_cast<IDispatch*>(new SafeItem(C)));
}
template <class T>
ComPtr<IUnknown> Make() {
  return ComPtr<IUnknown>::Adopt(static_cast<IDispatch*>(new T));
}
ComPtr<IUnknown> MakeTable() {
  ComPtr<IDispatch> t = NewMAPITable();
  return ComPtr<IUnknown>(t.Get());
}

struct LibraryClass {
  const char* ProgId;
  CLSID Clsid;
  ComPtr<IUnknown> (*Create)();
};

constexpr CLSID LibraryClsid(uint8_t n) {
  return CLSID{0x4F1C2A90, 0x7B3E, 0x4C55, {0x9A, 0x10, 0x6D, 0x2E, 0x8B, 0x5F, 0x30, n}};
}

const LibraryClass kLibraryClasses[] = {
    {"Redemption.SafeAppointmentItem", LibraryClsid(1), &MakeSafeItem<SafeClass::Appointment>},
    {"Redemption.SafeContactItem", LibraryClsid(2), &MakeSafeItem<SafeClass::Contact>},
    {"Redemption.SafeJournalItem", LibraryClsid(3), &MakeSafeItem<SafeClass::Journal>},
    {"Redemption.SafeMailItem", LibraryClsid(4), &MakeSafeItem<SafeClass::Mail>},
    {"Redemption.SafeTaskItem", LibraryClsid(5), &MakeSafeItem<SafeClass::Task>},
    {"Redemption.SafeDistList", LibraryClsid(6), &MakeSafeItem<SafeClass::DistList>},
    {"Redemption.MAPIUtils", LibraryClsid(7), &Make<MapiUtils>},
    {"Redemption.MAPITable", LibraryClsid(8), &MakeTable},
    {"Redemption.RDOSession", LibraryClsid(9), &Make<RdoSession>},
};

}  // namespace

void RegisterSafeItemClasses() {
  for (const LibraryClass& c : kLibraryClasses) CoRegisterClass(c.Clsid, c.ProgId, MakeClassFactory(c.Create));
}

const std::vector<TSafeItemClass>& SafeItemClasses() {
  static const std::vector<TSafeItemClass>* classes = [] {
    auto* list = new std::vector<TSafeItemClass>;
    for (const LibraryClass& c : kLibraryClasses) list->push_back({c.ProgId, c.Clsid, c.Create});
    return list;
  }();
  return *classes;
}

void SetSafeItemLibraryMissing(bool missing) {
  for (const LibraryClass& c : kLibraryClasses) SetComClassMissing(c.ProgId, missing);
}

}  // namespace qz::platform::outlook
