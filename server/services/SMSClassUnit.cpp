#include "server/services/SMSClassUnit.h"

namespace qz {

TGSMSMSClass::TGSMSMSClass() { Clear(); }

void TGSMSMSClass::Clear() {
  Number.clear();
  UDH.clear();
  UDHI = false;
  Text.clear();
  TimeStamp = 0;
  PID = 0;
  DCS = 4;
  MessageType = 1;
}

bool TGSMSMSClass::Encode(std::string& PDU) {
  PDU.clear();
  return false;
}
bool TGSMSMSClass::Decode(const std::string&) { return false; }
platform::TDateTime TGSMSMSClass::DecodeTimeStamp(const std::string&) { return 0; }
bool TGSMSMSClass::EncodeAddress(const std::string&, std::string&, int32_t&, int32_t&) { return false; }
void TGSMSMSClass::DecodeAddress(const std::string&, int32_t, std::string&, int32_t) {}
std::string TGSMSMSClass::Pack7Bit(const std::string&) { return {}; }
std::string TGSMSMSClass::Unpack7Bit(const std::string&, int32_t) { return {}; }
std::string TGSMSMSClass::GSMToUTF8(const std::string&) { return {}; }
bool TGSMSMSClass::UTF8ToGSM(const std::string&, std::string&) { return false; }
bool TGSMSMSClass::IsPlainGSM(const std::string&) { return false; }

TGSMDevice::~TGSMDevice() = default;
void TGSMDevice::Open() {}
void TGSMDevice::Close() {}
void TGSMDevice::Purge() {}
bool TGSMDevice::Write(const std::string&, bool) { return false; }
void TGSMDevice::Read(int32_t, std::string& Reply) { Reply.clear(); }
bool TGSMDevice::Initialize() { return false; }
bool TGSMDevice::SelectService() { return false; }
bool TGSMDevice::SendPDU(TGSMSMSClass&, const std::string&) { return false; }
bool TGSMDevice::ListMessages(TStringArray& Items, bool) {
  Items.clear();
  return false;
}
bool TGSMDevice::DeleteMessage(int32_t) { return false; }
void TGSMDevice::Log(const std::string&) {}
bool TGSMDevice::Command(const std::string&, std::string&) { return false; }

}  // namespace qz
