// Entry IDs as hex text, a store found by its root folder's entry ID, and a
// folder's contents table whose rows are the object model's items.
#include "sync/MapiTools.h"

#include <gtest/gtest.h>

#include "platform/com/ComRuntime.h"
#include "platform/outlook/OutlookApplication.h"
#include "platform/outlook/OutlookModel.h"
#include "support/TestUtil.h"

namespace qz {
namespace {

using platform::ComPtr;
using platform::Variant;
namespace ol = platform::outlook;

// Digits of either case are read and upper-case ones are written, so bytes survive the round trip
// while the letter case of the text may not.
TEST(MapiToolsHex, TextAndBytes) {
  struct Case {
    const char* Hex;
    bool Ok;
    std::string Bin;
  };
  // The explicit lengths keep zero bytes in the strings: a literal without one would end at the
  // first \x00. Rejected texts expect an empty result.
  const Case cases[] = {
      {"", true, ""},
      {"00FF7a", true, std::string("\x00\xFF\x7A", 3)},
      {"abcdef", true, "\xAB\xCD\xEF"},
      {"0", false, ""},
      {"ABC", false, ""},
      {"0G", false, ""},
      {"12 4", false, ""},
      {"zz", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Hex);
    // The old content proves that a failed conversion empties the output instead of leaving it
    // alone.
    std::string bin = "old";
    EXPECT_EQ(c.Ok, HexToBin(c.Hex, bin));
    EXPECT_EQ(c.Bin, bin);
  }
  std::string hex;
  BinToHex(std::string("\x00\x0A\xFF\x7a", 4), hex);
  EXPECT_EQ("000AFF7A", hex);
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // hex still holds the eight digits from above, so the round trip succeeds only if BinToHex
  // replaces its output rather than appending to it.
  BinToHex(all, hex);
  std::string back;
  ASSERT_TRUE(HexToBin(hex, back));
  EXPECT_EQ(all, back);
}

// One in-memory profile seen from two sides: FNs is the object model's namespace, FSession the
// MAPI session. Tests take entry IDs from the first and hand them to the functions that work on
// the second.
class MapiToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("QZ_ROOT", FRoot.Path().c_str(), 1);
    ol::RegisterOutlookClasses();
    platform::CoInitializeEx(nullptr, platform::COINIT_APARTMENTTHREADED);
    ol::MAPIInitialize(nullptr);
    ol::Model::Instance().UseMemoryProfile("en");
    FNs = platform::CreateOleObject("Outlook.Application").Call("GetNamespace", {Variant("MAPI")});
    FNs.Call("AddStore", {Variant(FRoot.File("account.pst"))});
    ol::IMAPISession* s = nullptr;
    ASSERT_EQ(platform::S_OK, ol::MAPILogonEx(0, nullptr, nullptr, 0, &s));
    FSession = ComPtr<ol::IMAPISession>::Adopt(s);
  }
  // Objects are let go before MAPI and COM are shut down, because a COM pointer must not be
  // released after CoUninitialize. Faults are set through free functions, so they would otherwise
  // reach the next test.
  void TearDown() override {
    FSession->Logoff(0, 0, 0);
    FSession.Reset();
    FNs = Variant();
    ol::ClearMAPIFaults();
    ol::Model::Instance().Reset();
    ol::MAPIUninitialize();
    platform::CoUninitialize();
    unsetenv("QZ_ROOT");
  }
  // Counts from 1. Item 1 is the root of the store with the default folders, item 2 that of the
  // added account.pst.
  Variant Top(int i) { return FNs.Get("Folders").Call("Item", {Variant(i)}); }
  static std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }

  // Declared first and so destroyed last, after the namespace and session that use files in it.
  qz::test::TempDir FRoot;
  Variant FNs;
  ComPtr<ol::IMAPISession> FSession;
};

TEST_F(MapiToolsTest, StoreIsFoundByItsRootFolderEntryId) {
  const std::string root = Top(2).Get("EntryID").ToUTF8();
  ComPtr<ol::IMsgStore> store;
  ASSERT_TRUE(OpenStoreByRootID(FSession.Get(), root, store));
  ASSERT_TRUE(store);
  // HexToBin would accept lower case, but the lookup does not. The store found above must also be
  // cleared by the failure.
  EXPECT_FALSE(OpenStoreByRootID(FSession.Get(), Lower(root), store));
  EXPECT_FALSE(store);
  // Keeps the first 40 digits, which are 20 bytes, and swaps the tail: well-formed hex that names
  // no root folder.
  EXPECT_FALSE(OpenStoreByRootID(FSession.Get(), root.substr(0, 40) + "7FFFFFFF", store));
  EXPECT_FALSE(OpenStoreByRootID(nullptr, root, store));

  // A profile store that cannot be opened is skipped; the search goes on.
  ol::SetOpenMsgStoreFault(Top(1).Get("StoreID").ToUTF8(), platform::MAPI_E_CORRUPT_STORE);
  EXPECT_TRUE(OpenStoreByRootID(FSession.Get(), root, store));
  // The faulty store itself cannot be found, although its ID is right.
  EXPECT_FALSE(OpenStoreByRootID(FSession.Get(), Top(1).Get("EntryID").ToUTF8(), store));
}

TEST_F(MapiToolsTest, ContentsTableRowsAreTheFolderItems) {
  Variant cal = FNs.Call("GetDefaultFolder", {Variant(9)});
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    Variant item = cal.Get("Items").Call("Add");
    // The entry ID is read after Save, since Outlook assigns it when an item is first saved.
    item.Call("Save");
    ids.push_back(item.Get("EntryID").ToUTF8());
  }
  ComPtr<ol::IMsgStore> store;
  ASSERT_TRUE(OpenStoreByRootID(FSession.Get(), Top(1).Get("EntryID").ToUTF8(), store));
  ComPtr<ol::IMAPIFolder> folder;
  ComPtr<ol::IMAPITable> table;
  ASSERT_TRUE(OpenFolderContents(store.Get(), cal.Get("EntryID").ToUTF8(), folder, table));
  uint32_t count = 0;
  ASSERT_EQ(platform::S_OK, table->GetRowCount(0, &count));
  ol::SRowSet* raw = nullptr;
  ASSERT_EQ(platform::S_OK, table->QueryRows(static_cast<int32_t>(count), 0, &raw));
  ol::RowSetPtr rows(raw);
  std::vector<std::string> seen;
  for (uint32_t i = 0; i < rows->cRows; ++i) {
    const ol::SPropValue* p = ol::PpropFindProp(rows->aRow[i].lpProps, rows->aRow[i].cValues, ol::PR_ENTRYID);
    ASSERT_TRUE(p);
    std::string hex;
    // The length is passed because entry IDs are binary and may hold zero bytes.
    BinToHex(std::string(reinterpret_cast<const char*>(p->Value.bin.lpb), p->Value.bin.cb), hex);
    seen.push_back(hex);
  }
  // Compares order as well as content: rows come in the order the items were added.
  EXPECT_EQ(ids, seen);
}

TEST_F(MapiToolsTest, FolderFailuresReachTheCaller) {
  ComPtr<ol::IMsgStore> store;
  ASSERT_TRUE(OpenStoreByRootID(FSession.Get(), Top(1).Get("EntryID").ToUTF8(), store));
  Variant cal = FNs.Call("GetDefaultFolder", {Variant(9)});
  Variant tasks = FNs.Call("GetDefaultFolder", {Variant(13)});
  ol::SetContentsTableFault(cal.Get("EntryID").ToUTF8(), platform::MAPI_E_NO_ACCESS);
  ComPtr<ol::IMAPIFolder> folder;
  ComPtr<ol::IMAPITable> table;
  struct Case {
    std::string Hex;
    platform::HRESULT Code;
  };
  // The two malformed texts are an odd number of digits and letters outside hex; both are reported
  // as an invalid ID, unlike a well-formed ID that this store does not hold.
  const Case cases[] = {
      {cal.Get("EntryID").ToUTF8(), platform::MAPI_E_NO_ACCESS},
      {"ABC", platform::MAPI_E_INVALID_ENTRYID},
      {"XY", platform::MAPI_E_INVALID_ENTRYID},
      {Top(2).Get("EntryID").ToUTF8(), platform::MAPI_E_NOT_FOUND},  // a folder of another store
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Hex);
    try {
      OpenFolderContents(store.Get(), c.Hex, folder, table);
      // Reached when the call returns at all: failure is reported by an exception carrying the
      // code, not by a false result.
      ADD_FAILURE() << "no exception";
    } catch (const platform::EOleException& e) {
      EXPECT_EQ(c.Code, e.ErrorCode);
    }
    EXPECT_FALSE(table);
  }
  // The other folder still opens.
  EXPECT_TRUE(OpenFolderContents(store.Get(), tasks.Get("EntryID").ToUTF8(), folder, table));
}

}  // namespace
}  // namespace qz
