// How a name the user gives becomes the name kept for a COM number: a port of the catalogue
// by any of its names or its USB serial number, the by-path name of one of two identical
// adapters, the name of an adapter that is not plugged in now, or "none". Shared by the
// command line's --assign and the window's assign dialog.
//
// Pure functions over a catalogue the caller hands in; nothing throws. Any thread.
#pragma once

#include <string>
#include <vector>

#include "PortNames/port_catalogue.h"

#include "texts/language.h"

namespace zelmarind {

// The device `name` stands for: a by-id name without its folder, or a USB serial number that
// exactly one port has. False with `error` set when nothing or several ports match (the
// error then lists them).
// The error is in `language`.
bool FindPortByName(const std::string& name, const std::vector<PortInfo>& ports,
                    std::string& device, std::string& error,
                    Language language = Language::kRussian);

// What --assign N DEVICE stores, and what the user is told about it.
struct AssignChoice {
  bool ok = false;
  std::string stored;    // the name for ports.ini; empty with ok: remove the assignment
  std::string note;      // said beside success: why another name was stored, or "not plugged in"
  std::string error;     // why nothing can be stored
  bool missing = false;  // the error is a path that names nothing
};

// Tells whether a path names a node or a link on this machine now.
using PathPresent = bool (*)(const std::string& path);
bool PathPresentNow(const std::string& path);

// The choice for DEVICE: "none" removes the assignment. A port of the catalogue named by its
// node, its by-id name or its USB serial number is stored by AssignableName (by-id, unless
// identical adapters share it); a by-path name given on purpose is kept; a by-id or by-path
// name of an adapter not plugged in now is kept with a note. Any other path must name
// something present, unless `force` (the command line's --force).
// The note and the error are in `language`.
AssignChoice ChooseAssignment(const std::string& device, const std::vector<PortInfo>& ports,
                              bool force, PathPresent present = PathPresentNow,
                              Language language = Language::kRussian);

}  // namespace zelmarind
