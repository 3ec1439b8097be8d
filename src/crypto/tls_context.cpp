#include "crypto/tls_context.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <limits>

#include "common/file.hpp"
#include "common/log.hpp"
#include "crypto/random.hpp"
#include "crypto/tls_session.hpp"

namespace glimra::crypto {
namespace {

// The one protocol the daemon speaks inside TLS, in ALPN's wire form (a length, then the name).
constexpr unsigned char kHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Deleter {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Bio = std::unique_ptr<BIO, BioDeleter>;
using Certificate = std::unique_ptr<X509, X509Deleter>;
using PrivateKey = std::unique_ptr<EVP_PKEY, KeyDeleter>;

// OpenSSL's reason for the last failure on this thread, and an empty queue after it.
std::string lastReason(std::string_view otherwise) {
  unsigned long code = ERR_peek_last_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  return reason != nullptr ? std::string(reason) : std::string(otherwise);
}

// "tls_certificate \"PATH\": WHAT", for the start-up's fatal line or the reload's log line.
Error fileError(std::string_view setting, const std::string& path, std::string_view what) {
  std::string message(setting);
  message.append(" \"").append(Printable(path)).append("\": ").append(what);
  return Error::InvalidInput(std::move(message));
}

// The text of a PEM file, or why it cannot be read.
Result<std::string> readPem(std::string_view setting, const std::string& path) {
  Result<std::string> contents = ReadFile(path);
  if (!contents.ok()) return fileError(setting, path, contents.error().Message);
  if (contents.value().size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return fileError(setting, path, "too large");
  }
  return contents;
}

// A BIO that reads `contents`, which must outlive it.
Bio memoryBio(const std::string& contents) {
  return Bio(BIO_new_mem_buf(contents.data(), static_cast<int>(contents.size())));
}

// Chooses http/1.1 when the client offers it; a client that offers only other protocols goes
// on without ALPN rather than failing, and learns from the replies what it speaks to.
int selectProtocol(SSL* /*tls*/, const unsigned char** out, unsigned char* out_length,
                   const unsigned char* offered, unsigned int offered_length, void* /*unused*/) {
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, out_length, kHttp11, sizeof kHttp11, offered,
                            offered_length) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

// A server context with the chain and key of the two files.
Result<std::shared_ptr<SSL_CTX>> loadContext(const std::string& certificate_path,
                                             const std::string& key_path) {
  constexpr std::string_view kCertificate = "tls_certificate";
  constexpr std::string_view kKey = "tls_private_key";
  ERR_clear_error();
  std::shared_ptr<SSL_CTX> context(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!context) return Error::Crypto("TLS: " + lastReason("cannot make a context"));
  SSL_CTX* raw = context.get();
  // TLS 1.2 and 1.3 with OpenSSL's default ciphers; no renegotiation (a client could make the
  // server redo the costly half of a handshake at will), no compression. A peer that closes
  // without close_notify has ended the stream as a TCP close does: HTTP's framing tells a cut
  // reply from a whole one. Kernel TLS where the system offers it for the cipher agreed: OpenSSL
  // then hands the keys to the socket after the handshake, and a file goes out by sendfile(2)
  // without passing through this process (TlsSession::KernelSends); elsewhere nothing changes.
  SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
  SSL_CTX_set_options(raw, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION |
                               SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_ENABLE_KTLS);
  // Writes take what fits a record at a time and may be retried from a moved buffer; an idle
  // connection gives its record buffers back.
  SSL_CTX_set_mode(raw, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                            SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_alpn_select_cb(raw, selectProtocol, nullptr);

  Result<std::string> chain = readPem(kCertificate, certificate_path);
  if (!chain.ok()) return chain.error();
  Bio chain_bio = memoryBio(chain.value());
  Certificate leaf(chain_bio ? PEM_read_bio_X509_AUX(chain_bio.get(), nullptr, nullptr, nullptr)
                             : nullptr);
  if (!leaf) {
    return fileError(kCertificate, certificate_path,
                     "no certificate in PEM form (" + lastReason("unreadable") + ")");
  }
  if (SSL_CTX_use_certificate(raw, leaf.get()) != 1) {
    return fileError(kCertificate, certificate_path, lastReason("certificate refused"));
  }
  // The certificates after the first are its chain, up to (not necessarily including) the root.
  while (Certificate next{PEM_read_bio_X509(chain_bio.get(), nullptr, nullptr, nullptr)}) {
    if (SSL_CTX_add0_chain_cert(raw, next.get()) != 1) {
      return fileError(kCertificate, certificate_path, lastReason("chain certificate refused"));
    }
    (void)next.release();  // The context owns it now.
  }
  // The loop ends at the end of the file, which OpenSSL reports as "no start line".
  ERR_clear_error();

  Result<std::string> key_text = readPem(kKey, key_path);
  if (!key_text.ok()) return key_text.error();
  Bio key_bio = memoryBio(key_text.value());
  PrivateKey key(key_bio ? PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr)
                         : nullptr);
  Wipe(std::span<char>(key_text.value()));
  if (!key) {
    return fileError(kKey, key_path,
                     "no private key in PEM form (" + lastReason("unreadable") + ")");
  }
  if (SSL_CTX_use_PrivateKey(raw, key.get()) != 1 || SSL_CTX_check_private_key(raw) != 1) {
    ERR_clear_error();
    return fileError(
        kKey, key_path,
        "does not belong to the certificate in \"" + Printable(certificate_path) + "\"");
  }
  return context;
}

}  // namespace

TlsContext::TlsContext(Made /*made*/, std::string certificate_path, std::string key_path)
    : certificate_path_(std::move(certificate_path)), key_path_(std::move(key_path)) {}

TlsContext::~TlsContext() = default;

Result<std::unique_ptr<TlsContext>> TlsContext::FromFiles(std::string certificate_path,
                                                          std::string key_path) {
  auto context =
      std::make_unique<TlsContext>(Made(), std::move(certificate_path), std::move(key_path));
  if (Result<void> loaded = context->Reload(); !loaded.ok()) return loaded.error();
  return context;
}

Result<void> TlsContext::Reload() {
  Result<std::shared_ptr<SSL_CTX>> loaded = loadContext(certificate_path_, key_path_);
  if (!loaded.ok()) return loaded.error();
  std::lock_guard lock(mutex_);
  current_ = std::move(loaded).value();
  return {};
}

std::unique_ptr<TlsSession> TlsContext::Accept(int fd) const {
  std::shared_ptr<SSL_CTX> context;
  {
    std::lock_guard lock(mutex_);
    context = current_;
  }
  // The connection holds a reference of its own to the context it was made from.
  std::unique_ptr<SSL, TlsDeleter> tls(SSL_new(context.get()));
  if (!tls || SSL_set_fd(tls.get(), fd) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  SSL_set_accept_state(tls.get());
  return std::make_unique<TlsSession>(std::move(tls));
}

}  // namespace glimra::crypto
