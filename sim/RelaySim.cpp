#include "RelaySim.h"

#include <sys/socket.h>

#include <cstring>

namespace orvsim {

namespace {

void Addr16(const sockaddr_in& peer, uint8_t out[16]) {
  std::memset(out, 0, 16);
  std::memcpy(out + 12, &peer.sin_addr.s_addr, 4);
}

}  // namespace

void RelaySim::SetFaults(const SimFaults& f) {
  std::lock_guard<std::mutex> l(mutex_);
  faults_ = f;
}

std::vector<std::string> RelaySim::Heads() {
  std::lock_guard<std::mutex> l(mutex_);
  return heads_;
}

int RelaySim::Forwarded() {
  std::lock_guard<std::mutex> l(mutex_);
  return forwarded_;
}

RelaySim::Key RelaySim::KeyOf(const uint8_t* addr16, uint16_t port) {
  Key k(reinterpret_cast<const char*>(addr16), 16);
  k.push_back(static_cast<char>(port >> 8));
  k.push_back(static_cast<char>(port & 0xFF));
  return k;
}

bool RelaySim::Write(const std::shared_ptr<Client>& c, uint8_t type, const uint8_t* addr16, uint16_t port,
                     const std::string& payload) {
  SimFaults f;
  {
    std::lock_guard<std::mutex> l(mutex_);
    f = faults_;
  }
  long announced = f.AnnouncedLength(payload.size());
  std::string frame(24, '\0');
  frame[0] = static_cast<char>((announced >> 8) & 0xFF);
  frame[1] = static_cast<char>(announced & 0xFF);
  if (announced > 0xFFFF) frame[0] = frame[1] = static_cast<char>(0xFF);
  frame[2] = static_cast<char>(type);
  std::memcpy(&frame[4], addr16, 16);
  frame[20] = static_cast<char>(port >> 8);
  frame[21] = static_cast<char>(port & 0xFF);
  frame += payload;
  std::lock_guard<std::mutex> l(c->writeMutex);
  if (c->fd < 0) return false;
  if (!SendFaulty(c->fd, frame, f)) {
    ::shutdown(c->fd, SHUT_RDWR);
    return false;
  }
  return true;
}

void RelaySim::Frames(int fd, const Key& self, const uint8_t* selfAddr, uint16_t selfPort, std::string& buf) {
  char chunk[4096];
  for (;;) {
    while (buf.size() >= 24) {
      const uint8_t* p = reinterpret_cast<const uint8_t*>(buf.data());
      size_t len = static_cast<size_t>((p[0] << 8) | p[1]);
      if (buf.size() < 24 + len) break;
      uint8_t type = p[2];
      std::string payload = buf.substr(24, len);
      uint8_t to[16];
      std::memcpy(to, p + 4, 16);
      uint16_t toPort = static_cast<uint16_t>((p[20] << 8) | p[21]);
      buf.erase(0, 24 + len);
      std::shared_ptr<Client> me, target;
      {
        std::lock_guard<std::mutex> l(mutex_);
        auto it = clients_.find(self);
        if (it != clients_.end()) me = it->second;
        auto jt = clients_.find(KeyOf(to, toPort));
        if (jt != clients_.end()) target = jt->second;
        if ((type == 0 || type == 2) && target) ++forwarded_;
      }
      if ((type == 0 || type == 2) && target) Write(target, static_cast<uint8_t>(type + 1), selfAddr, selfPort, payload);
      if ((type == 4 || type == 6) && me) Write(me, static_cast<uint8_t>(type + 1), selfAddr, selfPort, "");
    }
    if (!WaitReadable(fd, 60000)) return;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return;
    buf.append(chunk, static_cast<size_t>(n));
  }
}

void RelaySim::Serve(int fd, const sockaddr_in& peer, int) {
  uint8_t selfAddr[16];
  Addr16(peer, selfAddr);
  uint16_t selfPort = ntohs(peer.sin_port);
  Key self = KeyOf(selfAddr, selfPort);
  std::string buf;
  char chunk[4096];
  while (buf.size() < 4) {
    if (!WaitReadable(fd, 60000)) return;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return;
    buf.append(chunk, static_cast<size_t>(n));
  }
  bool get = buf.compare(0, 4, "GET ") == 0, post = buf.compare(0, 5, "POST ") == 0;
  auto client = std::make_shared<Client>();
  client->fd = fd;
  auto drop = [&](const Key& k) {
    std::lock_guard<std::mutex> l(mutex_);
    auto it = clients_.find(k);
    if (it != clients_.end() && it->second == client) clients_.erase(it);
    std::lock_guard<std::mutex> w(client->writeMutex);
    client->fd = -1;
  };
  if (!get && !post) {
    {
      std::lock_guard<std::mutex> l(mutex_);
      clients_[self] = client;
    }
    Frames(fd, self, selfAddr, selfPort, buf);
    drop(self);
    return;
  }
  size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (buf.size() > 8192 || !WaitReadable(fd, 60000)) return;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return;
    buf.append(chunk, static_cast<size_t>(n));
  }
  std::string head = buf.substr(0, end + 4);
  buf.erase(0, end + 4);
  {
    std::lock_guard<std::mutex> l(mutex_);
    heads_.push_back(head);
  }
  if (get) {
    std::string cookie;
    {
      std::lock_guard<std::mutex> l(mutex_);
      cookie = std::to_string(nextCookie_) + "/" + std::to_string(nextCookie_ + 22);
      nextCookie_ += 100;
      cookies_[cookie] = self;
      clients_[self] = client;
    }
    std::string answer = "HTTP/1.1 200 OK\r\nContent-Type:*/*\r\nwjRelay-Cookie: " + cookie + "\r\n\r\n";
    if (!SendAll(fd, answer.data(), answer.size())) return drop(self);
    HoldSilent(fd);
    drop(self);
    return;
  }
  // The upload connection speaks for the client of its cookie.
  size_t at = head.find("wjRelay-Cookie:");
  if (at == std::string::npos) return;
  size_t vend = head.find("\r\n", at);
  std::string cookie = head.substr(at + 15, vend - at - 15);
  Key owner;
  {
    std::lock_guard<std::mutex> l(mutex_);
    auto it = cookies_.find(cookie);
    if (it == cookies_.end()) return;
    owner = it->second;
  }
  uint8_t ownerAddr[16];
  std::memcpy(ownerAddr, owner.data(), 16);
  uint16_t ownerPort = static_cast<uint16_t>((static_cast<uint8_t>(owner[16]) << 8) | static_cast<uint8_t>(owner[17]));
  Frames(fd, owner, ownerAddr, ownerPort, buf);
}

}  // namespace orvsim
