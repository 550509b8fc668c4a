// The shell's ShellExecute, as far as the units use it: a program file
// (".exe", any letter case) given the verb "open" is started with the
// parameters as the rest of its command line and is not waited for; the
// file's execute bits are set first, since files unpacked from an archive
// carry none. Every other call (documents, URLs, other verbs) only counts
// as done. Each call is recorded, in order, for tests to read; the record
// of a started program keeps a handle to its process until the records are
// cleared.
//
// The working folder is recorded but not applied: the child starts in this
// process's current folder.
//
// When QZ_SHELL_JOURNAL names a file, every call also appends one line to
// it (several processes may share the file):
//   open op="<verb>" file="<file>" params="<parameters>" dir="<directory>" show=<n> result=<n>
// with texts quoted as the forms journal quotes them (\\ \" \r \n escaped).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/win/Handles.h"
#include "platform/win/WinTypes.h"

namespace qz::platform {

using HWND = void*;
// The result of ShellExecute: above 32 when it worked, else an SE_ERR_ code.
using HINSTANCE = intptr_t;

constexpr HINSTANCE SE_ERR_FNF = 2;            // the file is not there
constexpr HINSTANCE SE_ERR_ACCESSDENIED = 5;   // it could not be made runnable or started
constexpr HINSTANCE SE_ERR_NOASSOC = 31;       // an empty file name
constexpr HINSTANCE ShellExecuteDone = 42;     // what a successful call gives

struct TShellExecuteCall {
  HWND Owner = nullptr;
  std::string Operation;
  std::string File;
  std::string Parameters;
  std::string Directory;
  int ShowCmd = 0;
  HINSTANCE Result = 0;
  // A started program: its process (owned by the records) and id; else 0.
  HANDLE Process = 0;
  DWORD ProcessID = 0;
};

// Above 32 when the program started or the call needed nothing to run;
// SE_ERR_FNF when a program file is missing, SE_ERR_ACCESSDENIED when it
// could not be made runnable or did not start, SE_ERR_NOASSOC for an
// empty File. Never waits for the program.
HINSTANCE ShellExecute(HWND Owner, const std::string& Operation, const std::string& File,
                       const std::string& Parameters, const std::string& Directory, int ShowCmd);

// Every call since the last clear, in order (copies; the process handles
// stay owned by the records).
std::vector<TShellExecuteCall> ShellExecuteCalls();
// Forgets the calls and closes the process handles they kept (the programs
// go on running).
void ClearShellExecuteCalls();

}  // namespace qz::platform
