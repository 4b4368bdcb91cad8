/*
 * Builds HTTP/1.1 requests as exact text, sends them over a blocking loopback socket and parses
 * what comes back. http_call joins the pieces: request_text makes the bytes, RawConnection sends
 * them, and read_reply turns the answer into a Reply. Tests that need odd bytes or several
 * requests on one connection use RawConnection directly. Received bytes collect in buffer_, which
 * outlives each read, so bytes beyond one reply stay there for the next.
 */
#pragma once
// A byte-exact HTTP/1.1 client for the local API's tests: plain sockets to
// 127.0.0.1, every wait bounded by poll().

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrune::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Headers keep the order and spelling they arrived in, duplicates included. A status of 0 is no
// HTTP code and marks a call that got no reply.
struct Reply {
  unsigned status = 0;
  Headers headers;
  std::string body;

  // Compares names without regard to ASCII case and returns a copy of the first match.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n.size() != name.size()) continue;
      bool same = true;
      for (std::size_t i = 0; i < n.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(n[i])) !=
            std::tolower(static_cast<unsigned char>(name[i]))) {
          same = false;
        }
      }
      if (same) return v;
    }
    return std::nullopt;
  }
};

class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      // Marks the failure for connected() and keeps the destructor from closing the descriptor a
      // second time.
      fd_ = -1;
    }
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The destructor closes fd_, so a copy would close the same descriptor twice.
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  [[nodiscard]] bool connected() const { return fd_ >= 0; }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      // A send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
      // closed peer into an error return instead of a SIGPIPE that would end the test process.
      const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // One reply; nothing when the connection closed first or the time ran out.
  std::optional<Reply> read_reply(std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                  bool head = false) {
    // One deadline covers head and body together, so a slow trickle of bytes cannot extend the
    // wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t end = std::string::npos;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(deadline)) return std::nullopt;
    }
    Reply reply;
    std::string_view head_text(buffer_.data(), end);
    const auto line_end = head_text.find("\r\n");
    const std::string_view status_line = head_text.substr(0, line_end);
    // "HTTP/1.1 " takes nine characters, so in "HTTP/1.1 404 Not Found" the code is the three from
    // index 9.
    reply.status = static_cast<unsigned>(std::stoi(std::string(status_line.substr(9, 3))));
    std::string_view rest =
        line_end == std::string_view::npos ? std::string_view() : head_text.substr(line_end + 2);
    while (!rest.empty()) {
      const auto eol = rest.find("\r\n");
      const auto line = rest.substr(0, eol);
      const auto colon = line.find(':');
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      reply.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
      if (eol == std::string_view::npos) break;
      rest.remove_prefix(eol + 2);
    }
    // The views above point into buffer_, so erasing has to wait until the headers are copied out.
    buffer_.erase(0, end + 4);
    std::size_t length = 0;
    if (auto cl = reply.header("content-length")) length = std::stoul(*cl);
    // A HEAD reply states the length of a body it does not carry; waiting for those bytes would
    // run into the deadline.
    if (head || reply.status == 100) length = 0;
    while (buffer_.size() < length) {
      if (!fill(deadline)) return std::nullopt;
    }
    reply.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    return reply;
  }

  // True when the server closed the connection within `timeout`.
  bool closed_within(std::chrono::milliseconds timeout) {
    // Bytes that arrive meanwhile are kept in buffer_ and the wait goes on; only the end of the
    // stream counts as closed.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!fill(deadline)) return eof_;
    }
    return eof_;
  }

 private:
  bool fill(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The cast drops fractions, so less than a millisecond left counts as time run out.
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[16384];
    const auto n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      // A receive error such as a connection reset counts as closed too, not just an orderly end.
      eof_ = true;
      return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buffer_;
  bool eof_ = false;
};

// The text of one request. A Host naming the server and the client header of
// our extension are added unless `headers` names them (an empty value leaves
// the header out altogether).
inline std::string request_text(std::string_view method, std::string_view target,
                                std::uint16_t port, Headers headers = {},
                                std::string_view body = {}, bool close = true) {
  std::string text = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  bool host = false;
  bool client = false;
  for (const auto& [n, v] : headers) {
    std::string lower = n;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "host") host = true;
    if (lower == "x-kestrune-client") client = true;
    // The flags are set before this skip, so an empty value also stops the default from being
    // added below.
    if ((lower == "host" || lower == "x-kestrune-client") && v.empty()) continue;
    text += n + ": " + v + "\r\n";
  }
  if (!host) text += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  if (!client) text += "x-kestrune-client: kestrune-browser\r\n";
  // A POST states its length even when empty, as "Content-Length: 0".
  if (!body.empty() || method == "POST")
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  if (close) text += "Connection: close\r\n";
  text += "\r\n";
  text += body;
  return text;
}

// One request on a connection of its own.
inline Reply http_call(std::uint16_t port, std::string_view method, std::string_view target,
                       Headers headers = {}, std::string_view body = {}) {
  RawConnection c(port);
  // Returned as it is, with status 0, when connecting, sending or reading fails.
  Reply failed;
  if (!c.connected() || !c.send(request_text(method, target, port, std::move(headers), body))) {
    return failed;
  }
  auto reply = c.read_reply(std::chrono::seconds(30), method == "HEAD");
  return reply ? *reply : failed;
}

}  // namespace kestrune::testing
