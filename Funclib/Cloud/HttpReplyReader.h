// Framing of one HTTP reply of the cloud service: pushed bytes in, the head and the body out,
// whatever the split. The head ends at its blank line; the body is framed by its Content-Length,
// by chunked transfer coding, or (with neither) by the end of the connection, which only the
// caller sees. Everything is bounded by the limit given. Pure: no socket, no log.
#pragma once

#include <cstddef>
#include <string>

class CHttpReplyReader {
 public:
  enum State {
    kHead,      // the head is not complete yet
    kBody,      // the body is under way
    kComplete,  // the body is complete by its framing; later bytes are not taken
    kBad,       // a Content-Length or a chunk that cannot be read
    kTooLong,   // the reply does not fit the limit
  };
  enum Framing {
    kNone,      // not known yet (head under way)
    kLength,    // Content-Length
    kChunked,   // Transfer-Encoding: chunked
    kToClose,   // neither: the body ends with the connection
  };

  // limit: the most bytes of the reply taken in all, head and body as they travel.
  explicit CHttpReplyReader(size_t limit);

  State Push(const char* data, size_t n);

  State state() const { return m_state; }
  Framing framing() const { return m_framing; }
  // The status line's code, or 0 when the reply does not begin with "HTTP/1.x NNN".
  int Status() const { return m_status; }
  // The head without the blank line that ends it (empty while kHead).
  const std::string& Head() const { return m_head; }
  // The body received so far, without its chunk framing.
  const std::string& Body() const { return m_body; }
  // Bytes taken so far, and whether the last of them end with `tail` (as they travelled).
  size_t Received() const { return m_received; }
  bool EndsWith(const char* tail) const;
  long long ContentLength() const { return m_length; }

  // The value of the first head line of this name (case-insensitive), trimmed; false when none.
  static bool HeadValue(const std::string& head, const char* name, std::string* value);

 private:
  void TakeHead();
  size_t TakeBody(const char* data, size_t n);  // bytes used
  size_t TakeChunked(const char* data, size_t n);  // bytes used

  enum ChunkStep { kSizeLine, kData, kDataEnd, kTrailer };

  size_t m_limit;
  State m_state = kHead;
  Framing m_framing = kNone;
  int m_status = 0;
  std::string m_pending;  // head bytes so far, then a chunk line under way
  std::string m_head;
  std::string m_body;
  std::string m_tail;     // the last bytes taken, for EndsWith
  size_t m_received = 0;
  long long m_length = -1;
  ChunkStep m_step = kSizeLine;
  unsigned long long m_chunkLeft = 0;
};
