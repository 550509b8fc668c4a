// Run-time basics the system's units stand on: the root object with its class
// name, the exception classes the units raise, the two rounding rules
// (Round is half-to-even; fixed-decimal text rounds ties away from zero at 15
// significant digits), the decimal separator, and TDateTime calendar maths
// (days since 1899-12-30, fraction = time of day).
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string>

namespace qz::platform {

// Root of the system's class hierarchy. ClassName gives the class's own
// unqualified name ("tStringNoCase"), taken from the dynamic type.
class TObject {
 public:
  TObject() = default;
  TObject(const TObject&) = default;
  TObject& operator=(const TObject&) = default;
  virtual ~TObject();
  std::string ClassName() const;
};

// Base of every exception the units raise; Message is the text shown to users.
class Exception : public TObject, public std::exception {
 public:
  explicit Exception(std::string message) : Message(std::move(message)) {}
  const char* what() const noexcept override { return Message.c_str(); }
  std::string Message;
};

class EListError : public Exception { using Exception::Exception; };
class EStringListError : public Exception { using Exception::Exception; };
class EConvertError : public Exception { using Exception::Exception; };
class EAbort : public Exception { using Exception::Exception; };
class EDivByZero : public Exception { using Exception::Exception; };  // "Division by zero"
class EInOutError : public Exception { using Exception::Exception; };
class EOSError : public Exception {
 public:
  EOSError(std::string message, uint32_t code) : Exception(std::move(message)), ErrorCode(code) {}
  uint32_t ErrorCode;
};

// Round to the nearest integer, halves to even (2.5 -> 2, 3.5 -> 4).
int64_t Round(double value);

// Fixed notation with `decimals` digits after DecimalSeparator. The value is
// first taken to 15 significant digits, then rounded half away from zero at
// the last kept decimal (0.125 -> "0.13", 2.675 -> "2.68").
std::string FormatFixed(double value, int decimals);

// The locale's decimal separator used by number-to-text conversions.
extern char DecimalSeparator;

// ---- TDateTime ----------------------------------------------------------
using TDateTime = double;

bool IsLeapYear(int year);
int DaysInMonth(int year, int month);  // 0 for a month outside 1..12
// Day numbers of the proleptic Gregorian calendar, shared by TDateTime and
// the clock's FILETIME: days from 0001-01-01 to the date (the fields are not
// checked), and the date of day number `days` (0 = 0001-01-01, not negative).
int64_t DaysFromCivil(int year, int month, int day);
void CivilFromDays(int64_t days, int& year, int& month, int& day);
// False for a date outside 1/1/1 .. 9999/12/31.
bool TryEncodeDate(int year, int month, int day, TDateTime& result);
// Raises EConvertError "Invalid argument to date encode" on a bad date.
TDateTime EncodeDate(int year, int month, int day);
bool TryEncodeTime(int hour, int min, int sec, int msec, TDateTime& result);
// Raises EConvertError "Invalid argument to time encode" on a bad time.
TDateTime EncodeTime(int hour, int min, int sec, int msec);
void DecodeDate(TDateTime date, int& year, int& month, int& day);
void DecodeTime(TDateTime time, int& hour, int& min, int& sec, int& msec);
// 1 = Sunday .. 7 = Saturday.
int DayOfWeek(TDateTime date);

// Ends the process with exit code `code` at once, as the run-time's Halt.
// The halt handler runs first (a script driver closes its journal there;
// tests make it throw to end a run inside their own process); when it
// returns, or none is set, the process exits through std::exit.
[[noreturn]] void Halt(int code);
using THaltHandler = std::function<void(int code)>;
// Installs the handler (empty: none); the previous one is returned.
THaltHandler SetHaltHandler(THaltHandler handler);

}  // namespace qz::platform
