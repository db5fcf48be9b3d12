/*
 * Keeps the installed games in a tab-separated text file that is read afresh for each lookup and
 * appended to by Add. When a uid occurs on several lines the last one wins, so adding a game again
 * replaces its earlier entry without rewriting the file.
 */
#include "peers/agent/InstalledGames.h"

#include <fstream>
#include <sstream>

namespace peers::agent {

std::map<std::string, InstalledGames::Game> InstalledGames::Read() const {
  std::map<std::string, Game> games;
  std::ifstream in(file_);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string uid;
    Game game;
    if (!std::getline(fields, uid, '\t') || uid.empty() || !std::getline(fields, game.folder, '\t') ||
        game.folder.empty())
      continue;
    // Absent trailing fields leave these strings empty, so a line with only uid and folder is
    // accepted.
    std::getline(fields, game.patchUrl, '\t');
    std::getline(fields, game.product, '\t');
    games[uid] = game;
  }
  return games;
}

bool InstalledGames::Find(const std::string& uid, Game* game) const {
  const auto games = Read();
  auto it = games.find(uid);
  if (it == games.end()) return false;
  *game = it->second;
  return true;
}

bool InstalledGames::Find(const std::string& uid, std::string* folder) const {
  Game game;
  // An unknown uid leaves *folder untouched.
  if (!Find(uid, &game)) return false;
  *folder = game.folder;
  return true;
}

void InstalledGames::Add(const std::string& uid, const Game& game) {
  // No field may split a line or another field.
  for (const std::string* text : {&uid, &game.folder, &game.patchUrl, &game.product})
    if (text->find_first_of("\t\r\n") != std::string::npos) return;
  std::ofstream(file_, std::ios::app) << uid << "\t" << game.folder << "\t" << game.patchUrl << "\t" << game.product
                                      << "\n";
}

}  // namespace peers::agent
