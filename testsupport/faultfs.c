/* faultfs: makes file-system writes fail for tests, without root. Built as
 * libqz_faultfs.so and loaded with LD_PRELOAD into the program under test
 * (tests/support/FaultFs.h starts programs, or the running test again, with
 * it). It is built without the sanitizers: in a program with clang's static
 * ASan runtime, the program's interceptors reach this library's definitions
 * through dlsym(RTLD_NEXT), and this library passes each call on to the next
 * definition (libc's) the same way.
 *
 * Environment (read again at every faultable call; a change to any of these
 * variables, by setenv inside the process too, starts the counters afresh):
 *
 *   QZ_FAULT_DIR     one or more folder paths separated by ':'. Only
 *                    operations on paths under one of them fail: a path is
 *                    made absolute against the working folder (or the
 *                    folder of the dirfd of an ...at() call) and "." and ".."
 *                    are worked out by name, symbolic links are not followed;
 *                    a folder matches by its name as given and by its real
 *                    path. Calls on a file descriptor (write, fsync, ...)
 *                    fail when the descriptor was opened through this
 *                    library (open/openat/creat/fopen/freopen and their
 *                    64-bit and _FORTIFY_SOURCE forms) on a path under a
 *                    folder, or is a dup/dup2/dup3/F_DUPFD copy of one;
 *                    descriptors opened before the library was loaded, or
 *                    while QZ_FAULT_DIR was unset, are not tracked.
 *                    Unset or empty: the library does nothing.
 *   QZ_FAULT_ERRNO   the errno the calls fail with: ENOSPC, EDQUOT, EACCES,
 *                    EROFS, EIO, ENOTDIR, EPERM, or a number. Default ENOSPC.
 *   QZ_FAULT_OPS     comma list of the operations that fail:
 *                      create  open/openat/creat/fopen/freopen making a new
 *                              file (O_CREAT of a file that does not exist,
 *                              O_TMPFILE, fopen "w"/"a"), mkdir, mkdirat,
 *                              link, linkat, symlink, symlinkat, mknod,
 *                              mknodat (the new name counts)
 *                      open    any open for writing (O_WRONLY, O_RDWR,
 *                              O_TRUNC; fopen other than "r"), existing
 *                              file or new
 *                      write   write, writev, pwrite, pwritev, pwritev2,
 *                              fwrite, fputs, fputc, putc (and their
 *                              _unlocked forms), fprintf, vfprintf,
 *                              __fprintf_chk, __vfprintf_chk,
 *                              copy_file_range and sendfile (to the file),
 *                              fallocate, posix_fallocate, ftruncate and
 *                              truncate making a file longer; fflush and
 *                              fclose of a stream with data in its buffer
 *                              (see below)
 *                      sync    fsync, fdatasync, sync_file_range
 *                      rename  rename, renameat, renameat2 with the source
 *                              or the target under a folder
 *                      unlink  unlink, unlinkat, rmdir, remove
 *                    Default: every one but unlink. Reads never fail, nor
 *                    does an open for reading (its descriptor is tracked:
 *                    fsync of a folder opened for reading is a sync).
 *   QZ_FAULT_AFTER_BYTES=N
 *                    writes succeed until N bytes in all have been written
 *                    under the folders by this process (counted by this
 *                    process only, not shared with others); the write that
 *                    crosses N writes what fits (a short write; a stream
 *                    function writes what fits and reports the error), and
 *                    from then on every chosen operation fails. Bytes given
 *                    to a stream count when they are given (fwrite,
 *                    fprintf, ...): fflush and fclose then never fail.
 *   QZ_FAULT_AFTER_CALLS=N
 *                    the first N faultable calls (chosen operations under
 *                    the folders) succeed, the ones after fail.
 *   QZ_FAULT_ALLOW_EMPTY_CREATE=1
 *                    while the chosen operations fail, making a new empty
 *                    file (open/creat/fopen), mkdir and rename still succeed,
 *                    as on a full disk.
 *   QZ_FAULT_SWITCH=path
 *                    faults apply only while this file exists (one stat per
 *                    faultable call): a test switches them on and off while
 *                    the program runs. The counters count only while it
 *                    exists.
 *
 * Without AFTER_BYTES and AFTER_CALLS every chosen operation under the
 * folders fails; fflush and fclose of a tracked stream then fail too when it
 * holds buffered data (given while the switch file was absent): the data is
 * dropped, the stream's error flag set, EOF returned and the stream closed
 * (fclose). A failing stream write sets the stream's error flag.
 *
 * Not covered: dprintf/vdprintf, printf/puts (stdout), mkstemp/mkdtemp/
 * tmpfile, mmap writes, and descriptors made by other calls (socket, pipe,
 * opendir, ...): those are never tracked. A tracked number reused by a call
 * this library does not see is noticed by its device and inode. */

/* No inline copies from the headers of the functions defined here. */
#undef _FORTIFY_SOURCE
#ifndef __NO_INLINE__
#define __NO_INLINE__ 1
#endif
#undef _FILE_OFFSET_BITS
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdio_ext.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#define EXPORT __attribute__((visibility("default")))

/* The _FORTIFY_SOURCE entry points (declared by the headers only when
 * fortifying). */
int __open_2(const char* path, int flags);
int __open64_2(const char* path, int flags);
int __openat_2(int dirfd, const char* path, int flags);
int __openat64_2(int dirfd, const char* path, int flags);
int __fprintf_chk(FILE* fp, int flag, const char* fmt, ...);
int __vfprintf_chk(FILE* fp, int flag, const char* fmt, va_list ap);

/* ---- the next definitions ---------------------------------------------- */

static void* next_symbol(void* _Atomic* slot, const char* name) {
  void* p = atomic_load_explicit(slot, memory_order_acquire);
  if (p == NULL) {
    p = dlsym(RTLD_NEXT, name);
    if (p == NULL) {
      static const char msg[] = "faultfs: a function has no next definition\n";
      (void)!syscall(SYS_write, 2, msg, sizeof msg - 1);
      abort();
    }
    atomic_store_explicit(slot, p, memory_order_release);
  }
  return p;
}

/* REAL(f) is the definition of f after this library's (libc's). */
#define NEXT(name) static void* _Atomic real_##name
#define REAL(name) ((__typeof__(&name))next_symbol(&real_##name, #name))

NEXT(open); NEXT(open64); NEXT(openat); NEXT(openat64); NEXT(creat); NEXT(creat64);
NEXT(__open_2); NEXT(__open64_2); NEXT(__openat_2); NEXT(__openat64_2);
NEXT(fopen); NEXT(fopen64); NEXT(freopen); NEXT(freopen64);
NEXT(close); NEXT(close_range); NEXT(dup); NEXT(dup2); NEXT(dup3); NEXT(fcntl); NEXT(fcntl64);
NEXT(write); NEXT(writev); NEXT(pwrite); NEXT(pwrite64); NEXT(pwritev); NEXT(pwritev64);
NEXT(pwritev2); NEXT(pwritev64v2); NEXT(copy_file_range); NEXT(sendfile); NEXT(sendfile64);
NEXT(fallocate); NEXT(fallocate64); NEXT(posix_fallocate); NEXT(posix_fallocate64);
NEXT(ftruncate); NEXT(ftruncate64); NEXT(truncate); NEXT(truncate64);
NEXT(fsync); NEXT(fdatasync); NEXT(sync_file_range);
NEXT(fwrite); NEXT(fwrite_unlocked); NEXT(fputs); NEXT(fputs_unlocked); NEXT(fputc);
NEXT(fputc_unlocked); NEXT(putc); NEXT(putc_unlocked); NEXT(vfprintf); NEXT(__vfprintf_chk);
NEXT(fflush); NEXT(fclose);
NEXT(mkdir); NEXT(mkdirat); NEXT(link); NEXT(linkat); NEXT(symlink); NEXT(symlinkat);
NEXT(mknod); NEXT(mknodat); NEXT(rename); NEXT(renameat); NEXT(renameat2);
NEXT(unlink); NEXT(unlinkat); NEXT(rmdir); NEXT(remove);

/* ---- configuration ------------------------------------------------------ */

enum {
  OP_CREATE = 1,
  OP_OPEN = 2,
  OP_WRITE = 4,
  OP_SYNC = 8,
  OP_RENAME = 16,
  OP_UNLINK = 32,
  OP_DEFAULT = OP_CREATE | OP_OPEN | OP_WRITE | OP_SYNC | OP_RENAME
};

enum { V_DIR, V_ERRNO, V_OPS, V_BYTES, V_CALLS, V_EMPTY, V_SWITCH, V_COUNT };
static const char* const kVars[V_COUNT] = {"QZ_FAULT_DIR",         "QZ_FAULT_ERRNO",
                                           "QZ_FAULT_OPS",         "QZ_FAULT_AFTER_BYTES",
                                           "QZ_FAULT_AFTER_CALLS", "QZ_FAULT_ALLOW_EMPTY_CREATE",
                                           "QZ_FAULT_SWITCH"};

#define PATH_BUF (2 * PATH_MAX)

/* Everything below is guarded by g_lock. */
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static struct {
  int loaded;
  char* raw[V_COUNT]; /* the values last read (copies; NULL: unset) */
  char** dirs;        /* absolute folder names, no trailing '/' ("/" alone stays) */
  int ndirs;
  int err;
  unsigned ops;
  long long after_bytes; /* -1: not set */
  long long after_calls;
  int allow_empty;
  const char* switch_path; /* NULL: always on */
  long long bytes;         /* written under the folders while faults were on */
  long long calls;         /* faultable calls while faults were on */
} g;

static void say(const char* a, const char* b) {
  const char* parts[3] = {"faultfs: ", a, b};
  for (int i = 0; i < 3; ++i) (void)!REAL(write)(2, parts[i], strlen(parts[i]));
  (void)!REAL(write)(2, "\n", 1);
}

static int errno_by_name(const char* s) {
  static const struct {
    const char* name;
    int value;
  } kNames[] = {{"ENOSPC", ENOSPC}, {"EDQUOT", EDQUOT},   {"EACCES", EACCES}, {"EROFS", EROFS},
                {"EIO", EIO},       {"ENOTDIR", ENOTDIR}, {"EPERM", EPERM}};
  if (s == NULL || *s == '\0') return ENOSPC;
  for (size_t i = 0; i < sizeof kNames / sizeof kNames[0]; ++i)
    if (strcmp(s, kNames[i].name) == 0) return kNames[i].value;
  char* end = NULL;
  const long n = strtol(s, &end, 10);
  if (*end == '\0' && n > 0 && n < 4096) return (int)n;
  say("QZ_FAULT_ERRNO is no errno name or number, using ENOSPC: ", s);
  return ENOSPC;
}

static unsigned ops_by_names(const char* s) {
  static const struct {
    const char* name;
    unsigned op;
  } kOps[] = {{"create", OP_CREATE}, {"open", OP_OPEN},     {"write", OP_WRITE},
              {"sync", OP_SYNC},     {"rename", OP_RENAME}, {"unlink", OP_UNLINK}};
  if (s == NULL || *s == '\0') return OP_DEFAULT;
  unsigned ops = 0;
  while (*s != '\0') {
    const size_t n = strcspn(s, ",");
    int known = 0;
    for (size_t i = 0; i < sizeof kOps / sizeof kOps[0]; ++i)
      if (strlen(kOps[i].name) == n && strncmp(s, kOps[i].name, n) == 0) {
        ops |= kOps[i].op;
        known = 1;
      }
    if (!known && n > 0) say("QZ_FAULT_OPS names an unknown operation: ", s);
    s += n;
    if (*s == ',') ++s;
  }
  return ops;
}

static long long count_value(const char* s, const char* var) {
  if (s == NULL || *s == '\0') return -1;
  char* end = NULL;
  const long long n = strtoll(s, &end, 10);
  if (*end != '\0' || n < 0) {
    say("not a count, ignored: ", var);
    return -1;
  }
  return n;
}

/* Path (relative to dirfd when not absolute) made absolute into out, with
 * empty parts, "." and ".." worked out by name. 0, or -1 when it cannot be
 * made (too long, unknown dirfd). */
static int absolute_path(int dirfd, const char* path, char* out) {
  char whole[PATH_BUF];
  if (path == NULL) return -1;
  if (path[0] == '/') {
    if (strlen(path) >= sizeof whole) return -1;
    strcpy(whole, path);
  } else {
    char base[PATH_MAX];
    if (dirfd == AT_FDCWD) {
      if (getcwd(base, sizeof base) == NULL) return -1;
    } else {
      char link[64];
      snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
      const ssize_t n = readlink(link, base, sizeof base - 1);
      if (n <= 0) return -1;
      base[n] = '\0';
    }
    if (strlen(base) + 1 + strlen(path) >= sizeof whole) return -1;
    strcpy(whole, base);
    strcat(whole, "/");
    strcat(whole, path);
  }
  size_t len = 0; /* out[0..len) is the result so far, without a trailing '/' */
  for (const char* p = whole; *p != '\0';) {
    while (*p == '/') ++p;
    const size_t n = strcspn(p, "/");
    if (n == 0 || (n == 1 && p[0] == '.')) {
    } else if (n == 2 && p[0] == '.' && p[1] == '.') {
      while (len > 0 && out[len - 1] != '/') --len;
      if (len > 0) --len;
    } else {
      out[len++] = '/';
      memcpy(out + len, p, n);
      len += n;
    }
    p += n;
  }
  if (len == 0) out[len++] = '/';
  out[len] = '\0';
  return 0;
}

static void add_dir(const char* abs) {
  for (int i = 0; i < g.ndirs; ++i)
    if (strcmp(g.dirs[i], abs) == 0) return;
  char** more = realloc(g.dirs, (size_t)(g.ndirs + 1) * sizeof *more);
  char* copy = strdup(abs);
  if (more == NULL || copy == NULL) {
    free(copy);
    if (more != NULL) g.dirs = more;
    return;
  }
  g.dirs = more;
  g.dirs[g.ndirs++] = copy;
}

static int same_value(const char* a, const char* b) {
  return a == NULL ? b == NULL : b != NULL && strcmp(a, b) == 0;
}

/* Reads the variables again when one differs from what was read last. */
static void refresh_locked(void) {
  const char* now[V_COUNT];
  int changed = !g.loaded;
  for (int i = 0; i < V_COUNT; ++i) {
    now[i] = getenv(kVars[i]);
    if (!same_value(now[i], g.raw[i])) changed = 1;
  }
  if (!changed) return;
  for (int i = 0; i < V_COUNT; ++i) {
    free(g.raw[i]);
    g.raw[i] = now[i] == NULL ? NULL : strdup(now[i]);
  }
  for (int i = 0; i < g.ndirs; ++i) free(g.dirs[i]);
  g.ndirs = 0;
  if (g.raw[V_DIR] != NULL) {
    for (const char* p = g.raw[V_DIR]; *p != '\0';) {
      const size_t n = strcspn(p, ":");
      if (n > 0 && n < PATH_MAX) {
        char one[PATH_MAX], abs[PATH_BUF], real[PATH_MAX];
        memcpy(one, p, n);
        one[n] = '\0';
        if (absolute_path(AT_FDCWD, one, abs) == 0) add_dir(abs);
        if (realpath(one, real) != NULL) add_dir(real);
      }
      p += n;
      if (*p == ':') ++p;
    }
  }
  g.err = errno_by_name(g.raw[V_ERRNO]);
  g.ops = ops_by_names(g.raw[V_OPS]);
  g.after_bytes = count_value(g.raw[V_BYTES], kVars[V_BYTES]);
  g.after_calls = count_value(g.raw[V_CALLS], kVars[V_CALLS]);
  g.allow_empty = g.raw[V_EMPTY] != NULL && strcmp(g.raw[V_EMPTY], "1") == 0;
  g.switch_path = g.raw[V_SWITCH] != NULL && g.raw[V_SWITCH][0] != '\0' ? g.raw[V_SWITCH] : NULL;
  g.bytes = 0;
  g.calls = 0;
  g.loaded = 1;
}

static int under_locked(const char* abs) {
  if (abs == NULL) return 0;
  for (int i = 0; i < g.ndirs; ++i) {
    const size_t n = strlen(g.dirs[i]);
    if (strncmp(abs, g.dirs[i], n) == 0 && (abs[n] == '\0' || abs[n] == '/' || n == 1)) return 1;
  }
  return 0;
}

static void lock_for_fork(void) { pthread_mutex_lock(&g_lock); }
static void unlock_after_fork(void) { pthread_mutex_unlock(&g_lock); }

__attribute__((constructor)) static void faultfs_init(void) {
  pthread_atfork(lock_for_fork, unlock_after_fork, unlock_after_fork);
}

/* The cheap first look: nothing to do without folders. */
static int enabled(void) {
  const char* dir = getenv("QZ_FAULT_DIR");
  return dir != NULL && *dir != '\0';
}

/* ---- the decision -------------------------------------------------------- */

enum {
  F_EMPTY_CREATE = 1, /* makes no data: passes under QZ_FAULT_ALLOW_EMPTY_CREATE */
  F_NO_COUNT = 2      /* fails only without counters (flush of earlier data) */
};

struct verdict {
  int fail;       /* the errno to fail with, 0: go on */
  int err;        /* the configured errno (for a short write's report) */
  size_t allowed; /* bytes that may be written */
  int under;      /* a path named is under a folder */
};

/* What a call of the kinds `ops` may do: on paths a and b (absolute, NULL
 * when absent), or on a tracked descriptor (on_tracked), writing `want`
 * bytes. */
static struct verdict decide(const char* a, const char* b, int on_tracked, unsigned ops, unsigned flags,
                             size_t want) {
  struct verdict v = {0, 0, want, 0};
  pthread_mutex_lock(&g_lock);
  refresh_locked();
  v.err = g.err;
  v.under = under_locked(a) || under_locked(b);
  if (g.ndirs == 0 || !(ops & g.ops) || !(v.under || on_tracked)) goto done;
  if (g.switch_path != NULL) {
    struct stat st;
    if (stat(g.switch_path, &st) != 0) goto done;
  }
  if (flags & F_NO_COUNT) {
    if (g.after_bytes < 0 && g.after_calls < 0) v.fail = g.err;
    goto done;
  }
  int failing = g.after_bytes < 0 && g.after_calls < 0;
  if (g.after_calls >= 0 && ++g.calls > g.after_calls) failing = 1;
  if (g.after_bytes >= 0) {
    if (g.bytes >= g.after_bytes) {
      failing = 1;
    } else if (!failing && (ops & OP_WRITE)) {
      const unsigned long long room = (unsigned long long)(g.after_bytes - g.bytes);
      if (want > room) v.allowed = (size_t)room;
      g.bytes += (long long)v.allowed;
    }
  }
  if (failing && !((flags & F_EMPTY_CREATE) && g.allow_empty)) {
    v.fail = g.err;
    v.allowed = 0;
  }
done:
  pthread_mutex_unlock(&g_lock);
  return v;
}

/* Gives back bytes counted for a write that wrote fewer. */
static void uncount(size_t counted, ssize_t done) {
  const long long back = (long long)counted - (done > 0 ? (long long)done : 0);
  if (back <= 0) return;
  pthread_mutex_lock(&g_lock);
  if (g.after_bytes >= 0) g.bytes = g.bytes > back ? g.bytes - back : 0;
  pthread_mutex_unlock(&g_lock);
}

/* ---- tracked descriptors ------------------------------------------------ */

#define MAX_FDS 65536
static struct {
  _Atomic int on;
  _Atomic unsigned long long dev, ino;
} g_fds[MAX_FDS];

static void untrack(int fd) {
  if (fd >= 0 && fd < MAX_FDS) atomic_store(&g_fds[fd].on, 0);
}

static void track(int fd, int on) {
  if (fd < 0 || fd >= MAX_FDS) return;
  struct stat st;
  if (!on || fstat(fd, &st) != 0) {
    untrack(fd);
    return;
  }
  atomic_store(&g_fds[fd].dev, (unsigned long long)st.st_dev);
  atomic_store(&g_fds[fd].ino, (unsigned long long)st.st_ino);
  atomic_store(&g_fds[fd].on, 1);
}

static void copy_tracking(int from, int to) {
  if (to < 0 || to >= MAX_FDS) return;
  if (from < 0 || from >= MAX_FDS || !atomic_load(&g_fds[from].on)) {
    untrack(to);
    return;
  }
  atomic_store(&g_fds[to].dev, atomic_load(&g_fds[from].dev));
  atomic_store(&g_fds[to].ino, atomic_load(&g_fds[from].ino));
  atomic_store(&g_fds[to].on, 1);
}

/* Whether fd was opened under a folder (and is still that file). */
static int tracked(int fd) {
  if (fd < 0 || fd >= MAX_FDS || !atomic_load(&g_fds[fd].on)) return 0;
  struct stat st;
  if (fstat(fd, &st) != 0 || (unsigned long long)st.st_dev != atomic_load(&g_fds[fd].dev) ||
      (unsigned long long)st.st_ino != atomic_load(&g_fds[fd].ino)) {
    untrack(fd);
    return 0;
  }
  return 1;
}

/* The verdict for a call on descriptor fd. */
static struct verdict decide_fd(int fd, unsigned ops, unsigned flags, size_t want) {
  struct verdict v = {0, 0, want, 0};
  if (!enabled() || !tracked(fd)) return v;
  const int saved = errno;
  v = decide(NULL, NULL, 1, ops, flags, want);
  errno = saved;
  return v;
}

/* The verdict for a call on one or two paths. */
static struct verdict decide_paths(int dirfd_a, const char* a, int dirfd_b, const char* b, unsigned ops,
                                   unsigned flags) {
  struct verdict v = {0, 0, 0, 0};
  if (!enabled()) return v;
  const int saved = errno;
  char abs_a[PATH_BUF], abs_b[PATH_BUF];
  const int have_a = a != NULL && absolute_path(dirfd_a, a, abs_a) == 0;
  const int have_b = b != NULL && absolute_path(dirfd_b, b, abs_b) == 0;
  if (have_a || have_b) v = decide(have_a ? abs_a : NULL, have_b ? abs_b : NULL, 0, ops, flags, 0);
  errno = saved;
  return v;
}

/* ---- opening ------------------------------------------------------------ */

static int exists_at(int dirfd, const char* path) {
  struct stat st;
  const int saved = errno;
  const int r = fstatat(dirfd, path, &st, 0) == 0;
  errno = saved;
  return r;
}

/* The verdict for opening path with open(2) flags. */
static struct verdict before_open(int dirfd, const char* path, int flags) {
  struct verdict v = {0, 0, 0, 0};
  if (!enabled()) return v;
  const int acc = flags & O_ACCMODE;
  const int writes = acc == O_WRONLY || acc == O_RDWR || (flags & O_TRUNC);
  const int creates = (flags & O_TMPFILE) == O_TMPFILE || ((flags & O_CREAT) && !exists_at(dirfd, path));
  const unsigned ops = (creates ? OP_CREATE : 0u) | (writes ? OP_OPEN : 0u);
  return decide_paths(dirfd, path, AT_FDCWD, NULL, ops, creates ? F_EMPTY_CREATE : 0);
}

static int after_open(int fd, const struct verdict* v) {
  if (fd >= 0) {
    const int saved = errno;
    track(fd, v->under);
    errno = saved;
  }
  return fd;
}

static int needs_mode(int flags) { return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE; }

#define OPEN_BODY(call)                              \
  const struct verdict v = before_open(DIRFD, path, flags); \
  if (v.fail) {                                      \
    errno = v.fail;                                  \
    return -1;                                       \
  }                                                  \
  return after_open(call, &v)

#define READ_MODE(mode)              \
  mode_t mode = 0;                   \
  if (needs_mode(flags)) {           \
    va_list ap;                      \
    va_start(ap, flags);             \
    mode = (mode_t)va_arg(ap, int);  \
    va_end(ap);                      \
  }

#define DIRFD AT_FDCWD
EXPORT int open(const char* path, int flags, ...) {
  READ_MODE(mode);
  OPEN_BODY(REAL(open)(path, flags, mode));
}
EXPORT int open64(const char* path, int flags, ...) {
  READ_MODE(mode);
  OPEN_BODY(REAL(open64)(path, flags, mode));
}
EXPORT int __open_2(const char* path, int flags) { OPEN_BODY(REAL(__open_2)(path, flags)); }
EXPORT int __open64_2(const char* path, int flags) { OPEN_BODY(REAL(__open64_2)(path, flags)); }
EXPORT int creat(const char* path, mode_t mode) {
  const int flags = O_WRONLY | O_CREAT | O_TRUNC;
  OPEN_BODY(REAL(creat)(path, mode));
}
EXPORT int creat64(const char* path, mode_t mode) {
  const int flags = O_WRONLY | O_CREAT | O_TRUNC;
  OPEN_BODY(REAL(creat64)(path, mode));
}
#undef DIRFD
#define DIRFD dirfd
EXPORT int openat(int dirfd, const char* path, int flags, ...) {
  READ_MODE(mode);
  OPEN_BODY(REAL(openat)(dirfd, path, flags, mode));
}
EXPORT int openat64(int dirfd, const char* path, int flags, ...) {
  READ_MODE(mode);
  OPEN_BODY(REAL(openat64)(dirfd, path, flags, mode));
}
EXPORT int __openat_2(int dirfd, const char* path, int flags) { OPEN_BODY(REAL(__openat_2)(dirfd, path, flags)); }
EXPORT int __openat64_2(int dirfd, const char* path, int flags) {
  OPEN_BODY(REAL(__openat64_2)(dirfd, path, flags));
}
#undef DIRFD

/* open(2) flags of an fopen mode. */
static int fopen_flags(const char* mode) {
  int flags = 0;
  const int plus = strchr(mode, '+') != NULL;
  switch (mode[0]) {
    case 'r': flags = plus ? O_RDWR : O_RDONLY; break;
    case 'w': flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC; break;
    case 'a': flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND; break;
    default: break;
  }
  return flags;
}

static FILE* after_fopen(FILE* fp, const struct verdict* v) {
  if (fp != NULL) {
    const int saved = errno;
    track(fileno(fp), v->under);
    errno = saved;
  }
  return fp;
}

#define FOPEN_BODY(call)                                                                         \
  const struct verdict v = path != NULL && mode != NULL ? before_open(AT_FDCWD, path, fopen_flags(mode)) \
                                                        : (struct verdict){0, 0, 0, 0};          \
  if (v.fail) {                                                                                  \
    errno = v.fail;                                                                              \
    return NULL;                                                                                 \
  }                                                                                              \
  return after_fopen(call, &v)

EXPORT FILE* fopen(const char* path, const char* mode) { FOPEN_BODY(REAL(fopen)(path, mode)); }
EXPORT FILE* fopen64(const char* path, const char* mode) { FOPEN_BODY(REAL(fopen64)(path, mode)); }

/* freopen closes the stream also when it fails: a refused one is closed here. */
#define FREOPEN_BODY(name)                                                                         \
  const struct verdict v = path != NULL && mode != NULL ? before_open(AT_FDCWD, path, fopen_flags(mode)) \
                                                        : (struct verdict){0, 0, 0, 0};            \
  if (v.fail) {                                                                                    \
    untrack(fileno(fp));                                                                           \
    REAL(fclose)(fp);                                                                              \
    errno = v.fail;                                                                                \
    return NULL;                                                                                   \
  }                                                                                                \
  const int old = fileno(fp);                                                                      \
  FILE* r = REAL(name)(path, mode, fp);                                                            \
  if (path == NULL) return r;                                                                      \
  if (r == NULL) {                                                                                 \
    untrack(old);                                                                                  \
    return r;                                                                                      \
  }                                                                                                \
  if (fileno(r) != old) untrack(old);                                                              \
  return after_fopen(r, &v)

EXPORT FILE* freopen(const char* path, const char* mode, FILE* fp) { FREOPEN_BODY(freopen); }
EXPORT FILE* freopen64(const char* path, const char* mode, FILE* fp) { FREOPEN_BODY(freopen64); }

/* ---- descriptors -------------------------------------------------------- */

EXPORT int close(int fd) {
  untrack(fd);
  return REAL(close)(fd);
}

EXPORT int close_range(unsigned first, unsigned last, int flags) {
  const int r = REAL(close_range)(first, last, flags);
  if (r == 0 && !(flags & CLOSE_RANGE_CLOEXEC))
    for (unsigned fd = first; fd <= last && fd < MAX_FDS; ++fd) untrack((int)fd);
  return r;
}

EXPORT int dup(int fd) {
  const int r = REAL(dup)(fd);
  copy_tracking(fd, r);
  return r;
}

EXPORT int dup2(int fd, int to) {
  const int r = REAL(dup2)(fd, to);
  if (r >= 0 && fd != to) copy_tracking(fd, r);
  return r;
}

EXPORT int dup3(int fd, int to, int flags) {
  const int r = REAL(dup3)(fd, to, flags);
  if (r >= 0) copy_tracking(fd, r);
  return r;
}

#define FCNTL_BODY(name)                                           \
  va_list ap;                                                      \
  va_start(ap, cmd);                                               \
  void* arg = va_arg(ap, void*);                                   \
  va_end(ap);                                                      \
  const int r = REAL(name)(fd, cmd, arg);                          \
  if (r >= 0 && (cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC)) copy_tracking(fd, r); \
  return r

EXPORT int fcntl(int fd, int cmd, ...) { FCNTL_BODY(fcntl); }
EXPORT int fcntl64(int fd, int cmd, ...) { FCNTL_BODY(fcntl64); }

/* ---- writing to descriptors --------------------------------------------- */

static size_t iov_total(const struct iovec* iov, int n) {
  size_t total = 0;
  for (int i = 0; i < n; ++i) total += iov[i].iov_len;
  return total;
}

/* The first `allowed` bytes of iov (n parts) as a new list in out (at most
 * IOV_MAX parts); its number of parts. */
static int iov_cut(const struct iovec* iov, int n, size_t allowed, struct iovec* out) {
  int k = 0;
  for (int i = 0; i < n && allowed > 0 && k < IOV_MAX; ++i) {
    out[k] = iov[i];
    if (out[k].iov_len > allowed) out[k].iov_len = allowed;
    allowed -= out[k].iov_len;
    ++k;
  }
  return k;
}

EXPORT ssize_t write(int fd, const void* buf, size_t n) {
  const struct verdict v = decide_fd(fd, OP_WRITE, 0, n);
  if (v.fail) {
    errno = v.fail;
    return -1;
  }
  const ssize_t r = REAL(write)(fd, buf, v.allowed);
  if (v.allowed < n || r < (ssize_t)v.allowed) uncount(v.allowed, r);
  return r;
}

#define PWRITE_BODY(name)                                   \
  const struct verdict v = decide_fd(fd, OP_WRITE, 0, n);   \
  if (v.fail) {                                             \
    errno = v.fail;                                         \
    return -1;                                              \
  }                                                         \
  const ssize_t r = REAL(name)(fd, buf, v.allowed, offset); \
  if (r < (ssize_t)v.allowed) uncount(v.allowed, r);        \
  return r

EXPORT ssize_t pwrite(int fd, const void* buf, size_t n, off_t offset) { PWRITE_BODY(pwrite); }
EXPORT ssize_t pwrite64(int fd, const void* buf, size_t n, off64_t offset) { PWRITE_BODY(pwrite64); }

/* The vectored writes: ARGS are the arguments after the list. */
#define WRITEV_BODY(call_full, call_cut)                                   \
  const size_t n = iov_total(iov, count);                                  \
  const struct verdict v = decide_fd(fd, OP_WRITE, 0, n);                  \
  if (v.fail) {                                                            \
    errno = v.fail;                                                        \
    return -1;                                                             \
  }                                                                        \
  ssize_t r;                                                               \
  if (v.allowed < n) {                                                     \
    struct iovec cut[IOV_MAX];                                             \
    const int parts = iov_cut(iov, count, v.allowed, cut);                 \
    r = call_cut;                                                          \
    (void)parts;                                                           \
  } else {                                                                 \
    r = call_full;                                                         \
  }                                                                        \
  if (r < (ssize_t)v.allowed) uncount(v.allowed, r);                       \
  return r

EXPORT ssize_t writev(int fd, const struct iovec* iov, int count) {
  WRITEV_BODY(REAL(writev)(fd, iov, count), REAL(writev)(fd, cut, parts));
}
EXPORT ssize_t pwritev(int fd, const struct iovec* iov, int count, off_t offset) {
  WRITEV_BODY(REAL(pwritev)(fd, iov, count, offset), REAL(pwritev)(fd, cut, parts, offset));
}
EXPORT ssize_t pwritev64(int fd, const struct iovec* iov, int count, off64_t offset) {
  WRITEV_BODY(REAL(pwritev64)(fd, iov, count, offset), REAL(pwritev64)(fd, cut, parts, offset));
}
EXPORT ssize_t pwritev2(int fd, const struct iovec* iov, int count, off_t offset, int flags) {
  WRITEV_BODY(REAL(pwritev2)(fd, iov, count, offset, flags), REAL(pwritev2)(fd, cut, parts, offset, flags));
}
EXPORT ssize_t pwritev64v2(int fd, const struct iovec* iov, int count, off64_t offset, int flags) {
  WRITEV_BODY(REAL(pwritev64v2)(fd, iov, count, offset, flags),
              REAL(pwritev64v2)(fd, cut, parts, offset, flags));
}

EXPORT ssize_t copy_file_range(int in, off64_t* in_off, int out, off64_t* out_off, size_t n, unsigned flags) {
  const struct verdict v = decide_fd(out, OP_WRITE, 0, n);
  if (v.fail) {
    errno = v.fail;
    return -1;
  }
  const ssize_t r = REAL(copy_file_range)(in, in_off, out, out_off, v.allowed, flags);
  if (r < (ssize_t)v.allowed) uncount(v.allowed, r);
  return r;
}

#define SENDFILE_BODY(name)                                \
  const struct verdict v = decide_fd(out, OP_WRITE, 0, n); \
  if (v.fail) {                                            \
    errno = v.fail;                                        \
    return -1;                                             \
  }                                                        \
  const ssize_t r = REAL(name)(out, in, offset, v.allowed); \
  if (r < (ssize_t)v.allowed) uncount(v.allowed, r);       \
  return r

EXPORT ssize_t sendfile(int out, int in, off_t* offset, size_t n) { SENDFILE_BODY(sendfile); }
EXPORT ssize_t sendfile64(int out, int in, off64_t* offset, size_t n) { SENDFILE_BODY(sendfile64); }

/* Space-giving fallocate modes (not hole punching and the like). */
#define FALLOCATE_BODY(name)                                                            \
  if ((mode & ~FALLOC_FL_KEEP_SIZE) == 0) {                                             \
    const struct verdict v = decide_fd(fd, OP_WRITE, 0, 0);                             \
    if (v.fail) {                                                                       \
      errno = v.fail;                                                                   \
      return -1;                                                                        \
    }                                                                                   \
  }                                                                                     \
  return REAL(name)(fd, mode, offset, len)

EXPORT int fallocate(int fd, int mode, off_t offset, off_t len) { FALLOCATE_BODY(fallocate); }
EXPORT int fallocate64(int fd, int mode, off64_t offset, off64_t len) { FALLOCATE_BODY(fallocate64); }

/* posix_fallocate reports its error as its result. */
#define POSIX_FALLOCATE_BODY(name)                        \
  const struct verdict v = decide_fd(fd, OP_WRITE, 0, 0); \
  if (v.fail) return v.fail;                              \
  return REAL(name)(fd, offset, len)

EXPORT int posix_fallocate(int fd, off_t offset, off_t len) { POSIX_FALLOCATE_BODY(posix_fallocate); }
EXPORT int posix_fallocate64(int fd, off64_t offset, off64_t len) { POSIX_FALLOCATE_BODY(posix_fallocate64); }

/* ftruncate/truncate: only making a file longer is a write. */
static int grows_fd(int fd, long long len) {
  struct stat st;
  const int saved = errno;
  const int r = fstat(fd, &st) == 0 && (long long)st.st_size < len;
  errno = saved;
  return r;
}

static int grows_path(const char* path, long long len) {
  struct stat st;
  const int saved = errno;
  const int r = stat(path, &st) == 0 && (long long)st.st_size < len;
  errno = saved;
  return r;
}

#define FTRUNCATE_BODY(name)                                                   \
  if (enabled() && tracked(fd) && grows_fd(fd, (long long)len)) {             \
    const struct verdict v = decide_fd(fd, OP_WRITE, 0, 0);                   \
    if (v.fail) {                                                             \
      errno = v.fail;                                                         \
      return -1;                                                              \
    }                                                                         \
  }                                                                           \
  return REAL(name)(fd, len)

EXPORT int ftruncate(int fd, off_t len) { FTRUNCATE_BODY(ftruncate); }
EXPORT int ftruncate64(int fd, off64_t len) { FTRUNCATE_BODY(ftruncate64); }

#define TRUNCATE_BODY(name)                                                         \
  if (enabled() && grows_path(path, (long long)len)) {                              \
    const struct verdict v = decide_paths(AT_FDCWD, path, AT_FDCWD, NULL, OP_WRITE, 0); \
    if (v.fail) {                                                                   \
      errno = v.fail;                                                               \
      return -1;                                                                    \
    }                                                                               \
  }                                                                                 \
  return REAL(name)(path, len)

EXPORT int truncate(const char* path, off_t len) { TRUNCATE_BODY(truncate); }
EXPORT int truncate64(const char* path, off64_t len) { TRUNCATE_BODY(truncate64); }

/* ---- syncing ------------------------------------------------------------ */

#define SYNC_FAIL(fd)                                     \
  const struct verdict v = decide_fd(fd, OP_SYNC, 0, 0); \
  if (v.fail) {                                           \
    errno = v.fail;                                       \
    return -1;                                            \
  }

EXPORT int fsync(int fd) {
  SYNC_FAIL(fd);
  return REAL(fsync)(fd);
}

EXPORT int fdatasync(int fd) {
  SYNC_FAIL(fd);
  return REAL(fdatasync)(fd);
}

EXPORT int sync_file_range(int fd, off64_t offset, off64_t n, unsigned flags) {
  SYNC_FAIL(fd);
  return REAL(sync_file_range)(fd, offset, n, flags);
}

/* ---- streams ------------------------------------------------------------ */

static void set_stream_error(FILE* fp) {
  flockfile(fp);
  fp->_flags |= _IO_ERR_SEEN;
  funlockfile(fp);
}

/* The verdict for giving n bytes to stream fp. */
static struct verdict decide_stream(FILE* fp, size_t n) {
  struct verdict v = {0, 0, n, 0};
  if (fp == NULL || !enabled()) return v;
  return decide_fd(fileno(fp), OP_WRITE, 0, n);
}

/* Writes part of a refused stream write: the bytes that fit, then the
 * stream's error. The bytes written. */
static size_t stream_short(const struct verdict* v, const void* p, FILE* fp) {
  size_t done = 0;
  if (v->allowed > 0) {
    done = REAL(fwrite)(p, 1, v->allowed, fp);
    if (done < v->allowed) uncount(v->allowed, (ssize_t)done);
  }
  set_stream_error(fp);
  errno = v->fail ? v->fail : v->err;
  return done;
}

#define FWRITE_BODY(name)                                                    \
  const size_t n = size * count;                                             \
  if (n == 0 || n / size != count) return REAL(name)(p, size, count, fp);    \
  const struct verdict v = decide_stream(fp, n);                             \
  if (v.fail || v.allowed < n) return stream_short(&v, p, fp) / size;        \
  return REAL(name)(p, size, count, fp)

EXPORT size_t fwrite(const void* p, size_t size, size_t count, FILE* fp) { FWRITE_BODY(fwrite); }
EXPORT size_t fwrite_unlocked(const void* p, size_t size, size_t count, FILE* fp) {
  FWRITE_BODY(fwrite_unlocked);
}

#define FPUTS_BODY(name)                                              \
  const struct verdict v = decide_stream(fp, s != NULL ? strlen(s) : 0); \
  if (v.fail || (s != NULL && v.allowed < strlen(s))) {               \
    stream_short(&v, s, fp);                                          \
    return EOF;                                                       \
  }                                                                   \
  return REAL(name)(s, fp)

EXPORT int fputs(const char* s, FILE* fp) { FPUTS_BODY(fputs); }
EXPORT int fputs_unlocked(const char* s, FILE* fp) { FPUTS_BODY(fputs_unlocked); }

#define FPUTC_BODY(name)                       \
  const struct verdict v = decide_stream(fp, 1); \
  if (v.fail) {                                \
    set_stream_error(fp);                      \
    errno = v.fail;                            \
    return EOF;                                \
  }                                            \
  return REAL(name)(c, fp)

EXPORT int fputc(int c, FILE* fp) { FPUTC_BODY(fputc); }
EXPORT int fputc_unlocked(int c, FILE* fp) { FPUTC_BODY(fputc_unlocked); }
EXPORT int putc(int c, FILE* fp) { FPUTC_BODY(putc); }
EXPORT int putc_unlocked(int c, FILE* fp) { FPUTC_BODY(putc_unlocked); }

/* The formatted writes: measured first, then passed on whole, or formatted
 * here and written as far as they fit. flag < 0: vfprintf, else
 * __vfprintf_chk with that flag. */
static int stream_vprintf(FILE* fp, int flag, const char* fmt, va_list ap) {
  if (fp == NULL || !enabled() || !tracked(fileno(fp)))
    return flag < 0 ? REAL(vfprintf)(fp, fmt, ap) : REAL(__vfprintf_chk)(fp, flag, fmt, ap);
  va_list measure;
  va_copy(measure, ap);
  const int len = vsnprintf(NULL, 0, fmt, measure);
  va_end(measure);
  if (len < 0) return flag < 0 ? REAL(vfprintf)(fp, fmt, ap) : REAL(__vfprintf_chk)(fp, flag, fmt, ap);
  const struct verdict v = decide_stream(fp, (size_t)len);
  if (!v.fail && v.allowed == (size_t)len)
    return flag < 0 ? REAL(vfprintf)(fp, fmt, ap) : REAL(__vfprintf_chk)(fp, flag, fmt, ap);
  char* text = NULL;
  if (v.allowed > 0 && (text = malloc((size_t)len + 1)) != NULL) vsnprintf(text, (size_t)len + 1, fmt, ap);
  struct verdict part = v;
  if (text == NULL) part.allowed = 0;
  stream_short(&part, text, fp);
  free(text);
  return -1;
}

EXPORT int vfprintf(FILE* fp, const char* fmt, va_list ap) { return stream_vprintf(fp, -1, fmt, ap); }

EXPORT int fprintf(FILE* fp, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int r = stream_vprintf(fp, -1, fmt, ap);
  va_end(ap);
  return r;
}

EXPORT int __vfprintf_chk(FILE* fp, int flag, const char* fmt, va_list ap) {
  return stream_vprintf(fp, flag < 0 ? 0 : flag, fmt, ap);
}

EXPORT int __fprintf_chk(FILE* fp, int flag, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int r = stream_vprintf(fp, flag < 0 ? 0 : flag, fmt, ap);
  va_end(ap);
  return r;
}

/* Data buffered while no fault applied cannot go once one does (without
 * counters: with them, the bytes counted when given). */
static int flush_refused(FILE* fp) {
  if (fp == NULL || !enabled() || __fpending(fp) == 0) return 0;
  return decide_fd(fileno(fp), OP_WRITE, F_NO_COUNT, 0).fail;
}

EXPORT int fflush(FILE* fp) {
  const int fail = flush_refused(fp);
  if (fail) {
    __fpurge(fp);
    set_stream_error(fp);
    errno = fail;
    return EOF;
  }
  return REAL(fflush)(fp);
}

EXPORT int fclose(FILE* fp) {
  if (fp == NULL) return REAL(fclose)(fp);
  const int fd = fileno(fp);
  const int fail = flush_refused(fp);
  if (fail) __fpurge(fp);
  const int r = REAL(fclose)(fp);
  untrack(fd);
  if (fail) {
    errno = fail;
    return EOF;
  }
  return r;
}

/* ---- names -------------------------------------------------------------- */

#define PATH_CALL(da, a, db, b, ops, flags, call) \
  do {                                            \
    const struct verdict v = decide_paths(da, a, db, b, ops, flags); \
    if (v.fail) {                                 \
      errno = v.fail;                             \
      return -1;                                  \
    }                                             \
    return call;                                  \
  } while (0)

EXPORT int mkdir(const char* path, mode_t mode) {
  PATH_CALL(AT_FDCWD, path, AT_FDCWD, NULL, OP_CREATE, F_EMPTY_CREATE, REAL(mkdir)(path, mode));
}
EXPORT int mkdirat(int dirfd, const char* path, mode_t mode) {
  PATH_CALL(dirfd, path, AT_FDCWD, NULL, OP_CREATE, F_EMPTY_CREATE, REAL(mkdirat)(dirfd, path, mode));
}
EXPORT int link(const char* from, const char* to) {
  PATH_CALL(AT_FDCWD, to, AT_FDCWD, NULL, OP_CREATE, 0, REAL(link)(from, to));
}
EXPORT int linkat(int dirfd_from, const char* from, int dirfd_to, const char* to, int flags) {
  PATH_CALL(dirfd_to, to, AT_FDCWD, NULL, OP_CREATE, 0, REAL(linkat)(dirfd_from, from, dirfd_to, to, flags));
}
EXPORT int symlink(const char* target, const char* path) {
  PATH_CALL(AT_FDCWD, path, AT_FDCWD, NULL, OP_CREATE, 0, REAL(symlink)(target, path));
}
EXPORT int symlinkat(const char* target, int dirfd, const char* path) {
  PATH_CALL(dirfd, path, AT_FDCWD, NULL, OP_CREATE, 0, REAL(symlinkat)(target, dirfd, path));
}
EXPORT int mknod(const char* path, mode_t mode, dev_t dev) {
  PATH_CALL(AT_FDCWD, path, AT_FDCWD, NULL, OP_CREATE, 0, REAL(mknod)(path, mode, dev));
}
EXPORT int mknodat(int dirfd, const char* path, mode_t mode, dev_t dev) {
  PATH_CALL(dirfd, path, AT_FDCWD, NULL, OP_CREATE, 0, REAL(mknodat)(dirfd, path, mode, dev));
}
EXPORT int rename(const char* from, const char* to) {
  PATH_CALL(AT_FDCWD, from, AT_FDCWD, to, OP_RENAME, F_EMPTY_CREATE, REAL(rename)(from, to));
}
EXPORT int renameat(int dirfd_from, const char* from, int dirfd_to, const char* to) {
  PATH_CALL(dirfd_from, from, dirfd_to, to, OP_RENAME, F_EMPTY_CREATE, REAL(renameat)(dirfd_from, from, dirfd_to, to));
}
EXPORT int renameat2(int dirfd_from, const char* from, int dirfd_to, const char* to, unsigned flags) {
  PATH_CALL(dirfd_from, from, dirfd_to, to, OP_RENAME, F_EMPTY_CREATE,
            REAL(renameat2)(dirfd_from, from, dirfd_to, to, flags));
}
EXPORT int unlink(const char* path) {
  PATH_CALL(AT_FDCWD, path, AT_FDCWD, NULL, OP_UNLINK, 0, REAL(unlink)(path));
}
EXPORT int unlinkat(int dirfd, const char* path, int flags) {
  PATH_CALL(dirfd, path, AT_FDCWD, NULL, OP_UNLINK, 0, REAL(unlinkat)(dirfd, path, flags));
}
EXPORT int rmdir(const char* path) { PATH_CALL(AT_FDCWD, path, AT_FDCWD, NULL, OP_UNLINK, 0, REAL(rmdir)(path)); }
EXPORT int remove(const char* path) {
  PATH_CALL(AT_FDCWD, path, AT_FDCWD, NULL, OP_UNLINK, 0, REAL(remove)(path));
}
