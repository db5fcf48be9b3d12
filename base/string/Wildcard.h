#pragma once

namespace Corvanta::String {

// Whole-text match: '?' is any one character, '*' any run (empty included),
// '\\' makes the next pattern character literal. Characters compare exactly,
// then case-insensitively. After '*' the text first skips to the next exact
// occurrence of the following ordinary character. False for null.
bool WildcardMatch(const char* text, const char* pattern);

}  // namespace Corvanta::String
