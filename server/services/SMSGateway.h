// The SMS gateway thread: sends the short messages queued as files in the
// SMS queue folder, through a GSM modem or an HTTP gateway, and turns the
// short messages the modem receives into mail run through smsrules.dat.
//
// Queue files are "<name>.tmp": a first line (a number kept with the
// message) and a second line holding the message as a hexadecimal PDU. A
// file is claimed by renaming it to ".tm$"; once sent it is deleted, after a
// failed send it gets its ".tmp" back and waits behind the other files. A
// file whose PDU line is empty or no valid PDU is renamed to ".bad" and
// logged. Claimed files left by an ended process go back to ".tmp" when the
// thread starts.
//
// Received messages: every 5 seconds the modem's store is listed. Parts of
// a concatenated message (8-bit reference header) are joined on number,
// reference and total once all are listed, or with the parts present once
// the oldest part's stamp is 24 hours old. The mail (Date: the message's
// stamp) runs through smsrules.dat of the configuration folder; only after
// it was handled are its messages deleted from the modem. A smsrules.dat
// that exists but cannot be read, or a run that raises, leaves them there
// for a later poll. A PDU that cannot be decoded is mailed as its
// hexadecimal text.
//
// The thread waits for Event (set by whoever queues a file) at most until
// the next poll is due; all waits and times go through the platform clock.
// After a failed send the queue is left alone until Event wakes the thread
// or a minute has passed, so a send that keeps failing is not tried again
// at every poll.
//
// The modem's device waits SMSModemTimeout for each reply: a silent modem
// costs that much per command, and stopping the thread waits at most for
// the commands of the step under way (four for a send; three for a poll
// that opens the modem again, besides the device's pauses).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/StringUnit.h"
#include "platform/forms/Messages.h"
#include "platform/rtl/Threads.h"
#include "server/services/SMSClassUnit.h"

namespace qz {

// One queued message: the number of the first line, the PDU of the second
// and the full name of the (claimed) file.
struct TSMSStruct {
  std::string Number;
  std::string PDU;
  std::string FileName;
};

// Gateway kinds.
constexpr uint8_t SMSGatewayModem = 0;
constexpr uint8_t SMSGatewayHTTP = 1;
// Milliseconds between two polls of the modem.
constexpr uint32_t SMSPollInterval = 5000;
// Milliseconds after a failed send before the queue is taken up again
// when nothing wakes the thread.
constexpr uint32_t SMSRetryInterval = 60000;
// Milliseconds the modem's device waits for each reply (the device's Timeout).
constexpr int32_t SMSModemTimeout = 5000;

class TSMSGateway : public platform::TThread {
 public:
  // Type: SMSGatewayModem or SMSGatewayHTTP. Reserved is a setting this
  // thread does not use; DeviceOrURL the modem's port or the URL template;
  // SenderFormat the sender of received mail ("%s" takes the number; empty
  // for "number <number>"). The thread owns Event. The modem's Device is
  // made with the Timeout SMSModemTimeout. Made suspended: Start runs it.
  TSMSGateway(uint8_t Type, const TShortString& Reserved, const TShortString& DeviceOrURL, const TShortString& SMSC,
              const TShortString& PIN, const TShortString& SenderFormat, const std::string& QueueFolder,
              std::unique_ptr<platform::TEvent> Event);
  ~TSMSGateway() override;

  // True for the HTTP type; for the modem, True when the device already
  // runs on DeviceOrURL, else the device is (re)opened and initialised and
  // the result is whether the message service was selected.
  bool EnsureDevice();
  // The first ".tmp" file of the queue folder (files set back after a
  // failure come last); with Claim it is renamed to ".tm$" first. False when
  // there is none.
  bool TakeQueuedSMS(TSMSStruct& SMS, bool Claim);
  // Sends a claimed file: deleted when sent, ".tmp" again when the send
  // failed (False), ".bad" when its PDU is no valid PDU (True: nothing to
  // retry).
  bool SendQueuedSMS(TSMSStruct& SMS);
  // Fills the URL template from the message and fetches it; True when the
  // gateway answered 200 with a complete body.
  bool SendViaHTTP(TSMSStruct& SMS);
  // Lists the modem's messages and hands each to ProcessReceivedSMS. False
  // when the listing failed; after two empty replies in a row the device is
  // set to be opened again.
  bool PollModem();
  // One listed message (see above). The other parts of a concatenated
  // message are looked up in the current poll's listing.
  void ProcessReceivedSMS(const std::string& PDU, int32_t Index);
  // ".tm$" files of the queue folder back to ".tmp".
  void RestoreClaimedFiles();
  // One pass of the thread: polls the modem when a poll is due, then sends
  // the next queued file, except while a failed send waits to be tried
  // again: until a pass is Woken (Event was set) or SMSRetryInterval after
  // the failure. The result is how long (ms) to wait for Event before the
  // next pass; 0 when a file went and the next pass follows at once.
  uint32_t RunPass(bool Woken);

  // The sender address of received mail for a (cleaned) number: the format
  // with every "%s" replaced; the default for an empty format or one with
  // another "%" directive.
  static std::string FormatSender(const std::string& Format, const std::string& Number);
  // The number as it goes into the mail: "+" and digits as they are; any
  // other text keeps ASCII letters, digits, ".", "-" and "_"; "unknown" when
  // nothing is left. Changed is set when something was dropped.
  static std::string CleanSenderNumber(const std::string& Number, bool& Changed);

  platform::TEvent& Event() { return *FEvent; }

  uint8_t GatewayType;
  TShortString Reserved;
  TShortString DeviceOrURL;
  TShortString SMSC;
  TShortString PIN;
  TShortString SenderFormat;
  std::unique_ptr<TGSMDevice> Device;  // the modem type only
  int32_t ErrorCount = 0;

 protected:
  void Execute() override;

 private:
  // One message of the current listing.
  struct TListed {
    std::string PDU;
    int32_t Index = 0;
    bool Decoded = false;
    TGSMSMSClass Msg;
  };

  // Makes the mail of a received message and runs smsrules.dat on it; True
  // when it was handled (the message may go from the modem).
  bool MailReceived(const std::string& Number, const std::string& Text, platform::TDateTime Stamp);
  void SMSLog(const std::string& Text);
  // A claimed file renamed to Extension; False when that failed.
  bool Rename(TSMSStruct& SMS, const std::string& Extension);
  void Defer(const std::string& BareName);

  std::string FQueueFolder;
  std::unique_ptr<platform::TEvent> FEvent;
  std::vector<TListed> FListing;
  // Bare ".tmp" names whose send failed, oldest failure first.
  std::vector<std::string> FDeferred;
  bool FPolled = false;
  uint64_t FLastPoll = 0;  // tick count after the last poll
  // A send failed at FFailedAt (tick count) and the queue was not emptied since.
  bool FRetryPending = false;
  uint64_t FFailedAt = 0;
};

}  // namespace qz
