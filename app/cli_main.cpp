// zelmarind-cli: writes an image into the controller with no window and no one to press OK.
#include <getopt.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/cli_ports.h"
#include "cli/cli_progress.h"
#include "engine/exit_codes.h"
#include "engine/line_trace.h"
#include "station/station.h"
#include "station/yield_report.h"
#include "texts/error_texts.h"
#include "texts/language.h"

namespace {

std::atomic<bool> g_stop{false};  // set by SIGINT/SIGTERM; the write loop polls it

extern "C" void OnStopSignal(int) {
  g_stop.store(true);
}

// Russian is the source; the English text is the catalogue's.
constexpr const char* kUsage =
    "Запуск: zelmarind-cli [параметры] ПОРТ... ФАЙЛ\n"
    "        zelmarind-cli --list-ports [--json]\n"
    "        zelmarind-cli --assign N УСТРОЙСТВО|none [--force]\n"
    "        zelmarind-cli --report ИСТОЧНИК [--since ВРЕМЯ] [--schema ИМЯ] [--json]\n"
    "Записывает образ ФАЙЛ (.bin берётся байт в байт, .hex переводится из Intel HEX) в\n"
    "контроллер на каждом ПОРТе: 9600 бод, чётность even, 8 бит данных, 1 стоповый бит;\n"
    "несколько портов записываются одновременно.\n"
    "\n"
    "ПОРТ: от 1 до 8 (COM n: $ZELMARIND_COM<n>, если задана, иначе устройство, назначенное в\n"
    "$XDG_CONFIG_HOME/zelmarind/ports.ini, иначе /dev/ttyS<n-1>), путь к устройству, имя из\n"
    "/dev/serial/by-id или серийный номер USB.\n"
    "Порт, названный дважды, — ошибка.\n"
    "\n"
    "Параметры:\n"
    "  --timeout СЕКУНДЫ  сколько ждать первого ответа контроллера (по умолчанию 25)\n"
    "  --stall СЕКУНДЫ    прервать запись, если контроллер замолчал посреди неё\n"
    "                     (по умолчанию ждать)\n"
    "  --json             вывести один объект JSON с результатом на стандартный вывод\n"
    "  --list-ports       перечислить последовательные порты с именами и номерами COM\n"
    "  --assign N УСТРОЙСТВО  COM N открывает УСТРОЙСТВО (хранится в ports.ini, лучше по\n"
    "                     имени by-id; одинаковые адаптеры по имени by-path); none снимает\n"
    "                     назначение\n"
    "  --force            с --assign: сохранить путь, за которым сейчас нет устройства\n"
    "  --quiet            выводить только ошибки (и объект JSON)\n"
    "  --repeat           режим станции: держать порты открытыми и записывать каждый\n"
    "                     следующий контроллер, который спросит, блок за блоком, до Ctrl+C;\n"
    "                     блок, который начал и замолчал на --timeout (или --stall) секунд,\n"
    "                     не записан; изменённый ФАЙЛ загружается заново между блоками\n"
    "  --log ФАЙЛ         дописывать в ФАЙЛ по строке JSON на запись, сразу на диск\n"
    "  --log postgresql://[USER@][HOST][:PORT][/DB][?PARAM=VALUE...]\n"
    "                     по строке на запись в базе PostgreSQL (пустой URI берёт переменные\n"
    "                     PG*; пароль не здесь: ~/.pgpass, PGPASSFILE или файл служб); пока\n"
    "                     базы нет, строки ждут в очереди в $XDG_STATE_HOME/zelmarind\n"
    "  --station ИМЯ      имя этой станции в строках базы (по умолчанию имя узла)\n"
    "  --schema ИМЯ       схема базы для строк (по умолчанию zelmarind)\n"
    "  --report ИСТОЧНИК  выход годных по станциям и портам из журнала ФАЙЛ или базы URI\n"
    "  --since ВРЕМЯ      с --report: только блоки начиная с ВРЕМЕНИ (ISO 8601)\n"
    "  --trace ФАЙЛ       записывать в ФАЙЛ каждое событие на линии, по строке: время в мкс,\n"
    "                     порт, tx/echo/rx/purge/drained/tick, байты, разобранный пакет;\n"
    "                     новый файл создаётся с правами 0600, свой прежний очищается\n"
    "  --trace-limit РАЗМЕР  не больше РАЗМЕРа строк трассы: байты или с K, M, G (по\n"
    "                     умолчанию 256M); дойдя до него, трасса пишет последнюю строку об\n"
    "                     этом и останавливается\n"
    "  --help             показать этот текст\n"
    "  --version          показать версию\n"
    "\n"
    "Коды выхода:\n"
    "  0  образ записан (последний пакет отправлен)\n"
    "  1  контроллер так и не ответил\n"
    "  2  контроллер отказался от версии образа\n"
    "  3  запись прервана (Ctrl+C, SIGTERM, порт пропал)\n"
    "  4  параметры, образ или журнал непригодны (URI базы с паролем, отказ во входе,\n"
    "     более новая схема)\n"
    "  5  порт не открылся\n"
    "  7  контроллер замолчал посреди записи (--stall)\n"
    "  8  несколько портов или режим станции: часть портов или блоков не записана (итог и\n"
    "     JSON говорят, какие); с одним ПОРТом без --repeat — код этой записи; также когда\n"
    "     результат не удалось записать в журнал --log\n";

// A usage error: what is wrong, in one line, and where the whole usage is.
int UsageError(zelmarind::Language language, const std::string& what) {
  std::fprintf(
      stderr, "zelmarind-cli: %s\n",
      zelmarind::Fill(zelmarind::Tr(language, "{0} (см. zelmarind-cli --help)"), {what}).c_str());
  return zelmarind::kExitUnusable;
}

bool ParseSeconds(const char* text, double& out) {
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  if (end == text || *end != '\0' || !(value >= 0) || value > 1e6)
    return false;
  out = value;
  return true;
}

// Every option is long; the letters are only the codes ReadOptions tells them apart by.
constexpr option kLong[] = {{"timeout", required_argument, nullptr, 't'},
                            {"stall", required_argument, nullptr, 's'},
                            {"json", no_argument, nullptr, 'j'},
                            {"quiet", no_argument, nullptr, 'q'},
                            {"repeat", no_argument, nullptr, 'r'},
                            {"log", required_argument, nullptr, 'l'},
                            {"help", no_argument, nullptr, 'h'},
                            {"version", no_argument, nullptr, 'V'},
                            {"list-ports", no_argument, nullptr, 'L'},
                            {"assign", required_argument, nullptr, 'A'},
                            {"force", no_argument, nullptr, 'F'},
                            {"station", required_argument, nullptr, 'N'},
                            {"schema", required_argument, nullptr, 'S'},
                            {"report", required_argument, nullptr, 'R'},
                            {"since", required_argument, nullptr, 'T'},
                            {"trace", required_argument, nullptr, 'X'},
                            {"trace-limit", required_argument, nullptr, 'B'},
                            {nullptr, 0, nullptr, 0}};

// What the command line asks for, once its options are read.
struct Command {
  // A write's options, filled in as they are read; its language is that of every command.
  zelmarind::station::StationOptions write;
  std::string report;  // --report SOURCE: empty for none
  std::string since;
  bool list_ports = false;
  const char* assign = nullptr;  // --assign N: null for none
  bool force = false;
  const char* trace_path = nullptr;
  std::uint64_t trace_limit = zelmarind::LineTrace::kDefaultLimit;
  bool trace_limit_given = false;
  std::vector<std::string> operands;  // what follows the options
};

// The options that only set what they name. False for any other.
bool SetPlainOption(int c, char* value, Command& command) {
  zelmarind::station::StationOptions& write = command.write;
  switch (c) {
    case 'j':
      write.json = true;
      return true;
    case 'q':
      write.quiet = true;
      return true;
    case 'r':
      write.repeat = true;
      return true;
    case 'l':
      write.log = value;
      return true;
    case 'N':
      write.station = value;
      return true;
    case 'S':
      write.schema = value;
      return true;
    case 'R':
      command.report = value;
      return true;
    case 'T':
      command.since = value;
      return true;
    case 'L':
      command.list_ports = true;
      return true;
    case 'A':
      command.assign = value;
      return true;
    case 'X':
      command.trace_path = value;
      return true;
    case 'F':
      command.force = true;
      return true;
    default:
      return false;
  }
}

// Reads the options into `command`. Returns the exit code when the run ends here (--help,
// --version, a usage error), nothing when it goes on.
std::optional<int> ReadOptions(int argc, char** argv, Command& command) {
  using namespace zelmarind;
  station::StationOptions& write = command.write;
  const Language language = write.language;
  int c = 0;
  opterr = 0;  // a usage error is told in one line of our own
  while ((c = getopt_long(argc, argv, ":hqV", kLong, nullptr)) != -1) {
    if (SetPlainOption(c, optarg, command))
      continue;
    switch (c) {
      case 't':
        if (!ParseSeconds(optarg, write.timeout_seconds) || write.timeout_seconds <= 0) {
          std::fprintf(stderr, "zelmarind-cli: %s\n",
                       Tr(language, "--timeout требует положительного числа секунд"));
          return kExitUnusable;
        }
        break;
      case 's':
        if (!ParseSeconds(optarg, write.stall_seconds)) {
          std::fprintf(stderr, "zelmarind-cli: %s\n", Tr(language, "--stall требует числа секунд"));
          return kExitUnusable;
        }
        break;
      case 'h':
        std::fputs(Tr(language, kUsage), stdout);
        return 0;
      case 'V':
        std::printf("zelmarind-cli %s\n", ZELMARIND_VERSION);
        return 0;
      case 'B':
        if (const auto limit = LineTrace::ParseSize(optarg)) {
          command.trace_limit = *limit;
          command.trace_limit_given = true;
        } else {
          std::fprintf(stderr, "zelmarind-cli: %s\n",
                       Tr(language,
                          "--trace-limit требует размера: целого числа байт больше нуля, можно "
                          "с K, M или G (например 64M)"));
          return kExitUnusable;
        }
        break;
      case ':':
        return UsageError(language, Fill(Tr(language, "{0} требует значения"), {argv[optind - 1]}));
      default:
        return UsageError(language, Fill(Tr(language, "неизвестный параметр {0}"),
                                         {optopt != 0 ? std::string("-") + static_cast<char>(optopt)
                                                      : std::string(argv[optind - 1])}));
    }
  }
  command.operands.assign(argv + optind, argv + argc);
  return std::nullopt;
}

// --report, --list-ports and --assign, the commands that write no image. Returns their exit
// code, or nothing when the command line asks for a write.
std::optional<int> RunOtherCommand(const Command& command) {
  using namespace zelmarind;
  const Language language = command.write.language;
  const std::vector<std::string>& operands = command.operands;
  const bool report = !command.report.empty();
  const bool assign = command.assign != nullptr;
  if (static_cast<int>(command.list_ports) + static_cast<int>(assign) + static_cast<int>(report) >
      1)
    return UsageError(language,
                      Tr(language, "--list-ports, --assign и --report задаются по одному"));
  if (report) {
    if (!operands.empty())
      return UsageError(
          language,
          Fill(Tr(language, "--report не принимает ПОРТ и ФАЙЛ, а дано '{0}'"), {operands[0]}));
    return station::RunReport(command.report, command.write.schema, command.since,
                              command.write.json, language, stdout, stderr);
  }
  if (command.list_ports) {
    if (!operands.empty())
      return UsageError(
          language,
          Fill(Tr(language, "--list-ports не принимает ПОРТ и ФАЙЛ, а дано '{0}'"), {operands[0]}));
    return cli::ListPortsCommand(command.write.json, language, stdout, stderr);
  }
  if (assign) {
    if (operands.empty())
      return UsageError(language, Fill(Tr(language,
                                          "--assign {0} требует УСТРОЙСТВА: путь, имя by-id, "
                                          "серийный номер USB или none"),
                                       {command.assign}));
    if (operands.size() > 1)
      return UsageError(
          language, Fill(Tr(language, "--assign принимает одно УСТРОЙСТВО, а за ним идёт '{0}'"),
                         {operands[1]}));
    return cli::AssignCommand(command.assign, operands[0], command.force, language, stdout, stderr);
  }
  if (command.force)
    return UsageError(language, Tr(language, "--force задаётся только с --assign"));
  return std::nullopt;
}

// PORT... FILE: one write path, a single port being a station of one, shown as a single write.
int RunWrite(Command& command) {
  using namespace zelmarind;
  const Language language = command.write.language;
  const std::vector<std::string>& operands = command.operands;
  if (operands.empty())
    return UsageError(language, Tr(language, "не заданы ни ПОРТ, ни ФАЙЛ"));
  if (operands.size() == 1)
    return UsageError(language, Fill(Tr(language, "нет ФАЙЛА: образа для записи после ПОРТа '{0}'"),
                                     {operands[0]}));
  cli::ReportAssignmentProblems(PortAssignments::Load(PortAssignments::DefaultFile()), language,
                                stderr);
  station::StationOptions& write = command.write;
  if (command.trace_limit_given && command.trace_path == nullptr)
    return UsageError(language, Tr(language, "--trace-limit задаётся только с --trace"));
  if (command.trace_path != nullptr) {
    try {
      LineTrace::Options options;
      options.limit = command.trace_limit;
      options.language = language;
      options.teller = "zelmarind-cli: --trace";
      write.trace = std::make_shared<LineTrace>(command.trace_path, std::move(options));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "zelmarind-cli: --trace: %s\n", ErrorText(e, language).c_str());
      return kExitUnusable;
    }
  }

  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  write.ports.assign(operands.begin(), operands.end() - 1);
  write.file = operands.back();
  write.live = isatty(STDERR_FILENO) != 0;
  cli::StreamReporter one_port(stderr, write.live, write.quiet, language);
  // One port is one write, shown as one, whatever is logged.
  if (write.ports.size() == 1 && !write.repeat)
    write.one_port = &one_port;
  return station::RunStation(write, g_stop, stdout, stderr);
}

}  // namespace

int main(int argc, char** argv) {
  Command command;
  command.write.language = zelmarind::LanguageFromEnvironment();
  zelmarind::BindCatalogue(command.write.language);
  if (const auto code = ReadOptions(argc, argv, command))
    return *code;
  if (const auto code = RunOtherCommand(command))
    return *code;
  return RunWrite(command);
}
