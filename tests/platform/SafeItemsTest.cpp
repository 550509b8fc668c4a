// The safe-item library through late binding, as the add-in uses it: safe
// items passing members through to the Outlook items they wrap, their
// attachments and embedded messages, distribution-list members, MAPIUtils
// properties across saves and reloads, RDOSession's stores, and the
// MAPITable's SQL checked against SQLite's reading of the same conditions.
#include <gtest/gtest.h>
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "platform/com/ComRuntime.h"
#include "platform/outlook/OutlookApplication.h"
#include "platform/outlook/OutlookModel.h"
#include "platform/outlook/OutlookSchema.h"
#include "platform/outlook/SafeItems.h"
#include "platform/rtl/SysUtils.h"
#include "platform/win/CodePage.h"
#include "support/TestUtil.h"

namespace qz::platform::outlook {
namespace {

using qz::test::TempDir;

const char* const kProgIds[] = {
    "Redemption.SafeAppointmentItem", "Redemption.SafeContactItem", "Redemption.SafeJournalItem",
    "Redemption.SafeMailItem",        "Redemption.SafeTaskItem",    "Redemption.SafeDistList",
    "Redemption.MAPIUtils",           "Redemption.MAPITable",       "Redemption.RDOSession",
};

// Gives each test a COM apartment, a fresh in-memory profile and its own root directory. The model
// is one shared instance, so whatever a test left in it would reach the next one; TearDown resets
// it and also fails a test that leaves COM objects alive.
class SafeItemsTest : public ::testing::Test {
 protected:
  // The root goes into the environment before a profile is made, as profile files are put below
  // it. The classes must be registered before a test creates objects by ProgID. The live objects
  // are counted last, so those that exist once the profile stands belong to the baseline.
  void SetUp() override {
    setenv("QZ_ROOT", FRoot.Path().c_str(), 1);
    RegisterOutlookClasses();
    RegisterSafeItemClasses();
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    Model::Instance().UseMemoryProfile("en");
    FLive = LiveComObjects();
  }
  // The count is compared first, while the model still stands. The Variants local to the test body
  // are gone by now, so an excess means a reference kept elsewhere. The library switch is cleared
  // in case a test stopped halfway, and the model is reset before COM is shut down.
  void TearDown() override {
    EXPECT_EQ(LiveComObjects(), FLive) << "objects left alive";
    SetSafeItemLibraryMissing(false);
    Model::Instance().Reset();
    CoUninitialize();
    unsetenv("QZ_ROOT");
  }
  // Switches to a profile kept in files under the test's root.
  static void UseFiles() {
    // SetUp has already made a memory profile, which has to go first. Tests call this before they
    // make any item.
    Model::Instance().Reset();
    Model::Instance().CreateProfile("en");
  }
  // A new application object each time is enough, because items and folders sit in the shared
  // model: an item saved through one namespace is found through another.
  static Variant Ns() { return CreateOleObject("Outlook.Application").Call("GetNamespace", {Variant("MAPI")}); }
  static Variant Folder(int type) { return Ns().Call("GetDefaultFolder", {Variant(type)}); }
  static Variant NewItem(int folderType, int itemType) {
    return Folder(folderType).Get("Items").Call("Add", {Variant(itemType)});
  }
  // The safe object works on the item itself, not on a copy, so a change made on either side shows
  // on the other.
  static Variant Safe(const char* progId, const Variant& item) {
    Variant safe = CreateOleObject(progId);
    safe.Put("Item", item);
    return safe;
  }
  // Fetches the item again by its EntryID, so the result shows what was stored and not the changes
  // still waiting on the given object. The item must have been saved once.
  static Variant Reload(const Variant& item) { return Ns().Call("GetItemFromID", {item.Get("EntryID")}); }
  // Runs f and turns a COM failure into its code, or S_OK if nothing was thrown. Other exception
  // types pass through.
  static HRESULT CodeOf(const std::function<void()>& f) {
    try {
      f();
    } catch (const EOleException& e) {
      return e.ErrorCode;
    }
    return S_OK;
  }
  static std::string MessageOf(const std::function<void()>& f) {
    try {
      f();
    } catch (const EOleException& e) {
      return e.Message;
    }
    return "";
  }

  TempDir FRoot;
  int64_t FLive = 0;
};

// ---- safe items ----------------------------------------------------------------------------------
TEST_F(SafeItemsTest, EverySafeClassPassesMembersThroughToItsItem) {
  // A value written through the safe item has to show on the wrapped item and the other way round,
  // and has to be in the store after Close. The mail class has two rows, as it also wraps notes.
  // All items are made in the inbox, so the item's type counts and not its folder.
  struct Case {
    const char* ProgId;
    int ItemType;
    int Class;
    const char* Prop;     // a property of the wrapped class, written through the safe item
    const char* Foreign;  // a property of another class only
  } const cases[] = {
      {"Redemption.SafeAppointmentItem", olAppointmentItem, olAppointment, "Location", "FileAs"},
      {"Redemption.SafeContactItem", olContactItem, olContact, "Email1Address", "Location"},
      {"Redemption.SafeJournalItem", olJournalItem, olJournal, "ContactNames", "DueDate"},
      {"Redemption.SafeMailItem", olMailItem, olMail, "To", "FileAs"},
      {"Redemption.SafeMailItem", olNoteItem, olNote, "Body", "To"},
      {"Redemption.SafeTaskItem", olTaskItem, olTask, "Owner", "Location"},
      {"Redemption.SafeDistList", olDistributionListItem, olDistributionList, "DLName", "Start"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ProgId) + " / " + c.Prop);
    Variant item = NewItem(olFolderInbox, c.ItemType);
    Variant safe = Safe(c.ProgId, item);
    EXPECT_TRUE(safe.Get("Item") == item);
    EXPECT_EQ(safe.Get("Class").ToInt(), c.Class);

    safe.Put(c.Prop, Variant("through the safe item"));
    EXPECT_EQ(item.Get(c.Prop).ToUTF8(), "through the safe item");
    item.Put("Categories", Variant("Blue"));
    EXPECT_EQ(safe.Get("Categories").ToUTF8(), "Blue");

    // A method with an argument: Close(olSave) saves the wrapped item.
    safe.Call("Close", {Variant(0)});
    EXPECT_TRUE(item.Get("Saved").ToBool());
    EXPECT_FALSE(item.Get("EntryID").ToUTF8().empty());
    EXPECT_EQ(safe.Get("EntryID").ToUTF8(), item.Get("EntryID").ToUTF8());
    EXPECT_EQ(Reload(item).Get(c.Prop).ToUTF8(), "through the safe item");
    EXPECT_EQ(safe.Get("MAPIOBJECT").Type(), VT_UNKNOWN);

    // Names are checked against the wrapped item's class. One that exists for another class, such
    // as FileAs on a mail, is as unknown as a made-up one, for reading and for writing.
    EXPECT_EQ(CodeOf([&] { safe.Get("NoSuchMember"); }), DISP_E_UNKNOWNNAME);
    EXPECT_EQ(CodeOf([&] { safe.Get(c.Foreign); }), DISP_E_UNKNOWNNAME);
    EXPECT_EQ(CodeOf([&] { safe.Put(c.Foreign, Variant("x")); }), DISP_E_UNKNOWNNAME);
  }
}

// A caller may keep a DISPID and use it later, so a name's ID has to stay the same whatever its
// case and whichever item is wrapped. Whether the ID leads anywhere is settled at Invoke, against
// the item of the moment.
TEST_F(SafeItemsTest, ForwardedNamesKeepTheirIdsAndFollowTheWrappedItem) {
  Variant mail = NewItem(olFolderInbox, olMailItem);
  mail.Call("Save");
  Variant contact = NewItem(olFolderContacts, olContactItem);
  contact.Call("Save");
  Variant safe = CreateOleObject("Redemption.SafeMailItem");
  ComPtr<IDispatch> disp = safe.ToDispatch();
  auto idOf = [&](const char16_t* name, HRESULT expected = S_OK) {
    DISPID id = DISPID_UNKNOWN;
    EXPECT_EQ(disp->GetIDsOfNames(name, id), expected) << WideToUtf8(name);
    return id;
  };
  auto get = [&](DISPID id, Variant& out) {
    std::vector<Variant> args;
    EXCEPINFO ei;
    HRESULT hr = disp->Invoke(id, DISPATCH_PROPERTYGET | DISPATCH_METHOD, args, &out, &ei);
    // A failure inside the member arrives as DISP_E_EXCEPTION with the real code in scode; it is
    // unpacked here so that the checks can compare plain codes.
    return hr == DISP_E_EXCEPTION ? ei.scode : hr;
  };

  // Before Item is set every name is taken, and using it fails.
  const DISPID entryId = idOf(u"EntryID");
  // There is no item yet to check names against, so even this one gets an ID.
  const DISPID phantom = idOf(u"NoSuchMember");
  Variant out;
  EXPECT_EQ(get(entryId, out), E_FAIL);

  safe.Put("Item", mail);
  EXPECT_EQ(idOf(u"entryid"), entryId);
  EXPECT_NE(idOf(u"Subject"), entryId);
  EXPECT_NE(idOf(u"Item"), entryId);
  EXPECT_EQ(get(entryId, out), S_OK);
  EXPECT_EQ(out.ToUTF8(), mail.Get("EntryID").ToUTF8());
  // The ID was handed out, but the mail has no such member, hence member not found. Looking up the
  // same name again below is now refused, though it was accepted before.
  EXPECT_EQ(get(phantom, out), DISP_E_MEMBERNOTFOUND);
  idOf(u"To");
  idOf(u"NoSuchMember", DISP_E_UNKNOWNNAME);

  // The same ID reaches the contact's member of that name, not the mail's slot.
  safe.Put("Item", contact);
  EXPECT_EQ(get(entryId, out), S_OK);
  EXPECT_EQ(out.ToUTF8(), contact.Get("EntryID").ToUTF8());
  // To belongs to the mail, so with the contact wrapped it is refused although its lookup
  // succeeded a moment ago.
  idOf(u"To", DISP_E_UNKNOWNNAME);
  idOf(u"Email1Address");
}

// One safe item is made for every item written, so forwarded names are
// learnt once for all of them: an ID taken on one reaches the member on
// another, and an ID never handed out stays unknown.
TEST_F(SafeItemsTest, ForwardedIdsServeEverySafeItem) {
  Variant first = NewItem(olFolderContacts, olContactItem), second = NewItem(olFolderContacts, olContactItem);
  first.Put("CompanyName", Variant("First Ltd"));
  second.Put("CompanyName", Variant("Second Ltd"));
  Variant a = CreateOleObject("Redemption.SafeContactItem"), b = CreateOleObject("Redemption.SafeContactItem");
  a.Put("Item", first);
  b.Put("Item", second);
  DISPID id = DISPID_UNKNOWN;
  // Just the first object is asked for the name, in odd case; the second meets the ID for the
  // first time at Invoke.
  ASSERT_EQ(S_OK, a.ToDispatch()->GetIDsOfNames(u"companyNAME", id));
  for (auto& [safe, want] : {std::pair<Variant*, const char*>{&a, "First Ltd"}, {&b, "Second Ltd"}}) {
    std::vector<Variant> args;
    Variant out;
    EXCEPINFO ei;
    EXPECT_EQ(S_OK, safe->ToDispatch()->Invoke(id, DISPATCH_PROPERTYGET, args, &out, &ei));
    EXPECT_EQ(want, out.ToUTF8());
  }
  std::vector<Variant> args;
  Variant out;
  EXCEPINFO ei;
  EXPECT_EQ(DISP_E_MEMBERNOTFOUND, b.ToDispatch()->Invoke(0x7FFF0000, DISPATCH_PROPERTYGET, args, &out, &ei));
}

// Without an item, reading Item gives an empty reference and no error, but a forwarded read, write
// or call fails with E_FAIL.
TEST_F(SafeItemsTest, ItemMustBeSetAndMustBeAnOutlookItem) {
  Variant safe = CreateOleObject("Redemption.SafeContactItem");
  EXPECT_FALSE(safe.Get("Item").ToDispatch());
  EXPECT_EQ(CodeOf([&] { safe.Get("FirstName"); }), E_FAIL);
  EXPECT_EQ(CodeOf([&] { safe.Put("FirstName", Variant("Ann")); }), E_FAIL);
  EXPECT_EQ(CodeOf([&] { safe.Call("Save"); }), E_FAIL);
  EXPECT_EQ(CodeOf([&] { safe.Get("Attachments"); }), E_FAIL);

  Variant contact = NewItem(olFolderContacts, olContactItem);
  safe.Put("Item", contact);
  // None of these is an Outlook item: a text, a number, an empty value, a folder, another safe
  // item, which is not unwrapped here, and the namespace's MAPI object.
  const Variant refused[] = {Variant("text"), Variant(5), Variant(), Folder(olFolderContacts),
                             CreateOleObject("Redemption.SafeContactItem"), Ns().Get("MAPIOBJECT")};
  for (const Variant& v : refused) {
    SCOPED_TRACE(VarTypeName(v.Type()));
    EXPECT_EQ(CodeOf([&] { safe.Put("Item", v); }), E_INVALIDARG);
    EXPECT_TRUE(safe.Get("Item") == contact);  // the earlier item stays
  }
}

// The switch makes creation by ProgID fail although the classes are registered. It covers the
// whole of kProgIds but not Outlook itself, and clearing it brings them back.
TEST_F(SafeItemsTest, MissingLibraryCannotBeCreated) {
  SetSafeItemLibraryMissing(true);
  for (const char* progId : kProgIds) {
    SCOPED_TRACE(progId);
    EXPECT_TRUE(FAILED(CodeOf([&] { CreateOleObject(progId); })));
  }
  EXPECT_EQ(CodeOf([] { CreateOleObject("Outlook.Application"); }), S_OK);
  SetSafeItemLibraryMissing(false);
  RegisterSafeItemClasses();  // a second registration changes nothing
  for (const char* progId : kProgIds) {
    SCOPED_TRACE(progId);
    EXPECT_TRUE(CreateOleObject(progId).ToDispatch());
  }
}

// Sender shows the mail's SenderName and SenderEmailAddress. A note in the mail class still
// returns a Sender object, with an empty address, so a caller need not check the item type first.
TEST_F(SafeItemsTest, MailSenderAndNotesThroughTheMailClass) {
  Variant mail = NewItem(olFolderInbox, olMailItem);
  mail.Put("SenderName", Variant("Jane Doe"));
  mail.Put("SenderEmailAddress", Variant("jane@example.com"));
  Variant sender = Safe("Redemption.SafeMailItem", mail).Get("Sender");
  EXPECT_EQ(sender.Get("Name").ToUTF8(), "Jane Doe");
  EXPECT_EQ(sender.Get("Address").ToUTF8(), "jane@example.com");

  Variant note = NewItem(olFolderNotes, olNoteItem);
  Variant safeNote = Safe("Redemption.SafeMailItem", note);
  safeNote.Put("Color", Variant(1));
  EXPECT_EQ(note.Get("Color").ToInt(), 1);
  EXPECT_EQ(safeNote.Get("Sender").Get("Address").ToUTF8(), "");
}

// ---- distribution lists ------------------------------------------------------------------------------
TEST_F(SafeItemsTest, DistListMembersChangeInMemoryUntilSaved) {
  Variant dl = NewItem(olFolderContacts, olDistributionListItem);
  dl.Put("DLName", Variant("Team"));
  dl.Call("Save");
  Variant safe = Safe("Redemption.SafeDistList", dl);
  safe.Call("AddMemberEx", {Variant("Ann"), Variant("ann@example.com"), Variant("SMTP")});
  // The address type is left out here and reads back as SMTP.
  safe.Call("AddMemberEx", {Variant("Bob"), Variant("bob@example.com")});
  safe.Call("AddMemberEx", {Variant("Cy"), Variant("cy@example.com"), Variant("SMTP")});
  EXPECT_EQ(safe.Get("MemberCount").ToInt(), 3);
  Variant bob = safe.Call("GetMember", {Variant(2)});
  EXPECT_EQ(bob.Get("Name").ToUTF8(), "Bob");
  EXPECT_EQ(bob.Get("Address").ToUTF8(), "bob@example.com");
  EXPECT_EQ(bob.Get("Type").ToUTF8(), "SMTP");
  EXPECT_EQ(dl.Get("MemberCount").ToInt(), 3);        // the wrapped item's own record
  EXPECT_EQ(Reload(dl).Get("MemberCount").ToInt(), 0);  // not saved yet

  // Members count from 1, and removing the first moves the others down: Bob becomes 1 and Cy 2.
  safe.Call("RemoveMemberEx", {Variant(1)});
  EXPECT_EQ(safe.Get("MemberCount").ToInt(), 2);
  EXPECT_EQ(safe.Call("GetMember", {Variant(1)}).Get("Name").ToUTF8(), "Bob");
  // With two members left the valid indexes are 1 and 2, so 3 is one past the end, and 0 and -1
  // lie before the start.
  for (const char* method : {"GetMember", "RemoveMemberEx"})
    for (int index : {0, 3, -1}) {
      SCOPED_TRACE(std::string(method) + " " + std::to_string(index));
      EXPECT_EQ(CodeOf([&] { safe.Call(method, {Variant(index)}); }), DISP_E_BADINDEX);
    }

  safe.Call("Save");
  Variant stored = Reload(dl);
  ASSERT_EQ(stored.Get("MemberCount").ToInt(), 2);
  EXPECT_EQ(stored.Call("GetMember", {Variant(1)}).Get("Address").ToUTF8(), "bob@example.com");
  EXPECT_EQ(stored.Call("GetMember", {Variant(2)}).Get("Name").ToUTF8(), "Cy");

  // Setting a contact as the item works, since it is an Outlook item; the failure comes when a
  // call needs a member list.
  Variant notAList = Safe("Redemption.SafeDistList", NewItem(olFolderContacts, olContactItem));
  EXPECT_EQ(CodeOf([&] { notAList.Call("AddMemberEx", {Variant("Ann"), Variant("ann@example.com")}); }),
            E_INVALIDARG);
}

// ---- attachments and embedded messages -------------------------------------------------------------
TEST_F(SafeItemsTest, EmbeddedMessagesShowTheAttachedItem) {
  TempDir dir;
  Variant contacts = Folder(olFolderContacts);
  Variant contact = contacts.Get("Items").Call("Add", {Variant(olContactItem)});
  contact.Put("FirstName", Variant("Sean"));
  contact.Put("LastName", Variant("O'Brien"));
  contact.Put("FileAs", Variant("O'Brien, Sean"));
  contact.Put("Email1Address", Variant("sean@example.com"));
  // Saved before it is attached, so that it has the EntryID the embedded messages are compared
  // with.
  contact.Call("Save");
  const std::string contactId = contact.Get("EntryID").ToUTF8();

  Variant mail = NewItem(olFolderDrafts, olMailItem);
  Variant safe = Safe("Redemption.SafeMailItem", mail);
  Variant atts = safe.Get("Attachments");
  atts.Call("Add", {contact, Variant(olEmbeddeditem)});
  atts.Call("Add", {Safe("Redemption.SafeContactItem", contact), Variant(olOLE)});  // the safe item stands for its item
  const std::string file = dir.File("notes.txt");
  qz::test::WriteFileBytes(file, "plain");
  atts.Call("Add", {Variant(file), Variant(olByValue)});
  ASSERT_EQ(atts.Get("Count").ToInt(), 3);
  // The mail counts all three before any save: adding through the safe collection adds to the item
  // itself.
  EXPECT_EQ(mail.Get("Attachments").Get("Count").ToInt(), 3);

  // Both the embedded and the OLE attachment lead to the same contact, and Parent is the contacts
  // folder where the original lies, not the mail.
  for (int i : {1, 2}) {
    SCOPED_TRACE(i);
    Variant att = atts.Call("Item", {Variant(i)});
    EXPECT_EQ(att.Get("DisplayName").ToUTF8(), "O'Brien, Sean");  // the Outlook attachment's own member
    Variant msg = att.Get("EmbeddedMsg");
    EXPECT_EQ(msg.Get("EntryID").ToUTF8(), contactId);
    EXPECT_EQ(msg.Get("MessageClass").ToUTF8(), "IPM.Contact");
    EXPECT_EQ(msg.Get("Email1Address").ToUTF8(), "sean@example.com");
    EXPECT_EQ(msg.Get("Parent").Get("EntryID").ToUTF8(), contacts.Get("EntryID").ToUTF8());
  }
  Variant byValue = atts.Call("Item", {Variant(3)});
  EXPECT_EQ(byValue.Get("FileName").ToUTF8(), "notes.txt");
  // An attached file holds no message, so asking for one fails as not found and gives no empty
  // object.
  EXPECT_EQ(CodeOf([&] { byValue.Get("EmbeddedMsg"); }), MAPI_E_NOT_FOUND);
  EXPECT_EQ(CodeOf([&] { atts.Call("Item", {Variant(4)}); }), DISP_E_BADINDEX);

  // SaveAs writes what the attached item itself writes.
  Variant msg = atts.Call("Item", {Variant(1)}).Get("EmbeddedMsg");
  for (int format : {olMSG, olVCard, olTXT}) {
    SCOPED_TRACE(format);
    msg.Call("SaveAs", {Variant(dir.File("embedded")), Variant(format)});
    contact.Call("SaveAs", {Variant(dir.File("original")), Variant(format)});
    EXPECT_EQ(qz::test::ReadFileBytes(dir.File("embedded")), qz::test::ReadFileBytes(dir.File("original")));
  }
  EXPECT_EQ(CodeOf([&] { msg.Call("SaveAs", {Variant(dir.File("no/such/folder.msg")), Variant(olMSG)}); }),
            STG_E_ACCESSDENIED);

  // The attachments are the item's, saved with it.
  atts.Call("Remove", {Variant(3)});
  // The file was just removed, so two attachments are left. After the save a fresh copy of the
  // mail must show both, with the OLE one still leading to the contact.
  safe.Call("Save");
  Variant stored = Safe("Redemption.SafeMailItem", Reload(mail)).Get("Attachments");
  ASSERT_EQ(stored.Get("Count").ToInt(), 2);
  EXPECT_EQ(stored.Call("Item", {Variant(2)}).Get("EmbeddedMsg").Get("EntryID").ToUTF8(), contactId);

  // Once the attached item is gone its folder cannot be found; the copy stays.
  contact.Call("Delete");
  EXPECT_EQ(CodeOf([&] { msg.Get("Parent"); }), MAPI_E_NOT_FOUND);
  // The contact was never given a Subject, so this is empty with or without the original.
  EXPECT_EQ(msg.Get("Subject").ToUTF8(), "");
  EXPECT_EQ(msg.Get("FileAs").ToUTF8(), "O'Brien, Sean");
}

// ---- MAPIUtils -------------------------------------------------------------------------------------
TEST_F(SafeItemsTest, NamedPropertiesSurviveSaveAndReload) {
  // Needs a profile in files, since the test closes the store, reads it with SQLite from outside
  // and then opens it again.
  UseFiles();
  struct Case {
    // A property tag: the upper 16 bits name the property, the lower 16 its type. 0x0003 comes
    // back as VT_I4, 0x001F and 0x001E as VT_BSTR, and 0x000B as VT_BOOL. The first row passes its
    // tag as a signed number, which must lead to the same key.
    Variant Tag;
    // Converted to the tag's type when it is set: the text 7 under an integer tag reads back as
    // VT_I4.
    Variant Value;
    VARTYPE Type;
    const char* Key;  // the record key the store keeps
    // The value as the store's text, true becoming 1. The 0x8024001E row is filed under
    // 0x8024001F, so both text types share one record.
    const char* Stored;
  } const cases[] = {
      {Variant(static_cast<int32_t>(0x80210003u)), Variant(5), VT_I4, "0x80210003", "5"},  // the colour tag, signed
      {Variant(0x80220003u), Variant("7"), VT_I4, "0x80220003", "7"},
      {Variant(0x8023001Fu), Variant(u"Bl\u00E4u"), VT_BSTR, "0x8023001F", "Bl\u00E4u"},
      {Variant(0x8024001Eu), Variant("eight-bit"), VT_BSTR, "0x8024001F", "eight-bit"},
      {Variant(0x8025000Bu), Variant(true), VT_BOOL, "0x8025000B", "1"},
  };
  Variant utils = CreateOleObject("Redemption.MAPIUtils");
  Variant mail = NewItem(olFolderInbox, olMailItem);
  mail.Put("Subject", Variant("tagged"));
  mail.Call("Save");
  const std::string entryId = mail.Get("EntryID").ToUTF8();
  // The last argument asks for a save at once, so no call to Save follows.
  for (const Case& c : cases)
    utils.Call("HrSetOneProp", {mail.Get("MAPIOBJECT"), c.Tag, c.Value, Variant(true)});
  mail = Variant();

  // The store file holds them under their keys.
  Model::Instance().Reset();
  // The script takes the file path from stdin and sorts by key. The cases stand in rising key
  // order, so the expected text can be joined in table order; a new case has to keep that order.
  const std::string script =
      "import sqlite3, sys\n"
      "db = sqlite3.connect(sys.stdin.read().strip())\n"
      "for name, value in db.execute(\"SELECT name, value FROM props WHERE name LIKE '0x%' ORDER BY name\"):\n"
      "    print('%s=%s' % (name, value))\n";
  std::string expected;
  for (const Case& c : cases) expected += std::string(c.Key) + "=" + c.Stored + "\n";
  EXPECT_EQ(qz::test::RunPython(script, FRoot.Path() + "/Outlook/Outlook.pst"), expected);

  // Opens the profile from its files again. The utils object was made before the reset and goes on
  // working with items of the reopened profile.
  Model::Instance().EnsureProfile();
  Variant reloaded = Ns().Call("GetItemFromID", {Variant(entryId)});
  EXPECT_EQ(reloaded.Get("Subject").ToUTF8(), "tagged");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Key);
    Variant v = utils.Call("HrGetOneProp", {reloaded.Get("MAPIOBJECT"), c.Tag});
    EXPECT_EQ(v.Type(), c.Type);
    EXPECT_EQ(v.ToUTF8(), c.Value.ToUTF8());
  }
  // A PT_STRING8 value reads back under its PT_UNICODE tag too.
  EXPECT_EQ(utils.Call("HrGetOneProp", {reloaded.Get("MAPIOBJECT"), Variant(0x8024001Fu)}).ToUTF8(), "eight-bit");
}

TEST_F(SafeItemsTest, NamedPropertyFailures) {
  Variant utils = CreateOleObject("Redemption.MAPIUtils");
  Variant mail = NewItem(olFolderInbox, olMailItem);
  mail.Call("Save");
  const Variant tag(0x80210003u);
  EXPECT_EQ(CodeOf([&] { utils.Call("HrGetOneProp", {mail.Get("MAPIOBJECT"), tag}); }), MAPI_E_NOT_FOUND);

  // Without bSave the value stays on the handle.
  utils.Call("HrSetOneProp", {mail.Get("MAPIOBJECT"), tag, Variant(3), Variant(false)});
  EXPECT_EQ(utils.Call("HrGetOneProp", {mail.Get("MAPIOBJECT"), tag}).ToInt(), 3);
  EXPECT_EQ(CodeOf([&] { utils.Call("HrGetOneProp", {Reload(mail).Get("MAPIOBJECT"), tag}); }), MAPI_E_NOT_FOUND);

  // The folder and the namespace's MAPI object are real COM objects, so the check has to tell
  // items from other objects and not just from plain values.
  const Variant notItems[] = {Ns().Get("MAPIOBJECT"), Folder(olFolderInbox), Variant("text"), Variant()};
  for (const Variant& v : notItems) {
    SCOPED_TRACE(VarTypeName(v.Type()));
    EXPECT_EQ(CodeOf([&] { utils.Call("HrGetOneProp", {v, tag}); }), E_INVALIDARG);
    EXPECT_EQ(CodeOf([&] { utils.Call("HrSetOneProp", {v, tag, Variant(1), Variant(true)}); }), E_INVALIDARG);
  }
  // A text is taken for an integer tag if it reads as a number, as 7 does in the test above; blue
  // does not.
  EXPECT_EQ(CodeOf([&] { utils.Call("HrSetOneProp", {mail.Get("MAPIOBJECT"), tag, Variant("blue"), Variant(true)}); }),
            DISP_E_TYPEMISMATCH);
}

// ---- RDOSession ----------------------------------------------------------------------------------------
TEST_F(SafeItemsTest, SessionListsTheProfilesStoresWithTheirPaths) {
  UseFiles();
  const std::string archive = FRoot.Path() + "/Archive.pst";
  // Adds a second store and renames its top folder; the session must report that folder's name as
  // the store's name.
  Ns().Call("AddStore", {Variant(archive)});
  Ns().Get("Folders").Call("Item", {Variant(2)}).Put("Name", Variant("Archive"));
  Variant session = CreateOleObject("Redemption.RDOSession");
  Variant mapi = Ns().Get("MAPIOBJECT");
  session.Put("MAPIOBJECT", mapi);
  EXPECT_TRUE(session.Get("MAPIOBJECT") == mapi);
  EXPECT_EQ(CodeOf([&] { session.Put("MAPIOBJECT", Variant("text")); }), E_INVALIDARG);
  session.Call("Logon");

  Variant stores = session.Get("Stores");
  ASSERT_EQ(stores.Get("Count").ToInt(), 2);
  const std::string paths[] = {FRoot.Path() + "/Outlook/Outlook.pst", archive};
  Variant tops = Ns().Get("Folders");
  // Stores come in the order of the namespace's top folders, so store i is compared with folder i:
  // same store ID, same root folder.
  for (int i : {1, 2}) {
    SCOPED_TRACE(i);
    Variant store = stores.Call("Item", {Variant(i)});
    Variant top = tops.Call("Item", {Variant(i)});
    EXPECT_EQ(store.Get("PstPath").ToUTF8(), paths[i - 1]);
    EXPECT_EQ(store.Get("EntryID").ToUTF8(), top.Get("StoreID").ToUTF8());
    EXPECT_EQ(store.Get("Name").ToUTF8(), i == 1 ? "Personal Folders" : "Archive");
    EXPECT_EQ(store.Get("IPMRootFolder").Get("EntryID").ToUTF8(), top.Get("EntryID").ToUTF8());
  }
  EXPECT_EQ(CodeOf([&] { stores.Call("Item", {Variant(3)}); }), DISP_E_BADINDEX);

  // A store that cannot be opened is still listed, without a path; the
  // stores after it keep theirs.
  const std::string later = FRoot.Path() + "/Later.pst";
  // Added after the collection was fetched. The same collection counts three below, so it follows
  // the profile and is no list fixed at the start.
  Ns().Call("AddStore", {Variant(later)});
  const std::string laterId = Ns().Get("Folders").Call("Item", {Variant(3)}).Get("StoreID").ToUTF8();
  // Taken while the archive could still be opened, to show that a store object already in hand
  // loses its path too.
  Variant held = stores.Call("Item", {Variant(2)});
  Model::Instance().SetStoreUnopenable(archive, true);
  EXPECT_EQ(stores.Get("Count").ToInt(), 3);
  EXPECT_EQ(CodeOf([&] { held.Get("PstPath"); }), MAPI_E_NOT_FOUND);
  EXPECT_EQ(CodeOf([&] { stores.Call("Item", {Variant(2)}).Get("PstPath"); }), MAPI_E_NOT_FOUND);
  EXPECT_EQ(stores.Call("Item", {Variant(1)}).Get("PstPath").ToUTF8(), paths[0]);
  EXPECT_EQ(stores.Call("Item", {Variant(3)}).Get("PstPath").ToUTF8(), later);
  EXPECT_EQ(stores.Call("Item", {Variant(3)}).Get("EntryID").ToUTF8(), laterId);
}

TEST_F(SafeItemsTest, SessionInAMemoryProfile) {
  // Stores works here with neither MAPIOBJECT set nor Logon called. The path has to be the one the
  // model lists for its first store.
  Variant stores = CreateOleObject("Redemption.RDOSession").Get("Stores");
  ASSERT_EQ(stores.Get("Count").ToInt(), 1);
  Variant store = stores.Call("Item", {Variant(1)});
  EXPECT_EQ(store.Get("PstPath").ToUTF8(), Model::Instance().StorePaths()[0]);
  EXPECT_EQ(store.Get("EntryID").ToUTF8(), Folder(olFolderInbox).Get("StoreID").ToUTF8());
  EXPECT_EQ(store.Get("Name").ToUTF8(), "Personal Folders");
}

// ---- MAPITable ----------------------------------------------------------------------------------------
// One property set on a fixture item: 't' text, 'd' date "YYYY-MM-DD HH:MM:SS", 'i' integer.
struct FixtureProp {
  const char* Name;
  char Kind;
  const char* Value;
};
struct FixtureItem {
  int ItemType;
  std::vector<FixtureProp> Props;
};

// Contacts with O'Brien in either case, notes with "%" and "_" in their
// bodies, appointments with times, tasks with and without dates, and items
// without a body. Appointments set Start before End (Start moves End);
// contacts name their FileAs (a save files a contact without one).
const FixtureItem kFixture[] = {
    {olContactItem,
     {{"FirstName", 't', "Sean"}, {"LastName", 't', "O'Brien"}, {"CompanyName", 't', "Acme"},
      {"FileAs", 't', "O'Brien, Sean"}, {"Email1Address", 't', "sean@example.com"}, {"Body", 't', "Met at the fair"}}},
    {olContactItem, {{"FirstName", 't', "Mary"}, {"LastName", 't', "o'brien"}, {"FileAs", 't', "o'brien, Mary"}}},
    {olContactItem,
     {{"FirstName", 't', "Ann"}, {"LastName", 't', "Lee"}, {"FileAs", 't', "Lee, Ann"},
      {"CompanyName", 't', "Acme Ltd"}, {"Email1Address", 't', "ann@example.org"}, {"Categories", 't', "Business"}}},
    {olNoteItem, {{"Body", 't', "Discount 50% off"}, {"Categories", 't', "Business"}}},
    {olNoteItem, {{"Body", 't', "file_name.txt"}}},
    {olNoteItem, {{"Body", 't', "file-name.txt"}}},
    {olNoteItem, {{"Body", 't', "50 percent"}, {"Categories", 't', "Personal"}}},
    {olAppointmentItem,
     {{"Subject", 't', "Review"}, {"Location", 't', "Room 1"}, {"Start", 'd', "2026-03-02 10:00:00"},
      {"End", 'd', "2026-03-02 11:00:00"}, {"Body", 't', "Agenda"}}},
    {olAppointmentItem,
     {{"Subject", 't', "Lunch"}, {"Location", 't', ""}, {"Start", 'd', "2026-03-02 12:30:00"},
      {"End", 'd', "2026-03-02 13:30:00"}}},
    {olAppointmentItem,
     {{"Subject", 't', "review"}, {"Location", 't', "Room 2"}, {"Start", 'd', "2026-03-03 10:00:00"},
      {"End", 'd', "2026-03-03 10:45:00"}, {"Body", 't', "Second review"}}},
    {olTaskItem, {{"Subject", 't', "File taxes"}, {"DueDate", 'd', "2026-04-15 00:00:00"}, {"Status", 'i', "1"}}},
    {olTaskItem, {{"Subject", 't', "Plan trip"}, {"StartDate", 'd', "2026-03-05 00:00:00"}, {"Status", 'i', "0"}}},
    {olMailItem, {{"Subject", 't', "O'Brien's order"}, {"Body", 't', "Order 50_A"}}},
};

// These are the columns of the SQLite table and also the words ForSqlite puts in quotes, so a
// column used in a condition must be listed here. Where a fixture item has no value, its row holds
// Null.
const char* const kOracleColumns[] = {"EntryID",  "MessageClass", "Subject",     "Body",      "Location", "Categories",
                                      "Start",    "End",          "FirstName",   "LastName",  "CompanyName",
                                      "FileAs",   "Email1Address", "DueDate",    "Status",    "StartDate"};

// The message class an item of this type should report, written down here so that the oracle does
// not take it from the item under test. Mail falls to the default.
const char* MessageClassOf(int itemType) {
  switch (itemType) {
    case olContactItem: return "IPM.Contact";
    case olNoteItem: return "IPM.StickyNote";
    case olAppointmentItem: return "IPM.Appointment";
    case olTaskItem: return "IPM.Task";
    default: return "IPM.Note";
  }
}

// Turns the text into a TDateTime: whole days from EncodeDate plus the time as a fraction, so
// 12:00:00 adds 0.5. All six numbers are needed. EXPECT is used because ASSERT cannot stand in a
// function that returns a value.
double DateOf(const char* text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  EXPECT_EQ(std::sscanf(text, "%d-%d-%d %d:%d:%d", &y, &mo, &d, &h, &mi, &s), 6) << text;
  return EncodeDate(y, mo, d) + EncodeTime(h, mi, s, 0);
}

// Writes s as a JSON string. Quotes and backslashes are escaped, control characters become
// four-digit escapes, and UTF-8 bytes pass unchanged. The cast to unsigned char matters for those:
// where char is signed, bytes from 0x80 up would be negative and be taken for control characters.
std::string JsonText(const std::string& s) {
  std::string r = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      r += '\\';
      r += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      r += buf;
    } else {
      r += c;
    }
  }
  return r + "\"";
}

// A condition as SQLite reads it: every column name double-quoted (End is
// one of SQLite's keywords); strings and keywords stay as they are.
std::string ForSqlite(const std::string& cond) {
  // Copies the condition piece by piece: string literals whole, words checked against the columns,
  // the rest character by character. Since a literal is passed over in one step, a column name
  // inside it stays text.
  std::string r;
  size_t i = 0;
  while (i < cond.size()) {
    const char c = cond[i];
    if (c == '\'') {
      size_t end = i + 1;
      // The literal ends at a quote with no second quote after it; a doubled quote is stepped over
      // as two. In 'O''Brien' the quotes at 2 and 3 are skipped and the end is 9. If no closing
      // quote comes, end reaches the size and the rest is copied.
      while (end < cond.size() && !(cond[end] == '\'' && (end + 1 >= cond.size() || cond[end + 1] != '\'')))
        end += cond[end] == '\'' ? 2 : 1;
      r += cond.substr(i, end + 1 - i);
      i = end + 1;
    } else if (std::isalpha(static_cast<unsigned char>(c))) {
      size_t end = i;
      while (end < cond.size() && (std::isalnum(static_cast<unsigned char>(cond[end])) || cond[end] == '_')) ++end;
      std::string word = cond.substr(i, end - i);
      bool column = false;
      // Columns match in any case, so lastname is quoted too, while words such as Or, Like and
      // Null stay bare.
      for (const char* col : kOracleColumns) column = column || strcasecmp(col, word.c_str()) == 0;
      r += column ? "\"" + word + "\"" : word;
      i = end;
    } else {
      r += c;
      ++i;
    }
  }
  return r;
}

// Runs conditions through the MAPITable and through SQLite on a copy of the same rows, so the
// expected results need not be written by hand. MakeFixture has to run before Oracle, which reads
// the rows it left in FRows.
class SafeItemsTableTest : public SafeItemsTest {
 protected:
  // Fills a new folder with kFixture; the oracle's rows, in the same order,
  // go to FRows (column -> JSON value). An item in another folder matches
  // many conditions but must never be read.
  Variant MakeFixture() {
    Variant decoy = NewItem(olFolderInbox, olMailItem);
    decoy.Put("Subject", Variant("Review"));
    decoy.Put("Body", Variant("Discount 50% off"));
    decoy.Call("Save");
    Variant folder = Folder(olFolderInbox).Get("Folders").Call("Add", {Variant("Fixture")});
    Variant items = folder.Get("Items");
    for (const FixtureItem& f : kFixture) {
      Variant item = items.Call("Add", {Variant(f.ItemType)});
      std::map<std::string, std::string> row;
      for (const FixtureProp& p : f.Props) {
        if (p.Kind == 'd') {
          // The item gets a real date, the oracle its text. SQLite then compares texts, so a
          // condition has to write date and time in full to match there.
          item.Put(p.Name, Variant::Date(DateOf(p.Value)));
          row[p.Name] = JsonText(p.Value);
        } else if (p.Kind == 'i') {
          item.Put(p.Name, Variant(std::stoi(p.Value)));
          row[p.Name] = p.Value;
        } else {
          item.Put(p.Name, Variant(p.Value));
          if (*p.Value) row[p.Name] = JsonText(p.Value);  // an empty text is Null
        }
      }
      // A note's subject is its body's first line (these bodies have one).
      if (f.ItemType == olNoteItem && row.count("Body")) row["Subject"] = row["Body"];
      item.Call("Save");
      row["EntryID"] = JsonText(item.Get("EntryID").ToUTF8());
      row["MessageClass"] = JsonText(MessageClassOf(f.ItemType));
      // Row n of FRows is item n of kFixture, and SQLite's rowid follows it, so both sides list
      // their results in one order.
      FRows.push_back(row);
    }
    return items;
  }

  // The EntryIDs SQLite selects for each condition.
  std::vector<std::vector<std::string>> Oracle(const std::vector<std::string>& conditions) {
    // Rows and conditions go to Python in one JSON document on stdin, so a single run answers all
    // the conditions.
    std::string json = "{\"columns\": [";
    for (size_t i = 0; i < std::size(kOracleColumns); ++i) json += (i ? ", " : "") + JsonText(kOracleColumns[i]);
    json += "], \"rows\": [";
    for (size_t r = 0; r < FRows.size(); ++r) {
      json += r ? ", {" : "{";
      bool first = true;
      // Just the columns that were set are written; the script fills the others with None, which
      // SQLite stores as Null.
      for (const auto& [name, value] : FRows[r]) {
        json += (first ? "" : ", ") + JsonText(name) + ": " + value;
        first = false;
      }
      json += "}";
    }
    json += "], \"conditions\": [";
    for (size_t i = 0; i < conditions.size(); ++i) json += (i ? ", " : "") + JsonText(ForSqlite(conditions[i]));
    json += "]}";
    // Values are bound as parameters, but conditions go into the SQL as text, since their syntax
    // is part of what is compared. Each condition prints one line starting with ids:, so one
    // without a match still keeps its place in the result.
    const std::string script =
        "import json, sqlite3, sys\n"
        "d = json.load(sys.stdin)\n"
        "db = sqlite3.connect(':memory:')\n"
        "cols = d['columns']\n"
        "db.execute('CREATE TABLE Folder (%s)' % ', '.join('\"%s\"' % c for c in cols))\n"
        "for r in d['rows']:\n"
        "    db.execute('INSERT INTO Folder VALUES (%s)' % ', '.join('?' * len(cols)), [r.get(c) for c in cols])\n"
        "for c in d['conditions']:\n"
        "    ids = [row[0] for row in db.execute('SELECT \"EntryID\" FROM Folder WHERE ' + c + ' ORDER BY rowid')]\n"
        "    print('ids:' + ','.join(ids))\n";
    std::string out = qz::test::RunPython(script, json);
    std::vector<std::vector<std::string>> result;
    size_t pos = 0;
    while (pos < out.size()) {
      size_t end = out.find('\n', pos);
      std::string line = out.substr(pos, end - pos);
      pos = end == std::string::npos ? out.size() : end + 1;
      std::vector<std::string> ids;
      // Skips the four characters of ids:; a line with nothing after them gives an empty list.
      size_t at = 4;
      while (at < line.size()) {
        size_t comma = line.find(',', at);
        if (comma == std::string::npos) comma = line.size();
        ids.push_back(line.substr(at, comma - at));
        at = comma + 1;
      }
      result.push_back(ids);
    }
    return result;
  }

  static Variant Table(const Variant& items) {
    Variant table = CreateOleObject("Redemption.MAPITable");
    table.Put("Item", items);
    return table;
  }

  // The EntryIDs of a query's rows, walking the recordset as callers do.
  static std::vector<std::string> Selected(const Variant& table, const std::string& sql) {
    // The query has to select EntryID, because the loop reads that field from each row.
    Variant rs = table.Call("ExecSQL", {Variant(sql)});
    std::vector<std::string> ids;
    while (!rs.Get("EOF").ToBool()) {
      ids.push_back(rs.Get("Fields", {Variant("EntryID")}).Get("Value").ToUTF8());
      rs.Call("MoveNext");
    }
    EXPECT_EQ(rs.Get("RecordCount").ToInt(), static_cast<int>(ids.size()));
    return ids;
  }

  // One map per fixture item. A column with no entry is Null. Strings are kept with their JSON
  // quotes, which have to come off for a plain comparison.
  std::vector<std::map<std::string, std::string>> FRows;
};

TEST_F(SafeItemsTableTest, SelectsWhatSqliteSelects) {
  struct Case {
    // The cases cover the finer points: = is case-sensitive and LIKE is not, so 'acme' finds Acme
    // with LIKE alone; <> skips rows that hold Null; % and _ are wildcards; And binds tighter than
    // Or; and a doubled quote stands for one, which keeps the Drop Table row a plain text.
    const char* Condition;
    bool Some;  // whether anything matches (guards against an oracle that selects nothing)
  } const cases[] = {
      {"LastName = 'O''Brien'", true},
      {"LastName <> 'O''Brien'", true},
      {"LastName LIKE 'o''brien'", true},
      {"lastname like 'O''BRIEN'", true},
      {"Subject = 'O''Brien''s order'", true},
      {"Subject LIKE '%o''brien%'", true},
      {"FileAs LIKE '%, %'", true},
      {"Start = '2026-03-02 10:00:00'", true},
      {"Start <> '2026-03-02 10:00:00'", true},
      {"End = '2026-03-02 11:00:00' Or DueDate = '2026-04-15 00:00:00'", true},
      {"StartDate = '2026-03-05 00:00:00'", true},
      {"StartDate Is Null", true},
      {"DueDate Is Not Null", true},
      {"Body Is Null", true},
      {"Body IS NOT NULL", true},
      {"Location Is Null", true},
      {"Location Is Not Null And Start <> '2026-03-03 10:00:00'", true},
      {"Body LIKE '%50%%'", true},
      {"Body LIKE 'file_name%'", true},
      {"Body LIKE '%_A'", true},
      {"Body LIKE '%50_%'", true},
      {"Body LIKE 'discount 50% OFF'", true},
      {"CompanyName LIKE 'acme'", true},
      {"CompanyName = 'acme'", false},
      {"Email1Address LIKE '%@example.%'", true},
      {"Status = 1", true},
      {"Status <> 1", true},
      {"Status = -1", false},
      {"MessageClass = 'IPM.StickyNote' And Body LIKE '%name%'", true},
      {"Categories = 'Business' Or Subject = 'Review' And Location = 'Room 2'", true},
      {"(Categories = 'Business' Or Subject = 'Review') And Location = 'Room 1'", true},
      {"Subject = 'review' And Location = 'Room 2' Or LastName = 'Lee'", true},
      {"FileAs Is Not Null Or (Location = 'Room 1' Or (Location = 'Room 2' And Body LIKE '%review'))", true},
      {"((Status = 0))", true},
      {"Subject = 'x''); DROP TABLE props; --'", false},
  };
  Variant items = MakeFixture();
  Variant table = Table(items);
  std::vector<std::string> conditions;
  for (const Case& c : cases) conditions.push_back(c.Condition);
  const auto expected = Oracle(conditions);
  ASSERT_EQ(expected.size(), std::size(cases));
  // The cases take these in turn by i modulo 3, which covers keywords in any case, further columns
  // and a line break before Where without running each case three times.
  const char* const selects[] = {"Select EntryID From Folder Where ", "SELECT EntryID, Subject FROM FOLDER WHERE ",
                                 "select entryid, body, start from folder\r\nwhere "};
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string sql = selects[i % std::size(selects)] + std::string(cases[i].Condition);
    SCOPED_TRACE(sql);
    EXPECT_EQ(Selected(table, sql), expected[i]);
    EXPECT_EQ(!expected[i].empty(), cases[i].Some);
  }
  EXPECT_EQ(Selected(table, "Select EntryID From Folder").size(), std::size(kFixture));
  // A date alone means midnight. The table is compared with itself here, because SQLite would
  // compare the shorter text and find nothing.
  EXPECT_EQ(Selected(table, "Select EntryID From Folder Where StartDate = '2026-03-05'"),
            Selected(table, "Select EntryID From Folder Where StartDate = '2026-03-05 00:00:00'"));
  EXPECT_EQ(items.Get("Count").ToInt(), static_cast<int>(std::size(kFixture)));  // nothing reached the store
}

TEST_F(SafeItemsTableTest, DatesCompareToTheSecond) {
  const double nine = DateOf("2026-05-01 09:00:00");
  Variant items = Folder(olFolderCalendar).Get("Items");
  std::vector<std::string> ids;
  // Start is compared after rounding to the nearest second: 0.4 past nine counts as 09:00:00 and
  // 0.6 as 09:00:01. The <> check below rounds in the same way.
  for (double offset : {0.4, 0.6}) {  // seconds past nine
    Variant appt = items.Call("Add", {Variant(olAppointmentItem)});
    appt.Put("Start", Variant::Date(nine + offset / 86400));
    appt.Call("Save");
    ids.push_back(appt.Get("EntryID").ToUTF8());
  }
  Variant table = Table(items);
  EXPECT_EQ(Selected(table, "Select EntryID From Folder Where Start = '2026-05-01 09:00:00'"),
            std::vector<std::string>{ids[0]});
  EXPECT_EQ(Selected(table, "Select EntryID From Folder Where Start = '2026-05-01 09:00:01'"),
            std::vector<std::string>{ids[1]});
  EXPECT_EQ(Selected(table, "Select EntryID From Folder Where Start <> '2026-05-01 09:00:01'"),
            std::vector<std::string>{ids[0]});
}

TEST_F(SafeItemsTableTest, RefusesWhatItCannotRun) {
  // Each query must fail as an invalid argument with a message that contains the word or sign at
  // fault. Some of this SQLite would take, such as ==, !=, > and double quotes; the table's own
  // language is narrower.
  struct Case {
    const char* Sql;
    const char* Named;  // what the message must name
  } const cases[] = {
      {"", "Select"},
      {"Select Foo From Folder", "Foo"},
      {"Select EntryID From Folder Where Foo = 'x'", "Foo"},
      {"Select EntryID From Folder Where Subject = 'x", "Unterminated"},
      {"Select EntryID From Folder Where Complete = True", "True"},
      {"Select EntryID From Folder Where Status = 1.5", "1.5"},
      {"Select EntryID From Folder Where Subject = 'x' And", "end of the query"},
      {"Select EntryID From Folder Where (Subject = 'x'", "')'"},
      {"Select EntryID From Folder Where Subject = 'x')", "')'"},
      {"Select EntryID From Items Where Subject = 'x'", "Items"},
      {"Select From Folder Where Subject = 'x'", "From"},
      {"Select EntryID, From Folder", "From"},
      {"Delete From Folder Where Subject = 'x'", "Delete"},
      {"Select EntryID From Folder Where Subject == 'x'", "'='"},
      {"Select EntryID From Folder Where Subject != 'x'", "!"},
      {"Select EntryID From Folder Where Subject > 'x'", ">"},
      {"Select EntryID From Folder Where Subject Is 'x'", "Null"},
      {"Select EntryID From Folder Where Not Subject = 'x'", "Not"},
      {"Select EntryID From Folder Where Subject = 'x'; Drop Table props", ";"},
      {"Select EntryID From Folder Where Status = 'open'", "open"},
      {"Select EntryID From Folder Where Subject = 5", "5"},
      {"Select EntryID From Folder Where Start = 'tomorrow'", "tomorrow"},
      {"Select EntryID From Folder Where Start = '2026-02-30 10:00:00'", "2026-02-30"},
      {"Select EntryID From Folder Where Start LIKE '2026%'", "Start"},
      {"Select EntryID From Folder Where Subject LIKE 5", "5"},
      {"Select EntryID From Folder Where Subject = \"x\"", "\""},
      {"Select EntryID From Folder Where Where = 'x'", "Where"},
  };
  Variant table = Table(Folder(olFolderInbox).Get("Items"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Sql);
    std::string message;
    // The inner handler keeps the message and rethrows, so CodeOf still gets the code and one call
    // yields both.
    HRESULT code = CodeOf([&] {
      try {
        table.Call("ExecSQL", {Variant(c.Sql)});
      } catch (const EOleException& e) {
        message = e.Message;
        throw;
      }
    });
    EXPECT_EQ(code, E_INVALIDARG);
    EXPECT_NE(message.find(c.Named), std::string::npos) << message;
  }
  // Well formed, with all 100 parentheses closed again, and still refused: nesting has a limit.
  // The two levels used in the conditions above are accepted.
  std::string deep = "Select EntryID From Folder Where " + std::string(100, '(') + "Status = 1" + std::string(100, ')');
  EXPECT_EQ(CodeOf([&] { table.Call("ExecSQL", {Variant(deep)}); }), E_INVALIDARG);
}

TEST_F(SafeItemsTableTest, RowsCarryTypedValues) {
  Variant items = MakeFixture();
  Variant table = Table(items);
  EXPECT_TRUE(table.Get("Item").Get("Parent").Get("EntryID") == items.Get("Parent").Get("EntryID"));

  // The comparison is case-sensitive, so the later appointment, spelled review, is not among the
  // two rows.
  Variant rs = table.Call("ExecSQL", {Variant("Select Subject, Status, Complete, Start, Body, EntryID, DueDate "
                                              "From Folder Where Subject = 'File taxes' Or Subject = 'Review'")});
  ASSERT_EQ(rs.Get("RecordCount").ToInt(), 2);
  // Reads from the current row, so the same call gives another value after MoveNext. Field names
  // match in any case.
  auto field = [&](const char* name) { return rs.Get("Fields", {Variant(name)}).Get("Value"); };
  // The Review appointment comes first, in the store's order.
  EXPECT_EQ(field("Subject").Type(), VT_BSTR);
  EXPECT_EQ(field("Start").Type(), VT_DATE);
  EXPECT_DOUBLE_EQ(field("start").ToDate(), DateOf("2026-03-02 10:00:00"));
  EXPECT_EQ(field("Status").Type(), VT_NULL);  // no such property on appointments
  EXPECT_EQ(field("DueDate").Type(), VT_NULL);
  rs.Call("MoveNext");
  EXPECT_EQ(field("Subject").ToUTF8(), "File taxes");
  EXPECT_EQ(field("Status").Type(), VT_I4);
  EXPECT_EQ(field("Status").ToInt(), 1);
  EXPECT_EQ(field("Complete").Type(), VT_BOOL);
  // The fixture never sets Complete, yet it is false and not Null, unlike the unset Body below.
  EXPECT_FALSE(field("Complete").ToBool());
  EXPECT_EQ(field("Start").Type(), VT_NULL);
  EXPECT_EQ(field("Body").Type(), VT_NULL);  // unset
  EXPECT_EQ(field("DueDate").Type(), VT_DATE);
  // Row 10 is the first task, after three contacts, four notes and three appointments; substr
  // takes off the JSON quotes.
  EXPECT_EQ(field("EntryID").ToUTF8(), FRows[10]["EntryID"].substr(1, FRows[10]["EntryID"].size() - 2));
  EXPECT_EQ(CodeOf([&] { field("FirstName"); }), E_INVALIDARG);  // not selected
  // A field follows the recordset and keeps no value of its own: once the rows are past, reading
  // it fails.
  Variant held = rs.Get("Fields", {Variant("Subject")});
  rs.Call("MoveNext");
  EXPECT_TRUE(rs.Get("EOF").ToBool());
  EXPECT_EQ(CodeOf([&] { held.Get("Value"); }), E_FAIL);
  // A further MoveNext at EOF fails, so a loop has to test EOF first.
  EXPECT_EQ(CodeOf([&] { rs.Call("MoveNext"); }), E_FAIL);

  Variant unset = CreateOleObject("Redemption.MAPITable");
  EXPECT_EQ(CodeOf([&] { unset.Call("ExecSQL", {Variant("Select EntryID From Folder")}); }), E_FAIL);
  // A folder and a single item are refused as well as a text: the table wants the Items collection
  // itself.
  for (const Variant& v : {Variant("text"), Folder(olFolderInbox), items.Call("Item", {Variant(1)})}) {
    SCOPED_TRACE(VarTypeName(v.Type()));
    EXPECT_EQ(CodeOf([&] { unset.Put("Item", v); }), E_INVALIDARG);
  }
}

}  // namespace
}  // namespace qz::platform::outlook
