#pragma once
// What a listening server and a stand-alone discovery responder are made
// from: plain copyable values, filled by the spec parsers of
// net2/spec_parser.hpp or by hosts directly.
//
//   discovery_descriptor   where the discovery socket binds, the multicast
//                          group it joins (if any) and whom it answers
//   server_descriptor      the server's name, its TCP endpoint and its
//                          optional discovery responder
//
// The variants carry one descriptor type twice; the parsers fill the
// second alternative and every consumer takes either alike (as_descriptor).
#include <string>
#include <variant>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/optional.hpp>

#include "platform/tvklink/acl.hpp"

namespace net2 {

struct discovery_descriptor {
    boost::asio::ip::udp::endpoint endpoint;
    boost::optional<boost::asio::ip::udp::endpoint> group;
    // Made with its check switched off: every sender is answered until a
    // host fills the list and switches the check on.
    net_n::acl_t acl{true, false};
};

struct server_descriptor {
    std::string name = "tvksrv";
    boost::asio::ip::tcp::endpoint endpoint{boost::asio::ip::address_v4::any(), 0};
    boost::optional<discovery_descriptor> discovery;

    virtual ~server_descriptor() = default;
    virtual void use_set_name() { set_name("dummy"); }
    // An empty text leaves the name as it is.
    void set_name(const std::string& text) {
        if (!text.empty())
            name = text;
    }
};

typedef std::variant<server_descriptor, server_descriptor> server_descriptors_variant;
typedef std::variant<discovery_descriptor, discovery_descriptor> discovery_descriptors_variant;

inline const server_descriptor& as_descriptor(const server_descriptors_variant& v) {
    return v.index() == 0 ? std::get<0>(v) : std::get<1>(v);
}
inline const discovery_descriptor& as_descriptor(const discovery_descriptors_variant& v) {
    return v.index() == 0 ? std::get<0>(v) : std::get<1>(v);
}

}  // namespace net2
