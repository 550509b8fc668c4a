// Whole runs in which the server's side must win or a local edit must not
// be lost: an account whose Outlook-to-server direction is off
// (SynchroToServer 0) takes every server change over a local edit and
// keeps no queue or index record for ever; its local edit still reaches
// the server through a run with filter "T" or once the direction is
// switched on; on a two-way account a local edit that meets a server
// delete goes back to the server. And a contact's certificate removed on
// the server is removed in Outlook, while a refused download leaves the
// contact as it was and a certificate too large for Outlook keeps the
// contact's own.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "platform/forms/Messages.h"
#include "platform/outlook/OutlookEvents.h"
#include "sync/CertUnit.h"
#include "sync/ItemsListUnit.h"
#include "sync/SyncSuite.h"
#include "testsupport/GWListCommands.h"
#include "testsupport/GWWire.h"

namespace qz::test {
namespace {

namespace ol = platform::outlook;
using Titles = std::multiset<std::string>;

class SyncServerSource : public SyncSuite {
 protected:
  // The queue as "action folder-type" per record.
  std::vector<std::string> Queued() const {
    std::vector<std::string> out;
    TItemObject r;
    for (bool more = FAccount->Queue->First(kkEntryID, r); more; more = FAccount->Queue->Next(kkEntryID, r))
      out.push_back(r.Counter + " " + r.FolderType);
    return out;
  }
  int IndexCount() const { return FAccount->Index->Count(); }
  // The events Outlook raised for the edits made here reach the add-in.
  static void DeliverEvents() {
    platform::ProcessMessages();
    ol::PumpOutlookEvents();
  }
  // A server item of the kind, brought into Outlook by a two-way run; its id.
  std::string ServerItemInStep(const TSuiteKind& kind, const std::string& title) {
    const std::string id = kind.ServerAdd(*this, title, "");
    RunUntilQuiet(title + " (set-up)");
    ExpectInStep(title + " (set-up)");
    return id;
  }
};

class SyncOneWayTest : public SyncServerSource, public ::testing::WithParamInterface<std::string> {};

TEST_P(SyncOneWayTest, TheServerOverwritesALocalEditAndNoRecordIsLeft) {
  const TSuiteKind& kind = SuiteKind(GetParam());
  const std::string title = std::string(kind.Name) + " one";
  const std::string local = title + " local", server = title + " server";
  gwserver::GWOtherClient other(Server(), "G1");
  Run();  // the fresh account's first run
  const std::string id = ServerItemInStep(kind, title);
  ASSERT_FALSE(HasFailure());
  FAccount->SynchroToServer = false;

  // 1. A local edit: queued, sent nowhere, and holding nothing back.
  Variant item = FindItem(kind.FolderType, title);
  kind.OutlookChange(*this, item, local);
  DeliverEvents();
  ASSERT_EQ(Queued(), std::vector<std::string>{"C " + std::to_string(kind.FolderType)});
  Run();
  EXPECT_FALSE(LastRunChanged());
  EXPECT_EQ(Queued(), std::vector<std::string>{"C " + std::to_string(kind.FolderType)});
  EXPECT_EQ(OutlookTitles(kind.FolderType), Titles{local});
  EXPECT_EQ(ServerTitles(kind.FolderType), Titles{title});

  // 2. The server edits the item: its version replaces the local edit, whose
  // record goes (on disk too).
  kind.ServerChange(*this, id, server);
  Run();
  EXPECT_EQ(OutlookTitles(kind.FolderType), Titles{server});
  ExpectInStep("after the server's edit");
  EXPECT_NE(Log().find("dropped, the server's version replaces it"), std::string::npos);
  EXPECT_EQ(ReadFileBytes(FAccount->Queue->FileName()), "");

  // 3. The server deletes it: gone from Outlook, the index and the queue.
  ASSERT_TRUE(other.Delete(id));
  Run();
  EXPECT_EQ(OutlookTitles(kind.FolderType), Titles{});
  ExpectInStep("after the server's delete");
  Run();
  EXPECT_FALSE(LastRunChanged());
  EXPECT_EQ(IndexCount(), 0);
  EXPECT_TRUE(Queued().empty());
  EXPECT_EQ(ReadFileBytes(FAccount->Index->FileName()), "");
  EXPECT_EQ(ReadFileBytes(FAccount->Queue->FileName()), "");
}

std::vector<std::string> KindNames() {
  std::vector<std::string> names;
  for (const TSuiteKind& k : SuiteKinds()) names.push_back(k.Name);
  return names;
}

INSTANTIATE_TEST_SUITE_P(Kinds, SyncOneWayTest, ::testing::ValuesIn(KindNames()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

// The two lists of the server, each once: what happens to a queued record
// does not depend on the kind of its item.
const char* const kListKinds[] = {"event", "contact"};

using SyncLocalEditTest = SyncServerSource;

TEST_F(SyncLocalEditTest, OnAOneWayAccountALocalEditWaitsForARunThatSendsTheQueue) {
  struct Way {
    const char* What;
    bool SwitchOn;  // the direction is switched on; else a run with filter "T"
  };
  Run();
  for (const char* kindName : kListKinds) {
    for (const Way way : {Way{"filter T", false}, Way{"switched on", true}}) {
      const TSuiteKind& kind = SuiteKind(kindName);
      const std::string title = std::string(kind.Name) + " " + way.What;
      const std::string local = title + " local";
      SCOPED_TRACE(title);
      FAccount->SynchroToServer = true;
      ServerItemInStep(kind, title);
      ASSERT_FALSE(HasFailure());
      FAccount->SynchroToServer = false;

      Variant item = FindItem(kind.FolderType, title);
      kind.OutlookChange(*this, item, local);
      DeliverEvents();
      Run();  // one-way: kept
      EXPECT_FALSE(LastRunChanged());
      ASSERT_EQ(Queued().size(), 1u);

      if (way.SwitchOn) {
        FAccount->SynchroToServer = true;
        Run();
      } else {
        Run("T");
      }
      EXPECT_TRUE(Queued().empty());
      EXPECT_EQ(ServerTitles(kind.FolderType).count(local), 1u);
      RunUntilQuiet(title);
      ExpectInStep(title);
      EXPECT_EQ(OutlookTitles(kind.FolderType).count(local), 1u);
      EXPECT_EQ(OutlookTitles(kind.FolderType).count(title), 0u);
    }
  }
}

TEST_F(SyncLocalEditTest, OnATwoWayAccountALocalEditThatMeetsAServerDeleteGoesBack) {
  gwserver::GWOtherClient other(Server(), "G1");
  Run();
  for (const char* kindName : kListKinds) {
    const TSuiteKind& kind = SuiteKind(kindName);
    const std::string title = std::string(kind.Name) + " one";
    const std::string local = title + " local";
    SCOPED_TRACE(title);
    const std::string id = ServerItemInStep(kind, title);
    ASSERT_FALSE(HasFailure());

    Variant item = FindItem(kind.FolderType, title);
    kind.OutlookChange(*this, item, local);
    DeliverEvents();
    ASSERT_TRUE(other.Delete(id));
    RunUntilQuiet(title);
    ExpectInStep(title);
    EXPECT_EQ(OutlookTitles(kind.FolderType), Titles{local});
    EXPECT_EQ(ServerTitles(kind.FolderType), Titles{local});
  }
}

// ---- certificates ----------------------------------------------------------------------------------
using SyncCertificateTest = SyncServerSource;

TEST_F(SyncCertificateTest, ACertificateRemovedOnTheServerIsRemovedInOutlook) {
  const TSuiteKind& kind = SuiteKind("contact");
  gwserver::GWOtherClient other(Server(), "G1");
  const std::string tooLarge = "-----BEGIN CERTIFICATE-----\r\n" +
                               gwserver::Base64Encode(std::string(CertBlobMaxValue + 1, 'x')) +
                               "\r\n-----END CERTIFICATE-----\r\n";
  struct Case {
    const char* What;
    std::string ServerPEM;  // the server's certificate after its change
    bool RefuseFirst;       // the first getcontactcertificate after the change is refused
    bool Cleared;           // the contact ends without a certificate (else it keeps its own)
  };
  const Case cases[] = {
      {"removed", "", false, true},
      {"removed, first read refused", "", true, true},
      {"too large for Outlook", tooLarge, false, false},
  };
  Run();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    const std::string title = std::string("cert ") + c.What;
    const std::string changed = title + " changed";
    const std::string id = ServerItemInStep(kind, title);
    ASSERT_FALSE(HasFailure());
    const std::string certificate = FindItem(kContacts, title).Get("UserCertificate").ToUTF8();
    ASSERT_FALSE(certificate.empty());

    Group([&](gwserver::GWGroup& g) { return g.Contacts.at(id).Certificate = c.ServerPEM, 0; });
    ASSERT_TRUE(other.Change(id, {{"ItmSurname", changed}, {"ItmClassifyAs", changed + ", Ann"}}));
    if (c.RefuseFirst) {
      Variant before = FindItem(kContacts, title);
      const double stamp = before.Get("LastModificationTime").ToDate();
      gwserver::GWFaults plan;
      plan.FaultCommandName = "getcontactcertificate";
      plan.FaultCommand = 1;
      plan.CommandFault = gwserver::GWCommandFault::Err;
      Server().SetFaults(plan);
      Run();
      Server().SetFaults(gwserver::GWFaults{});
      // The item exactly as it was: not written, not saved.
      Variant after = FindItem(kContacts, title);
      EXPECT_EQ(after.Get("UserCertificate").ToUTF8(), certificate);
      EXPECT_EQ(after.Get("LastModificationTime").ToDate(), stamp);
    }
    RunUntilQuiet(c.What);
    EXPECT_EQ(FindItem(kContacts, changed).Get("UserCertificate").ToUTF8(), c.Cleared ? "" : certificate);
    if (c.Cleared) ExpectInStep(c.What);
  }
  EXPECT_NE(Log().find("the contact keeps its own"), std::string::npos);
}

}  // namespace
}  // namespace qz::test
