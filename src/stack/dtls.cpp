/*
 * Runs a DTLS 1.2 session over in-memory queues instead of a socket. Received datagrams go into
 * Io's in queue, OpenSSL reads them through the custom BIO, and what it writes lands in the out
 * queue for poll_datagram. After create, start fixes the role, and then handle_datagram and
 * handle_timeout move the handshake along. When it completes, finish_handshake checks the
 * fingerprint and exports the SRTP keys, and drain_reads collects application data for
 * poll_application. The caller should empty poll_datagram after each of these steps, since nothing
 * here sends by itself.
 */
#include "stack/dtls.hpp"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <mutex>

#include "wire/crypto.hpp"

namespace zelko::stack {

void OpensslFree::operator()(ssl_st* p) const { SSL_free(p); }
void OpensslFree::operator()(ssl_ctx_st* p) const { SSL_CTX_free(p); }
void OpensslFree::operator()(x509_st* p) const { X509_free(p); }
void OpensslFree::operator()(evp_pkey_st* p) const { EVP_PKEY_free(p); }

namespace {

// In order of preference, GCM first. finish_handshake must have a branch for each name listed
// here, or a handshake that agrees on it ends in Failed.
constexpr std::string_view kSrtpProfiles = "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80";
constexpr unsigned kMaxRetransmitUs = 60'000'000;

// The first OpenSSL error of this thread, or the fallback; the queue is emptied.
std::string openssl_error(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  std::array<char, 256> buf{};
  ERR_error_string_n(code, buf.data(), buf.size());
  return fmt::format("{}: {}", fallback, buf.data());
}

const EVP_MD* digest_named(std::string_view algorithm) {
  // Lower-cased first, so "SHA-256" and "sha-256" find the same digest. The unsigned char
  // parameter matters because tolower is undefined for negative values.
  std::string lower(algorithm);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "sha-256") return EVP_sha256();
  if (lower == "sha-1") return EVP_sha1();
  if (lower == "sha-384") return EVP_sha384();
  if (lower == "sha-512") return EVP_sha512();
  return nullptr;
}

bool same_fingerprint(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
         });
}

std::vector<std::uint8_t> der_of(X509* x) {
  // The first call only measures. The second writes and moves its pointer past the end, hence the
  // separate p. An empty result means the encoding failed.
  int len = i2d_X509(x, nullptr);
  if (len <= 0) return {};
  std::vector<std::uint8_t> out(static_cast<std::size_t>(len));
  unsigned char* p = out.data();
  i2d_X509(x, &p);
  return out;
}

}  // namespace

// What the BIO and the timer callback reach through the SSL object.
struct DtlsEndpoint::Io {
  std::deque<std::vector<std::uint8_t>> in;
  std::deque<std::vector<std::uint8_t>> out;
  std::size_t mtu = 1200;
  unsigned initial_retransmit_us = 1'000'000;
  std::vector<RemoteFingerprint> fingerprints;  // the peer's certificate must match one
};

namespace {

using Io = DtlsEndpoint::Io;

int bio_write(BIO* bio, const char* data, int len) {
  auto* io = static_cast<Io*>(BIO_get_data(bio));
  // The out queue takes the whole record at once, so a write has no partial result and never asks
  // for a retry.
  if (!io || len < 0) return -1;
  io->out.emplace_back(reinterpret_cast<const std::uint8_t*>(data),
                       reinterpret_cast<const std::uint8_t*>(data) + len);
  return len;
}

// One datagram per read, never two run together.
int bio_read(BIO* bio, char* data, int len) {
  auto* io = static_cast<Io*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (!io || io->in.empty()) {
    // The retry flag makes SSL_get_error report WANT_READ. Without it, advance would take an empty
    // queue for a fatal error and fail the handshake.
    BIO_set_retry_read(bio);
    return -1;
  }
  auto d = std::move(io->in.front());
  io->in.pop_front();
  // Works like a UDP receive: if the buffer is shorter than the datagram, the rest is dropped with
  // it. A negative len counts as 0.
  auto n = std::min<std::size_t>(d.size(), static_cast<std::size_t>(std::max(len, 0)));
  std::memcpy(data, d.data(), n);
  return static_cast<int>(n);
}

// Flush has to report success or OpenSSL treats the flight as unsent. The next-timeout hint is
// accepted but not used, since the caller asks next_timeout instead. An MTU overhead of 0 means
// the configured mtu is taken as datagram payload, with no IP or UDP header subtracted.
long bio_ctrl(BIO* bio, int cmd, long, void*) {
  auto* io = static_cast<Io*>(BIO_get_data(bio));
  switch (cmd) {
    case BIO_CTRL_FLUSH:
    case BIO_CTRL_DGRAM_SET_CONNECTED:
    case BIO_CTRL_DGRAM_SET_PEER:
    case BIO_CTRL_DGRAM_SET_NEXT_TIMEOUT:
      return 1;
    case BIO_CTRL_WPENDING:
    case BIO_CTRL_PENDING:
      return 0;
    case BIO_CTRL_DGRAM_QUERY_MTU:
    case BIO_CTRL_DGRAM_GET_FALLBACK_MTU:
      return io ? static_cast<long>(io->mtu) : 1200;
    case BIO_CTRL_DGRAM_GET_MTU_OVERHEAD:
      return 0;
    default:
      return 0;
  }
}

int bio_create(BIO* bio) {
  // OpenSSL refuses reads and writes on a BIO that is not marked initialised. The Io pointer
  // follows later, in create.
  BIO_set_init(bio, 1);
  return 1;
}

struct BioMethodFree {
  void operator()(BIO_METHOD* m) const { BIO_meth_free(m); }
};

// One method table serves all endpoints and is built on first use, under call_once so that threads
// may create endpoints concurrently. A null result becomes an error in create.
const BIO_METHOD* datagram_bio_method() {
  static std::unique_ptr<BIO_METHOD, BioMethodFree> method;
  static std::once_flag once;
  std::call_once(once, [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "zelko datagram");
    if (!m) return;
    BIO_meth_set_write(m, bio_write);
    BIO_meth_set_read(m, bio_read);
    BIO_meth_set_ctrl(m, bio_ctrl);
    BIO_meth_set_create(m, bio_create);
    method.reset(m);
  });
  return method.get();
}

// Retransmission: our initial timeout, doubling to 60 s.
unsigned int timer_cb(SSL* ssl, unsigned int previous_us) {
  auto* io = static_cast<Io*>(SSL_get_app_data(ssl));
  unsigned initial = io ? io->initial_retransmit_us : 1'000'000;
  if (previous_us == 0) return initial;
  // Comparing with half the cap before doubling keeps the product from overflowing. From 1 s the
  // waits run 2, 4, 8, 16, 32 and then 60 s, as 32,000,000 is already past 30,000,000.
  return std::min<unsigned>(previous_us >= kMaxRetransmitUs / 2 ? kMaxRetransmitUs : previous_us * 2,
                            kMaxRetransmitUs);
}

// The peer's certificate is self-signed: what counts is the fingerprint of the
// remote description. A mismatch fails the handshake here, with an alert to
// the peer, before any keys exist.
int check_certificate(int, X509_STORE_CTX* store) {
  // Only the leaf, at depth 0, is compared; issuers above it are let through. OpenSSL's own
  // verdict, the unnamed first parameter, is ignored because a self-signed certificate would fail
  // it.
  if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* io = ssl ? static_cast<Io*>(SSL_get_app_data(ssl)) : nullptr;
  X509* cert = X509_STORE_CTX_get_current_cert(store);
  if (!io || !cert) return 0;
  auto der = der_of(cert);
  // One match is enough. An algorithm digest_named does not know yields no value and is passed
  // over, and an empty list rejects the peer.
  for (const auto& f : io->fingerprints) {
    auto ours = fingerprint_of(f.algorithm, der);
    if (ours && same_fingerprint(*ours, f.value)) return 1;
  }
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

}  // namespace

std::optional<std::string> fingerprint_of(std::string_view algorithm, std::span<const std::uint8_t> der) {
  const EVP_MD* md = digest_named(algorithm);
  if (!md) return std::nullopt;
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  if (EVP_Digest(der.data(), der.size(), digest.data(), &len, md, nullptr) != 1) return std::nullopt;
  std::string out;
  // Two hex digits per byte plus a separator: bytes 0A FF give "0A:FF", and a 32-byte SHA-256
  // digest gives 95 characters.
  out.reserve(len * 3);
  for (unsigned i = 0; i < len; ++i) {
    if (i) out += ':';
    out += fmt::format("{:02X}", digest[i]);
  }
  return out;
}

std::string_view display_text(SrtpProfile p) {
  switch (p) {
    case SrtpProfile::Aes128CmHmacSha1_80:
      return "SRTP_AES128_CM_SHA1_80";
    case SrtpProfile::AeadAes128Gcm:
      return "SRTP_AEAD_AES_128_GCM";
    case SrtpProfile::None:
      break;
  }
  return "";
}

Result<std::shared_ptr<const Certificate>> Certificate::generate() {
  // Errors left on this thread by earlier calls would otherwise be reported as the cause of a
  // failure here.
  ERR_clear_error();
  std::shared_ptr<Certificate> c(new Certificate());
  c->pkey_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!c->pkey_) return fail(openssl_error("cannot make the certificate key"));
  c->x509_.reset(X509_new());
  X509* x = c->x509_.get();
  if (!x) return fail(openssl_error("cannot make the certificate"));
  std::array<std::uint8_t, 8> serial{};
  if (auto r = wire::crypto::random_bytes(serial); !r) return std::unexpected(r.error());
  std::uint64_t s = 0;
  // Folds the bytes big-endian, so 01 02 at the end become 0x0102 in the low bits.
  for (auto b : serial) s = (s << 8) | b;
  s &= 0x7FFF'FFFF'FFFF'FFFFull;  // a positive INTEGER
  // Version 2 is how X.509 encodes v3. Validity starts a day in the past, so a peer whose clock
  // runs somewhat behind still finds it valid, and ends 30 days from now.
  bool ok = X509_set_version(x, 2) == 1 && ASN1_INTEGER_set_uint64(X509_get_serialNumber(x), s) == 1 &&
            X509_gmtime_adj(X509_getm_notBefore(x), -24 * 3600) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(x), 30L * 24 * 3600) != nullptr &&
            X509_set_pubkey(x, c->pkey_.get()) == 1;
  X509_NAME* name = X509_get_subject_name(x);
  // Issuer equals subject, which makes it self-signed. Signing comes last because the signature
  // covers the fields set before it.
  ok = ok && name &&
       X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                  reinterpret_cast<const unsigned char*>("zelko-call"), -1, -1, 0) == 1 &&
       X509_set_issuer_name(x, name) == 1 && X509_sign(x, c->pkey_.get(), EVP_sha256()) > 0;
  if (!ok) return fail(openssl_error("cannot sign the certificate"));
  c->der_ = der_of(x);
  auto fp = fingerprint_of("sha-256", c->der_);
  if (c->der_.empty() || !fp) return fail(openssl_error("cannot encode the certificate"));
  c->fingerprint_ = std::move(*fp);
  return std::shared_ptr<const Certificate>(std::move(c));
}

Result<std::unique_ptr<DtlsEndpoint>> DtlsEndpoint::create(std::shared_ptr<const Certificate> certificate,
                                                           DtlsSettings settings) {
  ERR_clear_error();
  std::unique_ptr<DtlsEndpoint> e(new DtlsEndpoint());
  e->certificate_ = std::move(certificate);
  e->settings_ = settings;
  e->io_ = std::make_unique<Io>();
  e->io_->mtu = settings.mtu ? settings.mtu : 1200;
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(settings.initial_retransmit).count();
  // Clamped while still signed and wide, so a negative or huge duration cannot wrap in the cast.
  // Zero becomes 1000 µs, or 1 ms.
  e->io_->initial_retransmit_us = static_cast<unsigned>(std::clamp<long long>(us, 1000, kMaxRetransmitUs));

  e->ctx_.reset(SSL_CTX_new(DTLS_method()));
  SSL_CTX* ctx = e->ctx_.get();
  if (!ctx) return fail(openssl_error("cannot make the DTLS context"));
  SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION);
  // With MTU queries off, OpenSSL uses the value given to SSL_set_mtu below.
  SSL_CTX_set_options(ctx, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_TICKET);
  // In the server role, VERIFY_PEER is what requests a client certificate, and the second flag
  // refuses a client that sends none.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, check_certificate);
  // Returns 0 on success.
  if (SSL_CTX_set_tlsext_use_srtp(ctx, std::string(kSrtpProfiles).c_str()) != 0 ||
      SSL_CTX_use_certificate(ctx, e->certificate_->x509()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, e->certificate_->pkey()) != 1) {
    return fail(openssl_error("cannot set up the DTLS context"));
  }

  e->ssl_.reset(SSL_new(ctx));
  SSL* ssl = e->ssl_.get();
  const BIO_METHOD* method = datagram_bio_method();
  BIO* bio = method ? BIO_new(method) : nullptr;
  if (!ssl || !bio) {
    // Until SSL_set_bio the BIO is still ours to free; BIO_free accepts null.
    BIO_free(bio);
    return fail(openssl_error("cannot make the DTLS session"));
  }
  BIO_set_data(bio, e->io_.get());
  SSL_set_bio(ssl, bio, bio);  // one BIO both ways; the SSL owns it
  // timer_cb and check_certificate find Io through this pointer. Io lives on the heap, so its
  // address holds even when the endpoint's unique_ptr moves.
  SSL_set_app_data(ssl, e->io_.get());
  SSL_set_mtu(ssl, static_cast<long>(e->io_->mtu));
  DTLS_set_timer_cb(ssl, timer_cb);
  return e;
}

DtlsEndpoint::~DtlsEndpoint() = default;

Result<void> DtlsEndpoint::start(DtlsRole role, std::vector<RemoteFingerprint> fingerprints) {
  if (role == DtlsRole::Auto) return fail("DTLS role not decided");
  // A repeated start does nothing: the first role and fingerprints stay in force.
  if (started()) return {};
  role_ = role;
  fingerprints_ = std::move(fingerprints);
  // Must be in place before advance, because check_certificate reads this copy during the
  // handshake.
  io_->fingerprints = fingerprints_;
  if (role == DtlsRole::Client) {
    SSL_set_connect_state(ssl_.get());
  } else {
    SSL_set_accept_state(ssl_.get());
  }
  // advance only runs the handshake in Connecting. It also consumes any datagrams held before the
  // role was known.
  state_ = RTCDtlsTransportState::Connecting;
  return advance();
}

Result<void> DtlsEndpoint::handle_datagram(std::span<const std::uint8_t> datagram) {
  if (state_ == RTCDtlsTransportState::Closed || state_ == RTCDtlsTransportState::Failed) return {};
  // No record in it; handed to OpenSSL, a read of nothing is the end of the stream.
  if (datagram.empty()) return {};
  io_->in.emplace_back(datagram.begin(), datagram.end());
  if (!started()) {
    // Held until the role is known; a peer's first flight can beat our start.
    if (io_->in.size() > 32) io_->in.pop_front();
    return {};
  }
  return advance();
}

Result<void> DtlsEndpoint::advance() {
  // SSL_get_error also looks at the thread's error queue, so a stale entry could turn a plain
  // WANT_READ into a failure.
  ERR_clear_error();
  SSL* ssl = ssl_.get();
  if (state_ == RTCDtlsTransportState::Connecting) {
    int r = SSL_do_handshake(ssl);
    if (r == 1) {
      if (auto f = finish_handshake(); !f) return f;
    } else {
      int err = SSL_get_error(ssl, r);
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
        set_failed();
        return fail(openssl_error("DTLS handshake failed"));
      }
      return {};
    }
  }
  // Runs right after a completed handshake too, since application data may already be queued
  // behind the last flight.
  if (state_ == RTCDtlsTransportState::Connected) drain_reads();
  return {};
}

Result<void> DtlsEndpoint::finish_handshake() {
  SSL* ssl = ssl_.get();
  // A borrowed pointer, valid as long as the session holds the certificate, so it is not freed
  // here.
  X509* peer = SSL_get0_peer_certificate(ssl);
  if (!peer) {
    set_failed();
    return fail("DTLS peer sent no certificate");
  }
  auto der = der_of(peer);
  remote_certificates_.clear();
  remote_certificates_.push_back(der);
  if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl)) {
    for (int i = 0; i < sk_X509_num(chain); ++i) {
      auto d = der_of(sk_X509_value(chain, i));
      // OpenSSL includes the leaf in the chain on the client side but not on the server side.
      // Skipping equal entries keeps it listed once, in first place.
      if (d != der) remote_certificates_.push_back(std::move(d));
    }
  }
  if (fingerprints_.empty()) {
    set_failed();
    return fail("remote description has no certificate fingerprint");
  }
  bool match = false;
  for (const auto& f : fingerprints_) {
    auto ours = fingerprint_of(f.algorithm, der);
    match = match || (ours && same_fingerprint(*ours, f.value));
  }
  if (!match) {
    set_failed();
    return fail("remote certificate does not match the fingerprint of the remote description");
  }

  SrtpKeys keys;
  const SRTP_PROTECTION_PROFILE* profile = SSL_get_selected_srtp_profile(ssl);
  std::size_t key_len = 16, salt_len = 0;
  if (profile && profile->id == SRTP_AES128_CM_SHA1_80) {
    keys.profile = SrtpProfile::Aes128CmHmacSha1_80;
    salt_len = 14;
  } else if (profile && profile->id == SRTP_AEAD_AES_128_GCM) {
    keys.profile = SrtpProfile::AeadAes128Gcm;
    salt_len = 12;
  } else {
    set_failed();
    return fail("DTLS peer agreed on no SRTP profile");
  }
  // Two keys and two salts: 2 * (16 + 14) = 60 bytes for the SHA1_80 profile, 2 * (16 + 12) = 56
  // for GCM.
  std::vector<std::uint8_t> material(2 * (key_len + salt_len));
  static constexpr char kLabel[] = "EXTRACTOR-dtls_srtp";
  if (SSL_export_keying_material(ssl, material.data(), material.size(), kLabel, sizeof(kLabel) - 1, nullptr,
                                 0, 0) != 1) {
    set_failed();
    return fail(openssl_error("cannot export the SRTP keying material"));
  }
  // client key | server key | client salt | server salt
  auto part = [&](std::size_t key_at, std::size_t salt_at) {
    std::vector<std::uint8_t> v(material.begin() + key_at, material.begin() + key_at + key_len);
    v.insert(v.end(), material.begin() + salt_at, material.begin() + salt_at + salt_len);
    return v;
  };
  // With a 14-byte salt, the client key is at 0, the server key at 16, the client salt at 32 and
  // the server salt at 46.
  auto client = part(0, 2 * key_len);
  auto server = part(key_len, 2 * key_len + salt_len);
  const bool is_client = role_ == DtlsRole::Client;
  keys.local_key_salt = is_client ? client : server;
  keys.remote_key_salt = is_client ? server : client;
  keys_ = std::move(keys);
  // Set only after keys_ is filled, so a caller that sees Connected also finds the SRTP keys.
  state_ = RTCDtlsTransportState::Connected;
  return {};
}

void DtlsEndpoint::drain_reads() {
  std::array<std::uint8_t, 16384> buf{};
  for (;;) {
    int n = SSL_read(ssl_.get(), buf.data(), static_cast<int>(buf.size()));
    if (n > 0) {
      // Beyond 1024 unread messages new ones are dropped, but reading goes on so that the
      // session's input is still emptied.
      if (application_in_.size() < 1024) application_in_.emplace_back(buf.begin(), buf.begin() + n);
      continue;
    }
    int err = SSL_get_error(ssl_.get(), n);
    // The peer's close_notify. Messages already queued stay available to poll_application.
    if (err == SSL_ERROR_ZERO_RETURN) state_ = RTCDtlsTransportState::Closed;
    ERR_clear_error();
    io_->in.clear();
    return;
  }
}

// Leaves the out queue alone, so an alert OpenSSL has written can still be polled and sent.
void DtlsEndpoint::set_failed() {
  state_ = RTCDtlsTransportState::Failed;
  io_->in.clear();
}

std::optional<std::vector<std::uint8_t>> DtlsEndpoint::poll_datagram() {
  if (io_->out.empty()) return std::nullopt;
  auto d = std::move(io_->out.front());
  io_->out.pop_front();
  return d;
}

std::optional<wire::Instant> DtlsEndpoint::next_timeout(wire::Instant now) const {
  if (state_ != RTCDtlsTransportState::Connecting) return std::nullopt;
  timeval tv{};
  if (DTLSv1_get_timeout(ssl_.get(), &tv) != 1) return std::nullopt;
  // OpenSSL gives the time remaining, not an instant: 0 s and 250,000 µs mean now plus 250 ms.
  return now + std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
}

Result<void> DtlsEndpoint::handle_timeout() {
  if (state_ != RTCDtlsTransportState::Connecting) return {};
  ERR_clear_error();
  // Zero means the timer has not expired, so an early call is harmless. Otherwise the last flight
  // is written again to the out queue.
  if (DTLSv1_handle_timeout(ssl_.get()) < 0) {
    set_failed();
    return fail(openssl_error("DTLS handshake timed out"));
  }
  return {};
}

Result<void> DtlsEndpoint::write_application(std::span<const std::uint8_t> data) {
  if (state_ != RTCDtlsTransportState::Connected) return fail("DTLS transport not connected");
  ERR_clear_error();
  int n = SSL_write(ssl_.get(), data.data(), static_cast<int>(data.size()));
  if (n <= 0) return fail(openssl_error("DTLS write failed"));
  return {};
}

std::optional<std::vector<std::uint8_t>> DtlsEndpoint::poll_application() {
  if (application_in_.empty()) return std::nullopt;
  auto d = std::move(application_in_.front());
  application_in_.pop_front();
  return d;
}

void DtlsEndpoint::close() {
  if (state_ == RTCDtlsTransportState::Connected) {
    ERR_clear_error();
    // Queues close_notify without waiting for the peer's answer, so poll_datagram is still needed
    // after close.
    SSL_shutdown(ssl_.get());
    ERR_clear_error();
  }
  // Failed is kept, so closing does not hide why the connection ended.
  if (state_ != RTCDtlsTransportState::Failed) state_ = RTCDtlsTransportState::Closed;
  io_->in.clear();
}

}  // namespace zelko::stack
