/*
 * Reads ISO 8601 stamps in two stages: a Reader walks the text with one cursor, and read_stamp
 * checks only the shape and collects the numbers into a Stamp. parse_iso_datetime then hands those
 * numbers to the runtime's datetime and timezone constructors, which judge the ranges. Bad shape
 * and range refusals both give None; any other Python error passes on.
 */
#include "python/iso_time.hpp"

#include <cstddef>
#include <optional>

#include "python/gil.hpp"

namespace kelvane::python {

namespace {

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool done() const { return pos_ == text_.size(); }
  bool peek(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
  bool accept(char c) {
    if (!peek(c)) return false;
    ++pos_;
    return true;
  }
  // Exactly `count` ASCII digits.
  std::optional<int> digits(int count) {
    // Checks the room left first, so a short tail fails without reading past the end.
    if (text_.size() - pos_ < static_cast<std::size_t>(count)) return std::nullopt;
    int value = 0;
    for (int i = 0; i < count; ++i) {
      char c = text_[pos_ + static_cast<std::size_t>(i)];
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    pos_ += static_cast<std::size_t>(count);
    return value;
  }
  // One or more ASCII digits read as a fraction, kept to microseconds.
  std::optional<int> micros() {
    int value = 0;
    int used = 0;
    std::size_t start = pos_;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      // Digits past the sixth are consumed but not kept, so ".1234567" gives 123456: cut, not
      // rounded.
      if (used < 6) {
        value = value * 10 + (text_[pos_] - '0');
        ++used;
      }
      ++pos_;
    }
    if (pos_ == start) return std::nullopt;
    // Pads a short fraction to six places: ".5" is read as 5 and becomes 500000 microseconds.
    for (; used < 6; ++used) value *= 10;
    return value;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

struct Stamp {
  // Seconds and microseconds default to zero because the seconds part is optional.
  int year, month, day, hour, minute, second = 0, micro = 0;
  bool zoned = false;
  int offset_minutes = 0;
};

std::optional<Stamp> read_stamp(std::string_view text) {
  Reader r(text);
  Stamp s{};
  auto year = r.digits(4);
  if (!year || !r.accept('-')) return std::nullopt;
  auto month = r.digits(2);
  if (!month || !r.accept('-')) return std::nullopt;
  auto day = r.digits(2);
  if (!day) return std::nullopt;
  if (!(r.accept('T') || r.accept('t') || r.accept(' '))) return std::nullopt;
  auto hour = r.digits(2);
  if (!hour || !r.accept(':')) return std::nullopt;
  auto minute = r.digits(2);
  if (!minute) return std::nullopt;
  s.year = *year, s.month = *month, s.day = *day, s.hour = *hour, s.minute = *minute;
  if (r.accept(':')) {
    auto second = r.digits(2);
    if (!second) return std::nullopt;
    s.second = *second;
    if (r.accept('.') || r.accept(',')) {
      auto micro = r.micros();
      if (!micro) return std::nullopt;
      s.micro = *micro;
    }
  }
  if (r.accept('Z') || r.accept('z')) {
    s.zoned = true;
  } else if (r.peek('+') || r.peek('-')) {
    int sign = 1;
    if (r.accept('-')) sign = -1;
    else r.accept('+');
    auto oh = r.digits(2);
    if (!oh) return std::nullopt;
    int om = 0;
    // An hour-only offset must end the text; otherwise the colon is optional, so "+0530" and
    // "+05:30" both give 330 minutes.
    if (!r.done()) {
      r.accept(':');
      auto m = r.digits(2);
      // Minute 60 is refused here because the runtime would take "+05:60" as a valid 360-minute
      // offset.
      if (!m || *m > 59) return std::nullopt;
      om = *m;
    }
    s.zoned = true;
    // The sign covers the whole offset: "-05:30" gives -330.
    s.offset_minutes = sign * (*oh * 60 + om);
  }
  // Any trailing text, such as a second zone or a space, refuses the stamp.
  if (!r.done()) return std::nullopt;
  return s;
}

}  // namespace

Ref parse_iso_datetime(std::string_view text) {
  std::optional<Stamp> s = read_stamp(text);
  // Bad shape returns None before datetime is even imported.
  if (!s) return py::none();
  Ref dt = import_module("datetime");
  Ref moment;
  CaughtError refused = python_error([&] {
    Ref tz = py::none();
    // "-00:00" also has offset zero and so gets timezone.utc, like "Z".
    if (s->zoned) {
      tz = s->offset_minutes == 0
               ? get_attr(get_attr(dt, "timezone"), "utc")
               : call_method(dt, "timezone", call_method(dt, "timedelta", py::arg("minutes") = s->offset_minutes));
    }
    moment = call_method(dt, "datetime", s->year, s->month, s->day, s->hour, s->minute, s->second, s->micro, tz);
  });
  // The runtime decides which dates, times and offsets exist (leap years,
  // day 31, offsets of a day or more); only that refusal means "no time".
  if (refused && refused.matches(PyExc_ValueError)) return py::none();
  // Errors other than ValueError, such as a failing import, pass on unchanged.
  if (refused) refused.raise();
  return moment;
}

}  // namespace kelvane::python
