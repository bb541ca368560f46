// Whole-file transfer over the command connection: uploads (firmware included) and downloads
// into a ".tmp" file that replaces the local file only once it is whole, re-requested from the
// first missing byte when data are lost or stall.
#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "Funclib/FuncDefine.h"
#include "Funclib/NetSDK/DevComControl.h"
#include "Funclib/NetSDK/NetSDKErrors.h"
#include "platform/Log.h"

namespace {
constexpr orv::LogOwner kLogOwner = orv::LogOwner::NetSdk;
}  // namespace

namespace {

const int kChunk = 163840;           // 160 KiB of file data per upload message
// With kChunk this bounds one SendUploadFileData call to 5 * 163840 = 819200 bytes of file data;
// the rest of a larger file waits for the next call.
const int kChunksPerPass = 5;
const size_t kMaxPathLength = 511;   // what the transfer block holds
// How long a download may go without accepted data before CheckRetryReqDownload asks again. The
// comparison is strict, so 5 seconds of silence pass and 6 do not.
const uint32_t kStallSeconds = 5;
// How long a re-request may stay unsettled before another is sent. It paces both the stall check
// and the gap handling in OnDownloadData.
const uint32_t kReRequestSeconds = 10;

// Status 55 with 64-bit counts: files past 2 GiB must not show negative progress.
#define DOWNLOAD_PROGRESS_TEXT \
  "<RESPONSE_PARAM start=\"%" PRId64 "\" filesize=\"%" PRId64 "\" \nLocalFileName=\"%s\" RemoteFileName=\"%s\" />"

// The upload data message head; the three places that send it differ in the tabs in front of
// Msg_type and <MESSAGE_BODY>.
std::string UploadHead(int tabs, int64_t start, int dataLen) {
  std::string t(static_cast<size_t>(tabs), '\t');
  // The fixed text takes 32 characters, the longest int64_t 20 and the longest int 11, so 63 and
  // the terminator fit in 96. Check this sum again if fields are added.
  char nums[96];
  std::snprintf(nums, sizeof nums, "<POS\nStartPos=\"%" PRId64 "\"\n DataLen=\"%d\"\n/>\n", start, dataLen);
  return "<?xml version=\"1.0\" encoding=\"GB2312\" ?>\n<XML_VELMAR>\n<MESSAGE_HEADER\n" + t +
         "Msg_type=\"MEDIA_DATA_MESSAGE\" \nMsg_code=\"1\"\nMsg_flag=\"0\"\n/>\n" + t + "<MESSAGE_BODY>\n" + nums +
         "</MESSAGE_BODY>\n</XML_VELMAR>";
}

// Picks the wording of StopText by sender: kDataPath and kStallCheck serve ReRequestDownload,
// kQueued serves OnStopDownloadFile and StopDownload, kUploadClose serves CloseUploadHandle. The
// forms differ in Msg_code and in the blanks around Filename; all carry DataLen="-1".
enum class StopForm { kDataPath, kStallCheck, kQueued, kUploadClose };

// The texts that end a transfer on the device's side.
std::string StopText(StopForm form, const std::string& remote) {
  const char* code = form == StopForm::kUploadClose ? "1" : "2";
  const char* before = (form == StopForm::kQueued || form == StopForm::kUploadClose) ? "  " : " ";
  const char* after = form == StopForm::kStallCheck ? "" : " ";
  return std::string("\n\r\n<?xml version=\"1.0\" encoding=\"GB2312\" ?>\n<XML_VELMAR>\n<MESSAGE_HEADER\n"
                     "Msg_type=\"MEDIA_DATA_MESSAGE\"\nMsg_code=\"") +
         code + "\"\nMsg_flag=\"0\"\n/>\n<MESSAGE_BODY>\n<POS\nStartPos=\"0\"\nDataLen=\"-1\"" + before + "Filename=\"" +
         XmlEscape(remote.c_str()) + "\"" + after + "\n/>\n</MESSAGE_BODY>\n</XML_VELMAR>";
}

// The body of request 1023. The start is the offset of the first byte wanted: 0 for a new
// download, the count already written for a resumed one.
std::string DownloadBody(const std::string& remote, int64_t start) {
  return "<REQUEST_PARAM\nFileName = \"" + XmlEscape(remote.c_str()) + "\"\nStartPos=\"" + std::to_string(start) +
         "\"\n/>";
}

// Appends the four zero bytes that close the XML part of a message handed to SendData. In an
// upload data message the file's raw bytes come directly after them.
std::string WithZeros(const std::string& text) { return text + std::string(4, '\0'); }

std::string Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Formats in two passes, the first only measuring the length, so a text of any length fits. The
// first pass uses up its argument list, hence the copy. A formatting error gives an empty string.
// The second pass may write size() + 1 bytes because its terminator lands on the string's own.
std::string Printf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  va_list copy;
  va_copy(copy, ap);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(&out[0], out.size() + 1, format, ap);
  va_end(ap);
  return out;
}

std::string Esc(const std::string& s) { return XmlEscape(s.c_str()); }

}  // namespace

// --- block ----------------------------------------------------------------------------------------

void CDevComControl::CloseLocalFile() {
  // Does nothing when no file is open, so the paths that end a transfer call it without checking
  // first.
  if (m_pLocalFile) std::fclose(m_pLocalFile);
  m_pLocalFile = nullptr;
}

// Puts the session back to idle. Raising m_transferNo is what lets a method that is still inside
// SendData notice, on return, that its transfer has ended or been replaced. The local file is not
// closed here and m_strTempFile is kept, so callers close the file first, and must copy any name
// they still want to report, because the block is wiped.
void CDevComControl::ClearTransfer() {
  ++m_transferNo;
  m_transfer = TransferBlock();
  m_bTransferFree = true;
  m_nUploadProgress = 0;
}

// The owner is called synchronously and may end the transfer from inside this call. Code that goes
// on working with m_transfer afterwards has to check it again.
void CDevComControl::PostTransferStatus(int status, const std::string& text) {
  std::string copy = text;  // each report gets a text it may write to
  m_pOwner->OnPostDevStatusMsg(this, status, &copy[0]);
}

// Shows the pattern of the public calls here: a caller that does not hold the runner has the same
// method run again through m_runner.Call, so transfer state is touched only while it is held. The
// value falls back to 0 once ClearTransfer runs, so a finished upload does not stay at 100.
int CDevComControl::GetUploadProgress() {
  if (!m_runner.Holding()) return m_runner.Call([&] { return GetUploadProgress(); });
  return m_nUploadProgress;
}

// Gives -1 when no transfer occupies the session and 0 while one does.
int CDevComControl::GetUploadState() {
  if (!m_runner.Holding()) return m_runner.Call([&] { return GetUploadState(); });
  return m_bTransferFree ? -1 : 0;
}

int CDevComControl::GetDownloadState() {
  if (!m_runner.Holding()) return m_runner.Call([&] { return GetDownloadState(); });
  return 0;
}

// --- upload -------------------------------------------------------------------------------------

int CDevComControl::UploadFile(unsigned int type, char* path) {
  if (!m_runner.Holding()) return m_runner.Call([&] { return UploadFile(type, path); });
  if (!m_transfer.free) {
    if (m_transfer.upload)
      orv::LogWarn(kLogOwner, "[UploadFile]just now is uploading file %s, new file can't be upload \n", m_transfer.localPath.c_str());
    else
      orv::LogWarn(kLogOwner, "[UploadFile]just now is downloading file %s, new file can't be upload \n",
                   m_transfer.remoteName.c_str());
    return -92;
  }
  if (!path || std::strlen(path) > kMaxPathLength) {
    orv::LogWarn(kLogOwner, "[UploadFile] Dev=%s upload refused, no path or a path longer than %zu characters ", m_szDevIP,
                 kMaxPathLength);
    return NETSDK_ERR_PARAM;
  }
  FILE* f = std::fopen(path, "rb");
  if (!f) {
    orv::LogWarn(kLogOwner, "[UploadFile] Open file %s failed \n", path);
    return NETSDK_ERR_UPGRADE_FILE;
  }
  // Opened only to prove the file readable and to measure it, with 64-bit offsets so that files
  // past 2 GiB count right. A size that cannot be found is taken as 0, which SendUploadFileData
  // allows for.
  int64_t size = 0;
  if (fseeko(f, 0, SEEK_END) == 0) size = static_cast<int64_t>(ftello(f));
  std::fclose(f);
  if (size < 0) size = 0;
  ClearTransfer();
  // The block is filled before the request goes out, so that the answer finds an upload in
  // progress; OnUploadAnswer ignores a good answer without one.
  m_transfer.free = false;
  m_bTransferFree = false;
  m_transfer.upload = true;
  m_transfer.totalSize = size;
  m_transfer.fileType = type;
  m_transfer.localPath = path;
  m_transfer.lastDataTime = m_transfer.lastReRequestTime = SessionClock();
  std::string body = Printf("<REQUEST_PARAM\nFileType=\"%d\"\nFilePath= \"%s\"\nFileLength=\"%" PRId64 "\"\n/>",
                            static_cast<int>(type), Esc(m_transfer.localPath).c_str(), size);
  SystemControl(1022, 0, &body[0]);
  return 0;
}

void CDevComControl::OnUploadAnswer(int result, const char* body) {
  // Built before anything else because ClearTransfer wipes the type and path it names, and two of
  // the failure paths below report it after clearing.
  const std::string cannotOpen = Printf("<RESPONSE_PARAM\nFileType=\"%d\" errormsg=\"can not open input file\" \nFileName=\"%s\"\n/>",
                                        static_cast<int>(m_transfer.fileType), Esc(m_transfer.localPath).c_str());
  if (result != 0) {
    orv::LogWarn(kLogOwner, "[OnSysControlMsgRsp] dev=%s upload file request failed msgflag=%d \n", m_szDevIP, result);
    // Ends an upload in progress only; a download or an idle session is left alone.
    if (m_transfer.free || !m_transfer.upload) return;
    CloseLocalFile();
    ClearTransfer();
    PostTransferStatus(SDK_STATUS_UPLOAD_FAILED, cannotOpen);
    return;
  }
  if (m_transfer.free || !m_transfer.upload) {
    orv::LogDebug(kLogOwner, "[OnSysControlMsgRsp] dev=%s recv upload file response, but the task has been canceled \n", m_szDevIP);
    return;
  }
  unsigned short port = 0;
  int type = 0;
  unsigned long length = 0;
  if (GetFileTransportPort(body, &port, &type, &length) != 0) {
    std::string text = Printf("<RESPONSE_PARAM\nFileType=\"%d\"\nFileName=\"%s\"\n/>",
                              static_cast<int>(m_transfer.fileType), Esc(m_transfer.localPath).c_str());
    CloseLocalFile();
    ClearTransfer();
    PostTransferStatus(SDK_STATUS_UPLOAD_FAILED, text);
    return;
  }
  m_transfer.port = port;
  m_transfer.transferType = type;
  // The count and the file position must start together: the file is closed and opened again
  // below, so a later answer with a non-zero type sends from byte 0 again.
  m_transfer.transferred = 0;
  if (type == 0) return;  // the device will answer again when it is ready
  CloseLocalFile();
  // Read only: a read-only firmware file must upload as well as any other.
  m_pLocalFile = std::fopen(m_transfer.localPath.c_str(), "rb");
  if (!m_pLocalFile) {
    ClearTransfer();
    PostTransferStatus(SDK_STATUS_UPLOAD_FAILED, cannotOpen);
  }
}

// Sends the next chunks of the agreed upload, then an end marker with DataLen 0 once fread returns
// nothing. For a file of 200000 bytes: a full chunk of 163840 (progress 81), a last one of 36160
// under its own head, then the marker with StartPos 200000. Progress events go out for full chunks
// only; the end is reported by the done or failed status.
void CDevComControl::SendUploadFileData() {
  // The work buffer lives as long as the upload: made for its first chunk, given back once it is
  // over, however it ended.
  struct Release {
    CDevComControl* self;
    ~Release() {
      // Runs on every return. If another upload took over during a send, the condition is false
      // and that upload goes on with the same buffer.
      if (self->m_transfer.free || !self->m_transfer.upload) {
        delete[] self->m_pWorkBuf;
        self->m_pWorkBuf = nullptr;
      }
    }
  } release{this};
  for (int i = 0; i < kChunksPerPass; ++i) {
    // Checked before each chunk, not just once, since the progress callback of the previous round
    // may have ended the upload. A transferType of 0 means the device has not agreed yet.
    if (m_transfer.free || !m_transfer.upload || m_transfer.transferType == 0 || !m_runner.Running()) return;
    // Copies for the final status, which is posted after ClearTransfer has emptied the block.
    std::string fileName = m_transfer.localPath;
    int fileType = static_cast<int>(m_transfer.fileType);
    const unsigned no = m_transferNo;
    size_t count = 0;
    if (m_pLocalFile && !m_pWorkBuf) {
      m_pWorkBuf = new (std::nothrow) char[kWorkBufferSize];
      if (!m_pWorkBuf) {
        orv::LogWarn(kLogOwner, "[SendUploadFileData] no memory for the upload's message \n");
        CloseLocalFile();
        ClearTransfer();
        PostTransferStatus(SDK_STATUS_UPLOAD_FAILED, SDK_STATUS_TEXT_UPLOAD_SEND_FAILED);
        return;
      }
    }
    if (m_pLocalFile) {
      // The head is written for a full chunk before the read, so the file bytes can be read
      // straight in behind it and sent without another copy. The work buffer must hold head, four
      // zeros and kChunk bytes.
      std::string head = UploadHead(4, m_transfer.transferred, kChunk);
      size_t headLen = head.size() + 4;
      std::memcpy(m_pWorkBuf, head.data(), head.size());
      std::memset(m_pWorkBuf + head.size(), 0, 4);
      count = std::fread(m_pWorkBuf + headLen, 1, kChunk, m_pLocalFile);
      if (count > 0) {
        int ret;
        if (count == static_cast<size_t>(kChunk)) {
          ret = SendData(m_pWorkBuf, static_cast<unsigned int>(headLen + count));
        } else {
          // A short read makes the prepared head's DataLen wrong, so the message is built again
          // with the real count.
          std::string last = WithZeros(UploadHead(6, m_transfer.transferred, static_cast<int>(count)));
          last.append(m_pWorkBuf + headLen, count);
          ret = SendData(last.data(), static_cast<unsigned int>(last.size()));
        }
        // Touching m_transfer past this point would charge the chunk to whatever transfer is there
        // now.
        if (m_transferNo != no) return;  // ended (or replaced) by a request while the chunk went out
        if (ret != 0) {
          orv::LogWarn(kLogOwner, "[SendUploadFileData] send upload file data failed, ret=%d \n", ret);
          CloseLocalFile();
          ClearTransfer();
          PostTransferStatus(SDK_STATUS_UPLOAD_FAILED, SDK_STATUS_TEXT_UPLOAD_SEND_FAILED);
          return;
        }
        m_transfer.transferred += static_cast<int64_t>(count);
        // A size of 0 can also mean that it could not be measured, and would divide by zero here.
        if (m_transfer.totalSize > 0)
          m_nUploadProgress = static_cast<int>(m_transfer.transferred * 100 / m_transfer.totalSize);
        if (count == static_cast<size_t>(kChunk))
          PostTransferStatus(SDK_STATUS_UPLOAD_PROGRESS,
                             Printf("<upload start=\"%" PRId64 "\" filesize=\"%" PRId64 "\" filename=\"%s\" />",
                                    m_transfer.transferred, m_transfer.totalSize, Esc(fileName).c_str()));
        continue;
      }
    }
    // End of the file (or no file): the end marker.
    std::string end = WithZeros(UploadHead(5, m_transfer.transferred, 0));
    int ret = SendData(end.data(), static_cast<unsigned int>(end.size()));
    if (m_transferNo != no) return;
    // Cleared before the status goes out, so the owner's callback finds the session free again.
    CloseLocalFile();
    ClearTransfer();
    if (ret == 0) {
      orv::LogDebug(kLogOwner, "[SendUploadFileData] send upload file success ");
      PostTransferStatus(SDK_STATUS_UPLOAD_DONE,
                         Printf("<RESPONSE_PARAM\nFileType=\"%d\"\nFileName=\"%s\"\nStartPos=\"%d\"\nErrorCode=\"%d\"  \n/>",
                                fileType, Esc(fileName).c_str(), 0, 0));
    } else {
      orv::LogWarn(kLogOwner, "[SendUploadFileData] send upload file data failed, ret=%d \n", ret);
      PostTransferStatus(
          SDK_STATUS_UPLOAD_FAILED,
          Printf("<RESPONSE_PARAM\nFileType=\"%d\"\nFileName=\"%s\"\nStartPos=\"%d\"\nErrorCode=\"%d\" errormsg=\"send "
                 "upload file failed\" \n/>",
                 fileType, Esc(fileName).c_str(), 0, -3));
    }
    return;
  }
}

// Ends the transfer at the application's request, without a status event. The stop text is made
// first because it uses a name that ClearTransfer wipes.
int CDevComControl::CloseUploadHandle() {
  if (!m_runner.Holding()) return m_runner.Call([&] { return CloseUploadHandle(); });
  std::string text = StopText(StopForm::kUploadClose, m_transfer.remoteName);
  QueueText(text.data(), text.size());
  CloseLocalFile();
  ClearTransfer();
  return 0;
}

// --- download -----------------------------------------------------------------------------------

int CDevComControl::DownloadFileByName(unsigned int type, char* remote, char* local) {
  if (!m_runner.Holding()) return m_runner.Call([&] { return DownloadFileByName(type, remote, local); });
  if (!remote || !local) {
    orv::LogWarn(kLogOwner, "[DownloadFileByName] Download file failed, pRemoteFile or pLocalFile is null ");
    return -8999996;
  }
  if (!m_transfer.free) {
    orv::LogWarn(kLogOwner, m_transfer.upload ? "[DownloadFileByName] Download file refused, now is uploading "
                                   : "[DownloadFileByName] Download file refused, now is downloading ");
    return -91;
  }
  // The ".tmp" name must fit as well.
  if (std::strlen(remote) > kMaxPathLength || std::strlen(local) + 4 > kMaxPathLength) {
    orv::LogWarn(kLogOwner, "[DownloadFileByName] Dev=%s download refused, a name longer than %zu characters ", m_szDevIP,
                 kMaxPathLength);
    return NETSDK_ERR_PARAM;
  }
  ClearTransfer();
  m_transfer.free = false;
  m_bTransferFree = false;
  m_transfer.localPath = local;
  m_transfer.remoteName = remote;
  m_transfer.fileType = type;
  m_transfer.lastDataTime = m_transfer.lastReRequestTime = SessionClock();
  std::string body = DownloadBody(m_transfer.remoteName, 0);
  SystemControl(1023, 0, &body[0]);
  return 0;
}

// Handles answers to the first request and to re-requests alike. An open local file tells them
// apart: without one the download starts at byte 0, with one it carries on where it stood.
void CDevComControl::OnDownloadAnswer(int result, const char* body) {
  if (result != 0) {
    if (!m_transfer.free && !m_transfer.upload) OnStopDownloadFile(-3, "recv download response failed!");
    return;
  }
  if (m_transfer.free || m_transfer.upload) {
    orv::LogDebug(kLogOwner, "[OnSysControlMsgRsp] Dev=%s Download task got port response but the task has been canceled \n",
                 m_szDevIP);
    return;
  }
  unsigned short port = 0;
  int type = 0;
  unsigned long length = 0;
  if (GetFileTransportPort(body, &port, &type, &length) != 0) {
    OnStopDownloadFile(-2, "recv download response xml data error!");
    return;
  }
  m_transfer.port = port;
  m_transfer.transferType = type;
  // Taken from resume answers too, and compared with a count that runs from the start of the file,
  // so it has to be the whole file's size and not the remainder.
  m_transfer.totalSize = static_cast<int64_t>(length);
  if (type == 0) return;
  // Any answer while the file is open resumes it, also the answer to a repeated request that
  // comes after the re-request was settled: starting over would throw away what arrived.
  if (m_pLocalFile) {
    orv::LogDebug(kLogOwner, "[OnSysControlMsgRsp] Restart download file ok! ");
    return;
  }
  m_transfer.transferred = 0;
  if (!m_transfer.reRequest && !m_strTempFile.empty()) std::remove(m_strTempFile.c_str());
  m_strTempFile.clear();
  m_strTempFile = m_transfer.localPath + ".tmp";
  m_pLocalFile = std::fopen(m_strTempFile.c_str(), "wb+");
  if (!m_pLocalFile) OnStopDownloadFile(-1, "create file error!");
}

// Sorts messages by DataLen and position. Data at exactly the expected offset are appended, data
// beyond it mean a gap and lead to a re-request, and data before it are duplicates and are
// dropped. DataLen 0 marks the end of what the device sent; a negative one means it gave up, which
// is a failure unless the file is already complete.
void CDevComControl::OnDownloadData(const DevDataMessage& msg) {
  // Data belong to a download the device has agreed to; anything else is not ours to write.
  if (m_transfer.free || m_transfer.upload || m_transfer.transferType == 0) return;
  if (msg.dataLen > 0 && !msg.Whole()) {
    // Fewer bytes than announced: taken as lost, so the gap is re-requested like any other.
    orv::LogWarn(kLogOwner, "[OnMediaDataMsgRsp] Dev=%s download data dropped, DataLen=%d but %zu bytes follow ", m_szDevIP,
                 msg.dataLen, msg.available);
    return;
  }
  if (msg.dataLen > 0 && !m_pLocalFile) {
    if (msg.pos != 0) {
      OnStopDownloadFile(-3, "Download cancel by user!");
      return;
    }
    m_strTempFile = m_transfer.localPath + ".tmp";
    m_pLocalFile = std::fopen(m_strTempFile.c_str(), "wb+");
    m_transfer.transferred = 0;
    if (!m_pLocalFile) OnStopDownloadFile(-1, "create file error!");
    return;
  }
  if (msg.dataLen > 0) {
    if (msg.pos == m_transfer.transferred) {
      if (m_transfer.transferred + msg.dataLen > m_transfer.totalSize) {
        // More data than the device announced: the file cannot be what it said it sends.
        OnStopDownloadFile(-3, "download file trans size != download file total size.");
        return;
      }
      // Only data that extend the file count as a sign of life and settle a pending re-request.
      // Duplicates and data past a gap do not hold off the stall check.
      m_transfer.lastDataTime = SessionClock();
      m_transfer.reRequest = false;
      if (std::fwrite(msg.data, 1, static_cast<size_t>(msg.dataLen), m_pLocalFile) != static_cast<size_t>(msg.dataLen)) {
        // A file that cannot take the data would end "complete" with a hole in it.
        OnStopDownloadFile(-1, "write file error!");
        return;
      }
      m_transfer.transferred += msg.dataLen;
      // Reaching the total does not finish the download. The file is renamed only when the closing
      // message arrives and takes the branch for complete files below.
      if (m_transfer.transferred == m_transfer.totalSize) orv::LogDebug(kLogOwner, "[OnMediaDataMsgRsp] Download file ok! ");
      PostTransferStatus(SDK_STATUS_DOWNLOAD_PROGRESS,
                         Printf(DOWNLOAD_PROGRESS_TEXT, m_transfer.transferred, m_transfer.totalSize,
                                Esc(m_transfer.localPath).c_str(), Esc(m_transfer.remoteName).c_str()));
    } else if (msg.pos > m_transfer.transferred) {
      if (msg.pos <= m_transfer.reRequestPos) return;
      // Data sent before the device saw the re-request keep arriving. With 100000 bytes written, a
      // block at 150000 triggers one re-request, and a block at 200000 just after it is dropped
      // instead of triggering another.
      if (m_transfer.reRequest && SessionClock() - m_transfer.lastReRequestTime <= kReRequestSeconds) return;
      orv::LogWarn(kLogOwner, "[OnMediaDataMsgRsp] Download file error,nFileTransSize[%" PRId64 "]!=startpos[%lld],sub value=%lld,"
                   "Request start pos=%" PRId64 " \n",
                   m_transfer.transferred, msg.pos, static_cast<long long>(m_transfer.transferred - msg.pos),
                   m_transfer.transferred);
      ReRequestDownload(false);
    }
    return;
  }
  if (m_transfer.transferred == m_transfer.totalSize) {
    orv::LogDebug(kLogOwner, "[OnMediaDataMsgRsp] Download file %s ok! \n", m_transfer.remoteName.c_str());
    OnStopDownloadFile(0, "");
  } else if (msg.dataLen == 0 && m_transfer.reRequest) {
    // The end of what was sent before the pending re-request: the answer to it is still to come,
    // and the stall check covers a device that stays silent.
    return;
  } else if (msg.dataLen == 0) {
    // Kept for the log line below, since the status callback inside ReRequestDownload may change
    // the block.
    int64_t transferred = m_transfer.transferred, total = m_transfer.totalSize;
    ReRequestDownload(false);
    if (m_transfer.free) return;  // ended from a status callback
    // Asks once more for the same offset, this time through SystemControl, so two answers may come
    // back. OnDownloadAnswer copes because the open file is simply resumed.
    std::string body = DownloadBody(m_transfer.remoteName, m_transfer.transferred);
    SystemControl(1023, 0, &body[0]);
    orv::LogWarn(kLogOwner, "[OnMediaDataMsgRsp] Download file error,m_FileUploadParam.m_nFileTransSize[%" PRId64
                 "]!=total size[%" PRId64 "],sub value=%" PRId64 ",Request start pos=%" PRId64 " \n",
                 transferred, total, total - transferred, transferred);
  } else {
    orv::LogText(orv::Level::Warning, kLogOwner, "[OnMediaDataMsgRsp] " +
                 Printf("<RESPONSE_PARAM\nRemoteFileName=\"%s\"\nLocalFileName=\"%s\" \n recv=%" PRId64 ",all=%" PRId64
                        " ErrorCode=\"-3\"\n/>",
                        m_transfer.remoteName.c_str(), m_transfer.localPath.c_str(), m_transfer.transferred,
                        m_transfer.totalSize) +
                 " ");
    OnStopDownloadFile(-3, "download file trans size != download file total size.");
  }
}

// Has the device stop its current stream and then send again from the first missing byte. The stop
// must go first, so that the old stream does not run on beside the new one. The progress event at
// the end repeats the unchanged count.
void CDevComControl::ReRequestDownload(bool fromStallCheck) {
  // Marked as pending before anything is sent, because other requests can run while SendData is at
  // work.
  m_transfer.lastReRequestTime = SessionClock();
  m_transfer.reRequest = true;
  m_transfer.reRequestPos = m_transfer.transferred;
  m_transfer.requestedStart = m_transfer.transferred;
  std::string stop = StopText(fromStallCheck ? StopForm::kStallCheck : StopForm::kDataPath, m_transfer.remoteName);
  if (fromStallCheck) {
    orv::LogText(orv::Level::Warning, kLogOwner, "[CheckRetryReqDownload] recv downloadfile timeout,request download,write cmd=" + stop);
    orv::LogDebug(kLogOwner, "[CheckRetryReqDownload] download file retry,m_FileUploadParam.m_nFileTransSize[%" PRId64
                 "],Request start pos=%" PRId64,
                 m_transfer.transferred, m_transfer.transferred);
  }
  std::string zeroed = WithZeros(stop);
  const unsigned no = m_transferNo;
  SendData(zeroed.data(), static_cast<unsigned int>(zeroed.size()));
  if (m_transferNo != no) return;  // ended by a request while the stop went out
  std::string request;
  MakeXMLRequest(request, "SYSTEM_CONTROL_MESSAGE", 1023L, "0",
                 DownloadBody(m_transfer.remoteName, m_transfer.transferred).c_str());
  request = WithZeros(request);
  SendData(request.data(), static_cast<unsigned int>(request.size()));
  if (m_transferNo != no) return;
  PostTransferStatus(SDK_STATUS_DOWNLOAD_PROGRESS,
                     Printf(DOWNLOAD_PROGRESS_TEXT, m_transfer.transferred, m_transfer.totalSize,
                            Esc(m_transfer.localPath).c_str(), Esc(m_transfer.remoteName).c_str()));
}

// Covers a device that falls silent during an agreed download. Before the first data the silence
// is counted from the request, as DownloadFileByName sets lastDataTime. The unsigned difference
// stays right when the clock wraps: 4 - 4294967294 gives 6.
void CDevComControl::CheckRetryReqDownload() {
  if (m_transfer.free || m_transfer.upload || m_transfer.transferType == 0) return;
  uint32_t now = SessionClock();
  if (!m_transfer.reRequest) {
    if (now - m_transfer.lastDataTime > kStallSeconds) ReRequestDownload(true);
  } else if (now - m_transfer.lastReRequestTime > kReRequestSeconds) {
    ReRequestDownload(true);
  }
}

// The one exit for downloads that end by themselves, well or badly. Code 0 renames the ".tmp" file
// into place; any other code queues a stop for the device, deletes the partial file and reports
// failure. The file is closed first so that its buffered bytes reach the disk before the rename.
// The message is taken by value because a failed rename replaces it.
void CDevComControl::OnStopDownloadFile(int code, std::string message) {
  CloseLocalFile();
  if (code != 0) {
    std::string stop = StopText(StopForm::kQueued, m_transfer.remoteName);
    QueueText(stop.data(), stop.size());
  }
  // Taken before ClearTransfer wipes them; the rename and both reports need them.
  std::string remote = m_transfer.remoteName, local = m_transfer.localPath;
  std::string temp = m_strTempFile.empty() ? local + ".tmp" : m_strTempFile;
  m_strTempFile.clear();
  ClearTransfer();
  if (code == 0) {
    // One step: the earlier file stays whole until the new one takes its name.
    if (std::rename(temp.c_str(), local.c_str()) == 0) {
      PostTransferStatus(SDK_STATUS_DOWNLOAD_DONE,
                         Printf("<RESPONSE_PARAM\nRemoteFileName=\"%s\"\nLocalFileName=\"%s\"\nStartPos=\"%d\"\nErrorCode=\"%d\"\n/>",
                                Esc(remote).c_str(), Esc(local).c_str(), 0, 0));
      return;
    }
    orv::LogWarn(kLogOwner, "[OnStopDownloadFile] Dev=%s rename %s failed: %s ", m_szDevIP, temp.c_str(), std::strerror(errno));
    code = -1;
    message = "rename file error!";
  }
  // Reached for a failed download and for a failed rename. Only the temporary file goes; an
  // earlier file under the local name is left as it was.
  std::remove(temp.c_str());
  PostTransferStatus(SDK_STATUS_DOWNLOAD_FAILED,
                     Printf("<RESPONSE_PARAM\nRemoteFileName=\"%s\"\nLocalFileName=\"%s\"\nStartPos=\"%d\"\nErrorCode=\"%d\" "
                            "errormsg=\"%s\" \n/>",
                            Esc(remote).c_str(), Esc(local).c_str(), 0, code, message.c_str()));
}

// Stops at the application's request. Unlike OnStopDownloadFile it posts no status event, so the
// caller learns the outcome from the return value alone.
int CDevComControl::StopDownload() {
  if (!m_runner.Holding()) return m_runner.Call([&] { return StopDownload(); });
  CloseLocalFile();
  std::string stop = StopText(StopForm::kQueued, m_transfer.remoteName);
  QueueText(stop.data(), stop.size());
  m_strTempFile.clear();
  ClearTransfer();
  return 0;
}
