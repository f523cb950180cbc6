#include "agent_server.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "boot_config.h"
#include "cmd_runner.h"
#include "command_format.h"
#include "conf_file.h"
#include "dispatcher.h"
#include "drive_files.h"
#include "file_api.h"
#include "logger.h"
#include "pending_connections.h"
#include "process.h"
#include "registry.h"
#include "security_descriptor.h"
#include "system_info.h"
#include "win_path.h"

char g_exeDir[MAX_PATH] = {};
char* g_mgmtKeyPasswd = nullptr;
char* g_receiverKeyPasswd = nullptr;
unsigned char g_ipv6Flag = 0;
SOCKET g_listenSocket = INVALID_SOCKET;

namespace {

constexpr unsigned kConfigValueBuffer = 2048;
constexpr DWORD kFullPathSize = 32768;  // the longest path Windows knows
// A file only its owner may open: a protected access list with one entry.
constexpr const char* kOwnerOnly = "D:P(A;;FA;;;OW)";
constexpr const char* kCipherList =
    "ECDHE-RSA-AES256-GCM-SHA384:TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384:TLS_AES_256_GCM_SHA384";

// The accept loop's register of connections still waiting for their command;
// set by agentMain before the first connection thread starts (null when the
// connection thread runs without the loop, as in tests).
PendingConnections* g_pending = nullptr;

// The TLS library keeps a socket as an int; -1 becomes INVALID_SOCKET.
SOCKET SocketOf(SSL* ssl) { return static_cast<SOCKET>(SSL_get_fd(ssl)); }

void ForgetPending(SSL* ssl) {
  if (g_pending != nullptr) g_pending->Remove(SocketOf(ssl));
}

bool IsShortageErrno(int error) { return error == EMFILE || error == ENFILE || error == ENOMEM; }

// True when the last context set-up failed for lack of descriptors or
// memory rather than because of the files themselves: the connection is
// dropped then, and the agent goes on.
bool ContextFailedForResources(int savedErrno) {
  bool shortage = IsShortageErrno(savedErrno);
  while (const unsigned long e = ERR_get_error()) {
    if (ERR_GET_REASON(e) == ERR_R_MALLOC_FAILURE) shortage = true;
    if (ERR_SYSTEM_ERROR(e) && IsShortageErrno(ERR_GET_REASON(e))) shortage = true;
  }
  return shortage;
}

void FreePassphrase(char*& buffer, int maxLen) {
  if (buffer == nullptr) return;
  OPENSSL_cleanse(buffer, static_cast<size_t>(maxLen) + 1);
  delete[] buffer;
  buffer = nullptr;
}

bool Exists(const std::string& path) {
  return !path.empty() && GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The full path of a Windows path, as the C library opens it (GetFullPathNameA);
// empty when it cannot be had.
std::string FullPath(const std::string& path) {
  std::string full(kFullPathSize, '\0');
  const DWORD length = GetFullPathNameA(path.c_str(), kFullPathSize, full.data(), nullptr);
  if (length == 0 || length >= kFullPathSize) return {};
  full.resize(length);
  return full;
}

// The program folder with its trailing separator, as a full path; empty when
// it is unknown.
std::string ProgramFolder() {
  char folder[MAX_PATH] = {};
  if (getExeDirectory(folder, sizeof(folder)) == 0) return {};
  return FullPath(std::string(folder) + "\\");
}

// Drops a connection whose handshake did not complete: no close-notify.
void ReleaseUnusedConnection(SSL* ssl) {
  const SOCKET s = SocketOf(ssl);
  SSL_free(ssl);
  if (s != INVALID_SOCKET) closesocket(s);
  ERR_clear_error();
}

// Winsock's time-outs are whole milliseconds; 0 would mean none.
void SetSocketTimeouts(SOCKET s, std::chrono::milliseconds limit) {
  const DWORD timeout = static_cast<DWORD>(std::max<std::chrono::milliseconds::rep>(limit.count(), 1));
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof(timeout));
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&timeout), sizeof(timeout));
}

void SetConnectionTimeouts(SOCKET s) { SetSocketTimeouts(s, std::chrono::seconds(AgentTimings().connectionTimeoutSec)); }

using Deadline = std::chrono::steady_clock::time_point;

// Runs before each socket read and write of a connection's handshake and
// command read: the socket's time-outs shrink to what is left until the
// deadline, and nothing is done once it has passed. A peer that trickles
// its bytes therefore cannot stretch the two beyond the deadline.
long DeadlineCallback(BIO* bio, int oper, const char* /*argp*/, size_t /*len*/, int /*argi*/, long /*argl*/, int ret,
                      size_t* /*processed*/) {
  if (oper != BIO_CB_READ && oper != BIO_CB_WRITE) return ret;
  const auto* deadline = reinterpret_cast<const Deadline*>(BIO_get_callback_arg(bio));
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(*deadline - std::chrono::steady_clock::now());
  // A zero time-out would mean no limit at all.
  if (left < std::chrono::milliseconds(1)) return -1;
  SetSocketTimeouts(static_cast<SOCKET>(BIO_get_fd(bio, nullptr)), std::chrono::ceil<std::chrono::milliseconds>(left));
  return ret;
}

// Decimal port from conf.ini text: leading digits, 1 to 65535; 0 otherwise.
int ParsePort(const char* text) {
  long port = 0;
  const char* p = text;
  for (; *p >= '0' && *p <= '9'; ++p) {
    port = port * 10 + (*p - '0');
    if (port > 65535) return 0;
  }
  return p == text ? 0 : static_cast<int>(port);
}

std::string ConfigPath(const char* name) { return FullPath(std::string(g_exeDir) + "config\\" + name); }

// The first (deepest) error of the TLS library's queue in words (the queue
// is left as it is): a system error's text, or the library's reason.
std::string TlsErrorReason() {
  const unsigned long err = ERR_peek_error();
  std::string reason;
  if (err == 0) {
    reason = "unknown error";
  } else if (ERR_SYSTEM_ERROR(err)) {
    reason = std::strerror(ERR_GET_REASON(err));
  } else if (const char* text = ERR_reason_error_string(err)) {
    reason = text;
  } else {
    reason = "error " + std::to_string(err);
  }
  return reason;
}

// Whether the queue holds the library's verdict that a key does not belong
// to the certificate loaded before it.
bool KeyMismatchQueued() {
  for (const unsigned long err : {ERR_peek_error(), ERR_peek_last_error()}) {
    if (ERR_GET_LIB(err) == ERR_LIB_X509 && ERR_GET_REASON(err) == X509_R_KEY_VALUES_MISMATCH) return true;
  }
  return false;
}

// Loads the CA file, the certificate and the key (opened with
// keyPassphrase) into ctx and checks that key and certificate match. False
// on the first that fails, logged, with *failure naming the file and the
// reason.
bool LoadServerFiles(SSL_CTX* ctx, const char* keyPassphrase, std::string* failure) {
  const std::string ca = ConfigPath("ca_v2.pem");
  const std::string cert = ConfigPath("cert_mgmt_v2.pem");
  const std::string key = ConfigPath("prikey_mgmt_v2.pem");
  ERR_clear_error();
  if (SSL_CTX_load_verify_locations(ctx, ca.c_str(), nullptr) != 1) {
    KLOG_ERROR("Failed to load CA file %s", ca.c_str());
    *failure = ca + ": " + TlsErrorReason();
    return false;
  }
  const int certResult = SSL_CTX_use_certificate_file(ctx, cert.c_str(), SSL_FILETYPE_PEM);
  if (certResult <= 0) {
    KLOG_ERROR("SSL_CTX_use_certificate_file error=%d", certResult);
    *failure = cert + ": " + TlsErrorReason();
    return false;
  }
  SSL_CTX_set_default_passwd_cb_userdata(ctx, const_cast<char*>(keyPassphrase ? keyPassphrase : ""));
  const int keyResult = SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM);
  // The pass phrase is needed only while the key is read.
  SSL_CTX_set_default_passwd_cb_userdata(ctx, nullptr);
  if (keyResult <= 0) {
    KLOG_ERROR("SSL_CTX_use_PrivateKey_file error=%d", keyResult);
    *failure = KeyMismatchQueued() ? key + ": the private key does not match the certificate " + cert
                                   : key + ": " + TlsErrorReason();
    return false;
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    KLOG_ERROR("SSL_CTX_check_private_key error=%d", 0);
    *failure = key + ": the private key does not match the certificate " + cert;
    return false;
  }
  return true;
}

}  // namespace

std::string agentConfigFile(const char* name) { return FullPath(std::string(kAgentConfigFolder) + name); }

bool fileRead(const std::string& path, char* buf, int max) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) {
    KLOG_ERROR("can't open the file %s", path.c_str());
    return false;
  }
  // The line may be a pass phrase: it is buffered here, not in memory that
  // the C library frees unwiped, and the buffer is wiped afterwards.
  char io[BUFSIZ];
  std::setvbuf(f, io, _IOFBF, sizeof(io));
  int n = 0;
  int c = 0;
  while (n < max && (c = std::fgetc(f)) != EOF && c != '\n') buf[n++] = static_cast<char>(c);
  if (c == EOF) {
    KLOG_INFO("read %s file end.", path.c_str());
  } else if (c == '\n') {
    KLOG_INFO("read %s file line end.", path.c_str());
  }
  // Text mode: a carriage return that ends the line is not part of it.
  if (n > 0 && buf[n - 1] == '\r' && (c == '\n' || c == EOF || std::fgetc(f) == '\n')) --n;
  buf[n] = '\0';
  std::fclose(f);
  OPENSSL_cleanse(io, sizeof(io));
  return true;
}

bool fileRemove(const std::string& path) {
  if (Exists(path) && std::remove(path.c_str()) != 0) return false;
  KLOG_INFO("Success to delete %s", path.c_str());
  return true;
}

bool fileCreate(const std::string& path) {
  if (Exists(path)) return true;
  // Open to its owner only; CREATE_NEW never opens what is already there, a
  // link included.
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (ConvertStringSecurityDescriptorToSecurityDescriptorA(kOwnerOnly, SDDL_REVISION_1, &descriptor, nullptr)) {
    SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
    const HANDLE file =
        CreateFileA(path.c_str(), GENERIC_WRITE, 0, &security, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    LocalFree(descriptor);
  }
  if (Exists(path)) {
    KLOG_INFO("create file %s success", path.c_str());
    return true;
  }
  KLOG_WARN("create file %s fail", path.c_str());
  return false;
}

int waitPassword(int maxLen) {
  g_mgmtKeyPasswd = new char[static_cast<size_t>(maxLen) + 1]();
  g_receiverKeyPasswd = new char[static_cast<size_t>(maxLen) + 1]();
  // From here on the process holds the pass phrases: no dump may show them.
  if (!platform::ExcludeFromCrashDumps()) KLOG_ERROR("cannot keep the process out of crash dumps");
  KLOG_INFO(">> waiting for prikey.pem passwd......");
  const std::string mgmt = agentConfigFile("passwd_mgmt.row");
  const std::string data = agentConfigFile("passwd_data.row");
  const std::string done = agentConfigFile("passwd.done");
  const std::string need = agentConfigFile("passwd.need");
  auto fail = [&] {
    FreePassphrase(g_mgmtKeyPasswd, maxLen);
    FreePassphrase(g_receiverKeyPasswd, maxLen);
    return -1;
  };
  auto removeAll = [&] { return fileRemove(mgmt) && fileRemove(data) && fileRemove(done) && fileRemove(need); };
  for (;;) {
    Sleep(AgentTimings().passwordPollMs);
    if (!(Exists(mgmt) && Exists(done))) {
      if (!need.empty()) fileCreate(need);
      continue;
    }
    if (!fileRead(mgmt, g_mgmtKeyPasswd, maxLen) || !fileRead(data, g_receiverKeyPasswd, maxLen)) return fail();
    if (removeAll()) break;
    KLOG_ERROR("remove files %s %s %s %s fail", mgmt.c_str(), data.c_str(), done.c_str(), need.c_str());
    if (!removeAll()) return fail();
    break;
  }
  KLOG_INFO("<< Succeeded to save password for private key.");
  return 0;
}

int iniSocket() {
  WSADATA wsa{};
  const int started = WSAStartup(MAKEWORD(2, 0), &wsa);
  if (started != 0) {
    KLOG_ERROR("Failed to initiate use of the Winsock with error: %d", started);
    return 1;
  }
  TmpConfiger config;
  char buf[kConfigValueBuffer] = {};
  const char* ipv6 = config.ReadTmpConfig("ipv6", buf, sizeof(buf));
  if (ipv6 == nullptr) {
    KLOG_ERROR("Ipv6 Flag is not exist.");
    return 1;
  }
  g_ipv6Flag = std::strcmp(ipv6, "True") == 0 ? 1 : 0;
  KLOG_INFO(g_ipv6Flag ? "IPV6 flag is set." : "IPV4 flag is set.");
  // Programs the agent starts do not inherit its sockets.
  g_listenSocket = WSASocketW(g_ipv6Flag ? AF_INET6 : AF_INET, SOCK_STREAM, 0, nullptr, 0,
                              WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (g_listenSocket == INVALID_SOCKET) {
    KLOG_ERROR("Failed to create the socket with error: %d", WSAGetLastError());
    WSACleanup();
    return 1;
  }
  char portBuf[kConfigValueBuffer] = {};
  const char* portText = config.ReadTmpConfig("serverPort", portBuf, sizeof(portBuf));
  if (portText == nullptr) {
    KLOG_ERROR("Server Port conf not exist.");
    return 1;
  }
  const int port = ParsePort(portText);
  if (port == 0) {
    KLOG_ERROR("Server Port conf is not a port number: %s", portText);
    return 1;
  }
  const BOOL on = TRUE;
  setsockopt(g_listenSocket, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof(on));
  int bound = 0;
  if (g_ipv6Flag) {
    setsockopt(g_listenSocket, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&on), sizeof(on));
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    addr.sin6_port = htons(static_cast<uint16_t>(port));
    bound = bind(g_listenSocket, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  } else {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bound = bind(g_listenSocket, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  }
  if (bound != 0) {
    KLOG_ERROR("Failed to bind the socket with error: %d", WSAGetLastError());
    WSACleanup();
    return 1;
  }
  if (listen(g_listenSocket, kListenBacklog) != 0) {
    KLOG_ERROR("Failed to listen the socket with error: %d", WSAGetLastError());
    WSACleanup();
    return 1;
  }
  return 0;
}

bool generateSSLContext(SSL_CTX* ctx, const char* keyPassphrase) {
  if (ctx == nullptr) {
    KLOG_ERROR("sslCtx is NULL.");
    return false;
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, verify_callback);
  std::string failure;
  return LoadServerFiles(ctx, keyPassphrase, &failure);
}

bool checkTlsFiles(const char* keyPassphrase, std::string* failure) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) {
    *failure = "a TLS context cannot be made: " + TlsErrorReason();
    return false;
  }
  const bool loaded = LoadServerFiles(ctx, keyPassphrase, failure);
  SSL_CTX_free(ctx);
  ERR_clear_error();
  return loaded;
}

int verify_callback(int preverifyOk, X509_STORE_CTX* storeCtx) {
  if (preverifyOk == 0) {
    KLOG_ERROR("Last verify cert fail.");
    return 0;
  }
  STACK_OF(X509)* chain = X509_STORE_CTX_get1_chain(storeCtx);
  if (chain == nullptr) {
    KLOG_ERROR("get X509_STORE_CTX_get1_chain fail.");
    return 0;
  }
  for (int i = 0; i < sk_X509_num(chain); ++i) {
    // Not after now, or not comparable: refused.
    if (X509_cmp_current_time(X509_get0_notAfter(sk_X509_value(chain, i))) <= 0) {
      sk_X509_pop_free(chain, X509_free);
      KLOG_ERROR("Expired Certificate.");
      return 0;
    }
  }
  sk_X509_pop_free(chain, X509_free);
  return 1;
}

bool creatThreadForOneClient(SSL* ssl, CommonData* record) {
  auto* param = new (std::nothrow) TaskThreadParam();
  if (param == nullptr) {
    KLOG_ERROR("Failed to allocate memory for pData");
    return false;
  }
  param->ssl = ssl;
  param->pCommonData = record;
  try {
    std::thread(processOneClientThread, param).detach();
  } catch (const std::exception& e) {
    KLOG_ERROR("cannot start a connection thread: %s", e.what());
    delete param;
    return false;
  }
  return true;
}

int processOneClientThread(TaskThreadParam* param) {
  if (param == nullptr) {
    KLOG_ERROR("Parameter for the funtion is NULL.");
    return 0;
  }
  SSL* ssl = param->ssl;
  CommonData* record = param->pCommonData;
  // The handshake and the command read together end by one deadline.
  const Deadline deadline = std::chrono::steady_clock::now() + std::chrono::seconds(AgentTimings().connectionTimeoutSec);
  BIO* bio = SSL_get_rbio(ssl);
  BIO_set_callback_arg(bio, reinterpret_cast<char*>(const_cast<Deadline*>(&deadline)));
  BIO_set_callback_ex(bio, DeadlineCallback);
  ERR_clear_error();
  const int handshake = SSL_accept(ssl);
  if (handshake != 1) {
    KLOG_ERROR("Failed to accept ssl socket with error: %d", SSL_get_error(ssl, handshake));
    ForgetPending(ssl);
    ReleaseUnusedConnection(ssl);
    delete param;
    return 1;
  }
  char message[kCommandBufferSize] = {};
  const int received = recvData(ssl, message, sizeof(message));
  // A message too long for the buffer is rejected; what the peer still
  // sends is read first, so that closing does not reset the connection
  // under the rejection.
  if (received < 0) drainInput(ssl, kMaxDrainBytes, AgentTimings().drainQuietMs);
  ForgetPending(ssl);
  // The answers may take longer (log files): each write has its own limit.
  BIO_set_callback_ex(bio, nullptr);
  BIO_set_callback_arg(bio, nullptr);
  SetConnectionTimeouts(SocketOf(ssl));
  if (received == 0) {
    cleanSocketData(ssl, nullptr, nullptr);
  } else if (received < 0 || checkStringInFormat(message, sizeof(message)) != 0) {
    cleanSocketData(ssl, "string format", nullptr);
    setTaskProcess(record, -1);
  } else {
    char head[kCommandBufferSize] = {};
    char type[kCommandBufferSize] = {};
    char keyword[kCommandBufferSize] = {};
    char paramText[kCommandBufferSize] = {};
    char* cursor = message;
    getNextToken(&cursor, head, sizeof(head), "\n");
    getNextToken(&cursor, type, sizeof(type), "\n");
    getNextToken(&cursor, keyword, sizeof(keyword), "\n");
    getNextToken(&cursor, paramText, sizeof(paramText), "@^@");
    if (std::strcmp(type, "CMD") != 0) {
      cleanSocketData(ssl, nullptr, nullptr);
    } else {
      creatThreadForCmd(keyword, paramText, ssl, record);
      if (!isInlineKeyword(keyword)) {
        // Long commands: acknowledged, then the connection is done.
        sendreceivedata(keyword, ssl);
        cleanSocketData(ssl, nullptr, nullptr);
      }
    }
  }
  delete param;
  return 1;
}

int agentMain() {
  Logger::GetInstance().Init(agentConfigFile("Korvast_log.conf"));
  KLOG_INFO("Korvast start");
  const std::string exeDir = ProgramFolder();
  if (exeDir.empty() || exeDir.size() >= sizeof(g_exeDir)) {
    KLOG_ERROR("cannot find the program folder");
    return 1;
  }
  std::memcpy(g_exeDir, exeDir.c_str(), exeDir.size() + 1);
  setBootCommandRunner(runCmdAndGetResult);
  // A command's hive changes reach the hive files once, when its thread ends.
  platform::DeferHiveWriteBack();
  KLOG_INFO("Ready to start up tcp server.");
  static CommonData record;
  resetCommonData(&record);
  // Every waiting connection holds a descriptor: take all the system allows,
  // and keep the waiting ones well below it.
  const uint64_t fileLimit = platform::RaiseOpenFileLimit();
  static PendingConnections pending(PendingConnections::BoundFor(fileLimit));
  g_pending = &pending;
  KLOG_INFO("open-file limit %llu; at most %zu connections wait for their command",
            static_cast<unsigned long long>(fileLimit), pending.bound());
  if (waitPassword(kMaxPassphraseLength) == -1) {
    KLOG_ERROR("Can't save or remove pwd file, start Korvast Fail.");
    return 0;
  }
  // Files that cannot serve a connection are refused now, not at the first
  // client.
  std::string tlsFailure;
  if (!checkTlsFiles(g_mgmtKeyPasswd, &tlsFailure)) {
    KLOG_ERROR("The TLS files cannot be used: %s", tlsFailure.c_str());
    std::fprintf(stderr, "Korvast: the TLS files cannot be used: %s\n", tlsFailure.c_str());
    return 1;
  }
  if (iniSocket() != 0) {
    KLOG_ERROR("Failed to initialize server socket. Use netstat -an to check the port 8899");
  } else {
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    for (;;) {
      sockaddr_storage peer{};
      int peerLen = g_ipv6Flag ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
      KLOG_INFO("main: is ipv6 flag: %d", g_ipv6Flag);
      // Not inheritable, as the listening socket.
      const SOCKET client = accept(g_listenSocket, reinterpret_cast<sockaddr*>(&peer), &peerLen);
      const int acceptError = WSAGetLastError();
      if (!g_ipv6Flag && client != INVALID_SOCKET) {
        char text[INET_ADDRSTRLEN] = {};
        if (inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&peer)->sin_addr, text, sizeof(text))) {
          KLOG_INFO("New connection from client IP: %s", text);
        } else {
          KLOG_ERROR("when converting the network IP to point separated string format, There has a error.");
        }
      }
      if (client == INVALID_SOCKET) {
        KLOG_ERROR("Failed to accept client socket with error: %d", acceptError);
        // Out of descriptors: a waiting connection makes room for this one.
        const bool dropped = acceptError == WSAEMFILE && pending.DropOldest();
        Sleep(dropped ? AgentTimings().descriptorWaitMs : AgentTimings().acceptRetryMs);
        continue;
      }
      SetConnectionTimeouts(client);
      pending.Add(client);
      ERR_clear_error();
      errno = 0;
      SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
      if (ctx != nullptr) {
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
        SSL_CTX_set_cipher_list(ctx, kCipherList);
      }
      if (!generateSSLContext(ctx, g_mgmtKeyPasswd)) {
        const int contextErrno = errno;
        KLOG_ERROR("generateSSLContext failed");
        SSL_CTX_free(ctx);
        pending.Remove(client);
        closesocket(client);
        if (ContextFailedForResources(contextErrno)) {
          KLOG_ERROR("out of descriptors or memory: connection dropped");
          Sleep(AgentTimings().acceptRetryMs);
          continue;
        }
        break;
      }
      SSL* ssl = SSL_new(ctx);
      SSL_CTX_free(ctx);  // the connection keeps its own reference
      // The TLS library keeps the socket as an int.
      if (ssl == nullptr || SSL_set_fd(ssl, static_cast<int>(client)) != 1) {
        KLOG_ERROR("cannot create a TLS connection");
        if (ssl) SSL_free(ssl);
        pending.Remove(client);
        closesocket(client);
        continue;
      }
      if (!creatThreadForOneClient(ssl, &record)) {
        pending.Remove(client);
        ReleaseUnusedConnection(ssl);
      }
    }
  }
  WSACleanup();
  if (g_listenSocket != INVALID_SOCKET) closesocket(g_listenSocket);
  g_listenSocket = INVALID_SOCKET;
  return 1;
}
