/*
 * Converts entry IDs between hexadecimal text and bytes, and uses them to reach stores and folder
 * contents through Extended MAPI. Failed MAPI calls are turned into exceptions by Check; the store
 * search catches these itself, while opening a folder lets them reach the caller. Stores are
 * compared in hex form, whereas a folder ID is converted to bytes before it is opened.
 */
#include "sync/MapiTools.h"

#include "platform/com/Variant.h"

namespace qz {

using namespace platform;
using namespace platform::outlook;

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void Check(HRESULT hr) {
  // FAILED looks at the severity bit alone, so MAPI warnings, which are success codes, pass
  // without an exception.
  if (FAILED(hr)) {
    std::string text = HResultText(hr);
    throw EOleException(text.empty() ? "MAPI error" : text, hr);
  }
}

}  // namespace

bool HexToBin(const std::string& Hex, std::string& Bin) {
  Bin.clear();
  if (Hex.size() % 2 != 0) return false;
  // Bytes collect in a local string, so a bad digit late in the text still leaves Bin empty. Hex
  // and Bin must be different strings, because Bin is cleared before Hex is read.
  std::string out;
  out.reserve(Hex.size() / 2);
  for (size_t i = 0; i < Hex.size(); i += 2) {
    int hi = HexDigit(Hex[i]), lo = HexDigit(Hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    // For "F1" hi is 15 and lo is 1, giving byte 241.
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  Bin = std::move(out);
  return true;
}

void BinToHex(const std::string& Bin, std::string& Hex) {
  static const char kDigits[] = "0123456789ABCDEF";
  Hex.clear();
  Hex.reserve(Bin.size() * 2);
  // The unsigned type keeps both indexes within 0 to 15: byte 0xAF gives 10 and 15, so "AF". A
  // negative char would index outside the table.
  for (unsigned char c : Bin) {
    Hex.push_back(kDigits[c >> 4]);
    Hex.push_back(kDigits[c & 15]);
  }
}

bool OpenStoreByRootID(IMAPISession* Session, const std::string& RootIDHex, ComPtr<IMsgStore>& Store) {
  Store.Reset();
  if (!Session) return false;
  try {
    IMAPITable* raw = nullptr;
    Check(Session->GetMsgStoresTable(0, &raw));
    ComPtr<IMAPITable> table = ComPtr<IMAPITable>::Adopt(raw);
    MapiPtr<SPropTagArray> columns = MakePropTagArray({PR_ENTRYID});
    Check(table->SetColumns(columns.get(), 0));
    uint32_t count = 0;
    Check(table->GetRowCount(0, &count));
    SRowSet* rowsRaw = nullptr;
    Check(table->QueryRows(static_cast<int32_t>(count), 0, &rowsRaw));
    RowSetPtr rows(rowsRaw);
    for (uint32_t i = 0; i < rows->cRows; ++i) {
      const SRow& row = rows->aRow[i];
      const SPropValue* eid = PpropFindProp(row.lpProps, row.cValues, PR_ENTRYID);
      if (!eid) continue;
      IMsgStore* storeRaw = nullptr;
      if (FAILED(Session->OpenMsgStore(0, eid->Value.bin.cb, eid->Value.bin.lpb, &IID_IMsgStore, 0, &storeRaw)))
        continue;  // a store that cannot be opened is skipped
      ComPtr<IMsgStore> store = ComPtr<IMsgStore>::Adopt(storeRaw);
      MapiPtr<SPropTagArray> tags = MakePropTagArray({PR_IPM_SUBTREE_ENTRYID});
      uint32_t n = 0;
      SPropValue* propsRaw = nullptr;
      Check(store->GetProps(tags.get(), 0, &n, &propsRaw));
      MapiPtr<SPropValue> props(propsRaw);
      // GetProps can succeed with a warning and return an error-typed entry for a property the
      // store lacks, so the type is tested before Value.bin is read.
      if (n < 1 || PROP_TYPE(props->ulPropTag) != PT_BINARY) continue;
      std::string hex;
      BinToHex(std::string(reinterpret_cast<const char*>(props->Value.bin.lpb), props->Value.bin.cb), hex);
      if (hex == RootIDHex) {
        Store = std::move(store);
        return true;
      }
    }
  } catch (const Exception&) {
  }
  // Store is filled only just before the return inside the loop, so a search that runs out or is
  // cut short by an exception gives False here.
  return static_cast<bool>(Store);
}

bool OpenFolderContents(IMsgStore* Store, const std::string& FolderIDHex, ComPtr<IMAPIFolder>& Folder,
                        ComPtr<IMAPITable>& Table) {
  Folder.Reset();
  Table.Reset();
  if (!Store) Check(E_POINTER);
  std::string bin;
  if (!HexToBin(FolderIDHex, bin)) Check(MAPI_E_INVALID_ENTRYID);
  uint32_t type = 0;
  IUnknown* unk = nullptr;
  Check(Store->OpenEntry(static_cast<uint32_t>(bin.size()), bin.data(), &IID_IMAPIFolder, 0, &type, &unk));
  Folder = ComPtr<IMAPIFolder>::Adopt(static_cast<IMAPIFolder*>(unk));
  IMAPITable* t = nullptr;
  // When this call fails, the exception leaves Folder set and Table empty.
  Check(Folder->GetContentsTable(0, &t));
  Table = ComPtr<IMAPITable>::Adopt(t);
  return static_cast<bool>(Table);
}

}  // namespace qz
