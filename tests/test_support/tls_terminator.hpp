#pragma once

#include <atomic>
#include <string>
#include <thread>

namespace glimra {

// A TLS terminator on a free loopback port: it accepts TLS connections with the given certificate
// chain and key (PEM files) and relays the plain bytes to 127.0.0.1:`backend_port`, as a TLS
// proxy in front of a daemon would. Connections are served one after another; the terminator stops
// when the object goes out of scope.
class TlsTerminator {
 public:
  TlsTerminator(const std::string& certificate_path, const std::string& key_path, int backend_port);
  TlsTerminator(const TlsTerminator&) = delete;
  TlsTerminator& operator=(const TlsTerminator&) = delete;
  ~TlsTerminator();

  // Whether the certificate and key loaded and the port is listening.
  bool Ready() const { return ready_; }
  int Port() const { return port_; }

 private:
  void serve();

  void* context_ = nullptr;  // The SSL_CTX, freed in the destructor.
  int listener_ = -1;
  int port_ = 0;
  int backend_port_;
  bool ready_ = false;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Makes a certificate authority called `ca_name` and a certificate for 127.0.0.1 signed by it, with
// the openssl command, in `directory`: ca.pem, server.pem (the certificate) and server.key.
// Returns false when a step failed. Two authorities need two names: a verifier looks an issuer up
// by its name.
bool MakeTestCertificates(const std::string& directory, const std::string& ca_name);

}  // namespace glimra
