// Whether the process is draining its children after an interrupt, and the project folder of the
// running command. The interrupt thread marks the drain before it stops the transfer tool's
// children; work that unwinds on other threads asks here so that it leaves behind what the drain
// cut short (a staging intent) for the next run to collect.
#pragma once

#include <chrono>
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

// A change whose records must follow it before the process ends: a drop and the ledger's and the
// store's removal of what it took, or what dbt built and its ledger entries. While one is held,
// the drain waits for it (wait_settled) before it stops the children and ends the process, so an
// interrupt never ends the process between a change and its record. A change that may not begin
// once the drain is under way (`starting`) is refused with qel::Interrupted instead, under the
// same lock the drain waits under: either the drain waits for it, or it never begins. Recording
// what already happened (`starting` false) is held during the drain too.
class Settling {
 public:
  explicit Settling(bool starting = true);
  ~Settling();
  Settling(const Settling&) = delete;
  Settling& operator=(const Settling&) = delete;

 private:
  bool starting_;
};
// Whether this thread holds a Settling that began before the drain (`starting`): its change is one
// the drain waits for, so the change's own steps (the transfer tool it runs) still start after the
// interrupt; everything else refuses to start once the drain is under way.
bool change_under_way();
// How long the drain waits for the changes under way to be recorded.
inline constexpr std::chrono::milliseconds SETTLE_WAIT{10000};
// The drain's wait: until no Settling is held, at most `bound`. Answers whether none is.
bool wait_settled(std::chrono::milliseconds bound = SETTLE_WAIT);

// A child's work whose records follow its end: a seed's load, then its ledger and store records.
// The drain waits for it only once it has stopped the children (wait_outcomes), so an interrupt
// still stops the work at once, and a load that ended well as the interrupt came is recorded
// before the process ends. `ended_well` lets this thread's recording steps run during the drain,
// as a change under way's do.
class AwaitedOutcome {
 public:
  AwaitedOutcome();
  ~AwaitedOutcome();
  AwaitedOutcome(const AwaitedOutcome&) = delete;
  AwaitedOutcome& operator=(const AwaitedOutcome&) = delete;
  void ended_well();

 private:
  bool recording_ = false;
};
// The drain's wait for the awaited outcomes, at most `bound`. Answers whether none is left.
bool wait_outcomes(std::chrono::milliseconds bound = SETTLE_WAIT);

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
