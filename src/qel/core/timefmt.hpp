// Time stamps and ISO-8601.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qel::timefmt {

// Days since 1970-01-01 of a proleptic Gregorian date (no range check).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d);

// Seconds since the epoch, with fraction.
double now();
// strftime of the UTC calendar time of `epoch`; "%f" gives the six-digit microseconds. As in
// Python's datetime, the fraction is rounded half-to-even to microseconds (carrying into the second
// when it rounds up to a whole one) and the seconds are those of the instant, never rounded up:
// 3661.9 is "01:01:01". Throws qel::Error for a non-finite or absurdly large epoch.
std::string format_utc(double epoch, std::string_view fmt);
std::string format_local(double epoch, std::string_view fmt);
// "HH:MM:SS" in UTC.
std::string utc_hms(double epoch);
// "2026-01-02T03:04:05.123456+00:00" (UTC); the fraction only when it is not zero, never with micro
// false; with z, "Z" for the offset.
std::string iso_utc(double epoch, bool micro = true, bool z = false);
// "2026-01-02T03:04:05.123456" of local time with its offset ("+01:00").
std::string iso_local(double epoch, bool micro = true);
// Parses "YYYY-MM-DD", "YYYY-MM-DD[T ]HH:MM[:SS[.f]]" (1 to 9 fraction digits) with optional "Z"
// or "+HH:MM"/"+HHMM"/"-HH:MM"/"-HHMM"; a time without an offset is taken as UTC. Absent when the
// text is not such a time, or names a date or time that does not exist (2026-02-30, 24:00).
std::optional<double> parse_iso(std::string_view s);

}  // namespace qel::timefmt
