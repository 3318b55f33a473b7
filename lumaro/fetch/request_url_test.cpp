// Tests of the URL reading that every fetch and redirect hop goes through.
#include "lumaro/fetch/request_url.h"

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
                      UrlCase{"http://host/caf\xc3\xa9", "", "http://host/caf%C3%A9", true},
                      // well-formed escapes pass, in either case of hex digit
                      UrlCase{"http://host/%41%2f%aF", "", "http://host/%41%2f%aF", true},
                      // Location values resolve against the hop that sent them
                      UrlCase{"/next", "http://host/dir/a", "http://host/next", true},
                      UrlCase{"b?x", "http://host/dir/a", "http://host/dir/b?x", true},
                      UrlCase{"//other/p", "https://host/a", "https://other/p", true}));

// What is sent is what the client wrote, but for spaces and bytes from 0x80
// up, which become upper-case escapes wherever they stand; escapes already
// written are never decoded, re-cased or re-encoded, so signed URLs keep the
// exact text their signature covers.
INSTANTIATE_TEST_SUITE_P(
    Escaping, NormalizeUrlTest,
    ::testing::Values(
        UrlCase{"http://host/a b?q=x y", "", "http://host/a%20b?q=x%20y", true},
        UrlCase{"http://host/ a /?  ", "", "http://host/%20a%20/?%20%20", true},
        // a plus sign is not a space, nor a space a plus sign
        UrlCase{"http://host/p+q?a=b+c d", "", "http://host/p+q?a=b+c%20d", true},
        // the fragment never leaves the client, so the URL kept drops it
        UrlCase{"http://host/caf\xc3\xa9?q=\xc3\xa9#\xc3\xa9 x", "",
                "http://host/caf%C3%A9?q=%C3%A9", true},
        UrlCase{"http://host/\xff\xfe?\x80", "", "http://host/%FF%FE?%80", true},
        UrlCase{"http://us er:p\xc3\xa4ss@host/", "", "http://us%20er:p%C3%A4ss@host/", true},
        UrlCase{"http://host/%2f%7E%c3%a9?a=%2F&b=%7e&c=%20+", "",
                "http://host/%2f%7E%c3%a9?a=%2F&b=%7e&c=%20+", true},
        UrlCase{"http://host/%C3%A9 \xc3\xa9", "", "http://host/%C3%A9%20%C3%A9", true},
        // what a path may not carry raw is escaped there (as Go's client
        // does); the query keeps it, as browsers send it
        UrlCase{"http://host/a\"<>{}|\\^`?q=[x]'\"<>", "",
                "http://host/a%22%3C%3E%7B%7D%7C%5C%5E%60?q=[x]'\"<>", true},
        // signed URLs of the common kinds
        UrlCase{"https://bucket.s3.amazonaws.com/k%20ey%2B.png?X-Amz-Algorithm=AWS4-HMAC-SHA256"
                "&X-Amz-Credential=AKIA%2F20240101%2Fus-east-1%2Fs3%2Faws4_request"
                "&X-Amz-Date=20240101T000000Z&X-Amz-SignedHeaders=host&X-Amz-Signature=ab12",
                "",
                "https://bucket.s3.amazonaws.com/k%20ey%2B.png?X-Amz-Algorithm=AWS4-HMAC-SHA256"
                "&X-Amz-Credential=AKIA%2F20240101%2Fus-east-1%2Fs3%2Faws4_request"
                "&X-Amz-Date=20240101T000000Z&X-Amz-SignedHeaders=host&X-Amz-Signature=ab12",
                true},
        UrlCase{
            "https://acct.blob.core.windows.net/c/p.png?sv=2022-11-02&se=2024-01-01T00%3a00%3A00Z"
            "&sp=r&sig=a%2fb%2Bc%3D",
            "",
            "https://acct.blob.core.windows.net/c/p.png?sv=2022-11-02&se=2024-01-01T00%3a00%3A00Z"
            "&sp=r&sig=a%2fb%2Bc%3D",
            true},
        UrlCase{"https://d.cloudfront.net/i.png?Expires=1700000000&Signature=a~b-c_d&Key-Pair-Id=K",
                "",
                "https://d.cloudfront.net/i.png?Expires=1700000000&Signature=a~b-c_d&Key-Pair-Id=K",
                true},
        // the same for redirect targets, resolved against their hop
        UrlCase{"/n\xc3\xa9w dir/x y", "http://host/a", "http://host/n%C3%A9w%20dir/x%20y", true},
        UrlCase{"?sig=%2b%2F =", "http://host/a?x", "http://host/a?sig=%2b%2F%20=", true}));

// A host name outside ASCII, raw or escaped, is looked up by its IDNA form.
INSTANTIATE_TEST_SUITE_P(
    HostNames, NormalizeUrlTest,
    ::testing::Values(
        UrlCase{"http://b\u00fccher.test/", "", "http://xn--bcher-kva.test/", true},
        UrlCase{"http://B\u00dcCHER.test:8080/p\xc3\xa4th?q=\xc3\xa4", "",
                "http://xn--bcher-kva.test:8080/p%C3%A4th?q=%C3%A4", true},
        UrlCase{"http://b%C3%BCcher.test/", "", "http://xn--bcher-kva.test/", true},
        UrlCase{"http://b%c3%bccher.test/", "", "http://xn--bcher-kva.test/", true},
        UrlCase{"http://u:p@b\u00fccher.test/", "", "http://u:p@xn--bcher-kva.test/", true},
        UrlCase{"//m\u00fcnchen.test/x", "https://host/a", "https://xn--mnchen-3ya.test/x", true},
        // full-width digits map to ASCII ones; the guard judges the address
        UrlCase{"http://\uff11\uff12\uff17.0.0.1/", "", "http://127.0.0.1/", true},
        // delimiters that a full-width form maps to never enter the host
        UrlCase{"http://a\uff0fb.test/", "", "bad URL: Bad hostname", false},
        UrlCase{"http://a\uff1a80.test/", "", "bad URL: Bad hostname", false},
        UrlCase{"http://a\uff20b.test/", "", "bad URL: Bad hostname", false},
        UrlCase{"http://a\uff03b.test/", "", "bad URL: Bad hostname", false},
        // before the host is read, only ASCII delimiters count
        UrlCase{"http://evil.test\uff0f@good.test/", "", "http://evil.test%EF%BC%8F@good.test/",
                true},
        // an ASCII name is left as written
        UrlCase{"http://XN--BCHER-KVA.test/", "", "http://XN--BCHER-KVA.test/", true},
        UrlCase{"http://b\ufffdcher.test/", "",
                "cannot convert host name to ASCII: string contains a disallowed character", false},
        UrlCase{"http://b%ffcher.test/", "",
                "cannot convert host name to ASCII: string encoding error", false}));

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
                      UrlCase{"http://ho%st/", "", "invalid escape in URL", false}));

struct WireCase {
  std::string url;
  std::string base;
  std::string target;  // the request line's target, or the error text
  std::string host;    // the Host header's value
};

void PrintTo(const WireCase& c, std::ostream* os) { *os << "url \"" << c.url << "\""; }

class RequestUrlWireTest : public ::testing::TestWithParam<WireCase> {};

// What each URL puts on the wire: the request target and the Host header.
TEST_P(RequestUrlWireTest, Table) {
  const WireCase& c = GetParam();
  Result<RequestUrl> got = parseRequestUrl(c.url, c.base);
  if (c.host.empty()) {
    ASSERT_FALSE(got.ok()) << "accepted as " << got->text();
    EXPECT_EQ(got.error().message(), c.target);
    return;
  }
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->target(), c.target);
  EXPECT_EQ(got->authority(), c.host);
  // The form a hop is kept in reads back to the same parts.
  Result<RequestUrl> again = parseRequestUrl(got->text());
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(again->text(), got->text());
  EXPECT_EQ(again->target(), c.target);
}

INSTANTIATE_TEST_SUITE_P(
    Path, RequestUrlWireTest,
    ::testing::Values(WireCase{"http://h/a/../b", "", "/a/../b", "h"},
                      WireCase{"http://h/a/./b/../", "", "/a/./b/../", "h"},
                      WireCase{"http://h/..", "", "/..", "h"},
                      WireCase{"http://h/a\"b", "", "/a%22b", "h"},
                      WireCase{"http://h/<>\\^`{|}", "", "/%3C%3E%5C%5E%60%7B%7C%7D", "h"},
                      WireCase{"http://h/[]'!$&()*+,;=:@~-._", "", "/[]'!$&()*+,;=:@~-._", "h"},
                      WireCase{"http://h/%2F%2f/x", "", "/%2F%2f/x", "h"},
                      WireCase{"http://h/caf\xc3\xa9 x", "", "/caf%C3%A9%20x", "h"},
                      WireCase{"http://h", "", "/", "h"}, WireCase{"http://h#f", "", "/", "h"},
                      WireCase{"http://h/a%", "", "invalid escape in URL", ""},
                      WireCase{"http://h/a%4", "", "invalid escape in URL", ""},
                      WireCase{"http://h/a%g0", "", "invalid escape in URL", ""}));

INSTANTIATE_TEST_SUITE_P(
    Query, RequestUrlWireTest,
    ::testing::Values(WireCase{"http://h/x?", "", "/x?", "h"}, WireCase{"http://h?", "", "/?", "h"},
                      WireCase{"http://h/x?#f", "", "/x?", "h"},
                      WireCase{"http://h/x?q=50%off", "", "/x?q=50%off", "h"},
                      WireCase{"http://h/x?q=%&r=%4&s=%zz", "", "/x?q=%&r=%4&s=%zz", "h"},
                      WireCase{"http://h/x?a b=\xc3\xa9", "", "/x?a%20b=%C3%A9", "h"},
                      WireCase{"http://h/x?\"<>\\^`{|}", "", "/x?\"<>\\^`{|}", "h"},
                      WireCase{"http://h/x?q=a?b/c", "", "/x?q=a?b/c", "h"}));

INSTANTIATE_TEST_SUITE_P(
    Authority, RequestUrlWireTest,
    ::testing::Values(
        WireCase{"http://h:8080/", "", "/", "h:8080"},
        // a port written is sent as written, the default one too
        WireCase{"http://h:80/", "", "/", "h:80"}, WireCase{"https://h:0443/", "", "/", "h:0443"},
        WireCase{"http://h:/", "", "/", "h"},
        WireCase{"http://h:65536/", "", "bad port in URL", ""},
        WireCase{"http://h:8o/", "", "bad port in URL", ""},
        // split at the last "@"
        WireCase{"http://a@b@h/", "", "/", "h"}, WireCase{"http://a:b@c:d@h:81/", "", "/", "h:81"},
        WireCase{"http://a@b@/", "", "no host in URL", ""},
        WireCase{"http://u@h@/p", "", "no host in URL", ""},
        // IPv6 literals exactly
        WireCase{"http://[::1]/", "", "/", "[::1]"},
        WireCase{"http://[::1]:8080/x", "", "/x", "[::1]:8080"},
        WireCase{"http://[2001:db8::ffff:1.2.3.4]/", "", "/", "[2001:db8::ffff:1.2.3.4]"},
        WireCase{"http://[::1x]/", "", "bad IPv6 address in URL", ""},
        WireCase{"http://[::1\xc3\xa9]/", "", "bad IPv6 address in URL", ""},
        WireCase{"http://[::1]x/", "", "bad IPv6 address in URL", ""},
        WireCase{"http://[::1/", "", "bad IPv6 address in URL", ""},
        WireCase{"http://[]/", "", "bad IPv6 address in URL", ""},
        WireCase{"http://[fe80::1%25eth0]/", "", "bad IPv6 address in URL", ""},
        WireCase{"http://[1.2.3.4]/", "", "bad IPv6 address in URL", ""},
        // IPv4 in the forms browsers read
        WireCase{"http://127.1/", "", "/", "127.0.0.1"},
        WireCase{"http://0x7f.0.0.1:81/", "", "/", "127.0.0.1:81"},
        WireCase{"http://0177.0.0.1/", "", "/", "127.0.0.1"},
        WireCase{"http://2130706433/", "", "/", "127.0.0.1"},
        WireCase{"http://4294967295/", "", "/", "255.255.255.255"},  // the longest form
        WireCase{"http://0/", "", "/", "0.0.0.0"},
        WireCase{"http://0x7F000001./", "", "/", "127.0.0.1"},
        WireCase{"http://1.2.3.4.5/", "", "bad IPv4 address in URL", ""},
        WireCase{"http://1.2.3.256/", "", "bad IPv4 address in URL", ""},
        WireCase{"http://1.256.3.4/", "", "bad IPv4 address in URL", ""},
        WireCase{"http://4294967296/", "", "bad IPv4 address in URL", ""},
        WireCase{"http://09.1/", "", "bad IPv4 address in URL", ""},
        WireCase{"http://1..2/", "", "bad IPv4 address in URL", ""},
        // a name that merely holds digits is a name
        WireCase{"http://1.2.3.a/", "", "/", "1.2.3.a"}, WireCase{"http://0x1g/", "", "/", "0x1g"},
        // escaped ASCII in the host is read as the character
        WireCase{"http://%31%32%37.0.0.1/", "", "/", "127.0.0.1"},
        WireCase{"http://ex%41mple.test/", "", "/", "exAmple.test"},
        WireCase{"http://a%2fb.test/", "", "bad URL: Bad hostname", ""},
        WireCase{"http://a\\b.test/", "", "bad URL: Bad hostname", ""},
        WireCase{"http://a b.test/", "", "bad URL: Bad hostname", ""}));

// Redirect targets go by the same rules; a relative path is merged with the
// base's as RFC 3986 resolves it, an absolute one is taken as written.
INSTANTIATE_TEST_SUITE_P(
    Redirects, RequestUrlWireTest,
    ::testing::Values(WireCase{"/a/../b?", "http://h/x", "/a/../b?", "h"},
                      WireCase{"../c/./d", "http://h/a/b/x", "/a/c/d", "h"},
                      WireCase{"../../../c", "http://h/a/x", "/c", "h"},
                      WireCase{"./", "http://h/a/x?q", "/a/", "h"},
                      WireCase{"..", "http://h/a/b/x", "/a/", "h"},
                      WireCase{"?", "http://h/a?q", "/a?", "h"},
                      WireCase{"?q=50%off", "http://h/a", "/a?q=50%off", "h"},
                      WireCase{"", "http://h/a?q", "/a?q", "h"},
                      WireCase{"#f", "http://h/a?q", "/a?q", "h"},
                      WireCase{"x\"y", "http://h/a/b", "/a/x%22y", "h"},
                      WireCase{"//u@v@h2:81/p/../q", "http://h/a", "/p/../q", "h2:81"},
                      WireCase{"HTTP://h3/a/./b", "https://h/a", "/a/./b", "h3"},
                      WireCase{"/x%zz", "http://h/a", "invalid escape in URL", ""},
                      WireCase{"//[::1x]/", "http://h/a", "bad IPv6 address in URL", ""}));

// Bytes from 0x80 up are not control characters; U+0080 to U+009F arrive as
// two-byte UTF-8 sequences and are escaped like any other non-ASCII text,
// with upper-case hex digits.
TEST(NormalizeUrl, HighBytesAreEscapedNotRefused) {
  for (int byte = 0x80; byte <= 0xff; ++byte) {
    std::string url = "http://host/" + std::string(1, static_cast<char>(byte));
    Result<std::string> got = normalizeUrl(url);
    ASSERT_TRUE(got.ok()) << "byte " << byte << ": " << got.error().message();
    char escaped[4];
    std::snprintf(escaped, sizeof escaped, "%%%02X", byte);
    EXPECT_EQ(*got, std::string("http://host/") + escaped) << "byte " << byte;
  }
}

struct HostCase {
  std::string host;
  std::string expected;  // the ASCII form, or the error text
  bool ok;
};

void PrintTo(const HostCase& c, std::ostream* os) { *os << c.host; }

class AsciiHostNameTest : public ::testing::TestWithParam<HostCase> {};

TEST_P(AsciiHostNameTest, Table) {
  const HostCase& c = GetParam();
  Result<std::string> got = asciiHostName(c.host);
  if (c.ok) {
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.expected);
  } else {
    ASSERT_FALSE(got.ok()) << "converted to " << *got;
    EXPECT_EQ(got.error().message(), "cannot convert host name to ASCII: " + c.expected);
  }
}

// The ASCII forms are those that the Punycode of each label, once mapped
// (case folded, NFC), gives; faß and βόλος show the non-transitional rule,
// which keeps ß and final ς instead of turning them into ss and σ.
INSTANTIATE_TEST_SUITE_P(
    Converted, AsciiHostNameTest,
    ::testing::Values(HostCase{"b\u00fccher", "xn--bcher-kva", true},
                      HostCase{"b\u00fccher.test", "xn--bcher-kva.test", true},
                      HostCase{"\u00d6BB.at", "xn--bb-eka.at", true},
                      HostCase{"fa\u00df.de", "xn--fa-hia.de", true},
                      HostCase{"\u03b2\u03cc\u03bb\u03bf\u03c2.com", "xn--nxasmm1c.com", true},
                      HostCase{"M\u00fcnchen.Test", "xn--mnchen-3ya.test", true},
                      HostCase{"\u65e5\u672c\u8a9e.jp", "xn--wgv71a119e.jp", true},
                      // u and a combining diaeresis: normalized to ü first
                      HostCase{"bu\u0308cher.test", "xn--bcher-kva.test", true},
                      // an ideographic full stop separates labels; a full-width b is b
                      HostCase{"b\u00fccher\u3002test", "xn--bcher-kva.test", true},
                      HostCase{"\uff42\u00fccher.test", "xn--bcher-kva.test", true},
                      HostCase{"b\u00fccher.test.", "xn--bcher-kva.test.", true},
                      // ASCII names are not touched
                      HostCase{"Example.COM", "Example.COM", true},
                      HostCase{"xn--bcher-kva.test", "xn--bcher-kva.test", true}));

INSTANTIATE_TEST_SUITE_P(
    Refused, AsciiHostNameTest,
    ::testing::Values(
        HostCase{"b\ufffdcher.test", "string contains a disallowed character", false},
        HostCase{"b\xff"
                 "cher.test",
                 "string encoding error", false},
        HostCase{"b\u00fccher.\xc3", "string encoding error", false},
        // a zero-width joiner outside the context that allows it
        HostCase{"a\u200db.test", "string contains a forbidden context-j character", false},
        HostCase{"\u0308a.test", "string contains a forbidden leading combining character", false},
        // a label that mixes left-to-right and right-to-left letters
        HostCase{"a\u05d0.test", "string has forbidden bi-directional properties", false},
        // 64 letters make a label longer than DNS allows
        HostCase{"\u00fc" + std::string(63, 'a') + ".test",
                 "punycode encoded data will be too large", false},
        HostCase{"b\u00fccher.xn--zz.test", "string contains invalid punycode data", false}));

TEST(AsciiHostName, NulIsRefused) {
  Result<std::string> got = asciiHostName("b\u00fc\0.test"s);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "NUL in host name");
}

}  // namespace
}  // namespace lumaro
