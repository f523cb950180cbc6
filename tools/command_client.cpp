/*
 * Implements the client side of the agent command protocol: BuildCommandFrame turns a keyword and
 * key=value lines into a frame, Exchange sends those bytes over a fresh TLS connection and reads
 * until the agent closes, and the Parse functions split the raw reply. Exchange builds a new
 * context and socket on every call, so nothing is shared between calls. Inside it MakeContext runs
 * before Connect, and a failure at any step returns false with a readable reason in *error.
 * ParseTextReply and ParseCollectLogs both require the reply to end in the end flag. TaskOutcomeOf
 * turns a parsed QUERY answer into a waiting client's decision.
 */
#include "command_client.h"

#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>

namespace migration {
namespace {

// The terminator every reply must end with; kEndFlagLength is its byte count (newline, seven
// letters, newline = 9) and must change together with it.
constexpr const char* kEndFlag = "\nENDFLAG\n";
constexpr size_t kEndFlagLength = 9;
// Largest frame BuildCommandFrame accepts, end flag included; a frame of 4096 bytes or more is
// refused.
constexpr size_t kMaxFrame = 4095;

// Takes the oldest queued OpenSSL error and renders it into a 256-byte buffer, truncating longer
// text. It then clears the rest of the queue so a later call does not report a stale error. An
// empty queue yields "no details".
std::string OpenSslError() {
  const unsigned long code = ERR_get_error();
  if (code == 0) return "no details";
  char text[256];
  ERR_error_string_n(code, text, sizeof(text));
  ERR_clear_error();
  return text;
}

// Resolves host and port with getaddrinfo and tries each returned address in order, returning the
// first connected descriptor or -1 with *error set. A failed socket() call leaves reason
// unchanged, so the message carries the last connect errno text, or "no address".
int Connect(const ClientConfig& config, std::string* error) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(config.port);
  const int rc = getaddrinfo(config.host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    *error = "cannot resolve " + config.host + ": " + gai_strerror(rc);
    return -1;
  }
  int fd = -1;
  std::string reason = "no address";
  // The loop ends as soon as fd is non-negative, that is after the first successful connect; a
  // failed connect resets fd to -1 so the next address is tried.
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    // The receive and send time-outs apply to every later blocking read and write on this socket,
    // including the TLS handshake and the reply reads in Exchange, so a silent peer ends in an
    // error after timeoutSeconds.
    timeval timeout{config.timeoutSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
    if (connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      reason = std::strerror(errno);
      close(fd);
      fd = -1;
    }
  }
  // The address list is freed on both the success and the failure path; the returned descriptor
  // belongs to the caller.
  freeaddrinfo(found);
  if (fd < 0) *error = "cannot connect to " + config.host + " port " + port + ": " + reason;
  return fd;
}

// These deleters let unique_ptr free the OpenSSL context and connection on every early return.
struct CtxDeleter {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslDeleter {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// Builds a client context that needs TLS 1.2 or later and verifies the peer against caFile alone.
// A client certificate is loaded only when certFile is set. Its key file is then decrypted with
// passPhrase and must match the certificate.
std::unique_ptr<SSL_CTX, CtxDeleter> MakeContext(const ClientConfig& config, std::string* error) {
  std::unique_ptr<SSL_CTX, CtxDeleter> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) {
    *error = "cannot create a TLS context: " + OpenSslError();
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // SSL_VERIFY_PEER without a callback makes the handshake fail when the peer's chain does not
  // verify against the loaded CA.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_load_verify_locations(ctx.get(), config.caFile.c_str(), nullptr) != 1) {
    *error = "cannot load CA file " + config.caFile + ": " + OpenSslError();
    return nullptr;
  }
  if (!config.certFile.empty()) {
    if (SSL_CTX_use_certificate_file(ctx.get(), config.certFile.c_str(), SSL_FILETYPE_PEM) != 1) {
      *error = "cannot load certificate " + config.certFile + ": " + OpenSslError();
      return nullptr;
    }
    // The pass phrase is handed over as callback user data only while the key is read, then
    // detached, so the context keeps no pointer into config after this call.
    SSL_CTX_set_default_passwd_cb_userdata(ctx.get(), const_cast<char*>(config.passPhrase.c_str()));
    const int keyOk = SSL_CTX_use_PrivateKey_file(ctx.get(), config.keyFile.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_set_default_passwd_cb_userdata(ctx.get(), nullptr);
    // A wrong pass phrase and a key that does not belong to the certificate both end here, with
    // the same message.
    if (keyOk != 1 || SSL_CTX_check_private_key(ctx.get()) != 1) {
      *error = "cannot load key " + config.keyFile + " (wrong pass phrase?): " + OpenSslError();
      return nullptr;
    }
  }
  return ctx;
}

// Accepts 1 to 19 ASCII digits and nothing else. Nineteen digits, at most 9999999999999999999,
// always fit in unsigned long long, so the loop cannot overflow. No sign or spaces: "042" gives
// 42, and "4 2" is refused.
bool ParseDecimal(const std::string& text, unsigned long long* value) {
  if (text.empty() || text.size() > 19) return false;
  *value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    *value = *value * 10 + static_cast<unsigned>(c - '0');
  }
  return true;
}

}  // namespace

// For keyword FORMAT and params {"disk=1"} the frame is
// "CONNHEAD\nCMD\nFORMAT\ndisk=1\nENDFLAG\n". A line break in the keyword or in a parameter would
// shift the line framing, so it is refused, as are a parameter without '=' and one containing
// "@^@". *frame is written only on success.
bool BuildCommandFrame(const std::string& keyword, const std::vector<std::string>& params, std::string* frame,
                       std::string* error) {
  if (keyword.empty() || keyword.find_first_of("\r\n") != std::string::npos) {
    *error = "a keyword is one word on one line";
    return false;
  }
  std::string text = "CONNHEAD\nCMD\n" + keyword + "\n";
  for (const auto& p : params) {
    if (p.find('=') == std::string::npos || p.find_first_of("\r\n") != std::string::npos ||
        p.find("@^@") != std::string::npos) {
      *error = "parameter '" + p + "' is not key=value on one line";
      return false;
    }
    text += p + "\n";
  }
  // The size check below counts the whole frame, end flag included, against kMaxFrame.
  text += "ENDFLAG\n";
  if (text.size() > kMaxFrame) {
    *error = "the command is longer than " + std::to_string(kMaxFrame) + " bytes";
    return false;
  }
  *frame = text;
  return true;
}

// Runs one request and reply on a new connection: context, TCP connect, TLS handshake with host
// checking, one write, then reads until the peer closes. Every failure closes the socket and
// returns false with *error; *reply may then hold a partial reply.
bool Exchange(const ClientConfig& config, const std::string& bytes, std::string* reply, std::string* error,
              bool* closeNotify) {
  reply->clear();
  if (closeNotify) *closeNotify = false;
  auto ctx = MakeContext(config, error);
  if (!ctx) return false;
  const int fd = Connect(config, error);
  if (fd < 0) return false;
  std::unique_ptr<SSL, SslDeleter> ssl(SSL_new(ctx.get()));
  if (!ssl || SSL_set_fd(ssl.get(), fd) != 1) {
    close(fd);
    *error = "cannot create a TLS connection: " + OpenSslError();
    return false;
  }
  // SNI carries the host name. The verification target is set as an IP address when host parses as
  // one, and as a DNS name otherwise, so the agent's certificate must name exactly what
  // config.host says.
  SSL_set_tlsext_host_name(ssl.get(), config.host.c_str());
  X509_VERIFY_PARAM* verify = SSL_get0_param(ssl.get());
  if (X509_VERIFY_PARAM_set1_ip_asc(verify, config.host.c_str()) != 1) {
    X509_VERIFY_PARAM_set1_host(verify, config.host.c_str(), 0);
  }
  // Clears leftover errors so that a handshake failure reports this handshake's own error.
  ERR_clear_error();
  if (SSL_connect(ssl.get()) != 1) {
    // The verify result tells a rejected agent certificate apart from other handshake failures; it
    // is appended only when it is not X509_V_OK.
    const long verifyResult = SSL_get_verify_result(ssl.get());
    *error = "TLS handshake refused: " + OpenSslError();
    if (verifyResult != X509_V_OK) *error += std::string(" (agent certificate: ") + X509_verify_cert_error_string(verifyResult) + ")";
    close(fd);
    return false;
  }
  // A single SSL_write must carry the whole buffer; a short or failed write is treated as failure.
  if (SSL_write(ssl.get(), bytes.data(), static_cast<int>(bytes.size())) != static_cast<int>(bytes.size())) {
    *error = "the agent closed the connection before the command was sent: " + OpenSslError();
    close(fd);
    return false;
  }
  char buffer[16384];
  // The reply has no length prefix, so it is complete only once the agent ends the connection;
  // each read appends up to 16384 bytes.
  for (;;) {
    const int n = SSL_read(ssl.get(), buffer, sizeof(buffer));
    if (n > 0) {
      reply->append(buffer, static_cast<size_t>(n));
      continue;
    }
    // Both clean endings below need a non-empty reply; a close before any byte is an error.
    const int reason = SSL_get_error(ssl.get(), n);
    if (reason == SSL_ERROR_ZERO_RETURN && !reply->empty()) {  // close-notify: the reply is complete
      if (closeNotify) *closeNotify = true;
      break;
    }
    // SSL_ERROR_SYSCALL with errno 0 is an end of stream without a TLS close-notify. It is
    // accepted only after some reply has arrived, and *closeNotify stays false.
    if (reason == SSL_ERROR_SYSCALL && errno == 0 && !reply->empty()) break;  // closed without notify
    if (reply->empty()) {
      // With TLS 1.2 a refused client certificate ends the handshake, but a
      // refusal can also arrive as an alert on the first read.
      *error = "the agent closed the connection without a reply: " + OpenSslError();
    } else {
      *error = "the connection broke during the reply: " + OpenSslError();
    }
    close(fd);
    return false;
  }
  // Sends this side's close-notify before the descriptor is closed; the SSL object and the context
  // are freed when their unique_ptrs leave scope.
  SSL_shutdown(ssl.get());
  close(fd);
  return true;
}

// "CONNECT,ok\nENDFLAG\n" gives "CONNECT,ok", and "\nENDFLAG\n" gives an empty text. A further end
// flag anywhere in the remaining text is refused, although *text has already been written by then.
bool ParseTextReply(const std::string& raw, std::string* text, std::string* error) {
  if (raw.size() < kEndFlagLength || raw.compare(raw.size() - kEndFlagLength, kEndFlagLength, kEndFlag) != 0) {
    *error = "malformed reply: no end flag";
    return false;
  }
  *text = raw.substr(0, raw.size() - kEndFlagLength);
  if (text->find(kEndFlag) != std::string::npos) {
    *error = "malformed reply: more than one end flag";
    return false;
  }
  return true;
}

// Walks records of the form FILE,<name>,<size>,<size bytes> from the start of raw. The size, not a
// separator, bounds each body, so bodies may hold commas, newlines or "FILE,". For
// "FILE,a.log,3,abc\nENDFLAG\n" the name is bytes 5 to 9, the size is "3" and the body is "abc".
// pos then moves to 16, where exactly the end flag must remain.
bool ParseCollectLogs(const std::string& raw, std::vector<LogFile>* files, std::string* error) {
  files->clear();
  size_t pos = 0;
  while (raw.compare(pos, 5, "FILE,") == 0) {
    const size_t nameEnd = raw.find(',', pos + 5);
    // When the name has no closing comma, sizeEnd becomes npos, so the check below refuses the
    // header before nameEnd is used.
    const size_t sizeEnd = nameEnd == std::string::npos ? std::string::npos : raw.find(',', nameEnd + 1);
    unsigned long long size = 0;
    if (sizeEnd == std::string::npos || !ParseDecimal(raw.substr(nameEnd + 1, sizeEnd - nameEnd - 1), &size)) {
      *error = "malformed reply: bad file header at byte " + std::to_string(pos);
      return false;
    }
    // Written as a subtraction from the remaining length, so a huge announced size cannot overflow
    // the sum that moves pos.
    if (size > raw.size() - sizeEnd - 1) {
      *error = "malformed reply: file shorter than announced at byte " + std::to_string(pos);
      return false;
    }
    files->push_back({raw.substr(pos + 5, nameEnd - pos - 5), raw.substr(sizeEnd + 1, size)});
    pos = sizeEnd + 1 + size;
  }
  // An empty file list also ends here: "\nENDFLAG\n" alone parses to zero files.
  if (raw.compare(pos, std::string::npos, kEndFlag) != 0) {
    *error = "malformed reply: no end flag after the files at byte " + std::to_string(pos);
    return false;
  }
  return true;
}

// Refuses names that could leave the target folder or hold control bytes: '/', '\\', "." and "..",
// bytes below 0x20, and DEL. Bytes from 0x80 up pass, so UTF-8 names are kept.
bool IsPlainFileName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (unsigned char c : name) {
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// Splits "<name>,<info>[,<progress>[,<rest>]]", where the name may be empty. For "fail" everything
// after the second comma is rest, and progress stays -1. For "ok" the third field must be a whole
// number: "DISKPART,ok,10,rest" gives progress 10 and rest "rest", while "X,ok,abc" is refused.
// Any other info is refused, with name and info already written.
bool ParseQueryAnswer(const std::string& text, TaskStatus* status) {
  const size_t first = text.find(',');
  if (first == std::string::npos) return false;
  status->name = text.substr(0, first);
  const size_t second = text.find(',', first + 1);
  status->info = text.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
  status->rest.clear();
  status->progress = -1;
  if (status->info == "fail") {
    if (second != std::string::npos) status->rest = text.substr(second + 1);
    return true;
  }
  if (status->info != "ok") return false;
  if (second == std::string::npos) return true;  // "ok" after a rejected frame
  const size_t third = text.find(',', second + 1);
  const std::string number = text.substr(second + 1, third == std::string::npos ? std::string::npos : third - second - 1);
  char* end = nullptr;
  const long progress = std::strtol(number.c_str(), &end, 10);
  // strtol takes a sign, so "-1" parses. The end pointer must reach the end of the field, which
  // refuses trailing characters, and an empty field is refused before its 0 is used.
  if (number.empty() || *end != '\0') return false;
  status->progress = static_cast<int>(progress);
  if (third != std::string::npos) status->rest = text.substr(third + 1);
  return true;
}

// Progress must be exactly 100 to count as success. An "ok" answer with -1 (no progress given) or
// 101 falls through to kEnded, like an info that is neither ok nor fail.
TaskOutcome TaskOutcomeOf(const TaskStatus& status) {
  constexpr int kDone = 100;
  if (status.info == "fail") return TaskOutcome::kFailed;
  if (status.info != "ok") return TaskOutcome::kEnded;
  if (status.progress == kDone) return TaskOutcome::kSucceeded;
  if (status.progress >= 0 && status.progress < kDone) return TaskOutcome::kRunning;
  return TaskOutcome::kEnded;
}

}  // namespace migration
