#pragma once

// The development server's seed for the tests of social features and news:
// two games ("demo" with three achievements, "empty" with none) and five
// accounts ("alice", "bob", "carol", "dave" unverified, "root" administrator),
// each with the password name + "-pass".

#include <nlohmann/json.hpp>

namespace cvtest {

inline nlohmann::json DefaultSocialSeed() {
  return nlohmann::json::parse(R"({
    "games": [
      {"slug": "demo", "name": "Demo Game", "latest_version": "1.0",
       "achievements": [
         {"code": "first", "name": "First steps", "description": "Start the game."},
         {"code": "second", "name": "", "description": ""},
         {"code": "third", "name": "Third", "description": "Do it thrice."}
       ]},
      {"slug": "empty", "name": "Quiet Game", "latest_version": "1.0"}
    ],
    "accounts": [
      {"username": "alice", "password": "alice-pass", "email": "alice@example.org", "email_verified": true},
      {"username": "bob", "password": "bob-pass", "email": "bob@example.org", "email_verified": true},
      {"username": "carol", "password": "carol-pass", "email": "carol@example.org", "email_verified": true},
      {"username": "dave", "password": "dave-pass", "email_verified": false},
      {"username": "root", "password": "root-pass", "email": "root@example.org", "email_verified": true,
       "is_admin": true}
    ]
  })");
}

}  // namespace cvtest
