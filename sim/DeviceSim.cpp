/*
 * Plays the device end of a command protocol over TCP: each connection's thread cuts frames out of
 * the byte stream, reads the XML header and answers. A message is recorded first, then offered to
 * the installed handler, then to the live stream code, and last to the scripted replies; the first
 * that answers ends the chain. Script and received messages are shared between threads under mu_,
 * and cv_ wakes the waiting inspection calls. Socket writes hold the connection's writeMutex, so
 * frames from different threads never mix. Connection objects stay in the list after closing and
 * are deleted only in Stop.
 */
#include "sim/DeviceSim.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <tinyxml.h>

namespace orvsim {
namespace {

// The frame head: sync word 0x51589158 little-endian, then a signed 32-bit little-endian length.
const unsigned char kSync[4] = {0x58, 0x91, 0x58, 0x51};
// 15 MiB. ConnLoop takes a larger length for a false sync word, so stray bytes cannot make it wait
// for a huge frame.
const int32_t kMaxPayload = 15728640;

// Shifts an unsigned copy so negative values have defined bytes: 300 gives 2C 01 00 00, -1 gives
// FF FF FF FF.
void PutLe32(std::string& out, int32_t v) {
  uint32_t u = static_cast<uint32_t>(v);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((u >> (8 * i)) & 0xFF));
}

// A frame head carrying the given length word, then the payload.
std::string FrameWithLength(int32_t lengthWord, const std::string& payload) {
  // The count is needed because kSync has no terminating NUL.
  std::string f(reinterpret_cast<const char*>(kSync), 4);
  PutLe32(f, lengthWord);
  return f + payload;
}

// Each byte is widened to unsigned before shifting. A set top bit gives a negative result, which
// ConnLoop rejects as a length.
int32_t GetLe32(const unsigned char* p) {
  uint32_t u = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
               (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
  return static_cast<int32_t>(u);
}

// Searches the text instead of the parsed tree, so the body keeps its exact spelling and line
// breaks. The 14 is the length of the opening tag. A self-closed or unterminated body gives an
// empty string.
std::string BodyOf(const std::string& text) {
  size_t open = text.find("<MESSAGE_BODY>");
  if (open == std::string::npos) return std::string();
  size_t close = text.find("</MESSAGE_BODY>", open);
  if (close == std::string::npos) return std::string();
  return text.substr(open + 14, close - open - 14);
}

}  // namespace

DeviceSim::DeviceSim() : SimServer(Threading::kPerConnection) {
  loginBody_ = "<USER_AUTH_RESPONSE Sessionid=\"%SESSION%\" Group=\"Administrator\"/>";
}

// Stops here, while the members used by the connection and live threads still exist.
DeviceSim::~DeviceSim() { Stop(); }

// The strings go in as given, with no escaping, so callers pass text that is already valid XML. An
// empty body becomes a self-closed element.
std::string DeviceSim::Envelope(const std::string& type, const std::string& code, const std::string& flag,
                                const std::string& body) {
  std::string s = "<?xml version=\"1.0\" encoding=\"GB2312\" ?>\n<XML_VELMAR>\n<MESSAGE_HEADER\nMsg_type=\"" + type +
                  "\"\nMsg_code=\"" + code + "\"\nMsg_flag=\"" + flag + "\"\n/>\n";
  if (body.empty())
    s += "<MESSAGE_BODY/>\n</XML_VELMAR>";
  else
    s += "<MESSAGE_BODY>\n" + body + "\n</MESSAGE_BODY>\n</XML_VELMAR>";
  return s;
}

// The length word counts the payload only, not the 8 head bytes.
std::string DeviceSim::Frame(const std::string& payload) {
  return FrameWithLength(static_cast<int32_t>(payload.size()), payload);
}

bool DeviceSim::Start(const std::string& addr, uint16_t port) { return StartServer(addr, port, 128); }

// Needs a running device, because the stream listens on the device's address. A second call fails
// while a stream exists; a failed start clears rtsp_, so it can be tried again.
bool DeviceSim::StartStream(const RtspSim::Script& script, const std::vector<H264AccessUnit>& video, uint16_t port) {
  if (rtsp_ || !Running()) return false;
  rtsp_.reset(new RtspSim);
  rtsp_->SetScript(script);
  rtsp_->SetVideo(video);
  if (!rtsp_->Start(Address(), port)) {
    rtsp_.reset();
    return false;
  }
  return true;
}

// The live thread is ended first because it holds a Conn pointer, and the connections are deleted
// last. Swapping the list out leaves it empty, so a second Stop, such as the destructor's, deletes
// nothing twice.
void DeviceSim::Stop() {
  EndLive();
  if (rtsp_) {
    rtsp_->Stop();
    rtsp_.reset();
  }
  StopServer();
  std::vector<Conn*> conns;
  {
    std::lock_guard<std::mutex> lock(mu_);
    conns.swap(conns_);
  }
  for (Conn* c : conns) delete c;
}

void DeviceSim::Serve(int fd, const sockaddr_in&, int index) {
  Conn* c = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++accepted_;
    cv_.notify_all();
    // A refused connection counts as accepted but gets no Conn; returning lets the base close it.
    if (refuseConnections_) return;
    c = new Conn;
    c->id = index + 1;
    c->fd = fd;
    conns_.push_back(c);
  }
  ConnLoop(c);
}

void DeviceSim::SetStopReading(bool stop) { stopReading_ = stop; }

void DeviceSim::ConnLoop(Conn* c) {
  std::string buf;
  char chunk[65536];
  while (Running() && c->open) {
    // A paused connection is not read at all, so a close by the client also goes unnoticed until
    // reading resumes.
    if (stopReading_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    // The short wait lets the loop look at Running and stopReading_ again even when the client is
    // silent.
    if (!WaitReadable(c->fd, 50)) continue;
    ssize_t r = ::recv(c->fd, chunk, sizeof chunk, 0);
    if (r <= 0) break;
    buf.append(chunk, static_cast<size_t>(r));
    // Take every whole frame out of the buffer; bytes before a sync word are noise.
    for (;;) {
      size_t s = buf.find(std::string(reinterpret_cast<const char*>(kSync), 4));
      if (s == std::string::npos) {
        // The last three bytes may be the start of a sync word split between two reads, so they
        // are kept.
        if (buf.size() > 3) buf.erase(0, buf.size() - 3);
        break;
      }
      if (s > 0) buf.erase(0, s);
      if (buf.size() < 8) break;
      int32_t len = GetLe32(reinterpret_cast<const unsigned char*>(buf.data()) + 4);
      if (len < 1 || len > kMaxPayload) {
        buf.erase(0, 1);  // not a frame: search again from the next byte
        continue;
      }
      // The head stays in the buffer and is read again when more bytes come: a length of 100 needs
      // 108 bytes.
      if (buf.size() < 8 + static_cast<size_t>(len)) break;
      std::string payload = buf.substr(8, static_cast<size_t>(len));
      buf.erase(0, 8 + static_cast<size_t>(len));
      // Runs on this thread, so a connection's messages are handled in order and a slow handler
      // delays its next read.
      Handle(c, payload);
    }
  }
  {
    // The base closes the descriptor once this returns; no writer may reach it after this.
    std::lock_guard<std::mutex> lock(c->writeMutex);
    c->fd = -1;
  }
  c->open = false;
  // Taking mu_ after clearing open means a waiter either sees the change in its check or is
  // already waiting when the notification comes.
  std::lock_guard<std::mutex> lock(mu_);
  cv_.notify_all();
}

void DeviceSim::Handle(Conn* c, const std::string& payload) {
  Message m;
  m.conn = c->id;
  // A payload is an XML text, possibly followed by binary data behind a NUL.
  m.text = payload.substr(0, std::min(payload.size(), std::strlen(payload.c_str())));
  TiXmlDocument doc;
  doc.Parse(m.text.c_str());
  const TiXmlElement* root = doc.RootElement();
  // Without a header the type stays empty: the message is still recorded and shown to the handler,
  // but gets no scripted reply.
  const TiXmlElement* head = root ? root->FirstChildElement("MESSAGE_HEADER") : nullptr;
  if (head) {
    if (const char* v = head->Attribute("Msg_type")) m.type = v;
    if (const char* v = head->Attribute("Msg_code")) m.code = v;
    if (const char* v = head->Attribute("Msg_flag")) m.flag = v;
  }
  m.body = BodyOf(m.text);
  // Skips the four zero bytes after the text: with 200 bytes of text in a payload of 300, data is
  // the 96 bytes from offset 204.
  if (payload.size() > m.text.size() + 4) m.data = payload.substr(m.text.size() + 4);

  // The handler is copied and called without mu_, so it can itself call methods that lock mu_,
  // such as SendTo.
  Handler handler;
  {
    std::lock_guard<std::mutex> lock(mu_);
    received_.push_back(m);
    cv_.notify_all();
    handler = handler_;
  }
  if (handler && handler(m)) return;
  if (HandleLive(c, m)) return;
  Reply reply;
  bool haveReply = true;
  std::string replyBody;
  SimFaults faults;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Copied under the lock so that the send below, which may block, runs without mu_.
    faults = faults_;
    if (m.type == "USER_AUTH_MESSAGE") {
      if (loginMode_ == LoginMode::kSilent) {
        haveReply = false;
      } else {
        bool ok = loginMode_ == LoginMode::kAccept;
        // The account is checked only if a user or password is set. A missing attribute counts as
        // a mismatch, and a mismatch is answered with refuseFlag_ even in accept mode.
        if (ok && (!user_.empty() || !password_.empty())) {
          const TiXmlElement* body = root ? root->FirstChildElement("MESSAGE_BODY") : nullptr;
          const TiXmlElement* p = body ? body->FirstChildElement("USER_AUTH_PARAM") : nullptr;
          const char* u = p ? p->Attribute("Username") : nullptr;
          const char* pw = p ? p->Attribute("Password") : nullptr;
          ok = u && pw && user_ == u && password_ == pw;
        }
        reply.flag = ok ? 0 : refuseFlag_;
        if (ok) {
          replyBody = loginBody_;
          // The first accepted login gets 1001, the next 1002. Only the first placeholder is
          // replaced, and a body without one leaves the counter alone.
          size_t at = replyBody.find("%SESSION%");
          if (at != std::string::npos) replyBody.replace(at, 9, std::to_string(1000 + ++sessionCounter_));
        }
      }
    } else if (m.type == "AUXPTZ_HEARTBEAT_MESSAGE") {
      // Heartbeats are answered with flag 0 and an empty body; entries from SetReply are not
      // looked up for them.
      haveReply = answerHeartbeats_;
    } else if (m.type.empty()) {
      haveReply = false;  // not a message: nothing to answer
    } else {
      // Without an entry the default Reply stands: flag 0, empty body, not silent.
      auto it = replies_.find({m.type, m.code});
      if (it != replies_.end()) reply = it->second;
      haveReply = !reply.silent;
      replyBody = reply.body;
    }
  }
  if (!haveReply) return;
  std::string text = Envelope(m.type, m.code, std::to_string(reply.flag), replyBody);
  std::string frame = FrameWithLength(static_cast<int32_t>(faults.AnnouncedLength(text.size())), text);
  std::lock_guard<std::mutex> lock(c->writeMutex);
  // The descriptor is -1 once ConnLoop has ended. A failed send only shuts the socket down,
  // because the connection's thread still uses the descriptor; its next read then ends the loop.
  if (c->fd >= 0 && !SendFaulty(c->fd, frame, faults)) ::shutdown(c->fd, SHUT_RDWR);
}

// Puts a 16-byte head before the data: marker, a zero byte, the frame type, two zero bytes, data
// size, timestamp. A 160-byte audio frame thus becomes a payload of 176 bytes.
std::string DeviceSim::MediaPayload(uint8_t frameType, uint32_t timestamp, const std::string& data) {
  std::string p;
  PutLe32(p, static_cast<int32_t>(0x1A2B3C4Du));
  p.push_back(0);
  p.push_back(static_cast<char>(frameType));
  p.push_back(0);
  p.push_back(0);
  PutLe32(p, static_cast<int32_t>(data.size()));
  PutLe32(p, static_cast<int32_t>(timestamp));
  return p + data;
}

// A running LiveLoop works on its own copy, so a new stream takes effect at the next start.
void DeviceSim::SetLiveStream(const LiveStream& s) {
  std::lock_guard<std::mutex> lock(mu_);
  live_.reset(new LiveStream(s));
}

void DeviceSim::StopMedia() {
  // Locked before mu_, the same order as in LiveLoop; the reverse order could deadlock.
  std::lock_guard<std::mutex> sending(liveSendMu_);
  std::lock_guard<std::mutex> lock(mu_);
  ++liveGeneration_;
}

// The new generation makes LiveLoop's next check fail. The thread is moved out and joined without
// mu_, since that check itself locks mu_.
void DeviceSim::EndLive() {
  std::thread t;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++liveGeneration_;
    t.swap(liveThread_);
  }
  if (t.joinable()) t.join();
}

// Without a stream set, the message falls through to the scripted replies. Otherwise any code ends
// the running stream, even one on another connection, and only a start begins a new one.
bool DeviceSim::HandleLive(Conn* c, const Message& m) {
  if (m.type != "LIVE_STREAM_MESSAGE") return false;
  LiveStream s;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!live_) return false;
    s = *live_;
  }
  // Done before the answer is written, so no frame of the old stream follows it.
  EndLive();
  std::string body;
  if (m.code == "CMD_STREAM_START") {
    std::string config;
    for (const auto& au : s.video) {
      // Collects the H.264 parameter sets (NAL types 7 and 8, as in 0x67 & 0x1F = 7) from the
      // first picture that has any.
      for (const auto& n : au.nals)
        if (!n.empty() && ((n[0] & 0x1F) == 7 || (n[0] & 0x1F) == 8)) {
          config += std::string("\0\0\0\1", 4);
          config.append(n.begin(), n.end());
        }
      if (!config.empty()) break;
    }
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char b : config) {
      hex.push_back(kHex[b >> 4]);
      hex.push_back(kHex[b & 15]);
    }
    body = "<TRANS_PARAM StreamID=\"" + std::to_string(s.streamId) + "\" VideoStream=\"0\" AudioEnable=\"" +
           (s.audio ? "1" : "0") + "\" UseTcp=\"1\" />\n<VIDEO_PARAM Encoder=\"H264\" Width=\"" +
           std::to_string(s.width) + "\" Height=\"" + std::to_string(s.height) + "\" Framerate=\"" +
           std::to_string(s.fps) + "\" Bitrate=\"512000\" Config=\"" + hex + "\" />";
    if (s.audio)
      body += "\n<AUDIO_PARAM Encoder=\"PCMU\" SampleRate=\"8000\" SampleWidth=\"16\" Channels=\"1\" Bitrate=\"64000\" />";
  }
  // Written before the thread starts, so the client gets the description ahead of the first frame.
  WriteTo(c, Frame(Envelope(m.type, m.code, "0", body)));
  if (m.code == "CMD_STREAM_START") {
    std::lock_guard<std::mutex> lock(mu_);
    unsigned g = ++liveGeneration_;
    liveThread_ = std::thread(&DeviceSim::LiveLoop, this, c, g);
  }
  return true;
}

void DeviceSim::LiveLoop(Conn* c, unsigned generation) {
  LiveStream s;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!live_) return;
    s = *live_;
  }
  // Locks mu_, so it must not be called with mu_ held.
  auto current = [&] {
    std::lock_guard<std::mutex> lock(mu_);
    return liveGeneration_ == generation && Running() && c->open;
  };
  // These run on across loops, so a repeated clip continues its numbering and timestamps instead
  // of starting over.
  uint32_t index = 0, keyIndex = 0, ts = 0;
  for (int loop = 0; s.loops == 0 || loop < s.loops; ++loop) {
    for (const auto& au : s.video) {
      std::unique_lock<std::mutex> sending(liveSendMu_);
      if (!current()) return;
      std::string data;
      for (const auto& n : au.nals) {
        data += std::string("\0\0\0\1", 4);
        data.append(n.begin(), n.end());
      }
      // A key frame names itself; later pictures name the last key frame. With a key frame at
      // index 0, picture 2 carries 2 and 0.
      if (au.key) keyIndex = index;
      PutLe32(data, static_cast<int32_t>(0x1A2B3C4Du));
      PutLe32(data, 0);
      PutLe32(data, static_cast<int32_t>(index));
      PutLe32(data, static_cast<int32_t>(keyIndex));
      bool ok = WriteTo(c, Frame(MediaPayload(au.key ? 1 : 0, ts, data)));
      // Counts pictures only, not audio frames.
      if (ok) ++mediaFrames_;
      if (ok && s.audio) ok = WriteTo(c, Frame(MediaPayload(2, ts, std::string(160, '\x55'))));
      // Released before the sleep, so StopMedia need not wait out the interval.
      sending.unlock();
      if (!ok) return;
      ++index;
      ts += 3600;
      std::this_thread::sleep_for(std::chrono::milliseconds(s.intervalMs));
    }
  }
}

bool DeviceSim::WriteTo(Conn* c, const std::string& bytes) {
  std::lock_guard<std::mutex> lock(c->writeMutex);
  return c->fd >= 0 && SendAll(c->fd, bytes.data(), bytes.size());
}

bool DeviceSim::Broadcast(const std::string& bytes) {
  std::vector<Conn*> conns;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (Conn* c : conns_)
      if (c->open) conns.push_back(c);
  }
  bool any = false;
  // WriteTo stands left of the || so that every connection is tried even after one has succeeded.
  // The result is true if at least one write worked.
  for (Conn* c : conns) any = WriteTo(c, bytes) || any;
  return any;
}

void DeviceSim::SetLoginMode(LoginMode mode, int refuseFlag) {
  std::lock_guard<std::mutex> lock(mu_);
  loginMode_ = mode;
  refuseFlag_ = refuseFlag;
}

void DeviceSim::SetLoginReplyBody(const std::string& body) {
  std::lock_guard<std::mutex> lock(mu_);
  loginBody_ = body;
}

void DeviceSim::SetAccount(const std::string& user, const std::string& password) {
  std::lock_guard<std::mutex> lock(mu_);
  user_ = user;
  password_ = password;
}

void DeviceSim::SetAnswerHeartbeats(bool answer) {
  std::lock_guard<std::mutex> lock(mu_);
  answerHeartbeats_ = answer;
}

// Replaces an earlier entry for the same pair. Logins and heartbeats do not use this table.
void DeviceSim::SetReply(const std::string& type, const std::string& code, int flag, const std::string& body,
                         bool silent) {
  std::lock_guard<std::mutex> lock(mu_);
  replies_[{type, code}] = Reply{flag, body, silent};
}

void DeviceSim::SetFaults(const SimFaults& faults) {
  std::lock_guard<std::mutex> lock(mu_);
  faults_ = faults;
}

// Affects new connections only; those already open stay open.
void DeviceSim::SetRefuseConnections(bool refuse) {
  std::lock_guard<std::mutex> lock(mu_);
  refuseConnections_ = refuse;
}

bool DeviceSim::SendMessage(const std::string& type, const std::string& code, int flag, const std::string& body) {
  return Broadcast(Frame(Envelope(type, code, std::to_string(flag), body)));
}

bool DeviceSim::SendRaw(const std::string& bytes) { return Broadcast(bytes); }

bool DeviceSim::SendFrame(int32_t lengthWord, const std::string& payload) {
  return Broadcast(FrameWithLength(lengthWord, payload));
}

// A call already under way goes on with its own copy, so what the old handler captured must
// outlive that call.
void DeviceSim::SetHandler(Handler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  handler_ = std::move(handler);
}

bool DeviceSim::SendTo(int conn, const std::string& bytes) {
  Conn* target = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (Conn* c : conns_)
      if (c->id == conn && c->open) target = c;
  }
  // The connection may close after mu_ is released; WriteTo checks the descriptor again under
  // writeMutex.
  return target && WriteTo(target, bytes);
}

// Takes writeMutex while holding mu_, so no code may lock mu_ while holding a writeMutex.
// Connections still count as open until their threads notice the shutdown.
void DeviceSim::CloseConnections() {
  std::lock_guard<std::mutex> lock(mu_);
  for (Conn* c : conns_) {
    std::lock_guard<std::mutex> wl(c->writeMutex);
    if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);  // the connection's thread closes it
  }
}

std::vector<DeviceSim::Message> DeviceSim::Received() const {
  std::lock_guard<std::mutex> lock(mu_);
  return received_;
}

std::vector<DeviceSim::Message> DeviceSim::ReceivedOfType(const std::string& type) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Message> out;
  for (const auto& m : received_)
    if (m.type == type) out.push_back(m);
  return out;
}

std::vector<DeviceSim::Message> DeviceSim::ReceivedOf(const std::string& type, const std::string& code) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Message> out;
  for (const auto& m : received_)
    if (m.type == type && m.code == code) out.push_back(m);
  return out;
}

// Messages that came before the call count too, back to the last ClearReceived.
bool DeviceSim::WaitForMessages(const std::string& type, const std::string& code, size_t n,
                                std::chrono::milliseconds limit) const {
  return WaitFor(
      [&](const std::vector<Message>& ms) {
        size_t k = 0;
        for (const auto& m : ms) k += (m.type == type && m.code == code) ? 1 : 0;
        return k >= n;
      },
      limit);
}

// Includes connections that were refused.
int DeviceSim::Connections() const {
  std::lock_guard<std::mutex> lock(mu_);
  return accepted_;
}

int DeviceSim::OpenConnections() const {
  std::lock_guard<std::mutex> lock(mu_);
  int n = 0;
  for (const Conn* c : conns_) n += c->open ? 1 : 0;
  return n;
}

void DeviceSim::ClearReceived() {
  std::lock_guard<std::mutex> lock(mu_);
  received_.clear();
}

// The predicate is tried at once and after each notification, with mu_ held, so it must not call
// methods that lock mu_.
bool DeviceSim::WaitFor(const std::function<bool(const std::vector<Message>&)>& pred,
                        std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return pred(received_); });
}

// Counts messages of the type whatever their code.
bool DeviceSim::WaitForCount(const std::string& type, size_t count, std::chrono::milliseconds limit) const {
  return WaitFor(
      [&](const std::vector<Message>& ms) {
        size_t n = 0;
        for (const auto& m : ms) n += m.type == type ? 1 : 0;
        return n >= count;
      },
      limit);
}

// Waits for exactly this count, not at least this many, so it can also wait for connections to
// close.
bool DeviceSim::WaitForOpenConnections(int count, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, limit, [&] {
    int n = 0;
    for (const Conn* c : conns_) n += c->open ? 1 : 0;
    return n == count;
  });
}

}  // namespace orvsim
