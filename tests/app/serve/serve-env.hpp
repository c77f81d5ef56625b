#pragma once
// What the tests of the serving side share: a repository opened over a
// fixture tree, the bytes and first buffer of a request queue, the content
// cache's counters and the expected message of a thrown shell.
#include <memory>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/function.hpp>
#include <boost/weak_ptr.hpp>
#include <gtest/gtest.h>

#include "app/depotsync/config.hpp"
#include "app/model/cache.hpp"
#include "app/repository.hpp"
#include "app/client/server-context.hpp"
#include "net2/request_queue.hpp"
#include "tests/app/fixtures/repo-tree.hpp"
#include "tests/common/test-env.hpp"

namespace serve_test {

inline std::string bytes_of(const net2::request_queue& q) {
    std::string out;
    q.copy(out);
    return out;
}

// The address of the first request's bytes.
inline const void* first_data(const net2::request_queue& q) {
    return boost::asio::const_buffer(*q.head).data();
}

inline kern::cache::stat_t cache_stats() {
    kern::cache::stat_t s;
    server::repository::file_cache_t::instance()->get_stat(s);
    return s;
}

// Runs `fn` and returns the text of the exception of type E it throws
// (an empty text, with a test failure, when it throws nothing or another).
template <typename E, typename Fn>
std::string thrown(Fn fn) {
    try {
        fn();
    } catch (const E& e) {
        return e.what();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "unexpected exception: " << e.what();
        return std::string();
    }
    ADD_FAILURE() << "nothing was thrown";
    return std::string();
}

class repo_env_t : public ::testing::Test {
protected:
    void SetUp() override {
        config.var_dir = var.path();
        config.etc_dir = var.path();
        server = std::make_unique<server_t>();
    }
    std::unique_ptr<server::repository::repository_t> open() {
        return std::make_unique<server::repository::repository_t>(
            *server, tree.root(), "/dev/null", boost::weak_ptr<server::repository::messenger_t>(), nullptr,
            boost::function<bool()>(), false);
    }
    std::string rev_path(const std::string& product, unsigned rev, const std::string& name) const {
        return tree.path(product + "/" + tvk_fixtures::rev_name(rev) + "/" + name);
    }

    tvk_test::temp_dir_t var{"var"};
    tvk_test::temp_dir_t tmp{"serve"};
    tvk_fixtures::repo_tree_t tree{tmp.path() + "/root"};
    std::unique_ptr<server_t> server;
};

}  // namespace serve_test
