#pragma once
// Answers of the repository to the update requests of a server program's
// clients.
//
//   server::proto::client_t   the protocol version and kind of a client
//   server::repository::utils::cumulative_meta, file_list, installex_info,
//   srs_update_data           the answers
//   server::repository::utils::is_lua_bases_config
//                             files older bases clients do not get
//
// Listing texts and meta lines go out as shared strings, files through the
// content cache: an answer copies no file bytes. Names a client sends are
// only looked up among the loaded products, platforms and entries; a file's
// path always comes from its entry, never from the request.
//
// The answers take no lock of their own and may run on any threads at once.
// Failures throw the repository's exception shells (see each function);
// srs_update_data leaves its output queue as it was when it fails.
#include <cstdint>
#include <deque>
#include <string>

#include "app/model/entry.hpp"
#include "app/model/product.hpp"
#include "app/model/revnum.hpp"
#include "platform/export.hpp"
#include "platform/tvkcore/lstr.hpp"

namespace net2 {
class request_queue;
}

namespace server {
namespace proto {

// What the answers know of a client: its protocol version and the kind
// code in bits 24 to 30 of `flags`.
class TVK_EXPORT client_t {
public:
    client_t() = default;
    client_t(std::uint32_t major, std::uint32_t minor, std::uint32_t kind)
        : version_major(major), version_minor(minor), flags((kind & 0x7fu) << 24) {}

    std::uint32_t kind() const { return (flags >> 24) & 0x7fu; }
    // Version 2.15 or newer of kind 2, or version 2.20 of another kind.
    bool is_current() const;

    std::uint32_t version_major = 0;
    std::uint32_t version_minor = 0;
    std::uint32_t flags = 0;
};

}  // namespace proto

namespace repository {

class repository_t;

namespace utils {

// Names starting with "win/" in any letter case.
TVK_EXPORT bool is_lua_bases_config(const std::string& name);

// Replaces `out` with the revision number in the client's form followed by
// the listing of platform `platform` ("win" for the agent and the new
// updater's bases; for "tvkdefs" any "win..." name means "win"). Older
// clients of "tvkdefs" get the platform's second listing where there is
// one, the first otherwise. Throws missed_product_exception,
// missed_revision_exception or update_protocol_exception.
TVK_EXPORT void cumulative_meta(server::proto::client_t* client, repository_t& repository,
                                const std::string& product, revnum_t revision, const std::string& platform,
                                net2::request_queue& out);
TVK_EXPORT void cumulative_meta(server::proto::client_t* client, sh_product_t product, revnum_t revision,
                                const std::string& platform, net2::request_queue& out);
// Appends the names of the files (not directories) of the current (or
// actual) revision to `out`.
TVK_EXPORT void file_list(sh_product_t product, std::deque<std::string>& out, bool actual);
// Appends "<revision>\n<platform position>\n" and the listing line of each
// enabled file of the platform to `out`, and the files to `entries`.
TVK_EXPORT void installex_info(server::proto::client_t* client, sh_product_t product,
                               const std::string& platform, net2::request_queue& out,
                               std::deque<sh_entry_t>& entries);
// The files a client's map asks for. `request` is "<revision> <platform
// index> <map>", one map character per file ('1' send, '0' skip);
// `partial` is empty or "<file number>:<offset>", that file then being
// sent from the offset.
TVK_EXPORT void srs_update_data(server::proto::client_t* client, sh_product_t product, kern::lstr_t request,
                                net2::request_queue& out, const std::string& partial, bool unused);

}  // namespace utils
}  // namespace repository

namespace local {

// One map character of srs_update_data for one file (internal to the
// answers).
void store(char map, net2::request_queue& out, repository::sh_revision_t revision, repository::sh_entry_t entry,
           repository::sh_lzma_twin_t twin, bool& pending, unsigned long long partial_index,
           unsigned long long partial_offset, unsigned long long number);

}  // namespace local
}  // namespace server
