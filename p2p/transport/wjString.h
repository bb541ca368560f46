// Kit strings: the owned 8-bit string record, the heap string interface that
// crosses component borders, and the holder that gives a path in the form the
// system's file functions take.
#pragma once

#include <cstdint>
#include <cwchar>

// Plain owned 8-bit string. A null text is a valid empty string; the buffer is
// always a multiple of 32 bytes and never shrinks except through assign.
struct WJ_STRING {
  char* text;
  uint32_t length;
  uint32_t capacity;

  WJ_STRING();
  WJ_STRING(const char* s, uint32_t n = 0xFFFFFFFFu);
  WJ_STRING(const WJ_STRING& other);
  WJ_STRING& operator=(const WJ_STRING& other);
  ~WJ_STRING();

  WJ_STRING& assign(const char* s, uint32_t n = 0xFFFFFFFFu);
  WJ_STRING& replace(uint32_t pos, uint32_t n, const char* s);
  WJ_STRING& replace(uint32_t pos, uint32_t n, uint32_t count, char c);
  int32_t find_first_of(const char* set, uint32_t pos) const;
  int32_t find_last_of(const char* set, uint32_t pos) const;
  int32_t find(const char* s, uint32_t pos) const;
  int32_t compare(uint32_t pos, uint32_t n, const char* s) const;
  WJ_STRING substr(uint32_t pos, uint32_t n) const;
  bool operator==(const char* s) const;
  WJ_STRING& operator+=(const char* s);

  // The text, "" for a null text.
  const char* c_str() const { return text ? text : ""; }
  uint32_t size() const { return length; }

 private:
  // Makes room for n characters and the NUL; false leaves the string as it was.
  bool Alloc(uint32_t n, bool keep);
  // Shared body of both replace forms: s is the replacing text of slen bytes,
  // or null for slen copies of c.
  void ReplaceWith(uint32_t pos, uint32_t n, const char* s, uint32_t slen, char c);
};

WJ_STRING operator+(const char* a, const WJ_STRING& b);
WJ_STRING operator+(const WJ_STRING& a, const char* b);
WJ_STRING operator+(const WJ_STRING& a, const WJ_STRING& b);

class IWJString {
 public:
  virtual char At(uint32_t i) = 0;
  virtual const char* CStr() = 0;
  virtual uint32_t Length() = 0;
  virtual uint32_t Assign(const char* s, uint32_t n) = 0;
  virtual uint32_t Assign(const char* s) = 0;
  virtual uint32_t Replace(uint32_t pos, uint32_t n, const char* s) = 0;
  virtual int32_t Find(const char* s, uint32_t pos) = 0;
  virtual int32_t Find(char c, uint32_t pos) = 0;
  virtual int32_t FindFirstOf(const char* set, uint32_t pos) = 0;
  virtual int32_t FindFirstOf(char c, uint32_t pos) = 0;
  virtual int32_t FindLastOf(const char* set, uint32_t pos) = 0;
  virtual int32_t FindLastOf(char c, uint32_t pos) = 0;
  virtual IWJString* SubStr(uint32_t pos, uint32_t n) = 0;
  virtual int32_t Compare(uint32_t pos, uint32_t n, const char* s) = 0;
  virtual void Delete() = 0;
  virtual ~IWJString() {}
};

class CWJString : public IWJString {
 public:
  explicit CWJString(const char* s);
  ~CWJString() override {}

  char At(uint32_t i) override;
  const char* CStr() override;
  uint32_t Length() override;
  uint32_t Assign(const char* s, uint32_t n) override;
  uint32_t Assign(const char* s) override;
  uint32_t Replace(uint32_t pos, uint32_t n, const char* s) override;
  int32_t Find(const char* s, uint32_t pos) override;
  int32_t Find(char c, uint32_t pos) override;
  int32_t FindFirstOf(const char* set, uint32_t pos) override;
  int32_t FindFirstOf(char c, uint32_t pos) override;
  int32_t FindLastOf(const char* set, uint32_t pos) override;
  int32_t FindLastOf(char c, uint32_t pos) override;
  IWJString* SubStr(uint32_t pos, uint32_t n) override;
  int32_t Compare(uint32_t pos, uint32_t n, const char* s) override;
  void Delete() override;

  // The record itself, for the kit's own units that build texts in place.
  const WJ_STRING& Str() const { return m_str; }

 private:
  WJ_STRING m_str;
};

IWJString* wjNewString(const char* s);

// Gives one text in three forms: 1 as the kit's callers pass it, 2 as the
// system's file functions take it, 3 as wide text of 32-bit characters.
class CWJAutoString {
 public:
  CWJAutoString(const void* text = nullptr, uint32_t form = 0, uint32_t copy = 1);
  ~CWJAutoString();
  CWJAutoString(const CWJAutoString&) = delete;
  CWJAutoString& operator=(const CWJAutoString&) = delete;

  uint32_t Assign(const void* text, uint32_t form, uint32_t copy);
  // The text in that form; "" (or L"" for form 3) when it cannot be given.
  const void* GetStr(uint32_t form);
  const char* Str1() { return static_cast<const char*>(GetStr(1)); }
  const char* Str2() { return static_cast<const char*>(GetStr(2)); }
  const wchar_t* Wide() { return static_cast<const wchar_t*>(GetStr(3)); }
  void Reset();

 private:
  bool Convert(uint32_t form);
  const void* Held(uint32_t form) const;

  uint32_t m_owns = 0;
  uint32_t m_form = 0;
  uint32_t m_present = 0;
  wchar_t* m_wide = nullptr;
  char* m_text2 = nullptr;
  char* m_text1 = nullptr;
};

// Copies inLen bytes when out has room for them and a NUL.
uint32_t xConvert(uint32_t from, uint32_t to, const void* in, uint32_t inLen, void* out, uint32_t* outLen);
