// repository_t's update: the update of one product on a private copy of its
// product set, the update of a list of products, the report of a failure
// that concerns a whole request, and the product list of the update service.
#include "app/detail/repository-fs.hpp"
#include "app/detail/repository-impl.hpp"
#include "app/client/client.hpp"
#include "net2/exceptions.hpp"
#include "platform/tvkcore/logger.hpp"
#include "platform/tvkcore/text.hpp"

namespace server {
namespace repository {

// Everything between the refusal check and the return works on the scope's copy, so code that
// calls get() keeps seeing the old set until the scope ends. A refusal returns busy before
// req.result, tracking or notification are touched.
int repository_t::impl_t::update(update_req_t& req) {
    TVK_CALLSTACK();
    update_scope_t scope(*this, req.product);
    if (scope.refused()) {
        // The flag only picks the log text; both cases return busy.
        if (maintenance.load())
            TVK_LOG(5, "[%s] Repository is temporarily unavailable because of maintenance task is in progress",
                    "Repository");
        else
            TVK_LOG(5, "[%s] Repository reload in progress, please try update later", "Repository");
        return utils::result_code::busy;
    }
    // The scope publishes this copy when it ends, or a fresh load from disk
    // when a reload was asked for meanwhile.
    sh_metainfo_t copy = scope.working_copy();
    req.result = copy->update(req, stat);
    track_changes(req);
    send_notification(req, copy);
    // Reached whatever the result code is. The publishing itself waits for the scope's end, so
    // tracking and notification come before it.
    scope.publish_at_end(copy);
    return req.result;
}

int repository_t::update(update_req_t& req) {
    TVK_CALLSTACK();
    // Checked before the impl is entered, so no scope is opened for a request without keys.
    if (req.keys.empty()) {
        req.result = utils::result_code::no_repository_key;
        // The report changes only its own copy, hence the separate assignment to req.result. The
        // callback is empty because this caller gets the code as the return value.
        report_global_update_error(req, boost::function<bool(const update_req_t&)>(),
                                   utils::result_code::no_repository_key, "no repository key");
        return utils::result_code::no_repository_key;
    }
    return impl_->update(req);
}

void repository_t::report_global_update_error(const update_req_t& req,
                                              boost::function<bool(const update_req_t&)> callback, int code,
                                              const std::string& text) {
    TVK_LOG(0, "[%s] Unable to update repository because of %s", "Repository", text.c_str());
    // The request is const and stays as it was. The copy loses its product, since the failure
    // belongs to no single one, and goes out with a null product set.
    update_req_t copy(req);
    copy.product.clear();
    copy.result = code;
    copy.error = text;
    impl_->send_notification(copy, sh_metainfo_t());
    // The answer is ignored here: no product loop is running that it could stop.
    if (callback)
        callback(copy);
}

void repository_t::update_all(const update_req_t& req, boost::function<bool(const update_req_t&)> callback,
                              unsigned long long* run) {
    TVK_CALLSTACK();
    // Lives until the function returns, so the early returns below are covered too.
    concurrent_update_guard_t guard(*this);
    if (guard.was_updating()) {
        report_global_update_error(req, callback, utils::result_code::in_progress,
                                   "concurrent update in progress");
        if (run) {
            // With runs at 5 the caller gets 4. The shared lock pairs with the exclusive one held
            // around new_run().
            kern::syncers::slock_guard_t lock(req.info->lock);
            *run = req.info->runs - 1;
        }
        return;
    }
    {
        kern::syncers::xlock_guard_t lock(req.info->lock);
        const std::uint64_t number = req.info->new_run();
        req.info->text.clear();
        if (run)
            *run = number;
    }

    const int proto = impl_->proto();
    // The disk is looked at only for other proto values: 6 skips the check, while 1 without the
    // file ends the whole request before any product is tried.
    if (proto != 0 && proto != 2 && proto != 6 && proto != 7 &&
        detail::fs::kind(utils::cert_file(*req.server)) == detail::fs::none) {
        report_global_update_error(req, callback, utils::result_code::no_certificate_bundle,
                                   "no certificate bundle");
        return;
    }

    {
        // The inner block drops the spin lock before the product list is fetched.
        kern::syncers::spin_guard_t lock(impl_->lock);
        impl_->updating_product = "product list";
    }
    // A set, so "b;a;b" updates a and then b, once each.
    std::set<std::string> names;
    std::string error;
    try {
        TVK_CALLSTACK();
        if (!req.product.empty()) {
            std::size_t start = 0;
            for (;;) {
                // For "a;;b" start goes 0, 2, 3 and the pieces are "a", "" and "b". After a final
                // ";" start equals the length, which substr accepts and answers with an empty
                // piece. A lone ";" leaves no names, so nothing is updated and the callback isn't
                // called.
                const std::size_t semi = req.product.find(';', start);
                std::string piece = req.product.substr(start, semi == std::string::npos ? std::string::npos
                                                                                         : semi - start);
                // Empty pieces (";;" or a ";" at either end) name nothing.
                if (!piece.empty())
                    names.insert(piece);
                if (semi == std::string::npos)
                    break;
                start = semi + 1;
            }
        } else {
            get_neb_products(*req.server, names, req.cancel);
        }
    } catch (...) {
        // A non-empty error is also the sign of failure tested after the handlers.
        error = "Unable to get product list from NEB servers";
        exceptions::report_current_exception(1, error);
        // The same reason, for the callback.
        try {
            // Rethrows the exception being handled just to learn its type; the inner handlers keep
            // it from leaving.
            throw;
        } catch (const std::exception& e) {
            exceptions::exception_push_because_and_reason(error, e.what());
        } catch (...) {
            exceptions::exception_push_because_and_reason(error, exceptions::EX_general_error);
        }
    }
    if (!error.empty()) {
        report_global_update_error(req, callback, utils::result_code::communication_error, error);
        return;
    }

    // Taken once, so descriptions come from the set as it was before the first update of this
    // loop.
    sh_metainfo_t published = impl_->get();
    for (const std::string& name : names) {
        sh_product_t held = published->get_product(name);
        // A product not held yet is tracked under its own name. The request copy points at this
        // local, so it is valid for this pass only.
        filetrack_t track(name, held ? held->description() : name);
        update_req_t copy(req);
        copy.product = name;
        copy.filetrack = &track;
        // The return code isn't examined: a product that fails doesn't keep the next ones from
        // being tried.
        update(copy);
        // False skips the remaining products; those already updated stay so. Without a callback
        // the loop runs through.
        if (callback && !callback(copy)) {
            TVK_LOG(4, "[%s] All products update was cancelled", "Repository");
            break;
        }
    }
}

// The product list of the update service, from the published product set.

void repository_t::impl_t::get_neb_products(server_t& server, std::set<std::string>& names,
                                            boost::function<bool()> cancel) {
    get()->get_neb_products(server, names, stat, cancel);
}

// Names are added to the caller's set. The impl passes along its own stat, the one product updates
// use as well.
void repository_t::get_neb_products(server_t& server, std::set<std::string>& names,
                                    boost::function<bool()> cancel) {
    impl_->get_neb_products(server, names, cancel);
}

}  // namespace repository
}  // namespace server
