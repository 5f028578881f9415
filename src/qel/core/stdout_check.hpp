// The two ends of every program's main: standard streams that exist before anything is opened,
// and output that could not be written (a full disk, /dev/full, a closed terminal, a closed
// stdout or a reader that went away) never ending in a success status with the output silently
// lost.
#pragma once

#include <string_view>

namespace qel {

// The first call of every program's main. Opens /dev/null on each of fds 0, 1 and 2 that is
// closed, so that no file the program opens later (a database, a log) becomes its standard input,
// output or error and takes the console's lines. A stdout that was closed is remembered as a
// failed write for finish_stdout. When /dev/null cannot be opened the process ends with status 1:
// running on would risk exactly that. It also ignores SIGPIPE: a reader that goes away (`| head
// -1`) then makes the writes fail, which finish_stdout reports, instead of ending the process
// between two steps of its work (a drop and its ledger update, a run and its final record).
// Children get the default disposition back (process.hpp).
void open_standard_fds();

// Whether a write to standard output has failed so far (std::cout and the C stdout flushed
// first), or stdout was closed when the program started: the run's output did not all arrive.
bool stdout_failed();

// Flushes std::cout and the C stdout. When any write to standard output failed during the run, the
// flush fails now, or stdout was closed when the program started, prints one line
// "<program>: error writing standard output: <reason>" on stderr and answers 1 (or `code` when
// that already tells a failure); otherwise answers `code`.
int finish_stdout(int code, std::string_view program);

}  // namespace qel
