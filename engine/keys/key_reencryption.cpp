#include "key_reencryption.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstring>
#include <memory>

#include "log_writer.h"

namespace {

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

// Supplies no pass phrase, so an encrypted key fails to read at once instead
// of the library asking on the terminal.
int NoPassPhrase(char*, int, int, void*) { return -1; }

// The crypto library takes the pass phrase's length as an int.
constexpr int kMaxNewPassPhraseLength = 4096;

}  // namespace

int ReencryptPrivateKey(const char* newPassPhrase, const char* pemKey, char* out, int* outLength, int capacity) {
  if (newPassPhrase == nullptr || pemKey == nullptr || out == nullptr || outLength == nullptr) {
    LOG_ERROR("set password: a NULL argument");
    return 1;
  }
  const size_t passLength = std::strlen(newPassPhrase);
  if (passLength == 0 || passLength > static_cast<size_t>(kMaxNewPassPhraseLength)) {
    LOG_ERROR("set password: the new pass phrase must have 1 to %d characters", kMaxNewPassPhraseLength);
    return 1;
  }
  OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);

  BioPtr in(BIO_new_mem_buf(pemKey, -1));
  KeyPtr key(in ? PEM_read_bio_PrivateKey(in.get(), nullptr, NoPassPhrase, nullptr) : nullptr);
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
    LOG_ERROR("read keyfile error");
    return 1;
  }
  BioPtr written(BIO_new(BIO_s_mem()));
  if (!written ||
      PEM_write_bio_PrivateKey_traditional(written.get(), key.get(), EVP_aes_256_cbc(),
                                           reinterpret_cast<const unsigned char*>(newPassPhrase),
                                           static_cast<int>(passLength), nullptr, nullptr) != 1) {
    LOG_ERROR("write newkeyfile error");
    return 1;
  }
  char* text = nullptr;
  const long length = BIO_get_mem_data(written.get(), &text);
  if (length <= 0 || text == nullptr || length >= capacity) {
    LOG_ERROR("the re-encrypted key (%ld bytes) does not fit the %d-byte output", length, capacity);
    return 1;
  }
  *outLength = static_cast<int>(length);
  LOG_INFO("prikey len is %d", *outLength);
  std::memcpy(out, text, static_cast<size_t>(length));
  out[length] = '\0';
  return 0;
}
