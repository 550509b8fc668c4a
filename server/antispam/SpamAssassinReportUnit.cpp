/*
 * Turns the hits and score of a checked message into text and writes them into its file.
 * ApplySpamAssassinResult drives the work: it settles the score and verdict in the record, expands
 * the header templates, wraps spam into a report when the settings ask for it, then adds the
 * fields and tags the subject. That order matters, because the templates read the verdict, and the
 * fields and the tag belong in the header of the new outer message. BuildSpamReport only writes a
 * copy beside the message; ReplaceMessageFile puts it in place.
 */
#include "server/antispam/SpamAssassinReportUnit.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "base/DateUnit.h"
#include "base/FileUnit.h"
#include "base/MimeMessageUnit.h"
#include "base/NumberUnit.h"
#include "platform/rtl/DateUtils.h"
#include "platform/win/Clock.h"
#include "server/antispam/SpamAssassinUnit.h"

namespace qz {

namespace {

// Eight digits and the closing NUL fill the 9 bytes exactly; leading zeros keep the width fixed.
std::string Hex8(uint32_t Value) {
  char Buffer[9];
  std::snprintf(Buffer, sizeof Buffer, "%08X", Value);
  return Buffer;
}

// A hit list line "NAME=score" split.
void SplitHitLine(const std::string& Line, std::string& Name, double& Score) {
  // Split at the last "=", since the score behind it holds none; a line without one is all name,
  // with score 0.
  size_t Eq = Line.rfind('=');
  Name = Eq == std::string::npos ? Line : Line.substr(0, Eq);
  Score = Eq == std::string::npos ? 0 : TextToFloatAny(Line.substr(Eq + 1));
}

TStringArray HitLines(const TSAMessageRecord& M) {
  TStringArray Lines;
  SplitToArray(M.HitList, '\n', Lines, true);
  return Lines;
}

// Takes off the one-character separator left after the last entry: "A,B," becomes "A,B". An empty
// list stays empty.
std::string DropLast(std::string Text) {
  if (!Text.empty()) Text.pop_back();
  return Text;
}

std::string Preview(const std::string& Text) {
  // The first cut bounds the work on a long body. The second cut, to 256, comes last because
  // folding can lengthen the text.
  std::string S = Text.substr(0, 512);
  std::string Out;
  for (char C : S) {
    if (C == '\r') continue;
    Out += (C == '\n' || C == '\t') ? ' ' : C;
  }
  while (Out.find("  ") != std::string::npos) ReplaceInPlace(Out, "  ", " ", true, true);
  FoldLongLine(Out, ' ', 78);
  return Out.substr(0, 256);
}

// Every line break followed by a tab, trailing ones dropped: the value stays
// one header field.
std::string KeepOneField(const std::string& Value) {
  std::string Text = Value;
  while (!Text.empty() && (Text.back() == '\r' || Text.back() == '\n')) Text.pop_back();
  std::string Out;
  // "a", LF, "b" becomes "a", CRLF, tab, "b", and a CRLF pair counts as one break. An empty line
  // inside the value gets a tab too, so it cannot end the header block early.
  for (size_t I = 0; I < Text.size(); ++I) {
    char C = Text[I];
    if (C == '\r' || C == '\n') {
      if (C == '\r' && I + 1 < Text.size() && Text[I + 1] == '\n') ++I;
      Out += "\r\n";
      if (I + 1 >= Text.size() || Text[I + 1] != '\t') Out += '\t';
    } else {
      Out += C;
    }
  }
  return Out;
}

// Replaces Tag + "(" + argument + ")_" and Tag + "_" with Make(argument or Default).
template <typename F>
void ReplaceArgTag(std::string& Text, const std::string& Tag, const std::string& Default, F Make) {
  // P moves behind the inserted text, so a tag inside a replacement is not expanded by the same
  // call and the loop comes to an end.
  size_t P = 0;
  while ((P = Text.find(Tag, P)) != std::string::npos) {
    size_t After = P + Tag.size();
    if (After < Text.size() && Text[After] == '_') {
      std::string R = Make(Default);
      Text.replace(P, Tag.size() + 1, R);
      P += R.size();
    } else if (After < Text.size() && Text[After] == '(') {
      size_t Close = Text.find(")_", After + 1);
      // An argument that is never closed by ")_" is left in the text as it stands.
      if (Close == std::string::npos) {
        P = After;
        continue;
      }
      std::string R = Make(Text.substr(After + 1, Close - After - 1));
      Text.replace(P, Close + 2 - P, R);
      P += R.size();
    } else {
      // A longer tag is stepped over here: a search for "_TESTS" meets "_TESTSSCORES_" and sees
      // "S" where "_" or "(" would have to be.
      P = After;
    }
  }
}

}  // namespace

std::string FormatHitList(const TSAMessageRecord& M, uint8_t Form, const std::string& Separator) {
  const TStringArray Lines = HitLines(M);
  const double Extra = M.Params.ExtraScore;
  std::string Out;
  if (Form == saHitNames) {
    for (const std::string& Line : Lines) {
      std::string Name;
      double Score = 0;
      SplitHitLine(Line, Name, Score);
      Out += Name + Separator;
    }
    // A positive extra score has no rule of its own, so it is listed under the name OTHER.
    if (Extra > 0) Out += "OTHER" + Separator;
    return DropLast(Out);
  }
  if (Form == saHitNamesScores) {
    for (const std::string& Line : Lines) Out += Line + Separator;
    if (Extra > 0) Out += "OTHER=" + FloatToTextDigits(Extra, 1) + Separator;
    return DropLast(Out);
  }
  // From 1000 up, on either side of zero, the decimal is dropped to keep the column narrow.
  auto ScoreText = [](double Score) {
    return std::fabs(Score) >= 1000 ? FloatToTextDigits(std::round(Score), 0).substr(0) : FloatToTextDigits(Score, 1);
  };
  for (const std::string& Line : Lines) {
    std::string Name;
    double Score = 0;
    SplitHitLine(Line, Name, Score);
    // The hit list carries only names and scores, so the description is looked up in the table; an
    // unknown name gets none.
    int32_t Index = FindSpamAssassinRule(Name);
    std::string Description =
        Index >= 0 ? std::string(SpamAssassinRules()[static_cast<size_t>(Index)].Description) : std::string();
    Out += PadLeftTo(ScoreText(Score), 4, ' ', false) + " " + PadRightTo(Name, 22, ' ', true) + " " + Description +
           Separator;
  }
  if (Extra > 0) Out += PadLeftTo(ScoreText(Extra), 4, ' ', false) + " " + PadRightTo("OTHER", 22, ' ', true) + Separator;
  // Unlike the other two forms, the summary keeps its last separator, so it ends with a complete
  // line.
  return Out;
}

std::string ExpandReportTemplate(const TSAMessageRecord& M, const std::string& Template, bool HeaderMode) {
  const TSASettings& S = SpamAssassinSettings();
  // The extra score is included, so the figures shown include what the decision counted.
  const double Total = M.Score + M.Params.ExtraScore;
  std::string T = Template;
  auto Put = [&T, HeaderMode](const std::string& Tag, const std::string& Value) {
    // Values going into a header are folded so that their line breaks cannot start a new field;
    // the report body keeps them unchanged.
    ReplaceInPlace(T, Tag, HeaderMode ? KeepOneField(Value) : Value, true, true);
  };
  Put("_HOSTNAME_", S.HostName);
  Put("_AUTOLEARN_", S.bayes_auto_learn ? "Yes" : "No");
  Put("_YESNOCAPS_", M.IsSpam ? "YES" : "NO");
  Put("_YESNO_", M.IsSpam ? "Yes" : "No");
  Put("_HITS_", FloatToTextDigits(Total, 2));
  Put("_REQD_", FloatToTextDigits(S.required_hits, 2));
  Put("_VERSION_", "3.2.1");
  Put("_SUBVERSION_", "1.0");
  Put("_BAYES_", FloatToTextDigits(M.Params.BayesProbability, 2));
  Put("_CONTACTADDRESS_", S.report_contact);
  // The costlier values are built only when the template asks for them.
  if (T.find("_PREVIEW_") != std::string::npos) Put("_PREVIEW_", Preview(M.Text));
  if (T.find("_SUMMARY_") != std::string::npos) Put("_SUMMARY_", FormatHitList(M, saHitSummary, "\r\n"));
  if (T.find("_DATE_") != std::string::npos) {
    TSystemTime Now{};
    platform::GetLocalTime(Now);
    Put("_DATE_", FormatRFC822Date(Now, false, ""));
  }
  ReplaceArgTag(T, "_STARS", "*", [Total](const std::string& Arg) {
    char C = Arg.empty() ? '*' : Arg[0];
    double Count = std::trunc(Total);
    // A total of 7.9 gives 7 characters, 63.2 gives 50, and a negative total none. The negated
    // test also turns a NaN into 0, which must not reach the size conversion.
    if (!(Count > 0)) Count = 0;
    if (Count > 50) Count = 50;
    return std::string(static_cast<size_t>(Count), C);
  });
  ReplaceArgTag(T, "_TESTSSCORES", ",", [&M, HeaderMode](const std::string& Sep) {
    std::string V = FormatHitList(M, saHitNamesScores, Sep);
    return HeaderMode ? KeepOneField(V) : V;
  });
  ReplaceArgTag(T, "_TESTS", ",", [&M, HeaderMode](const std::string& Sep) {
    std::string V = FormatHitList(M, saHitNames, Sep);
    return HeaderMode ? KeepOneField(V) : V;
  });
  // Folding comes last, when the tags have their final length.
  if (HeaderMode && S.fold_headers) FoldLongLine(T, '\t', 78);
  return T;
}

bool ReplaceMessageFile(const std::string& NewFile, const std::string& Target) {
  if (std::rename(NewFile.c_str(), Target.c_str()) == 0) return true;
  // After a failed rename the finished copy is deleted, so no stray file stays beside the message.
  std::remove(NewFile.c_str());
  return false;
}

std::string BuildSpamReport(const TSAMessageRecord& M) {
  const TSASettings& S = SpamAssassinSettings();
  std::string Text;
  if (!ReadWholeFile(M.FileName, Text)) return std::string();
  // Only a dot alone on the last line counts: "Hi." CRLF is left as it is. The dot line is taken
  // off here and put back behind the closing delimiter, so it still ends the file.
  bool DotEnd = Text.size() >= 3 && Text.compare(Text.size() - 3, 3, ".\r\n") == 0 &&
                (Text.size() == 3 || Text[Text.size() - 4] == '\n');
  if (DotEnd) Text.resize(Text.size() - 3);
  // GetMessageHeader stores its answers in the record's cache, hence the cast. The record passed
  // in must not itself be a const object.
  TSAMessageRecord& Record = const_cast<TSAMessageRecord&>(M);
  auto Raw = [&Record](const std::string& Name) {
    bool Found = false;
    std::string Value;
    GetMessageHeader(Record, Name + ":raw", Found, Value);
    return Value;
  };
  const uint32_t Stamp = static_cast<uint32_t>(platform::DateTimeToFileDate(platform::Now()));
  // B already begins with two dashes, so the delimiter lines below begin with four.
  const std::string B = "--=_" + Hex8(Stamp) + "." + Hex8(Stamp ^ 0x12345678u);
  std::string R;
  R += "From: " + Raw("From") + "\r\n";
  R += "To: " + Raw("To") + "\r\n";
  R += "Subject: " + Raw("Subject") + "\r\n";
  R += "Date: " + Raw("Date") + "\r\n";
  R += "Message-Id: " + Raw("Message-Id") + "\r\n";
  R += "MIME-Version: 1.0\r\n";
  R += "Content-Type: multipart/mixed; boundary=\"" + B + "\"\r\n\r\n";
  R += "--" + B + "\r\nContent-Type: text/plain\r\nContent-Disposition: inline\r\n"
       "Content-Transfer-Encoding: 7bit\r\n\r\n";
  R += ExpandReportTemplate(M, S.ReportTemplate, false);
  // The delimiter has to start on a line of its own, whatever the template ends with.
  if (R.size() < 2 || R.compare(R.size() - 2, 2, "\r\n") != 0) R += "\r\n";
  R += "--" + B + "\r\nContent-Type: " + std::string(S.report_safe == 1 ? "message/rfc822" : "text/plain") +
       "; x-spam-type=original\r\nContent-Disposition: inline\r\nContent-Transfer-Encoding: 7bit\r\n\r\n";
  // The line break before the closing delimiter belongs to the delimiter, so
  // the attached text keeps every byte of its own.
  R += Text + "\r\n";
  R += "--" + B + "--\r\n\r\n";
  if (DotEnd) R += ".\r\n";
  const std::string Target = std::string(M.FileName) + ".tmp";
  // Binary mode keeps each CRLF as written.
  std::ofstream Out(Target, std::ios::binary | std::ios::trunc);
  if (!Out) return std::string();
  Out.write(R.data(), static_cast<std::streamsize>(R.size()));
  Out.close();
  // Tested after the close, since buffered data may fail to reach the disk only then. An
  // incomplete copy is removed and '' tells the caller to keep the message as it is.
  if (!Out) {
    std::remove(Target.c_str());
    return std::string();
  }
  return Target;
}

void ApplySpamAssassinResult(TSAMessageRecord& M, double Score) {
  const TSASettings& S = SpamAssassinSettings();
  if (Score + M.Params.ExtraScore > S.MaxScore) Score = S.MaxScore;
  M.Score = Score;
  // Rounded to 3 decimals like the test in CheckSpamAssassin, so a sum of 4.9999999 still meets a
  // limit of 5. Both record fields must be set before a template is expanded.
  M.IsSpam = std::round((Score + M.Params.ExtraScore) * 1000) / 1000 >= S.required_hits;
  struct TLine {
    std::string Name;
    std::string Value;
  };
  std::vector<TLine> Lines;
  for (const TSAAddHeader& H : S.AddHeaders) {
    if (H.Removed) continue;
    bool Fits = H.Kind == saHeaderAll || (H.Kind == saHeaderSpam && M.IsSpam) || (H.Kind == saHeaderHam && !M.IsSpam);
    if (Fits) Lines.push_back(TLine{"X-Spam-" + H.Name + ": ", ExpandReportTemplate(M, H.Value, true)});
  }
  const std::string File = M.FileName;
  if (M.IsSpam && S.report_safe > 0) {
    std::string Report = BuildSpamReport(M);
    // When the report cannot be built or renamed, the message stays unwrapped and still gets its
    // fields.
    if (!Report.empty()) ReplaceMessageFile(Report, File);
  }
  // All the fields in one new copy, renamed over the file: the first field's
  // value carries the lines of the others.
  if (!Lines.empty()) {
    std::string Value = Lines[0].Value;
    // KeepOneField leaves no bare line start inside a value, so new fields begin only at the
    // breaks added here.
    for (size_t I = 1; I < Lines.size(); ++I) Value += "\r\n" + Lines[I].Name + Lines[I].Value;
    AddFileHeader(File, Lines[0].Name, Value, File, false);
  }
  if (M.IsSpam && S.rewrite_subject) {
    bool Found = false;
    std::string Old;
    // The raw form keeps encoded words encoded when the subject is written back. It comes from the
    // record, so it is the original subject even after wrapping; the tag goes on the outer message
    // while the attached one keeps its own.
    GetMessageHeader(M, "Subject:raw", Found, Old);
    SetFileHeader(File, "Subject: ", Trim(S.subject_tag) + " " + Trim(Old), true, File, false, false);
  }
}

}  // namespace qz
