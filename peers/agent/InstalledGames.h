#pragma once

#include <map>
#include <string>

namespace peers::agent {

// The games the Agent has installed, kept in "<bundle stem>.games" as
// "<uid>\t<folder>" lines so that they outlive the process (an Agent update
// restarts it). A test may write the file to pose as a finished install.
class InstalledGames {
public:
    explicit InstalledGames(std::string file) : file_(std::move(file)) {}

    std::map<std::string, std::string> Read() const;
    bool Find(const std::string& uid, std::string* folder) const;
    void Add(const std::string& uid, const std::string& folder);

private:
    std::string file_;
};

}  // namespace peers::agent
