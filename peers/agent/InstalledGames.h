#pragma once

#include <map>
#include <string>

namespace peers::agent {

// The games the Agent has installed, kept in "<bundle stem>.games" as
// "<uid>\t<folder>[\t<patch URL>\t<product code>]" lines so that they outlive
// the process (an Agent update restarts it). A test may write the file to
// pose as a finished install.
class InstalledGames {
 public:
  struct Game {
    std::string folder, patchUrl, product;  // the last two empty for a product given by file
  };

  explicit InstalledGames(std::string file) : file_(std::move(file)) {}

  std::map<std::string, Game> Read() const;
  bool Find(const std::string& uid, std::string* folder) const;
  bool Find(const std::string& uid, Game* game) const;
  void Add(const std::string& uid, const Game& game);

 private:
  std::string file_;
};

}  // namespace peers::agent
