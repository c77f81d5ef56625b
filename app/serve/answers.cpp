// Answers to the update requests of a server program's clients: the
// cumulative listing, the file list, the install information and the
// update data with its map and partial resume.
#include "app/serve/answers.hpp"

#include "app/detail/repository-fs.hpp"
#include "app/serve/lzma-twin.hpp"
#include "app/model/revision.hpp"
#include "app/repository.hpp"
#include "net2/exceptions.hpp"
#include "net2/request_queue.hpp"
#include "platform/tvkcore/runtime.hpp"
#include "platform/tvkcore/text.hpp"

namespace server {
namespace proto {

// Kind 2 clients count as current from 2.15 upwards, so 2.15 and 3.0 both pass. Clients of another
// kind must report exactly 2.20, and even 2.21 fails.
bool client_t::is_current() const {
    const bool at_least_2_15 = version_major > 2 || (version_major == 2 && version_minor >= 15);
    const bool exactly_2_20 = version_major == 2 && version_minor == 20;
    return (at_least_2_15 && kind() == 2) || (kind() != 2 && exactly_2_20);
}

}  // namespace proto

namespace repository {
namespace {

// Holds just for the one product named by id_tvkdefs(). A null client counts as an older one, so
// callers may pass null.
bool older_bases_client(server::proto::client_t* client, const product_t& product) {
    return product.name() == detail::id_tvkdefs() && !(client && client->is_current());
}

// The first platform named exactly `name`, and its position.
const platform_t* find_platform(const revision_t& revision, const std::string& name, std::size_t* position) {
    // The comparison is exact and case-sensitive, so callers turn names such as "WIN" into "win"
    // beforehand. The returned pointer leads into the revision's own deque, so the caller must
    // keep the revision alive while using it. When nothing matches, `position` is left unwritten.
    const std::deque<platform_t>& platforms = revision.get_platforms();
    for (std::size_t i = 0; i < platforms.size(); ++i)
        if (platforms[i].name == name) {
            if (position)
                *position = i;
            return &platforms[i];
        }
    return nullptr;
}

// Queues a text through its shared pointer, with an empty callback. Callers pass strings that
// belong to entries or platforms of the revision.
net2::request_queue shared_text(const sh_str_t& text) {
    return net2::request_queue::request::create_sptr(boost::shared_ptr<const std::string>(text),
                                                     net2::request_queue::request::callback_t());
}

}  // namespace

namespace utils {

// The prefix test ignores case and includes the slash, so "Win/a" matches but "windows/a" does
// not.
bool is_lua_bases_config(const std::string& name) { return kern::lstr_t(name).starts_ic(kern::lstr_t("win/")); }

// Resolves the product name, then hands over to the overload below. The check is made here because
// this is where the name is still known; the overload sees just a null pointer and reports an
// empty name.
void cumulative_meta(server::proto::client_t* client, repository_t& repository, const std::string& product,
                     revnum_t revision, const std::string& platform, net2::request_queue& out) {
    TVK_CALLSTACK();
    sh_product_t p = repository.get_product(product);
    if (!p)
        TVK_THROW(exceptions::missed_product_exception_shell_t, "product \"%s\" not found in repository",
                  product.c_str());
    cumulative_meta(client, p, revision, platform, out);
}

void cumulative_meta(server::proto::client_t* client, sh_product_t product, revnum_t revision,
                     const std::string& platform, net2::request_queue& out) {
    TVK_CALLSTACK();
    if (!product)
        TVK_THROW(exceptions::missed_product_exception_shell_t, "product \"%s\" not found in repository", "");
    sh_revision_t rev = product->get_revision(revision);
    if (!rev)
        TVK_THROW(exceptions::missed_revision_exception_shell_t, "revision \"%s\" not found in product \"%s\"",
                  revision.as_string().c_str(), product->name().c_str());
    const bool defs = product->name() == detail::id_tvkdefs();
    // Products of the new updater keep their files under "win" whatever platform was asked for.
    // For the id_tvkdefs() product, any platform starting with "win" in any case is served from
    // "win" too; other names are looked up as given.
    const bool win = product->lua_product() || (defs && kern::lstr_t(platform).starts_ic(kern::lstr_t("win")));
    const platform_t* found = find_platform(*rev, win ? std::string("win") : platform, nullptr);
    if (!found)
        TVK_THROW(exceptions::update_protocol_exception_shell_t, "platform \"%s\" not found in product \"%s\"",
                  platform.c_str(), product->name().c_str());
    // Cleared after the product, revision and platform have all been found, so a failed lookup
    // leaves the caller's queue untouched. The answer is then the revision number, followed by the
    // listing if the platform has one.
    out.clear();
    std::string number = revision.as_cln_string(client);
    out.push_back(net2::request_queue::request::take(number, net2::request_queue::request::callback_t()));
    // Older bases clients are meant to get the second listing; no tree
    // fills one, and a request over no text could not be sent, so they get
    // the first one then.
    const sh_str_t& listing =
        older_bases_client(client, *product) && found->listing2 ? found->listing2 : found->listing;
    if (listing)
        out.push_back(shared_text(listing));
}

// Appends names to `out` without clearing it. Directories are left out, but files with updates
// disabled are listed, unlike in installex_info and srs_update_data.
void file_list(sh_product_t product, std::deque<std::string>& out, bool actual) {
    TVK_CALLSTACK();
    if (!product)
        TVK_THROW_PLAIN(exceptions::BUG_exception_shell_t,
                        "unable to get product file list because of product is null");
    sh_revision_t rev = actual ? product->actual_revision() : product->current_revision();
    if (!rev)
        TVK_THROW(exceptions::BUG_exception_shell_t, "product \"%s\" has no revisions", product->name().c_str());
    for (const sh_entry_t& e : revision_t::entries_view_t(rev))
        if (!e->is_directory())
            out.push_back(*e->name());
}

// Queues a header and then one size-and-MD5 text per file, while `entries` receives the same files
// in the same order. If both start empty, entries[0] belongs to the second request in `out`.
// Neither is cleared here.
void installex_info(server::proto::client_t* client, sh_product_t product, const std::string& platform,
                    net2::request_queue& out, std::deque<sh_entry_t>& entries) {
    TVK_CALLSTACK();
    if (!product)
        TVK_THROW_PLAIN(exceptions::BUG_exception_shell_t,
                        "unable to get install information because of product is null");
    sh_revision_t rev = product->current_revision();
    if (!rev)
        TVK_THROW(exceptions::repository_exception_shell_t, "product \"%s\" has no revisions",
                  product->name().c_str());
    // The platform's place in the revision's deque goes into the header as its second line, for
    // example "1" for the second platform. srs_update_data indexes the same deque, so the number
    // has meaning only together with the revision sent beside it.
    std::size_t position = 0;
    const platform_t* found =
        find_platform(*rev, product->lua_product() ? std::string("win") : platform, &position);
    if (!found)
        TVK_THROW(exceptions::repository_exception_shell_t, "product \"%s\" has no requested platform \"%s\"",
                  product->name().c_str(), platform.c_str());
    std::string header;
    header.reserve(32);
    header += rev->revnum().as_cln_string(client);
    header += '\n';
    add_number_to_string(header, static_cast<unsigned long long>(position));
    header += '\n';
    out.push_back(net2::request_queue::request::take(header, net2::request_queue::request::callback_t()));
    for (const sh_entry_t& e : found->full) {
        // Must select the same entries as the loop in srs_update_data, because the update map
        // refers to files purely by their order.
        if (e->is_directory() || !e->update_enabled)
            continue;
        out.push_back(shared_text(e->meta_size_md5()));
        entries.push_back(e);
    }
}

void srs_update_data(server::proto::client_t* client, sh_product_t product, kern::lstr_t request,
                     net2::request_queue& out, const std::string& partial, bool) {
    TVK_CALLSTACK();
    if (!product)
        TVK_THROW_PLAIN(exceptions::BUG_exception_shell_t, "srs_update_data: product not found in repository");
    // Each word() call takes one word off the front of `request`: first the revision, then the
    // platform index. What remains is the map, one character per file, '1' to send it and '0' to
    // leave it out.
    const revnum_t number(request.word(' '));
    sh_revision_t rev = product->get_revision(number);
    if (!rev)
        TVK_THROW(exceptions::missed_revision_exception_shell_t, "revision %s not found in product \"%s\"",
                  number.as_string().c_str(), product->name().c_str());
    const unsigned long index = request.word(' ').toul(10);
    const kern::lstr_t map = request;

    const std::deque<platform_t>& platforms = rev->get_platforms();
    const platform_t* platform = nullptr;
    // The index word has been read by now but is ignored for products of the new updater, which
    // are served from "win". For others it must be below the number of platforms.
    if (product->lua_product())
        platform = find_platform(*rev, "win", nullptr);
    else if (index < platforms.size())
        platform = &platforms[index];
    if (!platform)
        TVK_THROW(exceptions::update_protocol_exception_shell_t, "platform index \"%lu\" not found in product \"%s\"",
                  index, product->name().c_str());

    unsigned long long partial_index = 0, partial_offset = 0;
    // True while a requested resume has not been delivered yet. local::store takes it by reference
    // and clears it once the resumed file is queued.
    bool pending = false;
    if (!partial.empty()) {
        // `partial` has the form "file:offset". "2:1000" splits into "2" and "1000", resuming file
        // 2 at byte 1000, while "2" or "2:1000:" gives one or three pieces and is refused.
        // Whatever goes wrong in here reaches the caller as one protocol error.
        try {
            std::deque<std::string> args;
            for (std::size_t from = 0;;) {
                const std::size_t at = partial.find(':', from);
                args.push_back(partial.substr(from, at == std::string::npos ? at : at - from));
                if (at == std::string::npos)
                    break;
                from = at + 1;
            }
            if (args.size() != 2)
                TVK_THROW_PLAIN(exceptions::BUG_exception_shell_t, "assertion failed: args.size() == 2");
            partial_index = string_to_uint64(kern::lstr_t(args[0]));
            partial_offset = string_to_uint64(kern::lstr_t(args[1]));
            pending = true;
        } catch (...) {
            TVK_THROW(exceptions::update_protocol_exception_shell_t, "invalid partial format: \"%s\"",
                      partial.c_str());
        }
    }

    // Built apart from `out`, so an exception halfway through never leaves the caller with part of
    // an answer.
    net2::request_queue answer;
    std::size_t next = 0;
    // Numbers files for the resume index and advances for unwanted files as well. With a script
    // and the map "101", the script is file 0, the first platform file is skipped as file 1 and
    // the second is sent as file 2.
    unsigned long long file = 0;
    sh_entry_t script = rev->get_script();
    // The script takes the first map character and file number 0, on Windows platforms alone.
    // Without it, the first platform file gets number 0 instead.
    if (script && kern::lstr_t(platform->name).starts_ic(kern::lstr_t("win")) && !map.empty()) {
        local::store(map[next++], answer, rev, script, sh_lzma_twin_t(), pending, partial_index, partial_offset, 0);
        file = 1;
    }
    const bool older = older_bases_client(client, *product);
    for (const sh_entry_t& e : platform->full) {
        if (e->is_directory() || !e->update_enabled)
            continue;
        if (next >= map.size())
            TVK_THROW_PLAIN(exceptions::update_protocol_exception_shell_t, "arq update map is too short");
        // Such a file uses up neither a map character nor a file number, so the files after it
        // keep the positions an older client counts.
        if (older && is_lua_bases_config(*e->name()))
            continue;
        sh_lzma_twin_t twin;
        // Older clients get LZMA files in their twin form. The twin already attached to the entry
        // is preferred, and the cache is asked when there is none. It is fetched even if the map
        // then declines the file.
        if (older && e->lzma) {
            twin = e->lzma_twin();
            if (!twin)
                twin = lzma_twin_cache_t::instance().get(rev->location(), e);
            if (!twin)
                TVK_THROW(exceptions::repository_exception_shell_t, "unable to get lzma twin of file \"%s\"",
                          e->name()->c_str());
        }
        local::store(map[next++], answer, rev, e, twin, pending, partial_index, partial_offset, file);
        ++file;
    }
    // Still pending means no file took the resume: the index was past the last file, its map
    // character was '0', or the file went out as a twin. The whole answer is refused, as the
    // client would otherwise get data from an offset it did not ask for.
    if (pending)
        TVK_THROW(exceptions::update_protocol_exception_shell_t, "invalid partial's file index <%u>",
                  static_cast<unsigned>(partial_index));
    out = answer;
}

}  // namespace utils
}  // namespace repository

namespace local {

// Queues one file if its map character asks for it. The source is the entry from an offset, the
// twin, or the whole entry; `number` is the file's place in the caller's count.
void store(char map, net2::request_queue& out, repository::sh_revision_t revision, repository::sh_entry_t entry,
           repository::sh_lzma_twin_t twin, bool& pending, unsigned long long partial_index,
           unsigned long long partial_offset, unsigned long long number) {
    TVK_CALLSTACK();
    if (map == '0')
        return;
    if (map != '1')
        TVK_THROW_PLAIN(exceptions::update_protocol_exception_shell_t, "invalid data block (map)");
    net2::sh_request_queue taken;
    // A twin is never resumed, since the offset is checked against the size of the entry and not
    // of the twin. `pending` then stays set and the caller refuses the request.
    if (pending && number == partial_index && !twin) {
        // At least one byte must remain: for a 1000-byte file 999 is accepted and 1000 is refused,
        // and an empty file cannot be resumed at all.
        if (partial_offset >= entry->size)
            TVK_THROW(exceptions::update_protocol_exception_shell_t,
                      "partial's offset <%lu> is not less than file size <%lu>",
                      static_cast<unsigned long>(static_cast<std::uint32_t>(partial_offset)),
                      static_cast<unsigned long>(static_cast<std::uint32_t>(entry->size)));
        taken = entry->get_file(partial_offset);
        pending = false;
    } else if (twin) {
        taken = twin->get_file(revision->location(), entry);
    } else {
        taken = entry->get_file(0);
    }
    // Counts what is actually queued, after the '0' files have returned, and does so only while
    // statistics are enabled.
    if (kern::runtime::stat::enabled()) {
        repository::stat::update::client::files.add(1);
        repository::stat::update::client::bytes.add(taken->data_size());
    }
    out.push_back(*taken);
}

}  // namespace local
}  // namespace server
