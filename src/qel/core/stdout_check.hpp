// The end of every program's main: output that could not be written (a full disk, /dev/full, a
// closed terminal) must not end in a success status with the output silently lost.
#pragma once

#include <string_view>

namespace qel {

// Flushes std::cout and the C stdout. When any write to standard output failed during the run, or
// the flush fails now, prints one line "<program>: error writing standard output: <reason>" on
// stderr and answers 1 (or `code` when that already tells a failure); otherwise answers `code`.
int finish_stdout(int code, std::string_view program);

}  // namespace qel
