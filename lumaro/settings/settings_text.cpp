// The settings table as people read it: Markdown for the documents, plain
// wrapped text for --help.
#include <algorithm>
#include <string>
#include <string_view>

#include "lumaro/settings/command_line.h"
#include "lumaro/settings/settings.h"

namespace lumaro {
namespace {

// --help fits a terminal of 80 columns.
constexpr std::size_t helpWidth = 79;
constexpr std::string_view helpIndent = "    ";

// This text goes to wrapped() without passing through withoutBackticks(), so it must not contain
// backticks itself.
constexpr std::string_view helpIntroduction =
    "lumaro serves POST /process: it downloads the URL in the body's \"img\" member and "
    "answers a WebP picture as PNG, anything else unchanged. Its settings are environment "
    "variables, read once at start; one that is unset or empty keeps its default, and a value "
    "that does not parse ends the start with status 2. Booleans are 0 or 1 (false or true). "
    "Downloads go through the proxies of HTTP_PROXY and HTTPS_PROXY (or http_proxy, "
    "https_proxy) except for the hosts of NO_PROXY (no_proxy).";

std::string withoutBackticks(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != '`') out += c;
  }
  return out;
}

// text in lines of at most helpWidth, each starting with indent; a word
// longer than a line stands alone on its own.
std::string wrapped(std::string_view text, std::string_view indent) {
  std::string out;
  std::string line(indent);
  std::size_t at = 0;
  while (at < text.size()) {
    // After the last word find() returns npos, and min() turns that into the end of the text.
    const std::size_t end = std::min(text.find(' ', at), text.size());
    const std::string_view word = text.substr(at, end - at);
    at = end + 1;
    // Two spaces in a row give an empty word. Skipping it makes any run of spaces print as one.
    if (word.empty()) continue;
    // The 1 is the space before the word: a line of 70 characters still takes a word of 8 (79),
    // but one of 9 starts a new line. The first condition keeps an overlong word from leaving a
    // line of bare indent before it.
    if (line.size() > indent.size() && line.size() + 1 + word.size() > helpWidth) {
      out += line + "\n";
      line = indent;
    }
    if (line.size() > indent.size()) line += ' ';
    line += word;
  }
  // Text without any words leaves only the indent in line, and then nothing is written.
  if (line.size() > indent.size()) out += line + "\n";
  return out;
}

}  // namespace

std::string settingsMarkdownTable() {
  std::string table =
      "| variable | default | meaning | reason |\n"
      "|---|---|---|---|\n";
  // Each row must stay on one line, so a newline or a bare | in a setting's texts would break the
  // table.
  for (const SettingRow& row : settingsTable()) {
    table.append("| `").append(row.Name).append("` | ").append(row.Default).append(" | ");
    table.append(row.Meaning).append(" | ").append(row.Reason).append(" |\n");
  }
  return table;
}

std::string settingsDefinitionList() {
  std::string list;
  for (const SettingRow& row : settingsTable()) {
    list.append("`").append(row.Name).append("` (default: ").append(row.Default).append(")\n");
    // The colon marks the definition of the term above it, and the blank line ends the entry.
    list.append(":   ").append(row.Meaning).append(" Why: ").append(row.Reason).append("\n\n");
  }
  return list;
}

std::string helpText() {
  std::string text = std::string(usageLine) + "\n\n" + wrapped(helpIntroduction, "");
  for (const SettingRow& row : settingsTable()) {
    text.append("\n").append(row.Name).append(" (default: ");
    text.append(withoutBackticks(row.Default)).append(")\n");
    text += wrapped(withoutBackticks(row.Meaning), helpIndent);
    // The prefix is added before wrapping so that it counts towards the width of the first line.
    std::string reason = "Why: ";
    reason += withoutBackticks(row.Reason);
    text += wrapped(reason, helpIndent);
  }
  return text;
}

}  // namespace lumaro
