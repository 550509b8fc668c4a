// Header fields of a SIP (or mail) header text: find, split, remove and
// insert fields, with comma-separated value lists.
//
// The text is lines ended by CR LF (LF alone is taken too). Its first line
// is a SIP request or status line, no field, unless it reads as a mail
// header field (a colon with no blank before it: the message variables edit
// mail headers through ReplaceHeaderField). A field line begins with
// the field name; the name is given with its colon and compared without
// letter case and surrounding blanks ("Via:" matches "via :"). A line that
// starts with a blank or a TAB continues the field above it: it is read,
// removed and kept with that field. The header block ends at the first
// empty line. Values taken out lose their CR and LF (a folded value reads
// as one line, each fold one blank); a value put in loses them too, so no edit makes a line.
#pragma once

#include <string>
#include <vector>

namespace qz {

// Value := with FirstOnly and SplitFirst, the first item of the field's
// comma list (SplitHeaderValues); with FirstOnly, the trimmed value of the
// field's first occurrence; otherwise each occurrence's trimmed value
// followed by CR LF. '' when the field is absent.
void GetHeaderField(const std::string& Headers, const std::string& Name, bool FirstOnly, bool SplitFirst,
                    std::string& Value);
// Values := the trimmed, non-empty items of every occurrence of the field,
// split at commas outside double quotes (a backslash inside quotes escapes
// the next character). True when there is at least one item.
bool SplitHeaderValues(const std::string& Headers, const std::string& Name, std::vector<std::string>& Values);
// With FirstOnly and SplitFirst: takes the first item off the field's comma
// list: every occurrence goes and each remaining item is added again, one
// per line, at the end of the header block. With FirstOnly alone: removes the
// first occurrence; otherwise every occurrence. True when a line was removed.
bool RemoveHeaderField(std::string& Headers, const std::string& Name, bool FirstOnly, bool SplitFirst);
// Inserts Name + the trimmed Value + CR LF: with AtTop in front of the
// field's first occurrence, or right after the first line when the field is
// absent; otherwise at the end of the header block. Always True.
bool InsertHeaderField(std::string& Headers, const std::string& Name, const std::string& Value, bool AtTop);
// RemoveHeaderField(FirstOnly = AtTop, SplitFirst), then, for a non-empty
// Value, InsertHeaderField(AtTop); the result of the last step.
bool ReplaceHeaderField(std::string& Headers, const std::string& Name, const std::string& Value, bool AtTop,
                        bool SplitFirst);

}  // namespace qz
