// zelmarind-cli: writes an image into the controller with no window and no one to press OK.
#include <getopt.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "cli/cli_ports.h"
#include "cli/cli_progress.h"
#include "cli/cli_writer.h"
#include "station/station.h"
#include "station/yield_report.h"
#include "engine/line_trace.h"
#include "link/exit_codes.h"

namespace {

std::atomic<bool> g_stop{false};  // set by SIGINT/SIGTERM; the write loop polls it

extern "C" void OnStopSignal(int) {
  g_stop.store(true);
}

constexpr const char* kUsage =
    "Usage: zelmarind-cli [options] PORT... FILE\n"
    "       zelmarind-cli --list-ports [--json]\n"
    "       zelmarind-cli --assign N DEVICE|none [--force]\n"
    "       zelmarind-cli --report SOURCE [--since TIME] [--schema NAME] [--json]\n"
    "Writes the image FILE (.bin taken byte for byte, .hex converted from Intel HEX) into the\n"
    "controller on each PORT at 9600 baud, even parity, 8 data bits, 1 stop bit; several ports\n"
    "are written at once.\n"
    "\n"
    "PORT is 1 to 8 (COM n: $ZELMARIND_COM<n> when set, else the device assigned in\n"
    "$XDG_CONFIG_HOME/zelmarind/ports.ini, else /dev/ttyS<n-1>), a device path, a\n"
    "/dev/serial/by-id name or a USB serial number.\n"
    "A port named twice is an error.\n"
    "\n"
    "Options:\n"
    "  --timeout SECONDS  wait this long for the controller's first answer (default 25)\n"
    "  --stall SECONDS    give up when the controller falls silent in mid-write (default: wait)\n"
    "  --json             print one JSON object with the result on standard output\n"
    "  --list-ports       list the serial ports with their names and COM numbers\n"
    "  --assign N DEVICE  make COM N open DEVICE (kept in ports.ini, by-id name preferred;\n"
    "                     identical adapters by their by-path name); DEVICE none removes it\n"
    "  --force            with --assign: store a path that names no device now\n"
    "  --quiet            print nothing but errors (and the JSON object)\n"
    "  --repeat           station mode: keep the ports open and write each next controller that\n"
    "                     asks, unit after unit, until Ctrl+C; a unit that starts and then falls\n"
    "                     silent for --timeout (or --stall) seconds fails; a changed FILE is\n"
    "                     loaded again between units\n"
    "  --log FILE         append one JSON line per write to FILE, flushed to disk at once\n"
    "  --log postgresql://[USER@][HOST][:PORT][/DB][?PARAM=VALUE...]\n"
    "                     one row per write in a PostgreSQL database (an empty URI takes the\n"
    "                     PG* variables; no password here: use ~/.pgpass, PGPASSFILE or a\n"
    "                     service file); rows wait in a spool under $XDG_STATE_HOME/zelmarind\n"
    "                     while the database is away\n"
    "  --station NAME     this station's name in the database rows (default: the host name)\n"
    "  --schema NAME      the database schema of the rows (default zelmarind)\n"
    "  --report SOURCE    yield per station and port from a log FILE or a database URI\n"
    "  --since TIME       with --report: only units from TIME on (ISO 8601)\n"
    "  --trace FILE       write every event on the line to FILE, one line each: time in us,\n"
    "                     port, tx/echo/rx/purge/drained/tick, the bytes, the frame decoded\n"
    "  --help             show this text\n"
    "  --version          show the version\n"
    "\n"
    "Exit codes:\n"
    "  0  the image was written (the final frame went out)\n"
    "  1  the controller never answered\n"
    "  2  the controller refused the image version\n"
    "  3  the write was aborted or interrupted (Ctrl+C, SIGTERM, the port went away)\n"
    "  4  the arguments, the image or the log are not usable (a database URI with a\n"
    "     password, a refused login, a newer schema)\n"
    "  5  the port could not be opened\n"
    "  7  the controller fell silent in mid-write (--stall)\n"
    "  8  several ports, or station mode: some ports or units were not written (the summary\n"
    "     and the JSON say which); with one PORT and no --repeat, that write's own code;\n"
    "     also when a result could not be written to the --log FILE\n";

// A usage error: what is wrong, in one line, and where the whole usage is.
int UsageError(const std::string& what) {
  std::fprintf(stderr, "zelmarind-cli: %s (see zelmarind-cli --help)\n", what.c_str());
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

}  // namespace

int main(int argc, char** argv) {
  using namespace zelmarind;
  cli::Options options;
  bool repeat = false;
  std::string log;
  std::string station_name;
  std::string schema = "zelmarind";
  std::string report;
  std::string since;
  static const option kLong[] = {{"timeout", required_argument, nullptr, 't'},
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
                                 {nullptr, 0, nullptr, 0}};
  bool list_ports = false;
  bool force = false;
  const char* assign = nullptr;
  const char* trace_path = nullptr;
  int c = 0;
  opterr = 0;  // a usage error is told in one line of our own
  while ((c = getopt_long(argc, argv, ":hqV", kLong, nullptr)) != -1) {
    switch (c) {
      case 't':
        if (!ParseSeconds(optarg, options.timeout_seconds) || options.timeout_seconds <= 0) {
          std::fprintf(stderr, "zelmarind-cli: --timeout needs a positive number of seconds\n");
          return kExitUnusable;
        }
        break;
      case 's':
        if (!ParseSeconds(optarg, options.stall_seconds)) {
          std::fprintf(stderr, "zelmarind-cli: --stall needs a number of seconds\n");
          return kExitUnusable;
        }
        break;
      case 'j':
        options.json = true;
        break;
      case 'q':
        options.quiet = true;
        break;
      case 'r':
        repeat = true;
        break;
      case 'l':
        log = optarg;
        break;
      case 'N':
        station_name = optarg;
        break;
      case 'S':
        schema = optarg;
        break;
      case 'R':
        report = optarg;
        break;
      case 'T':
        since = optarg;
        break;
      case 'h':
        std::fputs(kUsage, stdout);
        return 0;
      case 'V':
        std::printf("zelmarind-cli %s\n", ZELMARIND_VERSION);
        return 0;
      case 'L':
        list_ports = true;
        break;
      case 'A':
        assign = optarg;
        break;
      case 'X':
        trace_path = optarg;
        break;
      case 'F':
        force = true;
        break;
      case ':':
        return UsageError(std::string(argv[optind - 1]) + " needs a value");
      default:
        return UsageError(optopt != 0 ? std::string("unknown option -") + static_cast<char>(optopt)
                                      : "unknown option " + std::string(argv[optind - 1]));
    }
  }
  const int operands = argc - optind;
  if (static_cast<int>(list_ports) + static_cast<int>(assign != nullptr) +
          static_cast<int>(!report.empty()) >
      1)
    return UsageError("--list-ports, --assign and --report go one at a time");
  if (!report.empty()) {
    if (operands != 0)
      return UsageError("--report takes no PORT or FILE, but was given '" +
                        std::string(argv[optind]) + "'");
    return station::RunReport(report, schema, since, options.json, stdout, stderr);
  }
  if (list_ports) {
    if (operands != 0)
      return UsageError("--list-ports takes no PORT or FILE, but was given '" +
                        std::string(argv[optind]) + "'");
    return cli::ListPortsCommand(options.json, stdout, stderr);
  }
  if (assign != nullptr) {
    if (operands == 0)
      return UsageError(std::string("--assign ") + assign +
                        " needs a DEVICE: a path, a by-id name, a USB serial number or none");
    if (operands > 1)
      return UsageError(std::string("--assign takes one DEVICE, but '") + argv[optind + 1] +
                        "' follows it");
    return cli::AssignCommand(assign, argv[optind], force, stdout, stderr);
  }
  if (force)
    return UsageError("--force goes with --assign only");
  if (operands == 0)
    return UsageError("no PORT and no FILE given");
  if (operands == 1)
    return UsageError(std::string("FILE missing: the image to write after PORT '") + argv[optind] +
                      "'");
  cli::ReportAssignmentProblems(PortAssignments::Load(PortAssignments::DefaultFile()), stderr);

  if (trace_path != nullptr) {
    try {
      options.trace = std::make_shared<LineTrace>(trace_path);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "zelmarind-cli: --trace: %s\n", e.what());
      return kExitUnusable;
    }
  }

  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  if (argc - optind > 2 || repeat || !log.empty()) {
    station::StationOptions so;
    const std::string error =
        station::ParsePortArgs(std::vector<std::string>(argv + optind, argv + argc - 1), so.ports);
    if (!error.empty()) {
      std::fprintf(stderr, "zelmarind-cli: %s\n", error.c_str());
      return kExitUnusable;
    }
    so.file = argv[argc - 1];
    so.timeout_seconds = options.timeout_seconds;
    so.stall_seconds = options.stall_seconds;
    so.repeat = repeat;
    so.json = options.json;
    so.quiet = options.quiet;
    so.live = isatty(STDERR_FILENO) != 0;
    so.log = log;
    so.station = station_name;
    so.schema = schema;
    so.trace = options.trace;
    return station::RunStation(so, g_stop, stdout, stderr);
  }
  options.port = argv[optind];
  options.file = argv[optind + 1];

  cli::StreamReporter reporter(stderr, isatty(STDERR_FILENO) != 0, options.quiet);
  const cli::Result result = cli::RunHeadlessWrite(options, reporter, g_stop);
  reporter.Finish();
  if (!result.message.empty() && result.exit_code != kExitWritten) {
    std::fprintf(stderr, "zelmarind-cli: %s\n", result.message.c_str());
  }
  if (options.json)
    std::printf("%s\n", cli::ResultJson(result).c_str());
  return result.exit_code;
}
