// Tests of the settings: what each variable's values become, the one line a
// wrong value gets, and the table that --help and the documents show.
#include "lumaro/settings/settings.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "lumaro/limits.h"

namespace lumaro {
namespace {

using Environment = std::map<std::string, std::string>;

// Serves readSettings from a map in place of the process environment, so no test touches real
// variables and tests cannot affect each other. The lambda holds environment by reference, which
// is enough because the map outlives the readSettings call.
Result<Settings> readFrom(const Environment& environment) {
  return readSettings([&](const std::string& name) -> std::optional<std::string> {
    auto found = environment.find(name);
    // A missing key is reported as unset, while a key with "" is reported as set but empty. The
    // two reach readSettings as different answers, and AnEmptyValueKeepsTheDefault relies on that.
    if (found == environment.end()) return std::nullopt;
    return found->second;
  });
}

TEST(SettingsTest, DefaultsWhenNothingIsSet) {
  Result<Settings> settings = readFrom({});
  // ASSERT rather than EXPECT: it leaves the test here on an error, so the lines below never
  // dereference a result that holds no settings.
  ASSERT_TRUE(settings.ok()) << settings.error().message();
  EXPECT_EQ(settings->Listen.Host, "");
  EXPECT_EQ(settings->Listen.Port, 8080);
  EXPECT_FALSE(settings->AdminListen.has_value());
  EXPECT_EQ(settings->Threads, 0u);
  EXPECT_EQ(settings->Log, LogLevel::off);
  EXPECT_FALSE(settings->Fetching.AllowLoopback);
  EXPECT_TRUE(settings->Fetching.AllowPrivate);
  EXPECT_EQ(settings->Fetching.UpstreamIdleTimeout, std::chrono::seconds(60));
}

TEST(SettingsTest, AnEmptyValueKeepsTheDefault) {
  Environment environment;
  // The names come from the table itself, so a setting added there is also tried with an empty
  // value without a change here.
  for (const SettingRow& row : settingsTable()) environment[std::string(row.Name)] = "";
  Result<Settings> settings = readFrom(environment);
  ASSERT_TRUE(settings.ok()) << settings.error().message();
  EXPECT_EQ(settings->Listen.Port, 8080);
  EXPECT_EQ(settings->Threads, 0u);
  // This default is true, so an empty value read as false would show up here. A field whose
  // default is 0 or false could not reveal that mistake.
  EXPECT_TRUE(settings->Fetching.AllowPrivate);
}

// Each value makes a round trip: it is parsed into Host and Port, both are compared, and
// formatListenAddress must then give the text back. For example, "[::1]:9090" becomes Host "::1"
// and Port 9090, and formatting has to put the brackets back.
TEST(SettingsTest, ListenAddressForms) {
  struct Case {
    std::string value;
    std::string host;
    unsigned short port;
  };
  // Ports 1 and 65535 are the two ends of the accepted range. The brackets of an IPv6 address
  // belong to the notation and are not kept in Host.
  const Case cases[] = {
      {":8080", "", 8080},           {":1", "", 1},
      {":65535", "", 65535},         {"127.0.0.1:9090", "127.0.0.1", 9090},
      {"0.0.0.0:80", "0.0.0.0", 80}, {"[::1]:9090", "::1", 9090},
      {"[::]:8080", "::", 8080},     {"[2001:db8::7]:443", "2001:db8::7", 443},
      {":08080", "", 8080},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // Both variables must accept the same forms. Each pass sets just one of them, so a value
    // cannot arrive through the other.
    for (const char* name : {"LUMARO_LISTEN", "LUMARO_ADMIN_LISTEN"}) {
      Result<Settings> settings = readFrom({{name, c.value}});
      ASSERT_TRUE(settings.ok()) << settings.error().message();
      const ListenAddress& address =
          std::string(name) == "LUMARO_LISTEN" ? settings->Listen : settings->AdminListen.value();
      EXPECT_EQ(address.Host, c.host);
      EXPECT_EQ(address.Port, c.port);
      // ":08080" is the one case that does not come back as written: the port is kept as a number,
      // so its leading zero is lost and ":8080" is expected.
      EXPECT_EQ(formatListenAddress(address), c.value == ":08080" ? ":8080" : c.value);
    }
  }
}

TEST(SettingsTest, ValuesOfTheOtherSettings) {
  struct Case {
    // Each case carries its own check as a plain function pointer. Lambdas without captures
    // convert to it, so a case can look at whichever field its variable sets.
    Environment environment;
    bool (*holds)(const Settings&);
  };
  // The accepted ends of the ranges are here: 1 and 1024 threads, 0 and 86400 seconds. Their
  // neighbours 0, 1025 and 86401 are in the test of rejected values, so moving a limit by one in
  // either direction fails one of the two tests.
  const Case cases[] = {
      {{{"LUMARO_THREADS", "1"}}, [](const Settings& s) { return s.Threads == 1; }},
      {{{"LUMARO_THREADS", "1024"}}, [](const Settings& s) { return s.Threads == 1024; }},
      {{{"LUMARO_LOG", "off"}}, [](const Settings& s) { return s.Log == LogLevel::off; }},
      {{{"LUMARO_LOG", "error"}}, [](const Settings& s) { return s.Log == LogLevel::error; }},
      {{{"LUMARO_LOG", "access"}}, [](const Settings& s) { return s.Log == LogLevel::access; }},
      {{{"LUMARO_ALLOW_LOOPBACK", "1"}},
       [](const Settings& s) { return s.Fetching.AllowLoopback; }},
      {{{"LUMARO_ALLOW_LOOPBACK", "true"}},
       [](const Settings& s) { return s.Fetching.AllowLoopback; }},
      {{{"LUMARO_ALLOW_LOOPBACK", "0"}},
       [](const Settings& s) { return !s.Fetching.AllowLoopback; }},
      {{{"LUMARO_ALLOW_PRIVATE", "0"}}, [](const Settings& s) { return !s.Fetching.AllowPrivate; }},
      {{{"LUMARO_ALLOW_PRIVATE", "false"}},
       [](const Settings& s) { return !s.Fetching.AllowPrivate; }},
      {{{"LUMARO_UPSTREAM_IDLE_TIMEOUT", "0"}},
       [](const Settings& s) { return s.Fetching.UpstreamIdleTimeout.count() == 0; }},
      {{{"LUMARO_UPSTREAM_IDLE_TIMEOUT", "86400"}},
       [](const Settings& s) {
         return s.Fetching.UpstreamIdleTimeout == std::chrono::seconds(86400);
       }},
      // Each variable reads into its own field only.
      {{{"LUMARO_ALLOW_PRIVATE", "0"}, {"LUMARO_THREADS", "3"}},
       [](const Settings& s) {
         return s.Threads == 3 && !s.Fetching.AllowPrivate && !s.Fetching.AllowLoopback &&
                s.Listen.Port == 8080;
       }},
  };
  for (const Case& c : cases) {
    // Names only the first variable in the map's sorted order, so the case with two variables is
    // traced as LUMARO_ALLOW_PRIVATE=0. It also means that a case needs at least one variable.
    SCOPED_TRACE(c.environment.begin()->first + "=" + c.environment.begin()->second);
    Result<Settings> settings = readFrom(c.environment);
    ASSERT_TRUE(settings.ok()) << settings.error().message();
    EXPECT_TRUE(c.holds(*settings));
  }
}

TEST(SettingsTest, AValueThatDoesNotParseNamesTheVariableAndTheValue) {
  struct Case {
    std::string name;
    std::string value;
    std::string message;
  };
  const std::string listenForms = " is not :PORT, IPV4:PORT or [IPV6]:PORT with PORT 1 to 65535";
  // The reason depends on how far parsing gets: "1025" is a number but above the limit, so it gets
  // the limit's message, while the long row of nines gets the same message as "abc". Signs,
  // spaces, units and other letter case are refused, not tolerated. For addresses, host names such
  // as localhost, short IPv4 forms such as 127.1 and IPv6 without brackets are refused too.
  const Case cases[] = {
      {"LUMARO_THREADS", "abc", R"(LUMARO_THREADS: "abc" is not a positive whole number)"},
      {"LUMARO_THREADS", "0", R"(LUMARO_THREADS: "0" is not a positive whole number)"},
      {"LUMARO_THREADS", "-2", R"(LUMARO_THREADS: "-2" is not a positive whole number)"},
      {"LUMARO_THREADS", "+2", R"(LUMARO_THREADS: "+2" is not a positive whole number)"},
      {"LUMARO_THREADS", " 2", R"(LUMARO_THREADS: " 2" is not a positive whole number)"},
      {"LUMARO_THREADS", "2.5", R"(LUMARO_THREADS: "2.5" is not a positive whole number)"},
      {"LUMARO_THREADS", "1025", R"(LUMARO_THREADS: "1025" is not at most 1024 threads)"},
      {"LUMARO_THREADS", "99999999999999999999999",
       R"(LUMARO_THREADS: "99999999999999999999999" is not a positive whole number)"},
      {"LUMARO_LISTEN", "8080", "LUMARO_LISTEN: \"8080\"" + listenForms},
      {"LUMARO_LISTEN", ":0", "LUMARO_LISTEN: \":0\"" + listenForms},
      {"LUMARO_LISTEN", ":65536", "LUMARO_LISTEN: \":65536\"" + listenForms},
      {"LUMARO_LISTEN", ":", "LUMARO_LISTEN: \":\"" + listenForms},
      {"LUMARO_LISTEN", ":http", "LUMARO_LISTEN: \":http\"" + listenForms},
      {"LUMARO_LISTEN", "localhost:8080", "LUMARO_LISTEN: \"localhost:8080\"" + listenForms},
      {"LUMARO_LISTEN", "::1:8080", "LUMARO_LISTEN: \"::1:8080\"" + listenForms},
      {"LUMARO_LISTEN", "[127.0.0.1]:80", "LUMARO_LISTEN: \"[127.0.0.1]:80\"" + listenForms},
      {"LUMARO_LISTEN", "127.1:80", "LUMARO_LISTEN: \"127.1:80\"" + listenForms},
      {"LUMARO_ADMIN_LISTEN", "[::1]", "LUMARO_ADMIN_LISTEN: \"[::1]\"" + listenForms},
      {"LUMARO_LOG", "debug", R"(LUMARO_LOG: "debug" is not off, error or access)"},
      {"LUMARO_LOG", "ERROR", R"(LUMARO_LOG: "ERROR" is not off, error or access)"},
      {"LUMARO_ALLOW_LOOPBACK", "yes",
       R"(LUMARO_ALLOW_LOOPBACK: "yes" is not 0 or 1 (false or true))"},
      {"LUMARO_ALLOW_PRIVATE", "2", R"(LUMARO_ALLOW_PRIVATE: "2" is not 0 or 1 (false or true))"},
      {"LUMARO_UPSTREAM_IDLE_TIMEOUT", "60s",
       R"(LUMARO_UPSTREAM_IDLE_TIMEOUT: "60s" is not a whole number of seconds from 0 to 86400)"},
      {"LUMARO_UPSTREAM_IDLE_TIMEOUT", "86401",
       R"(LUMARO_UPSTREAM_IDLE_TIMEOUT: "86401" is not a whole number of seconds from 0 to 86400)"},
      // Quotes, backslashes and control bytes are escaped, so the message stays one line.
      {"LUMARO_LOG", "a\"b\\c\nd\x7f",
       R"(LUMARO_LOG: "a\"b\\c\x0ad\x7f" is not off, error or access)"},
      // A long value is cut.
      {"LUMARO_LOG", std::string(200, 'x'),
       "LUMARO_LOG: \"" + std::string(80, 'x') + "\"... is not off, error or access"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + "=" + c.value);
    Result<Settings> settings = readFrom({{c.name, c.value}});
    ASSERT_FALSE(settings.ok());
    // Compares the whole message, so a change of wording, quoting or escaping has to be made here
    // as well.
    EXPECT_EQ(settings.error().message(), c.message);
  }
}

// Two values are wrong, yet one message is expected. The map sorts LUMARO_LOG before
// LUMARO_THREADS, so the expected answer cannot come from the order of the environment. The valid
// LUMARO_LISTEN must not hide the error.
TEST(SettingsTest, TheFirstWrongSettingIsTheOneReported) {
  Result<Settings> settings =
      readFrom({{"LUMARO_THREADS", "x"}, {"LUMARO_LOG", "y"}, {"LUMARO_LISTEN", ":8081"}});
  ASSERT_FALSE(settings.ok());
  EXPECT_EQ(settings.error().message(), R"(LUMARO_THREADS: "x" is not a positive whole number)");
}

// The table's texts say the bounds in words; they must be the bounds in force.
TEST(SettingsTableTest, TheTextsNameTheBoundsOfLimits) {
  // Looking up a name that the table lacks yields an empty text here, so a renamed setting fails
  // the search below instead of crashing the test.
  std::map<std::string, std::string> meaning;
  for (const SettingRow& row : settingsTable()) meaning[std::string(row.Name)] = row.Meaning;
  EXPECT_NE(meaning["LUMARO_THREADS"].find(std::to_string(limits::maxThreads)), std::string::npos);
  EXPECT_NE(meaning["LUMARO_UPSTREAM_IDLE_TIMEOUT"].find(
                std::to_string(limits::maxUpstreamIdleTimeoutSeconds)),
            std::string::npos);
}

TEST(SettingsTableTest, HelpListsEverySettingWithinEightyColumns) {
  const std::string help = helpText();
  for (const SettingRow& row : settingsTable()) {
    // Searching for the name together with " (default: " finds the setting's own heading. A mere
    // mention of the name in another setting's text would not be enough.
    EXPECT_NE(help.find(std::string(row.Name) + " (default: "), std::string::npos) << row.Name;
  }
  std::istringstream lines(help);
  std::string line;
  while (std::getline(lines, line)) {
    // helpText wraps meanings and reasons but not the heading lines, so this is what catches a
    // name and default too long for one line. The size is in bytes, so a non-ASCII character
    // counts more than once.
    EXPECT_LE(line.size(), 79u) << line;
    EXPECT_EQ(line.find('`'), std::string::npos) << line;
  }
}

// A file that cannot be opened yields an empty string, which the caller must check for itself.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// docs/operating.md holds the code's table and lumaro(8) the same rows as a
// list, word for word, so that what they say cannot drift from --help.
TEST(SettingsTableTest, TheDocumentsHoldTheSameTable) {
  const std::pair<const char*, std::string> documents[] = {
      {"docs/operating.md", settingsMarkdownTable()},
      {"deploy/man/lumaro.8.md", settingsDefinitionList()},
  };
  for (const auto& [document, table] : documents) {
    const std::string text = slurp(std::string(LUMARO_SOURCE_DIR) + "/" + document);
    // Tells a missing or unreadable document apart from one whose table is out of date.
    ASSERT_FALSE(text.empty()) << document;
    // The table is searched for as one string, so a changed space or a different order of rows
    // fails too. The message prints the expected text, ready to be pasted into the document.
    EXPECT_NE(text.find(table), std::string::npos)
        << document << " lacks the settings table; it should hold:\n"
        << table;
  }
}

}  // namespace
}  // namespace lumaro
