#include "peers/agent/InstalledGames.h"

#include <fstream>

namespace peers::agent {

std::map<std::string, std::string> InstalledGames::Read() const {
    std::map<std::string, std::string> games;
    std::ifstream in(file_);
    std::string line;
    while (std::getline(in, line)) {
        const size_t tab = line.find('\t');
        if (tab == std::string::npos || tab == 0 || tab + 1 == line.size()) continue;
        games[line.substr(0, tab)] = line.substr(tab + 1);
    }
    return games;
}

bool InstalledGames::Find(const std::string& uid, std::string* folder) const {
    const auto games = Read();
    auto it = games.find(uid);
    if (it == games.end()) return false;
    *folder = it->second;
    return true;
}

void InstalledGames::Add(const std::string& uid, const std::string& folder) {
    // Neither may split a line.
    if (uid.find_first_of("\t\n") != std::string::npos || folder.find('\n') != std::string::npos) return;
    std::ofstream(file_, std::ios::app) << uid << "\t" << folder << "\n";
}

}  // namespace peers::agent
