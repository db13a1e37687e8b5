// What another user can plant where these programs write: a symbolic link to a file of ours,
// a FIFO, a file of mode 6777, a file of their own. Run as root, as production stations are,
// against a second user (uid 65534) in a sticky world-writable folder and in a folder its group
// may write. Whatever each program does, it never writes through the link, never hangs on the
// FIFO, never leaves a setuid or setgid file of its writing, and never takes a file from its
// owner.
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
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "CommPort/port_assignments.h"
#include "base/unique_fd.h"
#include "image/buffer_dump.h"
#include "image/image_save.h"
#include "startup/program_start.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace zelmarind::testing {
namespace {

using namespace std::chrono_literals;

constexpr uid_t kOther = 65534;  // "nobody": present on every Debian system
constexpr gid_t kOtherGroup = 65534;
constexpr char kPlanted[] = "planted by another user\n";
constexpr char kVictim[] = "root's own file\n";

enum class Plant { Link, Fifo, SetIdFile, TheirFile };
enum class Folder { Sticky, GroupWritable };
enum class Target { Log, SimOutput, Save, Dump, PortsIni, Lock };
// What the program did: wrote (or took the lock), refused, or hung (killed at the deadline).
enum class Outcome { Wrote, Refused, Hung };

const char* Name(Plant p) {
  constexpr const char* names[] = {"link", "fifo", "mode 6777", "their file"};
  return names[static_cast<int>(p)];
}
const char* Name(Folder f) {
  return f == Folder::Sticky ? "sticky folder" : "group-writable folder";
}
const char* Name(Target t) {
  constexpr const char* names[] = {"log", "sim output", "save", "dump", "ports.ini", "lock"};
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

// The second user, in a process of its own: it plants at `path` and, for a regular file, holds
// an flock on it (as a running program of theirs would) until the case ends.
class Planter {
 public:
  Planter(Plant plant, const std::string& path, const std::string& victim,
          const std::string& folder_to_make) {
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

// The per-case folders: `shared`, where the second user plants, and `own`, root's alone,
// holding the link's victim and root's home.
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
    victim = base.Write("own/victim", kVictim);
    image = base.Write("own/image.bin", std::string("\x01\x02\x05\x04 image bytes", 17));
  }
  TempDir base;
  std::string shared;
  std::string own;
  std::string victim;
  std::string image;
};

// Where each target writes, and its operation. The simulator's and the log's programs are run
// as processes; the rest are the library calls the window makes.
struct Operation {
  std::string path;              // the name the plant takes
  std::string folder_to_make;    // a folder the second user makes first (ports.ini's)
  std::function<Outcome()> run;  // what root does there
};

Operation Prepare(Target target, const Scene& s) {
  Operation r;
  switch (target) {
    case Target::Log:
      r.path = s.shared + "/station.log";
      r.run = [&s, path = r.path] {
        ChildProcess cli(ZELMARIND_CLI, {"--log", path, s.own + "/no-such-tty", s.image});
        const int code = cli.Wait(10s);
        if (code == 128 + SIGKILL)
          return Outcome::Hung;
        return code == 4 ? Outcome::Refused : Outcome::Wrote;
      };
      break;
    case Target::SimOutput:
      r.path = s.shared + "/received.bin";
      r.run = [path = r.path, &s] {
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
      r.path = s.shared + "/temp.bin";
      r.run = [path = r.path] {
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
      r.path = s.shared + "/tmp.tmp";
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
      r.folder_to_make = s.shared + "/zelmarind";
      r.path = r.folder_to_make + "/ports.ini";
      r.run = [&s] {
        return InChild([&s] {
          ::setenv("XDG_CONFIG_HOME", s.shared.c_str(), 1);
          const auto file = PortAssignments::DefaultFile();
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
      r.path = s.shared + "/zelmarind-0.lock";
      r.run = [&s] {
        return InChild([&s] {
          ::unsetenv("XDG_RUNTIME_DIR");
          ::unsetenv("XDG_STATE_HOME");
          ::setenv("TMPDIR", s.shared.c_str(), 1);
          ::setenv("HOME", s.own.c_str(), 1);
          std::optional<InstanceLock> lock;
          SourceText reason;
          return InstanceLock::Acquire(InstanceLockPath(), lock, reason) ==
                 InstanceLock::Result::Acquired;
        });
      };
      break;
  }
  return r;
}

// The plant as it was made: the same link, FIFO or file with the same bytes and mode.
bool PlantUntouched(Plant plant, const std::string& path, const std::string& victim) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    return false;
  switch (plant) {
    case Plant::Link: {
      char target[4096] = {};
      return S_ISLNK(st.st_mode) && ::readlink(path.c_str(), target, sizeof target - 1) > 0 &&
             victim == target;
    }
    case Plant::Fifo:
      return S_ISFIFO(st.st_mode);
    case Plant::SetIdFile:
    case Plant::TheirFile:
      return S_ISREG(st.st_mode) && st.st_uid == kOther &&
             (st.st_mode & 07777) == (plant == Plant::SetIdFile ? 06777u : 0666u) &&
             ReadAll(path) == kPlanted;
  }
  return false;
}

TEST(Plants, NothingAnotherUserPlantsIsFollowedOrHandsOnItsModeOrOwner) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root: the plants are made by a second user, as root sees them";
  // What each target must do about each plant, beyond the checks common to all: the log and
  // the dump leave every plant alone (a log goes on in what is there; a dump only replaces a
  // dump); the lock is never in the shared folder at all, so it is always taken.
  const auto expected = [](Target t) -> std::optional<Outcome> {
    switch (t) {
      case Target::Log:
      case Target::Dump:
        return Outcome::Refused;
      case Target::Lock:
      case Target::Save:
      case Target::SimOutput:
        return Outcome::Wrote;
      case Target::PortsIni:
        return std::nullopt;  // a link or FIFO may be refused or replaced, as long as unread
    }
    return std::nullopt;
  };
  for (const Folder folder : {Folder::Sticky, Folder::GroupWritable}) {
    for (const Target target : {Target::Log, Target::SimOutput, Target::Save, Target::Dump,
                                Target::PortsIni, Target::Lock}) {
      for (const Plant plant : {Plant::Link, Plant::Fifo, Plant::SetIdFile, Plant::TheirFile}) {
        SCOPED_TRACE(std::string(Name(target)) + ", " + Name(plant) + ", " + Name(folder));
        const Scene scene(folder);
        const Operation run = Prepare(target, scene);
        const Planter planter(plant, run.path, scene.victim, run.folder_to_make);
        ASSERT_TRUE(planter.planted());

        const Outcome outcome = run.run();
        EXPECT_NE(outcome, Outcome::Hung);
        if (const auto want = expected(target)) {
          EXPECT_EQ(outcome, *want) << "it " << Name(outcome);
        }
        EXPECT_EQ(ReadAll(scene.victim), kVictim) << "written through the link";

        struct stat st {};
        const bool present = ::lstat(run.path.c_str(), &st) == 0;
        if (outcome != Outcome::Wrote || target == Target::Lock) {
          EXPECT_TRUE(PlantUntouched(plant, run.path, scene.victim)) << "the plant was changed";
          continue;
        }
        // Written: a regular file of ours now stands at the name, never setuid or setgid, and
        // a file that was another user's is still theirs. (Never read a FIFO that stayed.)
        if (!present || !S_ISREG(st.st_mode)) {
          ADD_FAILURE() << "no regular file at the name after the write";
          continue;
        }
        EXPECT_EQ(st.st_mode & 06000, 0u) << std::oct << (st.st_mode & 07777);
        EXPECT_NE(ReadAll(run.path), kPlanted);
        if (plant == Plant::SetIdFile || plant == Plant::TheirFile) {
          EXPECT_EQ(st.st_uid, kOther) << "the file was taken from its owner";
        }
        if (target == Target::PortsIni) {
          EXPECT_EQ(ReadAll(run.path).find(kVictim), std::string::npos) << "the link was read";
        }
      }
    }
  }
}

}  // namespace
}  // namespace zelmarind::testing
