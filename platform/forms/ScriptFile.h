// The script-file driver: a whole program run is played by a script file
// and recorded in a journal, so that a program's forms can be tested end to
// end from outside the process. QZ_FORMS_SCRIPT names the script (UTF-8, one
// move a line; empty lines and lines starting with "#" are skipped);
// QZ_FORMS_JOURNAL names the journal (created afresh, one event a line, each
// line written at once, so that a process that halts or is killed leaves
// all it did).
//
// Moves are taken strictly in order by whoever asks next:
//   box ok|cancel|abort|retry|ignore|yes|no    answers the next message box
//   <form> click <control>                     a user's click
//   <form> set <control> <text...>             pastes the text (\t \n \\ escapes)
//   <form> type <control> <text...>            types it key by key (same escapes)
//   <form> key <control>|- <vk>                presses a virtual key (decimal)
//   <form> select <control> <index>            row, item or page of a list, combo, list view, page control
//   <form> tick <control> <index>              toggles the check box of a check list's item or a
//                                              list view's row (select and click never hit it)
//   <form> dblclick <control> [<row>]          a double click (a list view: on the row's label)
//   <form> press <control> <position> [left|right]  a mouse press over a rich edit's character
//                                              (a link opens what its handler posts before the next line)
// A click, tick, double click or press may end with ctrl, alt and shift:
// the keys held down while it plays.
//   <form> ok | cancel | escape | close        OK / Cancel button, Escape key, Close
// <form> is a form's Name or class name. A message box takes the next line
// (a "box" line); a modal form takes the next line, which must name it; the
// idle main loop plays the next line on the visible form it names. A line
// that does not fit its asker or cannot be played, and any asking past the
// end of the script, write a "fail" line with the reason and the forms'
// state and end the process with Halt(98).
//
// Journal lines (texts quoted, with \\ \" \r \n escaped):
//   box caption="..." text="..." style=0x%X answer=<word>
//   show <FormClass> <FormName> caption="..."
//   ended <FormName> result=<n>
//   idle <FormName> caption="..."    then, for each visible control of the form:
//     control <Name> <ClassName> enabled=0|1 text="..."
//   play <line>
//   fail <reason>
//   halt <code>
#pragma once

#include <string>

namespace qz::platform {

// Text in double quotes with \\ \" \r \n escaped, as journal lines give
// texts (also the shell's journal of opens).
std::string QuoteJournalText(const std::string& text);

// Installs the driver named by QZ_FORMS_SCRIPT for the life of the process:
// as modal driver, message-box driver, Application()'s idle handler and halt
// handler (the halt handler installed before is called after it). True when
// it is installed (also when it already was); False, doing nothing, when
// QZ_FORMS_SCRIPT is unset or empty. A script that cannot be read or a
// journal that cannot be created ends the process with Halt(98) (the reason
// goes to the journal when there is one, else to stderr). The journal is
// named by QZ_FORMS_JOURNAL. A program another scripted program starts
// (outlook-host, restarted by Setup) reads variables of its own names, so
// it never plays or overwrites its parent's script and journal.
bool InstallScriptFromEnvironment(const char* ScriptVariable = "QZ_FORMS_SCRIPT",
                                  const char* JournalVariable = "QZ_FORMS_JOURNAL");

// For tests: removes the installed driver, puts back the modal driver,
// message-box driver and halt handler it replaced, clears the idle handler
// and closes the journal. Nothing when no driver is installed.
void UninstallScriptDriver();

}  // namespace qz::platform
