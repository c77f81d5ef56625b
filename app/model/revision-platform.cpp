// Platform trees of a revision: which files a client of each platform gets,
// and the listing text sent to it.
#include <algorithm>
#include <string>
#include <unordered_set>

#include "app/detail/repository-fs.hpp"
#include "app/detail/repository-impl.hpp"
#include "app/client/state.hpp"
#include <boost/make_shared.hpp>

#include "net2/request_queue.hpp"
#include "platform/tvkcore/logger.hpp"
#include "platform/tvkcore/text.hpp"

namespace server {
namespace repository {

namespace {

const std::string products_xml_marker(":products-xml:");

// One listing line, with spaces between the fields: size 5, md5 "abc" and name "win/a.dll" give "5
// abc win/a.dll".
void append_line(std::string& out, const entry_t& e) {
    add_number_to_string(out, e.size);
    out += ' ';
    out += e.md5;
    out += ' ';
    out += *e.name();
    out += '\n';
}

std::string last_word(const std::string& name) {
    std::size_t slash = name.rfind('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

}  // namespace

// The lists are applied first because the tree builders read update_enabled while writing the
// listings. The flag is only switched off here, never back on.
void revision_t::impl_t::update_platform_tree(sh_regexp_list_t state_only,
                                              sh_regexp_list_t state_ignore) {
    TVK_CALLSTACK();
    if (state_only || state_ignore) {
        for (const sh_entry_t& e : entries) {
            // A null or empty list has no effect, so an empty state_only does not exclude
            // everything. A file matching state_ignore is excluded even if state_only matches it
            // too.
            if (state_ignore && !state_ignore->empty() && utils::regexp_match(e, *state_ignore)) {
                TVK_LOG(12, "[%s] File \"%s\" is excluded from agent updates by \"%.*s\" list",
                        "Repository", e->name()->c_str(), 13, ".state-ignore");
                e->update_enable(false);
            } else if (state_only && !state_only->empty() && !utils::regexp_match(e, *state_only)) {
                TVK_LOG(12, "[%s] File \"%s\" is excluded from agent updates by \"%.*s\" list",
                        "Repository", e->name()->c_str(), 11, ".state-only");
                e->update_enable(false);
            }
        }
    }
    if (lua)
        build_platform_tree_for_new_updater();
    else
        build_platform_tree_standard();
}

void revision_t::impl_t::build_platform_tree_standard() {
    TVK_CALLSTACK();
    platforms.clear();
    sh_entry_t candidate;
    for (const sh_entry_t& e : entries) {
        const std::string& key = e->key;
        const std::size_t slash = key.find('/');
        // A file in the root belongs to no platform and is left out of the trees; only
        // script.rexx, in any letter case, is remembered.
        if (slash == std::string::npos && !e->is_directory()) {
            if (kern::lstr_t(key).ic_eq("script.rexx"))
                candidate = e;
            continue;
        }
        // Key "win-x64/a.dll" gives "win-x64". A top-level directory has no slash, so its whole
        // key is the name and even an empty one gets a record.
        const std::string first = key.substr(0, slash);
        platform_t* p = get_platform(first);
        if (!p) {
            platforms.emplace_back(first);
            p = &platforms.back();
        }
        if (!e->is_directory()) {
            p->combined.push_back(e);
            p->full.push_back(e);
        }
    }
    if (candidate) {
        script = candidate;
        script_line.clear();
        add_number_to_string(script_line, candidate->size);
        script_line += ' ';
        script_line += candidate->md5;
        script_line += " script.rexx\n";
    }
    // Sorting has to precede the parent links, which are addresses of elements whose contents the
    // sort moves. It also puts "win" before "win-x64", so a parent has its own inheritance
    // complete when its children copy from it; "common" inherits nothing and is complete from the
    // start.
    std::sort(platforms.begin(), platforms.end(),
              [](const platform_t& a, const platform_t& b) { return a.name < b.name; });

    for (platform_t& p : platforms) {
        if (p.name == "common")
            continue;
        // "win-nt-x64" looks for "win-nt" and, if there is none, goes straight to "common", not to
        // "win". A name without a dash hangs under "common".
        std::size_t dash = p.name.rfind('-');
        std::string parent_name = dash == std::string::npos ? std::string("common") : p.name.substr(0, dash);
        platform_t* parent = get_platform(parent_name);
        if (!parent)
            parent = get_platform("common");
        p.parent = parent == &p ? nullptr : parent;
    }
    for (platform_t& p : platforms) {
        if (!p.parent)
            continue;
        // combined takes everything the parent has, while full skips parent files whose last path
        // component the platform has itself: "win-x64/b/a.dll" hides "win/a.dll".
        p.combined.insert(p.combined.end(), p.parent->combined.begin(), p.parent->combined.end());
        std::unordered_set<std::string> own;
        for (const sh_entry_t& e : p.full)
            own.insert(last_word(*e->name()));
        std::deque<sh_entry_t> inherited;
        for (const sh_entry_t& e : p.parent->full)
            if (!own.count(last_word(*e->name())))
                inherited.push_back(e);
        p.full.insert(p.full.end(), inherited.begin(), inherited.end());
    }
    unsigned long long index = 0;
    for (platform_t& p : platforms) {
        sh_str_t text = boost::make_shared<std::string>();
        text->reserve(4196);
        *text += '\n';
        // The platform's place in the sorted order, from 0: with common, win and win-x64, the last
        // gets 2.
        add_number_to_string(*text, index++);
        *text += '\n';
        if (kern::lstr_t(p.name).starts_ic("win") && !script_line.empty())
            *text += script_line;
        for (const sh_entry_t& e : p.full)
            if (!e->is_directory() && e->update_enabled)
                append_line(*text, *e);
        p.listing = text;
    }
}

// Puts all files, those in the root included, into one platform "win" with no parent and no script
// line.
void revision_t::impl_t::build_platform_tree_for_new_updater() {
    TVK_CALLSTACK();
    platforms.clear();
    platforms.emplace_back("win");
    platform_t& p = platforms.back();
    for (const sh_entry_t& e : entries) {
        if (e->is_directory())
            continue;
        p.combined.push_back(e);
        p.full.push_back(e);
    }
    sh_str_t text = boost::make_shared<std::string>();
    text->reserve(4196);
    *text += "\n0\n";
    for (const sh_entry_t& e : p.full)
        if (e->update_enabled)
            append_line(*text, *e);
    if (product == detail::id_tvkstation()) {
        *text += products_xml_marker;
        // The first entry with "products.xml" anywhere in its name is used. If there is none, the
        // two markers stand side by side.
        for (const sh_entry_t& e : entries) {
            if (e->name()->find("products.xml") == std::string::npos)
                continue;
            net2::sh_request_queue queue = e->get_file(0);
            std::string bytes;
            queue->copy(bytes);
            *text += bytes;
            break;
        }
        *text += products_xml_marker;
    }
    p.listing = text;
}

}  // namespace repository
}  // namespace server
