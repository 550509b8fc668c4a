// A large account's synchronisation against the loopback groupware server,
// measured against the round-trip floor of its own commands.
//
// gwserver (in this process) holds one group with N contacts (two locations,
// three phones each) and N events (a reminder each, every tenth weekly for
// ten weeks). A fresh Outlook profile and one account on its default folders
// then go through three runs of `outlook-host run`, each a child process:
//   first      the account's first run (every server item comes down);
//   no change  a run with nothing changed on either side;
//   1% changed a run after 1% of the items changed on each side (on the
//              server by another client, in Outlook by edits made while the
//              add-in is loaded).
// For each run the commands gwserver received are replayed, in order and one
// round trip at a time, by a bare BEEP client (this program again, as a child
// process) over one session on the same loopback path, against the server's
// store as it was before the run (the store after the run is put back once
// the replay is done). The floor is the bare client's time from connect to
// its last answer.
//
// Columns: "client" is the child's wall time from start to exit (profile
// open, add-in start-up, run, shutdown); "run" is the part from the start of
// the run (after the add-in's start-up and the edits) to exit; both ratios
// are over the floor. Peak RSS is ru_maxrss of each child (the floor's
// includes the commands it holds in memory).
//
//   bench_SyncBench [--items N] [--dir DIR] [--host PATH-TO-outlook-host] [--wrap 'PROGRAM ARGS'] [--keep]
//   QZ_ROOT=EMPTY-FOLDER bench_SyncBench --bulk N    (the bulk change alone)
// Then a bulk change in Outlook (`--bulk N`, a child process of this
// program with a profile of its own): the account's N contacts, indexed,
// are all changed at once on Outlook's thread while the add-in is loaded and
// its item lists' saver runs (a second's period); Outlook's events queue
// each change. Printed: the time of the N changes, the time until the queue
// file holds them all, how many times the saver wrote the queue and the
// index meanwhile, and how the events thread met global lock 0 (the longest
// time one event took to get it or find it taken, and how many records found
// it taken and were held back for the next pass).
//
// N is the number of contacts and of events (10000 each by default). The
// temporary QZ_ROOT is made in DIR, by default /dev/shm (else /tmp): the
// Outlook stand-in's store syncs each saved item to disk, about a
// millisecond per item on a virtual disk, which would hide the engine's own
// cost; --dir /tmp measures with it. --wrap
// runs each `outlook-host run` under PROGRAM (a profiler; its figures are
// then the profiled run's); --keep keeps the temporary QZ_ROOT.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <arpa/inet.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/GlobalLockUnit.h"
#include "platform/com/ComRuntime.h"
#include "platform/outlook/OutlookApplication.h"
#include "platform/outlook/OutlookEvents.h"
#include "platform/outlook/OutlookModel.h"
#include "sync/ItemsListUnit.h"
#include "sync/SettingsUnit.h"
#include "sync/SyncControlUnit.h"
#include "sync/SyncHooksUnit.h"
#include "sync/uOutlookEvents.h"
#include "testsupport/GWListCommands.h"
#include "testsupport/GWServer.h"
#include "testsupport/GWStore.h"
#include "testsupport/GWWire.h"

extern char** environ;

namespace {

using namespace qz::gwserver;
using Clock = std::chrono::steady_clock;

const char* const kUser = "bench@example.org";
const char* const kPass = "bench-pass";
const char* const kGroup = "G1";
const char* const kGroupStore = "Personal Folders";
constexpr int64_t kFirstDay = 2461104;  // 2026-03-04

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string Num(int64_t n) { return std::to_string(n); }

std::string Padded(int n) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%06d", n);
  return buf;
}

// ---- the server's data ----

GWFields Fields(std::initializer_list<std::pair<const char*, std::string>> pairs) {
  GWFields f;
  for (const auto& [k, v] : pairs) f.Set(k, v);
  return f;
}

std::string EventID(int i) { return "ev-" + Padded(i); }
std::string ContactID(int i) { return "ct-" + Padded(i); }

void FillStore(GWStore& s, int n) {
  s.AddUser(kUser, kPass);
  s.FixedChallenge = "bench-challenge";  // a replayed login answers the same challenge
  GWGroup& g = s.AddGroup(kGroup, kUser);
  static const char* const kCities[] = {"Berlin", "Hamburg", "Munich", "Cologne", "Leipzig"};
  for (int i = 0; i < n; ++i) {
    // Events over a year of working hours; a reminder each.
    const int64_t day = kFirstDay + i % 365;
    const int start = 480 + (i % 20) * 30;
    GWEvent& e = g.Events[EventID(i)];
    e.ID = EventID(i);
    e.Fields = Fields({{"EvnClass", "E"},
                       {"EvnTitle", "Meeting " + Num(i)},
                       {"EvnLocation", "Room " + Num(i % 40)},
                       {"EvnNote", "Agenda of meeting " + Num(i)},
                       {"EvnStartDate", Num(day)},
                       {"EvnStartTime", Num(start)},
                       {"EvnEndDate", Num(day)},
                       {"EvnEndTime", Num(start + 45)}});
    e.Reminders.push_back(Fields({{"RmnDaysBefore", "0"},
                                  {"RmnHoursBefore", "0"},
                                  {"RmnMinutesBefore", Num(5 + i % 4 * 5)},
                                  {"RmnActionType", "P"}}));
    if (i % 10 == 0) {
      // Weekly on the start's weekday for ten weeks (mask bit 0: Sunday;
      // the Julian day number plus one, modulo 7, counts from Sunday).
      const std::string rid = "rc-" + Padded(i);
      GWRecurrence& r = g.Recurrences[rid];
      r.ID = rid;
      r.EventID = e.ID;
      r.Fields = Fields({{"RcrDayRepetition", "0"},
                         {"RcrDayOfWeekNumber", Num(int64_t(1) << ((day + 1) % 7))},
                         {"RcrWeekRepetition", "1"},
                         {"RcrWeekOfMonthNumber", "0"},
                         {"RcrMonthRepetition", "0"},
                         {"RcrMonthOfYearNumber", "0"},
                         {"RcrYearRepetition", "0"},
                         {"RcrCount", "10"}});
      e.RecurrenceID = rid;
    }

    // Contacts with a home and a business address and three phones.
    const std::string first = "First" + Num(i), last = "Last" + Padded(i);
    GWContact& c = g.Contacts[ContactID(i)];
    c.ID = ContactID(i);
    c.Fields = Fields({{"ItmShareType", "P"},
                       {"ItmClass", "C"},
                       {"ItmClassifyAs", last + ", " + first},
                       {"ItmFirstName", first},
                       {"ItmSurname", last},
                       {"ItmCompany", "Company " + Num(i % 500)},
                       {"ItmJobTitle", "Engineer"}});
    GWLocation home;
    home.ID = "lh-" + Padded(i);
    home.Fields = Fields({{"LctType", "H"},
                          {"LctEmail1", first + "." + last + "@home.example"},
                          {"LctCity", kCities[i % 5]},
                          {"LctCountry", "DE"},
                          {"LctZIP", Num(10000 + i % 90000)},
                          {"LctStreet", "Home Street " + Num(i % 200 + 1)},
                          {"LctSelected", "1"}});
    home.Phones = {Fields({{"PhnType", "A"}, {"PhnNumber", "+49 30 " + Num(1000000 + i)}}),
                   Fields({{"PhnType", "L"}, {"PhnNumber", "+49 170 " + Num(2000000 + i)}})};
    GWLocation work;
    work.ID = "lb-" + Padded(i);
    work.Fields = Fields({{"LctType", "B"},
                          {"LctEmail1", last + "@work.example"},
                          {"LctCity", kCities[(i + 2) % 5]},
                          {"LctCountry", "DE"},
                          {"LctZIP", Num(20000 + i % 70000)},
                          {"LctStreet", "Office Road " + Num(i % 90 + 1)},
                          {"LctSelected", "0"}});
    work.Phones = {Fields({{"PhnType", "D"}, {"PhnNumber", "+49 40 " + Num(3000000 + i)}})};
    c.Locations = {std::move(home), std::move(work)};
  }
}

// ---- child processes ----

struct ChildResult {
  int Status = -1;           // exit code; -1 when it did not exit normally
  long MaxRssKiB = 0;        // ru_maxrss
  double Wall = 0;           // seconds from spawn to exit
  std::vector<std::pair<double, std::string>> Lines;  // stdout lines, seconds after spawn
};

std::string SelfPath() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).string();
}

// Prefix of every outlook-host run (--wrap, e.g. a profiler); empty: none.
std::vector<std::string> Wrap;

// `--spawn ARGV...`: runs ARGV (stdout and stderr inherited), waits for it and
// writes "<exit code> <ru_maxrss KiB> <wall ns>" to descriptor 3. The
// benchmark starts its children through this small process: a child's
// ru_maxrss also counts the memory of the process that spawned it (until
// the exec), and the benchmark's own, with the server's store, is large.
int Spawn(char** argv) {
  fcntl(3, F_SETFD, FD_CLOEXEC);  // the report is ours alone
  const auto start = Clock::now();
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], nullptr, nullptr, argv, environ);
  if (rc != 0) {
    std::fprintf(stderr, "cannot start %s: %s\n", argv[0], std::strerror(rc));
    return 1;
  }
  int status = 0;
  rusage ru{};
  while (wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {
  }
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
  const std::string report = std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + " " +
                             std::to_string(ru.ru_maxrss) + " " + std::to_string(ns) + "\n";
  return write(3, report.data(), report.size()) == ssize_t(report.size()) ? 0 : 1;
}

// Runs argv through --spawn with stdout read line by line (each line timed),
// stderr to `errFile`.
ChildResult RunChild(const std::vector<std::string>& argv, const std::string& errFile) {
  ChildResult r;
  int out[2], rep[2];
  if (pipe(out) != 0) return r;
  if (pipe(rep) != 0) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, rep[1], 3);
  for (int fd : {out[0], out[1], rep[0], rep[1]})
    if (fd != 3) posix_spawn_file_actions_addclose(&fa, fd);
  posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  const std::string self = SelfPath();
  std::vector<char*> args{const_cast<char*>(self.c_str()), const_cast<char*>("--spawn")};
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const auto start = Clock::now();
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  close(rep[1]);
  if (rc != 0) {
    close(out[0]);
    close(rep[0]);
    std::fprintf(stderr, "cannot start %s: %s\n", args[0], std::strerror(rc));
    return r;
  }
  std::string pending;
  char buf[65536];
  for (;;) {
    const ssize_t k = read(out[0], buf, sizeof buf);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;
    const double at = Seconds(Clock::now() - start);
    pending.append(buf, size_t(k));
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      r.Lines.emplace_back(at, pending.substr(0, nl));
      pending.erase(0, nl + 1);
    }
  }
  close(out[0]);
  std::string report;
  for (ssize_t k; (k = read(rep[0], buf, sizeof buf)) > 0 || (k < 0 && errno == EINTR);)
    if (k > 0) report.append(buf, size_t(k));
  close(rep[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const double wall = Seconds(Clock::now() - start);
  long long ns = 0;
  if (!pending.empty()) r.Lines.emplace_back(wall, pending);
  if (std::sscanf(report.c_str(), "%d %ld %lld", &r.Status, &r.MaxRssKiB, &ns) != 3) r.Status = -1;
  r.Wall = double(ns) / 1e9;
  // Line times are taken against the launcher's start: shift them onto the child's.
  const double shift = wall - r.Wall;
  for (auto& l : r.Lines) l.first = std::max(0.0, l.first - shift);
  return r;
}


// ---- the bare client ----

bool ReadFrame(int fd, FrameReader& reader, Frame& f) {
  char buf[65536];
  for (;;) {
    std::string error;
    const auto st = reader.Next(f, error);
    if (st == FrameReader::Status::Ready) return true;
    if (st == FrameReader::Status::Error) return false;
    const ssize_t k = recv(fd, buf, sizeof buf, 0);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    reader.Feed(buf, size_t(k));
  }
}

bool WriteAll(int fd, const std::string& data) {
  for (size_t done = 0; done < data.size();) {
    const ssize_t k = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    done += size_t(k);
  }
  return true;
}

// The payloads of a commands file: each a 64-bit little-endian length and its bytes.
bool ReadPayloads(const std::string& path, std::vector<std::string>& payloads) {
  std::ifstream in(path, std::ios::binary);
  for (;;) {
    unsigned char len[8];
    if (!in.read(reinterpret_cast<char*>(len), 8)) return in.eof();
    uint64_t n = 0;
    for (int i = 7; i >= 0; --i) n = n << 8 | len[i];
    std::string p(n, '\0');
    if (!in.read(p.data(), std::streamsize(n))) return false;
    payloads.push_back(std::move(p));
  }
}

bool WritePayloads(const std::string& path, const std::vector<GWReceived>& commands) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (const auto& c : commands) {
    unsigned char len[8];
    uint64_t n = c.Payload.size();
    for (int i = 0; i < 8; ++i, n >>= 8) len[i] = static_cast<unsigned char>(n);
    out.write(reinterpret_cast<const char*>(len), 8);
    out.write(c.Payload.data(), std::streamsize(c.Payload.size()));
  }
  return bool(out);
}

// A session ID as gwserver makes them: 16 hex digits of chance, then the
// store's counter.
bool IsSessionID(const std::string& p) {
  if (p.size() <= 16) return false;
  for (size_t i = 0; i < p.size(); ++i)
    if (!(i < 16 ? std::isxdigit(static_cast<unsigned char>(p[i])) : std::isdigit(static_cast<unsigned char>(p[i]))))
      return false;
  return true;
}

// Where a session ID stands in a prepared frame: its Base64 text at Offset.
struct SessionUse {
  size_t Frame;
  size_t Offset;
};

// `--replay PORT FILE`: sends the file's command payloads over one BEEP
// session, each after the previous one's answer; prints
// "<nanoseconds from connect to last answer> <ERR answers> <answers>".
// The server's session IDs hold 16 random hex digits: the session a login
// answers replaces, in the frames that follow, the one the recorded client
// got (same length, as the counter behind the random part runs the same
// way against the same store; patched in place).
int Replay(uint16_t port, const std::string& file) {
  std::vector<std::string> payloads;
  if (!ReadPayloads(file, payloads)) {
    std::fprintf(stderr, "replay: cannot read %s\n", file.c_str());
    return 1;
  }
  // The frames are made before the clock starts, as the client makes its
  // own before it writes them.
  std::vector<std::string> frames;
  frames.reserve(payloads.size() + 1);
  std::vector<bool> isLogin(payloads.size() + 1, false);
  std::map<std::string, std::vector<SessionUse>> uses;  // recorded session ID -> its places
  std::vector<std::string> sessionOfLogin(payloads.size() + 1);  // frame of a login -> the session it gave
  int64_t seq = 0;
  const std::string greeting = MimePayload("application/beep+xml", "<greeting />");
  frames.push_back(BuildFrame("RPY", 0, 0, '.', seq, greeting));
  seq += int64_t(greeting.size());
  size_t lastLogin = 0;
  for (size_t i = 0; i < payloads.size(); ++i) {
    const size_t at = frames.size();
    frames.push_back(BuildFrame("MSG", 0, int32_t(at), '.', seq, payloads[i]));
    seq += int64_t(payloads[i].size());
    std::string type, body, cmd;
    std::array<std::string, 4> params;
    SplitPayload(payloads[i], type, body);
    if (!SplitCommand(body, cmd, params)) continue;
    if (cmd == "authenticate" || cmd == "loginuser") {
      isLogin[at] = true;
      lastLogin = at;
    }
    for (const auto& p : params) {
      if (!IsSessionID(p)) continue;
      if (lastLogin && sessionOfLogin[lastLogin].empty() && !uses.count(p)) sessionOfLogin[lastLogin] = p;
      const size_t offset = frames[at].find(Base64Encode(p));
      if (offset != std::string::npos) uses[p].push_back({at, offset});
    }
  }
  payloads.clear();
  payloads.shrink_to_fit();

  const auto start = Clock::now();
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::fprintf(stderr, "replay: cannot connect\n");
    return 1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  FrameReader reader;
  Frame f;
  if (!ReadFrame(fd, reader, f) || !WriteAll(fd, frames[0])) {
    std::fprintf(stderr, "replay: no greeting\n");
    return 1;
  }
  int errs = 0, unpatched = 0;
  size_t answers = 0;
  for (size_t i = 1; i < frames.size(); ++i) {
    if (!WriteAll(fd, frames[i])) break;
    bool answered = false;
    while (!answered && ReadFrame(fd, reader, f)) {
      answered = f.MsgNo == int32_t(i) && (f.Type == "RPY" || f.Type == "ERR");
      if (answered && f.Type == "ERR") ++errs;
    }
    if (!answered) break;
    ++answers;
    if (isLogin[i] && f.Type == "RPY" && !sessionOfLogin[i].empty()) {
      std::string type, session;
      SplitPayload(f.Payload, type, session);
      const std::string was = Base64Encode(sessionOfLogin[i]), now = Base64Encode(session);
      if (was.size() != now.size()) {
        ++unpatched;
        continue;
      }
      for (const SessionUse& u : uses[sessionOfLogin[i]])
        if (u.Frame > i) std::memcpy(frames[u.Frame].data() + u.Offset, now.data(), now.size());
    }
  }
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
  close(fd);
  if (unpatched) std::fprintf(stderr, "replay: %d sessions of another length\n", unpatched);
  std::printf("%lld %d %zu\n", static_cast<long long>(ns), errs, answers);
  return answers + 1 == frames.size() ? 0 : 1;
}

// ---- the runs ----

struct RunFigures {
  std::string Name;
  size_t Items = 0;  // items on the server after the run
  size_t Commands = 0;
  double Client = 0, Run = 0, Floor = 0;
  long ClientRssKiB = 0, FloorRssKiB = 0;
  int FloorErrs = 0;
  std::map<std::string, size_t> ByCommand;
};

class Bench {
 public:
  Bench(std::string host, std::string root, int n) : FHost(std::move(host)), FRoot(std::move(root)), FN(n) {}

  bool SetUp() {
    GWServerOptions o;
    o.Record = true;
    FServer = std::make_unique<GWServer>(o);
    const auto t0 = Clock::now();
    FServer->WithStore([&](GWStore& s) {
      FillStore(s, FN);
      return 0;
    });
    std::string error;
    if (!FServer->Start(&error)) {
      std::fprintf(stderr, "gwserver: %s\n", error.c_str());
      return false;
    }
    std::printf("server: %d contacts, %d events (%d recurring) on 127.0.0.1:%u, filled in %.2f s\n", FN, FN,
                (FN + 9) / 10, FServer->Port(), Seconds(Clock::now() - t0));
    if (!Host({"profile", "create"})) return false;
    const std::string dir = FRoot + "/AppData/norvane/calendar";
    std::filesystem::create_directories(dir);
    std::ofstream cfg(dir + "/gwo.cfg", std::ios::binary);
    cfg << "[Global]\r\nAccountList=" << kUser << ";\r\n[" << kUser << "]\r\nEmail=" << kUser
        << "\r\nServer=127.0.0.1:" << FServer->Port() << "\r\nAutoStart=1\r\nIntegrateDefault=1\r\n";
    return bool(cfg);
  }

  // One run of the add-in with these extra arguments, then its floor.
  bool Run(const std::string& name, const std::vector<std::string>& extra) {
    RunFigures fig;
    fig.Name = name;
    GWStore before = FServer->WithStore([](GWStore& s) { return s; });
    FServer->ClearReceived();
    std::vector<std::string> argv = Wrap;
    for (const std::string& a : {FHost, std::string("run"), std::string("--password"), std::string(kPass)})
      argv.push_back(a);
    argv.insert(argv.end(), extra.begin(), extra.end());
    const ChildResult c = RunChild(argv, FRoot + "/host.err");
    if (c.Status != 0) {
      std::fprintf(stderr, "%s: outlook-host run ended with %d; its last lines:\n", name.c_str(), c.Status);
      for (size_t i = c.Lines.size() > 10 ? c.Lines.size() - 10 : 0; i < c.Lines.size(); ++i)
        std::fprintf(stderr, "  %s\n", c.Lines[i].second.c_str());
      std::fprintf(stderr, "  (stderr in %s)\n", (FRoot + "/host.err").c_str());
      return false;
    }
    // The run starts after the add-in's start-up and the edits.
    double runStart = 0;
    for (const auto& [at, line] : c.Lines)
      if (line.rfind("accounts:", 0) == 0 || line.rfind("edited in Outlook:", 0) == 0) runStart = at;
    fig.Client = c.Wall;
    fig.Run = c.Wall - runStart;
    fig.ClientRssKiB = c.MaxRssKiB;

    FServer->WaitConnectionsClosed();
    const std::vector<GWReceived> commands = FServer->Commands();
    fig.Commands = commands.size();
    for (const auto& r : commands) ++fig.ByCommand[r.Command];
    const std::string file = FRoot + "/" + std::to_string(FFigures.size() + 1) + ".cmds";
    if (!WritePayloads(file, commands)) return false;

    // The floor: the same commands against the store as it was before the run.
    FServer->WithStore([&](GWStore& s) {
      std::swap(s, before);
      return 0;
    });
    const ChildResult f = RunChild({SelfPath(), "--replay", std::to_string(FServer->Port()), file},
                                   FRoot + "/replay.err");
    FServer->WaitConnectionsClosed();
    FServer->WithStore([&](GWStore& s) {
      std::swap(s, before);
      fig.Items = s.FindGroup(kGroup)->Events.size() + s.FindGroup(kGroup)->Contacts.size();
      return 0;
    });
    FServer->ClearReceived();
    long long ns = 0;
    size_t answers = 0;
    if (f.Status != 0 || f.Lines.empty() ||
        std::sscanf(f.Lines.back().second.c_str(), "%lld %d %zu", &ns, &fig.FloorErrs, &answers) != 3) {
      std::fprintf(stderr, "%s: the replay failed (see %s/replay.err)\n", name.c_str(), FRoot.c_str());
      return false;
    }
    fig.Floor = double(ns) / 1e9;
    fig.FloorRssKiB = f.MaxRssKiB;
    std::printf("%-10s done: client %.2f s, run %.2f s, floor %.3f s, %zu commands\n", name.c_str(), fig.Client,
                fig.Run, fig.Floor, fig.Commands);
    std::fflush(stdout);
    FFigures.push_back(std::move(fig));
    return true;
  }

  // 1% of the items changed on each side: on the server by another client,
  // in Outlook by edits of other items made while the add-in is loaded.
  bool Change(std::vector<std::string>& edits) {
    GWOtherClient other(*FServer, kGroup);
    int changed = 0;
    for (int i = 0; i < FN; i += 100) {
      changed += other.Change(EventID(i), {{"EvnTitle", "Meeting " + Num(i) + " (moved)"}});
      changed += other.Change(ContactID(i), {{"ItmCompany", "New Company " + Num(i)}});
    }
    int picked = 0;
    for (const char* folder : {"Calendar", "Contacts"}) {
      const ChildResult r = RunChild({FHost, "items", std::string(kGroupStore) + "/" + folder}, FRoot + "/host.err");
      if (r.Status != 0) return false;
      const bool contacts = std::strcmp(folder, "Contacts") == 0;
      for (size_t i = 50; i < r.Lines.size(); i += 100) {
        const std::string& line = r.Lines[i].second;
        edits.push_back("--edit");
        edits.push_back(line.substr(0, line.find('\t')));
        edits.push_back(contacts ? "CompanyName=Outlook Company " + Num(int64_t(i)) : "Subject=Outlook meeting " + Num(int64_t(i)));
        ++picked;
      }
    }
    std::printf("changes: %d server items, %d Outlook items\n", changed, picked);
    return true;
  }

  // Items per Outlook folder, by listing (not timed).
  void PrintOutlookCounts() {
    std::string text;
    for (const char* folder : {"Calendar", "Contacts"}) {
      const ChildResult r = RunChild({FHost, "items", std::string(kGroupStore) + "/" + folder}, FRoot + "/host.err");
      text += std::string(" ") + folder + " " + std::to_string(r.Lines.size());
    }
    std::printf("outlook:%s\n", text.c_str());
  }

  void PrintTable() const {
    std::printf("\n%u cores\n", std::thread::hardware_concurrency());
    std::printf("%-10s %7s %8s %9s %9s %9s %7s %7s %11s %11s\n", "run", "items", "commands", "client s", "run s",
                "floor s", "ratio", "ratio", "client RSS", "floor RSS");
    std::printf("%-10s %7s %8s %9s %9s %9s %7s %7s %11s %11s\n", "", "", "", "", "", "", "client", "run", "MiB",
                "MiB");
    for (const auto& f : FFigures)
      std::printf("%-10s %7zu %8zu %9.3f %9.3f %9.3f %7.2f %7.2f %11.1f %11.1f\n", f.Name.c_str(), f.Items,
                  f.Commands, f.Client, f.Run, f.Floor, f.Client / f.Floor, f.Run / f.Floor,
                  double(f.ClientRssKiB) / 1024, double(f.FloorRssKiB) / 1024);
    for (const auto& f : FFigures) {
      std::printf("\n%s: commands by name%s\n", f.Name.c_str(),
                  f.FloorErrs ? (" (" + std::to_string(f.FloorErrs) + " ERR answers in the replay)").c_str() : "");
      for (const auto& [cmd, count] : f.ByCommand) std::printf("  %-26s %zu\n", cmd.c_str(), count);
    }
  }

  bool Host(const std::vector<std::string>& args) {
    std::vector<std::string> argv{FHost};
    argv.insert(argv.end(), args.begin(), args.end());
    const ChildResult r = RunChild(argv, FRoot + "/host.err");
    if (r.Status != 0) std::fprintf(stderr, "outlook-host %s failed (%s/host.err)\n", args[0].c_str(), FRoot.c_str());
    return r.Status == 0;
  }

 private:
  std::string FHost, FRoot;
  int FN;
  std::unique_ptr<GWServer> FServer;
  std::vector<RunFigures> FFigures;
};

// ---- the bulk change in Outlook ----

size_t FileLines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return size_t(std::count(text.begin(), text.end(), '\n'));
}

// `--bulk N` (QZ_ROOT set): see the head of this file.
int BulkChange(int n) {
  namespace ol = qz::platform::outlook;
  using qz::platform::Variant;
  const std::string dir = std::string(std::getenv("QZ_ROOT")) + "/AppData/norvane/calendar";
  std::filesystem::create_directories(dir);
  {
    // No server is reached: the account only needs its store and folders.
    std::ofstream cfg(dir + "/gwo.cfg", std::ios::binary);
    cfg << "[Global]\r\nMultithread=0\r\nAccountList=" << kUser << ";\r\n[" << kUser << "]\r\nEmail=" << kUser
        << "\r\nServer=127.0.0.1:1\r\nAutoStart=1\r\nIntegrateDefault=1\r\n";
  }
  qz::InitGlobalLocks(true);
  ol::RegisterOutlookClasses();
  ol::Model::Instance().CreateProfile("en");
  qz::InstallSyncHooks();
  ol::SetOutlookOwnerThread();
  qz::platform::CoInitializeEx(nullptr, qz::platform::COINIT_APARTMENTTHREADED);
  qz::HostOutlook = qz::platform::CreateOleObject("Outlook.Application");
  if (!qz::AddinLogon(qz::HostOutlook) || !qz::LoadSettings() || !qz::UserSettings || qz::UserSettings->Count() != 1) {
    std::fprintf(stderr, "bulk: the add-in did not load the account\n");
    return 1;
  }
  auto& account = *static_cast<qz::TUserSetting*>(qz::UserSettings->Get(0));
  std::string base;
  account.GetFileBase(base);

  // The account's contacts, each indexed as synchronised before.
  Variant folder = qz::ThreadNamespace.Call("GetFolderFromID", {Variant(account.ContactEntryID)});
  Variant items = folder.Get("Items");
  std::vector<std::string> ids;
  const auto made = Clock::now();
  for (int i = 0; i < n; ++i) {
    Variant item = items.Call("Add");
    item.Put("LastName", Variant("Last" + Padded(i)));
    item.Put("CompanyName", Variant("Company " + Num(i % 500)));
    item.Call("Save");
    ids.push_back(item.Get("EntryID").ToUTF8());
    qz::TItemObject record;
    record.EntryID = ids.back();
    record.GroupwareID = ContactID(i);
    record.Counter = "1";
    record.FolderType = "10";
    account.Index->Put(record.EntryID, record, qz::kkEntryID);
  }
  ol::PumpOutlookEvents();
  account.Queue->Clear();
  qz::SaveChangedItemLists();
  std::printf("bulk: %d indexed contacts made in %.2f s\n", n, Seconds(Clock::now() - made));

  // All of them changed at once, as a bulk import over them does.
  const int64_t writes = qz::ItemsListWrites;
  const auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    Variant item = qz::ThreadNamespace.Call("GetItemFromID", {Variant(ids[size_t(i)])});
    item.Put("CompanyName", Variant("Imported Company " + Num(i)));
    item.Call("Save");
  }
  const double changed = Seconds(Clock::now() - start);
  const int64_t writesDuring = qz::ItemsListWrites - writes;
  // The saver's next passes take what the events held back and write the queue.
  const auto bound = Clock::now() + std::chrono::seconds(60);
  while (FileLines(base + ".out") < size_t(n) && Clock::now() < bound)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const double onDisk = Seconds(Clock::now() - start);
  const size_t queued = FileLines(base + ".out");
  const qz::TEventsLockStats lock = qz::EventsLockStats();
  std::printf("bulk: %d contacts changed in Outlook in %.3f s (%.1f us each), %lld list files written meanwhile\n", n,
              changed, changed * 1e6 / n, static_cast<long long>(writesDuring));
  std::printf("bulk: queue file holds %zu records %.3f s after the first change; %lld list files written in all\n",
              queued, onDisk, static_cast<long long>(qz::ItemsListWrites - writes));
  std::printf("bulk: events thread and lock 0: longest %.1f us to get it or find it taken; %lld of %d records found it "
              "taken and were held back\n",
              double(lock.LongestNs) / 1e3, static_cast<long long>(lock.Parked), n);

  qz::StopSynchronization();
  qz::SaveAndLogoff();
  for (int32_t i = 0; i < qz::UserSettings->Count(); ++i)
    qz::FreeUserSetting(static_cast<qz::TUserSetting*>(qz::UserSettings->Get(i)));
  qz::UserSettings->Clear();
  qz::HostOutlook = Variant();
  ol::ClearOutlookOwnerThread();
  return queued == size_t(n) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--spawn") return Spawn(argv + 2);
  if (argc == 3 && std::string(argv[1]) == "--bulk") return BulkChange(std::atoi(argv[2]));
  if (argc == 4 && std::string(argv[1]) == "--replay") return Replay(uint16_t(std::atoi(argv[2])), argv[3]);
  int n = 10000;
  bool keep = false;
  std::error_code ec;
  std::string dir = std::filesystem::is_directory("/dev/shm", ec) ? "/dev/shm" : "/tmp";
  std::string host = (std::filesystem::path(SelfPath()).parent_path().parent_path() / "platform" / "outlook-host").string();
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--items" && i + 1 < argc) {
      n = std::atoi(argv[++i]);
    } else if (a == "--host" && i + 1 < argc) {
      host = argv[++i];
    } else if (a == "--wrap" && i + 1 < argc) {
      std::istringstream words(argv[++i]);
      for (std::string w; words >> w;) Wrap.push_back(w);
    } else if (a == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else if (a == "--keep") {
      keep = true;
    } else {
      std::fprintf(stderr, "usage: %s [--items N] [--dir DIR] [--host PATH-TO-outlook-host] [--wrap 'PROGRAM ARGS'] [--keep]\n", argv[0]);
      return 2;
    }
  }
  if (n < 100 || access(host.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "need --items of 100 or more and outlook-host at %s\n", host.c_str());
    return 2;
  }
  std::string pattern = dir + "/qz-syncbench.XXXXXX";
  const char* root = mkdtemp(pattern.data());
  if (!root) {
    std::fprintf(stderr, "cannot make a folder in %s\n", dir.c_str());
    return 1;
  }
  setenv("QZ_ROOT", root, 1);

  int code = 1;
  {
    Bench bench(host, root, n);
    std::vector<std::string> edits;
    if (bench.SetUp() && bench.Run("first", {})) {
      bench.PrintOutlookCounts();
      if (bench.Run("no change", {}) && bench.Change(edits) && bench.Run("1% changed", edits)) {
        bench.PrintOutlookCounts();
        bench.PrintTable();
        code = 0;
      }
    }
  }
  if (code == 0) {
    // The bulk change, in a profile of its own.
    const std::string bulkRoot = std::string(root) + "/bulk";
    std::filesystem::create_directories(bulkRoot);
    setenv("QZ_ROOT", bulkRoot.c_str(), 1);
    std::printf("\n");
    const ChildResult b = RunChild({SelfPath(), "--bulk", std::to_string(n)}, std::string(root) + "/bulk.err");
    for (const auto& [at, line] : b.Lines) std::printf("%s\n", line.c_str());
    if (b.Status != 0) {
      std::fprintf(stderr, "the bulk change failed (see %s/bulk.err)\n", root);
      code = 1;
    }
  }
  if (keep || code != 0)
    std::printf("kept %s\n", root);
  else
    std::filesystem::remove_all(root);
  return code;
}
