#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/lock/RefCounted.h"

namespace Agent {

// The Agent's install form: what it proposes and asks while it installs a
// game. Every field is zero, false or empty until read from a form.
class InstallForm : public Corvanta::Lock::RefCounted {
public:
    InstallForm() : RefCounted(0) {}

    struct GameDir {
        int32_t error = 0;
        int32_t warning = 0;
        std::string default_;  // "default"
        std::string dirname;
        int64_t required_space = 0;
        bool replace_install = false;
        std::string game_dir;
    } game_dir;

    struct AuthenticationKey {
        std::vector<std::string> url;
        std::string authentication_key;
        int32_t error = 0;
    } authentication_key;

    struct TomePath {
        std::string tome_path;
        std::string tome_dir;
        std::string tome_torrent;
        int32_t error = 0;
    } tome_path;

    struct Language {
        std::vector<std::string> default_;  // "default"
        std::vector<std::string> list;
        std::vector<std::string> language;
        int32_t error = 0;
    } language;

    struct Eula {
        std::string url;
        bool eula = false;
        int32_t error = 0;
    } eula;

    bool finalized = false;
};

}  // namespace Agent
