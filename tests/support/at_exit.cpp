// Set up once for every test program before any test runs, as the program sets it up in app::run.
#include <openssl/crypto.h>

namespace {

// Workers are never joined and may still be closing a TLS stream or encrypting a store page when
// a test program ends: OpenSSL must not tear itself down at exit under them.
[[maybe_unused]] const bool openssl_kept_at_exit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

} // namespace
