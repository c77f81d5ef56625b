// The download client's words for protocols, certificate and SSH modes.
#include "app/depotsync/names.hpp"

#include "platform/tvklink/http.hpp"

namespace depotsync {

// Each pair calls one overloaded client function whose argument type picks the direction: an
// lstr_t is parsed into a value, the enum gives back its word. The cast from int is what selects
// the second form.
int proto_value(const std::string& word) { return net_n::proto_name(kern::lstr_t(word)); }
std::string proto_text(int proto) { return net_n::proto_name(static_cast<net_n::net_proto>(proto)); }
int cert_mode_value(const std::string& word) { return net_n::cert_mode(kern::lstr_t(word)); }
std::string cert_mode_text(int mode) { return net_n::cert_mode(static_cast<net_n::cert_mode_t>(mode)); }
int ssh_mode_value(const std::string& word) { return net_n::ssh_mode(kern::lstr_t(word)); }
std::string ssh_mode_text(int mode) { return net_n::ssh_mode(static_cast<net_n::ssh_mode_t>(mode)); }

}  // namespace depotsync
