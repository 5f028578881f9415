// Whether the process is draining its children after an interrupt, and the project folder of the
// running command. The interrupt thread marks the drain before it stops the transfer tool's
// children; work that unwinds on other threads asks here so that it leaves behind what the drain
// cut short (a staging intent) for the next run to collect.
#pragma once

#include <string>

namespace qel::utils::interrupt {

// True from begin_drain() on. A drain ends the process, so the mark is never taken back.
bool draining();
// Marks the drain as under way (idempotent).
void begin_drain();

// The project folder of the running command: the one set_project_dir() gave, else the current
// working folder as an absolute path.
std::string project_dir();
// Sets the project folder (made absolute); an empty text goes back to the working folder.
void set_project_dir(const std::string& path);

// For tests: clears the drain mark and the project folder.
void _reset();

}  // namespace qel::utils::interrupt
