// The Windows TLS sessions' judgement of a peer's certificate, after the handshake: the chain
// against the system's certificate store and our own roots (from PEM files), then the names and
// the dates, each fault told in the words the Linux sessions use.
#pragma once

#include <windows.h>

#include <wincrypt.h>

#include <cstddef>
#include <string>

namespace qnet {

// Adds the certificates of a PEM file to `store`; how many were added.
std::size_t addPemFile(HCERTSTORE store, const std::string &path);

// Empty when `cert` (with the chain the peer sent in its store) is good for `host`; else the
// failure ("tls: failed to verify certificate: x509: ..."). `roots`: our roots, trusted beside
// the system's, or alone when `exclusive`.
std::string judgeCertificate(PCCERT_CONTEXT cert, const std::string &host, HCERTSTORE roots,
                             bool exclusive);

// UTF-8 to UTF-16.
std::wstring wideText(const std::string &s);

} // namespace qnet
