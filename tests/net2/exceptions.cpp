// Tests of net2/exceptions.hpp. The test links the kernel layer only: the
// family must not need anything else of tvkwire.
#include "net2/exceptions.hpp"

#include <functional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace exceptions;

// The tree, inner classes and shells alike.
template <class Derived, class Base, class DerivedShell, class BaseShell>
constexpr bool pair_under() {
    // Both trees are checked since a handler matches on the shell while the details sit in the
    // inner record. std::is_base_of also holds for an indirect or inaccessible base, so this
    // proves ancestry only; the throwing cases below show that a handler really takes the shell.
    return std::is_base_of<Base, Derived>::value && std::is_base_of<BaseShell, DerivedShell>::value;
}
static_assert(pair_under<BUG_exception, impl::exception_t, BUG_exception_shell_t, impl::exception_t_shell_t>(), "");
static_assert(pair_under<api_exception, impl::exception_t, api_exception_shell_t, impl::exception_t_shell_t>(), "");
static_assert(pair_under<io_error_exception, api_exception, io_error_exception_shell_t, api_exception_shell_t>(), "");
static_assert(pair_under<compress_exception, io_error_exception, compress_exception_shell_t, io_error_exception_shell_t>(), "");
static_assert(pair_under<network_exception, io_error_exception, network_exception_shell_t, io_error_exception_shell_t>(), "");
static_assert(pair_under<http_exception, network_exception, http_exception_shell_t, network_exception_shell_t>(), "");
static_assert(pair_under<socket_exception, http_exception, socket_exception_shell_t, http_exception_shell_t>(), "");
static_assert(pair_under<socket_listen_exception, socket_exception, socket_listen_exception_shell_t, socket_exception_shell_t>(), "");
static_assert(pair_under<SSL_exception, http_exception, SSL_exception_shell_t, http_exception_shell_t>(), "");
static_assert(pair_under<open_io_error_exception, io_error_exception, open_io_error_exception_shell_t, io_error_exception_shell_t>(), "");
static_assert(pair_under<read_io_error_exception, io_error_exception, read_io_error_exception_shell_t, io_error_exception_shell_t>(), "");
static_assert(pair_under<parse_exception, impl::exception_t, parse_exception_shell_t, impl::exception_t_shell_t>(), "");
static_assert(pair_under<net_address_format_exception, parse_exception, net_address_format_exception_shell_t, parse_exception_shell_t>(), "");
static_assert(pair_under<spec_parse_error, net_address_format_exception, spec_parse_error_shell_t, net_address_format_exception_shell_t>(), "");
static_assert(pair_under<no_usable_endpoints, net_address_format_exception, no_usable_endpoints_shell_t, net_address_format_exception_shell_t>(), "");
// The negative checks keep the branches apart: a handler for I/O errors must not swallow a
// malformed address, and one for API errors must not swallow a BUG_exception.
static_assert(!std::is_base_of<io_error_exception_shell_t, parse_exception_shell_t>::value, "");
static_assert(!std::is_base_of<api_exception_shell_t, BUG_exception_shell_t>::value, "");

// Which handlers catch a raised shell: each case throws one class and
// lists, in the order tried, the handlers that must catch it.
struct catch_case_t {
    // Becomes the suffix of the generated test's name, so it must be unique in the table and hold
    // only letters, digits and underscores.
    const char* name;
    // Called once for each handler tried and once more by the test itself, so it must throw afresh
    // on each call and keep no state.
    std::function<void()> raise;
    // Looked up as a substring of what(), so a case may give just the formatted part: "zlib error
    // -2" is enough for "stream compression failed (zlib error -2)".
    const char* message;
    // Compared as a whole, so the order must be that of the TRY_AS lines, ancestors before
    // descendants. The root shell is not among those lines and is therefore not listed.
    std::vector<std::string> caught_by;
};

// Raises once and tells whether a handler for Shell takes the exception. `what` is written only on
// a match; anything else thrown is swallowed and counts as not caught.
template <class Shell>
bool caught_as(const std::function<void()>& raise, std::string& what) {
    try {
        raise();
    } catch (const Shell& e) {
        // The text is copied here because the pointer from what() need not outlive the exception
        // object, which is gone once the handler ends.
        what = e.what();
        return true;
    } catch (...) {
    }
    // Also reached when raise() returns without throwing, so such a case ends with an empty list
    // of handlers and fails the comparison.
    return false;
}

// Throws anew for every class, because one throw could show only the first matching handler. Each
// match overwrites `what`, so it ends with the text seen by the last handler that matched and
// stays untouched if none did.
std::vector<std::string> catching_handlers(const std::function<void()>& raise, std::string& what) {
    std::vector<std::string> names;
// Builds both the shell type and the reported name from one word, so the two cannot drift apart.
#define TRY_AS(cls)                        \
    if (caught_as<cls##_shell_t>(raise, what)) \
        names.push_back(#cls);
    // These lines fix the order of the returned names. A class added here also shows up in the
    // result of each case that throws it or a descendant, so their caught_by lists must grow with
    // it.
    TRY_AS(BUG_exception)
    TRY_AS(api_exception)
    TRY_AS(io_error_exception)
    TRY_AS(compress_exception)
    TRY_AS(network_exception)
    TRY_AS(http_exception)
    TRY_AS(socket_exception)
    TRY_AS(socket_listen_exception)
    TRY_AS(SSL_exception)
    TRY_AS(open_io_error_exception)
    TRY_AS(read_io_error_exception)
    TRY_AS(parse_exception)
    TRY_AS(net_address_format_exception)
    TRY_AS(spec_parse_error)
    TRY_AS(no_usable_endpoints)
#undef TRY_AS
    return names;
}

class Family : public ::testing::TestWithParam<catch_case_t> {};

TEST_P(Family, CaughtByEveryAncestorOnly) {
    const catch_case_t& c = GetParam();
    std::string what;
    // Equality fails on a missing ancestor as well as on an extra handler. This call also fills
    // `what`, so it has to come before the message check.
    EXPECT_EQ(catching_handlers(c.raise, what), c.caught_by);
    EXPECT_NE(what.find(c.message), std::string::npos) << what;
    // The shell is also a std::exception, but a shell handler comes first.
    std::string order;
    // The order of the handlers matters: with std::exception first, it would take the shell too.
    // If nothing is thrown, `order` stays empty and the comparison after the block fails.
    try {
        c.raise();
    } catch (const impl::exception_t_shell_t& e) {
        order = "shell";
        EXPECT_NE(e.inner(), nullptr);  // raised with its inner record
    } catch (const std::exception&) {
        order = "std";
    }
    EXPECT_EQ(order, "shell");
}

// The rows also pin down the formatting. "%.*s" with 2 and "zzz" must give "zz", while
// TVK_THROW_PLAIN must leave "100% %s" as it is, since there is no argument for the %s.
INSTANTIATE_TEST_SUITE_P(
    Table, Family,
    ::testing::Values(
        catch_case_t{"bug", [] { TVK_THROW(BUG_exception_shell_t, "invalid zlib format \"%d\"", 3); }, "invalid zlib format \"3\"", {"BUG_exception"}},
        catch_case_t{"compress", [] { TVK_THROW(compress_exception_shell_t, "stream compression failed (zlib error %d)", -2); }, "zlib error -2", {"api_exception", "io_error_exception", "compress_exception"}},
        catch_case_t{"network", [] { TVK_THROW(network_exception_shell_t, "unable to create UDP socket because of %s", "x"); }, "because of x", {"api_exception", "io_error_exception", "network_exception"}},
        catch_case_t{"listen", [] { TVK_THROW(socket_listen_exception_shell_t, "cannot listen on %d", 80); }, "cannot listen on 80", {"api_exception", "io_error_exception", "network_exception", "http_exception", "socket_exception", "socket_listen_exception"}},
        catch_case_t{"ssl", [] { TVK_THROW(SSL_exception_shell_t, "handshake %s", "failed"); }, "handshake failed", {"api_exception", "io_error_exception", "network_exception", "http_exception", "SSL_exception"}},
        catch_case_t{"open", [] { TVK_THROW(open_io_error_exception_shell_t, "unable to open \"%s\"", "f"); }, "unable to open \"f\"", {"api_exception", "io_error_exception", "open_io_error_exception"}},
        catch_case_t{"read", [] { TVK_THROW(read_io_error_exception_shell_t, "read of %s failed", "f"); }, "read of f failed", {"api_exception", "io_error_exception", "read_io_error_exception"}},
        catch_case_t{"parse", [] { TVK_THROW(parse_exception_shell_t, "invalid mac-address \"%.*s\"", 2, "zzz"); }, "invalid mac-address \"zz\"", {"parse_exception"}},
        catch_case_t{"address", [] { TVK_THROW_PLAIN(net_address_format_exception_shell_t, "empty address"); }, "empty address", {"parse_exception", "net_address_format_exception"}},
        catch_case_t{"spec", [] { TVK_THROW(spec_parse_error_shell_t, "unable to resolve %s:%s because of %s", "h", "p", "r"); }, "unable to resolve h:p because of r", {"parse_exception", "net_address_format_exception", "spec_parse_error"}},
        catch_case_t{"endpoints", [] { TVK_THROW_PLAIN(no_usable_endpoints_shell_t, "there are no endpoints more"); }, "there are no endpoints more", {"parse_exception", "net_address_format_exception", "no_usable_endpoints"}},
        catch_case_t{"plain_percent_kept", [] { TVK_THROW_PLAIN(no_usable_endpoints_shell_t, "100% %s"); }, "100% %s", {"parse_exception", "net_address_format_exception", "no_usable_endpoints"}}),
    [](const ::testing::TestParamInfo<catch_case_t>& info) { return std::string(info.param.name); });

// TEST derives from testing::Test, not from the fixture class above, and the table's cases run as
// Table/Family, so the shared name does not clash.
TEST(Family, EmptyPlainMessageGivesAnEmptyReason) {
    no_usable_endpoints_shell_t shell(plain, "");
    EXPECT_EQ(shell.reason(), "");
    // Constructing a shell attaches no inner record; code that calls inner() on a shell that was
    // not raised through the macros must expect null.
    EXPECT_EQ(shell.inner(), nullptr);
    network_exception_shell_t empty;
    EXPECT_EQ(empty.reason(), "");
    EXPECT_EQ(empty.inner(), nullptr);
}

TEST(Family, CreateImplReplacesTheInnerRecord) {
    spec_parse_error_shell_t shell("bad spec %d", 1);
    shell.create_impl("a.cpp", 1, nullptr);
    shell.create_impl("b.cpp", 2, nullptr);
    // An ASSERT, since the next line dereferences the pointer.
    ASSERT_NE(shell.inner(), nullptr);
    EXPECT_STREQ(shell.inner()->file(), "b.cpp");
    // The record must have the class that pairs with the shell, not merely a base of it, or code
    // that casts inner() down would get null.
    EXPECT_NE(dynamic_cast<const spec_parse_error*>(shell.inner()), nullptr);
}

}  // namespace
