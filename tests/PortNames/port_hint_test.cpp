// What a user is told about a port that would not open: permission denied (a table of the
// cases, and real nodes opened by a child that gives up root), and a port held by another
// program.
#include "PortNames/port_hint.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "CommPort/com_port.h"
#include "CommPort/serial_device.h"
#include "base/unique_fd.h"
#include "tests/CommPort/pty_pair.h"
#include "tests/support/english_texts.h"
#include "tests/support/temp_dir.h"
#include "texts/port_error_texts.h"
#include "texts/user_texts.h"

namespace zelmarind::testing {
namespace {

// The English advice the tests read comes from the built catalogue.
class CatalogueEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { BindCatalogue(Language::kEnglish); }
};
const ::testing::Environment* const kCatalogue =
    ::testing::AddGlobalTestEnvironment(new CatalogueEnvironment);

struct Outcome {
  std::string text;
  std::string hint;
};

// Runs `job` in a child that has dropped root for `uid`/`gid` with no other groups, and
// returns the text it gave back.
template <class Job>
std::string AsUser(uid_t uid, gid_t gid, Job job) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0)
    return "pipe failed";
  const UniqueFd read_end(pipe_fds[0]);
  UniqueFd write_end(pipe_fds[1]);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The English catalogue is read now, while the child may still read the build tree: a
    // tree that root cloned into its own home (mode 0700) is closed to the user it becomes,
    // and the hint would then come out in Russian.
    [[maybe_unused]] const char* loaded =
        zelmarind::Tr(zelmarind::testing::EnglishTexts(), zelmarind::texts::kNotSelected);
    std::string answer = "cannot drop root";
    if (::setgroups(0, nullptr) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0)
      answer = job();
    [[maybe_unused]] const auto n = ::write(write_end.get(), answer.data(), answer.size());
    ::_exit(0);
  }
  write_end.reset();  // the child's copy is the only writer left: its exit ends the reads
  std::string all;
  char buffer[512];
  for (ssize_t n; (n = ::read(read_end.get(), buffer, sizeof buffer)) > 0;)
    all.append(buffer, static_cast<std::size_t>(n));
  int status = 0;
  ::waitpid(pid, &status, 0);
  return all;
}

// Opens `path` as that user and returns the error it met ("opened" when it met none).
Outcome OpenAsUser(const std::string& path, uid_t uid, gid_t gid) {
  const std::string all = AsUser(uid, gid, [&] {
    try {
      SerialDevice::Open(path, *ParseLineSettings("9600,E,8,1"));
      return std::string("opened");
    } catch (const PortError& e) {
      return std::string(PortErrorTitle(e)) + '\0' + PortErrorHint(e, Language::kEnglish);
    }
  });
  const auto zero = all.find('\0');
  if (zero == std::string::npos)
    return {all, {}};
  return {all.substr(0, zero), all.substr(zero + 1)};
}

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;  // nobody's own group in the user database

TEST(PortHint, PermissionDeniedNamesTheGroupAndTheFixNotAnotherProgram) {
  ASSERT_EQ(::geteuid(), 0u) << "the tests run as root so that a child can become another user";
  PtyPair pty;
  // The node belongs to a group the child is not in, as a serial adapter belongs to dialout.
  const group* owner = ::getgrnam("dialout");
  const gid_t node_group = owner != nullptr ? owner->gr_gid : 20;
  const std::string group_name = owner != nullptr ? owner->gr_name : std::to_string(node_group);
  ASSERT_EQ(::chown(pty.path().c_str(), 0, node_group), 0);
  ASSERT_EQ(::chmod(pty.path().c_str(), 0660), 0);

  const Outcome outcome = OpenAsUser(pty.path(), kNobody, kNogroup);
  EXPECT_EQ(outcome.text, port_texts::kCannotOpen);
  EXPECT_NE(outcome.hint.find("'" + group_name + "'"), std::string::npos) << outcome.hint;
  EXPECT_NE(outcome.hint.find("sudo usermod -aG " + group_name + " $USER"), std::string::npos)
      << outcome.hint;
  EXPECT_NE(outcome.hint.find("log in again"), std::string::npos) << outcome.hint;

  // Once in the group, the same user opens the port.
  EXPECT_EQ(OpenAsUser(pty.path(), kNobody, node_group).text, "opened");
}

// The advice for every combination that changes it. A group is advised only when it may
// read and write the node and is not root's; membership in the database and in this session
// are told apart; access the kernel grants (an ACL) means no group advice at all.
TEST(PortHint, PermissionAdviceTable) {
  struct Case {
    const char* what;
    unsigned mode, owner, group;
    const char* group_name;
    bool granted, member, in_session;
    std::vector<std::string> says;
    std::vector<std::string> never;
  };
  const std::vector<std::string> no_usermod_root{"usermod -aG root", "'root'"};
  const Case cases[] = {
      {"group may use it, user not in it",
       0660,
       0,
       20,
       "dialout",
       false,
       false,
       false,
       {"'dialout'", "sudo usermod -aG dialout $USER", "log in again"},
       {"newgrp", "Only root"}},
      {"user joined the group after logging in",
       0660,
       0,
       20,
       "dialout",
       false,
       true,
       false,
       {"'dialout'", "log in again", "newgrp dialout"},
       {"usermod"}},
      {"user in the group in this session, still refused",
       0660,
       0,
       20,
       "dialout",
       false,
       true,
       true,
       {"'dialout'", "access control list"},
       {"usermod", "newgrp"}},
      {"only the owner may use it, group root",
       0600,
       0,
       0,
       "root",
       false,
       false,
       false,
       {"Only root may use /dev/ttyS0", "KERNEL==\"ttyS0\"", "MODE=\"0660\""},
       no_usermod_root},
      {"group root even with group access",
       0660,
       0,
       0,
       "root",
       false,
       false,
       false,
       {"Only root may use"},
       no_usermod_root},
      {"a group named root under another number",
       0660,
       0,
       99,
       "root",
       false,
       false,
       false,
       {"Only root may use"},
       no_usermod_root},
      {"group dialout may only read",
       0640,
       0,
       20,
       "dialout",
       false,
       false,
       false,
       {"Only root may use"},
       {"belongs to the group"}},
      {"group may only write",
       0620,
       0,
       5,
       "tty",
       false,
       false,
       false,
       {"Only root may use"},
       {"belongs to the group", "usermod -aG tty"}},
      {"an ACL grants what the mode bits do not",
       0600,
       0,
       0,
       "root",
       true,
       false,
       false,
       {},
       {"usermod", "Only root"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AccessFacts facts;
    facts.mode = c.mode;
    facts.owner = c.owner;
    facts.group = c.group;
    facts.group_name = c.group_name;
    facts.granted = c.granted;
    facts.member = c.member;
    facts.in_session = c.in_session;
    const std::string advice = PermissionAdvice("/dev/ttyS0", facts, Language::kEnglish);
    if (c.says.empty()) {
      EXPECT_EQ(advice, "");
    }
    for (const std::string& text : c.says)
      EXPECT_NE(advice.find(text), std::string::npos) << text << " in: " << advice;
    for (const std::string& text : c.never)
      EXPECT_EQ(advice.find(text), std::string::npos) << text << " in: " << advice;
  }
}

// The real node of a legacy UART: crw------- root root. A user is told that only root may
// use it, never to join root's group.
TEST(PortHint, ANodeOnlyRootMayUseNeverAdvisesJoiningRoot) {
  PtyPair pty;
  ASSERT_EQ(::chown(pty.path().c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(pty.path().c_str(), 0600), 0);
  const Outcome outcome = OpenAsUser(pty.path(), kNobody, kNogroup);
  EXPECT_EQ(outcome.text, port_texts::kCannotOpen);
  EXPECT_NE(outcome.hint.find("Only root may use " + pty.path()), std::string::npos)
      << outcome.hint;
  EXPECT_EQ(outcome.hint.find("usermod -aG root"), std::string::npos) << outcome.hint;
}

// A user whom the database puts in the node's group, running in a session whose groups lack
// it (as after joining without logging in again): told to log in again or use newgrp.
// nobody's own group in the database is nogroup; the child runs with another group only.
TEST(PortHint, AMemberWhoseSessionPredatesJoiningIsToldToLogInAgain) {
  PtyPair pty;
  ASSERT_EQ(::chown(pty.path().c_str(), 0, kNogroup), 0);
  ASSERT_EQ(::chmod(pty.path().c_str(), 0660), 0);
  const Outcome outcome = OpenAsUser(pty.path(), kNobody, kNogroup - 1);
  EXPECT_EQ(outcome.text, port_texts::kCannotOpen);
  const group* entry = ::getgrgid(kNogroup);
  const std::string name = entry != nullptr ? entry->gr_name : std::to_string(kNogroup);
  EXPECT_NE(outcome.hint.find("newgrp " + name), std::string::npos) << outcome.hint;
  EXPECT_EQ(outcome.hint.find("usermod"), std::string::npos) << outcome.hint;
}

// ACLs grant access the mode bits deny; the facts come from the kernel's answer, not from
// the bits. A file on the test's own file system carries an access ACL for nobody.
TEST(PortHint, AccessGrantedByAnAclCounts) {
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string file = dir.Write("node", "");
  ASSERT_EQ(::chown(file.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  const auto facts_as_nobody = [&] {
    return AsUser(kNobody, kNogroup, [&] {
      const auto facts = ReadAccessFacts(file);
      if (!facts)
        return std::string("no facts");
      return std::string(facts->granted ? "granted" : "refused") + "|" +
             PermissionAdvice(file, *facts, Language::kEnglish);
    });
  };
  const std::string before = facts_as_nobody();
  EXPECT_EQ(before.rfind("refused|Only root may use", 0), 0u) << before;

  // The access ACL in the kernel's xattr form: version 2, then (tag, permissions, id) entries.
  struct Entry {
    std::uint16_t tag, perm;
    std::uint32_t id;
  };
  constexpr std::uint32_t kUndefined = 0xFFFFFFFF;
  const Entry entries[] = {{0x01, 6, kUndefined},   // owner rw
                           {0x02, 6, kNobody},      // nobody rw
                           {0x04, 0, kUndefined},   // owning group nothing
                           {0x10, 6, kUndefined},   // mask rw
                           {0x20, 0, kUndefined}};  // others nothing
  std::string acl(4, '\0');
  const std::uint32_t version = 2;
  std::memcpy(acl.data(), &version, sizeof version);
  acl.append(reinterpret_cast<const char*>(entries), sizeof entries);
  if (::setxattr(file.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0)
    GTEST_SKIP() << "the file system takes no ACLs here: " << std::strerror(errno);
  EXPECT_EQ(facts_as_nobody(), "granted|");
}

TEST(PortHint, APortHeldByAnotherProgramNamesTheHolder) {
  PtyPair pty;
  TComPort holder;
  holder.SetDeviceOverride(pty.path());
  holder.SetActive(true);
  ASSERT_TRUE(holder.Active());
  try {
    // Root passes the kernel's exclusive-use check, so only the lock stands in the way: the
    // lock table tells who holds it.
    SerialDevice::Open(pty.path(), *ParseLineSettings("9600,E,8,1"));
    FAIL() << "a held port opened";
  } catch (const PortError& e) {
    EXPECT_STREQ(PortErrorTitle(e), port_texts::kAlreadyIsOpen);
    EXPECT_NE(PortErrorHint(e).find("(pid " + std::to_string(::getpid()) + ")"), std::string::npos)
        << PortErrorHint(e);
  }
  holder.SetActive(false);
  EXPECT_EQ(LockHolder(pty.path()), "");
}

TEST(PortHint, TheLockTableIsReadByDeviceAndInode) {
  TempDir dir;
  const std::string node = dir.Write("node", "");
  struct stat st {};
  ASSERT_EQ(::stat(node.c_str(), &st), 0);
  char where[64];
  std::snprintf(where, sizeof where, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  dir.Write("proc/4242/comm", "flasher\n");
  const std::string table =
      dir.Write("locks", std::string("1: POSIX  ADVISORY  WRITE 77 00:01:1 0 EOF\n") +
                             "2: FLOCK  ADVISORY  WRITE 4242 " + where + " 0 EOF\n" +
                             "2: -> FLOCK  ADVISORY  WRITE 5151 " + where + " 0 EOF\n");
  EXPECT_EQ(LockHolder(node, table, dir.Path("proc")), "flasher (pid 4242)");
  const std::string other = dir.Write("other", "");
  EXPECT_EQ(LockHolder(other, table, dir.Path("proc")), "");
  EXPECT_EQ(LockHolder(node, dir.Path("no-table"), dir.Path("proc")), "");
}

// The note about a latency timer the driver kept above 1 ms: only where sysfs has one and it
// reads more than 1, found through the link the port was named by.
TEST(PortHint, ALatencyTimerAboveOneMillisecondIsNotedWithTheRule) {
  const Language english = Language::kEnglish;
  TempDir dir;
  const std::string node = dir.Write("dev/ttyUSB3", "");
  const std::string link = dir.Path("dev/serial-by-id-adapter");
  std::filesystem::create_symlink(node, link);
  const std::string timer = "sys/class/tty/ttyUSB3/device/latency_timer";
  struct Case {
    const char* timer;  // nullptr: the driver has none
    bool noted;
  };
  const Case cases[] = {{"16\n", true}, {"1\n", false}, {"0\n", false}, {nullptr, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timer ? c.timer : "none");
    std::filesystem::remove_all(dir.Path("sys"));
    if (c.timer)
      dir.Write(timer, c.timer);
    const SlowLatencyTimer found = ReadSlowLatencyTimer(link, dir.Path("sys"));
    EXPECT_EQ(found.device, link);
    EXPECT_EQ(found.node, "ttyUSB3");
    EXPECT_EQ(found.ms, c.noted ? 16 : 0);
    // The command line's note and the window's status text, in each language, or nothing.
    const std::string note_ru = LatencyTimerNote(Language::kRussian, found);
    const std::string note_en = LatencyTimerNote(english, found);
    const std::string russian = LatencyTimerStatus(Language::kRussian, found);
    const std::string status_en = LatencyTimerStatus(english, found);
    for (const std::string* text : {&note_ru, &note_en, &russian, &status_en})
      EXPECT_EQ(!text->empty(), c.noted) << *text;
    if (!c.noted)
      continue;
    EXPECT_EQ(note_ru.rfind("Адаптер на " + link + " отдаёт принятые байты лишь раз в 16 мс", 0),
              0u)
        << note_ru;
    EXPECT_EQ(
        note_en.rfind("The adapter on " + link + " delivers received bytes only every 16 ms", 0),
        0u)
        << note_en;
    EXPECT_FALSE(HasCyrillic(note_en)) << note_en;
    for (const std::string* note : {&note_ru, &note_en}) {
      EXPECT_NE(note->find("ATTR{latency_timer}=\"1\""), std::string::npos) << *note;
      EXPECT_NE(note->find("/sys/class/tty/ttyUSB3/device/latency_timer"), std::string::npos)
          << *note;
    }
    EXPECT_EQ(russian,
              "ttyUSB3: адаптер отдаёт принятое раз в 16 мс, не 1: ответы "
              "запаздывают; поможет правило udev ATTR{latency_timer}=\"1\"");
    EXPECT_EQ(status_en,
              "ttyUSB3: the adapter hands received bytes over every 16 ms, not 1: "
              "answers are late; a udev rule ATTR{latency_timer}=\"1\" mends it");
  }
  EXPECT_EQ(ReadSlowLatencyTimer(dir.Path("dev/missing"), dir.Path("sys")).ms, 0);
}

TEST(PortHint, AdviceFollowsTheLanguageAndKeepsCommandsAsTyped) {
  AccessFacts facts;
  facts.mode = 0660;
  facts.group = 20;
  facts.group_name = "dialout";
  const std::string russian = PermissionAdvice("/dev/ttyUSB0", facts, Language::kRussian);
  const std::string english = PermissionAdvice("/dev/ttyUSB0", facts, Language::kEnglish);
  EXPECT_EQ(russian, PermissionAdvice("/dev/ttyUSB0", facts));  // Russian is the default
  for (const std::string& advice : {russian, english}) {
    EXPECT_NE(advice.find("/dev/ttyUSB0"), std::string::npos) << advice;
    EXPECT_NE(advice.find("'dialout'"), std::string::npos) << advice;
    EXPECT_NE(advice.find("\n  sudo usermod -aG dialout $USER\n"), std::string::npos) << advice;
  }
  EXPECT_NE(russian.find("принадлежит группе"), std::string::npos) << russian;
  EXPECT_NE(english.find("belongs to the group"), std::string::npos) << english;
  EXPECT_EQ((LockOwner{"", "77"}).Text(Language::kRussian), "другая программа (pid 77)");
  EXPECT_EQ((LockOwner{"", "77"}).Text(Language::kEnglish), "another program (pid 77)");
  EXPECT_EQ((LockOwner{"flasher", ""}).Text(Language::kEnglish), "");
}

}  // namespace
}  // namespace zelmarind::testing
