// product_t's update: one attempt at one update-server address and the
// choice between nothing to do, a diff update and a full update; the
// result code and the message of a failed attempt.
#include "app/detail/repository-update.hpp"
#include "net2/exceptions.hpp"
#include "platform/tvkcore/logger.hpp"
#include "platform/tvkcore/text.hpp"
#include "platform/tvkcore/time.hpp"

namespace server {
namespace repository {
namespace update_detail {

namespace {

// An attempt has two layers: this function decides and does the work, and product_t::update turns
// the exceptions it catches into a result code and a message. The state of the product is checked
// before any download, then the server's "current" revision is compared with the held one. A newer
// revision is tried as a diff first, with the full update as fallback; an equal one, or a product
// that holds none, goes straight to the full update. req.changes is filled on the way, so it
// describes failed attempts too.
int private_update(product_impl_t& product, update_req_t& req, update_addr_t& addr, http::stat_t* stat) {
    TVK_CALLSTACK();
    req.changes = change_set_t();
    req.changes.name = req.product;
    req.changes.from = product.actual ? product.actual->revnum() : revnum_t();
    // Until the server's revision is known, both ends are equal, so an early failure reports no
    // change of revision.
    req.changes.to = req.changes.from;

    if (product.sync_off)
        throw utils::update_exception_t(utils::result_code::disabled,
                                        "Update is disabled for this product");
    if (product.maintenance.load())
        throw utils::update_exception_t(
            utils::result_code::busy,
            "Unable to update repository right now because of maintenance task running");
    if (product.reload_required.load())
        throw utils::update_exception_t(
            utils::result_code::busy,
            "Unable to update repository right now because of reload required");
    // Here the change set shows the step that led to the freeze: with revision 12 frozen and 10
    // current, from becomes 10 and to stays 12. A recorded frozen_from takes precedence over the
    // current revision.
    if (product.actual && product.actual->is_frozen()) {
        if (!product.frozen_from.empty())
            req.changes.from = revnum_t(product.frozen_from);
        else
            req.changes.from = product.current ? product.current->revnum() : revnum_t();
        throw utils::update_exception_t(utils::result_code::frozen, "Product revision %s is frozen",
                                        product.actual->revnum().as_string(0).c_str());
    }

    // The callback also stops a running transfer when maintenance or a required reload begins
    // after the checks above.
    product_impl_t* self = &product;
    const boost::function<bool()> cancel = req.cancel;
    utils::downloader_t downloader(
        req, addr, [self, cancel] { return cancel_update(*self, cancel); }, stat, "Repository");

    std::string text;
    try {
        downloader.get_to_mem("current", text, false);
    } catch (utils::update_exception_t& e) {
        // The exception is caught by reference, so the rethrow carries the new code. A 404 for a
        // later file keeps its own code.
        if (downloader.last_status() == 404) e.code = utils::result_code::product_not_found;
        throw;
    }
    revnum_t server_rev;
    try {
        server_rev = revnum_t(trim_string(kern::lstr_t(text)));
    } catch (const exceptions::number_format_exception_shell_t&) {
        throw utils::update_exception_t(utils::result_code::invalid_product,
                                        "invalid current file");
    }

    // Strictly older only: holding 12, a server at 11 means nothing to do, 13 means a diff, and 12
    // goes on to the full update, which compares the held entries with the state file.
    if (product.actual && server_rev < product.actual->revnum()) {
        TVK_LOG(12, "[%s] Product \"%s\" is up-to-date", "Repository", product.name.c_str());
        return utils::result_code::up_to_date;
    }
    req.changes.to = server_rev;

    if (product.actual && product.actual->revnum() < server_rev) {
        try {
            TVK_CALLSTACK();
            // Whatever code comes back is final; only an exception leads to the full update.
            int code = diff_update(product, req, downloader, server_rev);
            TVK_LOG(12, "[%s] Diff update of product \"%s\" completed with status %d", "Repository",
                    product.name.c_str(), code);
            return code;
        } catch (const utils::update_exception_t& e) {
            // A cancel stops the update: no full update follows it.
            if (e.code == utils::result_code::interrupted) throw;
            exceptions::report_current_exception(
                5, "[Repository] Unable to update with diffs product \"" + product.name + "\" from server \"" +
                       addr.name + "\" (" + addr.address + ")");
        } catch (...) {
            exceptions::report_current_exception(
                5, "[Repository] Unable to update with diffs product \"" + product.name + "\" from server \"" +
                       addr.name + "\" (" + addr.address + ")");
        }
        // The full update builds its download and removal lists from these; name, from and to stay
        // valid.
        req.changes.added.clear();
        req.changes.removed.clear();
        req.changes.changed.clear();
    }
    return full_update(product, req, downloader, server_rev);
}

}  // namespace
}  // namespace update_detail

int product_t::update(update_req_t& req, update_addr_t& addr, http::stat_t* stat) {
    TVK_CALLSTACK();
    int code = utils::result_code::update_error;
    // Tells a caught failure from a returned code: a code returned normally adds no text to
    // req.error.
    bool taken = false;
    std::string text;
    try {
        code = update_detail::private_update(*impl_, req, addr, stat);
        // Reached only when frozen is returned. A product that was already frozen throws instead,
        // and its time is not set here.
        if (code == utils::result_code::frozen) {
            // Nothing further is announced by this system.
            const timegap_t wait = impl_->delay == -1 ? timegap_t(3650, 3) : timegap_t(impl_->delay, 2);
            req.changes.time = kern::timers::system() + wait;
        }
    } catch (const utils::update_exception_t& e) {
        code = e.code;
        text = e.message;
        taken = true;
    } catch (const exceptions::io_error_exception_shell_t& e) {
        code = utils::result_code::io_error;
        text = e.what();
        taken = true;
    } catch (const exceptions::io_error_exception& e) {
        code = utils::result_code::io_error;
        text = e.what();
        taken = true;
    } catch (const std::exception& e) {
        code = utils::result_code::update_error;
        text = e.what();
        taken = true;
    }
    if (taken) {
        const std::string message =
            d_format("Unable to update product \"%s\" from server \"%s\" (%s) because of %s", impl_->name.c_str(),
                     addr.name.c_str(), addr.address.c_str(), text.c_str());
        // Appended, so a request tried at several addresses gathers one line for each failure.
        req.error += message;
        req.error += '\n';
        // The log level depends on the numeric order of the result codes: those below update_error
        // are logged at 5, the others at 1.
        TVK_LOG(code < utils::result_code::update_error ? 5 : 1, "[%s] %s", "Repository",
                message.c_str());
    }
    return code;
}

// Maintenance and a required reload count as a cancel here and give interrupted, whereas
// private_update reports them as busy.
void product_t::check_for_cancel(update_req_t& req) {
    if (update_detail::cancel_update(*impl_, req.cancel))
        throw utils::update_exception_t(utils::result_code::interrupted,
                                        "update has been interrupted");
}

}  // namespace repository
}  // namespace server
