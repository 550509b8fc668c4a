// Outlook's side failing under a whole run: outlook-host runs the account
// with QZ_MEMBER_FAULT set, so that one property of one item cannot be read
// while the item is sent to the server. The item writer goes on past the
// property (the field left out, the member or the attendee's role skipped),
// the item reaches the server whole otherwise and is indexed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "sync/ItemsListUnit.h"
#include "sync/SyncSuite.h"

namespace qz::test {
namespace {

using gwserver::GWGroup;

// An environment setting of this process (and so of the programs it starts)
// for the life of the object.
class TEnvironmentSetting {
 public:
  TEnvironmentSetting(const char* Name, const std::string& Value) : FName(Name) { setenv(Name, Value.c_str(), 1); }
  ~TEnvironmentSetting() { unsetenv(FName); }
  TEnvironmentSetting(const TEnvironmentSetting&) = delete;
  TEnvironmentSetting& operator=(const TEnvironmentSetting&) = delete;

 private:
  const char* FName;
};

// "name=value" of each field, "(none)" for one that is absent.
std::string Fields(const gwserver::GWFields& F, std::initializer_list<const char*> Names) {
  std::string text;
  for (const char* name : Names)
    text += std::string(text.empty() ? "" : " ") + name + "=" + (F.Has(name) ? F.Get(name) : "(none)");
  return text;
}

std::string Int(const Variant& Object, const char* Name) { return std::to_string(Object.Get(Name).ToInt()); }

using SyncOutlookFault = SyncSuite;

TEST_F(SyncOutlookFault, ItemSentPastAPropertyThatCannotBeRead) {
  const struct {
    const char* What;
    int FolderType;
    const char* Json;   // the Outlook item
    const char* Title;  // its title on either side
    const char* Fault;  // TYPE,MEMBER,N,HRESULT: the N-th call of the run fails
    // The server's copy as far as the fault touches it, and what it must be.
    std::function<std::string(GWGroup&, const std::string& id)> Server;
    const char* ServerExpected;
    // The Outlook item after the run, and what it must be (nullptr: not checked).
    std::function<std::string(Variant&)> Outlook;
    const char* OutlookExpected;
    const char* Logged;  // the log line of the fault ("" when it is not logged)
  } cases[] = {
      {"a note's colour", kNotes, R"({"Class":44,"Properties":{"Body":"Shopping\r\nmilk","Color":2}})", "Shopping",
       "NoteItem,Color,1,0x80004005",
       [](GWGroup& g, const std::string& id) {
         const gwserver::GWEvent& e = g.Events.at(id);
         return Fields(e.Fields, {"EvnColor", "EvnShareType"}) + " text=" + e.NoteText;
       },
       "EvnColor=(none) EvnShareType=U text=Shopping\r\nmilk",
       [](Variant& item) { return "Color=" + Int(item, "Color"); }, "Color=2", ""},
      {"a list member's address", kContacts,
       R"({"Class":69,"Properties":{"Subject":"Team"},"Members":[{"Name":"Ann","Address":"ann@x.org"},
           {"Name":"Bob","Address":"bob@x.org"},{"Name":"Cy","Address":"cy@x.org"}]})",
       "Team", "AddressEntry,Address,2,0x80070005",
       [](GWGroup& g, const std::string& id) {
         std::string text;
         for (const gwserver::GWLocation& l : g.Contacts.at(id).Locations)
           text += Fields(l.Fields, {"LctType", "LctEmail1", "LctDescription"}) + ";";
         return text;
       },
       "LctType=O LctEmail1=ann@x.org LctDescription=Ann;LctType=L LctEmail1=cy@x.org LctDescription=Cy;",
       // Not checked: the same run writes the server's copy, without Bob, back over the list.
       nullptr, nullptr, "Member 2 of 'Team' skipped: Access is denied"},
      {"a recipient's type", kCalendar,
       R"({"Class":26,"Properties":{"Subject":"Review","MeetingStatus":1,"Start":{"date":"2026-03-03T15:00:00"},
           "End":{"date":"2026-03-03T16:00:00"}},
           "Recipients":[{"Name":"Ann","Address":"ann@x.org","Type":1,"MeetingResponseStatus":3},
                         {"Name":"Bob","Address":"bob@x.org","Type":2,"MeetingResponseStatus":4},
                         {"Name":"Room","Address":"room@x.org","Type":3}]})",
       "Review", "Recipient,Type,2,0x8004010F",
       [](GWGroup& g, const std::string& id) {
         std::string text;
         for (const gwserver::GWFields& a : g.Events.at(id).Attendees)
           text += Fields(a, {"CntEmail", "CntRole", "CntStatus"}) + ";";
         return text;
       },
       "CntEmail=ann@x.org CntRole=Q CntStatus=A;CntEmail=bob@x.org CntRole= CntStatus=D;"
       "CntEmail=room@x.org CntRole=S CntStatus=;",
       [](Variant& item) {
         std::string text;
         Variant recipients = item.Get("Recipients");
         for (int i = 1; i <= recipients.Get("Count").ToInt(); ++i) {
           Variant r = recipients.Get("Item", {Variant(i)});
           text += r.Get("Address").ToUTF8() + " type " + Int(r, "Type") + " status " + Int(r, "MeetingResponseStatus") + ";";
         }
         return text;
       },
       "ann@x.org type 1 status 3;bob@x.org type 2 status 4;room@x.org type 3 status 0;", ""},
  };

  Run();  // the account's first run: from now on new Outlook items are sent
  std::string faults;
  std::vector<std::string> entryIDs;
  for (const auto& c : cases) {
    entryIDs.push_back(AddJson(Folder(c.FolderType), c.Json).Get("EntryID").ToUTF8());
    faults += std::string(faults.empty() ? "" : ";") + c.Fault;
  }
  UnloadAddin();
  std::string output;
  {
    TEnvironmentSetting setting("QZ_MEMBER_FAULT", faults);
    EXPECT_TRUE(ChildRun(0, output)) << output;
  }
  LoadAddin();
  const std::string log = ReadFileBytes(DataFolder() + "debug.log");  // the run's

  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.What);
    const std::string id = ServerItem(c.Title);
    ASSERT_FALSE(id.empty()) << "not on the server\n" << log;
    EXPECT_EQ(Group([&](GWGroup& g) { return c.Server(g, id); }), c.ServerExpected);
    // The item was sent to its end (closed) and indexed: it is not sent again.
    EXPECT_NE(Group([&](GWGroup& g) { return g.Events.count(id) ? g.Events.at(id).Class : g.Contacts.at(id).Class; }),
              "");
    TItemObject record;
    EXPECT_TRUE(Account()->Index->Find(entryIDs[i], kkEntryID, record) && record.GroupwareID == id);
    EXPECT_EQ(log.find(std::string("Synchronization error '") + c.Title), std::string::npos) << log;
    if (*c.Logged) {
      EXPECT_NE(log.find(c.Logged), std::string::npos) << log;
    }
    if (c.Outlook) {
      Variant item = FindItem(c.FolderType, c.Title);
      if (!item.IsEmpty()) {
        EXPECT_EQ(c.Outlook(item), c.OutlookExpected);
      }
    }
  }
  EXPECT_EQ(Account()->Queue->Count(), 0);
}

}  // namespace
}  // namespace qz::test
