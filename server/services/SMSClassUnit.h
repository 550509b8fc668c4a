// Short messages and the GSM modem that carries them.
//
// TGSMSMSClass is one short message and its hexadecimal PDU form (GSM 03.40):
// Encode writes an SMS-SUBMIT without a service-centre address (the SIM's is
// used); Decode reads SMS-DELIVER and SMS-SUBMIT PDUs. Text is UTF-8 for the
// 7-bit alphabet and UCS-2, raw bytes for 8-bit data. The 7-bit alphabet is
// the GSM default table (code 9 is small c with cedilla) with its extension
// table behind the escape code 27.
//
// TGSMDevice is the serial connection to a modem speaking the AT commands of
// GSM 07.05 in PDU mode. Each command is written after a purge of pending
// input and answered by one Read, which ends at the final result code or at
// the first read timeout. Every step is logged through OnLog at level 1. A
// device is used by one thread; nothing locks.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/StringUnit.h"
#include "platform/rtl/SysUtils.h"
#include "platform/win/Handles.h"

namespace qz {

class TGSMSMSClass {
 public:
  std::string Number;  // the other party; "+" in front when international
  std::string UDH;     // user data header bytes, without their length byte
  bool UDHI = false;
  std::string Text;  // UTF-8 (7-bit and UCS-2 codings), raw bytes (8-bit data)
  platform::TDateTime TimeStamp = 0;  // service-centre stamp of a received message, local time
  int32_t PID = 0;
  int32_t DCS = 4;          // bits 2-3: 0 GSM 7-bit, 1 8-bit data, 2 UCS-2
  int32_t MessageType = 1;  // 0 SMS-DELIVER, 1 SMS-SUBMIT, 2 any other

  TGSMSMSClass();
  virtual ~TGSMSMSClass() = default;

  // Number, UDH and Text empty, UDHI off, TimeStamp 0, PID 0, DCS 4, MessageType 1.
  void Clear();
  // PDU := the SMS-SUBMIT in upper-case hexadecimal; True. False with PDU
  // empty when the message is no SMS-SUBMIT, the number is not valid, or
  // the text with its header does not fit one PDU (160 septets, 140 octets).
  // A 7-bit DCS (bits 2-3 zero) whose text has a character outside the GSM
  // alphabet is sent as UCS-2 (DCS + 8). Sets UDHI when UDH is not empty.
  bool Encode(std::string& PDU);
  // Fills the fields from a PDU (hexadecimal, either case); False, with the
  // fields in no defined state, for a PDU that is short, odd, not
  // hexadecimal, or whose lengths pass its end.
  bool Decode(const std::string& PDU);
  // Seven semi-octet swapped fields (14 hexadecimal digits): year, month,
  // day, hour, minute, second and the zone in quarter hours (its sign in bit
  // 3 of the octet). The result is that moment in local time, with the bias
  // in force at that date; the current time when the fields form no valid
  // date.
  static platform::TDateTime DecodeTimeStamp(const std::string& Digits);

  // Digits := the swapped semi-octets of Number (padded with "F"),
  // TypeOfAddress := 145 (international: a leading "+" or "00") or 129,
  // Length := the count of digits. False for an empty number, more than 20
  // digits, or any character but digits after the prefix.
  static bool EncodeAddress(const std::string& Number, std::string& Digits, int32_t& TypeOfAddress,
                            int32_t& Length);
  // Number := the address of Length semi-octets in Digits (raw octets):
  // digits ("*", "#", "a"-"c" for the other codes), "+" in front for an
  // international type; an alphanumeric type is unpacked as 7-bit text.
  static void DecodeAddress(const std::string& Digits, int32_t Length, std::string& Number, int32_t TypeOfAddress);
  // Septets (one per byte, low 7 bits) packed into octets, least significant
  // bits first.
  static std::string Pack7Bit(const std::string& Septets);
  // The first Count septets of Octets; fewer when Octets runs out.
  static std::string Unpack7Bit(const std::string& Octets, int32_t Count);
  // GSM septets (escapes included) as UTF-8.
  static std::string GSMToUTF8(const std::string& Septets);
  // Septets := the UTF-8 text in the GSM alphabet, extension characters as
  // escape pairs; False when a character is in neither table (or the text is
  // no valid UTF-8).
  static bool UTF8ToGSM(const std::string& Text, std::string& Septets);
  // Every code maps to the same character code (no escape either).
  static bool IsPlainGSM(const std::string& Septets);
};

using TGSMLogEvent = std::function<void(const std::string& Text, int32_t Level)>;

class TGSMDevice {
 public:
  platform::HANDLE Handle = platform::INVALID_HANDLE_VALUE;
  std::string LastReply;
  std::string Port;  // a serial device path or "COMn"
  std::string PIN;   // SIM PIN, empty when none; digits only
  std::string SMSC;  // service centre to set, empty to keep the SIM's; digits after an optional "+"
  int32_t Timeout = 0;  // read timeout in milliseconds
  bool Opened = false;
  bool Initialized = false;
  TGSMLogEvent OnLog;
  bool ReplyEmpty = false;

  TGSMDevice() = default;
  virtual ~TGSMDevice();
  TGSMDevice(const TGSMDevice&) = delete;
  TGSMDevice& operator=(const TGSMDevice&) = delete;

  // Opens Port and sets it to 115200,n,8,1 and the read timeout; Opened =
  // the timeouts were set. Logs "Device <port> opened" or "... open error".
  void Open();
  // When open: logs "Device closed", closes the handle, waits 1000 ms.
  void Close();
  // Discards pending input.
  void Purge();
  // Writes Text (after a purge when asked) and logs it; True when every
  // byte was written.
  bool Write(const std::string& Text, bool PurgeFirst);
  // Reads until a final result code ends a line, a read times out,
  // MaxLength bytes came (when above 0) or 1 MiB is reached; Reply and
  // LastReply hold what came.
  void Read(int32_t MaxLength, std::string& Reply);
  // The AT start-up dialogue (echo off, PIN, service centre); True when the
  // modem answered "AT". False (logged) for a PIN or SMSC that is not a
  // plain number.
  bool Initialize();
  // "AT+CSMS=0"; True on OK.
  bool SelectService();
  // Sends PDU, or Msg encoded when PDU is empty; True on OK. Fails before
  // "AT+CMGS" when there is nothing valid to send.
  bool SendPDU(TGSMSMSClass& Msg, const std::string& PDU);
  // Items := "<pdu>;<index>" for every stored message; with DeleteRead each
  // is deleted from the modem at once. False when the listing did not end
  // in OK.
  bool ListMessages(TStringArray& Items, bool DeleteRead);
  // "AT+CMGD=<index>"; True on OK.
  bool DeleteMessage(int32_t Index);

 private:
  void Log(const std::string& Text);
  // Write with LogText logged in place of Text's first line.
  bool WriteLogged(const std::string& Text, bool PurgeFirst, const std::string& LogText);
  // Writes Text (purged first) and reads the reply; True when it holds OK.
  bool Command(const std::string& Text, std::string& Reply);
};

}  // namespace qz
