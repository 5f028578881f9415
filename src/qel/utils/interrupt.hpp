// Whether the process is draining its children after an interrupt, and the project folder of the
// running command. The interrupt thread marks the drain before it stops the transfer tool's
// children; work that unwinds on other threads asks here so that it leaves behind what the drain
// cut short (a staging intent) for the next run to collect.
#pragma once

#include <csignal>
#include <functional>
#include <string>

namespace qel::utils::interrupt {

// True from begin_drain() on. A drain ends the process, so the mark is never taken back.
bool draining();
// Marks the drain as under way for `sig` (the first signal is kept). The signal thread marks it
// before it stops any child, so a failure that the drain causes is always seen after the mark.
void begin_drain(int sig = SIGINT);
// Throws qel::Interrupted (with the drain's signal) when a drain is under way: a verb calls it
// before it reports a failure, so that an interrupted node is never reported as a failed one.
void throw_if_draining();

// The project folder of the running command: the one set_project_dir() gave, else the current
// working folder as an absolute path.
std::string project_dir();
// Sets the project folder (made absolute); an empty text goes back to the working folder.
void set_project_dir(const std::string& path);

// A verb's claim on SIGINT for a while: a prompt waiting for an answer, a server shutting down
// cleanly. While a claim is held, the dispatcher's signal thread hands each SIGINT to the claim's
// callback instead of draining the children and ending the process. SIGTERM is never claimed.
// Claims nest: the newest one takes the signal, and dropping it hands the signal back to the one
// before it (or to the drain). The callback runs on the signal thread: it must be short, must not
// block on the claiming thread, and must not make or drop a claim itself; a claim's destructor
// waits for a callback that is running.
class SigintClaim {
 public:
  explicit SigintClaim(std::function<void()> on_sigint);
  ~SigintClaim();
  SigintClaim(const SigintClaim&) = delete;
  SigintClaim& operator=(const SigintClaim&) = delete;

 private:
  std::function<void()> on_sigint_;
};

// The dispatcher's signal thread: runs the newest claim's callback and answers true, or answers
// false when no claim is held (the drain and exit then go on).
bool deliver_sigint();

namespace detail {

// For tests: clears the drain mark and the project folder.
void reset();

}  // namespace detail

}  // namespace qel::utils::interrupt
