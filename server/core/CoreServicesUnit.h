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
}  // namespace CoreServicesUnit

}  // namespace qz
