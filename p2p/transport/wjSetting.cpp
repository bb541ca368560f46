#include "p2p/transport/wjSetting.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "p2p/transport/wjUtil.h"

namespace {

const uint32_t kMaxKey = 255;
const uint32_t kMaxName = 63;

}  // namespace

uint32_t wjDefSettingPath(char* buf, uint32_t size) {
  if (!buf || size == 0) return 0;
  char home[1024];
  if (!wjDirHome(home, sizeof home)) return 0;
  WJ_STRING path(home);
  path += "/wjSetting.cfg";
  if (path.length >= size) return 0;
  std::memcpy(buf, path.c_str(), path.length + 1);
  return 1;
}

CWJSetting::~CWJSetting() { Clean(); }

uint32_t CWJSetting::Load(const char* path) {
  if (!path) return 0;
  Clean();
  m_parser = wjNewOMLParser();
  if (!m_parser) return 0;
  uint32_t size = 0;
  if (wjFileInfo(path, &size, nullptr, 0)) {
    char* buf = new (std::nothrow) char[static_cast<size_t>(size) + 2];
    uint32_t got = size;
    if (buf && wjFileRead(path, buf, &got, 0)) {
      buf[got] = 0;
      m_doc = wjNewString(buf);
    }
    delete[] buf;
  } else {
    m_doc = wjNewString("");
  }
  if (!m_doc) {
    m_parser->Delete();
    m_parser = nullptr;
    return 0;
  }
  m_path.assign(path);
  return 1;
}

uint32_t CWJSetting::Save() {
  if (!m_doc) return 0;
  uint32_t size = m_doc->Length();
  // Nothing to write: the file is emptied, and no bytes written is no success.
  if (size == 0) return wjFileWrite(m_path.c_str(), "", &size, 0xFFFFFFFFu);
  // The document goes to a file beside the settings file (beside its target
  // when it is a link), which then takes its place: a write that fails or
  // falls short (disk full, size limit) leaves the old settings as they were.
  WJ_STRING target(m_path);
  struct stat st;
  const bool existed = ::stat(m_path.c_str(), &st) == 0;
  if (existed) {
    if (char* real = ::realpath(m_path.c_str(), nullptr)) {
      target.assign(real);
      std::free(real);
    }
  }
  WJ_STRING temp = target + ".tmp";
  if (!wjFileWrite(temp.c_str(), m_doc->CStr(), &size, 0xFFFFFFFFu)) {
    wjFileDelete(temp.c_str());
    return 0;
  }
  if (existed) ::chmod(temp.c_str(), st.st_mode & 07777);
  if (!wjFileMove(temp.c_str(), target.c_str())) {
    wjFileDelete(temp.c_str());
    return 0;
  }
  return 1;
}

void CWJSetting::Clean() {
  if (m_doc) m_doc->Delete();
  if (m_parser) m_parser->Delete();
  m_doc = nullptr;
  m_parser = nullptr;
  m_path.assign("");
}

uint32_t CWJSetting::ValueSet(const char* key, const char* value) {
  if (!m_doc || !m_parser || !key || !value) return 0;
  const uint32_t keyLen = static_cast<uint32_t>(std::strlen(key));
  // Every prefix and name is checked before anything is inserted, so a refused
  // key leaves the document as it was.
  if (keyLen > kMaxKey) return 0;
  uint32_t nameStart = 0;
  for (uint32_t i = 0; i <= keyLen; ++i) {
    if (i < keyLen && key[i] != '.') continue;
    if (i == nameStart || i - nameStart > kMaxName) return 0;  // empty or over-long name
    nameStart = i + 1;
  }
  nameStart = 0;
  for (uint32_t i = 0; i <= keyLen; ++i) {
    if (i < keyLen && key[i] != '.') continue;
    WJ_STRING prefix(key, i);
    if (!m_parser->GetName(m_doc, prefix.c_str())) {
      WJ_STRING parent(key, nameStart);  // cut just after the last '.', or empty
      WJ_STRING name(key + nameStart, i - nameStart);
      if (!m_parser->InsertEle(m_doc, parent.c_str(), 1024, name.c_str(), "", "")) return 0;
    }
    nameStart = i + 1;
  }
  return m_parser->SetContent(m_doc, key, value);
}

const char* CWJSetting::ValueGet(const char* key) {
  if (!m_doc || !m_parser || !key) return nullptr;
  return m_parser->GetContent(m_doc, key);
}
