// Signatures of message files in an early form of DKIM: the tag list has no
// version and no body hash; one hash covers the canonical headers named in
// h=, an empty line, the canonical body (all trailing empty lines dropped)
// and the signature header itself with an empty b= value. Keys are RSA
// (RSAUnit), published as TXT records "<selector>._domainkey.<domain>";
// hashes rsa-sha1 and rsa-sha256 with PKCS #1 v1.5 blocks. Canonicalisation
// codes: 0 relaxed, 1 simple, 2 nofws; algorithm codes 0 rsa-sha1, 1
// rsa-sha256. Every call builds its own objects and DNS query; nothing is
// shared and nothing raises.
#pragma once

#include <cstdint>
#include <string>

namespace qz {

// The headers signed when the caller names none (its empty name never matches).
extern const char* const DKIMDefaultHeaders;

// Result codes of DKIMVerify.
constexpr uint8_t dkimValid = 0;
constexpr uint8_t dkimBadSignature = 1;
constexpr uint8_t dkimNoSignature = 2;
constexpr uint8_t dkimNoSelectorOrDomain = 4;
constexpr uint8_t dkimNoSenderDomain = 5;
constexpr uint8_t dkimForeignDomain = 6;
constexpr uint8_t dkimNoKeyRecord = 7;
constexpr uint8_t dkimKeyRevoked = 8;
constexpr uint8_t dkimGranularity = 9;

// The value of tag Name in a tag list ("a=x; b=y"): the text after the first
// "Name=" tag, trimmed; '' when absent. Tag names compare exactly.
std::string DKIMTagValue(const std::string& Tags, const std::string& Name);
// Appends Line canonicalised by Canon to List: a header occurrence in its raw
// form (continuation lines with their CR LF), or a body line with its CR LF.
void CanonicalizeLine(uint8_t Canon, std::string& List, const std::string& Line, bool IsHeader);
// Text := the canonical headers named in Headers (":"-separated; a name
// listed again takes the occurrence above the one before), CR LF, and the
// canonical body, cut to BodyLength characters unless that is -1.
// SignedNames gets ":" + each listed name that occurs. False when the file
// cannot be opened (Text '') or BodyLength passes the canonical body (Text
// then holds the whole body).
bool BuildDKIMText(const std::string& FileName, uint8_t HeaderCanon, uint8_t BodyCanon, int32_t BodyLength,
                   const std::string& Headers, bool DotStuffed, std::string& SignedNames, std::string& Text);
// Record := every TXT answer for Selector._domainkey.Domain joined; False
// (Record '') when the lookup did not complete or answered no record.
bool GetDKIMKey(const std::string& Selector, const std::string& Domain, std::string& Record);
// Removes the value of the b= tag (up to the next ";" or the end) and the
// trailing CR and LF characters of a signature header.
void StripSignatureValue(std::string& Header);
// Block := 01, FF bytes, 00 and the DER DigestInfo of Digest, KeyBytes - 1
// bytes (the leading 00 of the block left out). False (Block '') when the
// key is too short for eight FF bytes.
bool EncodePKCS1Digest(const std::string& Digest, int32_t KeyBytes, uint8_t Algorithm, std::string& Block);
// Digest := the digest of a block as EncodePKCS1Digest makes it (01, at
// least eight FF, 00, a DigestInfo of SHA-1 or SHA-256 with nothing after
// it). False (Digest '') for any other block.
bool DecodePKCS1Digest(const std::string& Block, std::string& Digest);
// Signature := Base64 of the PKCS #1 v1.5 signature of Text, KeyBytes long,
// by the PEM (or bare Base64) private key. False (Signature '') when the key
// cannot be read or is too short.
bool RSASignText(const std::string& Text, const std::string& PrivateKey, uint8_t Algorithm, std::string& Signature);
// True when Signature (Base64) is a valid signature of Text under the
// public key (SubjectPublicKeyInfo, PEM or bare Base64): the key has 1024 to
// 4096 bits and an odd E of 3 or more in at most 4 bytes (others are refused
// before any RSA operation), the signature is as long as the modulus and
// below it, and it opens to exactly the block expected for Text's digest.
bool RSAVerifyText(const std::string& Text, const std::string& PublicKey, const std::string& Signature,
                   uint8_t Algorithm);
// Writes FileName's copy with a "DKIM-Signature: " header on top, named
// FileName + its own extension; OutFile := that name. OutFile stays '' when
// PrivateKey is empty or cannot sign (logged) or the copy fails. BodyLength
// -1 signs the whole body; an empty Headers signs DKIMDefaultHeaders.
void DKIMSign(const std::string& FileName, const std::string& Selector, const std::string& Domain,
              const std::string& PrivateKey, uint8_t Algorithm, uint8_t Canon, int32_t BodyLength,
              const std::string& Headers, bool DotStuffed, std::string& OutFile);
// The result code of the signature with tag list Tags; HeaderLine is the
// signature header with an empty b= (read from the file when empty).
uint8_t DKIMVerify(const std::string& FileName, const std::string& Tags, bool DotStuffed,
                   const std::string& HeaderLine);

}  // namespace qz
