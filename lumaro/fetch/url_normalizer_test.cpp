// Tests of the URL parsing that every fetch and redirect hop goes through.
#include "lumaro/fetch/url_normalizer.h"

#include <gtest/gtest.h>

namespace lumaro {
namespace {

using namespace std::string_literals;

struct UrlCase {
  std::string url;
  std::string base;      // empty: url must be absolute
  std::string expected;  // the normal form, or the error text
  bool ok;
};

void PrintTo(const UrlCase& c, std::ostream* os) {
  *os << "url \"";
  for (char ch : c.url) {
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) {
      *os << "\\x" << std::hex << int(static_cast<unsigned char>(ch)) << std::dec;
    } else {
      *os << ch;
    }
  }
  *os << "\" base \"" << c.base << "\"";
}

class NormalizeUrlTest : public ::testing::TestWithParam<UrlCase> {};

TEST_P(NormalizeUrlTest, Table) {
  const UrlCase& c = GetParam();
  Result<std::string> got = normalizeUrl(c.url, c.base);
  if (c.ok) {
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.expected);
  } else {
    ASSERT_FALSE(got.ok()) << "accepted as " << *got;
    EXPECT_EQ(got.error().message(), c.expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Accepted, NormalizeUrlTest,
    ::testing::Values(UrlCase{"http://host/a.png", "", "http://host/a.png", true},
                      UrlCase{"HTTPS://Host:8443/x?q=1", "", "https://Host:8443/x?q=1", true},
                      // spaces and non-ASCII bytes are escaped, as clients expect
                      UrlCase{"http://host/a b", "", "http://host/a%20b", true},
                      UrlCase{"http://host/caf\xc3\xa9", "", "http://host/caf%c3%a9", true},
                      // well-formed escapes pass, in either case of hex digit
                      UrlCase{"http://host/%41%2f%aF", "", "http://host/%41%2f%aF", true},
                      // Location values resolve against the hop that sent them
                      UrlCase{"/next", "http://host/dir/a", "http://host/next", true},
                      UrlCase{"b?x", "http://host/dir/a", "http://host/dir/b?x", true},
                      UrlCase{"//other/p", "https://host/a", "https://other/p", true}));

INSTANTIATE_TEST_SUITE_P(
    Refused, NormalizeUrlTest,
    ::testing::Values(UrlCase{"", "", "not an absolute URL", false},
                      UrlCase{"/relative", "", "not an absolute URL", false},
                      UrlCase{"ftp://host/a", "", "unsupported protocol scheme \"ftp\"", false},
                      UrlCase{"file:///etc/passwd", "", "no host in URL", false},
                      UrlCase{"http:///a", "", "no host in URL", false},
                      UrlCase{"http:host/a", "", "no host in URL", false},
                      // a NUL must not cut the URL short to http://host/a
                      UrlCase{"http://host/a\0b"s, "", "control character in URL", false},
                      UrlCase{"http://host/\0"s, "", "control character in URL", false},
                      UrlCase{"http://ho\x01st/", "", "control character in URL", false},
                      UrlCase{"http://host/a\tb", "", "control character in URL", false},
                      UrlCase{"http://host/a\r\nX-Injected: 1", "", "control character in URL",
                              false},
                      UrlCase{"http://host/\x1f", "", "control character in URL", false},
                      UrlCase{"http://host/\x7f", "", "control character in URL", false},
                      UrlCase{"\nhttp://host/", "", "control character in URL", false},
                      // the same holds for a redirect target
                      UrlCase{"/a\0b"s, "http://host/", "control character in URL", false},
                      UrlCase{"/a%zz", "http://host/", "invalid escape in URL", false},
                      // "%" needs two hex digits right after it
                      UrlCase{"http://host/100%", "", "invalid escape in URL", false},
                      UrlCase{"http://host/%4", "", "invalid escape in URL", false},
                      UrlCase{"http://host/%4g", "", "invalid escape in URL", false},
                      UrlCase{"http://host/%g4", "", "invalid escape in URL", false},
                      UrlCase{"http://host/% 20", "", "invalid escape in URL", false},
                      UrlCase{"http://host/?q=%", "", "invalid escape in URL", false},
                      UrlCase{"http://ho%st/", "", "invalid escape in URL", false}));

// Bytes from 0x80 up are not control characters; U+0080 to U+009F arrive as
// two-byte UTF-8 sequences and are escaped like any other non-ASCII text.
TEST(NormalizeUrl, HighBytesAreEscapedNotRefused) {
  for (int byte = 0x80; byte <= 0xff; ++byte) {
    std::string url = "http://host/" + std::string(1, static_cast<char>(byte));
    Result<std::string> got = normalizeUrl(url);
    ASSERT_TRUE(got.ok()) << "byte " << byte << ": " << got.error().message();
    char escaped[4];
    std::snprintf(escaped, sizeof escaped, "%%%02x", byte);
    EXPECT_EQ(*got, std::string("http://host/") + escaped) << "byte " << byte;
  }
}

}  // namespace
}  // namespace lumaro
