// The settings table and the parsers of its values.
#include "lumaro/settings/settings.h"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <cstdint>

#include "lumaro/limits.h"

namespace lumaro {
namespace {

// A value is quoted in an error line up to this many bytes: enough to
// recognise it, while a stray 100 KiB value still gives one short line.
constexpr std::size_t quotedValueBytes = 80;

// The value in double quotes, on one line: quotes, backslashes and control
// bytes escaped, cut after quotedValueBytes.
std::string quoted(std::string_view value) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  // The limit counts bytes of the value, not of the output: a control byte grows to four
  // characters, so 80 of them fill 320 between the quotes.
  for (std::size_t i = 0; i < value.size() && i < quotedValueBytes; ++i) {
    // Plain char may be signed: a UTF-8 byte such as 0xc3 would then be negative, pass for a
    // control byte and index hex out of range. As unsigned, bytes from 0x80 up are copied
    // unchanged.
    const auto byte = static_cast<unsigned char>(value[i]);
    if (byte == '"' || byte == '\\') {
      out += '\\';
      out += value[i];
    } else if (byte < 0x20 || byte == 0x7f) {
      out += "\\x";
      out += hex[byte >> 4];
      out += hex[byte & 0xf];
    } else {
      out += value[i];
    }
  }
  // The dots stand outside the closing quote, which tells a cut value from one that itself ends in
  // dots. A value of exactly 80 bytes is shown whole, without them.
  out += value.size() > quotedValueBytes ? "\"..." : "\"";
  return out;
}

// The second argument completes the sentence, so callers pass a noun phrase: "a positive whole
// number" for the value x gives "x" is not a positive whole number.
Error invalid(std::string_view value, std::string_view what) {
  return Error(quoted(value) + " is not " + std::string(what));
}

// Only ASCII digits, nothing around them: from_chars alone would take a sign.
std::optional<std::uint64_t> wholeNumber(std::string_view text) {
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Both tests are needed: a number too large for 64 bits sets error, while "80x" reads as 80
  // without one and leaves end at the x.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

constexpr std::string_view listenForms = ":PORT, IPV4:PORT or [IPV6]:PORT with PORT 1 to 65535";

// ":PORT", "IPV4:PORT" or "[IPV6]:PORT". Port 0 is refused: the kernel would
// pick a port and nobody would be told which.
Result<ListenAddress> parseListenAddress(std::string_view value) {
  // The last colon splits, since an IPv6 host has colons of its own: "[::1]:8080" gives the host
  // "[::1]" and the port "8080". An unbracketed "::1" splits into ":" and "1", and the IPv4 check
  // below refuses it.
  const std::size_t colon = value.rfind(':');
  if (colon == std::string_view::npos) return invalid(value, listenForms);
  std::string_view host = value.substr(0, colon);
  const std::optional<std::uint64_t> port = wholeNumber(value.substr(colon + 1));
  // The range is checked on the 64-bit value, before the cast to unsigned short could turn 65537
  // into 1.
  if (!port || *port == 0 || *port > 65535) return invalid(value, listenForms);
  unsigned char parsed[16];
  // The size test keeps front() and back() off the empty host of ":8080". "[]:8080" does enter
  // here and is refused, because the empty text between the brackets is no IPv6 address.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    // The copy supplies the terminating NUL that inet_pton needs; the view ends in the middle of
    // value. Only the verdict counts, the bytes in parsed are not used.
    if (inet_pton(AF_INET6, std::string(host).c_str(), parsed) != 1) {
      return invalid(value, listenForms);
    }
  } else if (!host.empty() && inet_pton(AF_INET, std::string(host).c_str(), parsed) != 1) {
    return invalid(value, listenForms);
  }
  return ListenAddress{std::string(host), static_cast<unsigned short>(*port)};
}

// Every boolean setting takes the same four words.
Result<bool> parseBoolean(std::string_view value) {
  if (value == "1" || value == "true") return true;
  if (value == "0" || value == "false") return false;
  return invalid(value, "0 or 1 (false or true)");
}

// Like the other row parsers, this assigns its one field only after the value has passed, so a
// refused value leaves settings as it was.
Status parseListen(std::string_view value, Settings& settings) {
  Result<ListenAddress> address = parseListenAddress(value);
  if (!address) return address.error();
  settings.Listen = *address;
  return Status();
}

Status parseAdminListen(std::string_view value, Settings& settings) {
  Result<ListenAddress> address = parseListenAddress(value);
  if (!address) return address.error();
  settings.AdminListen = *address;
  return Status();
}

Status parseThreads(std::string_view value, Settings& settings) {
  const std::optional<std::uint64_t> threads = wholeNumber(value);
  if (!threads || *threads == 0) return invalid(value, "a positive whole number");
  if (*threads > limits::maxThreads) {
    return invalid(value, "at most " + std::to_string(limits::maxThreads) + " threads");
  }
  settings.Threads = static_cast<unsigned>(*threads);
  return Status();
}

Status parseLog(std::string_view value, Settings& settings) {
  if (value == "off") {
    settings.Log = LogLevel::off;
  } else if (value == "error") {
    settings.Log = LogLevel::error;
  } else if (value == "access") {
    settings.Log = LogLevel::access;
  } else {
    return invalid(value, "off, error or access");
  }
  return Status();
}

Status parseAllowLoopback(std::string_view value, Settings& settings) {
  Result<bool> allow = parseBoolean(value);
  if (!allow) return allow.error();
  settings.Fetching.AllowLoopback = *allow;
  return Status();
}

Status parseAllowPrivate(std::string_view value, Settings& settings) {
  Result<bool> allow = parseBoolean(value);
  if (!allow) return allow.error();
  settings.Fetching.AllowPrivate = *allow;
  return Status();
}

Status parseUpstreamIdleTimeout(std::string_view value, Settings& settings) {
  const std::optional<std::uint64_t> seconds = wholeNumber(value);
  // Zero passes here, unlike in parseThreads, because it is the value that turns the bound off.
  if (!seconds || *seconds > limits::maxUpstreamIdleTimeoutSeconds) {
    return invalid(value, "a whole number of seconds from 0 to " +
                              std::to_string(limits::maxUpstreamIdleTimeoutSeconds));
  }
  settings.Fetching.UpstreamIdleTimeout = std::chrono::seconds(*seconds);
  return Status();
}

// Row order is the order of reading, so it decides which of several wrong values is reported. The
// default column is only text: readSettings never applies it, so a changed default must be changed
// in Settings as well. The array size has to follow the number of rows.
constexpr std::array<SettingRow, 7> rows{{
    {"LUMARO_LISTEN", "`:8080`",
     "The service's address and port: `:PORT` (every local address, IPv6 and IPv4), "
     "`IPV4:PORT` or `[IPV6]:PORT`; PORT from 1 to 65535.",
     "The port lumaro has always served. Port 0 is refused: the kernel would pick a port and "
     "nobody would be told which.",
     parseListen},
    {"LUMARO_ADMIN_LISTEN", "unset",
     "The admin listener's address and port, in the same forms; unset, there is none.",
     "Without it the process opens exactly one port, as it always has.", parseAdminListen},
    {"LUMARO_THREADS", "the CPUs the process may use",
     "I/O threads, and as many conversion threads for small and for large work; the band "
     "workers are one fewer, since each conversion thread works on its own bands too. A "
     "whole number from 1 to 1024.",
     "The default counts the CPUs in the affinity mask, capped by the cgroup's CPU quota "
     "(rounded up): a container given 2 CPUs runs 2 I/O threads, not one per core of the host.",
     parseThreads},
    {"LUMARO_LOG", "`off`",
     "`off`, `error` (a line for each error answer, and for start and stop) or `access` (a "
     "line for every request), on standard error.",
     "The service's own code writes nothing unless asked to.", parseLog},
    {"LUMARO_ALLOW_LOOPBACK", "`0`",
     "`1` lets fetches reach loopback (127.0.0.0/8, ::1) and the unspecified addresses "
     "(0.0.0.0/8, ::).",
     "A client must not be able to read what listens only on the service's own host; tests "
     "and demos that run their upstream there set `1`.",
     parseAllowLoopback},
    {"LUMARO_ALLOW_PRIVATE", "`1`",
     "`0` refuses the private ranges too: 10/8, 172.16/12, 192.168/16, 100.64/10, fc00::/7.",
     "Many callers keep their images on private addresses.", parseAllowPrivate},
    {"LUMARO_UPSTREAM_IDLE_TIMEOUT", "`60`",
     "Seconds an upstream may send nothing (connect, head or body) before its fetch fails; "
     "`0` turns the bound off. At most 86400.",
     "nginx's `proxy_read_timeout`: without a bound a silent upstream holds a descriptor and "
     "memory for ever.",
     parseUpstreamIdleTimeout},
}};

}  // namespace

// The span points into rows, which has static storage, so callers may keep it for the whole run.
std::span<const SettingRow> settingsTable() { return rows; }

// Starts from the values Settings gives itself and lets the parser of each variable that is set
// overwrite its field. The first refused value ends the loop, and the caller gets the error
// instead of half-read settings.
Result<Settings> readSettings(const LookupVariable& lookup) {
  Settings settings;
  for (const SettingRow& row : rows) {
    const std::string name(row.Name);
    const std::optional<std::string> value = lookup(name);
    // A variable that is set but empty counts as unset: "LUMARO_LISTEN=" keeps the default and
    // never reaches the parser.
    if (!value || value->empty()) continue;
    if (Status parsed = row.Parse(*value, settings); !parsed.ok()) {
      // The parsers quote only the value, so the variable's name is added here.
      return Error::wrap(name, parsed.error());
    }
  }
  return settings;
}

// Undoes parseListenAddress, which stores the host without brackets. Only an IPv6 host contains a
// colon, so "::1" with 8080 gives "[::1]:8080", and an empty host gives ":8080".
std::string formatListenAddress(const ListenAddress& address) {
  // Appended piece by piece: g++ 12 at -O3 takes "[" + host for an
  // overlapping copy and warns.
  const bool bracketed = address.Host.find(':') != std::string::npos;
  std::string text;
  if (bracketed) text += '[';
  text += address.Host;
  if (bracketed) text += ']';
  text += ':';
  text += std::to_string(address.Port);
  return text;
}

}  // namespace lumaro
