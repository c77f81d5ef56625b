// Tests of the library frame: banner, statistics counters, the exception
// classes, the class layouts shared with the library's users, and the
// exported symbols.
#include "security/gost-stat.hpp"

#include <cstddef>
#include <cstring>
#include <set>
#include <sstream>
#include <type_traits>

#include <gtest/gtest.h>

#include "security/exceptions.hpp"
#include "security/gost-crypto.hpp"
#include "security/gost-sign.hpp"
#include "tests/common/test-env.hpp"
#include "tests/security/helpers.hpp"

namespace {

using namespace security::gost;

TEST(GostFrame, Banner) {
    const char* first = security_signature();
    // Compares the pointers, not the text: repeated calls must return the same storage.
    EXPECT_EQ(first, security_signature());
    EXPECT_STREQ(first, "Tarvik Security Module Version 10.00.0.201608050 (REL-1000-KX, WinNT 6.0/x64)");
    EXPECT_EQ(std::strlen(first), 77u);
}

// The users allocate these objects themselves: the layout is part of the
// library's interface.
static_assert(offsetof(gost_signature_t, state) == 0, "layout");
// The differences are the field sizes: uuid takes 44 - 4 = 40 bytes, and ud, upubX, upubY, uhash
// and ur take 32 each.
static_assert(offsetof(gost_signature_t, uuid) == 4, "layout");
static_assert(offsetof(gost_signature_t, ud) == 44, "layout");
static_assert(offsetof(gost_signature_t, upubX) == 76, "layout");
static_assert(offsetof(gost_signature_t, upubY) == 108, "layout");
static_assert(offsetof(gost_signature_t, uhash) == 140, "layout");
static_assert(offsetof(gost_signature_t, ur) == 172, "layout");
static_assert(offsetof(gost_signature_t, us) == 204, "layout");
// A 32-byte us ends at 236, so 4 bytes of padding bring the pointer to a multiple of 8. With its 8
// bytes the object ends at 248, which holds for 64-bit builds.
static_assert(offsetof(gost_signature_t, ec) == 240, "layout");
static_assert(sizeof(gost_signature_t) == 248, "layout");
// The object is as large as one pointer, so any further cipher state has to be kept outside it
// without changing this size.
static_assert(sizeof(gost_crypto_t) == sizeof(void*), "layout");
// offsetof is only dependable for standard-layout types, so the checks above rest on this one as
// well.
static_assert(std::is_standard_layout<gost_signature_t>::value, "no virtuals, no bases");

TEST(GostFrame, InlineConstructionAsItsUsersDoIt) {
    // A user's inline construction over dirty memory sets state and ec only.
    alignas(gost_signature_t) unsigned char raw[sizeof(gost_signature_t)];
    // With zeroed memory a constructor that forgot a member would go unnoticed; 0xa5 bytes make it
    // show.
    std::memset(raw, 0xa5, sizeof raw);
    gost_signature_t* key = new (raw) gost_signature_t();
    EXPECT_EQ(key->state, 0u);
    EXPECT_EQ(key->ec, nullptr);
    // 1 is the answer of an object without a key; a good signature gives 0, as the counting test
    // below expects.
    EXPECT_EQ(key->check(key->uhash, key->ur, key->us), 1);
    const std::string pub = tvk_test::seal::fixed_key().pub_text();
    key->load_pub_buf(pub.data(), pub.size());
    EXPECT_NE(key->ec, nullptr);
    // Placement new has no matching delete, so the destructor is called by hand; the memory itself
    // is the local array.
    key->~gost_signature_t();

    alignas(gost_crypto_t) unsigned char raw2[sizeof(gost_crypto_t)];
    std::memset(raw2, 0xa5, sizeof raw2);
    gost_crypto_t* c = new (raw2) gost_crypto_t();
    // Had the constructor left the 0xa5 bytes in place, init and the destructor could take them
    // for a real address.
    c->init("key", 3);
    c->~gost_crypto_t();
}

// A snapshot of the twelve counters, taken on construction, so comparing an older one with a
// temporary counters_t() asks whether anything has been counted since. The loads are separate, so
// no other thread may be counting meanwhile.
struct counters_t {
    std::uint64_t v[12];
    counters_t() {
        kern::atomic::value64u_t* all[12] = {&stat::key::calls,     &stat::key::time,      &stat::sign::calls,
                                             &stat::sign::time,     &stat::check::calls,   &stat::check::time,
                                             &stat::encrypt::calls, &stat::encrypt::size,  &stat::encrypt::time,
                                             &stat::decrypt::calls, &stat::decrypt::size,  &stat::decrypt::time};
        for (int i = 0; i < 12; ++i)
            v[i] = all[i]->load();
    }
    // memcmp is exact here because the array of 64-bit values has no padding.
    bool operator==(const counters_t& o) const { return std::memcmp(v, o.v, sizeof v) == 0; }
};

// Sets the process-wide statistics switch for one scope. The destructor restores the old setting
// even when a test is left early by a failed assertion or an exception, so later tests are not
// affected.
class switch_t {
public:
    explicit switch_t(bool on) : was_(kern::runtime::stat::enabled_s_.exchange(on)) {}
    ~switch_t() { kern::runtime::stat::enabled_s_.store(was_); }

private:
    bool was_;
};

TEST(GostFrame, CountersStayWhileTheSwitchIsOff) {
    switch_t off(false);
    // Taken after the switch is off and before any work, so every operation below falls between
    // the two snapshots.
    const counters_t before;
    gost_signature_t key;
    key.create_key();
    unsigned h[8] = {1}, r[8], s[8];
    key.sign(h, r, s);
    key.check(h, r, s);
    gost_crypto_t c;
    c.init("k", 1, 1, 2);
    unsigned char buf[10] = {};
    c.cfb_b_encrypt(buf, buf, 10);
    // Encryption has fixed the direction; without this restart the decryption would throw.
    c.restart(1, 2);
    c.cfb_b_decrypt(buf, buf, 10);
    EXPECT_TRUE(before == counters_t());
}

TEST(GostFrame, CountedOperations) {
    switch_t on(true);
    // The key and the signature arrays are shared by the blocks below, so their order matters:
    // create, sign, check, then clean.
    gost_signature_t key;
    unsigned h[8] = {1}, r[8], s[8];
    {
        // The counters run on from earlier tests in the same process, so only differences from a
        // starting value are compared.
        const auto calls = stat::key::calls.load();
        key.create_key();
        EXPECT_EQ(stat::key::calls.load(), calls + 1);
    }
    {
        const auto calls = stat::sign::calls.load(), time = stat::sign::time.load();
        // Twenty calls add up to a time that must show on the counter. The single refused call
        // further down is only required not to lower it.
        for (int i = 0; i < 20; ++i)
            key.sign(h, r, s);
        EXPECT_EQ(stat::sign::calls.load(), calls + 20);
        EXPECT_GT(stat::sign::time.load(), time);
    }
    {
        const auto calls = stat::check::calls.load(), time = stat::check::time.load();
        for (int i = 0; i < 20; ++i)
            EXPECT_EQ(key.check(h, r, s), 0);
        EXPECT_EQ(stat::check::calls.load(), calls + 20);
        EXPECT_GT(stat::check::time.load(), time);
    }
    {
        // A refused signing has counted its call.
        key.clean();
        const auto calls = stat::sign::calls.load(), time = stat::sign::time.load();
        EXPECT_THROW(key.sign(h, r, s), exceptions::gost_key_exception_shell_t);
        EXPECT_EQ(stat::sign::calls.load(), calls + 1);
        EXPECT_GE(stat::sign::time.load(), time);
    }
    gost_crypto_t c;
    c.init("k", 1, 1, 2);
    unsigned char buf[10] = {};
    const auto e_calls = stat::encrypt::calls.load(), e_size = stat::encrypt::size.load();
    const auto d_calls = stat::decrypt::calls.load(), d_size = stat::decrypt::size.load();
    c.cfb_b_encrypt(buf, buf, 10);
    EXPECT_EQ(stat::encrypt::calls.load(), e_calls + 1);
    EXPECT_EQ(stat::encrypt::size.load(), e_size + 10);
    c.restart(1, 2);
    // 7 bytes here against 10 above, so a mix-up of the two size counters would show. Sizes are in
    // bytes and not rounded up to blocks.
    c.cfb_b_decrypt(buf, buf, 7);
    EXPECT_EQ(stat::decrypt::calls.load(), d_calls + 1);
    EXPECT_EQ(stat::decrypt::size.load(), d_size + 7);
    // Single blocks count nothing.
    const counters_t before;
    unsigned w[2] = {};
    // The object is already decrypting, so decrypt is the single-block call it accepts; crypt
    // would throw.
    c.decrypt(w, w);
    EXPECT_TRUE(before == counters_t());
}

// Each class caught as each of its ancestors.
static_assert(std::is_base_of<exceptions::impl::exception_t, exceptions::gost_key_exception>::value, "tree");
static_assert(std::is_base_of<exceptions::api_exception, exceptions::hash_exception>::value, "tree");
static_assert(std::is_base_of<exceptions::api_exception, gost::internals::exceptions::crypt_exception>::value,
              "tree");
static_assert(std::is_base_of<exceptions::impl::exception_t_shell_t, exceptions::gost_key_exception_shell_t>::value,
              "tree");
// A key exception is not an API exception: a handler for api_exception_shell_t lets it pass, and
// only the common root or the key class catches it.
static_assert(!std::is_base_of<exceptions::api_exception_shell_t, exceptions::gost_key_exception_shell_t>::value,
              "tree");

TEST(GostFrame, ThrownClassesAreCaughtAsTheirAncestors) {
    // From a key text.
    try {
        gost_signature_t key;
        key.load_pub_buf("x", 1);
        ADD_FAILURE();
    } catch (const exceptions::impl::exception_t_shell_t& e) {
        // Caught by reference to the root class, the object keeps its real type, which
        // dynamic_cast recovers. The shell that is thrown and the exception it wraps, reached
        // through inner(), belong to two parallel class trees, so both are checked.
        EXPECT_NE(dynamic_cast<const exceptions::gost_key_exception_shell_t*>(&e), nullptr);
        EXPECT_NE(dynamic_cast<const exceptions::gost_key_exception*>(e.inner()), nullptr);
        EXPECT_NE(std::string(e.what()).find("invalid public key"), std::string::npos);
    }
    // From the cipher.
    try {
        gost_crypto_t c;
        c.init("k", 1);
        unsigned char b = 0;
        c.cfb_b_encrypt(&b, &b, 1);
        // The encryption before it succeeds and fixes the direction; this is the call expected to
        // throw.
        c.cfb_b_decrypt(&b, &b, 1);
        ADD_FAILURE();
    } catch (const exceptions::api_exception_shell_t& e) {
        EXPECT_NE(dynamic_cast<const gost::internals::exceptions::crypt_exception_shell_t*>(&e), nullptr);
        EXPECT_NE(dynamic_cast<const gost::internals::exceptions::crypt_exception*>(e.inner()), nullptr);
    }
    try {
        gost_crypto_t c;
        c.restart(1, 2);
        ADD_FAILURE();
    } catch (const std::exception& e) {
        // Catching std::exception shows that a user who knows none of the library's classes still
        // gets the reason through what().
        EXPECT_NE(std::string(e.what()).find("GOST cipher is not initialized"), std::string::npos);
    }
}

// The library exports exactly its interface.
TEST(GostFrame, ExportedSymbols) {
    const std::string lib = tvk_test::binary_dir() + "/lib/libtvkseal.so";
    const auto r = tvk_test::run_command("nm -D --defined-only -C " + tvk_test::shell_quote(lib), false);
    ASSERT_EQ(r.status, 0) << r.output;
    // A set, because a constructor or destructor can be exported as several symbols that demangle
    // to the same name.
    std::set<std::string> exported;
    std::istringstream in(r.output);
    std::string line;
    while (std::getline(in, line)) {
        // "<address> <type> <name>"
        const auto first = line.find(' ');
        // For "0000000000001130 T f(int, char)" the spaces are at 16 and 18, and the name is taken
        // from 19 to the end, so spaces inside a demangled signature are kept.
        const auto second = line.find(' ', first + 1);
        if (first == std::string::npos || second == std::string::npos)
            continue;
        exported.insert(line.substr(second + 1));
    }
    std::set<std::string> expected;
    std::istringstream list(tvk_test::read_text_file(tvk_test::source_dir() + "/tests/data/security/tvkseal.symbols"));
    while (std::getline(list, line))
        if (!line.empty() && line[0] != '#')
            expected.insert(line);
    // The sets are compared in both directions instead of with one equality test, so that each
    // differing symbol is named in the output.
    for (const std::string& s : exported)
        EXPECT_TRUE(expected.count(s)) << "exported but not listed: " << s;
    for (const std::string& s : expected)
        EXPECT_TRUE(exported.count(s)) << "listed but not exported: " << s;
}

}  // namespace
