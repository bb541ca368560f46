/*
 * Cuts one HTTP reply out of bytes that arrive in pieces of any size. Push drives a state machine:
 * it collects bytes until the blank line, TakeHead then picks the framing, and TakeBody, with
 * TakeChunked for chunked bodies, consumes what follows. Each step reports how many bytes it used,
 * so body bytes that came in the same push as the end of the head go round the loop again. Once
 * the state leaves kHead and kBody, further bytes are left to the caller.
 */
#include "Funclib/Cloud/HttpReplyReader.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace {

constexpr size_t kLineMax = 1024;   // a chunk-size or trailer line
constexpr size_t kTailKept = 16;

std::string Trim(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\r')) --b;
  return s.substr(a, b - a);
}

bool SameName(const std::string& line, size_t n, const char* name) {
  size_t len = std::strlen(name);
  if (n != len) return false;
  for (size_t i = 0; i < len; ++i)
    if (std::tolower(static_cast<unsigned char>(line[i])) != std::tolower(static_cast<unsigned char>(name[i])))
      return false;
  return true;
}

}  // namespace

CHttpReplyReader::CHttpReplyReader(size_t limit) : m_limit(limit) {}

bool CHttpReplyReader::HeadValue(const std::string& head, const char* name, std::string* value) {
  size_t pos = head.find('\n');  // the status line is not a header line
  while (pos != std::string::npos && pos < head.size()) {
    size_t start = pos + 1;
    size_t end = head.find('\n', start);
    std::string line = head.substr(start, end == std::string::npos ? std::string::npos : end - start);
    size_t colon = line.find(':');
    // The colon's index doubles as the length of the name, so a blank before the colon makes the
    // name differ.
    if (colon != std::string::npos && SameName(line, colon, name)) {
      *value = Trim(line.substr(colon + 1));
      return true;
    }
    // Without a further line feed this is npos, which ends the loop.
    pos = end;
  }
  return false;
}

bool CHttpReplyReader::EndsWith(const char* tail) const {
  size_t n = std::strlen(tail);
  return n <= m_tail.size() && m_tail.compare(m_tail.size() - n, n, tail) == 0;
}

CHttpReplyReader::State CHttpReplyReader::Push(const char* data, size_t n) {
  while (n > 0 && (m_state == kHead || m_state == kBody)) {
    if (m_received >= m_limit) break;
    const size_t take = std::min(n, m_limit - m_received);
    size_t used;
    if (m_state == kHead) {
      // The head's end may straddle two pushes.
      const size_t before = m_pending.size();
      m_pending.append(data, take);
      // Steps back three bytes, because the earlier pushes may have ended with "\r\n\r" and this
      // one may bring just the last "\n".
      size_t end = m_pending.find("\r\n\r\n", before >= 3 ? before - 3 : 0);
      if (end == std::string::npos) {
        used = take;
      } else {
        // Counts just this push's share of the head: with 10 bytes pending and the blank line
        // found at 8, 8 + 4 - 10 = 2 bytes are used and the rest is body.
        used = end + 4 - before;
        m_pending.resize(end);
        m_head.swap(m_pending);
        // TakeChunked collects its lines in the same buffer and needs it empty at the start.
        m_pending.clear();
        TakeHead();
      }
    } else {
      used = TakeBody(data, take);
    }
    // Chunk size lines and trailers count here too, so the limit covers the reply as it travelled,
    // not just the decoded body.
    m_received += used;
    m_tail.append(data, used);
    if (m_tail.size() > kTailKept) m_tail.erase(0, m_tail.size() - kTailKept);
    data += used;
    n -= used;
  }
  // A reply that completes on exactly the last allowed byte has already left kBody and stays
  // kComplete; one still open at the limit is refused.
  if ((m_state == kHead || m_state == kBody) && m_received >= m_limit) m_state = kTooLong;
  return m_state;
}

void CHttpReplyReader::TakeHead() {
  // "HTTP/1.x NNN"
  const std::string& h = m_head;
  if (h.size() >= 12 && h.compare(0, 7, "HTTP/1.") == 0 && std::isdigit(static_cast<unsigned char>(h[7])) &&
      h[8] == ' ' && std::isdigit(static_cast<unsigned char>(h[9])) && std::isdigit(static_cast<unsigned char>(h[10])) &&
      std::isdigit(static_cast<unsigned char>(h[11])) && (h.size() == 12 || h[12] == ' ' || h[12] == '\r'))
    m_status = (h[9] - '0') * 100 + (h[10] - '0') * 10 + (h[11] - '0');
  m_state = kBody;
  std::string v;
  if (HeadValue(h, "Transfer-Encoding", &v)) {
    for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The last coding decides; chunked wins over any Content-Length.
    if (v.size() >= 7 && v.compare(v.size() - 7, 7, "chunked") == 0) {
      m_framing = kChunked;
      return;
    }
  }
  if (!HeadValue(h, "Content-Length", &v)) {
    m_framing = kToClose;
    return;
  }
  m_framing = kLength;
  // At most 15 digits, so stoll below cannot overflow and throw.
  if (v.empty() || v.size() > 15 || v.find_first_not_of("0123456789") != std::string::npos) {
    m_state = kBad;
    return;
  }
  m_length = std::stoll(v);
  // The body may use what the head and its blank line leave: with a limit of 1000 and a 196-byte
  // head, 800 bytes. The min keeps the unsigned subtraction from wrapping.
  if (static_cast<unsigned long long>(m_length) > m_limit - std::min(m_limit, h.size() + 4)) {
    m_state = kTooLong;
    return;
  }
  // No body byte will come to trigger the check in TakeBody, so an empty body completes here.
  if (m_length == 0) m_state = kComplete;
}

size_t CHttpReplyReader::TakeBody(const char* data, size_t n) {
  switch (m_framing) {
    case kLength: {
      size_t used = std::min(n, static_cast<size_t>(m_length) - m_body.size());
      m_body.append(data, used);
      if (m_body.size() == static_cast<size_t>(m_length)) m_state = kComplete;
      return used;
    }
    case kChunked:
      return TakeChunked(data, n);
    default:
      m_body.append(data, n);
      return n;
  }
}

size_t CHttpReplyReader::TakeChunked(const char* data, size_t n) {
  size_t i = 0;
  while (i < n && m_state == kBody) {
    if (m_step == kData) {
      size_t used = static_cast<size_t>(std::min<unsigned long long>(m_chunkLeft, n - i));
      m_body.append(data + i, used);
      i += used;
      m_chunkLeft -= used;
      if (m_chunkLeft == 0) m_step = kDataEnd;
      continue;
    }
    // A line: the chunk size, the end of a chunk's data, or a trailer.
    char c = data[i++];
    if (c != '\n') {
      if (m_pending.size() >= kLineMax) {
        m_state = kBad;
        break;
      }
      m_pending += c;
      continue;
    }
    std::string line = m_pending;
    m_pending.clear();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (m_step == kDataEnd) {
      // The line break behind a chunk's data must follow at once; other characters before it mean
      // that size and data disagree.
      if (!line.empty()) m_state = kBad;
      m_step = kSizeLine;
    } else if (m_step == kTrailer) {
      if (line.empty()) m_state = kComplete;
    } else {
      unsigned long long size = 0;
      size_t d = 0;
      for (; d < line.size() && std::isxdigit(static_cast<unsigned char>(line[d])); ++d) {
        // Fifteen hex digits fit 64 bits with room to spare, so size cannot overflow. This break
        // leaves just the digit loop; the state test behind it leaves the outer one.
        if (d >= 15) {
          m_state = kTooLong;
          break;
        }
        char x = static_cast<char>(std::tolower(static_cast<unsigned char>(line[d])));
        // For "1A" this gives 1, then 1 * 16 + 10 = 26.
        size = size * 16 + static_cast<unsigned>(x <= '9' ? x - '0' : x - 'a' + 10);
      }
      if (m_state != kBody) break;
      // Only an extension (";..."), or blanks before one, may follow the digits.
      if (d == 0 || (d < line.size() && line[d] != ';' && line[d] != ' ' && line[d] != '\t')) {
        m_state = kBad;
        break;
      }
      // A zero size announces the end, but the reply completes at the empty line behind the
      // trailers.
      if (size == 0) {
        m_step = kTrailer;
      } else if (size > m_limit - std::min(m_limit, m_body.size())) {
        m_state = kTooLong;
      } else {
        m_chunkLeft = size;
        m_step = kData;
      }
    }
  }
  return i;
}
