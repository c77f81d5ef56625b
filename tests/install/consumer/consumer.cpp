// A program outside the project, built against an installed tree: it
// encrypts 16 bytes (0, 1, ... 15) with libtvkseal.so's GOST 28147-89 CFB
// under the key text "secret" and the IV words 0x04030201, 0x08070605, and
// reads and writes a MAC address text with libtvkwire.so. Prints
//
//   cfb <32 hexadecimal digits>
//   mac <the MAC text>
#include <cstdio>
#include <string>

#include "net2/net2-utils.hpp"
#include "security/gost-crypto.hpp"

int main() {
    unsigned char data[16];
    unsigned char out[16];
    for (unsigned i = 0; i < sizeof data; ++i) data[i] = static_cast<unsigned char>(i);

    gost_crypto_t cipher;
    const std::string key = "secret";
    cipher.init(key.data(), key.size(), 0x04030201u, 0x08070605u);
    cipher.cfb_b_encrypt(data, out, sizeof data);
    std::printf("cfb ");
    for (unsigned char byte : out) std::printf("%02x", byte);
    std::printf("\n");

    const std::string mac = net2::utils::mac2str(net2::utils::str2mac("1:23:a:BC:0:ff"));
    std::printf("mac %s\n", mac.c_str());
    return 0;
}
