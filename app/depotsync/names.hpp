#pragma once
// The words of the protocol, certificate mode and SSH mode, as the download
// client reads and writes them (the root dot-files are read back through
// the same client functions, so the loader writes exactly its words).
//
// The parsers throw the download client's exception for an unknown word.
#include <string>

namespace depotsync {

int proto_value(const std::string& word);
std::string proto_text(int proto);
int cert_mode_value(const std::string& word);
std::string cert_mode_text(int mode);
int ssh_mode_value(const std::string& word);
std::string ssh_mode_text(int mode);

}  // namespace depotsync
