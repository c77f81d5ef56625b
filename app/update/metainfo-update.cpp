// The product list of the update service: the "products" resource, fetched
// from the first update-server address that gives a list that is not empty.
#include "app/detail/repository-impl.hpp"
#include "app/client/client.hpp"
#include "net2/exceptions.hpp"
#include "platform/tvkcore/logger.hpp"
#include "platform/tvkcore/text.hpp"

namespace server {
namespace repository {

std::set<std::string> utils::product_list_names(const std::string& text) {
    std::set<std::string> names;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find_first_of("\r\n ", start);
        const std::string piece = trim_string(
            kern::lstr_t(text.substr(start, end == std::string::npos ? std::string::npos : end - start)));
        if (!piece.empty())
            names.insert(piece);
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return names;
}

void metainfo_t::impl_t::get_neb_products(server_t& server, std::set<std::string>& names, http::stat_t* stat,
                                          boost::function<bool()> cancel) {
    TVK_CALLSTACK();
    if (servers.empty())
        TVK_THROW(exceptions::repository_exception_shell_t, "no servers to update");

    std::string error;
    update_info_t info;
    update_req_t req(std::string(), server, info, nullptr, cancel, boost::function<bool()>());
    req.connopts = *connopts;
    if (static_cast<int>(req.connopts.cert_mode) != 3)
        req.connopts.cert_path = utils::cert_file(server);
    req.connopts.revoked_path = utils::cert_file_revoked(server);

    utils::update_servers_iterator_t it(servers, server.proxy().enabled != 0);
    it.first();
    while (!it.done()) {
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

void repository_t::impl_t::get_neb_products(server_t& server, std::set<std::string>& names,
                                            boost::function<bool()> cancel) {
    get()->get_neb_products(server, names, stat, cancel);
}

void repository_t::get_neb_products(server_t& server, std::set<std::string>& names,
                                    boost::function<bool()> cancel) {
    impl_->get_neb_products(server, names, cancel);
}

}  // namespace repository
}  // namespace server
