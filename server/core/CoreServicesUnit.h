// What the mail core calls in the parts of the server built above it or
// after it: the hand-off of generated messages, delivery, the instant and
// text-message gateways, the antispam and antivirus reports, the reverse DNS
// name of a peer. The units that
// provide them fill the slots of CoreServiceHooks() at their start-up;
// tests fill them with the fakes of testsupport/FakeCoreServices.h.
//
// The routines of CoreServicesUnit call a slot when it is filled. An empty
// slot gives the empty answer (nothing sent, False, an empty text) and logs
// one line to the server log ("SYSTEM", service 0) naming the routine, so a
// missing part shows in the log instead of failing silently. They do not
// lock: slots are filled before the server's threads start and emptied after
// they end.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/StringUnit.h"

namespace qz {

// A message in delivery (the SMTP session's record); defined by the message
// unit, passed through the slots by pointer.
struct TSMTPConnection;

// What the antivirus engines tell of themselves.
struct TAVEngineInfo {
  TShortString Date;     // (31) the virus database date, local date format
  TShortString Version;  // (63)
  int32_t Count = 0;     // number of signatures, when the engine tells
};

struct TCoreServiceHooks {
  // Sends the quota warning (Mailbox: the mailbox's, else the domain's) to
  // the ";"-list Address. Conn, the delivery that found the quota reached,
  // may be nil.
  std::function<void(TSMTPConnection* Conn, const TShortString& Address, bool Mailbox)> SendQuotaWarning;
  // Name := the reverse DNS name of IP, cut to MaxLen; False when the lookup
  // failed. True with '' when the address has no name.
  std::function<bool(const TShortString& IP, TShortString& Name, int32_t MaxLen)> GetReverseDNSName;

  // ---- delivery and the instant and text-message gateways ----
  // Delivers Conn's message (State csReady) to its recipients; DeleteAfter:
  // the file goes at the end; ResetAfter: Conn is reset at the end; Sender:
  // whose statistics count the message ('' = MailFrom); NoQueue: never handed
  // to the incoming queue. False when the delivery failed.
  std::function<bool(TSMTPConnection& Conn, bool DeleteAfter, bool ResetAfter, const std::string& Sender,
                     bool NoQueue)>
      DeliverMessage;
  // Sends Conn's message to Address as an instant message from From ('' =
  // the message's sender); DeleteFile: the file goes afterwards.
  std::function<void(TSMTPConnection& Conn, const TShortString& Address, const TShortString& From, bool DeleteFile)>
      SendAsInstantMessage;
  // Sends Conn's message to Address as a text message.
  std::function<void(TSMTPConnection& Conn, const TShortString& Address)> SendAsSMS;

  // ---- message texts of the antispam and antivirus parts, header fields ----
  // Text := the reason text of the spam reason bits Reasons of Conn.
  std::function<void(uint16_t Reasons, TSMTPConnection* Conn, TShortString& Text)> SpamReasonText;
  // Names := the attachment names of Conn's message joined with ", ".
  std::function<void(TSMTPConnection* Conn, std::string& Names)> GetAttachmentNames;
  // Info := what the loaded engines tell; False when no engine loads.
  std::function<bool(TAVEngineInfo& Info)> GetAVEngineInfo;
  // Replaces (or, when absent, adds) the field Name ("Subject:") of the
  // header text Headers with Value; an empty Value only removes it.
  std::function<bool(std::string& Headers, const std::string& Name, const std::string& Value, bool AtTop,
                     bool SplitFirst)>
      ReplaceHeaderField;

  // ---- DNS blocklist zones of the bypass lists ----
  // True when IP is not listed in the DNS blocklist Zone (the zone text may
  // carry the TXT switch and text part of the antispam checks).
  std::function<bool(const TShortString& IP, const TShortString& Zone)> CheckDNSBLZone;
};

// The process's slots; all empty at start.
TCoreServiceHooks& CoreServiceHooks();

namespace CoreServicesUnit {
void SendQuotaWarning(TSMTPConnection* Conn, const TShortString& Address, bool Mailbox);
// An empty slot gives False and Name ''.
bool GetReverseDNSName(const TShortString& IP, TShortString& Name, int32_t MaxLen);

// ---- delivery and the instant and text-message gateways ----
// An empty slot delivers nothing and gives False.
bool DeliverMessage(TSMTPConnection& Conn, bool DeleteAfter, bool ResetAfter, const std::string& Sender,
                    bool NoQueue);
void SendAsInstantMessage(TSMTPConnection& Conn, const TShortString& Address, const TShortString& From,
                          bool DeleteFile);
void SendAsSMS(TSMTPConnection& Conn, const TShortString& Address);

// Empty slots give Text '', Names '', False with a cleared Info, False with
// Headers unchanged.
void SpamReasonText(uint16_t Reasons, TSMTPConnection* Conn, TShortString& Text);
void GetAttachmentNames(TSMTPConnection* Conn, std::string& Names);
bool GetAVEngineInfo(TAVEngineInfo& Info);
bool ReplaceHeaderField(std::string& Headers, const std::string& Name, const std::string& Value, bool AtTop,
                        bool SplitFirst);

// ---- DNS blocklist zones of the bypass lists ----
// An empty slot gives True (not listed).
bool CheckDNSBLZone(const TShortString& IP, const TShortString& Zone);
}  // namespace CoreServicesUnit

}  // namespace qz
