// The port catalogue against devices that umockdev presents to libudev: what is listed and
// how, what is left out, plug and unplug as the monitor reports them, and the first start.
#include "PortNames/port_catalogue.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <fstream>

#include "CommPort/com_port.h"
#include "PortNames/port_assignments.h"
#include "PortNames/port_first_start.h"
#include "PortNames/port_hint.h"
#include "PortNames/port_naming.h"
#include "tests/PortNames/mock_ports.h"
#include "tests/support/english_texts.h"
#include "tests/support/temp_dir.h"
#include "texts/port_error_texts.h"
#include "texts/user_texts.h"

namespace zelmarind::testing {
namespace {

const std::string kFtdiById = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";

TEST(PortCatalogue, ListsAdaptersAndRealUartsAndLeavesOutTheRest) {
  MockPorts mock;
  mock.AddUsb(FtdiAdapter());
  mock.AddUsb(CdcAcmDevice());
  mock.AddUsb(Pl2303Adapter());
  mock.AddTtyS("ttyS0", 0);  // no UART
  mock.AddTtyS("ttyS1", 4);  // a 16550A
  mock.AddConsole("tty1");
  mock.AddConsole("ptmx");

  const std::vector<PortInfo> ports = ListPorts();
  const std::vector<PortInfo> expected{
      {"/dev/ttyACM0", "/dev/serial/by-id/usb-Bench_Labs_Controller_Console_CC0042-if00",
       "/dev/serial/by-path/pci-0000:00:14.0-usb-0:3:1.0", "Bench Labs Controller Console",
       "Controller Console", "1209", "0001", "CC0042", "cdc_acm", ""},
      // No model from the hardware: described by the node's name, in the reader's language.
      {"/dev/ttyS1", "", "", "Serial port ttyS1", "Serial port ttyS1", "", "", "", "serial8250", "",
       true},
      {"/dev/ttyUSB0", kFtdiById, "/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0",
       "FTDI FT232R USB UART", "FT232R USB UART", "0403", "6001", "A50285BI", "ftdi_sio", "16"},
      {"/dev/ttyUSB1", "/dev/serial/by-id/usb-067b_2303-if00-port0",
       "/dev/serial/by-path/pci-0000:00:14.0-usb-0:4:1.0-port0",
       "Prolific Technology, Inc. PL2303 Serial Port / Mobile Phone Data Cable",
       "PL2303 Serial Port / Mobile Phone Data Cable", "067b", "2303", "", "pl2303", ""},
  };
  ASSERT_EQ(ports.size(), expected.size());
  for (std::size_t i = 0; i < ports.size(); ++i) {
    SCOPED_TRACE(expected[i].node);
    EXPECT_EQ(ports[i], expected[i]);
  }
  EXPECT_EQ(ports[2].VidPid(), "0403:6001");
  EXPECT_EQ(ports[1].Description(Language::kRussian), "Последовательный порт ttyS1");
  EXPECT_EQ(ports[1].Title(Language::kRussian), "Последовательный порт ttyS1");
  EXPECT_EQ(ports[2].Description(Language::kRussian), "FTDI FT232R USB UART");
  EXPECT_EQ(ports[2].Title(), "FT232R USB UART (A50285BI)");
  EXPECT_EQ(ports[2].StableName(), kFtdiById);
  EXPECT_EQ(ports[1].StableName(), "/dev/ttyS1");
  EXPECT_EQ(ports[1].VidPid(), "");
  // Any of a port's names finds it.
  for (const std::string& name : {std::string("/dev/ttyUSB0"), kFtdiById, ports[2].by_path})
    EXPECT_EQ(FindPort(ports, name), &ports[2]) << name;
  EXPECT_EQ(FindPort(ports, "/dev/ttyS0"), nullptr);
  EXPECT_EQ(FindPort(ports, ""), nullptr);
}

// Waits (bounded, on the descriptor, not the clock) for the monitor to report something.
std::vector<PortChange> NextChanges(PortMonitor& monitor) {
  pollfd pfd{monitor.fd(), POLLIN, 0};
  if (::poll(&pfd, 1, 5000) != 1)
    return {};
  return monitor.Take();
}

TEST(PortCatalogue, TheMonitorReportsPortsThatComeAndGo) {
  MockPorts mock;
  PortMonitor monitor;
  ASSERT_GE(monitor.fd(), 0);
  EXPECT_TRUE(monitor.Take().empty());  // nothing waits, and taking does not block

  const std::string ftdi = mock.AddUsb(FtdiAdapter());  // plugged in
  auto changes = NextChanges(monitor);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_TRUE(changes[0].added);
  EXPECT_EQ(changes[0].port.node, "/dev/ttyUSB0");
  EXPECT_EQ(changes[0].port.by_id, kFtdiById);
  EXPECT_EQ(ListPorts().size(), 1u);

  // A ttyS with no UART appearing is no port to report.
  mock.AddTtyS("ttyS0", 0);
  mock.Unplug(ftdi);
  changes = NextChanges(monitor);
  ASSERT_FALSE(changes.empty());
  const PortChange& last = changes.back();
  EXPECT_FALSE(last.added);
  EXPECT_EQ(last.port.node, "/dev/ttyUSB0");
  for (const PortChange& c : changes)
    EXPECT_FALSE(c.added && c.port.node == "/dev/ttyS0");
  EXPECT_TRUE(ListPorts().empty());
}

TEST(PortCatalogue, TheFirstStartAssignsComOneOnlyInTheOneClearCase) {
  struct Case {
    const char* what;
    bool file_exists;
    bool uart_at_ttys0;
    int adapters;  // FTDI first, then the CDC-ACM device
    const char* env;
    bool assigns;
  };
  const Case cases[] = {
      {"one adapter, bare ttyS0, no file", false, false, 1, nullptr, true},
      {"file already there", true, false, 1, nullptr, false},
      {"a real UART at ttyS0", false, true, 1, nullptr, false},
      {"two adapters", false, false, 2, nullptr, false},
      {"no adapter", false, false, 0, nullptr, false},
      {"COM 1 set in the environment", false, false, 1, "/dev/ttyUSB7", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MockPorts mock;
    mock.AddTtyS("ttyS0", c.uart_at_ttys0 ? 4 : 0);
    if (c.adapters >= 1)
      mock.AddUsb(FtdiAdapter());
    if (c.adapters >= 2)
      mock.AddUsb(CdcAcmDevice());
    TempDir dir;
    const std::string file = dir.Path("zelmarind/ports.ini");
    if (c.file_exists)
      dir.Write("zelmarind/ports.ini", "# nothing yet\n");
    if (c.env != nullptr)
      ::setenv("ZELMARIND_COM1", c.env, 1);
    else
      ::unsetenv("ZELMARIND_COM1");

    const FirstStartResult result = AssignFirstStart(file, ListPorts());
    ::unsetenv("ZELMARIND_COM1");
    EXPECT_EQ(result.error, "");
    const PortAssignments after = PortAssignments::Load(file);
    if (c.assigns) {
      EXPECT_EQ(result.status, "COM 1 = FT232R USB UART (A50285BI)");
      EXPECT_EQ(after.DeviceFor(1), kFtdiById);
      // Once only: the file now exists.
      EXPECT_EQ(AssignFirstStart(file, ListPorts()).status, "");
    } else {
      EXPECT_EQ(result.status, "");
      EXPECT_EQ(after.DeviceFor(1), "");
      EXPECT_EQ(after.FileExists(), c.file_exists);
    }
  }
}

// Identical adapters share a by-id name. Whatever names one of them for keeping (the
// catalogue's choice, the first start) must name that one alone, and a shared by-id name that
// is already kept is refused at the opening, naming both devices.
TEST(PortCatalogue, IdenticalAdaptersAreKeptByTheirSocketAndTheirSharedNameIsNotOpened) {
  for (const IdenticalPair& c : IdenticalAdapterPairs()) {
    SCOPED_TRACE(c.what);
    MockPorts mock;
    mock.AddUsb(c.first);
    mock.AddUsb(c.second);
    const std::vector<PortInfo> ports = ListPorts();
    ASSERT_EQ(ports.size(), 2u);
    const std::string shared = "/dev/serial/by-id/" + c.first.by_id;
    EXPECT_EQ(ports[0].by_id, shared);
    EXPECT_EQ(ports[1].by_id, shared);
    EXPECT_EQ(PortsNamedBy(ports, shared).size(), 2u);
    for (const PortInfo& port : ports) {
      SCOPED_TRACE(port.node);
      EXPECT_TRUE(SharesById(port, ports));
      const std::string& kept = AssignableName(port, ports);
      EXPECT_EQ(kept, port.by_path);
      const auto named = PortsNamedBy(ports, kept);
      ASSERT_EQ(named.size(), 1u);
      EXPECT_EQ(named.front()->node, port.node);
    }

    // The shared name, already in ports.ini from before the second adapter came: refused.
    const std::vector<PortInfo> sharing = PortsSharingName(shared);
    ASSERT_EQ(sharing.size(), 2u);
    const std::string problem = SharedNameProblem(shared, sharing);
    EXPECT_NE(problem.find("/dev/" + c.first.tty), std::string::npos) << problem;
    EXPECT_NE(problem.find("/dev/" + c.second.tty), std::string::npos) << problem;
    EXPECT_NE(problem.find("by-path"), std::string::npos) << problem;
    TComPort port;
    port.SetNaming(UserPortNaming());
    port.SetDeviceOverride(shared);
    try {
      port.SetActive(true);
      ADD_FAILURE() << "a shared by-id name was opened";
    } catch (const PortError& e) {
      EXPECT_STREQ(PortErrorTitle(e), port_texts::kCannotOpen);
      EXPECT_EQ(PortErrorHint(e), problem);
      EXPECT_EQ(PortErrorDetail(e), shared + ": называет несколько устройств");
      // The port keeps the devices, not its words: each front end has them in its language.
      const Language english = EnglishTexts();
      const std::string told = PortErrorHint(e, english);
      EXPECT_EQ(told, SharedNameProblem(shared, ports, english));
      EXPECT_NE(told.find("/dev/" + c.second.tty), std::string::npos) << told;
      EXPECT_FALSE(HasCyrillic(told)) << told;
      EXPECT_EQ(PortErrorDetail(e, english), shared + ": names several devices");
    }
    EXPECT_FALSE(port.Active());
    // Each adapter's own names are no problem.
    EXPECT_TRUE(PortsSharingName(ports[0].by_path).empty());
    EXPECT_TRUE(PortsSharingName(ports[1].node).empty());

    // One adapter alone keeps its by-id name; with its twin unplugged the name is no problem.
    EXPECT_EQ(AssignableName(ports[0], {ports[0]}), shared);
  }
}

}  // namespace
}  // namespace zelmarind::testing

int main(int argc, char** argv) {
  return zelmarind::testing::MockPortsMain(argc, argv, UMOCKDEV_WRAPPER);
}
