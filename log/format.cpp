// Printf-style formatting of the system's message texts.
#include "log/format.h"

#include <fmt/format.h>

#include <cstdlib>

namespace logging {
namespace {

// Writes value / 10^precision with trailing fractional zeros removed, as the
// standard time-span text does ("1.5", "300").
void AppendFraction(std::string& out, uint64_t value, int precision) {
  // Becomes 10^precision; the largest precision used here, 9, is far within 64 bits.
  uint64_t scale = 1;
  for (int i = 0; i < precision; ++i) scale *= 10;
  out += std::to_string(value / scale);
  uint64_t frac = value % scale;
  if (frac == 0) return;
  // Padding to the full precision keeps leading zeros: 1050 with precision 3 leaves 50, written
  // "050" and trimmed to "05", giving "1.05". Without it the text would read "1.5".
  std::string digits = fmt::format("{:0{}}", frac, precision);
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  out += '.';
  out += digits;
}

}  // namespace

std::string DurationText(int64_t nanoseconds) {
  if (nanoseconds == 0) return "0s";
  std::string out;
  // Work on the magnitude as unsigned so the most negative value is safe.
  uint64_t u = nanoseconds < 0 ? uint64_t(0) - uint64_t(nanoseconds) : uint64_t(nanoseconds);
  if (nanoseconds < 0) out += '-';
  if (u < 1000) {
    out += std::to_string(u) + "ns";
    return out;
  }
  if (u < 1000000) {
    AppendFraction(out, u, 3);
    out += "µs";
    return out;
  }
  if (u < 1000000000) {
    AppendFraction(out, u, 6);
    out += "ms";
    return out;
  }
  const uint64_t second = 1000000000;
  // Each larger unit is taken out before the next is computed: 5400 seconds give 1 hour, the
  // remaining 1800 give 30 minutes, and 0 seconds are left, so the text is "1h30m0s".
  uint64_t hours = u / (3600 * second);
  u -= hours * 3600 * second;
  uint64_t minutes = u / (60 * second);
  u -= minutes * 60 * second;
  if (hours > 0) out += std::to_string(hours) + "h";
  // Once hours are written, zero minutes are too, so two hours read "2h0m0s" and not "2h0s".
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  AppendFraction(out, u, 9);
  out += 's';
  return out;
}

namespace detail {

std::string IntegerText(long long v) { return fmt::format("{}", v); }
std::string UnsignedText(unsigned long long v) { return fmt::format("{}", v); }
std::string FloatText(double v) { return fmt::format("{}", v); }
std::string PointerText(const void* p) {
  if (p == nullptr) return "0x0";
  return fmt::format("0x{:x}", reinterpret_cast<uintptr_t>(p));
}

}  // namespace detail

// Goes through the format once, and each verb except "%%" takes the next argument. The single
// character after the percent sign is the verb; there are no widths or flags, so "%5d" writes the
// argument followed by a "d".
std::string FormatArgs(std::string_view format, const FormatArg* args, size_t count) {
  std::string out;
  out.reserve(format.size() + count * 8);
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    // A percent sign at the very end has no verb and is copied as it is.
    if (c != '%' || i + 1 == format.size()) {
      out += c;
      continue;
    }
    char verb = format[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    // Too few arguments leave a mark in the text instead of reading past the array.
    if (next >= count) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const FormatArg& arg = args[next++];
    switch (verb) {
      case 'p':
      case 'x':
        if (arg.is_pointer) {
          out += fmt::format("0x{:x}", arg.address);
        } else {
          // Writes the bytes of the text form, not the numeric value: 42 becomes "3432". Going
          // through unsigned char keeps bytes from 0x80 up at two digits.
          for (unsigned char ch : arg.text) out += fmt::format("{:02x}", ch);
        }
        break;
      case 'q':
        out += '"';
        for (char ch : arg.text) {
          // Only quotes and backslashes are escaped; a line break inside the text stays a line
          // break.
          if (ch == '"' || ch == '\\') out += '\\';
          out += ch;
        }
        out += '"';
        break;
      default:  // v, s, d and anything else: the natural text
        out += arg.text;
    }
  }
  // Surplus arguments are appended, so a mismatch shows in the message and no value is lost.
  if (next < count) {
    out += "%!(EXTRA ";
    for (size_t i = next; i < count; ++i) {
      if (i > next) out += ", ";
      out += args[i].text;
    }
    out += ')';
  }
  return out;
}

}  // namespace logging
