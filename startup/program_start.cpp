#include "startup/program_start.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "base/file_replace.h"
#include "engine/exit_codes.h"
#include "texts/language.h"

#ifndef ZELMARIND_VERSION
#define ZELMARIND_VERSION "unknown"
#endif

namespace zelmarind {

std::string JoinArguments(int argc, const char* const* argv) {
  std::string tail;
  for (int i = 1; i < argc; ++i) {
    if (i > 1)
      tail += ' ';
    tail += argv[i];
  }
  return tail;
}

InfoOption FindInfoOption(int argc, const char* const* argv) {
  InfoOption found = InfoOption::None;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (arg == "--help")
      return InfoOption::Help;
    if (arg == "--version")
      found = InfoOption::Version;
  }
  return found;
}

// Russian is the source; the English text is the catalogue's.
constexpr const char* kUsage =
    "Запуск: zelmarind [РЕЖИМ,ПОРТ,[ДОП,]ФАЙЛ]\n"
    "\n"
    "Записывает образ данных (.bin берётся байт в байт, .hex читается как Intel HEX) в\n"
    "контроллер на последовательном порту. Без аргументов открывается окно для работы вручную.\n"
    "\n"
    "  РЕЖИМ  от 0 до 4: 0 показывает только индикатор, 1 прячет панель инструментов, 2 и 3\n"
    "         показывают всё окно; 0-3 закрывают окно, когда запись закончена или контроллер\n"
    "         промолчал, 4 оставляет его открытым\n"
    "  ПОРТ   от 1 до 8, порт COM n: устройство $ZELMARIND_COM<n>, если задана, иначе\n"
    "         устройство, назначенное COM n в ports.ini, иначе /dev/ttyS<n-1>\n"
    "  ФАЙЛ   файл образа; имени с запятой нужно поле ДОП перед ним\n"
    "\n"
    "Назначить устройство COM n: в окне Ctrl+P (или контекстное меню списка портов)\n"
    "открывает список последовательных адаптеров; выбор хранится в\n"
    "$XDG_CONFIG_HOME/zelmarind/ports.ini (~/.config/zelmarind/ports.ini), куда пишет и\n"
    "zelmarind-cli --assign N УСТРОЙСТВО. При самом первом запуске, когда ports.ini нет, UART\n"
    "на /dev/ttyS0 нет и подключён ровно один USB-адаптер, COM 1 назначается ему.\n"
    "\n"
    "Коды выхода запуска с аргументами (запуск для работы вручную всегда кончается кодом {0}):\n"
    "  {0}  образ записан: его последний пакет отправлен\n"
    "  {1}  контроллер так и не ответил\n"
    "  {2}  контроллер отказался от версии образа\n"
    "  {3}  запись прервана: Ctrl+A, окно закрыто во время записи (также по SIGTERM,\n"
    "     SIGINT или SIGHUP), файл образа загружен заново во время записи\n"
    "  {4}  аргументы непригодны: файла нет, режим или порт вне допустимого, поле не\n"
    "     число или файл не загрузился\n"
    "  {5}  порт не открылся\n"
    "  {6}  уже работает другой экземпляр\n"
    "Когда после непригодного запуска окно остаётся открытым и оператор затем начинает\n"
    "запись, код выхода даёт исход этой записи.\n"
    "\n"
    "  --help     показать этот текст и выйти\n"
    "  --version  показать версию и выйти\n"
    "\n"
    "Файлы: ports.ini, как выше; tmp.tmp, шестнадцатеричный дамп образа (Ctrl+V), в текущей\n"
    "папке, удаляется при закрытии окна; блокировка экземпляра\n"
    "$XDG_RUNTIME_DIR/zelmarind.lock (иначе zelmarind-<uid>.lock во временной папке).\n";

std::string UsageText(Language language) {
  const auto code = [](int n) { return std::to_string(n); };
  return Fill(
      Tr(language, kUsage),
      {code(kExitWritten), code(kExitNoAnswer), code(kExitVersionRefused), code(kExitAborted),
       code(kExitUnusable), code(kExitPortNotOpened), code(kExitOtherInstance)});
}

std::string VersionText() {
  // Appended piece by piece: GCC 12 at -O2 can take the chained operator+ on a literal for an
  // out-of-bounds copy (-Warray-bounds), depending on what was included before.
  std::string text = "zelmarind ";
  text += ZELMARIND_VERSION;
  text += '\n';
  return text;
}

namespace {

std::string Variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value == '/' ? std::string(value) : std::string();
}

// Empty when the folder may hold our lock, else why not. A folder another user owns or may
// write lets that user take the name first, and the lock with it.
SourceText CheckLockFolder(const std::string& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0)
    return {"{0}: {1}", {folder, std::strerror(errno)}};
  if (!S_ISDIR(st.st_mode))
    return {"{0}: не папка", {folder}};
  if (st.st_uid != ::geteuid())
    return {"{0}: принадлежит другому пользователю", {folder}};
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return {"{0}: писать в неё могут другие", {folder}};
  return {};
}

}  // namespace

std::string InstanceLockPath() {
  // Not the shared temporary folder: there anyone can create our name first and hold it.
  if (const std::string runtime = Variable("XDG_RUNTIME_DIR"); !runtime.empty())
    return runtime + "/zelmarind.lock";
  if (const std::string state = Variable("XDG_STATE_HOME"); !state.empty())
    return state + "/zelmarind/zelmarind.lock";
  if (const std::string home = Variable("HOME"); !home.empty())
    return home + "/.cache/zelmarind/zelmarind.lock";
  return {};
}

InstanceLock::Result InstanceLock::Acquire(const std::string& path,
                                           std::optional<InstanceLock>& lock, SourceText& reason) {
  lock.reset();
  if (path.empty()) {
    reason = {"для неё нет папки: не заданы ни XDG_RUNTIME_DIR, ни XDG_STATE_HOME, ни HOME"};
    return Result::Failed;
  }
  const std::string folder = path.substr(0, path.rfind('/'));
  if (reason = MakePrivateFolders(folder); !reason.empty())
    return Result::Failed;
  if (reason = CheckLockFolder(folder); !reason.empty())
    return Result::Failed;
  // O_NOFOLLOW and O_NONBLOCK: neither a link nor a FIFO at our name is followed or waited
  // on. The file's content is never used.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) {
    reason = errno == ELOOP ? SourceText{"{0}: символьная ссылка", {path}}
                            : SourceText{"{0}: {1}", {path, std::strerror(errno)}};
    return Result::Failed;
  }
  InstanceLock held(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    reason = {"{0}: {1}", {path, std::strerror(errno)}};
    return Result::Failed;
  }
  // A lock another user made could be held by them at will, and one that is not a regular
  // file is no lock of ours.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    reason = {
        S_ISREG(st.st_mode) ? "{0}: принадлежит другому пользователю" : "{0}: не обычный файл",
        {path}};
    return Result::Failed;
  }
  if ((st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) {
    reason = {"{0}: {1}", {path, std::strerror(errno)}};
    return Result::Failed;
  }
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR)
      continue;
    if (errno == EWOULDBLOCK)
      return Result::HeldElsewhere;
    reason = {"{0}: {1}", {path, std::strerror(errno)}};
    return Result::Failed;
  }
  lock.emplace(std::move(held));
  return Result::Acquired;
}

}  // namespace zelmarind
