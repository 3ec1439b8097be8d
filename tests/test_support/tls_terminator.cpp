/*
 * Puts TLS in front of a plain loopback backend and makes the certificates that needs. The
 * constructor loads the certificate and key, binds a port and starts a thread in serve(), which
 * takes one client at a time through handshake, backend connection and relay(). The context and
 * the listener are shared with that thread, so the destructor joins it before releasing them.
 */
#include "test_support/tls_terminator.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "test_support/daemon.hpp"
#include "test_support/process.hpp"

namespace glimra {
namespace {

SSL_CTX* asContext(void* context) { return static_cast<SSL_CTX*>(context); }

// Relays bytes both ways until either side closes; gives up after 30 seconds of silence.
void relay(SSL* tls, int client, int backend) {
  char buffer[16384];
  while (true) {
    // Decrypted bytes already held by the SSL object don't make the socket readable, so polling
    // first could stall while data is waiting.
    if (SSL_pending(tls) == 0) {
      pollfd waiting[2] = {{client, POLLIN, 0}, {backend, POLLIN, 0}};
      if (::poll(waiting, 2, 30000) <= 0) return;
      if ((waiting[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        ssize_t count = ::recv(backend, buffer, sizeof buffer, 0);
        if (count <= 0) return;
        // Partial writes are off by default, so on this blocking socket success means all `count`
        // bytes were written; the plain send below needs a loop instead.
        if (SSL_write(tls, buffer, static_cast<int>(count)) <= 0) return;
      }
      if ((waiting[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    }
    int count = SSL_read(tls, buffer, sizeof buffer);
    if (count <= 0) return;
    std::size_t sent = 0;
    while (sent < static_cast<std::size_t>(count)) {
      ssize_t written =
          ::send(backend, buffer + sent, static_cast<std::size_t>(count) - sent, MSG_NOSIGNAL);
      if (written <= 0) return;
      sent += static_cast<std::size_t>(written);
    }
  }
}

}  // namespace

TlsTerminator::TlsTerminator(const std::string& certificate_path, const std::string& key_path,
                             int backend_port)
    : backend_port_(backend_port) {
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  context_ = context;
  // An early return here or below leaves ready_ false and no thread running; the destructor copes,
  // as SSL_CTX_free accepts null.
  if (context == nullptr ||
      SSL_CTX_use_certificate_chain_file(context, certificate_path.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(context, key_path.c_str(), SSL_FILETYPE_PEM) != 1) {
    return;
  }
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed port lets the kernel pick a free one, which getsockname then reports.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 8) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return;
  }
  port_ = ntohs(address.sin_port);
  ready_ = true;
  thread_ = std::thread([this] { serve(); });
}

TlsTerminator::~TlsTerminator() {
  // An idle serve() notices this within its 50 ms poll; a relay in progress has to end first.
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) ::close(listener_);
  SSL_CTX_free(asContext(context_));
}

void TlsTerminator::serve() {
  while (!stopping_) {
    pollfd waiting{listener_, POLLIN, 0};
    if (::poll(&waiting, 1, 50) <= 0) continue;
    int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    SSL* tls = SSL_new(asContext(context_));
    SSL_set_fd(tls, client);
    if (SSL_accept(tls) == 1) {
      UniqueFd backend = ConnectLoopback(backend_port_);
      if (backend) relay(tls, client, backend.get());
      SSL_shutdown(tls);
    }
    // The error queue belongs to the thread, so a failed handshake's errors would otherwise linger
    // into the next connection.
    ERR_clear_error();
    SSL_free(tls);
    ::close(client);
  }
}

bool MakeTestCertificates(const std::string& directory, const std::string& ca_name) {
  {
    // The inner scope closes the file, flushing it before openssl reads it.
    std::ofstream extensions(directory + "/server.ext");
    extensions << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n";
  }
  // Order matters: the last step signs the second's server.csr with the first's ca.key.
  const std::vector<std::vector<std::string>> steps = {
      {"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
       "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-subj",
       "/CN=" + ca_name, "-days", "2"},
      {"/usr/bin/openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
       "-nodes", "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1"},
      {"/usr/bin/openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
       "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "server.ext"},
  };
  for (const std::vector<std::string>& step : steps) {
    if (RunProcess(step, directory, std::chrono::seconds(30)).ExitStatus != 0) return false;
  }
  return true;
}

}  // namespace glimra
