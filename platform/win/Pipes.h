// Named pipes ("\\.\pipe\NAME") as Unix domain stream sockets below the
// stand-in root: the pipe NAME is the socket QZ_ROOT/Pipes/<name>, the name
// in ASCII lower case (pipe names compare without regard to case) with "/"
// written as "\"; a very long name is shortened to a prefix and a hash. Any
// process under the same root can serve or open a pipe.
//
// Serving side: CreateNamedPipe makes one instance of the pipe; the first
// instance of a name in this process binds and listens on the socket, later
// ones share that listener, and the socket goes when the last instance is
// closed. ConnectNamedPipe takes the next client from the listener's queue
// (waiting for one); ReadFile and WriteFile (platform/win/Files.h) then work
// on the instance handle until DisconnectNamedPipe drops the client, after
// which the instance can connect the next. A client that went away reads as
// ERROR_BROKEN_PIPE.
//
// Client side: OpenNamedPipe connects (as CreateFile on the pipe's name
// does); ReadFile, WriteFile and WaitForSingleObject work on the handle. The
// listener's queue holds as many waiting clients as the pipe has instances
// at most; while it is full the pipe is busy: OpenNamedPipe fails with
// ERROR_PIPE_BUSY and WaitNamedPipe waits, polling the queue on the
// stand-in clock (with the fake clock the polls advance it and nothing
// really waits).
//
// ReadFileWithTimeout and WriteFileWithTimeout bound a transfer on a pipe
// (named or anonymous) by a wait limit, as an overlapped transfer waited for
// would. Writes to a peer that has gone fail (ERROR_BROKEN_PIPE) instead of
// raising SIGPIPE: the first call here makes the process ignore that signal.
//
// DuplicateHandle in its long form serves the pipe ends that a serving
// process publishes: the stand-in processes of the process table share this
// process's handle table, so a handle of a live process's is duplicated from
// this process's table.
#pragma once

#include <functional>
#include <string>

#include "platform/win/Handles.h"
#include "platform/win/WinTypes.h"

namespace qz::platform {

constexpr DWORD PIPE_ACCESS_INBOUND = 0x1;
constexpr DWORD PIPE_ACCESS_OUTBOUND = 0x2;
constexpr DWORD PIPE_ACCESS_DUPLEX = 0x3;
constexpr DWORD PIPE_TYPE_BYTE = 0x0;
constexpr DWORD PIPE_READMODE_BYTE = 0x0;
constexpr DWORD PIPE_WAIT = 0x0;
constexpr DWORD PIPE_UNLIMITED_INSTANCES = 255;
constexpr DWORD NMPWAIT_USE_DEFAULT_WAIT = 0x0;
constexpr DWORD NMPWAIT_WAIT_FOREVER = 0xFFFFFFFF;

constexpr DWORD PROCESS_DUP_HANDLE = 0x0040;
constexpr DWORD DUPLICATE_CLOSE_SOURCE = 0x1;
constexpr DWORD DUPLICATE_SAME_ACCESS = 0x2;

constexpr DWORD ERROR_SEM_TIMEOUT = 121;
constexpr DWORD ERROR_PIPE_BUSY = 231;
constexpr DWORD ERROR_NO_DATA = 232;
constexpr DWORD ERROR_PIPE_NOT_CONNECTED = 233;
constexpr DWORD ERROR_PIPE_CONNECTED = 535;
constexpr DWORD ERROR_OPERATION_ABORTED = 995;

// The text every pipe name starts with.
inline constexpr const char* PipeNamePrefix = "\\\\.\\pipe\\";

// The socket file of the pipe named `name` (the full "\\.\pipe\NAME"), for
// peers that serve or open it themselves; "" for a name that is no pipe name.
std::string NamedPipeSocketPath(const std::string& name);

// ---- serving side ---------------------------------------------------------------------------
// One instance of the pipe. INVALID_HANDLE_VALUE with ERROR_INVALID_NAME for
// a name without the prefix or with an empty NAME, ERROR_PIPE_BUSY when the
// pipe has `maxInstances` instances already (1 .. 255; 255 = no limit),
// ERROR_ACCESS_DENIED when another process serves the name, or the error of
// the socket calls. The buffer sizes and the default time-out are kept for
// WaitNamedPipe callers of this process (0 there = 50 ms).
HANDLE CreateNamedPipe(const std::string& name, DWORD openMode, DWORD pipeMode, DWORD maxInstances,
                       DWORD outBufferSize, DWORD inBufferSize, DWORD defaultTimeOut);
// Waits for a client and connects the instance to it. False with
// ERROR_PIPE_CONNECTED when it is connected already, ERROR_OPERATION_ABORTED
// when CancelIoEx ended the wait, ERROR_INVALID_HANDLE for a handle that is
// no pipe instance.
BOOL ConnectNamedPipe(HANDLE pipe);
// Drops the instance's client (it then reads the end of the pipe).
BOOL DisconnectNamedPipe(HANDLE pipe);
// Ends a ConnectNamedPipe that waits on this instance, now or at its next
// wait. False with ERROR_INVALID_HANDLE for a handle that is no pipe instance.
BOOL CancelIoEx(HANDLE pipe);

// ---- client side ------------------------------------------------------------------------------
// The client end of a pipe (access GENERIC_READ and/or GENERIC_WRITE, as
// CreateFile's; the end is always both ways). INVALID_HANDLE_VALUE with
// ERROR_INVALID_NAME (no pipe name), ERROR_FILE_NOT_FOUND (nobody serves
// it) or ERROR_PIPE_BUSY (its queue is full).
HANDLE OpenNamedPipe(const std::string& name, DWORD access);
// True once the pipe is not busy, at once when it is not. False with
// ERROR_FILE_NOT_FOUND when nobody serves it, ERROR_SEM_TIMEOUT when it was
// still busy after `timeOut` ms (NMPWAIT_USE_DEFAULT_WAIT: the pipe's
// default time-out; NMPWAIT_WAIT_FOREVER: no limit).
BOOL WaitNamedPipe(const std::string& name, DWORD timeOut);

// ---- transfers with a wait limit ----------------------------------------------------------------
// One ReadFile once data or the end can be read, waiting at most `timeOut`
// ms (INFINITE: no limit); False with ERROR_SEM_TIMEOUT when nothing came,
// else as ReadFile.
BOOL ReadFileWithTimeout(HANDLE h, void* buffer, DWORD count, DWORD& read, DWORD timeOut);
// Writes as much of `buffer` as fits at once (at least one byte) once there
// is room, waiting at most `timeOut` ms; False with ERROR_SEM_TIMEOUT when no
// room came, ERROR_BROKEN_PIPE when the reader has gone.
BOOL WriteFileWithTimeout(HANDLE h, const void* buffer, DWORD count, DWORD& written, DWORD timeOut);

// ---- handles of other processes ---------------------------------------------------------------
// The pseudo-handle of the calling process.
HANDLE GetCurrentProcess();
// Duplicates `source` of `sourceProcess` (a process handle from OpenProcess
// or GetCurrentProcess) into `target`, a handle of the calling process (the
// target process is taken as the calling one). False with
// ERROR_INVALID_HANDLE when `sourceProcess` is no process or has ended, or
// when `source` is no file or pipe handle. DUPLICATE_CLOSE_SOURCE closes the
// source afterwards; the access is always the same.
BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess, HANDLE& target, DWORD access,
                     BOOL inherit, DWORD options);

// ---- for tests ------------------------------------------------------------------------------------
// Called by WaitNamedPipe each time it finds the pipe busy, before it waits
// for the next poll (null: none). Gives the previous hook.
using TWaitNamedPipeHook = std::function<void(const std::string& name)>;
TWaitNamedPipeHook SetWaitNamedPipeHook(TWaitNamedPipeHook hook);

}  // namespace qz::platform
