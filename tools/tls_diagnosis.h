// Why the engine's TLS connection to a receiver fails, for the driver's
// message: one handshake of our own with the engine's client files.
#pragma once

#include <string>

// Connects to address:port with config/ca_v2.pem, cert_v2.pem and
// prikey_v2.pem of `configDir` (the key unlocked by `passPhrase`), as the
// engine does, and reads once. Returns the cause in words, naming the file
// concerned, when one of the client's files cannot be loaded (a pass phrase
// that does not unlock the key among them), the receiver does not speak TLS
// (it runs in plain mode), the receiver's certificate is not accepted by the
// CA, the receiver refuses the client's certificate or closes the
// connection in the handshake without a TLS alert; empty when no
// connection is made or none of these shows. Every step is bounded by
// timeoutMs.
std::string DiagnoseReceiverTls(const std::string& address, int port, const std::string& configDir,
                                const std::string& passPhrase, int timeoutMs);

// For a plain TCP pass: starts a TLS handshake of its own (no certificate)
// with address:port. Returns the cause in words when the receiver answers in
// TLS (it runs in TLS mode); empty otherwise. Bounded by timeoutMs.
std::string DiagnoseReceiverPlain(const std::string& address, int port, int timeoutMs);
