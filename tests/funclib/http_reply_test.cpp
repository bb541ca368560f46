// The framing of the cloud service's HTTP replies: head, status, and a body by Content-Length, by
// chunks or to the connection's end, whatever the split of the bytes, and bounded by its limit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Funclib/Cloud/HttpReplyReader.h"

namespace {

using R = CHttpReplyReader;

// One row of the table: the bytes pushed, the limit given to the reader, and what the reader must
// report once they are all in. A status of 0 stands for a reply whose status was not read, because
// its head is unfinished or has no status line.
struct Case {
  const char* name;
  std::string bytes;
  size_t limit;
  R::State state;
  R::Framing framing;
  int status;
  std::string body;
};

std::vector<Case> Cases() {
  // The status line with its own line end, 17 bytes. The last row counts on that: limit 60 less 17
  // for this line and 2 for the blank line leaves 41 body bytes.
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  // The limit covers head and body together, so a length of 100 under a limit of 100 is too long
  // already. A row read to the close stays in kBody, since the bytes alone can't show the end.
  // FFFFFFFFFFFFFFFF is the largest 64-bit number: added to a byte count it would wrap round to a
  // small one. The 2000 zeros stay under their limit of 5000 and are still refused, so a chunk
  // size line has a bound of its own.
  return {
      {"by length", ok + "Content-Length: 13\r\n\r\n<xml>ab</xml>", 1000, R::kComplete, R::kLength, 200,
       "<xml>ab</xml>"},
      // The body's own "</xml>" before its length is reached ends nothing; bytes after it are
      // not the reply's.
      {"length past an inner end", ok + "content-length:  21 \r\n\r\n<xml><a></xml>b</xml>NEXT", 1000, R::kComplete,
       R::kLength, 200, "<xml><a></xml>b</xml>"},
      {"length not yet reached", ok + "Content-Length: 30\r\n\r\n<xml></xml>", 1000, R::kBody, R::kLength, 200,
       "<xml></xml>"},
      {"empty body", ok + "Content-Length: 0\r\n\r\n", 1000, R::kComplete, R::kLength, 200, ""},
      {"chunks", ok + "Transfer-Encoding: chunked\r\n\r\n5;ext=1\r\n<xml>\r\nE \r\n<a>1</a></xml>\r\n0\r\nX-T: 1\r\n\r\n",
       1000, R::kComplete, R::kChunked, 200, "<xml><a>1</a></xml>"},
      {"chunks win over a length", ok + "Content-Length: 3\r\nTransfer-Encoding: gzip, chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n",
       1000, R::kComplete, R::kChunked, 200, "ab"},
      {"chunks with bare line ends", ok + "Transfer-Encoding: chunked\r\n\r\n2\nab\n0\n\n", 1000, R::kComplete,
       R::kChunked, 200, "ab"},
      {"to the close", "HTTP/1.0 404 Not Found\r\nServer: x\r\n\r\n<html>", 1000, R::kBody, R::kToClose, 404,
       "<html>"},
      {"head under way", ok + "Content-Length: 4\r\n", 1000, R::kHead, R::kNone, 0, ""},
      {"no status line", "hello\r\n\r\nbody", 1000, R::kBody, R::kToClose, 0, "body"},
      {"length with a letter", ok + "Content-Length: 12a\r\n\r\n", 1000, R::kBad, R::kLength, 200, ""},
      {"negative length", ok + "Content-Length: -1\r\n\r\n", 1000, R::kBad, R::kLength, 200, ""},
      {"length beyond the limit", ok + "Content-Length: 100\r\n\r\nx", 100, R::kTooLong, R::kLength, 200, ""},
      {"chunk size not hex", ok + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", 1000, R::kBad, R::kChunked, 200, ""},
      {"chunk size with junk", ok + "Transfer-Encoding: chunked\r\n\r\n2x\r\nab\r\n", 1000, R::kBad, R::kChunked, 200,
       ""},
      {"chunk without its line end", ok + "Transfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n", 1000, R::kBad, R::kChunked,
       200, "ab"},
      {"chunk beyond the limit", ok + "Transfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFF\r\n", 1000, R::kTooLong,
       R::kChunked, 200, ""},
      {"chunk size line without end", ok + "Transfer-Encoding: chunked\r\n\r\n" + std::string(2000, '0'), 5000,
       R::kBad, R::kChunked, 200, ""},
      {"bytes to the close beyond the limit", ok + "\r\n" + std::string(100, 'x'), 60, R::kTooLong, R::kToClose, 200,
       std::string(60 - ok.size() - 2, 'x')},
  };
}

void Expect(const Case& c, const R& r, const std::string& how) {
  EXPECT_EQ(r.state(), c.state) << c.name << how;
  EXPECT_EQ(r.framing(), c.framing) << c.name << how;
  EXPECT_EQ(r.Status(), c.status) << c.name << how;
  EXPECT_EQ(r.Body(), c.body) << c.name << how;
  // Checked for failing rows too: however the reply ends, the reader has never taken more than its
  // limit.
  EXPECT_LE(r.Received(), c.limit) << c.name << how;
}

TEST(HttpReply, FramedTheSameWholeOrByteByByte) {
  for (const Case& c : Cases()) {
    R whole(c.limit);
    whole.Push(c.bytes.data(), c.bytes.size());
    Expect(c, whole, " (whole)");
    R bytes(c.limit);
    // Cuts the reply at each possible place, such as between CR and LF or inside a chunk size.
    // Pushing goes on after the reader has finished or failed, so the late bytes must change
    // nothing.
    for (char b : c.bytes) bytes.Push(&b, 1);
    Expect(c, bytes, " (byte by byte)");
  }
}

TEST(HttpReply, HeadValuesAndWhatWasTaken) {
  R r(1000);
  const std::string reply = "HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nContent-Length: 6\r\n\r\n<xml>xtra";
  EXPECT_EQ(r.Push(reply.data(), reply.size()), R::kComplete);
  // The head ends with the last header's text; neither that line's end nor the blank line belongs
  // to it.
  EXPECT_EQ(r.Head(), "HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nContent-Length: 6");
  EXPECT_EQ(r.Received(), reply.size() - 3);  // "tra" is not the reply's
  EXPECT_TRUE(r.EndsWith("<xml>x"));
  EXPECT_EQ(r.ContentLength(), 6);
  std::string v;
  EXPECT_TRUE(R::HeadValue(r.Head(), "set-cookie", &v));
  EXPECT_EQ(v, "a=1");
  EXPECT_FALSE(R::HeadValue(r.Head(), "HTTP/1.1 200 OK\r", &v));  // the status line is no header
  // "Cookie" is the tail of "Set-Cookie": a header matches by its whole name only.
  EXPECT_FALSE(R::HeadValue(r.Head(), "Cookie", &v));
  EXPECT_EQ(r.Push("more", 4), R::kComplete);  // nothing more is taken
  EXPECT_EQ(r.Received(), reply.size() - 3);
}

}  // namespace
