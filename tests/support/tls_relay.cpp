/*
 * Accepts TLS connections on a loopback port and passes the decrypted bytes to a plain TCP backend
 * on the same host, and the answers back. TestPki makes the CA and server certificate with the
 * openssl command, and TlsRelay loads them and runs an accept loop on its own thread. Each
 * accepted socket becomes a relay_session() coroutine, which does the handshake, connects to the
 * backend and runs one pump() per direction. All coroutines share one io_context run by a single
 * thread, so they need no locks.
 */
#include "support/tls_relay.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>

#include "app/runtime.h"
// The program itself never speaks TLS through Asio (libcurl does), so the
// separately compiled SSL part of Asio is built here, for the tests alone.
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace kestrune::testing {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;
namespace fs = std::filesystem;

namespace {

// Makes Asio operations return their error code as a value, so a broken connection ends its
// coroutine quietly instead of throwing.
constexpr auto kRelayTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kRelayChunk = 16 * 1024;

// Runs through the shell with output discarded; a non-zero exit becomes an exception that names
// the arguments.
void run_openssl(const std::string& args) {
  const std::string cmd = "openssl " + args + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl failed: " + args);
}

// Keeps a path with spaces as one shell argument; the path itself must not contain a single quote.
std::string quoted(const fs::path& p) {
  return "'" + p.string() + "'";
}

// Copies one direction until it ends or fails.
template <class From, class To>
asio::awaitable<void> pump(From& from, To& to) {
  std::array<char, kRelayChunk> buf{};
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), kRelayTuple);
    // A read can deliver bytes along with an error, so the data is written before the error is
    // looked at. At 16384 bytes a chunk, 40000 bytes take at least three rounds.
    if (n > 0) {
      auto [wec, written] =
          co_await asio::async_write(to, asio::buffer(buf.data(), n), kRelayTuple);
      if (wec) co_return;
    }
    if (ec) co_return;
  }
}

asio::awaitable<void> relay_session(tcp::socket client, ssl::context& ctx,
                                    std::uint16_t backend_port) {
  using namespace asio::experimental::awaitable_operators;
  // The stream takes over the socket but only refers to the context, which must therefore outlive
  // the session.
  ssl::stream<tcp::socket> tls(std::move(client), ctx);
  auto [hec] = co_await tls.async_handshake(ssl::stream_base::server, kRelayTuple);
  if (hec) co_return;
  tcp::socket backend(tls.get_executor());
  const tcp::endpoint target(asio::ip::address_v4::loopback(), backend_port);
  auto [cec] = co_await backend.async_connect(target, kRelayTuple);
  if (cec) co_return;
  // Whichever side ends first ends the connection: everything read from the
  // other side was already written.
  co_await (pump(tls, backend) || pump(backend, tls));
  // Closing with an error code keeps a socket that is already broken from throwing here.
  boost::system::error_code ignored;
  backend.close(ignored);
  tls.lowest_layer().close(ignored);
}

}  // namespace

TestPki::TestPki(fs::path dir) {
  fs::create_directories(dir);
  ca_ = dir / "ca.pem";
  cert_ = dir / "server.pem";
  key_ = dir / "server.key";
  const auto ca_key = dir / "ca.key";
  const auto csr = dir / "server.csr";
  const auto ext = dir / "server.ext";
  std::ofstream(ext) << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                        "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n";
  run_openssl(
      "req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "
      "'/CN=Kestrune Test CA' -keyout " +
      quoted(ca_key) + " -out " + quoted(ca_));
  // Creates the server key, left unencrypted so that it loads without a password, and a signing
  // request for it.
  run_openssl(
      "req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "
      "'/CN=127.0.0.1' -keyout " +
      quoted(key_) + " -out " + quoted(csr));
  // Signs with the CA made above. The extensions come from the separate file, as the request does
  // not carry them.
  run_openssl("x509 -req -days 2 -in " + quoted(csr) + " -CA " + quoted(ca_) + " -CAkey " +
              quoted(ca_key) + " -CAcreateserial -extfile " + quoted(ext) + " -out " +
              quoted(cert_));
}

struct TlsRelay::Impl {
  // The context outlives the io_context, whose end destroys the sessions.
  ssl::context ctx{ssl::context::tls_server};
  asio::io_context io;
  // Declared after io, so it is destroyed before the io_context it depends on.
  tcp::acceptor acceptor{io};
  std::uint16_t backend_port = 0;
  std::thread thread;

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kRelayTuple);
      if (ec) co_return;
      // Each session runs as its own coroutine, so a slow handshake does not hold up the next
      // accept.
      asio::co_spawn(io, relay_session(std::move(socket), ctx, backend_port), asio::detached);
    }
  }
};

TlsRelay::TlsRelay(const TestPki& pki, std::uint16_t backend_port)
    : impl_(std::make_unique<Impl>()) {
  impl_->backend_port = backend_port;
  impl_->ctx.use_certificate_chain_file(pki.cert_file().string());
  impl_->ctx.use_private_key_file(pki.key_file().string(), ssl::context::pem);
  // Port 0 lets the kernel choose a free port, which port() reads back from the acceptor.
  const tcp::endpoint local(asio::ip::address_v4::loopback(), 0);
  impl_->acceptor.open(local.protocol());
  impl_->acceptor.bind(local);
  impl_->acceptor.listen();
  // Queued before the thread starts, because run() returns at once when the io_context has no
  // work.
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

TlsRelay::~TlsRelay() {
  // Makes run() return even with sessions open; after the join no thread touches them while impl_
  // is destroyed.
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::uint16_t TlsRelay::port() const {
  return impl_->acceptor.local_endpoint().port();
}

std::string TlsRelay::url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(port()) + std::string(path);
}

}  // namespace kestrune::testing
