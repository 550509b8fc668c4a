// JSON for the Outlook stand-in: a small JSON value, a strict parser and a
// writer, Base64 and date texts, and the JSON form of an item record that
// outlook-host prints (`--json item show`) and takes back (`item add --json`).
//
// The parser accepts exactly RFC 8259 JSON: one value with optional white
// space around it; no comments, trailing commas, single quotes, leading
// zeros, NaN or bare control characters; UTF-8 is checked; \u escapes must
// pair their surrogates; an object may not name a member twice; nesting is
// limited to 512 levels. A number without fraction and exponent that fits in
// 64 bits is an integer, any other number a double. Failures raise JsonError
// with the line and column.
//
// The item form is one object:
//   "EntryID", "StoreID", "Folder"           texts; Folder is the folder path
//                                            from the top folder, "/" between names
//   "Class" (number), "MessageClass" (text)
//   "CreationTime", "LastModificationTime"   date texts
//   "Properties"      every stored property, by name: a text as a string, a
//                     whole number as an integer, a Boolean as true/false, a
//                     double as a number with a fraction or exponent ("2.0"),
//                     a date as {"date": "yyyy-mm-ddThh:nn:ss"}, bytes as
//                     {"bytes": "<Base64>"}
//   "Recipients"      [{"Name", "Address", "Type", "MeetingResponseStatus", "Resolved"}]
//   "Attachments"     [{"Type", "FileName", "DisplayName", "PathName", "Position",
//                       "Data" (Base64), "EmbeddedClass", "EmbeddedMessageClass",
//                       "EmbeddedEntryID", "EmbeddedProperties" (as Properties)}]
//   "Recurrence"      null, or {"RecurrenceType", "Interval", "DayOfWeekMask",
//                     "DayOfMonth", "MonthOfYear", "Instance", "PatternStartDate",
//                     "End" ("none", "date" or "count"), "PatternEndDate", "Occurrences"}
//   "Exceptions"      [{"OriginalDate" (date text), "Deleted", "Properties"}]
//   "Members"         [{"Name", "Address", "AddressType"}]
// A date text is "yyyy-mm-ddThh:nn:ss" in local time (".zzz" follows when the
// milliseconds are not 0); on input "yyyy-mm-dd" alone and a space for the
// "T" are accepted too. Reading the form back checks every field: an unknown
// field, a value of the wrong type, a property whose kind differs from the
// one the item's class gives it, or a recurrence CheckRecurrenceRule refuses
// fails with the field's path ("Attachments[0].Data: ..."). A property the
// class does not know is kept, with the kind its JSON value shows. EntryID,
// StoreID, Folder and the two times are not read into the record (the item
// gets them when it is saved).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/outlook/OutlookStore.h"

namespace qz::platform::outlook {

class JsonError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class JsonValue {
 public:
  enum class Type { Null, Bool, Int, Double, String, Array, Object };
  struct Member;
  using Array = std::vector<JsonValue>;
  using Object = std::vector<Member>;  // members in the order they were added

  // (Defined after Member, which the value's storage needs complete.)
  JsonValue();  // null
  JsonValue(std::nullptr_t);
  JsonValue(bool v);
  JsonValue(int v);
  JsonValue(int64_t v);
  JsonValue(double v);
  JsonValue(const char* utf8);
  JsonValue(std::string utf8);
  static JsonValue MakeArray();
  static JsonValue MakeArray(Array items);
  static JsonValue MakeObject();
  static JsonValue MakeObject(Object members);

  Type GetType() const { return static_cast<Type>(FValue.index()); }
  bool IsNull() const { return GetType() == Type::Null; }
  bool IsNumber() const { return GetType() == Type::Int || GetType() == Type::Double; }

  // The value of the type asked for; JsonError when the value has another
  // type (AsDouble takes an integer too).
  bool AsBool() const;
  int64_t AsInt() const;
  double AsDouble() const;
  const std::string& AsString() const;
  const Array& AsArray() const;
  Array& AsArray();
  const Object& AsObject() const;
  Object& AsObject();

  // The member named `key` (exact spelling); nullptr when there is none or
  // this is not an object.
  const JsonValue* Find(std::string_view key) const;
  // Sets a member of an object (replacing one of that name) and returns it;
  // JsonError when this is not an object.
  JsonValue& Set(std::string key, JsonValue value);
  // Appends an item to an array; JsonError when this is not an array.
  void Push(JsonValue value);

  // Same type and value; objects compare as sets of members (their order
  // does not count); an integer never equals a double.
  friend bool operator==(const JsonValue& a, const JsonValue& b);

 private:
  std::variant<std::nullptr_t, bool, int64_t, double, std::string, Array, Object> FValue;
};

struct JsonValue::Member {
  std::string Key;
  JsonValue Value;
};

inline JsonValue::JsonValue() = default;
inline JsonValue::JsonValue(std::nullptr_t) {}
inline JsonValue::JsonValue(bool v) : FValue(v) {}
inline JsonValue::JsonValue(int v) : FValue(static_cast<int64_t>(v)) {}
inline JsonValue::JsonValue(int64_t v) : FValue(v) {}
inline JsonValue::JsonValue(double v) : FValue(v) {}
inline JsonValue::JsonValue(const char* utf8) : FValue(std::string(utf8)) {}
inline JsonValue::JsonValue(std::string utf8) : FValue(std::move(utf8)) {}

// The value of a JSON text; JsonError "line L, column C: what" when the text
// is not exactly one well-formed JSON value.
JsonValue ParseJson(std::string_view text);

// The JSON text of a value (no final line end): compact when `indent` is 0,
// else every member and item on a line of its own, indented by `indent`
// spaces per level. Strings are written as UTF-8 with quote, backslash and
// control characters escaped (an invalid UTF-8 sequence becomes U+FFFD);
// doubles in their shortest exact form, always with a fraction or exponent.
// JsonError for a double that is not finite.
std::string WriteJson(const JsonValue& value, int indent = 0);

// Base64 with the standard alphabet and "=" padding.
std::string Base64Encode(std::string_view bytes);
// False (and `out` unspecified) unless `text` is canonical Base64: the
// standard alphabet, padded to a multiple of four, no white space, unused
// bits 0.
bool Base64Decode(std::string_view text, std::string& out);

// The date text of a TDateTime ("yyyy-mm-ddThh:nn:ss", ".zzz" when the
// milliseconds are not 0), with `separator` between date and time.
std::string DateTimeToJsonText(double dateTime, char separator = 'T');
// The TDateTime of "yyyy-mm-dd", "yyyy-mm-ddThh:nn", "yyyy-mm-ddThh:nn:ss"
// or "yyyy-mm-ddThh:nn:ss.zzz" (a space may stand for the T); False for any
// other text or a date outside 0001-01-01 .. 9999-12-31.
bool JsonTextToDateTime(std::string_view text, double& out);

// The JSON form of a record; `entryId`, `storeId` and `folderPath` fill the
// fields the record does not hold.
JsonValue ItemToJson(const ItemRecord& record, const std::string& entryId, const std::string& storeId,
                     const std::string& folderPath);
// The record the JSON form describes: Class, MessageClass (the class's own
// when the field is missing), Props, Recipients, Attachments, Recurring and
// Rule, Exceptions and Members; Number, Folder and the times stay 0. Only
// Class and an exception's OriginalDate are required; a field left out keeps
// the record's default. Recipients, Recurrence, Exceptions and Members must be
// empty (or null) for a class that has none. Raises JsonError naming the
// field that is wrong.
ItemRecord ItemFromJson(const JsonValue& json);

}  // namespace qz::platform::outlook
