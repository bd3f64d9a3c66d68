// Reading requests from a connection's bytes: heads, dropped bodies and every way the bytes may be
// split.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "http/request.h"

namespace liftpass::http {
namespace {

using Step = RequestReader::Step;

// Reads `stream` in reads of the sizes given (the rest in one read), as a connection
// does: "METHOD target -> outcome" for each request, then "more" when the bytes end
// inside one.
std::vector<std::string> readRequests(std::string_view stream, std::vector<std::size_t> reads) {
  // Declared outside the loop because the reader holds bytes that arrived with one request but
  // belong to the next.
  RequestReader reader;
  RequestHead head;
  std::vector<std::string> seen;
  std::size_t pos = 0;
  std::size_t next = 0;
  for (;;) {
    reader.Start(head);
    // An empty feed first, so that bytes left from an earlier read are parsed before more are
    // taken. When a whole stream came in one read, the second request exists only inside the
    // reader; checking the stream's end first would report "more" too early.
    Step step = reader.Feed({});
    while (step == Step::kMore || step == Step::kHeader) {
      // The head is finished and a body is still to come. Feeding nothing moves the reader on to
      // body bytes it may already hold, without using up a read.
      if (step == Step::kHeader) {
        step = reader.Feed({});
      } else if (pos == stream.size()) {
        // Reached both inside an unfinished request and when no further request has begun, which
        // is why tables of complete requests also end in "more".
        seen.push_back("more");
        return seen;
      } else {
        // Sizes are used in order, then the remainder goes in one read: for 12 bytes and sizes
        // {5}, the reads are 5 and 7.
        std::size_t n = next < reads.size() ? reads[next++] : stream.size() - pos;
        // Clamped so that a size larger than what is left cannot move pos past the end, where the
        // end check would no longer match.
        n = std::min(n, stream.size() - pos);
        step = reader.Feed(stream.substr(pos, n));
        pos += n;
      }
    }
    // Method and target are printed for refused requests too, so these rows also check that the
    // request line was kept when a later field or the body failed.
    std::string line = std::string(head.Method()) + " " + std::string(head.Target()) + " -> ";
    switch (step) {
      case Step::kComplete:
        line += reader.KeepAlive() ? "complete" : "complete, close";
        break;
      case Step::kBodyTooLarge:
        line += "body too large";
        break;
      case Step::kBodyUnframed:
        line += "body unframed";
        break;
      case Step::kBadRequest:
        line += "bad request";
        break;
      // The inner loop ends only on a step other than kMore and kHeader, so neither can be
      // mislabelled here.
      default:
        line += "header too large";
    }
    seen.push_back(line);
    // After a refusal the start of a next request is not known, so reading stops. A complete
    // request is followed by another round even when it is not kept alive, hence "more" after
    // "complete, close".
    if (step != Step::kComplete) return seen;
  }
}

struct ReadCase {
  std::string name;
  std::string stream;
  std::vector<std::string> expected;
};

// Chunk sizes are hexadecimal: "00A " means 10 and is followed by ten digits, and 40001 is 262145,
// the same length the next row gives in decimal. Both are one byte over the 262144 limit and are
// refused on the announced size, before that much data has come. In "1\r\nab" the single data byte
// is a, so b stands where the line break must be.
const ReadCase kCases[] = {
    {"content length",
     "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhelloGET /b HTTP/1.1\r\nHost: x\r\n\r\n",
     {"POST /a -> complete", "GET /b -> complete", "more"}},
    {"chunked, extensions and trailers",
     "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
     "3;x=\"y z\"\r\nabc\r\n00A \r\n0123456789\r\n0;end\r\nT: 1\r\nU: 2\r\n\r\n"
     "GET /b HTTP/1.1\r\nHost: x\r\n\r\n",
     {"POST /a -> complete", "GET /b -> complete", "more"}},
    {"empty chunked body",
     "GET /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\nGET /b HTTP/1.0\r\n\r\n",
     {"GET /a -> complete", "GET /b -> complete, close", "more"}},
    {"body cut short", "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", {"more"}},
    {"chunk size over the limit",
     "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n40001\r\n",
     {"POST /a -> body too large"}},
    {"length over the limit",
     "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 262145\r\n\r\nab",
     {"POST /a -> body too large"}},
    {"chunk without its line break",
     "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nab\r\n0\r\n\r\n",
     {"POST /a -> bad request"}},
    {"chunk size missing",
     "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n;x\r\n",
     {"POST /a -> bad request"}},
    {"bare line feed after the last chunk",
     "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\n",
     {"POST /a -> bad request"}},
    {"malformed header", "GET /a HTTP/1.1\r\nHost: x\r\nBad Header\r\n\r\n", {"GET /a -> bad request"}},
};

// Framing by RFC 9112 6.1 and 6.3: a body whose length cannot be known for sure is
// refused rather than guessed at, so that its bytes are never read as a request of
// their own. Each head is followed by the bytes a smuggler would hide in the body.
const std::string kSmuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
// The expected list shows whether the trailing request was read: refused rows stop after one
// entry, sound ones go on to "GET /smuggled". This table must stay below kSmuggled, since both are
// built at start-up in the order they are defined and the rows copy its text.
const ReadCase kFramingCases[] = {
    {"final coding not chunked", "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n" + kSmuggled,
     {"POST /a -> bad request"}},
    {"chunked, then another coding",
     "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n" + kSmuggled,
     {"POST /a -> bad request"}},
    {"a coding that only ends in chunked",
     "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n" + kSmuggled,
     {"POST /a -> bad request"}},
    {"final coding not chunked, with a length of zero",
     "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nContent-Length: 0\r\n\r\n" + kSmuggled,
     {"POST /a -> bad request"}},
    {"empty coding", "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: \r\n\r\n" + kSmuggled,
     {"POST /a -> bad request"}},
    {"chunked twice in one field",
     "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n" + kSmuggled,
     {"POST /a -> bad request"}},
    {"chunked in two fields",
     "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n"
     "0\r\n\r\n" +
         kSmuggled,
     {"POST /a -> bad request"}},
    {"chunked with a length",
     "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n" +
         kSmuggled,
     {"POST /a -> bad request"}},
    {"a length, then chunked",
     "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" +
         kSmuggled,
     {"POST /a -> bad request"}},
    {"two lengths that differ",
     "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!" + kSmuggled,
     {"POST /a -> bad request"}},
    {"a length with a sign", "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: +5\r\n\r\nhello" + kSmuggled,
     {"POST /a -> bad request"}},
    // Answered, the body left unread, and the connection ends: the smuggled bytes
    // are never looked at.
    {"HTTP/1.0 with chunked, keep-alive asked for",
     "POST /a HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
     "5\r\nhello\r\n0\r\n\r\n" +
         kSmuggled,
     {"POST /a -> body unframed"}},
    {"HTTP/1.0 with a coding not chunked",
     "POST /a HTTP/1.0\r\nTransfer-Encoding: gzip\r\n\r\n" + kSmuggled, {"POST /a -> bad request"}},
    // Framings that are sound: the body is dropped and the next request read.
    {"another coding, then chunked, in two fields",
     "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n"
     "5\r\nhello\r\n0\r\n\r\n" +
         kSmuggled,
     {"POST /a -> complete", "GET /smuggled -> complete", "more"}},
    {"another coding, then chunked", "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, CHUNKED\r\n\r\n"
                                     "0\r\n\r\n" + kSmuggled,
     {"POST /a -> complete", "GET /smuggled -> complete", "more"}},
    {"two equal lengths",
     "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello" + kSmuggled,
     {"POST /a -> complete", "GET /smuggled -> complete", "more"}},
};

TEST(RequestReaderTest, FramingThatCannotBeTrustedIsNotRead) {
  for (const ReadCase& c : kFramingCases) {
    EXPECT_EQ(readRequests(c.stream, {}), c.expected) << c.name;
    // One read of size 1 for each byte, so the verdict may not depend on the head and the bytes
    // after it arriving together.
    EXPECT_EQ(readRequests(c.stream, std::vector<std::size_t>(c.stream.size(), 1)), c.expected)
        << c.name << ", byte by byte";
  }
}

TEST(RequestReaderTest, BegunAndInBodyFollowTheRequest) {
  RequestReader reader;
  RequestHead head;
  reader.Start(head);
  EXPECT_FALSE(reader.Begun()) << "nothing received yet";
  ASSERT_EQ(reader.Feed("G"), Step::kMore);
  EXPECT_TRUE(reader.Begun());
  EXPECT_FALSE(reader.InBody());
  // The head announces three body bytes and only two come with it. The reader stops at kHeader all
  // the same, so a caller can act between head and body.
  ASSERT_EQ(reader.Feed("ET / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nab"), Step::kHeader);
  EXPECT_TRUE(reader.InBody());
  // Takes in the "ab" already held; one byte is still missing.
  ASSERT_EQ(reader.Feed({}), Step::kMore);
  // The "c" ends the body, and "GET /next" stays in the reader for the following Start.
  ASSERT_EQ(reader.Feed("cGET /next"), Step::kComplete);
  reader.Start(head);
  EXPECT_TRUE(reader.Begun()) << "the next request's bytes came with the last body";
  // The kept bytes hold only part of a request line, so the empty feed parses them and asks for
  // more.
  ASSERT_EQ(reader.Feed({}), Step::kMore);
  ASSERT_EQ(reader.Feed(" HTTP/1.1\r\nHost: x\r\n\r\n"), Step::kComplete);
  reader.Start(head);
  EXPECT_FALSE(reader.Begun());
}

TEST(RequestReaderTest, ReadsInOnePiece) {
  for (const ReadCase& c : kCases) {
    EXPECT_EQ(readRequests(c.stream, {}), c.expected) << c.name;
  }
}

TEST(RequestReaderTest, ReadsByteByByte) {
  for (const ReadCase& c : kCases) {
    EXPECT_EQ(readRequests(c.stream, std::vector<std::size_t>(c.stream.size(), 1)), c.expected)
        << c.name;
  }
}

TEST(RequestReaderTest, ReadsInTwoPiecesSplitAnywhere) {
  for (const ReadCase& c : kCases) {
    // Both pieces are non-empty, so a stream of n bytes is read n - 1 times. The cuts fall inside
    // line breaks, chunk sizes and field names as well as between them.
    for (std::size_t split = 1; split < c.stream.size(); ++split) {
      EXPECT_EQ(readRequests(c.stream, {split}), c.expected) << c.name << ", split at " << split;
    }
  }
}

// RFC 9112 3.2: HTTP/1.1 names its host once; HTTP/1.0 may leave it out; two Host
// fields are refused whatever the version.
TEST(RequestReaderTest, HostFieldsAsTheVersionWants) {
  // An empty Host value counts as naming the host, and "host" counts as a second Host field
  // because names ignore case.
  const ReadCase cases[] = {
      {"1.1 with one Host", "GET /a HTTP/1.1\r\nHost: h\r\n\r\n", {"GET /a -> complete", "more"}},
      {"1.1 with an empty Host", "GET /a HTTP/1.1\r\nHost:\r\n\r\n", {"GET /a -> complete", "more"}},
      {"1.1 without Host", "GET /a HTTP/1.1\r\nX-A: 1\r\n\r\n", {"GET /a -> bad request"}},
      {"1.1 with two Host fields", "GET /a HTTP/1.1\r\nHost: h\r\nhost: h\r\n\r\n",
       {"GET /a -> bad request"}},
      {"1.1 with a body and no Host", "POST /a HTTP/1.1\r\nContent-Length: 2\r\n\r\nab",
       {"POST /a -> bad request"}},
      {"1.0 without Host", "GET /a HTTP/1.0\r\n\r\n", {"GET /a -> complete, close", "more"}},
      {"1.0 with two Host fields", "GET /a HTTP/1.0\r\nHost: h\r\nHost: i\r\n\r\n",
       {"GET /a -> bad request"}},
  };
  for (const ReadCase& c : cases) {
    EXPECT_EQ(readRequests(c.stream, {}), c.expected) << c.name;
  }
}

TEST(RequestReaderTest, HeadHoldsRequestLineAndFields) {
  RequestReader reader;
  RequestHead head;
  reader.Start(head);
  // With no body announced, the feed goes straight to kComplete and kHeader is not reported.
  ASSERT_EQ(reader.Feed("GET /x?q=1 HTTP/1.0\r\nHost: h\r\nX-A: 1\r\nx-a: 2\r\n\r\n"),
            Step::kComplete);
  EXPECT_EQ(head.Method(), "GET");
  EXPECT_EQ(head.Target(), "/x?q=1");
  // The version is one number, so HTTP/1.0 reads as 10.
  EXPECT_EQ(head.Version(), 10);
  EXPECT_EQ(head.Field("host"), "h");
  EXPECT_EQ(head.Field("x-A"), "1");  // the first of that name, any case
  EXPECT_EQ(head.Field("Missing"), "");
}

}  // namespace
}  // namespace liftpass::http
