/*
 * Turns the arguments after the program name into one parsed record, with -name and --name meaning
 * the same. parseOptions walks the list and hands each option to parseOne, which moves the shared
 * index past what it used and writes into the same record. A false return ends the walk at once,
 * with error or help set and positional left empty; options stored earlier stay in the record.
 * Nothing is printed here, so the caller has to look at help and error first.
 */
#include "app/flags.h"

#include <cctype>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "base/strfmt.h"

namespace {

// Double-quoted, with backslash escapes for quotes and control bytes.
std::string quote(const std::string& s) {
  std::string out = "\"";
  for (const char ch : s) {
    // Unsigned, or bytes from 0x80 up would count as below 0x20 where char is signed; they pass
    // through unchanged.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    default:
      if (c < 0x20 || c == 0x7F) {
        out += strfmt("\\x%02x", c);
      } else {
        out += ch;
      }
    }
  }
  return out + "\"";
}

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Above every base, so the d >= base test in parseInt rejects it.
  return 99;
}

// Decimal, 0x/0X hexadecimal or 0-prefixed octal, with an optional sign, into 64 bits.
// Returns "" or the reason: "parsing \"v\": invalid syntax" / "... value out of range".
std::string parseInt(const std::string& v, long long& out) {
  const std::string syntax = "parsing " + quote(v) + ": invalid syntax";
  size_t i = 0;
  bool negative = false;
  if (i < v.size() && (v[i] == '+' || v[i] == '-')) negative = v[i++] == '-';
  int base = 10;
  // A prefix needs a character after the zero, so "0" alone stays decimal, "010" gives 8 and "0x"
  // ends as a syntax error.
  if (v.size() - i > 1 && v[i] == '0' && (v[i + 1] == 'x' || v[i + 1] == 'X')) {
    base = 16;
    i += 2;
  } else if (v.size() - i > 1 && v[i] == '0') {
    base = 8;
    i += 1;
  }
  if (i >= v.size()) return syntax;
  // The largest magnitude allowed: the negative side reaches one further, so -9223372036854775808
  // still parses.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t value = 0;
  bool range = false;
  for (; i < v.size(); ++i) {
    const int d = digitValue(v[i]);
    if (d >= base) return syntax;
    // Tested before multiplying, so value never wraps: after 922337203685477580 a final 7 fits and
    // an 8 does not. The loop still runs on, as a bad digit later makes it a syntax error instead.
    if (value > (limit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) range = true;
    if (!range) value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  if (range) return "parsing " + quote(v) + ": value out of range";
  // Negated while unsigned, since 2^63 has no positive long long.
  out = negative ? static_cast<long long>(0 - value) : static_cast<long long>(value);
  return "";
}

bool parseBool(const std::string& v, bool& out) {
  static const std::set<std::string> truths = {"1", "t", "T", "TRUE", "true", "True"};
  static const std::set<std::string> falsehoods = {"0", "f", "F", "FALSE", "false", "False"};
  if (truths.count(v) != 0) {
    out = true;
    return true;
  }
  if (falsehoods.count(v) != 0) {
    out = false;
    return true;
  }
  return false;
}

// Handles one option argument at args[i]; advances i past what it used.
// Returns false when parsing must stop (error or help in r).
bool parseOne(const std::vector<std::string>& args, size_t& i, parsed& r) {
  const std::string& arg = args[i++];
  // arg[1] exists because parseOptions passes on only arguments of two or more characters.
  const size_t dashes = arg[1] == '-' ? 2 : 1;
  std::string name = arg.substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    r.error = "bad flag syntax: " + arg;
    return false;
  }
  std::string value;
  // Only the first '=' splits: "-port=a=b" gives the value "a=b".
  const size_t eq = name.find('=');
  const bool joined = eq != std::string::npos;
  if (joined) {
    value = name.substr(eq + 1);
    name.resize(eq);
  }
  // Never takes the next argument as its value: in "-verify false" the word false becomes the
  // first positional.
  if (name == "verify") {
    if (joined && !parseBool(value, r.opts.verify)) {
      r.error = "invalid boolean value " + quote(value) + " for -" + name + ": parsing " +
                quote(value) + ": invalid syntax";
      return false;
    }
    if (!joined) r.opts.verify = true;
    return true;
  }
  if (name != "port" && name != "baud") {
    if (name == "h" || name == "help") {
      r.help = true;
    } else {
      r.error = "flag provided but not defined: -" + name;
    }
    return false;
  }
  if (!joined) {
    if (i >= args.size()) {
      r.error = "flag needs an argument: -" + name;
      return false;
    }
    value = args[i++];  // taken even when it starts with a dash
  }
  if (name == "port") {
    r.opts.port = value;
    r.portGiven = true;
    return true;
  }
  // parseInt stores only on success, so a bad value leaves baud as it was.
  const std::string why = parseInt(value, r.opts.baud);
  if (!why.empty()) {
    r.error = "invalid value " + quote(value) + " for flag -" + name + ": " + why;
    return false;
  }
  return true;
}

}  // namespace

parsed parseOptions(const std::vector<std::string>& args) {
  parsed r;
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // first positional, or a lone "-"
    if (arg == "--") {
      ++i;
      break;
    }
    if (!parseOne(args, i, r)) return r;
  }
  r.positional.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return r;
}

std::string usageText(const std::string& program) {
  return "Usage of " + program +
         ":\n"
         "  -baud int\n"
         "    \tserial baud (default 9600)\n"
         "  -port string\n"
         "    \tserial port (default \"COM1\")\n"
         "  -verify\n"
         "    \tverify after write\n";
}
