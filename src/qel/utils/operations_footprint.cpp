// The disk footprint of a run: budgeted measurements of the locations the system owns for a
// project, the staging intents open at a moment, and what one operation keeps of them (first,
// latest and peak sample, disk marks named by the code that makes scratch files, staging objects).
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "qel/core/best_effort.hpp"
#include "qel/core/errors.hpp"
#include "qel/core/files.hpp"
#include "qel/core/log.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/text.hpp"
#include "qel/core/threads.hpp"
#include "qel/core/timefmt.hpp"
#include "qel/utils/operations.hpp"
#include "qel/utils/siteprefs.hpp"

namespace qel::utils::operations {

namespace {

// Counts the .json names that are looked at, not the intents returned, so a file that fails to
// parse uses up a place as well.
constexpr std::size_t MAX_INTENTS = 200;
constexpr std::size_t MAX_MARK_SOURCE = 40;
constexpr std::size_t MAX_VIEW_MARKS = 20;
constexpr std::size_t MAX_VIEW_STAGING = 100;
// How much older than the run an intent may be and still count as the run's own.
constexpr double INTENT_TOLERANCE_S = 1.0;

// The names in a folder in listing order, "." and ".." left out; absent when it cannot be listed.
std::optional<std::vector<std::string>> _list_names(const std::string& dir) {
  // A folder that cannot be opened gives an absent value and an empty one gives an empty list.
  // system_tmp_bytes depends on the difference to tell "not measured" from "nothing there".
  DIR* d = ::opendir(dir.c_str());
  if (!d) return std::nullopt;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(d);
  return names;
}

// Lets sizes from samples be added and compared without checks at each use: a sample that is not
// an object, a missing key or a null counts as 0.
long long _value_of(const Value& sample, const char* key) {
  if (!sample.is_object()) return 0;
  auto it = sample.find(key);
  if (it == sample.end() || !it->is_number()) return 0;
  return it->get<long long>();
}

// The intent's "staging_object" as a text key; empty when it is not set.
std::string _staging_key(const Value& v) {
  if (is_empty(v)) return "";
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number()) return text_form(v);
  return json_text(v);
}

// A time as seconds since the epoch, from a number or from text that holds one; absent otherwise.
std::optional<double> _seconds(const Value& v) {
  double out = 0.0;
  if (v.is_number()) {
    out = v.get<double>();
  } else if (v.is_string()) {
    const std::string s = text::strip(v.get<std::string>());
    if (s.empty()) return std::nullopt;
    char* end = nullptr;
    out = std::strtod(s.c_str(), &end);
    // The number must run to the end of the stripped text, so "12.5" is taken and "12.5s" is
    // refused.
    if (end != s.c_str() + s.size()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // strtod also accepts "nan" and "inf" and overflows to infinity. A NaN would make the age
  // comparison in _sample_footprint false and let the intent through.
  if (!std::isfinite(out)) return std::nullopt;
  return out;
}

}  // namespace

namespace detail {

// Sums file sizes below a path with an explicit stack instead of recursion. The budget is checked
// after each listed folder, so even a budget of 0 measures the first one in full, and a single
// huge folder can overrun the deadline. A path that cannot be listed adds nothing and does not by
// itself make the result incomplete.
WalkResult walk_bytes(const std::string& path, double budget_s) {
  WalkResult r;
  const bool walked = best_effort("qel.utils.operations", "measuring the disk use of " + path, [&] {
    const auto clock = threads::clock();
    const double deadline = clock->now() + budget_s;
    // Depth first in listing order: the folders still to visit, the next one last.
    std::vector<std::string> pending{path};
    while (!pending.empty()) {
      const std::string dir = std::move(pending.back());
      pending.pop_back();
      auto names = _list_names(dir);
      if (!names) continue;
      std::vector<std::string> subdirs;
      for (const auto& name : *names) {
        const std::string full = paths::join(dir, name);
        struct stat st {};
        // stat follows links, so a link to a file counts with the size of the file it points to.
        if (::stat(full.c_str(), &st) != 0) continue;  // dangling link, or gone since the listing
        if (S_ISDIR(st.st_mode)) {
          struct stat lst {};
          // A link to a folder is neither entered nor counted.
          if (::lstat(full.c_str(), &lst) == 0 && !S_ISLNK(lst.st_mode)) subdirs.push_back(full);
          continue;
        }
        // This is the file's length, not the blocks allocated to it, so a sparse file counts in
        // full.
        r.bytes += static_cast<long long>(st.st_size);
        r.files += 1;
      }
      if (clock->now() >= deadline) {
        r.complete = false;
        return;
      }
      // Pushed in reverse because the next folder is taken from the back: for subfolders a and b,
      // b goes in first and a is visited next.
      for (auto it = subdirs.rbegin(); it != subdirs.rend(); ++it) pending.push_back(std::move(*it));
    }
  });
  // The lambda adds to r by reference, so a walk that broke off still holds what it had counted,
  // which must be marked as partial.
  if (!walked) r.complete = false;
  return r;
}

std::optional<long long> file_bytes(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<long long>(st.st_size);
}

// Measures just the entries of the temporary folder whose names start with SYSTEM_TMP_PREFIX,
// since other programs share that folder. One deadline covers them all.
WalkResult system_tmp_bytes(double budget_s) {
  WalkResult r;
  const bool walked = best_effort("qel.utils.operations", "measuring the system temporary folder", [&] {
    // The folder the system makes its own temporary files in (TMPDIR, else /tmp).
    const std::string tmp = std::filesystem::temp_directory_path().string();
    const auto clock = threads::clock();
    const double deadline = clock->now() + budget_s;
    auto names = _list_names(tmp);
    if (!names) {
      // Unlike in walk_bytes, a folder that cannot be listed makes the result incomplete, so that
      // its 0 is not read as a measured 0.
      r = {0, 0, false};
      return;
    }
    for (const auto& name : *names) {
      if (!text::starts_with(name, SYSTEM_TMP_PREFIX)) continue;
      const std::string full = paths::join(tmp, name);
      struct stat st {};
      if (::stat(full.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        // Each folder gets what is left of the shared budget: with 2.0 s allowed and 1.5 s used,
        // it may take 0.5 s. The floor of 0 keeps a passed deadline from becoming a negative
        // budget.
        WalkResult sub = walk_bytes(full, std::max(0.0, deadline - clock->now()));
        r.bytes += sub.bytes;
        r.files += sub.files;
        if (!sub.complete) {
          r.complete = false;
          return;
        }
      } else {
        r.bytes += static_cast<long long>(st.st_size);
        r.files += 1;
      }
      if (clock->now() >= deadline) {
        r.complete = false;
        return;
      }
    }
  });
  if (!walked) r.complete = false;
  return r;
}

std::vector<Value> staging_intents(const std::string& project_dir) {
  std::vector<Value> out;
  const std::string dir = paths::join(project_dir, ".qel", "staging");
  auto names = _list_names(dir);
  if (!names) return out;
  std::size_t kept = 0;
  for (const auto& name : *names) {
    if (!text::ends_with(name, ".json")) continue;
    // The count is compared before it is raised: names 1 to 200 see 0 to 199 and pass, and the
    // 201st sees 200 and ends the loop.
    if (kept++ == MAX_INTENTS) break;
    try {
      auto text = files::try_read_regular_text(paths::join(dir, name));
      if (!text) continue;
      Value v = parse_json(*text);
      if (v.is_object()) out.push_back(std::move(v));
    } catch (const std::exception& e) {
      log::get("qel.utils.operations")->debug("staging intent {} not read: {}", name, detail::repr(e));
    }
  }
  return out;
}

}  // namespace detail

Value footprint_sample(const std::string& project_dir) {
  const std::string state = paths::join(project_dir, ".qel");
  const WalkResult tmp = detail::walk_bytes(paths::join(state, "tmp"));
  const WalkResult target = detail::walk_bytes(siteprefs::dbt_target_path(project_dir));
  const WalkResult system = detail::system_tmp_bytes();
  const WalkResult staging = detail::walk_bytes(paths::join(state, "staging"));
  // Taken after the four walks, so the time marks the end of the measurement, not its start.
  const double at = timefmt::now();
  const auto cache = detail::file_bytes(paths::join(state, "cache.duckdb"));
  const auto metadata = detail::file_bytes(paths::join(state, "metadata.duckdb"));

  Value s = Value::object();
  s["at"] = at;
  // Null stands for a file that could not be measured, which keeps it apart from an existing file
  // of 0 bytes.
  s["cache_bytes"] = cache ? Value(*cache) : Value();
  s["metadata_bytes"] = metadata ? Value(*metadata) : Value();
  s["tmp_bytes"] = tmp.bytes + target.bytes + system.bytes;
  s["tmp_files"] = tmp.files + target.files + system.files;
  s["tmp_breakdown"] = Value{{"qel_tmp", tmp.bytes}, {"dbt_target", target.bytes}, {"system_tmp", system.bytes}};
  s["staging_bytes"] = staging.bytes;
  s["staging_files"] = staging.files;
  // One flag covers all four walks: if any of them was cut short, the totals are lower bounds.
  s["complete"] = tmp.complete && target.complete && system.complete && staging.complete;
  s["scope"] = "qel-owned";
  return s;
}

// ---------------------------------------------------------------------------------------------
// What one operation keeps

void Operation::_sample_footprint() {
  Value sample;
  try {
    sample = footprint_sample(project_dir);
  } catch (const std::exception&) {
    return;
  }
  for (const auto& intent : detail::staging_intents(project_dir)) {
    const std::string key = _staging_key(member(intent, "staging_object"));
    if (key.empty()) continue;
    const auto born = _seconds(member(intent, "started_at"));
    // Sorts out intents left by earlier runs. For a run started at 100.0 the limit is 99.0: an
    // intent from 99.2 is kept, one from 98.9 is skipped, and so is one without a readable time.
    if (!born || *born < started_at - INTENT_TOLERANCE_S) continue;
    std::lock_guard lock(_depth_lock);
    // The first sighting of an object stays, so first_seen does not move when later samples find
    // the same intent.
    if (_staging_seen_at.count(key)) continue;
    Value seen = Value::object();
    seen["staging_object"] = key;
    seen["target_object"] = member(intent, "target_object");
    seen["owner"] = member(intent, "owner");
    seen["started_at"] = *born;
    seen["first_seen"] = timefmt::now();
    // The size before the push is the index the new entry will get, so this line has to come
    // before the push_back.
    _staging_seen_at.emplace(key, _staging_seen.size());
    _staging_seen.push_back(std::move(seen));
  }
  // The peak is judged by temporary and staging bytes together. The cache and metadata databases
  // are left out of the weight.
  const long long weight = _value_of(sample, "tmp_bytes") + _value_of(sample, "staging_bytes");
  std::lock_guard lock(_depth_lock);
  if (!_fp_first) _fp_first = sample;
  _fp_last = sample;
  // Strictly greater, so of several equally heavy samples the earliest stays the peak.
  if (!_fp_peak || weight > _value_of(*_fp_peak, "tmp_bytes") + _value_of(*_fp_peak, "staging_bytes"))
    _fp_peak = sample;
}

// Returns the size measured now, while the mark keeps the largest size per source: after calls
// that find 500 and then 300 bytes, the second returns 300 and the mark stays at 500. A path that
// cannot be examined records nothing.
std::optional<long long> Operation::note_disk(const std::string& source, const std::string& path) {
  long long bytes = 0;
  long long files = 0;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  if (S_ISDIR(st.st_mode)) {
    const WalkResult walk = detail::walk_bytes(path);
    bytes = walk.bytes;
    files = walk.files;
  } else {
    bytes = static_cast<long long>(st.st_size);
    files = 1;
  }
  // The cut text is the key, so sources that are equal after the cut share one mark.
  const std::string key = text::cut(source, MAX_MARK_SOURCE);
  std::lock_guard lock(_depth_lock);
  auto it = _disk_mark_at.find(key);
  if (it == _disk_mark_at.end()) {
    _disk_mark_at.emplace(key, _disk_marks.size());
    _disk_marks.push_back(DiskMark{key, bytes, files, timefmt::now()});
  } else if (bytes > _disk_marks[it->second].bytes) {
    _disk_marks[it->second] = DiskMark{key, bytes, files, timefmt::now()};
  }
  return bytes;
}

// Adds up the largest size of each source. Those may come from different moments, so the sum can
// exceed what was on disk at any one time.
std::pair<long long, long long> Operation::_disk_mark_totals() const {
  std::vector<DiskMark> marks;
  {
    std::lock_guard lock(_depth_lock);
    marks = _disk_marks;
  }
  long long bytes = 0, files = 0;
  for (const auto& m : marks) {
    bytes += m.bytes;
    files += m.files;
  }
  return {bytes, files};
}

// Copies everything under one lock, so the parts belong to the same moment, and builds the view
// from the copies without holding up threads that record.
Value Operation::_footprint_view() const {
  std::vector<Value> staging;
  std::optional<Value> peak, first, last;
  std::vector<DiskMark> marks;
  std::size_t staging_count = 0;
  {
    std::lock_guard lock(_depth_lock);
    // The full count is kept beside the shortened list, so a reader can see that objects were left
    // out.
    staging_count = _staging_seen.size();
    const std::size_t shown = std::min(_staging_seen.size(), MAX_VIEW_STAGING);
    staging.assign(_staging_seen.begin(), _staging_seen.begin() + static_cast<std::ptrdiff_t>(shown));
    peak = _fp_peak;
    first = _fp_first;
    last = _fp_last;
    marks = _disk_marks;
  }
  long long mark_bytes = 0, mark_files = 0;
  for (const auto& m : marks) {
    mark_bytes += m.bytes;
    mark_files += m.files;
  }
  // Scratch files can come and go between two samples. If the sampled peak has 300 temporary bytes
  // and the marks add up to 200 + 250, the view shows 450 and sets from_marks. This changes the
  // copy and not _fp_peak, and without a sample there is no peak to raise.
  if (peak && mark_bytes > _value_of(*peak, "tmp_bytes")) {
    (*peak)["tmp_bytes"] = mark_bytes;
    (*peak)["tmp_files"] = mark_files;
    (*peak)["from_marks"] = true;
  }
  // Sorting and cutting come after the sum above, so marks dropped from the list still count in
  // the peak.
  std::stable_sort(marks.begin(), marks.end(), [](const DiskMark& a, const DiskMark& b) { return a.bytes > b.bytes; });
  if (marks.size() > MAX_VIEW_MARKS) marks.resize(MAX_VIEW_MARKS);

  Value view = Value::object();
  view["first"] = first ? *first : Value();
  view["last"] = last ? *last : Value();
  view["peak"] = peak ? *peak : Value();
  Value list = Value::array();
  for (const auto& m : marks)
    list.push_back(Value{{"source", m.source}, {"bytes", m.bytes}, {"files", m.files}, {"at", m.at}});
  view["disk_marks"] = std::move(list);
  Value objects = Value::array();
  for (auto& s : staging) objects.push_back(std::move(s));
  view["staging_objects"] = std::move(objects);
  view["staging_count"] = staging_count;
  return view;
}

// The result is absent when no operation is current as well as when the path cannot be examined.
// Being noexcept, it does its work inside detail::noting, since an exception that got out would
// end the process.
std::optional<long long> note_disk(const std::string& source, const std::string& path) noexcept {
  std::optional<long long> noted;
  detail::noting("noting the disk in use", [&] {
    if (auto op = current()) noted = op->note_disk(source, path);
  });
  return noted;
}

}  // namespace qel::utils::operations
