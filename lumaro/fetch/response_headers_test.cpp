// Tests of the reading of upstream header blocks.
#include "lumaro/fetch/response_headers.h"

#include <gtest/gtest.h>

#include <vector>

namespace lumaro {
namespace {

// Feeds lines and returns the block as it stood when the blank line came.
HeaderBlock readBlock(const std::vector<std::string>& lines) {
  ResponseHeaderReader reader;
  for (const std::string& line : lines) {
    if (reader.readLine(line)) return reader.block();
  }
  ADD_FAILURE() << "no blank line ended the block";
  return reader.block();
}

TEST(ResponseHeaderReader, FirstValueOfEachFieldWinsAndIsTrimmed) {
  HeaderBlock block =
      readBlock({"HTTP/1.1 200 OK\r\n", "content-TYPE: \t image/webp \r\n",
                 "Content-Type: text/html\r\n", "Content-Encoding: gzip\r\n",
                 "Content-Encoding: br\r\n", "LOCATION:  /a \r\n", "Location: /b\r\n", "\r\n"});
  EXPECT_TRUE(block.HasContentType);
  EXPECT_EQ(block.ContentType, "image/webp");
  EXPECT_EQ(block.ContentEncoding, "gzip");
  EXPECT_EQ(block.Location, "/a");
}

// An empty Content-Type still counts as the first one: a later value must
// not replace it, since the relay sends the first value as it came.
TEST(ResponseHeaderReader, EmptyContentTypeIsStillTheFirst) {
  HeaderBlock block = readBlock(
      {"HTTP/1.1 200 OK\r\n", "Content-Type:\r\n", "Content-Type: image/png\r\n", "\r\n"});
  EXPECT_TRUE(block.HasContentType);
  EXPECT_EQ(block.ContentType, "");
}

// Fields of an interim or redirect answer must not leak into the next one.
TEST(ResponseHeaderReader, StatusLineStartsAFreshBlock) {
  ResponseHeaderReader reader;
  for (const char* line : {"HTTP/1.1 302 Found\r\n", "Location: /next\r\n",
                           "Content-Type: text/html\r\n", "Content-Encoding: gzip\r\n"}) {
    EXPECT_FALSE(reader.readLine(line)) << line;
  }
  EXPECT_TRUE(reader.readLine("\r\n"));
  EXPECT_EQ(reader.block().Location, "/next");
  EXPECT_FALSE(reader.readLine("HTTP/2 200\r\n"));
  EXPECT_TRUE(reader.readLine("\n"));
  EXPECT_FALSE(reader.block().HasContentType);
  EXPECT_EQ(reader.block().ContentEncoding, "");
  EXPECT_EQ(reader.block().Location, "");
}

TEST(ResponseHeaderReader, LinesWithoutColonAreIgnored) {
  HeaderBlock block =
      readBlock({"HTTP/1.1 200 OK\r\n", "garbage line\r\n", "Content-Type image/png\r\n", "\r\n"});
  EXPECT_FALSE(block.HasContentType);
}

TEST(IsGzipEncoding, NamesGzipOnly) {
  EXPECT_TRUE(isGzipEncoding("gzip"));
  EXPECT_TRUE(isGzipEncoding("GZip"));
  EXPECT_FALSE(isGzipEncoding("x-gzip"));
  EXPECT_FALSE(isGzipEncoding("gzip, br"));
  EXPECT_FALSE(isGzipEncoding(""));
}

}  // namespace
}  // namespace lumaro
