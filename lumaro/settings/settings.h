// Everything an operator can set, read once from the environment at start.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lumaro/fetch/fetch_settings.h"
#include "lumaro/result.h"

namespace lumaro {

// An address and port to listen on; an empty Host means every local address.
struct ListenAddress {
  std::string Host;
  unsigned short Port = 0;
};

enum class LogLevel {
  off,     // the service's own code writes nothing
  error,   // one line per error answer, and start and stop
  access,  // one line per request
};

struct Settings {
  ListenAddress Listen{"", 8080};
  std::optional<ListenAddress> AdminListen;  // unset: no admin listener
  unsigned Threads = 0;                      // 0: the CPUs the process may use
  LogLevel Log = LogLevel::off;
  FetchSettings Fetching;
};

// The value of an environment variable, or nothing when it is unset; a seam,
// so that tests need no real environment.
using LookupVariable = std::function<std::optional<std::string>(const std::string& name)>;

// Reads every setting of settingsTable() through lookup. A variable that is
// unset or empty keeps its default (as the proxy variables do: systemd's
// `Environment=NAME=` and `docker run -e NAME=` set an empty value). A value
// that does not parse is an error naming the variable and the value:
//   LUMARO_THREADS: "abc" is not a positive whole number
Result<Settings> readSettings(const LookupVariable& lookup);

// One setting, as --help, docs/operating.md and lumaro(8) show it. The
// texts are Markdown; parse reads a non-empty value into the settings, or
// says what is wrong with it (the variable's name and value are added).
struct SettingRow {
  std::string_view Name;
  std::string_view Default;
  std::string_view Meaning;
  std::string_view Reason;
  Status (*Parse)(std::string_view value, Settings& settings);
};

// Every setting, in the order the documents list them: the one source of
// their names, defaults, meanings and reasons.
std::span<const SettingRow> settingsTable();

// The settings table as a Markdown pipe table, as docs/operating.md holds it
// word for word.
std::string settingsMarkdownTable();

// The same as a Markdown definition list, as lumaro(8) holds it word for
// word: a manual page's narrow columns cannot take the table.
std::string settingsDefinitionList();

// The text of `lumaro --help`: usage, then each setting with its default,
// meaning and reason, wrapped for a terminal.
std::string helpText();

// An address as LUMARO_LISTEN takes it: ":8080", "127.0.0.1:9090",
// "[::1]:9090".
std::string formatListenAddress(const ListenAddress& address);

}  // namespace lumaro
