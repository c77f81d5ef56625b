#pragma once
// The two readers of state texts, shared by the state targets: the signed
// form of the update service and the MD5-trailed form of the repository.
// The first byte of an input picks the full (even) or diff (odd) form.
#include <vector>

#include <boost/shared_ptr.hpp>

#include "app/model/entry.hpp"
#include "app/model/revnum.hpp"
#include "app/client/state.hpp"
#include "app/repository-utils.hpp"
#include "net2/exceptions.hpp"
#include "platform/tvkcore/exceptions.hpp"
#include "security/gost-sign.hpp"
#include "tests/fuzz/fuzz.hpp"

namespace tvk_fuzz {

// A key pair made once per process: the signer and the public half the
// reader checks against.
struct state_keys_t {
    gost_signature_t signer;
    std::vector<boost::shared_ptr<gost_signature_t>> keys;
    state_keys_t() {
        signer.create_key();
        std::string text;
        signer.pub_as_string(text);
        boost::shared_ptr<gost_signature_t> pub(new gost_signature_t);
        pub->load_pub_buf(text.data(), text.size());
        keys.push_back(pub);
    }
    static state_keys_t& get() {
        static state_keys_t k;
        return k;
    }
};

// Every entry a reader accepted has a name that stays inside its revision.
inline void check_entries(const server::repository::entry_set_t& entries) {
    for (const auto& e : entries) {
        TVK_FUZZ_CHECK(e && e->name());
        TVK_FUZZ_CHECK(server::repository::utils::valid_entry_name(*e->name()));
    }
}

// Runs `read` and tells whether the text was accepted; the parse
// exception, and the revision number's own ones, are the reader's refusal.
template <class F>
bool accepted(F read) {
    try {
        read();
        return true;
    } catch (const exceptions::parse_exception_shell_t&) {
        return false;
    } catch (const exceptions::number_format_exception_shell_t&) {
        return false;
    } catch (const exceptions::repository_exception_shell_t&) {
        // a revision text that revnum_t refuses, with its own exception
        return false;
    }
}

}  // namespace tvk_fuzz
