#pragma once
// net2::tls::ssl_client2_t: a blocking TLS client over a connected TCP
// socket descriptor that the host owns.
//
// The TLS library reads and writes the descriptor itself: the constructor
// runs the handshake, read and write move plain bytes, last_error explains
// the last failure. The server's chain is checked against the TLS
// library's default trust store through cert_verify_callback; with a host
// name the certificate must also be issued for that name or address.
//
// A host that wants a check of its own derives from the class, builds the
// base with `defer_connect` and calls connect() from its own constructor,
// so that the library reaches its cert_verify_callback override (a
// handshake run from the base constructor could only reach the base's
// version). An override should call the base version first and add its
// checks on top.
//
// The client never closes the descriptor and never sends a closure alert.
// Talking to a peer that has gone away fails with a result and never
// raises SIGPIPE.
//
// Thread safety: one client is used by one thread at a time.
// Errors: construction failures throw exceptions::SSL_exception_shell_t;
// read and write never throw.
#include <cstddef>
#include <string>

#include "platform/export.hpp"
#include "platform/tvkcore/root.hpp"

typedef struct x509_store_ctx_st X509_STORE_CTX;

namespace net2 {
namespace tls {

class TVK_EXPORT ssl_client2_t : public virtual if_root_t {
public:
    class impl_t;
    struct defer_connect_t {};
    static constexpr defer_connect_t defer_connect{};

    // Connects over `fd`: checks the chain, not the server's name.
    explicit ssl_client2_t(int fd);
    // Connects over `fd`, sending `host` as the server name and requiring
    // the certificate to be issued for it (an empty host checks no name).
    ssl_client2_t(int fd, const std::string& host);
    ~ssl_client2_t() override;
    ssl_client2_t(const ssl_client2_t&) = delete;
    ssl_client2_t& operator=(const ssl_client2_t&) = delete;

    // Up to `length` plain bytes (at most INT_MAX per call); the library's
    // result: bytes read, or 0 or less on failure or closure.
    int read(void* buffer, std::size_t length);
    // Up to `length` bytes; partial writes are allowed.
    int write(const void* data, std::size_t length);
    // The text of the last failed step.
    std::string last_error() const;
    // "protocol/cipher" of the connection.
    std::string used_cipher() const;

    // The chain check: 1 accepts, 0 rejects. The default runs the library's
    // chain verification against the default trusted roots.
    virtual int cert_verify_callback(X509_STORE_CTX* store);

protected:
    // Sets the client up without the handshake; connect() runs it.
    ssl_client2_t(int fd, const std::string& host, defer_connect_t);
    void connect();

private:
    impl_t* impl;
};

}  // namespace tls
}  // namespace net2
