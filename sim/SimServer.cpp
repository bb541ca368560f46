/*
 * Runs the sockets and threads beneath a simulator. StartServer or StartDatagram opens the socket
 * and a wake pipe, then starts one thread that loops on ListenReadable and hands connections to
 * Serve or datagrams to OnDatagram. StopServer clears running_, writes a byte into the pipe so
 * that the polls return, joins the threads and only then closes the descriptors they were using.
 * The faulty senders turn a SimFaults into what goes on the wire.
 */
#include "sim/SimServer.h"
#include "sim/SimSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace orvsim {

SimServer::~SimServer() { StopServer(); }

bool SimServer::StartServer(const std::string& address, uint16_t port, int backlog) {
  if (running_) return false;
  uint16_t bound = 0;
  int fd = ListenTcp(address, port, backlog, &bound);
  if (fd < 0) return false;
  // The pipe must exist before the thread starts, since ListenReadable polls its read end together
  // with the socket.
  if (::pipe2(wake_, O_CLOEXEC) != 0) {
    ::close(fd);
    wake_[0] = wake_[1] = -1;
    return false;
  }
  address_ = address;
  port_ = bound;
  listen_ = fd;
  accepted_ = 0;
  // Set before the thread starts: ListenReadable returns false while this is false, and the loop
  // would end at once.
  running_ = true;
  acceptThread_ = std::thread([this] { AcceptLoop(); });
  return true;
}

bool SimServer::StartDatagram(const std::string& address, uint16_t port) {
  if (running_) return false;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  socklen_t len = sizeof a;
  // getsockname overwrites the address, so with port 0 the port stored below is the one the system
  // chose.
  if (::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
    ::close(fd);
    wake_[0] = wake_[1] = -1;
    return false;
  }
  address_ = address;
  port_ = ntohs(a.sin_port);
  listen_ = fd;
  running_ = true;
  acceptThread_ = std::thread([this] { DatagramLoop(); });
  return true;
}

void SimServer::DatagramLoop() {
  // Larger than any UDP payload over IPv4, so recvfrom cuts no datagram short.
  std::string buf(65536, '\0');
  while (ListenReadable()) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(listen_, &buf[0], buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    // An empty datagram (n is 0) is handed on as well; only a failed read is skipped.
    if (n >= 0) OnDatagram(listen_, from, buf.substr(0, static_cast<size_t>(n)));
  }
}

bool SimServer::SendDatagramFaulty(int fd, const std::string& bytes, const sockaddr_in& to, const SimFaults& f) const {
  auto send = [&](const char* p, size_t n) {
    return ::sendto(fd, p, n, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) == static_cast<ssize_t>(n);
  };
  if (f.closeAtOnce || f.silence) return true;
  if (!f.garbage.empty() && !send(f.garbage.data(), f.garbage.size())) return false;
  if (f.earlyClose) return send(bytes.data(), bytes.size() / 2);
  if (f.splitBytes == 0) return send(bytes.data(), bytes.size());
  // With splitBytes 4, an answer of 10 bytes leaves as datagrams of 4, 4 and 2 bytes, with the
  // pause before the second and third.
  for (size_t i = 0; i < bytes.size(); i += f.splitBytes) {
    if (i > 0 && f.splitPauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(f.splitPauseMs));
    if (!send(bytes.data() + i, std::min(f.splitBytes, bytes.size() - i))) return false;
  }
  return true;
}

void SimServer::StopServer() {
  // The exchange lets one caller through; a second call, or one before any start, returns without
  // touching the descriptors.
  if (!running_.exchange(false)) return;
  // The pipe is never drained: once written it keeps every later poll on it awake.
  char b = 1;
  (void)!::write(wake_[1], &b, 1);
  // Joined first because this thread is the one that adds to threads_; afterwards the list can no
  // longer grow.
  if (acceptThread_.joinable()) acceptThread_.join();
  std::vector<Worker> threads;
  {
    std::lock_guard<std::mutex> lock(threadsMutex_);
    threads.swap(threads_);
  }
  for (auto& w : threads) w.thread.join();
  ::close(listen_);
  ::close(wake_[0]);
  ::close(wake_[1]);
  listen_ = wake_[0] = wake_[1] = -1;
}

bool SimServer::ListenReadable() const {
  while (running_) {
    pollfd p[2] = {{listen_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // Tested before the socket, so a stop wins over a connection that is already waiting.
    if (p[1].revents) return false;
    if (p[0].revents & POLLIN) return true;
  }
  return false;
}

void SimServer::AcceptLoop() {
  while (ListenReadable()) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(listen_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int index = accepted_++;
    // The next connection stays in the backlog until Serve returns.
    if (threading_ == Threading::kSerial) {
      Serve(fd, peer, index);
      ::close(fd);
      continue;
    }
    std::lock_guard<std::mutex> lock(threadsMutex_);
    // A simulator that runs long (the demo's world) must not keep a thread per past connection.
    for (auto it = threads_.begin(); it != threads_.end();) {
      // The flag is the thread's last store, so this join does not wait on a connection still
      // being served.
      if (it->done->load()) {
        it->thread.join();
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
    // Shared by the thread and its Worker, so the flag stays at one address when the vector moves
    // its elements.
    auto done = std::make_shared<std::atomic<bool>>(false);
    threads_.push_back(Worker{std::thread([this, fd, peer, index, done] {
                                Serve(fd, peer, index);
                                ::close(fd);
                                done->store(true);
                              }),
                              done});
  }
}

bool SimServer::WaitReadable(int fd, int ms) const {
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int r = ::poll(p, 2, ms);
    if (r < 0 && errno == EINTR) continue;
    // A hang-up or error on fd also counts as readable, so the caller's next recv reports it.
    return r > 0 && !p[1].revents && p[0].revents;
  }
}

bool SimServer::SendAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    // Without MSG_NOSIGNAL, writing to a closed connection would raise SIGPIPE and by default end
    // the process.
    ssize_t r = ::send(fd, p, size, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    size -= static_cast<size_t>(r);
  }
  return true;
}

bool SimServer::SendFaulty(int fd, const std::string& bytes, const SimFaults& f) const {
  if (f.closeAtOnce) return false;
  if (f.silence) return true;
  if (!f.garbage.empty() && !SendAll(fd, f.garbage.data(), f.garbage.size())) return false;
  if (f.earlyClose) {
    SendAll(fd, bytes.data(), bytes.size() / 2);
    return false;
  }
  if (f.splitBytes == 0) return SendAll(fd, bytes.data(), bytes.size());
  for (size_t i = 0; i < bytes.size(); i += f.splitBytes) {
    if (i > 0 && f.splitPauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(f.splitPauseMs));
    if (!SendAll(fd, bytes.data() + i, std::min(f.splitBytes, bytes.size() - i))) return false;
  }
  return true;
}

void SimServer::HoldSilent(int fd, int limitMs) const {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  char buf[4096];
  while (running_ && std::chrono::steady_clock::now() < end) {
    // Waiting in slices of 100 ms lets the loop recheck the time limit while the client is quiet.
    if (WaitReadable(fd, 100) && ::recv(fd, buf, sizeof buf, 0) <= 0) return;
  }
}

}  // namespace orvsim
