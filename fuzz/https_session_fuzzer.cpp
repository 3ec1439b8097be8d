// A whole https connection: the daemon's session over its TLS stream on one end of a socket pair,
// and a TLS client on the other that completes the handshake and then sends the input as the
// plaintext of its requests, cut into records, before it closes its side. Whatever comes, the
// handshake completes, the session ends, and what the client reads is HTTP replies. The server's
// certificate is made in memory at start-up (a P-256 key, self-signed); the client does not
// verify it.
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "common/unique_fd.hpp"
#include "crypto/tls_context.hpp"
#include "crypto/tls_session.hpp"
#include "fuzz_check.hpp"
#include "server/config.hpp"
#include "server/http_server.hpp"
#include "server/tls_stream.hpp"
#include "test_support/memory_store.hpp"

namespace {

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateDeleter {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct FileDeleter {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
struct ContextDeleter {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
struct SessionDeleter {
  void operator()(SSL* tls) const { SSL_free(tls); }
};

// Writes `write` to a new file `path`; false when it cannot.
template <typename Write>
bool writePem(const std::string& path, Write write) {
  std::unique_ptr<std::FILE, FileDeleter> file(std::fopen(path.c_str(), "w"));
  return file && write(file.get()) == 1;
}

// The server's TLS context: a fresh key and a certificate for it, written to a directory of its
// own for TlsContext to read, which is removed once they are read.
std::unique_ptr<glimra::crypto::TlsContext> makeServerContext() {
  std::unique_ptr<EVP_PKEY, KeyDeleter> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  std::unique_ptr<X509, CertificateDeleter> certificate(X509_new());
  FUZZ_CHECK(key && certificate);
  X509_set_version(certificate.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 3600L * 24 * 365);
  X509_NAME* name = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("glimra fuzz"), -1, -1, 0);
  X509_set_issuer_name(certificate.get(), name);
  X509_set_pubkey(certificate.get(), key.get());
  FUZZ_CHECK(X509_sign(certificate.get(), key.get(), EVP_sha256()) > 0);

  const char* base = std::getenv("TMPDIR");
  std::string directory = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                          "/glimra-https-fuzz.XXXXXX";
  FUZZ_CHECK(::mkdtemp(directory.data()) != nullptr);
  const std::string certificate_path = directory + "/server.pem";
  const std::string key_path = directory + "/server.key";
  bool written =
      writePem(certificate_path,
               [&](std::FILE* file) { return PEM_write_X509(file, certificate.get()); }) &&
      writePem(key_path, [&](std::FILE* file) {
        return PEM_write_PrivateKey(file, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
      });
  auto context = written ? glimra::crypto::TlsContext::FromFiles(certificate_path, key_path)
                         : glimra::Result<std::unique_ptr<glimra::crypto::TlsContext>>(
                               glimra::Error::Io("cannot write the certificate"));
  ::unlink(certificate_path.c_str());
  ::unlink(key_path.c_str());
  ::rmdir(directory.c_str());
  FUZZ_CHECK(context.ok());
  return std::move(context).value();
}

// What the client saw of one connection.
struct ClientRun {
  bool Connected = false;  // The handshake completed.
  std::string Received;    // The plaintext the server sent.
};

// Drives the client's end `fd`: the handshake, then `input` in records of at most `piece` bytes
// while reading what comes back, then close_notify and the end of its sending side, then reading
// until the server closes. Gives up after a few seconds without progress.
ClientRun runClient(SSL_CTX* context, int fd, std::string_view input, std::size_t piece) {
  ClientRun run;
  std::unique_ptr<SSL, SessionDeleter> tls(SSL_new(context));
  FUZZ_CHECK(tls != nullptr);
  SSL_set_fd(tls.get(), fd);
  bool sending = true;
  char buffer[16384];
  while (true) {
    short wanted = 0;
    auto want = [&](int result) {
      switch (SSL_get_error(tls.get(), result)) {
        case SSL_ERROR_WANT_READ:
          wanted |= POLLIN;
          return true;
        case SSL_ERROR_WANT_WRITE:
          wanted |= POLLOUT;
          return true;
        default:
          return false;
      }
    };
    if (!run.Connected) {
      int result = SSL_connect(tls.get());
      if (result == 1) {
        run.Connected = true;
        continue;
      }
      if (!want(result)) break;
    } else {
      if (sending && !input.empty()) {
        const int size = static_cast<int>(std::min(input.size(), piece));
        int result = SSL_write(tls.get(), input.data(), size);
        if (result > 0) {
          input.remove_prefix(static_cast<std::size_t>(result));
        } else if (!want(result)) {
          sending = false;  // The server has closed: only its replies are left to read.
        }
      } else if (sending) {
        (void)SSL_shutdown(tls.get());
        ::shutdown(fd, SHUT_WR);
        sending = false;
      }
      int result = SSL_read(tls.get(), buffer, sizeof buffer);
      if (result > 0) {
        run.Received.append(buffer, static_cast<std::size_t>(result));
        continue;
      }
      if (!want(result)) break;
      if (sending) wanted |= POLLOUT;
    }
    pollfd waiting{fd, wanted, 0};
    if (::poll(&waiting, 1, 5000) <= 0) break;
  }
  return run;
}

// The client's TLS context: TLS 1.2 or 1.3, no verification of the fuzzer's own certificate.
SSL_CTX* clientContext() {
  static const std::unique_ptr<SSL_CTX, ContextDeleter> context = [] {
    std::unique_ptr<SSL_CTX, ContextDeleter> made(SSL_CTX_new(TLS_client_method()));
    FUZZ_CHECK(made != nullptr);
    SSL_CTX_set_verify(made.get(), SSL_VERIFY_NONE, nullptr);
    static constexpr unsigned char kOffer[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    SSL_CTX_set_alpn_protos(made.get(), kOffer, sizeof kOffer);
    return made;
  }();
  return context.get();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // A server closing under a client's write must not end the process.
  static const bool ignoring_sigpipe = ::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
  FUZZ_CHECK(ignoring_sigpipe);
  static const std::unique_ptr<glimra::crypto::TlsContext> server_tls = makeServerContext();
  static const glimra::server::Config config = [] {
    glimra::server::Config settings;
    settings.MaxFileSize = 1 << 16;
    settings.Web = true;
    return settings;
  }();

  int ends[2];
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0);
  glimra::UniqueFd server_end(ends[0]);
  glimra::UniqueFd client_end(ends[1]);
  FUZZ_CHECK(::fcntl(client_end.get(), F_SETFL, O_NONBLOCK) == 0);

  // The first byte sets the size of the client's records (0: as large as TLS allows).
  const std::size_t piece = data[0] == 0 ? 16384 : data[0];
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  ClientRun run;
  std::thread client(
      [&] { run = runClient(clientContext(), client_end.get(), input, piece); });

  // Ids handed out in order, so that an input can take what it uploaded.
  glimra::MemoryStore items(glimra::MemoryStore::Ids::kCounting);
  glimra::server::ServeStream(
      [&](boost::asio::io_context& loop) -> std::unique_ptr<glimra::server::Stream> {
        using boost::asio::ip::tcp;
        // The socket owns its end from here: when the session ends, the client reads the end.
        tcp::socket socket(loop);
        socket.assign(tcp::v6(), ::dup(server_end.get()));
        server_end.close();
        std::unique_ptr<glimra::crypto::TlsSession> session =
            server_tls->Accept(socket.native_handle());
        FUZZ_CHECK(session != nullptr);
        return std::make_unique<glimra::server::TlsStream>(std::move(socket), std::move(session));
      },
      config, items);
  client.join();

  FUZZ_CHECK(run.Connected);
  FUZZ_CHECK(run.Received.empty() || run.Received.compare(0, 7, "HTTP/1.") == 0);
  return 0;
}
