// The GOST stream filters (net2/gost_filter.hpp).
#include "net2/gost_filter.hpp"

#include "net2/frame.hpp"
#include "platform/tvkcore/exceptions.hpp"
#include "platform/tvkcore/logger.hpp"

namespace net2 {

namespace {

void log_iv(const char* which, const unsigned iv[2]) {
    if (debug::TRANSPORT)
        TVK_LOG(5, "[GOST] %s IV=%08x:%08x", which, iv[0], iv[1]);
}

}  // namespace

// The cipher must already have its key, since both branches run a block operation with it. In the
// generating branch the IV is fetched before it is encrypted in place, so `iv` ends up holding the
// words for the peer.
void init_gost_crypto(gost_crypto_t& crypto, unsigned iv[2], bool generate) {
    TVK_CALLSTACK();
    if (generate) {
        crypto.get_iv(iv);
        log_iv("Decrypted", iv);
        crypto.crypt(iv, iv);
        log_iv("Encrypted", iv);
        return;
    }
    log_iv("Encrypted", iv);
    // The block is decrypted in a local copy, so the caller's words stay as received; set_iv comes
    // last because it needs the plain form.
    unsigned plain[2] = {iv[0], iv[1]};
    crypto.decrypt(plain, plain);
    log_iv("Decrypted", plain);
    crypto.set_iv(plain);
}

// The cipher object carries the CFB state from one request to the next, so the walk must go from
// head to tail: the split into requests does not matter, but their order does.
void do_gost_transformation(request_queue& queue, gost_crypto_t& crypto, gost_operation_t operation) {
    TVK_CALLSTACK();
    for (request_queue::request* r = queue.head; r; r = r->next) {
        const boost::asio::mutable_buffer b = *r;
        unsigned char* p = static_cast<unsigned char*>(b.data());
        (crypto.*operation)(p, p, b.size());
    }
}

gost_encrypt_filter::gost_encrypt_filter(const std::string& key_text, unsigned iv[2], bool generate) {
    TVK_CALLSTACK();
    // The key goes in first, because the IV exchange encrypts or decrypts with it.
    crypto_.init(key_text.data(), key_text.size());
    init_gost_crypto(crypto_, iv, generate);
}

gost_encrypt_filter::~gost_encrypt_filter() = default;

request_queue gost_encrypt_filter::transform(request_queue& input) {
    TVK_CALLSTACK();
    // The operation overwrites its buffers, so it runs on the clone.
    request_queue result = input.clone();
    do_gost_transformation(result, crypto_, &gost_crypto_t::cfb_b_encrypt);
    return result;
}

request_queue gost_encrypt_filter::flush() { return request_queue(); }

const char* gost_encrypt_filter::name() const { return "GOST encryption filter"; }

gost_decrypt_filter::gost_decrypt_filter(const std::string& key_text, unsigned iv[2], bool generate) {
    TVK_CALLSTACK();
    crypto_.init(key_text.data(), key_text.size());
    init_gost_crypto(crypto_, iv, generate);
}

gost_decrypt_filter::~gost_decrypt_filter() = default;

request_queue gost_decrypt_filter::transform(request_queue& input) {
    TVK_CALLSTACK();
    do_gost_transformation(input, crypto_, &gost_crypto_t::cfb_b_decrypt);
    return request_queue(input);
}

const char* gost_decrypt_filter::name() const { return "GOST decryption filter"; }

}  // namespace net2
