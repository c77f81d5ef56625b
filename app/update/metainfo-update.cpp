// metainfo_t's part of the update: the update of one product over the
// update-server addresses, and the product list of the update service (the
// "products" resource, fetched from the first update-server address that
// gives a list that is not empty).
#include <boost/make_shared.hpp>

#include "app/detail/repository-fs.hpp"
#include "app/detail/repository-impl.hpp"
#include "app/detail/repository-update.hpp"
#include "app/client/downloader.hpp"
#include "net2/exceptions.hpp"
#include "platform/tvkcore/logger.hpp"
#include "platform/tvkcore/text.hpp"

namespace server {
namespace repository {

// Both jobs copy the connection options into a request, walk the configured servers with an
// iterator and move on when an address fails. For the product list, the downloaded text is split
// into a set, so duplicates and the server's order are lost. For an update, the work is done on a
// separate product object that enters products only when an address reports updated; the public
// update then has the product reloaded. A failed address leaves error text or a result code
// behind, and that is what the caller gets if no later address does better.
std::set<std::string> utils::product_list_names(const std::string& text) {
    std::set<std::string> names;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find_first_of("\r\n ", start);
        const std::string piece = trim_string(
            kern::lstr_t(text.substr(start, end == std::string::npos ? std::string::npos : end - start)));
        // Each separator ends a piece, so "a\r\nb c" is cut into "a", "", "b" and "c"; the empty
        // piece between \r and \n is dropped here.
        if (!piece.empty())
            names.insert(piece);
        // Must come before the step below: npos + 1 wraps to 0, and the scan would start over from
        // the beginning of the text.
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return names;
}

// Adds the listed names to the caller's set. The loop tests that same set to decide whether an
// address delivered, so the set has to arrive empty for the fallback to later addresses to work.
// It throws when there are no servers or when the set is still empty at the end.
void metainfo_t::impl_t::get_neb_products(server_t& server, std::set<std::string>& names, http::stat_t* stat,
                                          boost::function<bool()> cancel) {
    TVK_CALLSTACK();
    if (servers.empty())
        TVK_THROW(exceptions::repository_exception_shell_t, "no servers to update");

    std::string error;
    update_info_t info;
    // The product name is empty because no product is updated here; the request only carries the
    // server, the cancel check and the connection options to the downloader.
    update_req_t req(std::string(), server, info, nullptr, cancel, boost::function<bool()>());
    req.connopts = *connopts;
    // With mode 3 the certificate path copied from the options stays in force; other modes get the
    // server's own file. The revocation path is replaced in either case.
    if (static_cast<int>(req.connopts.cert_mode) != 3)
        req.connopts.cert_path = utils::cert_file(server);
    req.connopts.revoked_path = utils::cert_file_revoked(server);

    utils::update_servers_iterator_t it(servers, server.proxy().enabled != 0);
    it.first();
    while (!it.done()) {
        // Stands outside the try block, so that a cancel raised here ends the whole call instead
        // of being noted as one more failed server.
        check_for_cancel(cancel);
        update_addr_t addr(it.name(), it.addr(), url ? *url : std::string(), auth ? *auth : std::string());
        try {
            TVK_CALLSTACK();
            utils::downloader_t downloader(req, addr, cancel, stat, "Repository");
            std::string text;
            downloader.get_to_mem("products", text, false);
            check_for_cancel(cancel);
            const std::set<std::string> listed = utils::product_list_names(text);
            names.insert(listed.begin(), listed.end());
        } catch (const std::exception& e) {
            error += "unable to get product list from NEB server \"";
            error += it.name();
            error += "\" (";
            error += it.addr();
            error += ") because of ";
            error += e.what();
            error += "; ";
        }
        if (!names.empty())
            break;
        it.next();
    }
    // Collected errors count only when no name was found. If addresses answered with empty lists
    // and nothing was thrown, the text comes from the iterator, or is "unknown error".
    if (names.empty()) {
        if (error.empty())
            error = it.errors().empty() ? std::string("unknown error") : it.errors();
        TVK_THROW_PLAIN(exceptions::http_exception_shell_t, error.c_str());
    }
}

void metainfo_t::get_neb_products(server_t& server, std::set<std::string>& names, http::stat_t* stat,
                                  boost::function<bool()> cancel) {
    impl_->get_neb_products(server, names, stat, cancel);
}

// The update of one product: the loop over the update-server addresses.

int metainfo_t::impl_t::update(update_req_t& req, http::stat_t* stat) {
    TVK_CALLSTACK();
    sh_product_t product;
    if (sh_product_t held = get_product(req.product)) {
        // The published product is not touched: the update works on a copy.
        product = boost::make_shared<product_t>(*held);
    } else {
        // Product names come from the configuration or the service's list:
        // one that cannot name a directory of its own is refused.
        if (!utils::valid_product_name(req.product)) {
            TVK_LOG(1, "[%s] Unable to update product \"%s\" because of %s", "Repository", req.product.c_str(),
                    "invalid product name");
            return utils::result_code::invalid_product;
        }
        const std::string path = detail::fs::join(location, req.product);
        if (!detail::fs::create_directory(path, false)) {
            update_detail::raise_root(__FILE__, __LINE__,
                                      d_format("Unable to create directory \"%s\" because of %s", path.c_str(),
                                               detail::fs::last_error_text().c_str()));
        }
        try {
            TVK_CALLSTACK();
            product = boost::make_shared<product_t>(req.product, path, true, *maintenance, *reload_required,
                                                    req.name_sets);
        } catch (...) {
            exceptions::report_current_exception(
                1, "[Repository] Unable to create product repository \"" + req.product + "\"");
            // The reason goes with the request, as for every failed update.
            std::string reason = exceptions::EX_general_error;
            // Rethrows the exception being handled just to read its text by type. An exception of
            // neither type keeps the general text set above.
            try {
                throw;
            } catch (const exceptions::impl::exception_t_shell_t& e) {
                reason = e.reason();
            } catch (const std::exception& e) {
                reason = e.what();
            } catch (...) {
            }
            req.error += "Unable to create product repository \"" + req.product + "\" because of " + reason;
            req.error += '\n';
            return utils::result_code::update_error;
        }
    }

    if (servers.empty()) {
        TVK_LOG(1, "[%s] Unable to update product \"%s\" because of no servers to sync with", "Repository",
                req.product.c_str());
        return utils::result_code::no_servers;
    }
    utils::update_servers_iterator_t it(servers, req.server->proxy().enabled != 0);

    req.connopts = *connopts;
    if (static_cast<int>(req.connopts.cert_mode) != 3)
        req.connopts.cert_path = utils::cert_file(*req.server);
    req.connopts.revoked_path = utils::cert_file_revoked(*req.server);

    it.first();
    // This is what the caller gets if the iterator yields no address at all.
    int result = utils::result_code::communication_error;
    while (!it.done()) {
        // Throws instead of returning a code, so a cancel seen between two addresses skips the
        // rest of this method, while one seen inside the attempt comes back as interrupted.
        product->check_for_cancel(req);
        TVK_LOG(7, "[%s] Updating from NEB server \"%s\" (%s)", "Repository", it.name().c_str(), it.addr().c_str());
        update_addr_t addr(it.name(), it.addr(), url ? *url : std::string(), auth ? *auth : std::string());
        result = product->update(req, addr, stat);
        // Besides success, these codes concern the request or the held product and not the
        // address, so another server would not change them.
        if (utils::update_ok(result) || result == utils::result_code::interrupted ||
            result == utils::result_code::busy || result == utils::result_code::frozen)
            break;
        // Drops what the failed attempt recorded; after the last address the caller is left with
        // an empty change set.
        req.changes = change_set_t();
        it.next();
    }

    if (result == utils::result_code::updated) {
        // The product of the same name is taken out before the new one goes in, so readers of
        // products do not meet the replaced one.
        for (auto p = products.begin(); p != products.end(); ++p) {
            if ((*p)->name() == req.product) {
                products.erase(p);
                break;
            }
        }
        products.insert(product);
    }
    return result;
}

// Frozen also leads to a reload, although the impl puts its product object into the collection
// only for updated. An exception from the impl skips the reload.
int metainfo_t::update(update_req_t& req, http::stat_t* stat) {
    const int result = impl_->update(req, stat);
    if (result == utils::result_code::updated || result == utils::result_code::frozen)
        reload(req.product, req.name_sets);
    return result;
}

}  // namespace repository
}  // namespace server
