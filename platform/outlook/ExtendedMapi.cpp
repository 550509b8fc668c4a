// Extended MAPI over the Outlook stand-in's stores: buffers, the per-thread
// join count, sessions, stores, folders, messages, tables and the address book.
#include "platform/outlook/ExtendedMapi.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <unordered_map>
#include <vector>

#include "platform/outlook/OutlookModel.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/DateUtils.h"
#include "platform/win/CodePage.h"

namespace qz::platform::outlook {

namespace {
// The IDs below differ in their first field alone and share the COM tail, so MapiIID(0x00020300)
// gives {00020300-0000-0000-C000-000000000046}.
GUID MapiIID(uint32_t data1) { return GUID{data1, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}}; }
}  // namespace

const IID IID_IMAPISession = MapiIID(0x00020300);
const IID IID_IMAPITable = MapiIID(0x00020301);
const IID IID_IMAPIProp = MapiIID(0x00020303);
const IID IID_IMsgStore = MapiIID(0x00020306);
const IID IID_IMessage = MapiIID(0x00020307);
const IID IID_IAddrBook = MapiIID(0x00020309);
const IID IID_IMailUser = MapiIID(0x0002030A);
const IID IID_IMAPIContainer = MapiIID(0x0002030B);
const IID IID_IMAPIFolder = MapiIID(0x0002030C);

// Bytes 4 to 19 of an address-book entry ID. HasProviderUID looks for them to tell such an ID from
// a store's, so an ID kept from before a change here would no longer be recognized.
const uint8_t kAddressBookProviderUID[16] = {0x9B, 0x3E, 0x51, 0x0C, 0x7A, 0x24, 0x4D, 0x86,
                                             0xB1, 0x5F, 0x02, 0xC8, 0x6E, 0x93, 0xD4, 0x17};

namespace {

// Four flag bytes and a 16-byte UID. It is also the length of the fixed head of an address-book
// entry ID, after which the address starts.
constexpr size_t kStoreIdSize = 20;
// Folders and messages; 48 digits once HexOf has turned the ID into the text the model works with.
constexpr size_t kEntryIdSize = 24;

// ---- buffers ---------------------------------------------------------------------------------------
std::mutex gBufferMutex;
// Guarded by gBufferMutex. A linked buffer is no key here, so it can neither be freed on its own
// nor have others linked to it; it goes when its root goes.
std::unordered_map<void*, std::vector<void*>> gBuffers;  // each root with the buffers linked to it
// Counts roots and linked buffers alike.
std::atomic<int64_t> gBufferCount{0};

// A buffer linked to `root`; throws std::bad_alloc when none can be had.
void* More(size_t size, void* root) {
  void* p = nullptr;
  // The size is checked before the cast, which would otherwise cut it to 32 bits and yield a
  // buffer that is too small. A `root` that is not a live root buffer ends as std::bad_alloc too.
  if (size > UINT32_MAX || FAILED(MAPIAllocateMore(static_cast<uint32_t>(size), root, &p))) throw std::bad_alloc();
  return p;
}

// A root buffer owned by the result; throws std::bad_alloc when none can be had.
template <class T>
MapiPtr<T> Allocate(size_t size) {
  void* p = nullptr;
  if (size > UINT32_MAX || FAILED(MAPIAllocateBuffer(static_cast<uint32_t>(size), &p))) throw std::bad_alloc();
  // MAPIAllocateBuffer does not clear its memory. QueryRows counts on the zeros: a new SRowSet
  // starts with cRows 0 and is raised row by row.
  std::memset(p, 0, size);
  return MapiPtr<T>(static_cast<T*>(p));
}

// ---- IDs ----------------------------------------------------------------------------------------------
std::string HexOf(const std::string& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string r;
  r.reserve(bytes.size() * 2);
  // The unsigned type keeps a byte of 0x80 or more from becoming a negative index into kDigits.
  for (unsigned char c : bytes) {
    r += kDigits[c >> 4];
    r += kDigits[c & 15];
  }
  return r;
}

// The bytes of upper- or lower-case hex text (the IDs the store hands out are well formed).
std::string BytesOfHex(const std::string& hex) {
  // Setting bit 0x20 folds upper case to lower, so 'B' and 'b' both give 11. Characters that are
  // no hex digits are not detected.
  auto digit = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  std::string r;
  // Two digits make a byte, high half first: "4D" gives 4 * 16 + 13 = 77. An odd last digit is
  // dropped.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) r += static_cast<char>(digit(hex[i]) * 16 + digit(hex[i + 1]));
  return r;
}

// A null pointer gives an empty ID whatever `cb` says, and StoreImpl::OpenEntry takes an empty ID
// as the root folder.
std::string BytesOf(uint32_t cb, const void* eid) {
  return eid ? std::string(static_cast<const char*>(eid), cb) : std::string();
}

// `size` bytes starting with the four zero flag bytes.
bool WellFormed(const std::string& id, size_t size) {
  // The length must match exactly; comparing it first also means that the flag bytes are there
  // when they are read.
  return id.size() == size && id.compare(0, 4, std::string(4, '\0')) == 0;
}

// ---- faults and counters ----------------------------------------------------------------------------------
std::atomic<HRESULT> gInitFault{S_OK};
std::atomic<HRESULT> gLogonFault{S_OK};
// Guards the two maps below; the two faults above are atomics and need no lock.
std::mutex gFaultMutex;
std::map<std::string, HRESULT> gStoreFaults;  // upper-case store ID
std::map<std::string, HRESULT> gTableFaults;  // upper-case folder entry ID

// S_OK stands for no fault, so setting S_OK for an ID has the same effect as removing its entry.
// The setters store upper-case keys, which makes the case of the caller's hex irrelevant.
HRESULT FaultOf(const std::map<std::string, HRESULT>& faults, const std::string& id) {
  std::lock_guard<std::mutex> lock(gFaultMutex);
  auto it = faults.find(UpperCase(id));
  return it == faults.end() ? S_OK : it->second;
}

// Each thread has its own count: MAPILogonEx refuses a thread that has not called MAPIInitialize
// itself, even when another thread has.
thread_local int tInitCount = 0;
// The sum of the counts of all threads. A thread that ends without its MAPIUninitialize calls
// leaves its share in here.
std::atomic<int64_t> gInitTotal{0};
// SessionImpl objects alive. Logoff does not lower it; the release of the last reference does.
std::atomic<int64_t> gSessions{0};

// ---- properties ---------------------------------------------------------------------------------------------
// One property of an object; texts are kept as PT_UNICODE and handed out in
// the type asked for.
struct Prop {
  // Holds the property's ID and type. The type decides which field below carries the value: Long
  // for PT_LONG and PT_BOOLEAN, Time for PT_SYSTIME, Bin for PT_BINARY, Text for PT_UNICODE.
  uint32_t Tag = 0;
  int32_t Long = 0;
  FILETIME Time = 0;
  std::string Bin;
  std::u16string Text;
};
using PropList = std::vector<Prop>;

Prop LongProp(uint32_t tag, int32_t v) {
  Prop p;
  p.Tag = tag;
  p.Long = v;
  return p;
}
Prop BinProp(uint32_t tag, std::string bytes) {
  Prop p;
  p.Tag = tag;
  p.Bin = std::move(bytes);
  return p;
}
Prop TextProp(uint32_t tag, std::u16string text) {
  Prop p;
  // The type is forced to PT_UNICODE whichever text type the constant has. FillValue depends on
  // it: it converts from PT_UNICODE to PT_STRING8 but not the other way.
  p.Tag = CHANGE_PROP_TYPE(tag, PT_UNICODE);
  p.Text = std::move(text);
  return p;
}
Prop TimeProp(uint32_t tag, FILETIME t) {
  Prop p;
  p.Tag = tag;
  p.Time = t;
  return p;
}

// Compares the IDs and ignores the types, so a property asked for in another type is still found;
// FillValue then decides whether it can be given in that type.
const Prop* FindProp(const PropList& props, uint32_t tag) {
  for (const Prop& p : props)
    if (PROP_ID(p.Tag) == PROP_ID(tag)) return &p;
  return nullptr;
}

// Writes `p` as the type `asked` wants into `out`, its texts and bytes linked
// to `root`; False (and a PT_ERROR value) when the object lacks it in that type.
bool FillValue(const Prop* p, uint32_t asked, bool unicode, void* root, SPropValue& out) {
  out.dwAlignPad = 0;
  uint32_t type = PROP_TYPE(asked);
  const uint32_t natural = p ? PROP_TYPE(p->Tag) : PT_ERROR;
  // PT_UNSPECIFIED leaves the choice to the object: its own type, except that texts become
  // PT_STRING8 unless the caller passed MAPI_UNICODE.
  if (p && type == PT_UNSPECIFIED) type = natural == PT_UNICODE && !unicode ? PT_STRING8 : natural;
  // Unicode to 8-bit text is the one conversion made. A subject can be had as PT_UNICODE or
  // PT_STRING8; asked for as PT_LONG it counts as missing.
  const bool fits = p && (type == natural || (natural == PT_UNICODE && type == PT_STRING8));
  if (!fits) {
    // The value keeps its place and the ID asked for, with PT_ERROR as its type, so the caller can
    // still match the results to the tags by position.
    out.ulPropTag = PROP_TAG(PT_ERROR, PROP_ID(asked));
    out.Value.err = MAPI_E_NOT_FOUND;
    return false;
  }
  out.ulPropTag = PROP_TAG(type, PROP_ID(asked));
  switch (type) {
    case PT_LONG:
      out.Value.l = p->Long;
      break;
    case PT_BOOLEAN:
      out.Value.b = p->Long ? 1 : 0;
      break;
    case PT_SYSTIME:
      out.Value.ft = p->Time;
      break;
    case PT_BINARY: {
      // For an empty value MAPIAllocateMore still allocates one byte, so lpb is not null even when
      // cb is 0.
      auto* b = static_cast<uint8_t*>(More(p->Bin.size(), root));
      if (!p->Bin.empty()) std::memcpy(b, p->Bin.data(), p->Bin.size());
      out.Value.bin.cb = static_cast<uint32_t>(p->Bin.size());
      out.Value.bin.lpb = b;
      break;
    }
    case PT_STRING8: {
      const std::string s = WideToAnsi(p->Text);
      // One byte more for the terminating zero, which the copy from c_str() brings along.
      auto* a = static_cast<char*>(More(s.size() + 1, root));
      std::memcpy(a, s.c_str(), s.size() + 1);
      out.Value.lpszA = a;
      break;
    }
    case PT_UNICODE: {
      auto* w = static_cast<char16_t*>(More((p->Text.size() + 1) * sizeof(char16_t), root));
      std::memcpy(w, p->Text.c_str(), (p->Text.size() + 1) * sizeof(char16_t));
      out.Value.lpszW = w;
      break;
    }
  }
  return true;
}

// The values of `have` asked for by `tags` (all of them when nullptr) in a
// new buffer; MAPI_W_ERRORS_RETURNED when some are missing. Throws
// std::bad_alloc, leaving nothing allocated.
HRESULT BuildValues(const PropList& have, const SPropTagArray* tags, uint32_t flags, uint32_t& count,
                    SPropValue*& values) {
  // An empty tag array is an error, while a null one asks for everything.
  if (tags && tags->cValues == 0) return E_INVALIDARG;
  const size_t n = tags ? tags->cValues : have.size();
  const bool unicode = (flags & MAPI_UNICODE) != 0;
  // This is the root to which FillValue links texts and bytes, so one MAPIFreeBuffer of the array
  // frees them all. The owner holds it until the end because any of the allocations below may
  // throw.
  MapiPtr<SPropValue> root = Allocate<SPropValue>(std::max<size_t>(n, 1) * sizeof(SPropValue));
  bool errors = false;
  for (size_t i = 0; i < n; ++i) {
    // Without tags the type is left open, so the MAPI_UNICODE flag decides between 8-bit and wide
    // text here as well.
    const uint32_t asked = tags ? tags->aulPropTag[i] : CHANGE_PROP_TYPE(have[i].Tag, PT_UNSPECIFIED);
    const Prop* p = tags ? FindProp(have, asked) : &have[i];
    if (!FillValue(p, asked, unicode, root.get(), root.get()[i])) errors = true;
  }
  // The outputs are written after the last step that can throw; on an exception the caller's count
  // and pointer stay as they were.
  count = static_cast<uint32_t>(n);
  values = root.release();
  // MAPI_W_ERRORS_RETURNED is a success code: FAILED() is false for it and the array has to be
  // freed as usual.
  return errors ? MAPI_W_ERRORS_RETURNED : S_OK;
}

// A TDateTime of local time as a UTC FILETIME; 0 when it has none.
FILETIME UtcFileTime(double localTime) {
  // A TDateTime of 0 is taken as no time at all. MessageProps leaves out a time that comes back as
  // 0, whether for this reason or because a conversion failed.
  if (localTime == 0) return 0;
  SYSTEMTIME st;
  DateTimeToSystemTime(localTime, st);
  FILETIME local = 0, utc = 0;
  if (!SystemTimeToFileTime(st, local) || !LocalFileTimeToFileTime(local, utc)) return 0;
  return utc;
}

// A missing folder gives an empty name rather than an exception, so StoreProps can still list its
// store.
std::u16string FolderName(StoreFile& s, uint32_t number) {
  std::optional<FolderRecord> f = s.Folder(number);
  return f ? f->Name : std::u16string();
}

// Compares addresses, as both sides refer to the model's own StoreFile objects. When DefaultStore
// throws a ComError, no store counts as the default and the stores table can still be built.
bool IsDefaultStore(StoreFile& s) {
  try {
    return &Model::Instance().DefaultStore() == &s;
  } catch (const ComError&) {
    return false;
  }
}

PropList StoreProps(StoreFile& s) {
  // The model hands out its IDs as hex text, while PT_BINARY properties carry the raw bytes.
  return {BinProp(PR_ENTRYID, BytesOfHex(s.StoreID())), TextProp(PR_DISPLAY_NAME, FolderName(s, s.TopFolder())),
          LongProp(PR_DEFAULT_STORE, IsDefaultStore(s) ? 1 : 0), LongProp(PR_OBJECT_TYPE, MAPI_STORE),
          BinProp(PR_IPM_SUBTREE_ENTRYID, BytesOfHex(s.EntryIDOf(s.TopFolder())))};
}

PropList FolderProps(StoreFile& s, const FolderRecord& f) {
  return {BinProp(PR_ENTRYID, BytesOfHex(s.EntryIDOf(f.Number))), BinProp(PR_STORE_ENTRYID, BytesOfHex(s.StoreID())),
          TextProp(PR_DISPLAY_NAME, f.Name), LongProp(PR_OBJECT_TYPE, MAPI_FOLDER)};
}

PropList MessageProps(StoreFile& s, const ItemRecord& r) {
  PropList props = {BinProp(PR_ENTRYID, BytesOfHex(s.EntryIDOf(r.Number))),
                    BinProp(PR_STORE_ENTRYID, BytesOfHex(s.StoreID())), LongProp(PR_OBJECT_TYPE, MAPI_MESSAGE),
                    TextProp(PR_MESSAGE_CLASS, Utf8ToWide(r.MessageClass))};
  // A message without a subject gets no PR_SUBJECT, so a request for it yields a PT_ERROR value. A
  // further stored property read from r.Props here must also be named in kRowProps of
  // FolderImpl::GetContentsTable, or table rows will lack it.
  auto subject = r.Props.find("Subject");
  if (subject != r.Props.end()) props.push_back(TextProp(PR_SUBJECT, subject->second.ToWide()));
  if (FILETIME t = UtcFileTime(r.CreationTime)) props.push_back(TimeProp(PR_CREATION_TIME, t));
  if (FILETIME t = UtcFileTime(r.LastModificationTime)) props.push_back(TimeProp(PR_LAST_MODIFICATION_TIME, t));
  return props;
}

// The address serves as display name and e-mail address alike, and the entry ID is built from it.
PropList MailUserProps(const std::string& address) {
  const std::u16string wide = Utf8ToWide(address);
  return {BinProp(PR_ENTRYID, AddressBookEntryID(address)), LongProp(PR_OBJECT_TYPE, MAPI_MAILUSER),
          TextProp(PR_DISPLAY_NAME, wide), TextProp(PR_ADDRTYPE, u"SMTP"), TextProp(PR_EMAIL_ADDRESS, wide)};
}

// The ComError becomes an HRESULT in Locked, so the objects call this inside Call. They keep store
// IDs and look the store up anew each time; a store closed in the meantime then gives
// MAPI_E_NOT_FOUND instead of a dangling reference.
StoreFile& StoreOrNotFound(const std::string& storeId) {
  StoreFile* s = Model::Instance().StoreByID(storeId);
  if (!s) throw ComError(MAPI_E_NOT_FOUND, "The message store is not open.");
  return *s;
}

// ---- objects ------------------------------------------------------------------------------------------------------
// What the objects opened through one session share: whether it has logged off.
struct SessionState {
  // Atomic because Logoff sets it, and Call reads it, without holding the model's lock.
  std::atomic<bool> LoggedOff{false};
};
using SessionRef = std::shared_ptr<SessionState>;

// Runs `body` with the model locked, turning exceptions into HRESULTs.
template <class F>
HRESULT Locked(F&& body) {
  try {
    // The lock is recursive, so a thread that already holds the model may call into these objects.
    // It is released before the handlers below run, and no exception leaves through the COM
    // interface.
    std::lock_guard<std::recursive_mutex> lock(Model::Instance().Lock());
    return body();
  } catch (const ComError& e) {
    return e.Code;
  } catch (const std::bad_alloc&) {
    return MAPI_E_NOT_ENOUGH_MEMORY;
  } catch (...) {
    return MAPI_E_CALL_FAILED;
  }
}

// Reference counting, interface lookup and the session check of every object.
template <class I>
class MapiObject : public I {
 public:
  explicit MapiObject(SessionRef session) : FSession(std::move(session)) { ComObjectCreated(); }
  MapiObject(const MapiObject&) = delete;
  MapiObject& operator=(const MapiObject&) = delete;

  // IUnknown is answered here for every class, so the Interface overrides list only MAPI
  // interfaces. On E_NOINTERFACE the output is null and no reference is added.
  HRESULT QueryInterface(const IID& iid, void** out) override {
    if (!out) return E_POINTER;
    *out = iid == IID_IUnknown ? static_cast<IUnknown*>(this) : Interface(iid);
    if (!*out) return E_NOINTERFACE;
    this->AddRef();
    return S_OK;
  }
  uint32_t AddRef() override { return FRefs.fetch_add(1) + 1; }
  uint32_t Release() override {
    // fetch_sub returns the old count, so exactly one caller sees 0 and deletes. The result comes
    // from the local copy because the members are gone by then.
    const uint32_t n = FRefs.fetch_sub(1) - 1;
    if (n == 0) delete this;
    return n;
  }
  // The test QueryInterface makes, without taking a reference; used to check a requested interface
  // before an object is handed out.
  bool Answers(const IID& iid) { return iid == IID_IUnknown || Interface(iid); }

 protected:
  ~MapiObject() override { ComObjectDestroyed(); }
  // This object as the interface `iid` (IUnknown aside), or nullptr.
  virtual void* Interface(const IID& iid) = 0;
  // `body` under the model's lock; MAPI_E_CALL_FAILED once the session has logged off.
  template <class F>
  HRESULT Call(F&& body) {
    // Tested once, before waiting for the lock: a call that has got past this line runs to its end
    // even if the session logs off meanwhile. AddRef, Release and QueryInterface do not pass
    // through here and keep working after Logoff.
    if (FSession->LoggedOff.load()) return MAPI_E_CALL_FAILED;
    return Locked(std::forward<F>(body));
  }
  const SessionRef& Session() const { return FSession; }

 private:
  // Starts at 1 for the creator, so a new object must be adopted or handed straight out. One more
  // AddRef would keep it alive for good.
  std::atomic<uint32_t> FRefs{1};
  SessionRef FSession;
};

// Hands a new object (its one reference) to the caller as `iface` (its own
// interface when nullptr), or releases it.
template <class Impl>
HRESULT HandOut(Impl* created, const IID* iface, IUnknown** out) {
  // Adopt takes over the first reference. If the interface is refused, the pointer's end releases
  // the object; on success Detach passes that reference to the caller.
  ComPtr<Impl> obj = ComPtr<Impl>::Adopt(created);
  if (iface && !obj->Answers(*iface)) return MAPI_E_INTERFACE_NOT_SUPPORTED;
  *out = static_cast<IUnknown*>(obj.Detach());
  return S_OK;
}

// Clears both outputs before the session and store are checked, so a GetProps that fails later
// leaves a count of 0 and a null pointer.
HRESULT PropsOut(uint32_t* count, SPropValue** props) {
  if (!count || !props) return E_INVALIDARG;
  *count = 0;
  *props = nullptr;
  return S_OK;
}

// The same for methods with a single output: null on every later failure.
template <class T>
HRESULT PointerOut(T** out) {
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  return S_OK;
}

class TableImpl final : public MapiObject<IMAPITable> {
 public:
  // Rows taken when the table is made; a contents table (storeId set) fails
  // once its store or folder is gone.
  TableImpl(SessionRef session, std::vector<PropList> rows, std::string storeId = "", uint32_t folder = 0)
      : MapiObject(std::move(session)), FRows(std::move(rows)), FStoreId(std::move(storeId)), FFolder(folder) {}

  HRESULT SetColumns(const SPropTagArray* columns, uint32_t) override {
    if (!columns || columns->cValues == 0) return E_INVALIDARG;
    return Call([&] {
      // Copies the tags, so the caller may free its array afterwards. The rows and the current
      // position are not touched.
      FColumns.assign(columns->aulPropTag, columns->aulPropTag + columns->cValues);
      return S_OK;
    });
  }
  HRESULT GetRowCount(uint32_t, uint32_t* count) override {
    if (!count) return E_INVALIDARG;
    return Call([&] {
      CheckSource();
      *count = static_cast<uint32_t>(FRows.size());
      return S_OK;
    });
  }
  HRESULT QueryRows(int32_t rowCount, uint32_t flags, SRowSet** rows) override {
    if (HRESULT hr = PointerOut(rows); FAILED(hr)) return hr;
    // Reading backwards with a negative count is not offered.
    if (rowCount < 1) return E_INVALIDARG;
    return Call([&] {
      CheckSource();
      // FPos does not exceed FRows.size(), so the subtraction cannot wrap. With 5 rows and
      // position 3, asking for 10 gives 2 rows and moves to 5; the next call returns an empty set
      // with S_OK.
      const size_t n = std::min(static_cast<size_t>(rowCount), FRows.size() - FPos);
      MapiPtr<SPropTagArray> columns = Columns();
      RowSetPtr set(Allocate<SRowSet>(CbNewSRowSet(n)).release());
      for (size_t i = 0; i < n; ++i) {
        uint32_t count = 0;
        SPropValue* values = nullptr;
        // The result can be ignored: missing columns are already marked as PT_ERROR values in the
        // row, and the column array is not empty. Flags of 0 make columns of type PT_UNSPECIFIED
        // come out as 8-bit text.
        BuildValues(FRows[FPos + i], columns.get(), 0, count, values);
        set->aRow[i].cValues = count;
        set->aRow[i].lpProps = values;
        // Raised only once the row is filled in. If a later row throws, the count covers just the
        // rows whose values have to be freed.
        set->cRows = static_cast<uint32_t>(i + 1);
      }
      // Moves on after all rows are built, so a failed call can be repeated from the same
      // position.
      if (!(flags & TBL_NOADVANCE)) FPos += n;
      *rows = set.release();
      return S_OK;
    });
  }
  HRESULT SeekRow(BOOKMARK bookmark, int32_t rowCount, int32_t* rowsSought) override {
    if (bookmark != BOOKMARK_BEGINNING && bookmark != BOOKMARK_CURRENT && bookmark != BOOKMARK_END) return E_INVALIDARG;
    return Call([&] {
      CheckSource();
      const int64_t size = static_cast<int64_t>(FRows.size());
      const int64_t from = bookmark == BOOKMARK_BEGINNING ? 0
                           : bookmark == BOOKMARK_END     ? size
                                                          : static_cast<int64_t>(FPos);
      // Computed in 64 bits, then kept within the table. With 5 rows and position 3, a move of -10
      // from BOOKMARK_CURRENT ends at 0 and reports -3; a move of -2 from BOOKMARK_END ends at 3.
      const int64_t to = std::clamp<int64_t>(from + rowCount, 0, size);
      FPos = static_cast<size_t>(to);
      if (rowsSought) *rowsSought = static_cast<int32_t>(to - from);
      return S_OK;
    });
  }

 protected:
  void* Interface(const IID& iid) override { return iid == IID_IMAPITable ? static_cast<IMAPITable*>(this) : nullptr; }

 private:
  void CheckSource() {
    // The table of stores is made without a store ID and has no source to check.
    if (FStoreId.empty()) return;
    if (!StoreOrNotFound(FStoreId).Folder(FFolder)) throw ComError(MAPI_E_NOT_FOUND, "The folder is gone.");
  }
  // Wraps the chosen columns in the array form BuildValues takes.
  MapiPtr<SPropTagArray> Columns() const {
    MapiPtr<SPropTagArray> a = Allocate<SPropTagArray>(CbNewSPropTagArray(FColumns.size()));
    a->cValues = static_cast<uint32_t>(FColumns.size());
    std::copy(FColumns.begin(), FColumns.end(), a->aulPropTag);
    return a;
  }

  // Whole property lists, not cut down to the chosen columns, so SetColumns can change the columns
  // at any time without reading the store again.
  std::vector<PropList> FRows;
  std::string FStoreId;
  uint32_t FFolder;
  // Not empty at any time, since SetColumns refuses an empty array; BuildValues would reject one.
  std::vector<uint32_t> FColumns{PR_ENTRYID};
  // The next row to read, from 0 to FRows.size(), where the latter means the end.
  size_t FPos = 0;
};

// Keeps the store ID and item number instead of the item's data. Each GetProps loads the item
// again, so it shows later changes and gives MAPI_E_NOT_FOUND once the item cannot be loaded.
class MessageImpl final : public MapiObject<IMessage> {
 public:
  MessageImpl(SessionRef session, std::string storeId, uint32_t number)
      : MapiObject(std::move(session)), FStoreId(std::move(storeId)), FNumber(number) {}

  HRESULT GetProps(const SPropTagArray* tags, uint32_t flags, uint32_t* count, SPropValue** props) override {
    if (HRESULT hr = PropsOut(count, props); FAILED(hr)) return hr;
    return Call([&] {
      StoreFile& s = StoreOrNotFound(FStoreId);
      ItemRecord r;
      if (!s.LoadItem(FNumber, r)) return MAPI_E_NOT_FOUND;
      return BuildValues(MessageProps(s, r), tags, flags, *count, *props);
    });
  }

 protected:
  void* Interface(const IID& iid) override {
    // Cast to the exact interface first: the address goes out as void*, and the caller will use it
    // as a pointer to that interface.
    if (iid == IID_IMessage) return static_cast<IMessage*>(this);
    if (iid == IID_IMAPIProp) return static_cast<IMAPIProp*>(this);
    return nullptr;
  }

 private:
  std::string FStoreId;
  uint32_t FNumber;
};

class FolderImpl final : public MapiObject<IMAPIFolder> {
 public:
  FolderImpl(SessionRef session, std::string storeId, uint32_t number)
      : MapiObject(std::move(session)), FStoreId(std::move(storeId)), FNumber(number) {}

  HRESULT GetProps(const SPropTagArray* tags, uint32_t flags, uint32_t* count, SPropValue** props) override {
    if (HRESULT hr = PropsOut(count, props); FAILED(hr)) return hr;
    return Call([&] {
      StoreFile& s = StoreOrNotFound(FStoreId);
      return BuildValues(FolderProps(s, Record(s)), tags, flags, *count, *props);
    });
  }
  HRESULT GetContentsTable(uint32_t, IMAPITable** table) override {
    if (HRESULT hr = PointerOut(table); FAILED(hr)) return hr;
    return Call([&] {
      StoreFile& s = StoreOrNotFound(FStoreId);
      // Called for its exception alone: a folder that is gone is reported before any fault set for
      // it.
      Record(s);
      if (HRESULT fault = FaultOf(gTableFaults, s.EntryIDOf(FNumber)); fault != S_OK) return fault;
      std::vector<PropList> rows;
      // A row shows no stored property but the subject (MessageProps): only
      // that one is read of each item.
      static const std::vector<std::string> kRowProps{"Subject"};
      s.ForEachItem(FNumber, [&](ItemRecord& r) { rows.push_back(MessageProps(s, r)); }, &kRowProps);
      *table = new TableImpl(Session(), std::move(rows), FStoreId, FNumber);
      return S_OK;
    });
  }

 protected:
  void* Interface(const IID& iid) override {
    if (iid == IID_IMAPIFolder) return static_cast<IMAPIFolder*>(this);
    if (iid == IID_IMAPIContainer) return static_cast<IMAPIContainer*>(this);
    if (iid == IID_IMAPIProp) return static_cast<IMAPIProp*>(this);
    return nullptr;
  }

 private:
  // Reads the folder anew on each call and throws when it is gone; Call turns that into
  // MAPI_E_NOT_FOUND.
  FolderRecord Record(StoreFile& s) {
    std::optional<FolderRecord> f = s.Folder(FNumber);
    if (!f) throw ComError(MAPI_E_NOT_FOUND, "The folder is gone.");
    return *f;
  }

  std::string FStoreId;
  uint32_t FNumber;
};

// The folder or message `number` of a store, handed out as OpenEntry does.
HRESULT OpenStoreEntry(const SessionRef& session, StoreFile& s, uint32_t number, const IID* iface, uint32_t* objType,
                       IUnknown** out) {
  uint32_t type = 0;
  // Stays in place when the number is neither a folder nor a loadable item. Folders are tried
  // first.
  HRESULT hr = MAPI_E_NOT_FOUND;
  ItemRecord r;
  if (s.Folder(number)) {
    type = MAPI_FOLDER;
    hr = HandOut(new FolderImpl(session, s.StoreID(), number), iface, out);
  } else if (s.LoadItem(number, r)) {
    type = MAPI_MESSAGE;
    hr = HandOut(new MessageImpl(session, s.StoreID(), number), iface, out);
  }
  // The type is written only on success; callers may pass null for it.
  if (SUCCEEDED(hr) && objType) *objType = type;
  return hr;
}

class StoreImpl final : public MapiObject<IMsgStore> {
 public:
  StoreImpl(SessionRef session, std::string storeId) : MapiObject(std::move(session)), FStoreId(std::move(storeId)) {}

  HRESULT GetProps(const SPropTagArray* tags, uint32_t flags, uint32_t* count, SPropValue** props) override {
    if (HRESULT hr = PropsOut(count, props); FAILED(hr)) return hr;
    return Call([&] { return BuildValues(StoreProps(StoreOrNotFound(FStoreId)), tags, flags, *count, *props); });
  }
  HRESULT OpenEntry(uint32_t cbEntryID, const void* lpEntryID, const IID* iface, uint32_t, uint32_t* objType,
                    IUnknown** out) override {
    if (HRESULT hr = PointerOut(out); FAILED(hr)) return hr;
    const std::string id = BytesOf(cbEntryID, lpEntryID);
    return Call([&] {
      StoreFile& s = StoreOrNotFound(FStoreId);
      // An empty ID opens the root folder, which is asked for separately from the top folder that
      // PR_IPM_SUBTREE_ENTRYID names.
      if (id.empty()) return OpenStoreEntry(Session(), s, s.RootFolder(), iface, objType, out);
      // An ID of the wrong shape is invalid; one of the right shape that this store cannot resolve
      // is not found.
      if (!WellFormed(id, kEntryIdSize)) return MAPI_E_INVALID_ENTRYID;
      uint32_t number = 0;
      if (!s.ParseEntryID(HexOf(id), number)) return MAPI_E_NOT_FOUND;
      return OpenStoreEntry(Session(), s, number, iface, objType, out);
    });
  }

 protected:
  void* Interface(const IID& iid) override {
    if (iid == IID_IMsgStore) return static_cast<IMsgStore*>(this);
    if (iid == IID_IMAPIProp) return static_cast<IMAPIProp*>(this);
    return nullptr;
  }

 private:
  std::string FStoreId;
};

class MailUserImpl final : public MapiObject<IMailUser> {
 public:
  MailUserImpl(SessionRef session, std::string address)
      : MapiObject(std::move(session)), FAddress(std::move(address)) {}

  HRESULT GetProps(const SPropTagArray* tags, uint32_t flags, uint32_t* count, SPropValue** props) override {
    if (HRESULT hr = PropsOut(count, props); FAILED(hr)) return hr;
    return Call([&] { return BuildValues(MailUserProps(FAddress), tags, flags, *count, *props); });
  }

 protected:
  void* Interface(const IID& iid) override {
    if (iid == IID_IMailUser) return static_cast<IMailUser*>(this);
    if (iid == IID_IMAPIProp) return static_cast<IMAPIProp*>(this);
    return nullptr;
  }

 private:
  std::string FAddress;
};

// The length is a minimum, not an exact size, because the address follows the 20-byte head.
// Testing it first keeps memcmp within the string.
bool HasProviderUID(const std::string& id) {
  return id.size() >= kStoreIdSize && id.compare(0, 4, std::string(4, '\0')) == 0 &&
         std::memcmp(id.data() + 4, kAddressBookProviderUID, sizeof kAddressBookProviderUID) == 0;
}

// Mail users tests set up: entry ID bytes -> PR_EMAIL_ADDRESS.
std::mutex gMailUserMutex;
std::map<std::string, std::string> gMailUsers;

HRESULT OpenAddressEntry(const SessionRef& session, const std::string& id, const IID* iface, uint32_t* objType,
                         IUnknown** out) {
  {
    std::unique_lock<std::mutex> lock(gMailUserMutex);
    // These entries come before any check of the ID's form, so IAddrBook::OpenEntry finds one
    // under any bytes. Through the session it is reached only if the ID carries the provider UID.
    if (auto it = gMailUsers.find(id); it != gMailUsers.end()) {
      // Copied while the lock is held, as the entry may be cleared by another thread once it is
      // released.
      const std::string address = it->second;
      lock.unlock();
      HRESULT hr = HandOut(new MailUserImpl(session, address), iface, out);
      if (SUCCEEDED(hr) && objType) *objType = MAPI_MAILUSER;
      return hr;
    }
  }
  // Too short or with flags set is invalid, another provider's UID is not found, and this
  // provider's UID without a usable address is invalid again.
  if (id.size() < kStoreIdSize || id.compare(0, 4, std::string(4, '\0')) != 0) return MAPI_E_INVALID_ENTRYID;
  if (!HasProviderUID(id)) return MAPI_E_NOT_FOUND;
  std::string address;
  if (!ParseAddressBookEntryID(id, address)) return MAPI_E_INVALID_ENTRYID;
  HRESULT hr = HandOut(new MailUserImpl(session, address), iface, out);
  if (SUCCEEDED(hr) && objType) *objType = MAPI_MAILUSER;
  return hr;
}

class AddrBookImpl final : public MapiObject<IAddrBook> {
 public:
  explicit AddrBookImpl(SessionRef session) : MapiObject(std::move(session)) {}

  HRESULT GetProps(const SPropTagArray* tags, uint32_t flags, uint32_t* count, SPropValue** props) override {
    if (HRESULT hr = PropsOut(count, props); FAILED(hr)) return hr;
    return Call([&] { return BuildValues({LongProp(PR_OBJECT_TYPE, MAPI_ADDRBOOK)}, tags, flags, *count, *props); });
  }
  HRESULT OpenEntry(uint32_t cbEntryID, const void* lpEntryID, const IID* iface, uint32_t, uint32_t* objType,
                    IUnknown** out) override {
    if (HRESULT hr = PointerOut(out); FAILED(hr)) return hr;
    const std::string id = BytesOf(cbEntryID, lpEntryID);
    return Call([&] { return OpenAddressEntry(Session(), id, iface, objType, out); });
  }

 protected:
  void* Interface(const IID& iid) override {
    if (iid == IID_IAddrBook) return static_cast<IAddrBook*>(this);
    if (iid == IID_IMAPIProp) return static_cast<IMAPIProp*>(this);
    return nullptr;
  }
};

class SessionImpl final : public MapiObject<IMAPISession> {
 public:
  // Creates the state that all objects opened through this session will share; its Logoff
  // therefore cuts off every one of them.
  SessionImpl() : MapiObject(std::make_shared<SessionState>()) { ++gSessions; }
  ~SessionImpl() override { --gSessions; }

  HRESULT GetMsgStoresTable(uint32_t, IMAPITable** table) override {
    if (HRESULT hr = PointerOut(table); FAILED(hr)) return hr;
    return Call([&] {
      std::vector<PropList> rows;
      // The rows are a copy made now: stores opened or closed later do not change a table already
      // handed out.
      for (StoreFile* s : Model::Instance().Stores()) rows.push_back(StoreProps(*s));
      *table = new TableImpl(Session(), std::move(rows));
      return S_OK;
    });
  }
  HRESULT OpenMsgStore(uintptr_t, uint32_t cbEntryID, const void* lpEntryID, const IID* iface, uint32_t,
                       IMsgStore** out) override {
    if (HRESULT hr = PointerOut(out); FAILED(hr)) return hr;
    const std::string id = BytesOf(cbEntryID, lpEntryID);
    return Call([&] {
      if (!WellFormed(id, kStoreIdSize)) return MAPI_E_INVALID_ENTRYID;
      const std::string hex = HexOf(id);
      // Looked up before the store itself, so a fault also takes effect for an ID whose store is
      // not open.
      if (HRESULT fault = FaultOf(gStoreFaults, hex); fault != S_OK) return fault;
      StoreFile& s = StoreOrNotFound(hex);
      // Does what HandOut does, which cannot be used here because the output is an IMsgStore
      // pointer rather than an IUnknown one.
      ComPtr<StoreImpl> store = ComPtr<StoreImpl>::Adopt(new StoreImpl(Session(), s.StoreID()));
      if (iface && !store->Answers(*iface)) return MAPI_E_INTERFACE_NOT_SUPPORTED;
      *out = store.Detach();
      return S_OK;
    });
  }
  HRESULT OpenAddressBook(uintptr_t, const IID* iface, uint32_t, IAddrBook** out) override {
    if (HRESULT hr = PointerOut(out); FAILED(hr)) return hr;
    return Call([&] {
      ComPtr<AddrBookImpl> book = ComPtr<AddrBookImpl>::Adopt(new AddrBookImpl(Session()));
      if (iface && !book->Answers(*iface)) return MAPI_E_INTERFACE_NOT_SUPPORTED;
      *out = book.Detach();
      return S_OK;
    });
  }
  // Only sets the flag, and may be repeated. Objects already handed out stay allocated until
  // released, but their calls made through Call now fail.
  HRESULT Logoff(uintptr_t, uint32_t, uint32_t) override {
    Session()->LoggedOff = true;
    return S_OK;
  }
  HRESULT OpenEntry(uint32_t cbEntryID, const void* lpEntryID, const IID* iface, uint32_t, uint32_t* objType,
                    IUnknown** out) override {
    if (HRESULT hr = PointerOut(out); FAILED(hr)) return hr;
    const std::string id = BytesOf(cbEntryID, lpEntryID);
    return Call([&] {
      // Must come before the length check: an address of 4 characters makes an ID of 4 + 16 + 4 =
      // 24 bytes, the size of a store's entry ID, and would be looked up among the stores.
      if (HasProviderUID(id)) return OpenAddressEntry(Session(), id, iface, objType, out);
      if (!WellFormed(id, kEntryIdSize)) return MAPI_E_INVALID_ENTRYID;
      uint32_t number = 0;
      // Finds the owning store from the ID itself, unlike StoreImpl::OpenEntry, which searches its
      // own store only. An empty ID has already been refused above.
      StoreFile* s = Model::Instance().StoreOfEntry(HexOf(id), number);
      if (!s) return MAPI_E_NOT_FOUND;
      return OpenStoreEntry(Session(), *s, number, iface, objType, out);
    });
  }

 protected:
  void* Interface(const IID& iid) override {
    return iid == IID_IMAPISession ? static_cast<IMAPISession*>(this) : nullptr;
  }
};

}  // namespace

// ---- memory ---------------------------------------------------------------------------------------------------
HRESULT MAPIAllocateBuffer(uint32_t size, void** out) {
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  // malloc(0) may return null, which would look like a lack of memory, so at least one byte is
  // requested.
  void* p = std::malloc(size ? size : 1);
  if (!p) return MAPI_E_NOT_ENOUGH_MEMORY;
  {
    std::lock_guard<std::mutex> lock(gBufferMutex);
    gBuffers.emplace(p, std::vector<void*>());
  }
  ++gBufferCount;
  *out = p;
  return S_OK;
}

HRESULT MAPIAllocateMore(uint32_t size, void* link, void** out) {
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  // Held from the lookup to the insertion, so another thread cannot free the root in between.
  std::lock_guard<std::mutex> lock(gBufferMutex);
  auto it = gBuffers.find(link);
  // Only a live root will do; a buffer that was itself obtained from this function is refused.
  if (it == gBuffers.end()) return E_INVALIDARG;
  void* p = std::malloc(size ? size : 1);
  if (!p) return MAPI_E_NOT_ENOUGH_MEMORY;
  it->second.push_back(p);
  ++gBufferCount;
  *out = p;
  return S_OK;
}

HRESULT MAPIFreeBuffer(void* buffer) {
  if (!buffer) return S_OK;
  std::vector<void*> linked;
  {
    std::lock_guard<std::mutex> lock(gBufferMutex);
    auto it = gBuffers.find(buffer);
    if (it == gBuffers.end()) return E_INVALIDARG;
    // The list is taken out and the entry erased under the lock; the freeing itself then needs no
    // lock.
    linked = std::move(it->second);
    gBuffers.erase(it);
  }
  for (void* p : linked) std::free(p);
  std::free(buffer);
  // The linked buffers and the root: a root with 3 linked buffers lowers the count by 4.
  gBufferCount -= static_cast<int64_t>(linked.size()) + 1;
  return S_OK;
}

void FreeProws(SRowSet* rows) {
  if (!rows) return;
  // Each row's values are a root buffer of their own (BuildValues), so freeing the set alone would
  // leave them behind. They go first because their pointers are stored in the set.
  for (uint32_t i = 0; i < rows->cRows; ++i) MAPIFreeBuffer(rows->aRow[i].lpProps);
  MAPIFreeBuffer(rows);
}

MapiPtr<SPropTagArray> MakePropTagArray(std::initializer_list<uint32_t> tags) {
  // Unlike the entry points, this reports a lack of memory by throwing std::bad_alloc.
  MapiPtr<SPropTagArray> a = Allocate<SPropTagArray>(CbNewSPropTagArray(tags.size()));
  a->cValues = static_cast<uint32_t>(tags.size());
  std::copy(tags.begin(), tags.end(), a->aulPropTag);
  return a;
}

const SPropValue* PpropFindProp(const SPropValue* props, uint32_t count, uint32_t tag) {
  if (!props) return nullptr;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t t = props[i].ulPropTag;
    // The type has to match too, unless PT_UNSPECIFIED is asked for. A value that GetProps marked
    // PT_ERROR is therefore passed over when searched by its normal tag, but found by its ID with
    // PT_UNSPECIFIED.
    if (t == tag || (PROP_TYPE(tag) == PT_UNSPECIFIED && PROP_ID(t) == PROP_ID(tag))) return &props[i];
  }
  return nullptr;
}

// ---- entry points -------------------------------------------------------------------------------------------------
HRESULT MAPIInitialize(void*) {
  // A fault leaves both counts alone, so a failed call needs no MAPIUninitialize.
  if (HRESULT fault = gInitFault.load(); fault != S_OK) return fault;
  ++tInitCount;
  ++gInitTotal;
  return S_OK;
}

void MAPIUninitialize() {
  // A surplus call is ignored; otherwise it would lower the total on behalf of another thread.
  if (tInitCount == 0) return;
  --tInitCount;
  --gInitTotal;
}

HRESULT MAPILogonEx(uintptr_t, const char*, const char*, uint32_t, IMAPISession** session) {
  if (HRESULT hr = PointerOut(session); FAILED(hr)) return hr;
  // Checked before the logon fault, so a thread that has not initialized gets this code even when
  // a fault is set.
  if (tInitCount == 0) return MAPI_E_NOT_INITIALIZED;
  if (HRESULT fault = gLogonFault.load(); fault != S_OK) return fault;
  HRESULT hr = Locked([] {
    // Called to find out whether the stores can be had at all; the list is not used. Any exception
    // ends as MAPI_E_LOGON_FAILED, whatever its own code.
    Model::Instance().Stores();
    return S_OK;
  });
  if (FAILED(hr)) return MAPI_E_LOGON_FAILED;
  *session = new SessionImpl();
  return S_OK;
}

// Skips the join count and the logon fault, but the session still counts in LiveMAPISessions.
ComPtr<IUnknown> NewProfileSession() { return ComPtr<IUnknown>::Adopt(new SessionImpl()); }

// ---- address-book entry IDs ---------------------------------------------------------------------------------------
std::string AddressBookEntryID(const std::string& smtpAddress) {
  // Flags, provider UID, then the address without a terminator: an address of 10 characters gives
  // 30 bytes. ParseAddressBookEntryID takes it apart again.
  return std::string(4, '\0') +
         std::string(reinterpret_cast<const char*>(kAddressBookProviderUID), sizeof kAddressBookProviderUID) +
         smtpAddress;
}

bool ParseAddressBookEntryID(const std::string& entryId, std::string& smtpAddress) {
  // Exactly 20 bytes means a head with no address behind it.
  if (!HasProviderUID(entryId) || entryId.size() == kStoreIdSize) return false;
  std::string address = entryId.substr(kStoreIdSize);
  // An address containing a zero byte is refused; the output is written only after this test.
  if (address.find('\0') != std::string::npos) return false;
  smtpAddress = std::move(address);
  return true;
}

// ---- counters and faults --------------------------------------------------------------------------------------------
int MAPIInitializeCount() { return tInitCount; }
int64_t MAPIInitializedTotal() { return gInitTotal.load(); }
int64_t LiveMAPISessions() { return gSessions.load(); }
int64_t OutstandingMAPIBuffers() { return gBufferCount.load(); }

// A fault is not used up by the call it fails: it lasts until another value is set or
// ClearMAPIFaults runs.
void SetMAPIInitializeFault(HRESULT hr) { gInitFault = hr; }
void SetMAPILogonFault(HRESULT hr) { gLogonFault = hr; }

void SetOpenMsgStoreFault(const std::string& storeIdHex, HRESULT hr) {
  std::lock_guard<std::mutex> lock(gFaultMutex);
  gStoreFaults[UpperCase(storeIdHex)] = hr;
}

void SetContentsTableFault(const std::string& folderEntryIdHex, HRESULT hr) {
  std::lock_guard<std::mutex> lock(gFaultMutex);
  gTableFaults[UpperCase(folderEntryIdHex)] = hr;
}

// The key is the raw bytes of the entry ID, not hex text as for the faults above. A second call
// for the same ID replaces the address.
void SetMailUser(const std::string& entryId, const std::string& emailAddress) {
  std::lock_guard<std::mutex> lock(gMailUserMutex);
  gMailUsers[entryId] = emailAddress;
}

void ClearMailUsers() {
  std::lock_guard<std::mutex> lock(gMailUserMutex);
  gMailUsers.clear();
}

// Resets the faults only; mail users have ClearMailUsers, and the counters keep their values.
void ClearMAPIFaults() {
  gInitFault = S_OK;
  gLogonFault = S_OK;
  std::lock_guard<std::mutex> lock(gFaultMutex);
  gStoreFaults.clear();
  gTableFaults.clear();
}

}  // namespace qz::platform::outlook
