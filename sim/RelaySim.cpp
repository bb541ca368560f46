/*
 * Carries framed packets between connected clients and plain UDP peers. Serve tells the kind of a
 * connection by its first bytes, and Open gives a new client its UDP socket and a pump thread.
 * Going up, Frames cuts the byte stream into frames and sends their payloads as datagrams; coming
 * down, Pump turns datagrams into frames through Write. mutex_ guards the faults, counters and
 * cookies, while a client's writeMutex guards its descriptor and keeps frames whole. Close must
 * run for each opened client, since it joins the pump before the descriptors go.
 */
#include "sim/RelaySim.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace orvsim {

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

int RelaySim::StreamClients() {
  std::lock_guard<std::mutex> l(mutex_);
  return streams_;
}

int RelaySim::HttpClients() {
  std::lock_guard<std::mutex> l(mutex_);
  return gets_;
}

std::shared_ptr<RelaySim::Client> RelaySim::Open(int fd) {
  auto c = std::make_shared<Client>();
  c->fd = fd;
  c->udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  c->port.sin_family = AF_INET;
  socklen_t len = sizeof c->port;
  // Port 0 lets the system pick one, and getsockname writes it back into port for own-address
  // replies. The pipe comes last, so a failure leaves only the UDP socket to close.
  if (c->udp < 0 || ::inet_pton(AF_INET, Address().c_str(), &c->port.sin_addr) != 1 ||
      ::bind(c->udp, reinterpret_cast<sockaddr*>(&c->port), sizeof c->port) != 0 ||
      ::getsockname(c->udp, reinterpret_cast<sockaddr*>(&c->port), &len) != 0 || ::pipe2(c->stop, O_CLOEXEC) != 0) {
    if (c->udp >= 0) ::close(c->udp);
    return nullptr;
  }
  c->pump = std::thread([this, c] { Pump(c); });
  return c;
}

void RelaySim::Close(const std::shared_ptr<Client>& c) {
  {
    // Taking writeMutex waits out a frame in progress; later writes see -1 and give up.
    std::lock_guard<std::mutex> w(c->writeMutex);
    c->fd = -1;
  }
  char b = 1;
  (void)!::write(c->stop[1], &b, 1);
  // The pump still polls these descriptors, so it must be gone before they close.
  if (c->pump.joinable()) c->pump.join();
  ::close(c->udp);
  ::close(c->stop[0]);
  ::close(c->stop[1]);
}

void RelaySim::Pump(const std::shared_ptr<Client>& c) {
  std::string buf(65536, '\0');
  for (;;) {
    // The poll has no timeout, so the client's pipe and the server's wake descriptor are what end
    // the thread.
    pollfd p[3] = {{c->udp, POLLIN, 0}, {c->stop[0], POLLIN, 0}, {WakeFd(), POLLIN, 0}};
    if (::poll(p, 3, -1) < 0) continue;
    if (p[1].revents || p[2].revents) return;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(c->udp, &buf[0], buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n >= 0 && from.sin_family == AF_INET) Write(c, 1, from, buf.substr(0, static_cast<size_t>(n)));
  }
}

bool RelaySim::Write(const std::shared_ptr<Client>& c, uint8_t type, const sockaddr_in& addr,
                     const std::string& payload) {
  SimFaults f;
  {
    std::lock_guard<std::mutex> l(mutex_);
    f = faults_;
  }
  // The field counts the payload without the 24 header bytes, high byte first: 300 goes out as 1,
  // 44.
  long announced = f.AnnouncedLength(payload.size());
  std::string frame(24, '\0');
  frame[0] = static_cast<char>((announced >> 8) & 0xFF);
  frame[1] = static_cast<char>(announced & 0xFF);
  // A length past 16 bits is capped: 70000 would otherwise go out as 4464.
  if (announced > 0xFFFF) frame[0] = frame[1] = static_cast<char>(0xFF);
  frame[2] = static_cast<char>(type);
  // An IPv4 address in the last of the four words, in network order.
  std::memcpy(&frame[16], &addr.sin_addr.s_addr, 4);
  uint16_t port = ntohs(addr.sin_port);
  frame[20] = static_cast<char>(port >> 8);
  frame[21] = static_cast<char>(port & 0xFF);
  frame += payload;
  // Pump and Frames write from different threads; the lock spans the whole send so that split
  // writes of two frames don't mix.
  std::lock_guard<std::mutex> l(c->writeMutex);
  if (c->fd < 0) return false;
  if (!SendFaulty(c->fd, frame, f)) {
    ::shutdown(c->fd, SHUT_RDWR);
    return false;
  }
  return true;
}

void RelaySim::Frames(int fd, const std::shared_ptr<Client>& c, std::string& buf) {
  char chunk[4096];
  for (;;) {
    while (buf.size() >= 24) {
      const uint8_t* p = reinterpret_cast<const uint8_t*>(buf.data());
      size_t len = static_cast<size_t>((p[0] << 8) | p[1]);
      // A length of 300 needs 324 bytes; a partial frame stays in buf for the next read.
      if (buf.size() < 24 + len) break;
      uint8_t type = p[2];
      static const uint8_t kV4Prefix[12] = {};
      bool v4 = std::memcmp(p + 4, kV4Prefix, 12) == 0;
      sockaddr_in to{};
      to.sin_family = AF_INET;
      std::memcpy(&to.sin_addr.s_addr, p + 16, 4);
      to.sin_port = htons(static_cast<uint16_t>((p[20] << 8) | p[21]));
      std::string payload = buf.substr(24, len);
      buf.erase(0, 24 + len);
      // Only IPv4 peers lie beyond this relay's port.
      if ((type == 0 || type == 2) && v4 &&
          ::sendto(c->udp, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) >= 0) {
        std::lock_guard<std::mutex> l(mutex_);
        ++forwarded_;
      }
      // The reply carries the client's UDP address and no payload; for an HTTP client it goes down
      // the GET connection.
      if (type == 4 || type == 6) Write(c, static_cast<uint8_t>(type + 1), c->port, "");
    }
    if (!WaitReadable(fd, 60000)) return;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return;
    buf.append(chunk, static_cast<size_t>(n));
  }
}

void RelaySim::Serve(int fd, const sockaddr_in&, int) {
  std::string buf;
  char chunk[4096];
  while (buf.size() < 5) {
    if (!WaitReadable(fd, 60000)) return;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return;
    buf.append(chunk, static_cast<size_t>(n));
  }
  bool get = buf.compare(0, 4, "GET ") == 0, post = buf.compare(0, 5, "POST ") == 0;
  if (!get && !post) {
    auto client = Open(fd);
    if (!client) return;
    {
      std::lock_guard<std::mutex> l(mutex_);
      ++streams_;
    }
    Frames(fd, client, buf);
    Close(client);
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
    // Nothing goes down before the answer that hands out the cookie.
    auto client = Open(-1);
    if (!client) return;
    std::string cookie;
    {
      std::lock_guard<std::mutex> l(mutex_);
      ++gets_;
      // The first cookie is 12/34, the next 112/134.
      cookie = std::to_string(nextCookie_) + "/" + std::to_string(nextCookie_ + 22);
      nextCookie_ += 100;
      // Registered before the answer leaves, so an upload that follows at once finds its client.
      cookies_[cookie] = client;
    }
    std::string answer = "HTTP/1.1 200 OK\r\nContent-Type:*/*\r\nwjRelay-Cookie: " + cookie + "\r\n\r\n";
    {
      std::lock_guard<std::mutex> w(client->writeMutex);
      if (SendAll(fd, answer.data(), answer.size())) client->fd = fd;
    }
    HoldSilent(fd);
    {
      std::lock_guard<std::mutex> l(mutex_);
      // Erased before Close, so no new upload picks up a client that is closing.
      cookies_.erase(cookie);
    }
    Close(client);
    return;
  }
  // The upload connection speaks for the client of its cookie.
  size_t at = head.find("wjRelay-Cookie:");
  if (at == std::string::npos) return;
  size_t vend = head.find("\r\n", at);
  // 15 is the length of the header name with its colon. The value is matched as it stands, so a
  // space after the colon would be part of it.
  std::string cookie = head.substr(at + 15, vend - at - 15);
  std::shared_ptr<Client> owner;
  {
    std::lock_guard<std::mutex> l(mutex_);
    auto it = cookies_.find(cookie);
    if (it == cookies_.end()) return;
    owner = it->second;
  }
  Frames(fd, owner, buf);
}

}  // namespace orvsim
