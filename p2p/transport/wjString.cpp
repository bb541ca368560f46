/*
 * Implements an owned 8-bit string, a heap object that offers it through a virtual interface, and
 * a holder that converts one text between forms on demand. Changes to a string's text go through
 * assign, which builds a new buffer, or ReplaceWith, which edits in place. Length leaves out the
 * NUL, and a null text has length 0. When memory runs out, assign leaves the string empty, while
 * ReplaceWith leaves it unchanged.
 */
#include "p2p/transport/wjString.h"

#include <cstdint>
#include <cstring>
#include <new>

namespace {

// The cap lies above the limit in Alloc, so an oversized text is refused there instead of wrapping
// to a small length.
uint32_t Len32(const char* s) {
  size_t n = std::strlen(s);
  return n > 0xFFFFFFF0u ? 0xFFFFFFF0u : static_cast<uint32_t>(n);
}

// The length up to the first NUL, never looking past max bytes: a counted text (bytes as
// received) need not end with a NUL.
uint32_t Len32(const char* s, uint32_t max) {
  size_t n = strnlen(s, max);
  return n > 0xFFFFFFF0u ? 0xFFFFFFF0u : static_cast<uint32_t>(n);
}

uint32_t Min32(uint32_t a, uint32_t b) { return a < b ? a : b; }

}  // namespace

WJ_STRING::WJ_STRING() : text(nullptr), length(0), capacity(0) {}

// The members are cleared first because assign frees the old text.
WJ_STRING::WJ_STRING(const char* s, uint32_t n) : text(nullptr), length(0), capacity(0) { assign(s, n); }

WJ_STRING::WJ_STRING(const WJ_STRING& other) : text(nullptr), length(0), capacity(0) {
  if (other.text) assign(other.text, other.length);
}

WJ_STRING& WJ_STRING::operator=(const WJ_STRING& other) {
  if (this != &other) assign(other.text, other.length);  // a null text gives a null-empty copy
  return *this;
}

WJ_STRING::~WJ_STRING() { delete[] text; }

bool WJ_STRING::Alloc(uint32_t n, bool keep) {
  // The largest n let through, 0xFFFFFFDF, rounds up to 0xFFFFFFE0 bytes; one more would wrap the
  // size to 0.
  if (n >= 0xFFFFFFE0u) return false;
  uint32_t need = n + 1;
  if (capacity >= need) return true;
  // Rounds up to a multiple of 32: 40 characters need 41 bytes and get 64.
  uint32_t size = (need + 31u) & ~31u;
  char* buf = new (std::nothrow) char[size];
  if (!buf) return false;
  // Copies the NUL as well. Without keep the new buffer is uninitialised and length is stale, so
  // the caller must set both.
  if (keep && text) std::memcpy(buf, text, length + 1);
  delete[] text;
  text = buf;
  capacity = size;
  return true;
}

WJ_STRING& WJ_STRING::assign(const char* s, uint32_t n) {
  // s may point into this string's own text: copy it out before the buffer goes.
  WJ_STRING fresh;
  // n is only an upper bound, as the count stops at the first NUL: "abc" with n 2 gives "ab". A
  // count of 0 ends with a null text and no buffer.
  uint32_t count = s ? Len32(s, n) : 0;
  if (count && fresh.Alloc(count, false)) {
    std::memcpy(fresh.text, s, count);
    fresh.text[count] = 0;
    fresh.length = count;
  }
  delete[] text;
  text = fresh.text;
  length = fresh.length;
  capacity = fresh.capacity;
  // The buffer now belongs to this string; fresh must let go of it or its destructor would free
  // it.
  fresh.text = nullptr;
  fresh.length = fresh.capacity = 0;
  return *this;
}

void WJ_STRING::ReplaceWith(uint32_t pos, uint32_t n, const char* s, uint32_t slen, char c) {
  // The sum is made in 64 bits so that a large n cannot wrap past the test. A range beyond the end
  // changes nothing.
  if (static_cast<uint64_t>(pos) + n > length) return;
  uint64_t newLen = static_cast<uint64_t>(length) - n + slen;
  if (newLen >= 0xFFFFFFE0u) return;
  // A replacing text taken from this string itself would move or be freed under
  // the copy: work from a copy of it.
  const uintptr_t from = reinterpret_cast<uintptr_t>(s), base = reinterpret_cast<uintptr_t>(text);
  if (s && text && from >= base && from < base + capacity) {
    WJ_STRING own(s, slen);
    // A length mismatch means the copy could not be allocated. Otherwise the second call works
    // from a separate buffer, so it does not come back here.
    if (own.length != slen) return;
    ReplaceWith(pos, n, own.text, slen, c);
    return;
  }
  if (slen > n && !Alloc(static_cast<uint32_t>(newLen), true)) return;
  if (!text) return;  // nothing replaced by nothing in a null-empty string
  // The tail moves before the new text is written over its old place. Replacing 3 characters at 1
  // of "hello" by "u" moves the "o" from 4 to 2 and gives "huo" with length 3.
  std::memmove(text + pos + slen, text + pos + n, length - pos - n);
  if (s)
    std::memcpy(text + pos, s, slen);
  else
    std::memset(text + pos, c, slen);
  length = static_cast<uint32_t>(newLen);
  text[length] = 0;
}

WJ_STRING& WJ_STRING::replace(uint32_t pos, uint32_t n, const char* s) {
  if (s) ReplaceWith(pos, n, s, Len32(s), 0);
  return *this;
}

WJ_STRING& WJ_STRING::replace(uint32_t pos, uint32_t n, uint32_t count, char c) {
  // A NUL cannot live inside the text: it counts as no character at all.
  ReplaceWith(pos, n, nullptr, c ? count : 0, c);
  return *this;
}

int32_t WJ_STRING::find_first_of(const char* set, uint32_t pos) const {
  // An empty set matches nothing, and a pos past the end gives -1 because the loop does not run.
  if (!set || !*set) return -1;
  for (uint32_t i = pos; i < length; ++i)
    if (std::strchr(set, text[i])) return static_cast<int32_t>(i);
  return -1;
}

int32_t WJ_STRING::find_last_of(const char* set, uint32_t pos) const {
  if (!set || !*set || length == 0) return -1;
  // A pos past the end starts at the last character, so 0xFFFFFFFF searches the whole text. The
  // signed 64-bit index can reach -1 and end the loop. In "a/b/c", looking for "/" from 2 gives 1.
  for (int64_t i = Min32(pos, length - 1); i >= 0; --i)
    if (std::strchr(set, text[i])) return static_cast<int32_t>(i);
  return -1;
}

int32_t WJ_STRING::find(const char* s, uint32_t pos) const {
  if (!s) return -1;
  // At pos equal to length only an empty s is found; that case is handled apart because text may
  // be null there.
  if (pos < length) {
    const char* hit = std::strstr(text + pos, s);
    return hit ? static_cast<int32_t>(hit - text) : -1;
  }
  if (pos == length) return *s ? -1 : static_cast<int32_t>(pos);
  return -1;
}

int32_t WJ_STRING::compare(uint32_t pos, uint32_t n, const char* s) const {
  if (!s) return -1;
  // At most n characters are compared, so n equal to the length of s tests for a prefix at pos. A
  // result of -1 can also mean a null s or a pos past the end.
  if (pos < length) return std::strncmp(text + pos, s, n);
  if (pos == length) return *s ? -1 : 0;
  return -1;
}

WJ_STRING WJ_STRING::substr(uint32_t pos, uint32_t n) const {
  if (pos >= length) return WJ_STRING();
  // The constructor stops at the NUL, so an n beyond the end takes just the rest.
  return WJ_STRING(text + pos, n);
}

bool WJ_STRING::operator==(const char* s) const {
  if (!s) s = "";
  if (!text) return *s == 0;
  return std::strcmp(text, s) == 0;
}

WJ_STRING& WJ_STRING::operator+=(const char* s) {
  // Appending replaces no characters at the end; s may lie in this string's own text, as
  // ReplaceWith copies it first.
  if (s && *s) replace(length, 0, s);
  return *this;
}

WJ_STRING operator+(const char* a, const WJ_STRING& b) {
  WJ_STRING r(a ? a : "");
  r += b.c_str();
  return r;
}

WJ_STRING operator+(const WJ_STRING& a, const char* b) {
  WJ_STRING r(a);
  r += b ? b : "";
  return r;
}

WJ_STRING operator+(const WJ_STRING& a, const WJ_STRING& b) {
  WJ_STRING r(a);
  r += b.c_str();
  return r;
}

// ---- CWJString ----

CWJString::CWJString(const char* s) : m_str(s ? s : "") {}

char CWJString::At(uint32_t i) { return i < m_str.length ? m_str.text[i] : 0; }
const char* CWJString::CStr() { return m_str.c_str(); }
uint32_t CWJString::Length() { return m_str.length; }

uint32_t CWJString::Assign(const char* s, uint32_t n) {
  m_str.assign(s, n);
  return 1;
}

uint32_t CWJString::Assign(const char* s) { return Assign(s, 0xFFFFFFFFu); }

uint32_t CWJString::Replace(uint32_t pos, uint32_t n, const char* s) {
  m_str.replace(pos, n, s);
  return 1;
}

int32_t CWJString::Find(const char* s, uint32_t pos) { return m_str.find(s, pos); }

// A c of 0 becomes an empty text, which is found at pos itself while pos is not past the end;
// FindFirstOf and FindLastOf give -1 for it.
int32_t CWJString::Find(char c, uint32_t pos) {
  char one[2] = {c, 0};
  return m_str.find(one, pos);
}

int32_t CWJString::FindFirstOf(const char* set, uint32_t pos) { return m_str.find_first_of(set, pos); }

int32_t CWJString::FindFirstOf(char c, uint32_t pos) {
  char one[2] = {c, 0};
  return m_str.find_first_of(one, pos);
}

int32_t CWJString::FindLastOf(const char* set, uint32_t pos) { return m_str.find_last_of(set, pos); }

int32_t CWJString::FindLastOf(char c, uint32_t pos) {
  char one[2] = {c, 0};
  return m_str.find_last_of(one, pos);
}

// The caller owns the new object and releases it with Delete; null means the object could not be
// allocated.
IWJString* CWJString::SubStr(uint32_t pos, uint32_t n) {
  CWJString* r = new (std::nothrow) CWJString("");
  if (r) r->m_str = m_str.substr(pos, n);
  return r;
}

int32_t CWJString::Compare(uint32_t pos, uint32_t n, const char* s) { return m_str.compare(pos, n, s); }

// Only for objects made with new, as wjNewString and SubStr make them.
void CWJString::Delete() { delete this; }

IWJString* wjNewString(const char* s) { return new (std::nothrow) CWJString(s); }

// ---- CWJAutoString ----

CWJAutoString::CWJAutoString(const void* text, uint32_t form, uint32_t copy) {
  if (text && form) Assign(text, form, copy);
}

CWJAutoString::~CWJAutoString() { Reset(); }

// Without copy the text is only borrowed and must outlive its use here. Bad arguments leave the
// held text alone, but a failed copy leaves the holder empty, since Reset has already run. Text
// must not be a pointer this holder gave out from its own copies, because Reset frees those before
// it is read.
uint32_t CWJAutoString::Assign(const void* text, uint32_t form, uint32_t copy) {
  if (form < 1 || form > 3 || !text) return 0;
  Reset();
  void* held = const_cast<void*>(text);
  if (copy) {
    if (form == 3) {
      size_t n = std::wcslen(static_cast<const wchar_t*>(text)) + 1;
      wchar_t* w = new (std::nothrow) wchar_t[n];
      if (!w) return 0;
      std::memcpy(w, text, n * sizeof(wchar_t));
      held = w;
    } else {
      size_t n = std::strlen(static_cast<const char*>(text)) + 1;
      char* t = new (std::nothrow) char[n];
      if (!t) return 0;
      std::memcpy(t, text, n);
      held = t;
    }
  }
  if (form == 1) m_text1 = static_cast<char*>(held);
  if (form == 2) m_text2 = static_cast<char*>(held);
  if (form == 3) m_wide = static_cast<wchar_t*>(held);
  m_form = form;
  // One bit per form held: form 1 sets 2, form 2 sets 4 and form 3 sets 8.
  m_present |= 1u << form;
  m_owns = copy ? 1 : 0;
  return 1;
}

const void* CWJAutoString::Held(uint32_t form) const {
  if (form == 1) return m_text1;
  if (form == 2) return m_text2;
  return m_wide;
}

// Converts from the form first given and keeps the result, so asking again returns the same
// pointer. With form 1 given, asking for form 3 takes m_present from 2 to 10. A failure marks
// nothing.
bool CWJAutoString::Convert(uint32_t form) {
  if (m_present & (1u << form)) return true;
  if (m_form == 0) return false;
  if (form == 3) {
    // 8-bit text widens byte by byte.
    const unsigned char* src = static_cast<const unsigned char*>(Held(m_form));
    size_t n = std::strlen(reinterpret_cast<const char*>(src));
    wchar_t* w = new (std::nothrow) wchar_t[n + 4];
    if (!w) return false;
    // src is unsigned so that byte 0xE9 widens to 0xE9 and not to a negative value.
    for (size_t i = 0; i < n; ++i) w[i] = src[i];
    w[n] = 0;
    m_wide = w;
  } else {
    char* out;
    if (m_form == 3) {
      // Wide text narrows only when every character fits into 8 bits.
      const wchar_t* src = m_wide;
      size_t n = std::wcslen(src);
      // The check runs over the whole text before allocating, so a refusal has nothing to free.
      for (size_t i = 0; i < n; ++i)
        if (static_cast<uint32_t>(src[i]) > 0xFF) return false;
      out = new (std::nothrow) char[n + 4];
      if (!out) return false;
      for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(src[i]);
      out[n] = 0;
    } else {
      const char* src = static_cast<const char*>(Held(m_form));
      size_t n = std::strlen(src);
      out = new (std::nothrow) char[n + 4];
      if (!out) return false;
      // Forms 1 and 2 carry the same bytes, yet each gets its own buffer because Reset deletes
      // them separately.
      std::memcpy(out, src, n + 1);
    }
    if (form == 1) m_text1 = out; else m_text2 = out;
  }
  m_present |= 1u << form;
  return true;
}

// The pointer stays the holder's and lasts until the next Reset, successful argument check in
// Assign, or destruction. The empty fallback is static, so callers must not free the result.
const void* CWJAutoString::GetStr(uint32_t form) {
  static const wchar_t kEmptyWide[1] = {0};
  if (form >= 1 && form <= 3 && Convert(form)) return Held(form);
  return form == 3 ? static_cast<const void*>(kEmptyWide) : static_cast<const void*>("");
}

void CWJAutoString::Reset() {
  // The given text is freed only when it is a private copy; converted copies always.
  if (!m_owns) {
    if (m_form == 1) m_text1 = nullptr;
    if (m_form == 2) m_text2 = nullptr;
    if (m_form == 3) m_wide = nullptr;
  }
  // Deleting null does nothing, so borrowed and unused forms need no test here.
  delete[] m_text1;
  delete[] m_text2;
  delete[] m_wide;
  m_text1 = m_text2 = nullptr;
  m_wide = nullptr;
  m_owns = m_form = m_present = 0;
}

// The first two arguments are ignored and the bytes pass unchanged. On entry outLen holds the size
// of out, on success the count without the NUL: 5 bytes need a size of at least 6. The buffers
// must not overlap.
uint32_t xConvert(uint32_t, uint32_t, const void* in, uint32_t inLen, void* out, uint32_t* outLen) {
  if (!in || !out || !outLen || *outLen <= inLen) return 0;
  std::memcpy(out, in, inLen);
  static_cast<char*>(out)[inLen] = 0;
  *outLen = inLen;
  return 1;
}
