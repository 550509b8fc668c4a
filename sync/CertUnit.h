// A contact's certificate in its two forms. Outlook keeps it in the
// contact's UserCertificate property as hexadecimal text (two upper-case
// digits per byte) of a blob of records, each a 16-bit tag, a 16-bit length
// that counts the 4-byte header, and the value, little-endian; the
// certificate itself is the DER value of the tag-3 record. The groupware
// server keeps it as a PEM certificate. CertBlobToPEM turns the first into
// the second for sending; PEMToCertBlob turns the server's PEM back into a
// blob of four records (tag 1, tag 6, tag 3 with the DER, tag 32).
//
// PEM as written here: "-----BEGIN CERTIFICATE-----" CRLF, the Base64 of
// the DER in lines of 72 characters joined by CRLF, CRLF,
// "-----END CERTIFICATE-----" CRLF. Reading accepts LF or CRLF line ends, a
// PEM on one line and a bare Base64 body without armour.
//
// All routines are pure text and byte conversions; none raises. An empty
// certificate has no form at all: an empty blob, a blob without a tag-3
// value, an empty PEM and a PEM without a body all give ''.
#pragma once

#include <cstdint>
#include <string>

namespace qz {

inline constexpr const char* PEMBeginLine = "-----BEGIN CERTIFICATE-----";
inline constexpr const char* PEMEndLine = "-----END CERTIFICATE-----";
// The tag of the record that holds the certificate.
inline constexpr uint16_t CertBlobCertTag = 3;
// The longest value a record can hold (its length field is 16 bits).
inline constexpr size_t CertBlobMaxValue = 65531;
// Characters per Base64 line of the PEM this unit writes.
inline constexpr size_t PEMLineWidth = 72;

// The PEM of the certificate in a hexadecimal blob text; '' when the blob
// is empty or holds no (or an empty) tag-3 value.
std::string CertBlobToPEM(const std::string& Blob);
// The hexadecimal blob text of a PEM certificate; '' when the PEM is empty
// or its body decodes to nothing. A certificate longer than
// CertBlobMaxValue bytes does not fit: it gives '' and, with Logging on,
// an add-in log line.
std::string PEMToCertBlob(const std::string& PEM);
// As above into Blob; False (Blob '') only for a certificate that does not
// fit, so that '' with True means "no certificate".
bool PEMToCertBlob(const std::string& PEM, std::string& Blob);

// The bytes of pairs of hexadecimal digits (either case; a character that
// is not a digit counts as 0); a trailing odd character is ignored.
std::string HexToBytes(const std::string& Hex);
// Two upper-case hexadecimal digits per byte.
std::string BytesToUpperHex(const std::string& Bytes);
// The value of the first tag-3 record of the blob bytes (cut at the end of
// the blob when its record runs past it); '' when the walk meets fewer than
// 4 bytes, a length below 4, or the end before a tag-3 record.
std::string GetCertBlobRecord(const std::string& Blob);
// One record: Tag, length, Value; an empty Value is written as 4 zero bytes
// (length 8). '' for a Value longer than CertBlobMaxValue.
std::string MakeCertBlobRecord(uint16_t Tag, const std::string& Value);
// The Base64 body of a PEM text: without CRs, trimmed, without everything up
// to the end of the BEGIN line (and the line feed right after it), without
// the END line and what follows it, trimmed again.
std::string StripPEMArmour(const std::string& PEM);
// The bytes of a Base64 body; line feeds and every other character outside
// the Base64 alphabet are skipped.
std::string DecodePEMBody(const std::string& Body);

}  // namespace qz
