// Tests of path cleaning and routing.
#include "lumaro/http/routing.h"

#include <gtest/gtest.h>

namespace lumaro {
namespace {

// A trailing slash survives cleaning and a run of slashes shrinks to one, but a last "." or ".."
// leaves no slash behind: "/a/b/.." gives "/a", while "/a/b/../" gives "/a/". A ".." at the root
// is dropped, and "..b" and ".c" count as ordinary names.
TEST(CleanPathTest, Table) {
  struct Case {
    const char* path;
    const char* clean;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"process", "/process"},
      {"/process", "/process"},
      {"//process", "/process"},
      {"/process/", "/process/"},
      {"/process//", "/process/"},
      {"/a/./b", "/a/b"},
      {"/a/../process", "/process"},
      {"/../process", "/process"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/.", "/"},
      {"/..", "/"},
      {"/./", "/"},
      {"/a/.", "/a"},
      {"///a///b///", "/a/b/"},
      {"/a/..b/.c", "/a/..b/.c"},
  };
  for (const Case& c : cases) EXPECT_EQ(cleanPath(c.path), c.clean) << "path: " << c.path;
}

TEST(RouteTargetTest, Table) {
  struct Case {
    const char* target;
    bool connect;
    RouteKind kind;
    // Empty for each kind but a redirect. The path in it is escaped afresh, the query is kept as
    // written, and a bare "?" is dropped.
    const char* location;
  } cases[] = {
      {"/process", false, RouteKind::process, ""},
      {"/process?x=1", false, RouteKind::process, ""},
      {"/%70rocess", false, RouteKind::process, ""},
      {"http://host/process", false, RouteKind::process, ""},
      {"http://host:8080/process?q", false, RouteKind::process, ""},
      {"/process/", false, RouteKind::notFound, ""},
      {"/Process", false, RouteKind::notFound, ""},
      {"/", false, RouteKind::notFound, ""},
      {"/other", false, RouteKind::notFound, ""},
      {"//process", false, RouteKind::redirect, "/process"},
      {"//process?a=1&b=%20", false, RouteKind::redirect, "/process?a=1&b=%20"},
      {"//process?", false, RouteKind::redirect, "/process"},
      {"/x/../process", false, RouteKind::redirect, "/process"},
      {"/./process", false, RouteKind::redirect, "/process"},
      {"/process/.", false, RouteKind::redirect, "/process"},
      {"http://host//process", false, RouteKind::redirect, "/process"},
      {"http://host", false, RouteKind::redirect, "/"},
      {"//a b/%3F", false, RouteKind::redirect, "/a%20b/%3F"},
      {"//process", true, RouteKind::notFound, ""},
      {"/process", true, RouteKind::process, ""},
      {"host:443", true, RouteKind::notFound, ""},
      {"/%zz", false, RouteKind::badRequest, ""},
      {"/%2", false, RouteKind::badRequest, ""},
      {"host:443", false, RouteKind::badRequest, ""},
  };
  for (const Case& c : cases) {
    RouteDecision decision = routeTarget(c.target, c.connect);
    EXPECT_EQ(decision.Kind, c.kind) << "target: " << c.target;
    EXPECT_EQ(decision.Location, c.location) << "target: " << c.target;
  }
}

}  // namespace
}  // namespace lumaro
