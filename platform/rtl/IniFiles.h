// INI files as the Windows profile calls treat them. A file is a list of
// lines: "[name]" opens a section, "key=value" is an entry, a line starting
// with ";" is a comment. Section and key names compare without regard to
// ASCII letter case; the first section and the first key of a name win. A
// section's name runs to the last "]" of its line. On reading, blanks around
// names and values are dropped and a value enclosed in a pair of equal quotes
// (" or ') loses them. A write changes the entry's line where it stands, adds
// a new key after the last non-blank line of its section, and a new section
// at the end of the file; everything else (order, comments, blank lines,
// other spellings) stays as it was. Lines end in CR LF when written; LF alone
// is accepted on reading. A value is written as given, so a value holding a
// line break ends its line there and adds the rest as lines of their own.
//
// TIniFile works on the file as it is at each call (changes made by others
// are seen) and writes through: each change is in the file when the call
// returns; UpdateFile then flushes it to the disk. TMemIniFile reads the file
// once and keeps its changes in memory until UpdateFile. Writes that cannot
// be made raise EIniFileException "Unable to write to <file>"; reads of a
// missing file give the defaults.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/rtl/Classes.h"
#include "platform/rtl/SysUtils.h"

namespace qz::platform {

class EIniFileException : public Exception {
  using Exception::Exception;
};

class TCustomIniFile : public TObject {
 public:
  explicit TCustomIniFile(std::string fileName) : FileName(std::move(fileName)) {}
  ~TCustomIniFile() override = default;

  const std::string FileName;

  // The value of the first such key of the first such section, else Default.
  std::string ReadString(const std::string& Section, const std::string& Ident, const std::string& Default);
  // The value as a decimal or "$"/"0x" hex integer, else Default.
  int32_t ReadInteger(const std::string& Section, const std::string& Ident, int32_t Default);
  // ReadInteger with Default 1 or 0, non-zero is True.
  bool ReadBool(const std::string& Section, const std::string& Ident, bool Default);
  void WriteString(const std::string& Section, const std::string& Ident, const std::string& Value);
  void WriteInteger(const std::string& Section, const std::string& Ident, int32_t Value);
  // Writes "1" or "0".
  void WriteBool(const std::string& Section, const std::string& Ident, bool Value);

  bool SectionExists(const std::string& Section);
  bool ValueExists(const std::string& Section, const std::string& Ident);
  // The key names of a section, in file order (comments left out).
  void ReadSection(const std::string& Section, TStringList& Strings);
  // The names of all sections, in file order.
  void ReadSections(TStringList& Strings);
  // "key=value" of every entry of a section, in file order.
  void ReadSectionValues(const std::string& Section, TStringList& Strings);
  // Removes the section's header and all its lines.
  void EraseSection(const std::string& Section);
  // Removes the key's line; nothing when it is not there.
  void DeleteKey(const std::string& Section, const std::string& Ident);
  // TIniFile: flushes the file to the disk; TMemIniFile: writes the file.
  virtual void UpdateFile() = 0;

  // One line of the file as it stands, with what reading makes of it.
  struct TIniLine {
    std::string Raw;
    uint8_t Kind = 0;   // blank, comment, section or entry
    std::string Name;   // section or key name
    std::string Value;  // entry value as read
  };

 protected:
  static TIniLine ParseLine(std::string raw);
  // Brings FLines up to date (TIniFile: with the file as it now is).
  virtual void Refresh() = 0;
  // Called after each change of the lines.
  virtual void Changed() = 0;
  std::string Text() const;
  void SetText(const std::string& text);
  [[noreturn]] void WriteError() const;
  std::vector<TIniLine> FLines;
};

class TIniFile : public TCustomIniFile {
 public:
  explicit TIniFile(std::string fileName) : TCustomIniFile(std::move(fileName)) {}
  // Raises EIniFileException when the file cannot be flushed.
  void UpdateFile() override;

 protected:
  void Refresh() override;
  void Changed() override;

 private:
  // The file's bytes as the lines were last read from or written to it;
  // the lines are parsed again only when the file's bytes differ.
  std::string FText;
  bool FRead = false;
};

class TMemIniFile : public TCustomIniFile {
 public:
  // Reads the file once; a missing file starts empty.
  explicit TMemIniFile(std::string fileName);
  // Writes every line to the file and flushes it; raises EIniFileException.
  void UpdateFile() override;
  // The whole text as UpdateFile would write it.
  std::string GetText() const { return Text(); }

 protected:
  void Refresh() override {}
  void Changed() override {}
};

// Test control: a file written by these classes can grow to at most `bytes`
// bytes; a write beyond stops there and fails as on a full disk. -1 lifts it.
void SetIniFileSizeLimit(int64_t bytes);

}  // namespace qz::platform
