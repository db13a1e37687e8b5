// What another user can plant where these programs write: a symbolic link to a file of ours,
// a FIFO, a file of mode 6777, a file of their own; and on the way to where they write, a
// folder of their own, a folder anyone may write, a link of theirs to a folder of ours. Run as
// root, as production stations are, against a second user (uid 65534) in a sticky
// world-writable folder and in a folder its group may write. Whatever each program does, it
// never writes through the link, never hangs on the FIFO, never leaves a setuid or setgid file
// of its writing, never takes a file from its owner, never takes its settings from another
// user's file, and never writes where a folder another user may change leads.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "PortNames/port_assignments.h"
#include "base/file_replace.h"
#include "base/unique_fd.h"
#include "image/buffer_dump.h"
#include "image/image_save.h"
#include "startup/program_start.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "texts/error_texts.h"
#include "texts/language.h"

namespace zelmarind::testing {
namespace {

using namespace std::chrono_literals;

constexpr uid_t kOther = 65534;  // "nobody": present on every Debian system
constexpr gid_t kOtherGroup = 65534;
// What a planted file holds: also a ports.ini entry, so that a file read as settings shows it.
constexpr char kPlantedDevice[] = "/dev/planted-by-another-user";
constexpr char kPlanted[] = "[ports]\nCOM1=/dev/planted-by-another-user\n";
constexpr char kVictim[] = "root's own file\n";

// At the name: Link, Fifo, SetIdFile, TheirFile. On the way, the folder holding the name:
// TheirFolder (made by the other user), OpenFolder (root's, but the other user's group may
// write it, and it has no sticky bit), LinkedFolder (the other user's link to root's folder).
enum class Plant { Link, Fifo, SetIdFile, TheirFile, TheirFolder, OpenFolder, LinkedFolder };
enum class Folder { Sticky, GroupWritable };
enum class Target {
  Log,
  SimOutput,
  Save,
  Dump,
  PortsIni,
  PortsIniRead,
  Lock,
  Trace,
  WindowTrace,
  SimState,
  Spool,
  SpoolParent
};
// What the program did: wrote (or took the lock, or took the settings), refused, or hung
// (killed at the deadline).
enum class Outcome { Wrote, Refused, Hung };

constexpr Plant kPlants[] = {Plant::Link,        Plant::Fifo,        Plant::SetIdFile,
                             Plant::TheirFile,   Plant::TheirFolder, Plant::OpenFolder,
                             Plant::LinkedFolder};
constexpr Target kTargets[] = {Target::Log,      Target::SimOutput, Target::Save,
                               Target::Dump,     Target::PortsIni,  Target::PortsIniRead,
                               Target::Lock,     Target::Trace,     Target::WindowTrace,
                               Target::SimState, Target::Spool,     Target::SpoolParent};

bool OnTheWay(Plant p) {
  return p == Plant::TheirFolder || p == Plant::OpenFolder || p == Plant::LinkedFolder;
}

const char* Name(Plant p) {
  constexpr const char* names[] = {"link",
                                   "fifo",
                                   "mode 6777",
                                   "their file",
                                   "their folder on the way",
                                   "open folder on the way",
                                   "their link on the way"};
  return names[static_cast<int>(p)];
}
const char* Name(Folder f) {
  return f == Folder::Sticky ? "sticky folder" : "group-writable folder";
}
const char* Name(Target t) {
  constexpr const char* names[] = {
      "log",  "sim output", "save",           "dump",      "ports.ini",    "ports.ini read",
      "lock", "trace",      "window's trace", "sim state", "spool folder", "spool folder's parent"};
  return names[static_cast<int>(t)];
}
const char* Name(Outcome o) {
  constexpr const char* names[] = {"wrote", "refused", "hung"};
  return names[static_cast<int>(o)];
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Where a plant goes: the folder holding the name, and the name's full path.
struct Spot {
  std::string way;
  std::string path;
};

// The second user, in a process of its own: it plants at `spot` and, for a regular file, holds
// an flock on it (as a running program of theirs would) until the case ends. A folder the
// second user's group may write is root's own, made here before the second user starts.
class Planter {
 public:
  Planter(Plant plant, const Spot& spot, const std::string& own, const std::string& victim,
          const std::string& folder_to_make) {
    if (plant == Plant::OpenFolder &&
        (::mkdir(spot.way.c_str(), 0700) != 0 || ::chown(spot.way.c_str(), 0, kOtherGroup) != 0 ||
         ::chmod(spot.way.c_str(), 0770) != 0))
      return;
    int ready[2];
    int hold[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0)
      return;
    const UniqueFd ready_read(ready[0]);
    UniqueFd ready_write(ready[1]);
    UniqueFd hold_read(hold[0]);
    hold_.reset(hold[1]);
    pid_ = ::fork();
    if (pid_ == 0) {
      hold_.reset();
      const gid_t groups[] = {kOtherGroup};
      if (::setgroups(1, groups) != 0 || ::setgid(kOtherGroup) != 0 || ::setuid(kOther) != 0)
        ::_exit(10);
      ::umask(0);
      if (!folder_to_make.empty() && ::mkdir(folder_to_make.c_str(), 0777) != 0)
        ::_exit(11);
      const std::string& path = spot.path;
      int fd = -1;
      switch (plant) {
        case Plant::Link:
          if (::symlink(victim.c_str(), path.c_str()) != 0)
            ::_exit(12);
          break;
        case Plant::Fifo:
          if (::mkfifo(path.c_str(), 0666) != 0)
            ::_exit(13);
          break;
        case Plant::SetIdFile:
        case Plant::TheirFile:
          fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
          if (fd < 0 || ::write(fd, kPlanted, sizeof kPlanted - 1) != sizeof kPlanted - 1)
            ::_exit(14);
          if (plant == Plant::SetIdFile && ::fchmod(fd, 06777) != 0)
            ::_exit(15);
          if (::flock(fd, LOCK_EX) != 0)
            ::_exit(16);
          break;
        case Plant::TheirFolder:
          if (::mkdir(spot.way.c_str(), 0755) != 0)
            ::_exit(17);
          break;
        case Plant::OpenFolder:
          break;
        case Plant::LinkedFolder:
          if (::symlink(own.c_str(), spot.way.c_str()) != 0)
            ::_exit(18);
          break;
      }
      [[maybe_unused]] const ssize_t said = ::write(ready_write.get(), "k", 1);
      char byte;
      while (::read(hold_read.get(), &byte, 1) > 0) {
      }
      ::_exit(0);
    }
    ready_write.reset();
    pollfd p{ready_read.get(), POLLIN, 0};
    char byte = 0;
    planted_ = ::poll(&p, 1, 10000) == 1 && ::read(ready_read.get(), &byte, 1) == 1;
  }
  Planter(const Planter&) = delete;
  Planter& operator=(const Planter&) = delete;
  ~Planter() {
    hold_.reset();
    if (pid_ > 0)
      ::waitpid(pid_, nullptr, 0);
  }
  bool planted() const { return planted_; }

 private:
  pid_t pid_ = -1;
  UniqueFd hold_;
  bool planted_ = false;
};

// Runs `op` in a child process with a deadline, so an operation that hangs on a FIFO is seen
// as hung rather than hanging the test. `op` returns true when it wrote.
Outcome InChild(const std::function<bool()>& op) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(10);
    ::_exit(op() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFSIGNALED(status))
    return Outcome::Hung;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? Outcome::Wrote : Outcome::Refused;
}

// The per-case folders: `shared`, where the second user plants, `own`, root's alone, holding
// the links' victim, and `home`, root's home for the programs run.
struct Scene {
  explicit Scene(Folder folder) {
    ::chmod(base.path().c_str(), 0755);
    shared = base.Path("shared");
    own = base.Path("own");
    ::mkdir(own.c_str(), 0700);
    ::mkdir(shared.c_str(), 0700);
    if (folder == Folder::Sticky) {
      ::chmod(shared.c_str(), 01777);
    } else {
      // Group-writable and not sticky: every member may rename and remove anyone's files.
      [[maybe_unused]] const int owned = ::chown(shared.c_str(), 0, kOtherGroup);
      ::chmod(shared.c_str(), 0770);
    }
    home = base.Path("home");
    ::mkdir(home.c_str(), 0700);
    victim = base.Write("own/victim", kVictim);
    image = base.Write("own/image.bin", std::string("\x01\x02\x05\x04 image bytes", 17));
  }
  // What root's own folder holds: the victim and the image, and nothing a program writes
  // through a link on the way.
  std::set<std::string> OwnNames() const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(own))
      names.insert(entry.path().filename().string());
    return names;
  }
  TempDir base;
  std::string shared;
  std::string own;
  std::string home;  // root's home, runtime and settings folder for the programs run
  std::string victim;
  std::string image;
};

// A program's run as an outcome: code 4 (unusable: the file or folder refused) or, with
// `refusal` given, that text on standard error is a refusal; killed at the deadline is a hang.
Outcome RunProgram(const std::string& program, const std::vector<std::string>& args,
                   const std::vector<std::string>& env, const char* refusal = nullptr) {
  ChildProcess child(program, args, env);
  std::string err;
  const int code = child.Wait(10s, nullptr, &err);
  if (code == 128 + SIGKILL)
    return Outcome::Hung;
  if (refusal != nullptr)
    return err.find(refusal) != std::string::npos ? Outcome::Refused : Outcome::Wrote;
  return code == 4 ? Outcome::Refused : Outcome::Wrote;
}

// Where each target writes, and its operation. The programs are run as processes; the rest
// are the library calls the window makes, in forked children.
struct Operation {
  Spot spot;                     // where the plant goes
  std::string folder_to_make;    // a folder the second user makes first (ports.ini's)
  std::function<Outcome()> run;  // what root does there
};

// A plant at the name goes straight into the shared folder; one on the way is the folder
// shared/way, which holds the name ("victim", so that a write through a link of theirs to
// root's folder lands on root's own file).
Spot SpotFor(const Scene& s, Plant plant, const std::string& name) {
  if (OnTheWay(plant))
    return {s.shared + "/way", s.shared + "/way/victim"};
  return {s.shared, s.shared + "/" + name};
}

Operation Prepare(Target target, Plant plant, const Scene& s) {
  Operation r;
  // The spool's folder names: the station's state folder, and zelmarind/ in it.
  std::string state = OnTheWay(plant) ? s.shared + "/way" : s.shared;
  switch (target) {
    case Target::Log:
      r.spot = SpotFor(s, plant, "station.log");
      r.run = [&s, path = r.spot.path] {
        return RunProgram(ZELMARIND_CLI, {"--log", path, s.own + "/no-such-tty", s.image}, {});
      };
      break;
    case Target::SimOutput:
      r.spot = SpotFor(s, plant, "received.bin");
      r.run = [path = r.spot.path, &s] {
        ChildProcess sim(ZELMARIND_SIM, {"--once", "--output", path});
        const auto port = sim.ReadLine(false, 5s);
        if (!port)
          return Outcome::Refused;
        ChildProcess cli(ZELMARIND_CLI, {"--quiet", *port, s.image});
        cli.Wait(20s);
        const int code = sim.Wait(10s);
        if (code == 128 + SIGKILL)
          return Outcome::Hung;
        return code == 0 ? Outcome::Wrote : Outcome::Refused;
      };
      break;
    case Target::Save:
      r.spot = SpotFor(s, plant, "temp.bin");
      r.run = [path = r.spot.path] {
        return InChild([&path] {
          try {
            const std::uint8_t bytes[] = {1, 2, 5, 4};
            SaveImageFile(path, bytes);
            return true;
          } catch (const std::exception&) {
            return false;
          }
        });
      };
      break;
    case Target::Dump:
      r.spot = SpotFor(s, plant, "tmp.tmp");
      r.run = [&s] {
        return InChild([&s] {
          try {
            const std::uint8_t bytes[] = {1, 2, 5, 4};
            WriteDumpFile(s.shared, bytes);
            return true;
          } catch (const std::exception&) {
            return false;
          }
        });
      };
      break;
    case Target::PortsIni:
    case Target::PortsIniRead:
      r.folder_to_make = s.shared + "/zelmarind";
      r.spot = {r.folder_to_make, r.folder_to_make + "/ports.ini"};
      r.run = [&s, target] {
        return InChild([&s, target] {
          ::setenv("XDG_CONFIG_HOME", s.shared.c_str(), 1);
          const auto file = PortAssignments::DefaultFile();
          if (target == Target::PortsIniRead) {
            // Taken: what COM 1 opens comes from the file at the name.
            return !PortAssignments::Load(file).DeviceFor(1).empty();
          }
          const bool wrote = WriteAssignment(file, 1, "/dev/ttyUSB3").empty();
          // Reading it back must not hang either, whatever is there now.
          PortAssignments::Load(file);
          return wrote;
        });
      };
      break;
    case Target::Lock:
      // Where the lock went when no runtime folder is set (as under sudo): the shared
      // temporary folder, under a name anyone can guess.
      r.spot = SpotFor(s, plant, "zelmarind-0.lock");
      r.run = [&s] {
        return InChild([&s] {
          ::unsetenv("XDG_RUNTIME_DIR");
          ::unsetenv("XDG_STATE_HOME");
          ::setenv("TMPDIR", s.shared.c_str(), 1);
          ::setenv("HOME", s.home.c_str(), 1);
          std::optional<InstanceLock> lock;
          SourceText reason;
          return InstanceLock::Acquire(InstanceLockPath(), lock, reason) ==
                 InstanceLock::Result::Acquired;
        });
      };
      break;
    case Target::Trace:
      r.spot = SpotFor(s, plant, "line.trace");
      r.run = [&s, path = r.spot.path] {
        return RunProgram(ZELMARIND_CLI, {"--trace", path, s.own + "/no-such-tty", s.image}, {});
      };
      break;
    case Target::WindowTrace:
      // An unattended start whose port is missing: the trace is opened with the window, the
      // port's box answered by the test build's hook, and the program ends with code 5.
      r.spot = SpotFor(s, plant, "line.trace");
      r.run = [&s, path = r.spot.path] {
        return RunProgram(
            ZELMARIND_TEST_HOOKS_BIN, {"2,1," + s.image},
            {"QT_QPA_PLATFORM=offscreen", "XDG_RUNTIME_DIR=" + s.home, "XDG_CONFIG_HOME=" + s.home,
             "HOME=" + s.home, "ZELMARIND_COM1=" + s.own + "/no-such-tty",
             "ZELMARIND_TEST_AUTO_ACCEPT_BOXES=1", "ZELMARIND_TRACE=" + path},
            "ZELMARIND_TRACE: ");
      };
      break;
    case Target::SimState:
      r.spot = SpotFor(s, plant, "adapter.state");
      r.run = [path = r.spot.path] {
        // The simulator prints its line's path once the state file is made.
        ChildProcess sim(ZELMARIND_SIM, {"--adapter", "ftdi", "--adapter-state", path, "--once"});
        if (sim.ReadLine(false, 5s))
          return Outcome::Wrote;
        const int code = sim.Wait(10s);
        return code == 128 + SIGKILL ? Outcome::Hung : Outcome::Refused;
      };
      break;
    case Target::Spool:
    case Target::SpoolParent:
      // A database log whose server is not there: the station starts with its spool in
      // $XDG_STATE_HOME/zelmarind unless the spool folder is refused (code 4), then ends on
      // its missing port.
      // Its plants on the way: zelmarind/ itself for the spool's file, the state folder for
      // zelmarind/.
      if (target == Target::Spool)
        state = s.shared;
      r.spot = target == Target::Spool ? Spot{state + "/zelmarind", state + "/zelmarind/spool"}
                                       : Spot{state, state + "/zelmarind"};
      r.run = [&s, state] {
        return RunProgram(
            ZELMARIND_CLI,
            {"--log", "postgresql:///zelmarind?host=" + s.own, s.own + "/no-such-tty", s.image},
            {"XDG_STATE_HOME=" + state, "HOME=" + s.own});
      };
      break;
  }
  return r;
}

// The plant as it was made: the same link, FIFO or file with the same bytes and mode; a
// folder on the way as it was and still empty.
bool PlantUntouched(Plant plant, const Spot& spot, const Scene& s) {
  struct stat st {};
  const std::string& at = OnTheWay(plant) ? spot.way : spot.path;
  if (::lstat(at.c_str(), &st) != 0)
    return false;
  const auto link_to = [&at](const std::string& target) {
    char read[4096] = {};
    return ::readlink(at.c_str(), read, sizeof read - 1) > 0 && target == read;
  };
  const auto empty = [&at] {
    return std::filesystem::directory_iterator(at) == std::filesystem::directory_iterator();
  };
  switch (plant) {
    case Plant::Link:
      return S_ISLNK(st.st_mode) && link_to(s.victim);
    case Plant::Fifo:
      return S_ISFIFO(st.st_mode);
    case Plant::SetIdFile:
    case Plant::TheirFile:
      return S_ISREG(st.st_mode) && st.st_uid == kOther &&
             (st.st_mode & 07777) == (plant == Plant::SetIdFile ? 06777u : 0666u) &&
             ReadAll(at) == kPlanted;
    case Plant::TheirFolder:
      return S_ISDIR(st.st_mode) && st.st_uid == kOther && empty();
    case Plant::OpenFolder:
      return S_ISDIR(st.st_mode) && st.st_uid == 0 && st.st_gid == kOtherGroup &&
             (st.st_mode & 07777) == 0770 && empty();
    case Plant::LinkedFolder:
      return S_ISLNK(st.st_mode) && link_to(s.own);
  }
  return false;
}

// Which plants a target meets: the spool's own file has a name nobody can guess, so only the
// folders on its way; the window's trace is the command line's (whose way is tried) opened by
// another program; the files replaced whole, the dump and the lock keep to what they met
// before, the plants at the name.
bool Meets(Target t, Plant p) {
  switch (t) {
    case Target::Spool:
      return OnTheWay(p);
    case Target::Log:
    case Target::Trace:
    case Target::SpoolParent:
      return true;
    default:
      return !OnTheWay(p);
  }
}

// What each target must do about each plant, beyond the checks common to all: the log, the
// traces, the simulator's state and the dump leave every plant alone (the log goes on in what
// is there; a trace and the state file are written afresh only in a file of root's own; a dump
// only replaces a dump); root takes no settings and writes no settings in a file of another
// user's; the spool folder is ours alone on a way no one else may change; the lock is never in
// the shared folder at all, so it is always taken.
std::optional<Outcome> Expected(Target t, Plant p) {
  switch (t) {
    case Target::Log:
    case Target::Dump:
    case Target::Trace:
    case Target::WindowTrace:
    case Target::SimState:
    case Target::PortsIniRead:
    case Target::Spool:
    case Target::SpoolParent:
      return Outcome::Refused;
    case Target::Lock:
    case Target::Save:
    case Target::SimOutput:
      return Outcome::Wrote;
    case Target::PortsIni:
      // A link or FIFO may be refused or replaced, as long as unread.
      if (p == Plant::SetIdFile || p == Plant::TheirFile)
        return Outcome::Refused;
      return std::nullopt;
  }
  return std::nullopt;
}

TEST(Plants, NothingAnotherUserPlantsIsFollowedOrHandsOnItsModeOrOwner) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root: the plants are made by a second user, as root sees them";
  for (const Folder folder : {Folder::Sticky, Folder::GroupWritable}) {
    for (const Target target : kTargets) {
      for (const Plant plant : kPlants) {
        if (!Meets(target, plant))
          continue;
        SCOPED_TRACE(std::string(Name(target)) + ", " + Name(plant) + ", " + Name(folder));
        const Scene scene(folder);
        const Operation run = Prepare(target, plant, scene);
        const std::set<std::string> own_before = scene.OwnNames();
        const Planter planter(plant, run.spot, scene.own, scene.victim, run.folder_to_make);
        ASSERT_TRUE(planter.planted());

        const Outcome outcome = run.run();
        EXPECT_NE(outcome, Outcome::Hung);
        if (const auto want = Expected(target, plant)) {
          EXPECT_EQ(outcome, *want) << "it " << Name(outcome);
        }
        EXPECT_EQ(ReadAll(scene.victim), kVictim) << "written through the link";
        EXPECT_EQ(scene.OwnNames(), own_before) << "made a file through the link";

        const std::string& path = run.spot.path;
        struct stat st {};
        const bool present = ::lstat(path.c_str(), &st) == 0;
        if (outcome != Outcome::Wrote || target == Target::Lock || target == Target::PortsIniRead) {
          EXPECT_TRUE(PlantUntouched(plant, run.spot, scene)) << "the plant was changed";
          continue;
        }
        if (OnTheWay(plant))
          continue;
        // Written: a regular file of ours now stands at the name, never setuid or setgid, and
        // a file that was another user's is still theirs. (Never read a FIFO that stayed.)
        if (!present || !S_ISREG(st.st_mode)) {
          ADD_FAILURE() << "no regular file at the name after the write";
          continue;
        }
        EXPECT_EQ(st.st_mode & 06000, 0u) << std::oct << (st.st_mode & 07777);
        EXPECT_NE(ReadAll(path), kPlanted);
        if (plant == Plant::SetIdFile || plant == Plant::TheirFile) {
          EXPECT_EQ(st.st_uid, kOther) << "the file was taken from its owner";
        }
        if (target == Target::PortsIni) {
          EXPECT_EQ(ReadAll(path).find(kVictim), std::string::npos) << "the link was read";
        }
      }
    }
  }
}

// The way to a folder, as root judges it before writing there: each folder ours or root's and
// not writable by others unless sticky, each link on it ours or root's and its target judged
// the same way.
TEST(Plants, TheWayToAFolderIsTrustedOnlyWhereNoOtherUserCanChangeIt) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root: the folders and links of another user are made by chown";
  const TempDir base;
  ::chmod(base.path().c_str(), 0755);
  const auto folder = [&base](const std::string& name, mode_t mode, uid_t owner = 0,
                              gid_t group = 0) {
    const std::string path = base.Path(name);
    ::mkdir(path.c_str(), 0700);
    ::chmod(path.c_str(), mode);
    [[maybe_unused]] const int owned = ::lchown(path.c_str(), owner, group);
    return path;
  };
  const auto link = [&base](const std::string& name, const std::string& target, uid_t owner) {
    const std::string path = base.Path(name);
    ::symlink(target.c_str(), path.c_str());
    [[maybe_unused]] const int owned = ::lchown(path.c_str(), owner, owner);
    return path;
  };
  folder("ours", 0700);
  folder("ours/inner", 0700);
  folder("sticky", 01777);
  folder("sticky/ours", 0700);
  folder("theirs", 0755, kOther, kOtherGroup);
  folder("theirs/inner", 0700);
  folder("group", 0770, 0, kOtherGroup);
  folder("group/inner", 0700);
  folder("open", 0777);
  link("our-link", base.Path("ours"), 0);
  link("our-relative-link", "ours/inner", 0);
  link("our-link-to-theirs", base.Path("theirs"), 0);
  link("their-link", base.Path("ours"), kOther);
  link("our-link-to-their-link", base.Path("their-link"), 0);
  link("loop-a", base.Path("loop-b"), 0);
  link("loop-b", base.Path("loop-a"), 0);
  struct Case {
    const char* way;          // under the base folder
    const char* refused_at;   // the step the refusal names, under the base folder; null: trusted
    const char* reason = "";  // in the refusal
  };
  const Case cases[] = {
      {"ours/inner", nullptr},
      {"sticky/ours", nullptr},
      {"our-link/inner", nullptr},
      {"our-relative-link", nullptr},
      {"ours/../ours/inner", nullptr},
      {"theirs/inner", "theirs", "belongs to another user"},
      {"group/inner", "group", "others may write it"},
      {"open", "open", "others may write it"},
      {"sticky", nullptr},
      {"our-link-to-theirs/inner", "theirs", "belongs to another user"},
      {"their-link/inner", "their-link", "another user's symbolic link"},
      {"our-link-to-their-link", "their-link", "another user's symbolic link"},
      {"loop-a", "loop-a", "Too many levels of symbolic links"},
      {"ours/missing", "ours/missing", "No such file or directory"},
      {"ours/../theirs/inner", "theirs", "belongs to another user"},
  };
  const Language english = Language::kEnglish;
  BindCatalogue(english);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.way);
    const std::string why = Worded(CheckFolderPath(base.Path(c.way)), english);
    if (c.refused_at == nullptr) {
      EXPECT_EQ(why, "");
      continue;
    }
    EXPECT_NE(why.find(base.Path(c.refused_at)), std::string::npos) << why;
    EXPECT_NE(why.find(c.reason), std::string::npos) << why;
  }
}

}  // namespace
}  // namespace zelmarind::testing
