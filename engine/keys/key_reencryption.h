// Re-encryption of an RSA private key under a new pass phrase, for the
// source-side agent that prepares the keys of the clone stream and the agent
// connections. Stateless; any thread may call.
#pragma once

// Size of the caller's output buffer: the PEM text and its terminating zero
// must fit (a 4,096-bit key needs about 3.3 KB).
constexpr int kReencryptedKeyCapacity = 8192;

// Reads an unencrypted RSA private key from `pemKey` (PEM, zero-terminated;
// PKCS#8 or the traditional RSA form) and writes it to `out` as a traditional
// PEM RSA private key encrypted with AES-256-CBC under `newPassPhrase`,
// zero-terminated, with its length without the terminator in *outLength.
// `out` must hold `capacity` bytes (the export's buffer is
// kReencryptedKeyCapacity); larger output is refused, never written.
// Returns 0, or 1 (logged) for a null argument, an empty new pass phrase, a
// text that is not an RSA private key, an encrypted input key (no pass phrase
// is asked for, on a terminal or elsewhere) or output that does not fit;
// `out` and *outLength are then undefined.
int ReencryptPrivateKey(const char* newPassPhrase, const char* pemKey, char* out, int* outLength,
                        int capacity = kReencryptedKeyCapacity);
