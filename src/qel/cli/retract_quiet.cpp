// A retract's standard output under -q: its errors alone.
#include <iostream>
#include <streambuf>
#include <string>

#include "qel/cli/retract_detail.hpp"

namespace qel::cli::retract::detail {

// Lines pass whole to the stream's own buffer, or not at all.
struct ErrorLinesOnly::Filter : std::streambuf {
  explicit Filter(std::streambuf* kept_in) : kept(kept_in) {}

  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    line.push_back(traits_type::to_char_type(c));
    if (line.back() == '\n') end_line();
    return c;
  }
  int sync() override { return kept->pubsync(); }

  // An ERROR line is kept, and so is each line after it indented below its stamp ("HH:MM:SS"
  // then four spaces or more): the reason it gives.
  void end_line() {
    const bool error = line.find("ERROR") != std::string::npos;
    const bool reason = kept_last && line.size() > 12 && line.compare(8, 4, "    ") == 0;
    kept_last = error || reason;
    if (kept_last) kept->sputn(line.data(), static_cast<std::streamsize>(line.size()));
    line.clear();
  }

  std::streambuf* kept;
  std::string line;
  bool kept_last = false;
};

ErrorLinesOnly::ErrorLinesOnly() : filter_(std::make_unique<Filter>(std::cout.rdbuf())) {
  std::cout.flush();
  std::cout.rdbuf(filter_.get());
}

ErrorLinesOnly::~ErrorLinesOnly() {
  std::cout.flush();
  if (!filter_->line.empty()) filter_->end_line();
  std::cout.rdbuf(filter_->kept);
  std::cout.flush();
}

}  // namespace qel::cli::retract::detail
