// Every road on which the server copies a message or makes a new one, run
// through the incoming queue as a process (testsupport/queuehost) with the
// server's own deliveries made at once and with them queued again
// (UseIncomingQueue), each with one and with four queue threads: every
// message, the server's own among them, ends in the same places the same
// number of times on all four runs, and where a row knows the right answer
// it is checked as well. Python's "places" scan counts the messages: a
// dropped or rule-made message by its Message-Id, a notice, bounce or reply
// the server made by its Subject.
//
// Each row runs on fresh server folders. The normal suite runs every row
// with one thread each way; QZ_QUEUE_ROADS=all (make queue-roads) adds the
// runs with four threads.
//
// A process killed in the middle of a pass and run again ends with the same
// places and nothing left in temp/: the roads on which the server makes a
// message of its own are killed at the points where that message is on its
// way, and with QZ_QUEUE_ROADS=all every road is killed at each point of its
// run in turn.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/Base64.h"
#include "base/MimeUnit.h"
#include "server/core/LocalDeliveryLayout.h"
#include "support/QueueHostRun.h"
#include "support/ServerRecords.h"
#include "support/TestUtil.h"
#include "testsupport/ServerFixture.h"

namespace qz {
namespace {

namespace fs = std::filesystem;
using TPlaces = std::map<std::string, int>;

constexpr char kRemote[] = "<sender@remote.org>";
constexpr char kEicar[] = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
// The scanner: exit 1 for the test virus, 0 for the rest.
constexpr char kScanner[] = "#!/bin/sh\ngrep -q EICAR-STANDARD-ANTIVIRUS-TEST-FILE \"$1\" && exit 1\nexit 0\n";
// A run still going after this long loops: the row fails.
constexpr int kRunSeconds = 60;

// example.com: plain users and one account of each kind that passes a
// message on. alice and bob take their rules from the shared rule sets 1
// and 2 (config/antispam/0000N.dat), which only the rows that want them
// write. other.com forwards mail for unknown users.
test::TServerLayout Layout() {
  static const std::string Users = test::UsersCfg(R"({"records": [
      {"Aliases": "alice", "RuleSet": 1}, {"Aliases": "bob", "RuleSet": 2}, {"Aliases": "carol"},
      {"Aliases": "admin"},
      {"Aliases": "fwd", "User.ForwardTo": "far@remote.org"},
      {"Aliases": "fwdl", "User.ForwardTo": "carol@example.com"},
      {"Aliases": "redir", "User.Redirect": true, "User.RedirectTo": "carol@example.com;far@remote.org"},
      {"Aliases": "copyto", "User.CopyTo": "carol@example.com"},
      {"Aliases": "ann", "User.ResponderFlags": 1}, {"Aliases": "ben", "User.ResponderFlags": 1},
      {"Aliases": "once", "User.ResponderFlags": 2},
      {"AccountType": 4, "Aliases": "route", "Route.RouteMode": 0, "Route.RouteTarget": "carol@example.com",
       "Route.FilterKind": 2},
      {"AccountType": 3, "Aliases": "note", "Notify.NotifyTo": "carol@example.com", "Notify.ShowSubject": true},
      {"AccountType": 2, "Aliases": "run", "Exec.ProgramPath": "/bin/true",
       "Exec.ExecForwardTo": "carol@example.com"},
      {"AccountType": 1, "Aliases": "team", "List.MembersFile": "lists/team.txt"},
      {"AccountType": 1, "Aliases": "self", "List.MembersFile": "lists/self.txt",
       "List.Owner": "Self <self@example.com>;admin@example.com", "List.MaxMembers": 1},
      {"AccountType": 1, "Aliases": "ls", "List.IsListServer": true, "List.MembersFile": "lists/lists.txt",
       "List.AllowLists": true, "List.AllowJoin": true},
      {"AccountType": 5, "Aliases": "cat", "Catalog.CatalogFile": "catalog.xml", "Catalog.CatalogAllowDir": true,
       "Catalog.CatalogAllowGet": true}]})");
  TDomainConfig Example;
  Example.SetRedirectAccount("admin@example.com");  // the antivirus reports to the administrator
  TDomainConfig Other;
  Other.SetUnknownUsersMode(1);
  Other.SetForwardUnknownTo("carol@example.com;far@remote.org");
  test::TServerLayout L;
  L.Domains = {{"example.com", {{"users.cfg", Users}, {"domain.cfg", test::DomainCfg(Example)}}},
               {"other.com", {{"domain.cfg", test::DomainCfg(Other)}}}};
  L.ConfigFiles = {{"lists/team.txt", "carol@example.com\r\nbob@example.com\r\nfar@remote.org\r\n"},
                   {"lists/lists.txt", "team@example.com\r\n"},
                   {"lists/self.txt", "carol@example.com\r\nbob@example.com\r\n"},
                   {"docs/guide.txt", "the guide\r\n"}};
  L.MailFiles = {{"example.com/ann/responder.dat", "Ann is away.\r\n"},
                 {"example.com/ben/responder.dat", "Ben is away.\r\n"},
                 {"example.com/once/responder.dat", "Answered once.\r\n"}};
  L.StartUnits = false;  // queuehost runs the server; this process only lays out and reads
  return L;
}

// A rule's F= value or M= text, as the rule line carries it.
std::string Enc(const std::string& Text) { return URLEncodeText(Text); }

// A new message a rule makes, with a Message-Id of its own so that its
// copies are counted like a dropped message's.
std::string RuleText(const std::string& Id) {
  return Enc("Message-Id: <" + Id + "@test>\r\nSubject: made by a rule\r\n\r\nthe rule's own text");
}

// A content filter on every dropped message (their Subject is "message N")
// with the action elements Action.
std::string ContentFilter(const std::string& Action) {
  return "<?xml version=\"1.0\"?>\r\n<CONTENTFILTER><FILTER><ACTIVE>1</ACTIVE><TITLE>roads</TITLE>"
         "<CONDITION><EXPRESSION>0</EXPRESSION><HEADERTYPE>2</HEADERTYPE><CONTAINTYPE>4</CONTAINTYPE>"
         "<CONTAIN>message</CONTAIN></CONDITION>" +
         Action + "</FILTER></CONTENTFILTER>\r\n";
}

// The MIME rest of a message with the test virus attached.
std::string InfectedRest() {
  return "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n--b1\r\n"
         "Content-Type: text/plain\r\n\r\nsee the file\r\n--b1\r\nContent-Type: application/octet-stream\r\n"
         "Content-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename=\"eicar.com\"\r\n\r\n" +
         Base64Encode(kEicar) + "\r\n--b1--\r\n";
}

struct TDrop {
  TDrop(std::string P, std::string R, std::string S = kRemote, std::string T = "")
      : Prefix(std::move(P)), Recipients(std::move(R)), Sender(std::move(S)), Rest(std::move(T)) {}
  std::string Prefix;  // the message is <Prefix-0@test>
  std::string Recipients;
  std::string Sender;
  std::string Rest;  // further headers, the empty line and the body; empty: the script's own text
};

struct TRoad {
  TRoad(std::string N, std::map<std::string, std::string> F, std::string S, std::vector<TDrop> D, TPlaces W,
        std::optional<TPlaces> Q = std::nullopt)
      : Name(std::move(N)), Files(std::move(F)), Settings(std::move(S)), Drops(std::move(D)), Want(std::move(W)),
        Queued(std::move(Q)) {}
  std::string Name;
  std::map<std::string, std::string> Files;  // below config/ ("{config}" in the bytes: that folder)
  std::string Settings;                      // further queuehost.ini lines ("{program}": the program folder)
  std::vector<TDrop> Drops;
  TPlaces Want;    // when not empty: where every message ends on every run
  // Where they end with the deliveries queued, where the queued road
  // differs by design.
  std::optional<TPlaces> Queued;
};

const std::string kInfectedSettings =
    "AntivirusEnabled=1\r\nAVExtractMode=0\r\nScanner=/bin/sh|{program}scan.sh %s|1;error=2\r\n";

std::vector<TRoad> Roads() {
  return {
      // ---- rules ------------------------------------------------------------------------
      {"ServerRuleForwardsToARemoteAddress",
       {{"filter.dat", "4(F=far%40remote.org):*\r\n"}},
       "EnableGlobalRules=1\r\n",
       {{"srf", "<alice@example.com>"}},
       {{"srf-0@test example.com/alice", 1}, {"srf-0@test outgoing:<far@remote.org>", 1}}},
      {"ServerRuleForwardsToALocalAccount",
       {{"filter.dat", "4(F=bob%40example.com):*\r\n"}},
       "EnableGlobalRules=1\r\n",
       {{"srl", "<alice@example.com>"}},
       {{"srl-0@test example.com/alice", 1}, {"srl-0@test example.com/bob", 1}}},
      {"ServerRuleWithAConditionForwards",
       {{"filter.dat", "4(F=far%40remote.org):H~Subject: message\r\n"}},
       "EnableGlobalRules=1\r\n",
       {{"src", "<alice@example.com>"}},
       {{"src-0@test example.com/alice", 1}, {"src-0@test outgoing:<far@remote.org>", 1}}},
      {"ServerRuleSendsANewMessage",
       {{"filter.dat", "4(M=" + RuleText("srm-made") + ",F=far%40remote.org%3Bbob%40example.com):*\r\n"}},
       "EnableGlobalRules=1\r\n",
       {{"srm", "<alice@example.com>"}},
       {{"srm-0@test example.com/alice", 1},
        {"srm-made@test outgoing:<far@remote.org>", 1},
        {"srm-made@test example.com/bob", 1}}},
      {"DomainRuleForwardsWithinItsDomain",
       {{"example.com/filter.dat", "4(F=bob%40example.com):*\r\n"}},
       "",
       {{"drl", "<alice@example.com>"}},
       {{"drl-0@test example.com/alice", 1}, {"drl-0@test example.com/bob", 1}}},
      {"DomainRuleForwardsToARemoteAddress",
       {{"example.com/filter.dat", "4(F=far%40remote.org):*\r\n"}},
       "",
       {{"drf", "<alice@example.com>"}},
       {{"drf-0@test example.com/alice", 1}, {"drf-0@test outgoing:<far@remote.org>", 1}}},
      {"DomainRuleSendsANewMessage",
       {{"example.com/filter.dat", "4(M=" + RuleText("drm-made") + ",F=carol%40example.com):*\r\n"}},
       "",
       {{"drm", "<alice@example.com>"}},
       {{"drm-0@test example.com/alice", 1}, {"drm-made@test example.com/carol", 1}}},
      {"AccountRuleForwardsToARemoteAddress",
       {{"antispam/00001.dat", "4(F=far%40remote.org):*\r\n"}},
       "",
       {{"arf", "<alice@example.com>"}},
       {{"arf-0@test example.com/alice", 1}, {"arf-0@test outgoing:<far@remote.org>", 1}}},
      {"AccountRuleForwardsToALocalAccount",
       {{"antispam/00001.dat", "4(F=carol%40example.com):*\r\n"}},
       "",
       {{"arl", "<alice@example.com>"}},
       {{"arl-0@test example.com/alice", 1}, {"arl-0@test example.com/carol", 1}}},
      {"AccountRuleSendsANewMessage",
       {{"antispam/00001.dat", "4(M=" + RuleText("arm-made") + ",F=carol%40example.com):*\r\n"}},
       "",
       {{"arm", "<alice@example.com>"}},
       {{"arm-0@test example.com/alice", 1}, {"arm-made@test example.com/carol", 1}}},
      {"AccountRuleCopiesIntoAFolder",
       {{"antispam/00001.dat", "4(P=Saved):*\r\n"}},
       "",
       {{"arp", "<alice@example.com>"}},
       {{"arp-0@test example.com/alice", 2}}},  // a plain mailbox keeps no folders
      {"AccountRuleMovesIntoAFolder",
       {{"antispam/00001.dat", "4(O=Moved):*\r\n"}},
       "",
       {{"aro", "<alice@example.com>"}},
       {{"aro-0@test example.com/alice", 1}}},
      // alice forwards to bob and bob to alice: the loop guard stops it
      // after one copy each.
      {"TwoAccountsWhoseRulesForwardToEachOther",
       {{"antispam/00001.dat", "4(F=bob%40example.com):*\r\n"},
        {"antispam/00002.dat", "4(F=alice%40example.com):*\r\n"}},
       "",
       {{"pair", "<alice@example.com>"}},
       {{"pair-0@test example.com/alice", 1}, {"pair-0@test example.com/bob", 1}}},
      // ---- accounts ---------------------------------------------------------------------
      {"AccountForwardToARemoteAddress",
       {},
       "",
       {{"af", "<fwd@example.com>"}},
       {{"af-0@test example.com/fwd", 1}, {"af-0@test outgoing:<far@remote.org>", 1}}},
      {"AccountForwardToALocalAccount",
       {},
       "",
       {{"afl", "<fwdl@example.com>"}},
       {{"afl-0@test example.com/fwdl", 1}, {"afl-0@test example.com/carol", 1}}},
      {"AccountRedirect",
       {},
       "",
       {{"ar", "<redir@example.com>"}},
       {{"ar-0@test example.com/carol", 1}, {"ar-0@test outgoing:<far@remote.org>", 1}}},
      {"AccountCopyTo",
       {},
       "",
       {{"ac", "<copyto@example.com>"}},
       {{"ac-0@test example.com/copyto", 1}, {"ac-0@test example.com/carol", 1}}},
      {"UnknownRecipientsForwardedByTheirDomain",
       {},
       "",
       {{"unk", "<nobody@other.com>"}},
       {{"unk-0@test example.com/carol", 1}, {"unk-0@test outgoing:<far@remote.org>", 1}}},
      {"RouteAccount",
       {},
       "",
       {{"route", "<route@example.com>"}},
       {{"route-0@test example.com/carol", 1}}},
      {"NotificationAccount",
       {},
       "",
       {{"note", "<note@example.com>"}},
       {{"made:message_0 example.com/carol", 1}}},
      {"ExecutableAccountForwardsAfterItsProgram",
       {},
       "",
       {{"run", "<run@example.com>"}},
       {{"run-0@test example.com/carol", 1}}},
      // ben's responder answers ann; ann's does not answer the answer.
      {"RespondersAnswerEachOther",
       {},
       "",
       {{"resp", "<ben@example.com>", "<ann@example.com>"}},
       {{"resp-0@test example.com/ben", 1}, {"made:Re:_message_0 example.com/ann", 1}}},
      // ---- lists, list server and catalog -------------------------------------------------
      {"ListPost",
       {},
       "",
       {{"list", "<team@example.com>"}},
       {{"list-0@test example.com/bob", 1},
        {"list-0@test example.com/carol", 1},
        {"list-0@test outgoing:<far@remote.org>", 1}}},
      // The list is one of its own owners: the member-limit notice goes to
      // the other owner only, once.
      {"ListOverItsMemberLimitTellsItsOwnersButItself",
       {},
       "",
       {{"self", "<self@example.com>"}},
       {{"self-0@test example.com/bob", 1},
        {"made:Mailing_list_self@example.com_exceeds_the_max_number_of_members_(1) example.com/admin", 1}}},
      {"ListServerCommand",
       {},
       "",
       {{"lsc", "<ls@example.com>", "<alice@example.com>", "\r\nlists\r\n"}},
       {{"made:List_server_report:_LISTS example.com/alice", 1}}},
      {"CatalogRequest",
       {{"catalog.xml",
         "<CATALOG><NAME>docs</NAME><PATHENABLED>1</PATHENABLED><PATH>{config}docs/</PATH></CATALOG>"}},
       "",
       {{"cat", "<cat@example.com>", "<alice@example.com>", "\r\nDIR docs\r\n"}},
       {{"made:Catalog_server_response example.com/alice", 1}}},
      // ---- bounces ------------------------------------------------------------------------
      {"RejectedMessageBouncesToARemoteSender",
       {{"filter.dat", "0:S~sender@\r\n"}},
       "EnableGlobalRules=1\r\n",
       {{"bounce", "<alice@example.com>"}},
       {{"made:Returned_mail:_response_error outgoing:<sender@remote.org>", 1}}},
      {"RejectedMessageBouncesToALocalSender",
       {{"filter.dat", "0:S~alice\r\n"}},
       "EnableGlobalRules=1\r\n",
       {{"lbounce", "<bob@example.com>", "<alice@example.com>"}},
       {{"made:Returned_mail:_response_error example.com/alice", 1}}},
      // fwd writes to itself; queued, its forward meets the server rule that
      // refuses far, and the bounce goes back to fwd, whose account is on the
      // forward's delivery path.
      {"RefusedForwardBouncesToTheAccountItCameFrom",
       {{"filter.dat", "0:R~far@\r\n"}},
       "EnableGlobalRules=1\r\n",
       {{"fback", "<fwd@example.com>", "<fwd@example.com>"}},
       {{"fback-0@test example.com/fwd", 1}, {"fback-0@test outgoing:<far@remote.org>", 1}},
       TPlaces{{"fback-0@test example.com/fwd", 1}, {"made:Returned_mail:_response_error example.com/fwd", 1}}},
      // Queued, a server-made message meets the queue's checks and every
      // rule level like any other: the server rule that refuses every
      // message refuses the bounce too, and a bounce gets no bounce.
      {"ARuleThatRefusesEveryMessageRefusesItsOwnBounceWhenQueued",
       {{"filter.dat", "0:*\r\n"}},
       "EnableGlobalRules=1\r\n",
       {{"all", "<alice@example.com>"}},
       {{"made:Returned_mail:_response_error outgoing:<sender@remote.org>", 1}},
       TPlaces{}},
      // ---- antivirus ----------------------------------------------------------------------
      // Quarantined (the queue deletes it); the copy reaches the copy
      // address once.
      {"InfectedMessageCopiedToTheCopyAddress",
       {},
       kInfectedSettings + "AntivirusAction=3\r\nAVCopyInfected=1\r\nAVCopyFolders=carol@example.com\r\n",
       {{"virus", "<alice@example.com>", kRemote, InfectedRest()}},
       {{"virus-0@test example.com/carol", 1}}},
      // The copy reaches a copy address that passes it on once, and every
      // place that address sends it to once: the copy and what is made from
      // it are not scanned into a further copy.
      {"InfectedCopyToAForwardingAccount",
       {},
       kInfectedSettings + "AntivirusAction=3\r\nAVCopyInfected=1\r\nAVCopyFolders=fwdl@example.com\r\n",
       {{"vfwd", "<alice@example.com>", kRemote, InfectedRest()}},
       {{"vfwd-0@test example.com/fwdl", 1}, {"vfwd-0@test example.com/carol", 1}}},
      {"InfectedCopyToAForwardingAccountReported",
       {},
       kInfectedSettings +
           "AntivirusAction=3\r\nAVCopyInfected=1\r\nAVCopyFolders=fwdl@example.com\r\n"
           "AVNotifyAdmin=1\r\nAVNotifySender=1\r\nAVNotifyRecipient=1\r\n",
       {{"vfwdn", "<alice@example.com>", kRemote, InfectedRest()}},
       {{"vfwdn-0@test example.com/fwdl", 1},
        {"vfwdn-0@test example.com/carol", 1},
        {"made:Warning:_antivirus_system_report example.com/admin", 1},
        {"made:Warning:_antivirus_system_report example.com/alice", 1},
        {"made:Warning:_antivirus_system_report outgoing:<sender@remote.org>", 1}}},
      {"InfectedCopyToARedirectAccount",
       {},
       kInfectedSettings + "AntivirusAction=3\r\nAVCopyInfected=1\r\nAVCopyFolders=redir@example.com\r\n",
       {{"vredir", "<alice@example.com>", kRemote, InfectedRest()}},
       {{"vredir-0@test example.com/carol", 1}, {"vredir-0@test outgoing:<far@remote.org>", 1}}},
      {"InfectedCopyToARouteAccount",
       {},
       kInfectedSettings + "AntivirusAction=3\r\nAVCopyInfected=1\r\nAVCopyFolders=route@example.com\r\n",
       {{"vroute", "<alice@example.com>", kRemote, InfectedRest()}},
       {{"vroute-0@test example.com/carol", 1}}},
      {"InfectedCopyToAnExecutableAccountWithAForward",
       {},
       kInfectedSettings + "AntivirusAction=3\r\nAVCopyInfected=1\r\nAVCopyFolders=run@example.com\r\n",
       {{"vrun", "<alice@example.com>", kRemote, InfectedRest()}},
       {{"vrun-0@test example.com/carol", 1}}},
      {"InfectedCopyToAList",
       {},
       kInfectedSettings + "AntivirusAction=3\r\nAVCopyInfected=1\r\nAVCopyFolders=team@example.com\r\n",
       {{"vlist", "<alice@example.com>", kRemote, InfectedRest()}},
       {{"vlist-0@test example.com/bob", 1},
        {"vlist-0@test example.com/carol", 1},
        {"vlist-0@test outgoing:<far@remote.org>", 1}}},
      {"InfectedAttachmentsCopyToAList",
       {},
       kInfectedSettings +
           "AntivirusAction=3\r\nAVCopyInfected=1\r\nAVCopyAttachments=1\r\nAVCopyFolders=team@example.com\r\n",
       {{"vlista", "<alice@example.com>", kRemote, InfectedRest()}},
       {{"vlista-0@test example.com/bob", 1},
        {"vlista-0@test example.com/carol", 1},
        {"vlista-0@test outgoing:<far@remote.org>", 1}}},
      {"InfectedCopyToARemoteAddress",
       {},
       kInfectedSettings + "AntivirusAction=3\r\nAVCopyInfected=1\r\nAVCopyFolders=far@remote.org\r\n",
       {{"vfar", "<alice@example.com>", kRemote, InfectedRest()}},
       {{"vfar-0@test outgoing:<far@remote.org>", 1}}},
      // The copy is delivered at once, past the rules: the account's rule
      // does not forward it, queued or not.
      {"InfectedCopyToAnAccountWhoseRuleForwards",
       {{"antispam/00001.dat", "4(F=far%40remote.org):*\r\n"}},
       kInfectedSettings + "AntivirusAction=3\r\nAVCopyInfected=1\r\nAVCopyFolders=alice@example.com\r\n",
       {{"vrule", "<carol@example.com>", kRemote, InfectedRest()}},
       {{"vrule-0@test example.com/alice", 1}}},
      // The message reaches the copy address unscanned (the bypass list
      // names it); queued, its forward is scanned in a pass of its own whose
      // delivery path holds the copy address already: the copy still reaches
      // it, and goes on as the address forwards it.
      {"InfectedForwardCopiedToTheAccountItCameThrough",
       {{"virusbypass.dat", "r:fwdl@example.com\r\n"}},
       kInfectedSettings + "AntivirusAction=3\r\nAVCopyInfected=1\r\nAVCopyFolders=fwdl@example.com\r\n",
       {{"vback", "<fwdl@example.com>", kRemote, InfectedRest()}},
       {{"vback-0@test example.com/fwdl", 1}, {"vback-0@test example.com/carol", 1}},
       TPlaces{{"vback-0@test example.com/fwdl", 2}, {"vback-0@test example.com/carol", 1}}},
      // Queued, each batch of the list is scanned with the list on its path:
      // the copy goes to the list, which sends it to every member once.
      {"InfectedListBatchCopiedToItsList",
       {{"virusbypass.dat", "r:team@example.com\r\n"}},
       kInfectedSettings + "AntivirusAction=3\r\nAVCopyInfected=1\r\nAVCopyFolders=team@example.com\r\n",
       {{"vlback", "<team@example.com>", kRemote, InfectedRest()}},
       {{"vlback-0@test example.com/bob", 1},
        {"vlback-0@test example.com/carol", 1},
        {"vlback-0@test outgoing:<far@remote.org>", 1}}},
      // The folder copy is a place too ("file config/avcopies").
      {"InfectedMessageCopiedIntoAFolderAndToAList",
       {},
       kInfectedSettings + "AntivirusAction=3\r\nAVCopyInfected=1\r\nAVCopyFolders=avcopies/;team@example.com\r\n",
       {{"vfold", "<alice@example.com>", kRemote, InfectedRest()}},
       {{"file config/avcopies", 1},
        {"vfold-0@test example.com/bob", 1},
        {"vfold-0@test example.com/carol", 1},
        {"vfold-0@test outgoing:<far@remote.org>", 1}}},
      {"InfectedMessageReported",
       {},
       kInfectedSettings + "AntivirusAction=3\r\nAVNotifyAdmin=1\r\nAVNotifySender=1\r\nAVNotifyRecipient=1\r\n",
       {{"vnote", "<bob@example.com>", "<alice@example.com>", InfectedRest()}},
       {{"made:Warning:_antivirus_system_report example.com/admin", 1},
        {"made:Warning:_antivirus_system_report example.com/alice", 1},
        {"made:Warning:_antivirus_system_report example.com/bob", 1}}},
      // Refused, the infected message bounces to its sender with the
      // message inside. Queued, the bounce meets the queue's checks like any
      // message: it carries the virus and is refused in its turn.
      {"InfectedMessageRefusedBouncesToItsSender",
       {},
       kInfectedSettings,
       {{"vbounce", "<alice@example.com>", kRemote, InfectedRest()}},
       {{"made:Returned_mail:_response_error outgoing:<sender@remote.org>", 1}},
       TPlaces{}},
      // ---- content filters ----------------------------------------------------------------
      {"ContentFilterCopiesTheMessage",
       {{"contentfilter.xml", ContentFilter("<COPYMESSAGE><COPYMESSAGETO>carol@example.com</COPYMESSAGETO>"
                                            "</COPYMESSAGE>")}},
       "ContentFiltersEnabled=1\r\n",
       {{"cfc", "<alice@example.com>"}},
       {{"cfc-0@test example.com/alice", 1}, {"cfc-0@test example.com/carol", 1}}},
      // The filter's own message matches the filter too.
      {"ContentFilterSendsAMessage",
       {{"contentfilter.xml",
         ContentFilter("<SENDMESSAGE><FROM>filter@example.com</FROM><TO>carol@example.com</TO>"
                       "<SUBJECT>a filter's message</SUBJECT><TYPE>0</TYPE><MSG>a message passed</MSG>"
                       "<SENDTYPE>0</SENDTYPE></SENDMESSAGE>")}},
       "ContentFiltersEnabled=1\r\n",
       {{"cfs", "<alice@example.com>"}},
       {{"cfs-0@test example.com/alice", 1}, {"made:a_filter's_message example.com/carol", 1}}},
      // The answer goes to the sender; its subject does not match the filter.
      {"ContentFilterAnswersTheSender",
       {{"contentfilter.xml",
         ContentFilter("<RESPOND><FROM>filter@example.com</FROM><SUBJECT>a filter's answer</SUBJECT>"
                       "<TYPE>0</TYPE><MSG>your mail was read</MSG></RESPOND>")}},
       "ContentFiltersEnabled=1\r\n",
       {{"cfr", "<bob@example.com>", "<alice@example.com>"}},
       {{"cfr-0@test example.com/bob", 1}, {"made:a_filter's_answer example.com/alice", 1}}},
      {"ContentFilterForwards",
       {{"contentfilter.xml", ContentFilter("<FORWARD>far@remote.org</FORWARD>")}},
       "ContentFiltersEnabled=1\r\n",
       {{"cff", "<alice@example.com>"}},
       {{"cff-0@test example.com/alice", 1}, {"cff-0@test outgoing:<far@remote.org>", 1}}},
      // ---- combinations -------------------------------------------------------------------
      // Queued, the list's batch is a message of its own that meets the
      // server rules again: the rule forwards it once more.
      {"ServerRuleForwardBesideAListPost",
       {{"filter.dat", "4(F=watch%40remote.org):*\r\n"}},
       "EnableGlobalRules=1\r\n",
       {{"rlist", "<team@example.com>"}},
       {{"rlist-0@test example.com/bob", 1},
        {"rlist-0@test example.com/carol", 1},
        {"rlist-0@test outgoing:<far@remote.org>", 1},
        {"rlist-0@test outgoing:<watch@remote.org>", 1}},
       TPlaces{{"rlist-0@test example.com/bob", 1},
        {"rlist-0@test example.com/carol", 1},
        {"rlist-0@test outgoing:<far@remote.org>", 1},
        {"rlist-0@test outgoing:<watch@remote.org>", 2}}},
      {"AccountRuleForwardToAListMember",
       {{"antispam/00001.dat", "4(F=team%40example.com):*\r\n"}},
       "",
       {{"rteam", "<alice@example.com>"}},
       {{"rteam-0@test example.com/alice", 1},
        {"rteam-0@test example.com/bob", 1},
        {"rteam-0@test example.com/carol", 1},
        {"rteam-0@test outgoing:<far@remote.org>", 1}}},
      // ---- what the server makes, queued again ----------------------------------------------
      // The messages below leave through the recipients hand-off without
      // its no-queue flag, so with the queue on each is queued and runs the
      // whole pipeline like a received message: the queued road differs by
      // design.
      // A filter's reply is a message made from a template, and every such
      // message is handed off without the no-queue flag; queued, the reply
      // meets the same filter, whose copy action copies the reply as well.
      {"ContentFilterCopiesItsOwnReplyWhenQueued",
       {{"contentfilter.xml",
         ContentFilter("<RESPOND><FROM>filter@example.com</FROM><TYPE>0</TYPE><MSG>your message passed</MSG>"
                       "</RESPOND><COPYMESSAGE><COPYMESSAGETO>carol@example.com</COPYMESSAGETO></COPYMESSAGE>")}},
       "ContentFiltersEnabled=1\r\n",
       {{"cfr", "<alice@example.com>"}},
       {{"cfr-0@test example.com/alice", 1},
        {"cfr-0@test example.com/carol", 1},
        {"made:Re:_message_0 outgoing:<sender@remote.org>", 1}},
       TPlaces{{"cfr-0@test example.com/alice", 1},
        {"cfr-0@test example.com/carol", 1},
        {"made:Re:_message_0 outgoing:<sender@remote.org>", 1},
        {"made:Re:_message_0 example.com/carol", 1}}},
      // Queued, each meets the server rules, and the rule that forwards every
      // message forwards it too: one more outgoing copy.
      // The responder's reply is handed off without the no-queue flag.
      {"ResponderReplyMeetsAServerForwardWhenQueued",
       {{"filter.dat", "4(F=watch%40remote.org):*\r\n"}},
       "EnableGlobalRules=1\r\n",
       {{"rsf", "<ann@example.com>"}},
       {{"rsf-0@test example.com/ann", 1},
        {"rsf-0@test outgoing:<watch@remote.org>", 1},
        {"made:Re:_message_0 outgoing:<sender@remote.org>", 1}},
       TPlaces{{"rsf-0@test example.com/ann", 1},
        {"rsf-0@test outgoing:<watch@remote.org>", 1},
        {"made:Re:_message_0 outgoing:<sender@remote.org>", 1},
        {"made:Re:_message_0 outgoing:<watch@remote.org>", 1}}},
      // Each part of a notification account's notice, sent as mail, is
      // handed off without the no-queue flag.
      {"NotificationMeetsAServerForwardWhenQueued",
       {{"filter.dat", "4(F=watch%40remote.org):*\r\n"}},
       "EnableGlobalRules=1\r\n",
       {{"nsf", "<note@example.com>"}},
       {{"nsf-0@test outgoing:<watch@remote.org>", 1}, {"made:message_0 example.com/carol", 1}},
       TPlaces{{"nsf-0@test outgoing:<watch@remote.org>", 1},
        {"made:message_0 example.com/carol", 1},
        {"made:message_0 outgoing:<watch@remote.org>", 1}}},
      // A return receipt leaves as the responder's reply does.
      {"ReceiptMeetsAServerForwardWhenQueued",
       {{"filter.dat", "4(F=watch%40remote.org):*\r\n"}},
       "EnableGlobalRules=1\r\nProcessReceiptHeaders=1\r\n",
       {{"rcf", "<carol@example.com>", kRemote, "Return-Receipt-To: <sender@remote.org>\r\n\r\nconfirm it\r\n"}},
       {{"rcf-0@test example.com/carol", 1},
        {"rcf-0@test outgoing:<watch@remote.org>", 1},
        {"made:Return_Receipt:_message_0 outgoing:<sender@remote.org>", 1}},
       TPlaces{{"rcf-0@test example.com/carol", 1},
        {"rcf-0@test outgoing:<watch@remote.org>", 1},
        {"made:Return_Receipt:_message_0 outgoing:<sender@remote.org>", 1},
        {"made:Return_Receipt:_message_0 outgoing:<watch@remote.org>", 1}}},
      // A filter's reply, made from a template, is handed off without the
      // no-queue flag.
      {"ContentFilterReplyMeetsAServerForwardWhenQueued",
       {{"filter.dat", "4(F=watch%40remote.org):*\r\n"},
        {"contentfilter.xml",
         ContentFilter("<RESPOND><FROM>filter@example.com</FROM><TYPE>0</TYPE><MSG>your message passed</MSG>"
                       "</RESPOND>")}},
       "EnableGlobalRules=1\r\nContentFiltersEnabled=1\r\n",
       {{"cfw", "<alice@example.com>"}},
       {{"cfw-0@test example.com/alice", 1},
        {"cfw-0@test outgoing:<watch@remote.org>", 1},
        {"made:Re:_message_0 outgoing:<sender@remote.org>", 1}},
       TPlaces{{"cfw-0@test example.com/alice", 1},
        {"cfw-0@test outgoing:<watch@remote.org>", 1},
        {"made:Re:_message_0 outgoing:<sender@remote.org>", 1},
        {"made:Re:_message_0 outgoing:<watch@remote.org>", 1}}},
      // ---- the archive --------------------------------------------------------------------
      // The archive is a place like the mailboxes: each message gets one
      // copy in each archive folder it belongs in, whatever the road. A list
      // post archives in the list's folder as the list takes it (outgoing
      // modes), the batch in _outgoing as it leaves the list (outgoing
      // modes), each mailbox copy beside it (incoming modes). fwd's forward
      // is the batch going on to far: queued, its own delivery makes no
      // second _outgoing copy.
      {"ArchiveOfMailboxCopiesWithAListPostWhoseMemberForwards",
       {{"lists/team.txt", "carol@example.com\r\nfwd@example.com\r\n"}},
       "ArchiveOn=1\r\nArchiveMode=0\r\nArchivePath=archive/\r\n",
       {{"arc0", "<team@example.com>"}},
       {{"arc0-0@test example.com/carol", 1},
        {"arc0-0@test example.com/fwd", 1},
        {"arc0-0@test outgoing:<far@remote.org>", 1},
        {"arc0-0@test archive/example.com/carol", 1},
        {"arc0-0@test archive/example.com/fwd", 1}}},
      {"ArchiveOfAllCopiesWithAListPostWhoseMemberForwards",
       {{"lists/team.txt", "carol@example.com\r\nfwd@example.com\r\n"}},
       "ArchiveOn=1\r\nArchiveMode=1\r\nArchivePath=archive/\r\n",
       {{"arc1", "<team@example.com>"}},
       {{"arc1-0@test example.com/carol", 1},
        {"arc1-0@test example.com/fwd", 1},
        {"arc1-0@test outgoing:<far@remote.org>", 1},
        {"arc1-0@test archive/example.com/carol", 1},
        {"arc1-0@test archive/example.com/fwd", 1},
        {"arc1-0@test archive/example.com/team", 1},
        {"arc1-0@test archive/_outgoing", 1}}},
      {"ArchiveOfOutgoingCopiesWithAListPostWhoseMemberForwards",
       {{"lists/team.txt", "carol@example.com\r\nfwd@example.com\r\n"}},
       "ArchiveOn=1\r\nArchiveMode=2\r\nArchivePath=archive/\r\n",
       {{"arc2", "<team@example.com>"}},
       {{"arc2-0@test example.com/carol", 1},
        {"arc2-0@test example.com/fwd", 1},
        {"arc2-0@test outgoing:<far@remote.org>", 1},
        {"arc2-0@test archive/example.com/team", 1},
        {"arc2-0@test archive/_outgoing", 1}}},
      // Mailbox size files counted only while young change no place.
      {"ArchivedListPostWithYoungSizeFilesOnly",
       {{"lists/team.txt", "carol@example.com\r\nfwd@example.com\r\n"}},
       "SizeFileMode=0\r\nArchiveOn=1\r\nArchiveMode=1\r\nArchivePath=archive/\r\n",
       {{"sfm", "<team@example.com>"}},
       {{"sfm-0@test example.com/carol", 1},
        {"sfm-0@test example.com/fwd", 1},
        {"sfm-0@test outgoing:<far@remote.org>", 1},
        {"sfm-0@test archive/example.com/carol", 1},
        {"sfm-0@test archive/example.com/fwd", 1},
        {"sfm-0@test archive/example.com/team", 1},
        {"sfm-0@test archive/_outgoing", 1}}},
      {"AccountForwardWithYoungSizeFilesOnly",
       {},
       "SizeFileMode=0\r\n",
       {{"sff", "<fwdl@example.com>"}},
       {{"sff-0@test example.com/fwdl", 1}, {"sff-0@test example.com/carol", 1}}},
  };
}

struct TRun {
  bool Queued;
  int Threads;
};

std::string RunName(const TRun& R) {
  return std::string(R.Queued ? "queued" : "at once") + ", " + std::to_string(R.Threads) + " thread(s)";
}

std::string Show(const TPlaces& P) {
  std::string S;
  for (const auto& [Where, N] : P) S += "  " + Where + " " + std::to_string(N) + "\n";
  return S.empty() ? "  (nothing)\n" : S;
}

class QueueRoadsTest : public ::testing::TestWithParam<size_t> {
 protected:
  // One run of Road on a fresh server folder: where every message ended.
  // With Kill (queuehost's arguments), a run to be killed on the way comes
  // first: Killed := whether it was, else it must be.
  TPlaces Run(const TRoad& Road, const TRun& How, const std::string& Kill = "", bool* Killed = nullptr) {
    test::TServerFixture Server(Layout());
    auto Expand = [&](std::string Text) {
      for (const auto& [Name, Value] : {std::pair<std::string, std::string>{"{config}", Server.ConfigDir()},
                                        {"{program}", Server.AppDir()}}) {
        for (size_t At = Text.find(Name); At != std::string::npos; At = Text.find(Name, At + Value.size()))
          Text.replace(At, Name.size(), Value);
      }
      return Text;
    };
    for (const auto& [Name, Bytes] : Road.Files) {
      fs::create_directories(fs::path(Server.ConfigDir() + Name).parent_path());
      test::WriteFileBytes(Server.ConfigDir() + Name, Expand(Bytes));
    }
    test::WriteFileBytes(Server.AppDir() + "scan.sh", kScanner);
    test::WriteFileBytes(Server.ServerDir() + "queuehost.ini",
                         "Domains=example.com;other.com\r\nMaxQueueThreads=" + std::to_string(How.Threads) +
                             "\r\nUseIncomingQueue=" + (How.Queued ? "1" : "0") + "\r\n" + Expand(Road.Settings));
    for (const TDrop& D : Road.Drops) {
      if (D.Rest.empty())
        test::DropQueueMessages(Server.IncomingDir(), D.Prefix, 1, D.Sender, D.Recipients);
      else
        test::DropQueueMessagesWithRest(Server.IncomingDir(), D.Prefix, 1, D.Sender, D.Recipients, D.Rest);
    }
    std::string Output;
    if (!Kill.empty()) {
      const int First = test::RunQueueHost(Server.Root(), Kill, Output, kRunSeconds);
      const bool WasKilled = First == -9 || First == 137;
      if (Killed != nullptr)
        *Killed = WasKilled;
      else
        EXPECT_TRUE(WasKilled) << RunName(How) << ": not killed (" << Kill << ")\n" << Output;
    }
    const int Status = test::RunQueueHost(Server.Root(), "", Output, kRunSeconds);
    EXPECT_EQ(Status, 0) << RunName(How) << (Status == -9 || Status == 137 ? ": still going, killed\n" : "\n")
                         << Output;
    int Unfinished = -1;
    TPlaces Places = test::ScanQueuePlaces(Server.ServerDir(), &Unfinished);
    EXPECT_EQ(Unfinished, 0) << RunName(How);
    // The antivirus copies into a folder of the configuration folder.
    std::error_code NoFolder;
    for (const auto& File : fs::directory_iterator(Server.ConfigDir() + "avcopies", NoFolder))
      if (File.is_regular_file()) ++Places["file config/avcopies"];
    if (Unfinished != 0) {
      for (const std::string& Left : test::ScanQueueCopies(Server.ServerDir(), false).Unfinished)
        ADD_FAILURE() << RunName(How) << ": left " << Left << ":\n"
                      << test::ReadFileBytes(Server.ServerDir() + Left).substr(0, 200);
    }
    return Places;
  }
};

TEST_P(QueueRoadsTest, EveryMessageEndsInTheSamePlacesWithTheQueueOffAndOn) {
  const TRoad Road = Roads().at(GetParam());
  const char* All = getenv("QZ_QUEUE_ROADS");
  std::vector<TRun> Runs = {{false, 1}, {true, 1}};
  if (All != nullptr && std::string(All) == "all") Runs = {{false, 1}, {false, 4}, {true, 1}, {true, 4}};
  TPlaces First;
  for (const TRun& How : Runs) {
    const TPlaces Got = Run(Road, How);
    if (&How == &Runs.front()) First = Got;
    const TPlaces& Want = How.Queued && Road.Queued ? *Road.Queued : Road.Want;
    if (!Want.empty() || (How.Queued && Road.Queued)) {
      EXPECT_EQ(Got, Want) << RunName(How) << ": found\n" << Show(Got) << "wanted\n" << Show(Want);
    } else {
      EXPECT_EQ(Got, First) << RunName(How) << ": found\n"
                            << Show(Got) << RunName(Runs.front()) << " found\n"
                            << Show(First);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Roads, QueueRoadsTest, ::testing::Range<size_t>(0, Roads().size()),
                         [](const ::testing::TestParamInfo<size_t>& Info) { return Roads().at(Info.param).Name; });

// Two processes on one server folder, each running a queue of its own with
// 4 threads, share the temporary folder, the mailboxes and the name shares:
// every message of each road ends once in each of its places, byte for byte
// as dropped, a responder that answers once answers each sender once in
// all, and temp/ and both work folders end empty. make queue-load runs
// QZ_QUEUE_LOAD messages a road. A missing share of the name counter is not
// what these rows catch: the working copies of each process's passes lie
// in its own queue's work folder, and elsewhere a name drawn by both costs
// a file only when an undone attempt removes it.
// ServerRuntimeTest.ProcessesOfOneServerFolderNeverClaimANameTheOtherReleased
// checks the shares themselves.
struct TSharedRoad {
  const char* Name;
  std::map<std::string, std::string> Files;
  std::string Settings;
  std::string Recipients, Sender;
  bool Long;                              // a 6000-byte body
  std::vector<std::string> Places;        // "{id} place" for each message, once
  std::vector<std::string> MadePlaces;    // "made:..." keys, once for each message of the two processes
  bool MadeOnce = false;                  // ... or once in all
};

TEST(QueueRoadsSharedFolderTest, TwoProcessesOnOneServerFolderTakeNoFileOfTheOther) {
  const char* Load = getenv("QZ_QUEUE_LOAD");
  const int Count = Load != nullptr ? std::max(2, atoi(Load)) / 2 : 12;
  const std::vector<TSharedRoad> Rows = {
      {"ListPostShort", {}, "", "<team@example.com>", kRemote, false,
       {"{id} example.com/bob", "{id} example.com/carol", "{id} outgoing:<far@remote.org>"}, {}},
      {"ListPostLong", {}, "", "<team@example.com>", kRemote, true,
       {"{id} example.com/bob", "{id} example.com/carol", "{id} outgoing:<far@remote.org>"}, {}},
      {"DirectDelivery", {}, "", "<alice@example.com>;<carol@example.com>;<far@remote.org>", kRemote, true,
       {"{id} example.com/alice", "{id} example.com/carol", "{id} outgoing:<far@remote.org>"}, {}},
      {"ContentFilterCopy",
       {{"contentfilter.xml",
         ContentFilter("<COPYMESSAGE><COPYMESSAGETO>carol@example.com</COPYMESSAGETO></COPYMESSAGE>")}},
       "ContentFiltersEnabled=1\r\n", "<alice@example.com>", kRemote, false,
       {"{id} example.com/alice", "{id} example.com/carol"}, {}},
      {"ResponderReply", {}, "", "<ben@example.com>", "<ann@example.com>", false, {"{id} example.com/ben"},
       {"example.com/ann"}},
      // A responder that answers each sender once: one reply in all.
      {"ResponderReplyOnce", {}, "", "<once@example.com>", "<ann@example.com>", false, {"{id} example.com/once"},
       {"example.com/ann"}, true},
  };
  for (const TSharedRoad& Row : Rows) {
    SCOPED_TRACE(Row.Name);
    test::TServerFixture Server(Layout());
    for (const auto& [Name, Bytes] : Row.Files) test::WriteFileBytes(Server.ConfigDir() + Name, Bytes);
    test::WriteFileBytes(Server.ServerDir() + "queuehost.ini",
                         "Domains=example.com;other.com\r\nMaxQueueThreads=4\r\n" + Row.Settings);
    const std::string One = Server.ServerDir() + "queue/one/", Two = Server.ServerDir() + "queue/two/";
    const std::string Rest = Row.Long ? "\r\n" + std::string(6000, 'L') + "\r\n" : "\r\nshort\r\n";
    test::DropQueueMessagesWithRest(One, "one", Count, Row.Sender, Row.Recipients, Rest);
    test::DropQueueMessagesWithRest(Two, "two", Count, Row.Sender, Row.Recipients, Rest + "two\r\n");
    std::vector<int> Statuses;
    std::vector<std::string> Outputs;
    test::RunQueueHostsTogether(Server.Root(), {"--queue " + One, "--queue " + Two}, Statuses, Outputs);
    for (size_t i = 0; i < Statuses.size(); ++i) EXPECT_EQ(Statuses[i], 0) << Outputs[i];

    TPlaces Want;
    for (const char* Prefix : {"one", "two"})
      for (int i = 0; i < Count; ++i)
        for (std::string Place : Row.Places)
          ++Want[Place.replace(0, 4, std::string(Prefix) + "-" + std::to_string(i) + "@test")];
    int Unfinished = -1;
    TPlaces Got = test::ScanQueuePlaces(Server.ServerDir(), &Unfinished);
    // Made messages (the replies) carry no id of their own: counted by place.
    for (const std::string& Place : Row.MadePlaces) Want["made " + Place] = Row.MadeOnce ? 1 : 2 * Count;
    TPlaces Made;
    for (auto It = Got.begin(); It != Got.end();) {
      if (It->first.rfind("made:", 0) == 0) {
        Made["made " + It->first.substr(It->first.find(' ') + 1)] += It->second;
        It = Got.erase(It);
      } else {
        ++It;
      }
    }
    Got.merge(Made);
    TPlaces All = Got;
    for (const auto& [Where, N] : Want) All.emplace(Where, 0);
    for (const auto& [Where, N] : All) {
      const auto It = Want.find(Where);
      EXPECT_EQ(N, It == Want.end() ? 0 : It->second) << Where;
    }
    EXPECT_EQ(Unfinished, 0);
    const test::TQueueCopies Copies = test::ScanQueueCopies(Server.ServerDir());
    EXPECT_EQ(Copies.Unfinished, std::vector<std::string>()) << "left in temp/ or unfinished";
    EXPECT_EQ(test::SizeFilesAgainstRecount(Server.MailDir()), std::vector<std::string>());
  }
}


// ---- killed passes -------------------------------------------------------------------
// A process killed in the middle of a pass, then run through: every message
// ends where the road's row says, and nothing is left in temp/ (Run fails a
// run that leaves a file there).

// The roads whose pass makes a message of the server's own, with points of
// the pass (queuehost's --kill-at) at which that message's file is written
// and its delivery not finished, with the deliveries made at once and
// queued.
struct TKillRow {
  const char* Road;
  std::vector<const char*> AtOnce;
  std::vector<const char*> Queued;
};

const std::vector<TKillRow>& KillRows() {
  static const std::vector<TKillRow> Rows = {
      {"ServerRuleSendsANewMessage", {"recorded:1", "recorded:2"}, {"recorded:1", "recorded:2"}},
      {"DomainRuleSendsANewMessage", {"recorded:1"}, {"recorded:1"}},
      {"AccountRuleSendsANewMessage", {"recorded:1"}, {"recorded:1"}},
      {"ContentFilterSendsAMessage", {"recorded:1"}, {"recorded:1"}},
      {"ContentFilterAnswersTheSender", {"recorded:1"}, {"enveloped:1"}},
      // A notice, a bounce or a reply is the source of its delivery: at
      // once, its file goes only after the commit.
      {"NotificationAccount", {"recorded:1", "committed:1", "totals:1"}, {"enveloped:1"}},
      {"ListServerCommand", {"recorded:1", "committed:1", "totals:1"}, {"enveloped:1"}},
      {"CatalogRequest", {"recorded:1", "committed:1", "totals:1"}, {"enveloped:1"}},
      // naming:1: the bounce's file is made and its journal line not yet
      // written.
      {"RejectedMessageBouncesToALocalSender", {"naming:1", "recorded:1", "committed:1", "totals:1"},
       {"naming:1", "enveloped:1"}},
      // The antivirus folder copy is the pass's first recorded file.
      {"InfectedMessageCopiedIntoAFolderAndToAList", {"recorded:1", "commit:1"}, {"recorded:1", "commit:1"}},
  };
  return Rows;
}

const TRoad& RoadNamed(const std::string& Name) {
  static const std::vector<TRoad> All = Roads();
  for (const TRoad& R : All)
    if (R.Name == Name) return R;
  throw std::runtime_error("no road " + Name);
}

class QueueRoadsKillTest : public QueueRoadsTest {};

// With QZ_QUEUE_ROADS=all (make queue-roads) the kills come with four
// threads too, and every road is killed at each point of its run in turn.
bool AllRuns() {
  const char* All = getenv("QZ_QUEUE_ROADS");
  return All != nullptr && std::string(All) == "all";
}

TEST_P(QueueRoadsKillTest, KilledWhileTheServersOwnMessageIsOnItsWayThenRunAgain) {
  const TKillRow& Row = KillRows().at(GetParam());
  const TRoad& Road = RoadNamed(Row.Road);
  std::vector<TRun> Runs = {{false, 1}, {true, 1}};
  if (AllRuns()) Runs = {{false, 1}, {false, 4}, {true, 1}, {true, 4}};
  for (const TRun& How : Runs) {
    for (const char* Point : How.Queued ? Row.Queued : Row.AtOnce) {
      SCOPED_TRACE(RunName(How) + ", killed at " + Point);
      const TPlaces Got = Run(Road, How, std::string("--kill-at ") + Point);
      const TPlaces& Want = How.Queued && Road.Queued ? *Road.Queued : Road.Want;
      EXPECT_EQ(Got, Want) << "found\n" << Show(Got) << "wanted\n" << Show(Want);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Roads, QueueRoadsKillTest, ::testing::Range<size_t>(0, KillRows().size()),
                         [](const ::testing::TestParamInfo<size_t>& Info) { return KillRows().at(Info.param).Road; });

// Every road, killed at each point its run passes in turn (--kill-after N
// until a run is not killed), with one thread each way.
class QueueRoadsKillSweepTest : public QueueRoadsTest {};
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(QueueRoadsKillSweepTest);

TEST_P(QueueRoadsKillSweepTest, KilledAtEachPointThenRunAgain) {
  const TRoad Road = Roads().at(GetParam());
  for (const TRun How : {TRun{false, 1}, TRun{true, 1}}) {
    const TPlaces Whole = Run(Road, How);
    bool Killed = true;
    for (int N = 1; Killed && !HasFatalFailure(); ++N) {
      SCOPED_TRACE(RunName(How) + ", killed at point " + std::to_string(N));
      const TPlaces Got = Run(Road, How, "--kill-after " + std::to_string(N), &Killed);
      EXPECT_EQ(Got, Whole) << "found\n" << Show(Got) << "wanted\n" << Show(Whole);
      ASSERT_LT(N, 500) << "still killed";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Roads, QueueRoadsKillSweepTest, ::testing::Range<size_t>(0, AllRuns() ? Roads().size() : 0),
                         [](const ::testing::TestParamInfo<size_t>& Info) { return Roads().at(Info.param).Name; });

}  // namespace
}  // namespace qz
